// The two ways a GPU is driven, CUDA or OpenCL: the kinds of GPU back end a
// plug-in is loaded as, which the miner shows beside each device. Header only.
#pragma once

#include <string_view>

namespace drovik::devices {

enum class GpuBackend { Cuda, Opencl };

// "cuda" or "opencl": the back end as file names, the API and log lines
// write it.
constexpr std::string_view backend_text(GpuBackend backend) {
  return backend == GpuBackend::Cuda ? "cuda" : "opencl";
}

}  // namespace drovik::devices

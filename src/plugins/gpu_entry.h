// The kind of GPU back end a plug-in is loaded as, and a GPU worker entry
// with the kind of the plug-in that offered it. Header only, so the miner
// takes entries without linking the plug-in host.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "plugin_abi/plugin_abi.h"

namespace drovik::plugins {

enum class PluginBackend { Cuda, Opencl };

// "cuda" or "opencl": the back end as file names, the API and log lines
// write it.
constexpr std::string_view backend_text(PluginBackend backend) {
  return backend == PluginBackend::Cuda ? "cuda" : "opencl";
}

// A GPU worker entry of a plug-in; `backend` is empty when the plug-in's
// kind is unknown.
struct GpuEntry {
  std::shared_ptr<plugin_abi::GpuWorkerSpec> spec;
  std::optional<PluginBackend> backend;
};

}  // namespace drovik::plugins

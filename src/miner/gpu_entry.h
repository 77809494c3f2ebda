// A GPU worker entry with the kind of the plug-in that offered it, as the
// miner takes it. Header only, so the plug-in host hands entries over without
// the miner linking it.
#pragma once

#include <memory>
#include <optional>

#include "devices/gpu_backend.h"
#include "plugin_abi/plugin_abi.h"

namespace drovik::miner {

// A GPU worker entry of a plug-in; `backend` is empty when the plug-in's
// kind is unknown.
struct GpuEntry {
  std::shared_ptr<plugin_abi::GpuWorkerSpec> spec;
  std::optional<devices::GpuBackend> backend;
};

}  // namespace drovik::miner

// Finding a GPU back-end plug-in that is not beside the executable: the
// verified copy from the runtime asset cache or a fresh download.
//
// Blocking; runs during start-up on the caller's thread. Every failure is an
// error value whose text the plug-in host logs as a warning.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/status.h"
#include "devices/gpu_backend.h"

namespace drovik::plugins {

// A verified plug-in: its path, and where the loader must take the bytes
// from. `image_fd` is a sealed in-memory file holding exactly the verified
// bytes (load it through "/proc/self/fd/N", so nothing swapped on disk after
// the check gets loaded), or -1 to load `path` itself. The receiver owns the
// descriptor and closes it once the library is loaded. `backend`: the kind
// of back end the file was chosen for, when known.
struct ResolvedPlugin {
  ResolvedPlugin() = default;
  ResolvedPlugin(std::string path, int image_fd = -1,
                 std::optional<devices::GpuBackend> backend = {})
      : path(std::move(path)), image_fd(image_fd), backend(backend) {}

  std::string path;
  int image_fd = -1;
  std::optional<devices::GpuBackend> backend;
};

Expected<ResolvedPlugin> resolve_runtime_plugin(std::string_view algorithm_name,
                                                devices::GpuBackend backend,
                                                std::string_view file_name);

using PluginResolver = std::function<Expected<ResolvedPlugin>(
    std::string_view algorithm_name, devices::GpuBackend backend, std::string_view file_name)>;

// The same resolution with a manifest cache of its own (one per start-up),
// which ends at a stop: once `abort` holds, a manifest read or download in
// flight ends within about a second and later ones fail at once.
PluginResolver runtime_plugin_resolver(std::shared_ptr<const std::atomic<bool>> abort);

}  // namespace drovik::plugins

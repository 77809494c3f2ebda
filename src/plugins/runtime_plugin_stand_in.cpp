// Stand-in until runtime assets are built: nothing can be downloaded yet.
#include "plugins/runtime_plugin.h"

namespace drovik::plugins {

Expected<ResolvedPlugin> resolve_runtime_plugin(std::string_view, PluginBackend, std::string_view) {
  return make_error("runtime plug-in download is not available in this build");
}

}  // namespace drovik::plugins

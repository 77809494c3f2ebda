// The exports of the test back-end module. Compile definitions make the
// broken variants: DROVIK_TEST_NO_CREATE, DROVIK_TEST_NO_ABI and
// DROVIK_TEST_ABI_OFFSET (added to the version).
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "plugins/test_backend.h"

#ifndef DROVIK_TEST_ABI_OFFSET
#define DROVIK_TEST_ABI_OFFSET 0
#endif

namespace drovik::test_backend {
namespace {

// The base name of this module's file ("vecnocuda" for .../vecnocuda.so).
std::string module_name() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&module_name), &info) == 0 || info.dli_fname == nullptr) {
    return "module";
  }
  std::string name = info.dli_fname;
  name = name.substr(name.find_last_of('/') + 1);
  if (name.ends_with(".so")) name.resize(name.size() - 3);
  return name;
}

// DROVIK_TEST_BACKEND_{name} when set, else DROVIK_TEST_BACKEND.
[[maybe_unused]] Config module_config() {
  const std::string name = module_name();
  const char* text = std::getenv((std::string(kConfigVariable) + "_" + name).c_str());
  if (text == nullptr) text = std::getenv(kConfigVariable);
  auto config = parse_config(text != nullptr ? text : "");
  if (!config) {
    journal(name + ": bad config: " + config.error().message);
    Config refused;
    refused.plugin_fails = true;
    config = refused;
  }
  config->name = name;
  return *config;
}

// A program reads the module's journal from the file alone.
__attribute__((constructor)) void on_load() {
  keep_journal_in_memory(false);
}

__attribute__((destructor)) void on_unload() {
  journal_to_file("unload " + module_name());
}

}  // namespace
}  // namespace drovik::test_backend

extern "C" {

#ifndef DROVIK_TEST_NO_ABI
__attribute__((visibility("default"))) extern const std::uint32_t drovik_plugin_abi_version =
    drovik::plugin_abi::kPluginAbiVersion + DROVIK_TEST_ABI_OFFSET;
#endif

#ifndef DROVIK_TEST_NO_CREATE
__attribute__((visibility("default"))) void _plugin_create(
    drovik::plugin_abi::PluginCreateResult& result,
    drovik::plugin_abi::PluginDefinition definition) {
  drovik::test_backend::plugin_create(drovik::test_backend::module_config(), result,
                                      std::move(definition));
}
#endif
}

// Feeds arbitrary bytes to the autotune cache document reader.
//
// Besides "no crash", a document the reader accepts must be JSON that the
// tree parser accepts too, of the object or array form, with schema 2, and
// its texts must be the ones the tree holds.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "devices/autotune.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = drovik::devices::parse_autotune_cache(text);
  if (!file) return 0;
  require(file->schema == 2);
  const auto tree = nlohmann::json::parse(text, nullptr, false);
  require(!tree.is_discarded());
  if (tree.is_array()) {
    require(tree.size() == 5);
    require(tree[1] == file->app_version && tree[2] == file->driver_signature &&
            tree[3] == file->gpu_inventory_signature);
  } else {
    require(tree.is_object() && tree.contains("schema") && tree.contains("entries"));
    require(tree.value("app_version", "") == file->app_version);
    require(tree.value("gpu_inventory_signature", "") == file->gpu_inventory_signature);
  }
  return 0;
}

// Feeds arbitrary bytes to the downloads manifest reader, then selects and
// builds the signed text and download URL of whatever it accepted.
#include <cstdint>
#include <string_view>

#include "plugins/assets/manifest.h"
#include "plugins/assets/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace drovik::plugins;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto assets = parse_downloads_manifest(text);
  if (!assets) return 0;
  for (const auto& asset : *assets) {
    (void)runtime_asset_signed_text(asset);
    (void)runtime_asset_url("https://dl.example/downloads/downloads.json", asset);
  }
  (void)select_plugin_asset(*assets, {"memhash", "opencl", "linux-x86_64", "1.0.91",
                                      "vecnoopencl.so"});
  return 0;
}

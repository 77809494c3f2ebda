// The runtime asset part of the downloads manifest: reading it strictly,
// choosing the plug-in asset, and its download URL.
//
// Reading is all-or-nothing: one malformed entry fails the whole document.
// Functions are pure and thread-safe; `ManifestCache` is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace drovik::plugins {

struct DownloadAsset {
  std::string kind;
  std::string version;
  std::string platform;
  std::string algo;
  std::string backend;
  std::optional<std::string> arch;
  std::optional<std::string> label;
  std::string filename;
  std::optional<std::string> href;
  std::string sha256;
  std::uint64_t size = 0;
  std::string signature_algorithm;
  std::string signature;

  friend bool operator==(const DownloadAsset&, const DownloadAsset&) = default;
};

// The largest manifest document read.
inline constexpr std::uint64_t kMaxManifestBytes = 4 * 1024 * 1024;

// The `assets` list of a downloads manifest document (an object, or the
// one-element array form). Unknown keys are skipped. Errors carry the reader's
// text and " at line L column C", e.g. "missing field `signature` at line 3
// column 5".
Expected<std::vector<DownloadAsset>> parse_downloads_manifest(std::string_view text);

// The manifest URL as configured: DROVIK_ASSET_MANIFEST_URL, else
// DROVIK_AUTOUPDATE_MANIFEST_URL (each used unchanged when set to valid
// UTF-8), else `default_url`. `get_env` reads one variable.
std::string manifest_url_text(
    const std::function<std::optional<std::string>(std::string_view)>& get_env,
    std::string_view default_url);

// The first asset of the list that is the plug-in of `algo` and `backend` for
// this platform and version, with its file name's last part checked against
// `file_name`.
struct PluginWanted {
  std::string_view algo;
  std::string_view backend;  // "cuda" or "opencl"
  std::string_view platform;
  std::string_view version;
  std::string_view file_name;
};
Expected<DownloadAsset> select_plugin_asset(const std::vector<DownloadAsset>& assets,
                                            const PluginWanted& wanted);

// `href` (when not blank) or `filename`, resolved against the manifest URL.
Expected<std::string> runtime_asset_url(std::string_view manifest_url, const DownloadAsset& asset);

// Successfully read manifests by normalised URL, for the life of the owner.
// The lock is held across the fetch and the reading, so one URL is fetched
// once even when several threads ask at the same time; a failure stores
// nothing.
class ManifestCache {
 public:
  using Fetch = std::function<Expected<std::string>(const std::string& url)>;

  Expected<std::vector<DownloadAsset>> get(const std::string& normal_url, const Fetch& fetch);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<DownloadAsset>> lists_;
};

}  // namespace drovik::plugins

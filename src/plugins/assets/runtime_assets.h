// Resolving a GPU back-end plug-in from the downloads manifest: the verified
// copy in the plug-in cache, or a download that is verified, installed and
// handed back as a sealed in-memory image of exactly the verified bytes.
//
// `RuntimeAssets` is thread-safe: the manifest is fetched once per URL (under
// one lock), and resolutions of one asset download it one at a time. Calls
// block on network and disk. The manifest is read at start-up, so it gets
// one try: a manifest that does not answer within the try's limit holds the
// start that long once, and is not asked again by the same `RuntimeAssets`
// (the next plug-in fails at once with the same error); a quicker failure is
// asked again by the next resolution. The only console output is one INFO
// line before each download; every failure is an error value.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "http/fetch.h"
#include "plugins/assets/manifest.h"
#include "plugins/assets/runtime_plugin.h"
#include "plugins/assets/store.h"

namespace drovik::plugins {

struct RuntimeAssetSettings {
  // The release signing key (hex) and the default manifest URL of the build.
  std::string public_key_hex;
  std::string default_manifest_url;
  std::string platform = "linux-x86_64";
  std::string program_version;
  // Reads one environment variable (the process environment by default).
  std::function<std::optional<std::string>(std::string_view)> get_env;
  // Candidate cache bases, in order of preference (by default from
  // DROVIK_ASSET_CACHE_DIR, ".drovik-cache" beside the executable and
  // $HOME/.cache/drovik).
  std::function<std::vector<std::filesystem::path>()> cache_candidates;
  // Where volatile folders are made.
  std::filesystem::path temp_dir;
  // Tests only: certificate authorities in place of the system set.
  std::string ca_file;
  http::Sleeper sleep;
  // The manifest's one try: the limit for its head, and for its body after
  // the head. Tests shorten it.
  std::chrono::milliseconds manifest_time_limit = std::chrono::seconds(8);
  // Writes the line announcing a download.
  std::function<void(std::string_view message)> announce;
  // Once it holds (a stop is under way), a fetch in flight ends within about
  // a second, its retry pause at once, and later ones do not begin.
  std::shared_ptr<const std::atomic<bool>> abort;

  // The build's settings, the process environment and console, and `abort`.
  static RuntimeAssetSettings from_build(std::shared_ptr<const std::atomic<bool>> abort = {});
};

// The standard candidate list for the given environment and executable.
std::vector<std::filesystem::path> default_cache_candidates(
    const std::function<std::optional<std::string>(std::string_view)>& get_env);

class RuntimeAssets {
 public:
  explicit RuntimeAssets(RuntimeAssetSettings settings);

  Expected<ResolvedPlugin> resolve(std::string_view algorithm_name, devices::GpuBackend backend,
                                   std::string_view file_name);

  // The parsed manifest URL and its assets (fetched once per URL).
  struct LoadedManifest {
    std::string url;
    std::vector<DownloadAsset> assets;
  };
  Expected<LoadedManifest> load_downloads_manifest();

  // The asset's bytes from its download URL, exactly `size` of them.
  Expected<std::string> download_runtime_asset(const std::string& url, std::uint64_t size);

 private:
  // Verified bytes and where they were put.
  struct Placed {
    std::filesystem::path path;
    std::string bytes;
  };
  class RegistryEntry;

  // `folder` is the opened base/plugins/v{version}/{platform}.
  Expected<Placed> fetch_into_cache(const std::string& key, const PrivateFolder& folder,
                                    const std::string& manifest_url, const DownloadAsset& asset,
                                    std::string_view file_name);
  Expected<Placed> resolve_volatile(const std::string& key, const std::string& manifest_url,
                                    const DownloadAsset& asset, std::string_view file_name);
  // One fetch with its own client; `time_limit` bounds the head and the body.
  Expected<std::string> fetch(const std::string& url, std::chrono::milliseconds time_limit,
                              const http::BodyCheck& check, int attempts = http::kFetchAttempts);
  Expected<std::string> download_verified(const std::string& manifest_url,
                                          const DownloadAsset& asset, std::string_view file_name);

  RuntimeAssetSettings settings_;
  ManifestCache manifests_;
  // Manifest URLs whose try ran out of time, with the error it gave.
  std::mutex stalled_mutex_;
  std::map<std::string, Error> stalled_manifests_;
  std::mutex registry_mutex_;
  std::condition_variable registry_cv_;
  std::set<std::string> in_progress_;
};

// The largest asset downloaded.
inline constexpr std::uint64_t kMaxAssetBytes = 268'435'456;

}  // namespace drovik::plugins

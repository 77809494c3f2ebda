/*
 * Turns an algorithm, a back end and a file name into a checked plug-in image for the loader.
 * resolve reads the manifest and picks an asset, then works in the first cache folder that can be
 * written to, or in a new temporary folder when there is none. Either route ends in a Placed,
 * whose bytes go into a sealed memory file. Downloads hold a registry entry for their asset, so
 * threads sharing one RuntimeAssets take turns, while a first-look cache hit skips the registry.
 * Downloaded bytes must pass verify_runtime_asset before they are installed.
 */
#include "plugins/assets/runtime_assets.h"

#include <unistd.h>

#include <fmt/format.h>

#include "build_settings/build_settings.h"
#include "common/text.h"
#include "common/version.h"
#include "http/url.h"
#include "log/console.h"
#include "platform/memory_file.h"
#include "platform/process.h"
#include "plugins/assets/store.h"
#include "plugins/assets/verify.h"

namespace drovik::plugins {
namespace {

using namespace std::chrono_literals;

constexpr auto kAssetTimeout = 30s;

// Hash and size are part of the key, so entries that share a file name but differ in content do
// not wait for each other. File plug.so with hash ab12 and size 10 gives plug.so:ab12:10.
std::string asset_key(const DownloadAsset& asset) {
  return fmt::format("{}:{}:{}", asset.filename, asset.sha256, asset.size);
}

// The folder base/plugins/v{version}/{platform}, each level private.
Expected<PrivateFolder> plugin_folder(const PrivateFolder& base, const DownloadAsset& asset,
                                      std::string_view platform) {
  // child makes a missing level and refuses a name with a slash, so a manifest version of 1/2
  // fails here instead of adding a level. Version 1.4.0 on linux-x86_64 gives
  // plugins/v1.4.0/linux-x86_64 under the base.
  auto plugins = base.child("plugins");
  if (!plugins) return std::move(plugins).error();
  auto version = plugins->child("v" + asset.version);
  if (!version) return std::move(version).error();
  return version->child(platform);
}

}  // namespace

std::vector<std::filesystem::path> default_cache_candidates(
    const std::function<std::optional<std::string>(std::string_view)>& get_env) {
  std::vector<std::filesystem::path> out;
  if (auto dir = get_env("DROVIK_ASSET_CACHE_DIR")) out.emplace_back(*dir);
  if (auto exe = platform::executable_path(); exe && exe->has_parent_path())
    out.push_back(exe->parent_path() / ".drovik-cache");
  if (auto home = get_env("HOME"))
    out.push_back(std::filesystem::path(*home) / ".cache" / "drovik");
  return out;
}

RuntimeAssetSettings RuntimeAssetSettings::from_build(
    std::shared_ptr<const std::atomic<bool>> abort) {
  RuntimeAssetSettings s;
  s.public_key_hex = std::string(build_settings::kReleasePublicKey);
  s.default_manifest_url = std::string(build_settings::kManifestUrl);
  s.program_version = std::string(kProgramVersion);
  s.get_env = [](std::string_view name) { return platform::get_env(name); };
  s.cache_candidates = [get_env = s.get_env] { return default_cache_candidates(get_env); };
  s.temp_dir = platform::temp_dir();
  // Must come before abort is moved into s below; after the move the sleeper would get an empty
  // pointer and could not see a stop.
  s.sleep = http::real_sleeper(abort);
  s.announce = [](std::string_view message) { log::log_line("INFO", message, false); };
  s.abort = std::move(abort);
  return s;
}

// Holds an asset key in the registry: one download route per asset at a time.
class RuntimeAssets::RegistryEntry {
 public:
  // Waits until the key is free and claims it under the same lock, so two waiters woken together
  // cannot both get in. One thread must not hold two entries for the same key: the second would
  // wait for the first for ever.
  RegistryEntry(RuntimeAssets& owner, std::string key) : owner_(owner), key_(std::move(key)) {
    std::unique_lock lock(owner_.registry_mutex_);
    owner_.registry_cv_.wait(lock, [&] { return !owner_.in_progress_.contains(key_); });
    owner_.in_progress_.insert(key_);
  }
  ~RegistryEntry() {
    {
      std::lock_guard lock(owner_.registry_mutex_);
      owner_.in_progress_.erase(key_);
    }
    // Waiters for different keys share this condition variable, so waking just one could pick a
    // thread whose key is still taken and leave the right one asleep.
    owner_.registry_cv_.notify_all();
  }
  RegistryEntry(const RegistryEntry&) = delete;
  RegistryEntry& operator=(const RegistryEntry&) = delete;

 private:
  RuntimeAssets& owner_;
  std::string key_;
};

RuntimeAssets::RuntimeAssets(RuntimeAssetSettings settings) : settings_(std::move(settings)) {}

Expected<RuntimeAssets::LoadedManifest> RuntimeAssets::load_downloads_manifest() {
  const std::string text = manifest_url_text(settings_.get_env, settings_.default_manifest_url);
  auto url = http::normalise_url(text);
  if (!url) return std::move(url).error();
  // The cache holds its own lock while this lambda runs, so stalled_mutex_ is taken inside that
  // lock. Calling manifests_ with stalled_mutex_ held would reverse the order and could deadlock.
  auto assets = manifests_.get(*url, [this](const std::string& normal) -> Expected<std::string> {
    {
      std::lock_guard lock(stalled_mutex_);
      if (auto it = stalled_manifests_.find(normal); it != stalled_manifests_.end()) {
        return it->second;
      }
    }
    http::BodyCheck check;
    check.max_body = kMaxManifestBytes;
    check.too_large_text = [](std::string_view where) {
      return fmt::format("downloads manifest {} is larger than {} bytes", where, kMaxManifestBytes);
    };
    const auto limit = settings_.manifest_time_limit;
    const auto started = std::chrono::steady_clock::now();
    auto bytes = fetch(normal, limit, check, 1);
    // The time taken, not the kind of error, decides what is remembered. With a limit of 8
    // seconds, a refusal after 50 ms is asked again, while a head that took 5 seconds and a body
    // that broke off 4 seconds later make 9 and are remembered. The steady clock keeps changes of
    // the system time out of this.
    if (!bytes && std::chrono::steady_clock::now() - started >= limit) {
      std::lock_guard lock(stalled_mutex_);
      stalled_manifests_.emplace(normal, bytes.error());
    }
    return bytes;
  });
  if (!assets) return std::move(assets).error();
  return LoadedManifest{std::move(*url), std::move(*assets)};
}

Expected<std::string> RuntimeAssets::download_runtime_asset(const std::string& url,
                                                            std::uint64_t size) {
  // The size comes from the manifest, so it is tested before any request is made. Exactly
  // 268435456 bytes still passes.
  if (size > kMaxAssetBytes) {
    auto normal = http::normalise_url(url);
    return make_error("runtime asset {} is too large: {} bytes", normal ? *normal : url, size);
  }
  http::BodyCheck check;
  check.exact_size = size;
  return fetch(url, kAssetTimeout, check);
}

Expected<std::string> RuntimeAssets::fetch(const std::string& url,
                                           std::chrono::milliseconds time_limit,
                                           const http::BodyCheck& check, int attempts) {
  // A new client per fetch: nothing is shared between downloads.
  http::ClientSettings client_settings;
  client_settings.head_timeout = time_limit;
  client_settings.body_timeout = time_limit;
  client_settings.ca_file = settings_.ca_file;
  client_settings.abort = settings_.abort;
  auto client = http::Client::create(client_settings);
  if (!client) return std::move(client).error();
  return http::fetch_url_bytes(*client, url, check, settings_.sleep, attempts);
}

Expected<std::string> RuntimeAssets::download_verified(const std::string& manifest_url,
                                                       const DownloadAsset& asset,
                                                       std::string_view file_name) {
  auto url = runtime_asset_url(manifest_url, asset);
  if (!url) return std::move(url).error();
  settings_.announce(fmt::format("Downloading plugin {} ...", file_name));
  auto bytes = download_runtime_asset(*url, asset.size);
  if (!bytes) return std::move(bytes).error();
  // Both callers install what they get from here without another check, so this must stay ahead of
  // the return.
  DROVIK_TRY_STATUS(verify_runtime_asset(asset, *bytes, settings_.public_key_hex));
  return bytes;
}

Expected<RuntimeAssets::Placed> RuntimeAssets::fetch_into_cache(const std::string& key,
                                                                const PrivateFolder& folder,
                                                                const std::string& manifest_url,
                                                                const DownloadAsset& asset,
                                                                std::string_view file_name) {
  // Held until install is done, so a thread that waited finds the finished file in the read below
  // instead of downloading again. The registry covers one RuntimeAssets; another process may still
  // fetch the same asset, and its install then replaces the file by rename.
  RegistryEntry entry(*this, key);
  const auto path = folder.path() / std::string(file_name);
  // Another resolution may have installed it while this one waited.
  if (auto cached = folder.read_private_file(file_name, asset.size);
      cached && verify_runtime_asset(asset, *cached, settings_.public_key_hex))
    return Placed{path, std::move(*cached)};
  auto bytes = download_verified(manifest_url, asset, file_name);
  if (!bytes) return std::move(bytes).error();
  DROVIK_TRY_STATUS(folder.install(file_name, *bytes));
  return Placed{path, std::move(*bytes)};
}

Expected<RuntimeAssets::Placed> RuntimeAssets::resolve_volatile(const std::string& key,
                                                                const std::string& manifest_url,
                                                                const DownloadAsset& asset,
                                                                std::string_view file_name) {
  // Volatile results are not shared, so a thread that waited here still downloads its own copy.
  // The entry just keeps downloads of one asset from running side by side.
  RegistryEntry entry(*this, key);
  auto bytes = download_verified(manifest_url, asset, file_name);
  if (!bytes) return std::move(bytes).error();
  // Always a new private folder: a name in the shared temporary folder can
  // be taken over by another user beforehand.
  const std::string prefix =
      fmt::format("drovik-runtime-{}-{}-", platform::process_id(), unix_millis());
  auto folder = PrivateFolder::create_unique(settings_.temp_dir, prefix);
  if (!folder)
    return make_error("failed to create volatile plugin directory {}: {}",
                      (settings_.temp_dir / (prefix + "XXXXXX")).string(), folder.error().message);
  // Recorded before install, so the folder is still on the removal list if writing into it fails.
  remember_volatile_folder(folder->path());
  DROVIK_TRY_STATUS(folder->install(file_name, *bytes));
  return Placed{folder->path() / std::string(file_name), std::move(*bytes)};
}

Expected<ResolvedPlugin> RuntimeAssets::resolve(std::string_view algorithm_name,
                                                devices::GpuBackend backend,
                                                std::string_view file_name) {
  // Checked before any network use, because the name later becomes a path component on disk.
  if (!is_plain_name(file_name))
    return make_error("invalid plugin file name {}", debug_quote(file_name));
  auto manifest = load_downloads_manifest();
  if (!manifest) return std::move(manifest).error();

  const PluginWanted wanted{algorithm_name, devices::backend_text(backend), settings_.platform,
                            settings_.program_version, file_name};
  auto asset = select_plugin_asset(manifest->assets, wanted);
  if (!asset) return std::move(asset).error();
  const std::string key = asset_key(*asset);

  std::optional<PrivateFolder> base;
  if (settings_.cache_candidates) {
    for (const auto& candidate : settings_.cache_candidates()) {
      auto opened = PrivateFolder::open_base(candidate);
      // Opening is not enough: a folder can have the right owner and mode on a read-only file
      // system, so the probe writes a real file. A candidate that fails is passed over without an
      // error, and if none is left the volatile route is taken.
      if (opened && opened->probe_writable()) {
        base = std::move(*opened);
        break;
      }
    }
  }

  Expected<Placed> placed = Error{};
  if (!base) {
    placed = resolve_volatile(key, manifest->url, *asset, file_name);
  } else {
    auto folder = plugin_folder(*base, *asset, settings_.platform);
    if (!folder) return std::move(folder).error();
    // This first look takes no registry entry, so a hit does not wait for a running download. The
    // bytes are verified on each hit; a missing, altered or wrongly sized file leads to
    // fetch_into_cache, which looks again under its entry.
    auto cached = folder->read_private_file(file_name, asset->size);
    if (cached && verify_runtime_asset(*asset, *cached, settings_.public_key_hex)) {
      placed = Placed{folder->path() / std::string(file_name), std::move(*cached)};
    } else {
      placed = fetch_into_cache(key, *folder, manifest->url, *asset, file_name);
    }
  }
  if (!placed) return std::move(placed).error();

  // The loader takes exactly the verified bytes, whatever happens on disk now.
  auto image = platform::sealed_memory_file(file_name, placed->bytes);
  if (!image) return std::move(image).error();
  // Ownership of the descriptor passes to the caller with this return.
  return ResolvedPlugin{placed->path.string(), *image};
}

Expected<ResolvedPlugin> resolve_runtime_plugin(std::string_view algorithm_name,
                                                devices::GpuBackend backend,
                                                std::string_view file_name) {
  // One per process, never destroyed: its locks guard the manifest cache and
  // downloads of every resolution.
  static auto* assets = new RuntimeAssets(RuntimeAssetSettings::from_build());
  return assets->resolve(algorithm_name, backend, file_name);
}

PluginResolver runtime_plugin_resolver(std::shared_ptr<const std::atomic<bool>> abort) {
  // Shared ownership, because std::function needs a copyable target and RuntimeAssets, with its
  // mutexes, cannot be copied. Copies of the resolver use one manifest cache and one registry,
  // which live until the last copy is gone.
  auto assets = std::make_shared<RuntimeAssets>(RuntimeAssetSettings::from_build(std::move(abort)));
  return [assets](std::string_view algorithm_name, devices::GpuBackend backend,
                  std::string_view file_name) {
    return assets->resolve(algorithm_name, backend, file_name);
  };
}

}  // namespace drovik::plugins

/*
 * Decides whether a newer release exists and, when enabled, carries it from manifest to installer.
 * auto_update_step runs the stages in order: settle the manifest address, fetch and parse the
 * manifest, choose an entry, check it, then download, verify and unpack it in a fresh work folder
 * and call env.install. The UpdateEnvironment passed along read-only holds the settings, limits,
 * abort flag and replaceable functions. Refusals that need no archive come before the work folder
 * is created; a later failure ahead of the install deletes that folder. run_auto_update wraps this
 * blocking step in a coroutine.
 */
#include "autoupdate/autoupdate.h"

#include <unistd.h>

#include <fmt/format.h>

#include "autoupdate/extract.h"
#include "autoupdate/handoff.h"
#include "autoupdate/release_key.h"
#include "build_settings/build_settings.h"
#include "common/text.h"
#include "common/version.h"
#include "http/client.h"
#include "http/url.h"
#include "log/console.h"
#include "platform/process.h"
#include "plugins/assets/manifest.h"

namespace drovik::autoupdate {
namespace {

// The wait for the response head is capped at 10 seconds even when the whole limit is longer. A
// limit of 5 seconds gives 5 for both head and body; a limit of 600 gives 10 for the head and 600
// for the body.
http::ClientSettings client_settings(const UpdateEnvironment& env, std::chrono::seconds limit) {
  http::ClientSettings s;
  s.head_timeout = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(10));
  s.body_timeout = limit;
  s.user_agent = fmt::format("drovik/{}", env.current_version);
  s.ca_file = env.ca_file;
  s.abort = env.abort;
  return s;
}

// Collects the body in memory, which is acceptable because the size cap is passed to the request.
// Each failure becomes plain text without the manifest address in front; auto_update_step adds
// that.
Expected<std::string> fetch_manifest(const UpdateEnvironment& env, const std::string& url) {
  auto client = http::Client::create(client_settings(env, std::chrono::seconds(5)));
  if (!client) return client.error();
  http::StringSink sink;
  const auto result = client->get(url, plugins::kMaxManifestBytes, sink);
  using Kind = http::GetResult::Kind;
  switch (result.kind) {
    case Kind::Ok:
      return std::move(sink.body());
    case Kind::Status:
      return make_error("HTTP status {} {} for url ({})", result.status,
                        http::reason_phrase(result.status), shown(result.url));
    case Kind::TooLarge:
      return make_error("manifest larger than {} bytes", plugins::kMaxManifestBytes);
    default:
      return Error{result.error};
  }
}

Expected<std::filesystem::path> download_and_unpack_update(const UpdateEnvironment& env,
                                                           const WorkDir& work,
                                                           const std::string& url,
                                                           const DownloadItem& item,
                                                           std::string_view expected_digest) {
  // The limits go to both the download and the unpacking, so the size of the archive and of its
  // contents are bounded by the same environment.
  DownloadOptions options;
  options.limits = env.limits;
  options.client = client_settings(env, std::chrono::seconds(600));
  options.on_console = env.on_console;
  options.write = env.write;
  auto archive = download_update_archive(work, url, item, options);
  if (!archive) return std::move(archive).error();
  // Verification must stay ahead of unpacking: the gzip and tar readers then see just those
  // archives whose digest and signature matched.
  DROVIK_TRY_STATUS(verify_update_archive(item, expected_digest, *archive, env.public_key_hex));
  auto extract = unpack_update_archive(work, archive->file_name, item.filename, env.limits);
  if (!extract) return std::move(extract).error();
  auto root = find_release_root(*extract);
  if (!root)
    return make_error("failed to locate update release root in {}: {}", shown(item.filename),
                      root.error().message);
  return root;
}

}  // namespace

UpdateEnvironment default_update_environment() {
  UpdateEnvironment env;
  env.default_manifest_url = std::string(build_settings::kManifestUrl);
  env.public_key_hex = std::string(release_public_key());
  // A platform name that is not recognised falls back to Linux instead of failing.
  env.platform =
      update_platform_from_name(build_settings::kUpdatePlatform).value_or(UpdatePlatform::Linux);
  env.current_version = std::string(kProgramVersion);
  env.temp_dir = platform::temp_dir();
  env.get_env = [](std::string_view name) { return platform::get_env(name); };
  env.write = stdout_console_write();
  env.on_console = ::isatty(STDOUT_FILENO) == 1;
  env.install = [](const std::vector<std::string>& args, const std::filesystem::path& root,
                   const WorkDir& work) {
    return install_update(args, root, work.fd(), work.path());
  };
  return env;
}

Status auto_update_step(const std::vector<std::string>& args, bool enable,
                        const UpdateEnvironment& env) {
  std::string url_text = env.default_manifest_url;
  // The variable replaces the built-in address only when it is valid UTF-8; otherwise it is
  // ignored without a message and the default stays.
  if (auto value = env.get_env("DROVIK_AUTOUPDATE_MANIFEST_URL"); value && valid_utf8(*value))
    url_text = *value;
  auto manifest_url = http::normalise_url(trim(url_text));
  if (!manifest_url)
    return make_error("failed to resolve auto-update manifest URL: {}",
                      manifest_url.error().message);

  auto body = fetch_manifest(env, *manifest_url);
  // A fetch error is carried into the items result, so fetching and parsing failures share the one
  // message below.
  Expected<std::vector<DownloadItem>> items =
      body ? deserialize_download_items(*body) : Expected<std::vector<DownloadItem>>(body.error());
  if (!items)
    return make_error("failed to fetch auto-update manifest {}: {}", shown(*manifest_url),
                      items.error().message);

  auto current = parse_semver(env.current_version);
  if (!current) return make_error("invalid program version {}", env.current_version);
  const auto chosen = choose_update(*items, env.platform, *current);
  // No newer entry for this platform is a normal outcome, reported as success.
  if (!chosen) return {};
  const DownloadItem item = (*items)[*chosen];

  // This branch precedes the digest check, so an entry without a sha256 is still announced when
  // updating is off.
  if (!enable) {
    log::log_line("WARN",
                  fmt::format("New version is available. Current version: {}, new version {}. "
                              "Re-run the drovik with --enable-autoupdate to update automatically",
                              env.current_version, shown(item.version)),
                  false);
    return {};
  }
  if (!item.sha256 || trim(*item.sha256).empty())
    return Error{"downloads manifest entry has no sha256; refusing automatic update"};
  // The trimmed digest is used twice later, for comparison with the archive and inside the signed
  // text, so its letter case is kept as the manifest has it.
  const std::string expected_digest(trim(*item.sha256));
  log::log_line("INFO",
                fmt::format("New version is available. Current version: {}, new version {}.",
                            env.current_version, shown(item.version)),
                false);
  auto url = resolve_update_archive_url(item, *manifest_url);
  if (!url)
    return make_error("failed to resolve update archive URL for {}: {}", shown(item.filename),
                      url.error().message);
  // Refused before the work folder exists, so nothing is left behind.
  if (!http::transport_allowed(*url))
    return make_error("failed to download update archive {}: {}", shown(*url),
                      http::transport_refused_text(*url));
  if (!is_plain_file_name(item.filename))
    return make_error("failed to download update archive {}: file name {} is not a plain file name",
                      shown(*url), shown(item.filename));

  auto work = WorkDir::create(env.temp_dir, static_cast<std::uint32_t>(::getpid()));
  if (!work)
    return make_error("failed to create auto-update work directory: {}", work.error().message);

  auto root = download_and_unpack_update(env, *work, *url, item, expected_digest);
  // A stop may arrive while the archive is being verified or unpacked, when no request is there to
  // notice it. This is the last look at the flag before the handover.
  if (root && env.abort && env.abort->load())
    root = Error{"stopped before the update was installed"};
  if (!root) {
    // The WorkDir destructor just closes its descriptor, so the folder and the archive in it must
    // be deleted explicitly.
    work->remove();
    return std::move(root).error();
  }
  // Success does not come back from this call, so whatever it returns is reported as a failure.
  const Error failed = env.install(args, *root, *work);
  return make_error("failed to install downloaded update: {}", failed.message);
}

boost::asio::awaitable<Status> run_auto_update(std::vector<std::string> args, bool enable,
                                               std::shared_ptr<const std::atomic<bool>> abort) {
  UpdateEnvironment env = default_update_environment();
  env.abort = std::move(abort);
  // There is no co_await here: the step holds the thread that runs the coroutine until it ends,
  // which can take minutes for a slow download.
  co_return auto_update_step(args, enable, env);
}

}  // namespace drovik::autoupdate

// Self-update from the signed release archive.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autoupdate/download.h"
#include "autoupdate/release.h"
#include "common/status.h"

namespace drovik::autoupdate {

// Looks for a newer release of this build. Without one it returns success;
// with one and `enable` false it announces it and returns success; with
// `enable` true it downloads, verifies and unpacks it and hands over to the
// installer script, which takes this process's place (it does not return
// then). `args` is the process argument list, given to the new release
// unchanged. Errors name the failing step. Once `abort` holds (a stop is
// under way), a request in flight ends within about a second, and nothing
// more is fetched or installed.
boost::asio::awaitable<Status> run_auto_update(std::vector<std::string> args, bool enable,
                                               std::shared_ptr<const std::atomic<bool>> abort);

// What the step depends on; tests replace parts of it.
struct UpdateEnvironment {
  std::string default_manifest_url;
  std::string public_key_hex;
  UpdatePlatform platform = UpdatePlatform::Linux;
  std::string current_version;
  UpdateLimits limits;
  std::string ca_file;  // tests only
  std::shared_ptr<const std::atomic<bool>> abort;  // holds once a stop is under way
  std::filesystem::path temp_dir;
  std::function<std::optional<std::string>(std::string_view)> get_env;
  ConsoleWrite write;
  bool on_console = false;
  // Hands over to the release; returns only on failure. The default writes
  // the installer script and execs it.
  std::function<Error(const std::vector<std::string>& args, const std::filesystem::path& root,
                      const WorkDir& work)>
      install;
};

// This build's environment: its key, platform, version and manifest URL, the
// process environment, standard output.
UpdateEnvironment default_update_environment();

// The step, blocking.
Status auto_update_step(const std::vector<std::string>& args, bool enable,
                        const UpdateEnvironment& env);

}  // namespace drovik::autoupdate

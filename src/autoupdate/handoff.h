// The hand-off: a fixed sh script in the work folder installs the release
// over the running program and starts it again in this process's place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace drovik::autoupdate {

// The installer script's text. Paths and arguments reach it only as argv:
// $1 release root, $2 install folder, $3 executable, $4 working folder,
// $5 work folder, then the program's arguments.
std::string_view apply_update_script();

// The argv of the hand-off: "/bin/sh", the script, the five paths, then
// `args` without the program path.
std::vector<std::string> handoff_argv(const std::filesystem::path& script,
                                      const std::filesystem::path& release_root,
                                      const std::filesystem::path& executable,
                                      const std::filesystem::path& cwd,
                                      const std::filesystem::path& work,
                                      const std::vector<std::string>& args);

// Writes "apply-update.sh" (0700) into the work folder (descriptor
// `work_fd`), prints the restart notice and replaces this process by the
// script. Returns only on failure, with the reason.
Error install_update(const std::vector<std::string>& args,
                     const std::filesystem::path& release_root, int work_fd,
                     const std::filesystem::path& work);

}  // namespace drovik::autoupdate

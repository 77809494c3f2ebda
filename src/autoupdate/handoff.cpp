/*
 * Replaces the running program by a shell script that copies an unpacked release over it and
 * starts it again with the same arguments. install_update writes the text from apply_update_script
 * into the work folder, takes the command line from handoff_argv and calls execv, so on success
 * control does not come back. The order of that command line and the script's positional
 * parameters form one contract and must change together. Output is flushed and descriptors are
 * marked just before the exec.
 */
#include "autoupdate/handoff.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/text.h"
#include "log/console.h"
#include "platform/process.h"

namespace drovik::autoupdate {
namespace {

// Every descriptor above standard error closes at exec: the new program must
// not inherit sockets or files of this one.
void close_on_exec_all() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  // The listing itself uses a descriptor; it is skipped in the loop and closed by closedir.
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // The names "." and ".." yield no number and are skipped; 0, 1 and 2 stay open so the
    // installer can still print.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

// The release is first copied into a staging folder inside the install folder, so the later moves
// are normally renames within one file system even when the work folder is on another. An
// executable installed as /opt/d/miner gives name=miner, so the staged "drovik" is renamed to
// "miner" before it replaces the old file.
std::string_view apply_update_script() {
  // Stops at the first failure: whatever was not yet renamed stays old, the
  // executable is renamed last, and the old program comes back once with
  // updating switched off so a broken install neither loops nor hides.
  static constexpr std::string_view kScript = R"sh(#!/bin/sh
# Installs an unpacked drovik release and starts the program again.
src=$1 target=$2 exe=$3 cwd=$4 work=$5
shift 5
name=${exe##*/}
stage=

report() {
  printf 'drovik update failed: %s\n' "$1" >&2
  return 1
}

# Moves every entry of $1 into $2, merging folders; $3 is skipped.
install_tree() {
  for entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    if [ ! -e "$entry" ] && [ ! -L "$entry" ]; then continue; fi
    if [ "$entry" = "$3" ]; then continue; fi
    base=${entry##*/}
    if [ -d "$entry" ] && [ ! -L "$entry" ]; then
      if [ -d "$2/$base" ] && [ ! -L "$2/$base" ]; then
        install_tree "$entry" "$2/$base" "" || return 1
      elif [ -e "$2/$base" ] || [ -L "$2/$base" ]; then
        report "release folder $base conflicts with a file in $2"; return 1
      else
        mv -- "$entry" "$2/$base" || { report "cannot move $base into $2"; return 1; }
      fi
    elif [ -d "$2/$base" ] && [ ! -L "$2/$base" ]; then
      report "release file $base conflicts with a folder in $2"; return 1
    else
      mv -f -- "$entry" "$2/$base" || { report "cannot move $base into $2"; return 1; }
    fi
  done
}

install_release() {
  stage=$(mktemp -d -- "$target/.drovik-update-XXXXXX") ||
    { stage=; report "cannot create a staging folder in $target"; return 1; }
  cp -R -- "$src/." "$stage/" || { report "cannot copy the release into $stage"; return 1; }
  if [ "$name" != drovik ]; then
    mv -f -- "$stage/drovik" "$stage/$name" ||
      { report "cannot rename the release executable"; return 1; }
  fi
  chmod 0755 -- "$stage/$name" || { report "cannot make $name executable"; return 1; }
  install_tree "$stage" "$target" "$stage/$name" || return 1
  mv -f -- "$stage/$name" "$exe" || { report "cannot replace $exe"; return 1; }
}

if install_release; then
  rm -rf -- "$stage" "$work"
  cd -- "$cwd" || cd /
  exec "$exe" "$@"
fi
if [ -n "$stage" ]; then rm -rf -- "$stage"; fi
rm -rf -- "$work"
cd -- "$cwd" || cd /
DROVIK_AUTOUPDATE_DISABLE=1 exec "$exe" "$@"
exit 1
)sh";
  // The text is a static literal, so the view stays valid after the return.
  return kScript;
}

std::vector<std::string> handoff_argv(const std::filesystem::path& script,
                                      const std::filesystem::path& release_root,
                                      const std::filesystem::path& executable,
                                      const std::filesystem::path& cwd,
                                      const std::filesystem::path& work,
                                      const std::vector<std::string>& args) {
  // sh takes the script path as $0, so release_root becomes $1. For the executable /opt/d/drovik,
  // $2 is /opt/d and $3 the full path.
  std::vector<std::string> argv = {"/bin/sh",
                                   script.string(),
                                   release_root.string(),
                                   executable.parent_path().string(),
                                   executable.string(),
                                   cwd.string(),
                                   work.string()};
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i]);
  return argv;
}

Error install_update(const std::vector<std::string>& args,
                     const std::filesystem::path& release_root, int work_fd,
                     const std::filesystem::path& work) {
  auto executable = platform::executable_path();
  if (!executable) return executable.error();
  // The script needs a folder to install into: a bare name has no parent, and the root path is its
  // own parent.
  if (!executable->has_parent_path() || executable->parent_path() == *executable)
    return Error{"could not resolve executable directory for update install"};

  const char* kScriptName = "apply-update.sh";
  // O_EXCL makes an existing entry of this name an error, so the script is not written into a file
  // or link that was there before.
  const int fd =
      ::openat(work_fd, kScriptName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return make_error("{}: {}", (work / kScriptName).string(), errno_text(errno));
  const std::string_view script = apply_update_script();
  std::size_t done = 0;
  while (done < script.size()) {
    const ssize_t n = ::write(fd, script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close can change it; a write of zero bytes sets no errno, so EIO
      // stands in.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return make_error("{}: {}", (work / kScriptName).string(), errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error, and sh must not run a truncated script.
  if (::close(fd) != 0)
    return make_error("{}: {}", (work / kScriptName).string(), errno_text(errno));

  log::log_line("INFO",
                "Auto-update downloaded successfully. Restarting drovik to apply the update ...",
                false);

  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return make_error("{}", ec.message());

  const auto argv_text =
      handoff_argv(work / kScriptName, release_root, *executable, cwd, work, args);
  // These pointers borrow from argv_text, which must stay alive and unchanged until execv.
  std::vector<char*> argv;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // exec discards unflushed stdio buffers, which could lose output printed before it.
  std::fflush(stdout);
  std::fflush(stderr);
  close_on_exec_all();
  // The installer, and the program it starts, must see Ctrl-C and SIGTERM.
  platform::let_through_stop_signals();
  ::execv("/bin/sh", argv.data());
  return make_error("failed to start /bin/sh: {}", errno_text(errno));
}

}  // namespace drovik::autoupdate

// Private folders and files of the plug-in cache, the install step, and the
// volatile folders of a run.
//
// Files and folders are opened relative to an open folder and never through
// a symbolic link, and each is checked to belong to this user (or root) and
// to be unwritable by group and others, so another local user can neither
// plant nor swap what is read. Thread-safe; the objects are not shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace drovik::plugins {

class PrivateFolder {
 public:
  // `path` as a folder that can hold cached plug-ins: missing folders are
  // created (0700), and the folder must be this user's (or root's) and not
  // writable by group or others.
  static Expected<PrivateFolder> open_base(const std::filesystem::path& path);
  // A new folder "<prefix>XXXXXX" (0700, never an existing one) in `parent`.
  static Expected<PrivateFolder> create_unique(const std::filesystem::path& parent,
                                               std::string_view prefix);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  // The folder `name` (one path component) below this one, created 0700 when
  // missing, opened without following a link and checked like a base.
  // Error: "failed to create {path}: {reason}".
  Expected<PrivateFolder> child(std::string_view name) const;

  // Whether a new file can be created and written here (".write-test-{pid}-
  // {millis}-{sequence}", created exclusively, removed at once).
  bool probe_writable() const;

  // The whole content of the regular file `name` when it is this user's, not
  // writable by group or others, and exactly `size` bytes long; nullopt
  // otherwise (missing, a link, wrong owner, mode or size, read error).
  std::optional<std::string> read_private_file(std::string_view name, std::uint64_t size) const;

  // Puts `bytes` in place as `name`: a new temporary file beside it (0600,
  // created exclusively, never through a link) renamed over it. Errors:
  // "failed to write {tmp}: {reason}", "failed to install {path}: {reason}";
  // no temporary file is left behind.
  Status install(std::string_view name, std::string_view bytes) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Whether `name` can name a file or folder inside a folder: not empty, not
// "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);

// The temporary name of an install of `name`: its extension (after the last
// dot that is not the first character) replaced by "tmp-{pid}-{millis}", or
// ".tmp-{pid}-{millis}" appended when it has none.
std::string temporary_install_name(std::string_view name, std::uint32_t pid, std::uint64_t millis);

// Milliseconds since the Unix epoch from the precise clock; 0 before 1970.
std::uint64_t unix_millis();

// Folders of this run that hold downloaded plug-ins. `remember` registers one
// for removal when the process ends (and at `remove_volatile_folders`).
void remember_volatile_folder(const std::filesystem::path& folder);
// Removes every remembered folder with its content. Thread-safe; idempotent.
void remove_volatile_folders();

}  // namespace drovik::plugins

/*
 * Keeps plug-in files in folders whose owner and mode are meant to stop other users from writing,
 * and works through open folder descriptors. A base is opened by path or newly made under a
 * temporary folder, and child steps down one level at a time. Files are probed, read and installed
 * relative to the descriptor, so renaming a parent does not redirect them. install writes under a
 * temporary name and then renames, so a reader finds the old file or the whole new one. Volatile
 * folders go into a shared list that is emptied at process exit.
 */
#include "plugins/assets/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "platform/time.h"

namespace drovik::plugins {
namespace {

std::string os_error(int error) {
  return std::strerror(error);
}

// A folder or file another user could write to, or that someone else owns,
// cannot be trusted to hold what was put there.
bool private_enough(const struct stat& st) {
  const uid_t me = ::geteuid();
  // Root is accepted as owner besides the effective user. Mode 0755 passes, as 0755 & 0022 is 0;
  // mode 0775 leaves 0020 and fails.
  return (st.st_uid == me || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Status check_folder(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return make_error("failed to create {}: {}", path.string(), os_error(errno));
  if (!S_ISDIR(st.st_mode))
    return make_error("failed to create {}: {}", path.string(), os_error(ENOTDIR));
  if (!private_enough(st))
    return make_error("failed to create {}: not owned by this user or writable by others",
                      path.string());
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each round goes on from done: 10 bytes taken as 6
  // and then 4 need two rounds. A result of 0 counts as an error, because retrying it could loop
  // for ever.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{os_error(errno)};
    if (n == 0) return Error{"write accepted no bytes"};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::mutex g_volatile_mutex;
std::vector<std::filesystem::path> g_volatile_folders;

}  // namespace

bool is_plain_name(std::string_view name) {
  // A slash or the names . and .. could lead out of the folder. A NUL matters because the name is
  // later passed as a C string, which would end there and name another file.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::uint64_t unix_millis() {
  const auto since = platform::precise_system_now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

std::string temporary_install_name(std::string_view name, std::uint32_t pid, std::uint64_t millis) {
  const std::string suffix = fmt::format("tmp-{}-{}", pid, millis);
  // The suffix replaces the last extension: libx.so with pid 42 and millis 1000 becomes
  // libx.tmp-42-1000. A name with no dot, or just a leading one, is kept whole, so .so becomes
  // .so.tmp-42-1000.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}.{}", name, suffix);
  return fmt::format("{}.{}", name.substr(0, dot), suffix);
}

Expected<PrivateFolder> PrivateFolder::open_base(const std::filesystem::path& path) {
  if (path.empty()) return make_error("failed to create {}: {}", path.string(), os_error(ENOENT));
  // Missing folders are made one by one, each private.
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    // EEXIST is also the answer for a plain file, so it does not prove a folder; for the full path
    // the open with O_DIRECTORY below settles that.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return make_error("failed to create {}: {}", prefix.string(), os_error(errno));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_error("failed to create {}: {}", path.string(), os_error(errno));
  // Takes over fd before the check, so a failed check closes it on the way out.
  PrivateFolder folder(fd, path);
  DROVIK_TRY_STATUS(check_folder(fd, path));
  return folder;
}

Expected<PrivateFolder> PrivateFolder::create_unique(const std::filesystem::path& parent,
                                                     std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp fills in the six X in place and makes the folder with mode 0700, so pattern holds the
  // real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return Error{os_error(errno)};
  const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error{os_error(errno)};
  return PrivateFolder(fd, pattern);
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<PrivateFolder> PrivateFolder::child(std::string_view name) const {
  const std::filesystem::path path = path_ / std::string(name);
  if (!is_plain_name(name))
    return make_error("failed to create {}: not a plain name", path.string());
  const std::string component(name);
  if (::mkdirat(fd_, component.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error("failed to create {}: {}", path.string(), os_error(errno));
  // O_NOFOLLOW refuses a symbolic link under this name, which mkdirat reports as EEXIST and the
  // test above lets through.
  const int fd = ::openat(fd_, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_error("failed to create {}: {}", path.string(), os_error(errno));
  PrivateFolder folder(fd, path);
  DROVIK_TRY_STATUS(check_folder(fd, path));
  return folder;
}

bool PrivateFolder::probe_writable() const {
  // The sequence number keeps two threads probing in the same millisecond
  // from failing each other's exclusive create.
  static std::atomic<std::uint64_t> sequence{0};
  const std::string name = fmt::format(".write-test-{}-{}-{}", platform::process_id(),
                                       unix_millis(), sequence.fetch_add(1));
  const int fd =
      ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write_all(fd, "ok").ok();
  ::unlinkat(fd_, name.c_str(), 0);
  ::close(fd);
  return written;
}

std::optional<std::string> PrivateFolder::read_private_file(std::string_view name,
                                                            std::uint64_t size) const {
  if (!is_plain_name(name)) return std::nullopt;
  // O_NONBLOCK: a planted FIFO must not hang the open.
  const int fd =
      ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  // Narrower than private_enough: the owner must be the effective user, so a file of root's is
  // refused for anyone else. The size is compared before the buffer is made, so a wrong size costs
  // no allocation.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && static_cast<std::uint64_t>(st.st_size) == size) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    for (;;) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // End of file or an error before size bytes leaves done short, and the caller gets nullopt,
      // just as for a missing file. Bytes added after fstat are not read, since the buffer ends at
      // size.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
      if (done == bytes.size()) break;
    }
    if (done == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

Status PrivateFolder::install(std::string_view name, std::string_view bytes) const {
  const std::filesystem::path target = path_ / std::string(name);
  if (!is_plain_name(name))
    return make_error("failed to install {}: not a plain name", target.string());
  const std::string temp = temporary_install_name(name, platform::process_id(), unix_millis());
  const std::filesystem::path temp_path = path_ / temp;
  const int fd =
      ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("failed to write {}: {}", temp_path.string(), os_error(errno));
  Status written = write_all(fd, bytes);
  // fsync comes before the rename, so the final name is not given to data that is still only in
  // memory. The tests on written here and at close keep the first error.
  if (written && ::fsync(fd) != 0) written = Error{os_error(errno)};
  if (::close(fd) != 0 && written) written = Error{os_error(errno)};
  if (!written) {
    ::unlinkat(fd_, temp.c_str(), 0);
    return make_error("failed to write {}: {}", temp_path.string(), written.error().message);
  }
  if (::renameat(fd_, temp.c_str(), fd_, std::string(name).c_str()) != 0) {
    // Saved first, because unlinkat can overwrite errno before the message is built.
    const int error = errno;
    ::unlinkat(fd_, temp.c_str(), 0);
    return make_error("failed to install {}: {}", target.string(), os_error(error));
  }
  return {};
}

void remember_volatile_folder(const std::filesystem::path& folder) {
  static std::once_flag registered;
  std::call_once(registered, [] { platform::at_process_exit(remove_volatile_folders); });
  std::lock_guard lock(g_volatile_mutex);
  g_volatile_folders.push_back(folder);
}

void remove_volatile_folders() {
  std::vector<std::filesystem::path> folders;
  {
    std::lock_guard lock(g_volatile_mutex);
    // Swapped out under the lock and deleted outside it, so slow deletion does not block
    // remember_volatile_folder, and a second call does not see the same folders again.
    folders.swap(g_volatile_folders);
  }
  for (const auto& folder : folders) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

}  // namespace drovik::plugins

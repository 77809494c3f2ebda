// The work folder, the archive download with its progress line, and the
// checks of the downloaded archive against its manifest entry.
//
// Blocking; each object is used by one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "autoupdate/release.h"
#include "common/status.h"
#include "http/client.h"

namespace drovik::autoupdate {

// Bounds on what an update may bring; tests shrink them.
struct UpdateLimits {
  std::uint64_t max_archive_bytes = 512ull * 1024 * 1024;
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_unpacked_bytes = 2ull * 1024 * 1024 * 1024;
  std::size_t max_path_bytes = 4096;
  std::size_t max_record_bytes = 64 * 1024;
};

// A new private folder "drovik-update-{pid}-XXXXXX" (0700) in the temporary
// folder, never an existing one. Owns its descriptor; files inside are made
// relative to it.
class WorkDir {
 public:
  static Expected<WorkDir> create(const std::filesystem::path& parent, std::uint32_t pid);

  WorkDir(WorkDir&& other) noexcept;
  WorkDir& operator=(WorkDir&& other) noexcept;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Deletes the folder with everything in it; errors are ignored.
  void remove();

 private:
  WorkDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Writes console text; the default one writes standard output under the
// console lock and flushes it.
using ConsoleWrite = std::function<void(std::string_view)>;
ConsoleWrite stdout_console_write();

struct UpdateProgress {
  bool has_total = false;
  std::uint64_t total = 0;
  bool on_console = false;
  std::optional<std::uint32_t> last_key;
  bool drawn = false;
  bool finished = false;
};

// Draws "Downloading update ... [####....] N%" when it changed: on a console
// in place at every whole percent, elsewhere one line per ten percent.
void draw_update_progress(UpdateProgress& progress, std::uint64_t downloaded, bool finished,
                          const ConsoleWrite& write);

struct DownloadOptions {
  UpdateLimits limits;
  http::ClientSettings client;  // time limits of the whole exchange, user agent
  bool on_console = false;
  ConsoleWrite write;
};

struct DownloadedArchive {
  std::string file_name;
  std::string digest;  // 64 lower-case hex digits
  std::uint64_t downloaded = 0;
};

// Whether `name` is one plain file name (no separator, drive, "." or "..").
bool is_plain_file_name(std::string_view name);

// Outside text (an address, a file name, a digest) as update messages show
// it: control characters escaped, at most 512 bytes.
std::string shown(std::string_view text);

// Streams the archive into the work folder (0600, created exclusively),
// hashing it as it comes. Errors are "failed to download update archive
// {url}: {reason}"; a bad file name is refused before any request.
Expected<DownloadedArchive> download_update_archive(const WorkDir& work, std::string_view url,
                                                    const DownloadItem& item,
                                                    const DownloadOptions& options);

// The text the release key signs for an entry.
std::string update_archive_signed_text(const DownloadItem& item, std::string_view expected_digest,
                                       std::uint64_t downloaded);

// Digest, length, then the entry's Ed25519 signature under `public_key_hex`
// (trimmed; empty refuses). First failure returned.
Status verify_update_archive(const DownloadItem& item, std::string_view expected_digest,
                             const DownloadedArchive& archive, std::string_view public_key_hex);

}  // namespace drovik::autoupdate

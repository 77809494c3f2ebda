/*
 * Creates the private work folder, streams the archive into it and checks the result against the
 * manifest entry. The HTTP client drives an ArchiveSink: begin opens the file, write counts,
 * hashes and stores each chunk while redrawing the progress line, and finish closes the file and
 * yields name, digest and byte count. That DownloadedArchive is what verify_update_archive
 * compares with the entry before checking the signature, so the download has to finish first.
 * WorkDir supplies the folder descriptor that file creation is relative to, and UpdateProgress
 * remembers what was last drawn.
 */
#include "autoupdate/download.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/text.h"
#include "http/file_sink.h"
#include "log/console.h"
#include "plugins/assets/verify.h"

namespace drovik::autoupdate {
namespace {

bool sodium_ready() {
  // sodium_init returns 0 on first success, 1 when already initialised and -1 on failure, hence
  // the test. The static runs it once, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Counts, hashes and stores the body as it comes.
class ArchiveSink final : public http::BodySink {
 public:
  // The folder, entry and options are held by reference and must outlive the sink; the name is its
  // own copy.
  ArchiveSink(const WorkDir& work, std::string name, const DownloadItem& item,
              const DownloadOptions& options)
      : work_(work), name_(std::move(name)), item_(item), options_(options) {
    crypto_hash_sha256_init(&sha_);
  }
  ~ArchiveSink() override {
    // Covers the downloads that end before finish, which otherwise takes the descriptor away.
    if (fd_ >= 0) ::close(fd_);
  }

  Status begin(std::optional<std::uint64_t> declared) override {
    if (fd_ >= 0) return make_error("archive file already open");
    // O_EXCL makes an existing file of that name an error, and O_NOFOLLOW refuses a link in its
    // place, so the bytes land in a file made here.
    fd_ = ::openat(work_.fd(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600);
    if (fd_ < 0) return make_error("failed to create {}: {}", shown(name_), errno_text(errno));
    // The length declared by the server is preferred, then the size from the manifest. With
    // neither, the total is 0, has_total is false and the bar stays at 0% until the end.
    progress_.total = declared.value_or(item_.size.value_or(0));
    progress_.has_total = progress_.total != 0;
    progress_.on_console = options_.on_console;
    draw_update_progress(progress_, 0, false, options_.write);
    return {};
  }

  Status write(std::string_view chunk) override {
    if (fd_ < 0) return make_error("body before head");
    // The sum saturates instead of wrapping: with a count 10 below the maximum, a chunk of 20
    // gives UINT64_MAX, which the limit check below then judges.
    downloaded_ = chunk.size() > UINT64_MAX - downloaded_ ? UINT64_MAX : downloaded_ + chunk.size();
    // Checked before hashing and storing, so the chunk that crosses the limit is not written.
    if (downloaded_ > options_.limits.max_archive_bytes)
      return make_error("update archive exceeded {} bytes", options_.limits.max_archive_bytes);
    crypto_hash_sha256_update(&sha_, reinterpret_cast<const unsigned char*>(chunk.data()),
                              chunk.size());
    http::FileSink file(fd_);
    DROVIK_TRY_STATUS(file.write(chunk));
    draw_update_progress(progress_, downloaded_, false, options_.write);
    return {};
  }
  void reset() override {}

  Expected<DownloadedArchive> finish() {
    if (fd_ < 0) return make_error("no archive received");
    draw_update_progress(progress_, downloaded_, true, options_.write);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha_, digest);
    // The member is cleared before closing, so the destructor cannot close the same number again,
    // even when close reports an error.
    const int fd = fd_;
    fd_ = -1;
    // A delayed write error may first appear on close, so the archive counts as received just when
    // this succeeds.
    if (::close(fd) != 0) return make_error("failed to close archive: {}", errno_text(errno));
    return DownloadedArchive{name_, to_hex(digest, sizeof digest), downloaded_};
  }

  // A progress line left open on a console gets its line feed.
  void end_open_line() {
    if (progress_.on_console && progress_.drawn && !progress_.finished) options_.write("\n");
  }

 private:
  const WorkDir& work_;
  std::string name_;
  const DownloadItem& item_;
  const DownloadOptions& options_;
  int fd_ = -1;
  crypto_hash_sha256_state sha_{};
  std::uint64_t downloaded_ = 0;
  UpdateProgress progress_;
};

}  // namespace

std::string shown(std::string_view text) {
  return escape_control(text, 512);
}

Expected<WorkDir> WorkDir::create(const std::filesystem::path& parent, std::uint32_t pid) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return make_error("{}: {}", parent.string(), ec.message());
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real folder name afterwards.
  std::string pattern = (parent / fmt::format("drovik-update-{}-XXXXXX", pid)).string();
  if (::mkdtemp(pattern.data()) == nullptr) return make_error("{}: {}", pattern, errno_text(errno));
  const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved because the clean-up call may overwrite it.
    const int error = errno;
    ::rmdir(pattern.c_str());
    return make_error("{}: {}", pattern, errno_text(error));
  }
  return WorkDir(fd, pattern);
}

// The source is left with -1, so one object closes the descriptor.
WorkDir::WorkDir(WorkDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

WorkDir& WorkDir::operator=(WorkDir&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten. Its folder stays on disk.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

WorkDir::~WorkDir() {
  // Closing does not delete the folder; the owner decides that through remove.
  if (fd_ >= 0) ::close(fd_);
}

void WorkDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ConsoleWrite stdout_console_write() {
  return [](std::string_view text) {
    // The lock spans write and flush, so other output that takes it cannot land between them.
    std::lock_guard lock(log::console_lock());
    log::console_sink().write(log::ConsoleStream::Out, text);
    log::console_sink().flush(log::ConsoleStream::Out);
  };
}

void draw_update_progress(UpdateProgress& p, std::uint64_t downloaded, bool finished,
                          const ConsoleWrite& write) {
  std::uint32_t percent = 0;
  if (finished) {
    percent = 100;
  } else if (p.has_total) {
    const double ratio =
        static_cast<double>(std::min(downloaded, p.total)) / static_cast<double>(p.total);
    // An unfinished download stops at 99: 996 of 1000 bytes rounds to 100 and is clamped. 100% is
    // thus kept for the finished call.
    percent = static_cast<std::uint32_t>(std::clamp(std::round(ratio * 100.0), 0.0, 99.0));
  }
  // The key decides whether to redraw. Off a console 47 and 49 percent both give 40 and print one
  // line; on a console they differ. A finished call is drawn whatever the key.
  const std::uint32_t key = p.on_console ? percent : percent / 10 * 10;
  if (!finished && p.drawn && p.last_key == key) return;
  // The bar has 20 cells: 47% is 9.4, so 9 are filled and 11 are dots. The cap at 20 keeps the
  // subtraction below from wrapping.
  const auto filled = static_cast<std::size_t>(
      std::min(20.0, std::round(static_cast<double>(percent) / 100.0 * 20.0)));
  const std::string line =
      log::log_prefix("INFO") + fmt::format("Downloading update ... [{}{}] {}%",
                                            std::string(filled, '#'), std::string(20 - filled, '.'),
                                            percent);
  if (write) {
    if (p.on_console)
      write("\r\x1b[0K" + line + (finished ? "\n" : ""));
    else
      write(line + "\n");
  }
  p.drawn = true;
  p.last_key = key;
  p.finished = finished;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 3 puts the NUL character into the set; without it the literal would end
  // before it, and a name with an inner NUL would be cut short by c_str().
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // A letter and colon at the start, as in "c:tool", count as a drive; "12:tool" passes.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  return !drive;
}

Expected<DownloadedArchive> download_update_archive(const WorkDir& work, std::string_view url,
                                                    const DownloadItem& item,
                                                    const DownloadOptions& options) {
  auto fail = [&](std::string_view reason) {
    return make_error("failed to download update archive {}: {}", shown(url), reason);
  };
  // The name is later opened relative to the work folder, so a separator or ".." must be refused
  // for the file to stay inside it.
  if (!is_plain_file_name(item.filename))
    return fail(fmt::format("file name {} is not a plain file name", shown(item.filename)));
  auto client = http::Client::create(options.client);
  if (!client) return fail(client.error().message);
  ArchiveSink sink(work, item.filename, item, options);
  const auto result = client->get(url, options.limits.max_archive_bytes, sink);
  using Kind = http::GetResult::Kind;
  std::string reason;
  switch (result.kind) {
    case Kind::Ok:
      break;
    case Kind::Status:
      reason = fmt::format("HTTP status {} {} for url ({})", result.status,
                           http::reason_phrase(result.status), shown(result.url));
      break;
    case Kind::TooLarge:
      // A declared length above the limit is quoted as declared. Otherwise the limit was crossed
      // while counting, and the limit itself is named.
      if (result.declared_length && *result.declared_length > options.limits.max_archive_bytes)
        reason = fmt::format("update archive is too large: {} bytes", *result.declared_length);
      else
        reason = fmt::format("update archive exceeded {} bytes", options.limits.max_archive_bytes);
      break;
    default:
      reason = result.error;
      break;
  }
  if (reason.empty()) {
    // Even a complete response can fail here, for instance on close; that reason then takes the
    // common path below.
    auto done = sink.finish();
    if (done) return done;
    reason = done.error().message;
  }
  // The error text must start on a new line, not behind an unfinished progress bar.
  sink.end_open_line();
  return fail(reason);
}

std::string update_archive_signed_text(const DownloadItem& item, std::string_view expected_digest,
                                       std::uint64_t downloaded) {
  // The signature covers these exact bytes, so changing a label, the order or a line feed makes
  // existing signatures fail. Missing package or platform values become empty, and the size is the
  // counted one, not the manifest's claim.
  return fmt::format(
      "drovik-archive-v1\nfilename={}\npackage={}\nplatform={}\nversion={}\nsha256={}\nsize={}\n",
      item.filename, item.package.value_or(""), item.platform.value_or(""), item.version,
      expected_digest, downloaded);
}

Status verify_update_archive(const DownloadItem& item, std::string_view expected_digest,
                             const DownloadedArchive& archive, std::string_view public_key_hex) {
  const std::string name = shown(item.filename);
  // Letter case is ignored because the computed digest is lower-case while the manifest may use
  // capitals.
  if (expected_digest.size() != archive.digest.size() ||
      ascii_lower(expected_digest) != ascii_lower(archive.digest))
    return make_error("downloaded archive hash mismatch for {}: expected {}, got {}", name,
                      shown(expected_digest), archive.digest);
  // A missing size skips this test, but the counted length still enters the signed text and so is
  // bound by the signature.
  if (item.size && *item.size != archive.downloaded)
    return make_error("downloaded archive size mismatch for {}: expected {}, got {}", name,
                      *item.size, archive.downloaded);
  auto fail = [&](std::string_view inner) {
    return make_error("failed to verify update archive {}: {}", name, inner);
  };
  const std::string_view key_text = trim(public_key_hex);
  if (key_text.empty())
    return fail(
        "auto-update public key is not configured in this drovik build; refusing automatic update");
  if (!item.signature_algorithm || trim(*item.signature_algorithm).empty())
    return fail("downloads manifest entry has no signature_algorithm; refusing automatic update");
  const std::string_view algorithm = trim(*item.signature_algorithm);
  if (ascii_lower(algorithm) != "ed25519")
    return fail(
        fmt::format("unsupported downloads manifest signature_algorithm: {}", shown(algorithm)));
  if (!item.signature || trim(*item.signature).empty())
    return fail("downloads manifest entry has no signature; refusing automatic update");
  // The libsodium calls below take no length for key or signature, so both must be decoded to the
  // full size first: 32 and 64 bytes, or 64 and 128 hex digits.
  auto key = plugins::decode_hex_exact(key_text, crypto_sign_PUBLICKEYBYTES);
  if (!key) return fail(fmt::format("invalid auto-update public key hex: {}", key.error().message));
  auto signature = plugins::decode_hex_exact(trim(*item.signature), crypto_sign_BYTES);
  if (!signature)
    return fail(
        fmt::format("invalid downloads manifest signature hex: {}", signature.error().message));
  if (!sodium_ready()) return fail("download archive signature verification failed: no libsodium");
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
  // Rejects encodings that are off the curve or of small order before the key is used for
  // checking.
  if (crypto_core_ed25519_is_valid_point(key_bytes) != 1)
    return fail("invalid auto-update public key: not a valid Ed25519 point");
  // The signature is over this text, not the archive itself. The archive is bound through its
  // digest, which is why the digest comparison above has to come first.
  const std::string text = update_archive_signed_text(item, expected_digest, archive.downloaded);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  key_bytes) != 0)
    return fail("download archive signature verification failed: signature does not match");
  return {};
}

}  // namespace drovik::autoupdate

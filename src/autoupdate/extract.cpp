/*
 * Unpacks a gzip-compressed tar archive into an "extract" folder and finds the release folder in
 * it. Data is pulled, not pushed: unpack_entries asks TarReader for an entry, TarReader asks
 * GzipReader for exact byte counts, and GzipReader reads the file when its input runs dry. They
 * share one forward-only stream, so each entry's data must be consumed before the next header is
 * requested. Paths are split and checked by safe_components, then opened folder by folder through
 * descriptors. The limits on entries, records, path lengths and unpacked bytes are applied while
 * reading, and the first error ends the unpacking.
 */
#include "autoupdate/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "common/text.h"

namespace drovik::autoupdate {
namespace {

// A tar archive is a sequence of blocks of this size: each header fills one, and data is padded to
// a multiple of it.
constexpr std::size_t kBlock = 512;

// Sole owner of a file descriptor, closed on destruction; -1 means none. Moving passes the
// ownership on, so early returns in the unpacking code leak nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // Assigning over an open descriptor closes it first; open_folders relies on this as it
      // descends.
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A gzip stream read through a 32 KiB buffer.
class GzipReader {
 public:
  // The descriptor is borrowed and must stay open as long as the reader. Null allocators select
  // zlib's own.
  explicit GzipReader(int fd) : fd_(fd) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    // Adding 16 to the window bits makes zlib expect a gzip wrapper and check its trailer. Failure
    // is remembered and reported by the first read, as a constructor cannot return it.
    ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipReader() {
    if (ready_) inflateEnd(&zs_);
  }

  // Exactly `size` bytes, or an error (a short stream is one).
  Status read_exact(unsigned char* out, std::size_t size) {
    if (!ready_) return make_error("gzip reader could not start");
    zs_.next_out = out;
    // The narrowing loses nothing because callers ask for at most 8 KiB at a time.
    zs_.avail_out = static_cast<uInt>(size);
    while (zs_.avail_out > 0) {
      // Reading stops at the end of the first gzip member; a request for more is treated as a
      // truncated archive.
      if (ended_) return make_error("unexpected end of archive");
      // Input left from an earlier call is used up before the file is read again, so next_in and
      // avail_in must survive between calls.
      if (zs_.avail_in == 0) {
        ssize_t n;
        do {
          n = ::read(fd_, in_.data(), in_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return make_error("failed to read archive: {}", errno_text(errno));
        if (n == 0) return make_error("unexpected end of archive");
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(n);
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // The end may coincide with the last byte asked for. The loop then finishes normally, and
        // the flag matters on the next call.
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return make_error("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid compressed data");
      }
    }
    return {};
  }

 private:
  int fd_;
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
  std::array<unsigned char, 32 * 1024> in_{};
};

// The view ends at the first NUL or at the full width, since a name of exactly 100 bytes has no
// terminator. It points into the block and must not outlive it.
std::string_view field(const unsigned char* block, std::size_t offset, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(block + offset);
  std::size_t n = 0;
  while (n < size && p[n] != '\0') ++n;
  return {p, n};
}

// Reads a number in either tar form. Octal text "00000001750" gives 1000; in base-256, a first
// byte 0x80 with final bytes 0x02 0x00 gives 512.
Expected<std::uint64_t> parse_octal(const unsigned char* block, std::size_t offset,
                                    std::size_t size) {
  const unsigned char* p = block + offset;
  if (p[0] & 0x80) {
    // Base-256: big-endian, the top bit of the first byte marks it.
    if (p[0] & 0x40) return make_error("negative size in archive header");
    // Masks off the marker and sign bits, leaving six value bits in the first byte.
    std::uint64_t value = p[0] & 0x3f;
    for (std::size_t i = 1; i < size; ++i) {
      // If any of the top eight bits is set, the shift below would push it out and silently shrink
      // the size.
      if (value >> 56) return make_error("size too large in archive header");
      value = (value << 8) | p[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < size && p[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool any = false;
  for (; i < size && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Multiplying by 8 shifts by three bits, so none of the top three may be in use.
    if (value >> 61) return make_error("number too large in archive header");
    value = value * 8 + (p[i] - '0');
    any = true;
  }
  // After the digits, padding of spaces and NULs is accepted: "17 " is valid, while "18" fails at
  // the 8, which is not octal.
  for (; i < size; ++i)
    if (p[i] != ' ' && p[i] != '\0') return make_error("invalid number in archive header");
  // A blank field counts as zero.
  if (!any) return 0;
  return value;
}

Status check_checksum(const unsigned char* block) {
  auto stored = parse_octal(block, 148, 8);
  if (!stored) return make_error("invalid archive header checksum");
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum was computed before it could be stored, so its own eight bytes count as spaces.
    const unsigned char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += c;
    // Some tar writers summed signed characters, so both sums are kept and either may match. A
    // byte 0xC3 adds 195 to one and -61 to the other.
    signed_sum += static_cast<signed char>(c);
  }
  if (*stored != unsigned_sum && static_cast<std::int64_t>(*stored) != signed_sum)
    return make_error("archive header checksum mismatch");
  return {};
}

// Names are used in the error for refused entry types. An unlisted type appears as its number: 'Z'
// gives "__Nonexhaustive(90)".
std::string type_name(unsigned char type) {
  switch (type) {
    case '1':
      return "Link";
    case '2':
      return "Symlink";
    case '3':
      return "Char";
    case '4':
      return "Block";
    case '6':
      return "Fifo";
    case '7':
      return "Continuous";
    case 'L':
      return "GNULongName";
    case 'K':
      return "GNULongLink";
    case 'S':
      return "GNUSparse";
    case 'g':
      return "XGlobalHeader";
    case 'x':
      return "XHeader";
    default:
      return fmt::format("__Nonexhaustive({})", type);
  }
}

// One file or folder header after long names and PAX values are applied; size is the number of
// data bytes that follow it in the stream.
struct Entry {
  std::string path;
  unsigned char type = 0;
  std::uint64_t size = 0;
};

// Pulls entries one by one, applying GNU long names and PAX path and size.
class TarReader {
 public:
  // Both references are kept, so the gzip reader and the limits must outlive this object.
  TarReader(GzipReader& gz, const UpdateLimits& limits) : gz_(gz), limits_(limits) {}

  // The next entry, or nullopt at the end-of-archive marker. The entry's data
  // must then be consumed with `copy_data` or `skip_data`.
  Expected<std::optional<Entry>> next() {
    // These hold what extension records say about the entry that follows them. Being local, they
    // cannot leak into a later entry.
    std::optional<std::string> long_name, long_link, pax_path;
    std::optional<std::uint64_t> pax_size;
    while (true) {
      std::array<unsigned char, kBlock> block{};
      DROVIK_TRY_STATUS(gz_.read_exact(block.data(), kBlock));
      // One zero block ends the archive and nothing behind it is read. The test must precede the
      // checksum, which a zero block fails: it stores 0, but its blanked field sums to 256.
      if (std::all_of(block.begin(), block.end(), [](unsigned char c) { return c == 0; }))
        return std::optional<Entry>();
      DROVIK_TRY_STATUS(check_checksum(block.data()));
      // The header cap bounds long chains of extension records that would not raise the entry
      // count; with 10,000 entries it is 40,016. Once the entry limit is reached, just the end
      // marker above is still accepted.
      if (++headers_ > limits_.max_entries * 4 + 16 || entries_ >= limits_.max_entries)
        return make_error("archive has more than {} entries", limits_.max_entries);
      auto size = parse_octal(block.data(), 124, 12);
      if (!size) return std::move(size).error();
      const unsigned char type = block[156];
      if (type == 'L' || type == 'K' || type == 'x') {
        // Checked first because the record is held in memory as a whole.
        if (*size > limits_.max_record_bytes)
          return make_error("archive extension record of {} bytes exceeds {} bytes", *size,
                            limits_.max_record_bytes);
        auto data = read_record(*size);
        if (!data) return std::move(data).error();
        if (type == 'L' || type == 'K') {
          auto& slot = type == 'L' ? long_name : long_link;
          if (slot)
            return make_error("two GNU long {} records for one entry",
                              type == 'L' ? "name" : "link");
          // A GNU long name is stored with a closing NUL, which is cut off here.
          slot = std::string(
              field(reinterpret_cast<const unsigned char*>(data->data()), 0, data->size()));
        } else {
          if (pax_path || pax_size) return make_error("two PAX headers for one entry");
          DROVIK_TRY_STATUS(parse_pax(*data, pax_path, pax_size));
        }
        // The record describes the next header, so the loop goes on without returning an entry.
        continue;
      }
      Entry entry;
      entry.type = type;
      // A PAX size overrides the header, whose eleven octal digits end just below 8 GiB. Using the
      // header's value instead would misplace every later header.
      entry.size = pax_size.value_or(*size);
      // A GNU long name wins over a PAX path, and both over the header fields. The long link text
      // is not used for the entry, as links are refused later.
      if (long_name) {
        entry.path = *long_name;
      } else if (pax_path) {
        entry.path = *pax_path;
      } else {
        const std::string_view name = field(block.data(), 0, 100);
        const std::string_view magic = field(block.data(), 257, 6);
        // The prefix applies just to plain "ustar" headers. GNU headers carry "ustar " with a
        // space and use these bytes differently. Prefix "drovik/lib" and name "a.so" give
        // "drovik/lib/a.so".
        const std::string_view prefix = magic == "ustar" ? field(block.data(), 345, 155) : "";
        entry.path = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
      }
      if (entry.path.size() > limits_.max_path_bytes)
        return make_error("archive path longer than {} bytes", limits_.max_path_bytes);
      if (!valid_utf8(entry.path))
        return make_error("archive path {} is not valid UTF-8", escape_control(entry.path));
      ++entries_;
      return std::optional<Entry>(std::move(entry));
    }
  }

  // Reads `size` data bytes (and their padding), handing each piece to `sink`.
  template <typename Sink>
  Status consume(std::uint64_t size, Sink&& sink) {
    // The declared size is charged before any data is read, so an oversized entry is refused at
    // once.
    DROVIK_TRY_STATUS(count(size));
    std::array<unsigned char, 8 * 1024> buffer{};
    std::uint64_t left = size;
    while (left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      DROVIK_TRY_STATUS(gz_.read_exact(buffer.data(), n));
      DROVIK_TRY_STATUS(sink(buffer.data(), n));
      left -= n;
    }
    // Data is padded to the next block: 1000 bytes need 24 more, 1024 need none, which the outer
    // modulo turns from 512 into 0. Padding is read but not given to the sink.
    const std::size_t pad = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
    if (pad > 0) DROVIK_TRY_STATUS(gz_.read_exact(buffer.data(), pad));
    return {};
  }
  Status skip(std::uint64_t size) {
    // A compressed stream cannot seek, so skipped data is still decompressed and counts towards
    // the unpacked limit.
    return consume(size, [](const unsigned char*, std::size_t) { return Status(); });
  }

 private:
  Status count(std::uint64_t size) {
    // Compares with the room left instead of adding, which could overflow. With a limit of 100 and
    // 90 used, a size of 20 exceeds the remaining 10.
    if (size > limits_.max_unpacked_bytes - std::min(unpacked_, limits_.max_unpacked_bytes))
      return make_error("archive unpacks to more than {} bytes", limits_.max_unpacked_bytes);
    unpacked_ += size;
    return {};
  }

  Expected<std::string> read_record(std::uint64_t size) {
    std::string data;
    // The caller has already held the size to max_record_bytes, so this reservation is bounded.
    data.reserve(static_cast<std::size_t>(size));
    DROVIK_TRY_STATUS(consume(size, [&](const unsigned char* p, std::size_t n) {
      data.append(reinterpret_cast<const char*>(p), n);
      return Status();
    }));
    return data;
  }

  // "<length> <key>=<value>\n" records; path and size are used.
  static Status parse_pax(std::string_view data, std::optional<std::string>& path,
                          std::optional<std::uint64_t>& size) {
    while (!data.empty()) {
      std::size_t length = 0;
      std::size_t i = 0;
      // The length counts the whole record, its own digits included. In "12 path=a/b\n" the two
      // digits, space, eight characters and line feed make 12. At most 12 digits are read, which
      // bounds the value.
      while (i < data.size() && data[i] >= '0' && data[i] <= '9' && i < 12)
        length = length * 10 + static_cast<std::size_t>(data[i++] - '0');
      // Requiring a length above i + 1 keeps the subtraction below from wrapping, and the upper
      // bound keeps the record inside the data.
      if (i == 0 || i >= data.size() || data[i] != ' ' || length <= i + 1 || length > data.size() ||
          data[length - 1] != '\n')
        return make_error("malformed PAX extended header");
      const std::string_view record = data.substr(i + 1, length - i - 2);
      data.remove_prefix(length);
      const auto eq = record.find('=');
      if (eq == std::string_view::npos) return make_error("malformed PAX extended header");
      const std::string_view key = record.substr(0, eq);
      const std::string_view value = record.substr(eq + 1);
      // Keys other than path and size are ignored. If a key repeats within one header, the last
      // value stands.
      if (key == "path") {
        path = std::string(value);
      } else if (key == "size") {
        std::uint64_t v = 0;
        // Nineteen decimal digits always fit into 64 bits, so the loop needs no overflow check.
        if (value.empty() || value.size() > 19) return make_error("invalid PAX size");
        for (char c : value) {
          if (c < '0' || c > '9') return make_error("invalid PAX size");
          v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        size = v;
      }
    }
    return {};
  }

  GzipReader& gz_;
  const UpdateLimits& limits_;
  std::uint64_t entries_ = 0;
  std::uint64_t headers_ = 0;
  // Includes extension records and skipped data, but not headers or padding.
  std::uint64_t unpacked_ = 0;
};

// Splits by "/" and "\" alike; "." parts are dropped. Nullopt when the path
// is rooted, names a drive or climbs with "..".
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  // An empty list stands for the extract folder itself. "./bin//tool" yields bin and tool, "./"
  // yields an empty list, and "a/../b" is refused although it would stay inside.
  if (path.empty()) return std::vector<std::string>{};
  if (path[0] == '/' || path[0] == '\\') return std::nullopt;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Opens (creating 0755 when missing) each folder of `parts` below `root`.
Expected<Fd> open_folders(int root, const std::vector<std::string>& parts, std::size_t count) {
  // Works on a duplicate, so closing it while descending leaves the caller's root open. With a
  // count of 0 the duplicate itself is returned.
  Fd current(::dup(root));
  if (!current.ok()) return make_error("{}", errno_text(errno));
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    // An existing name is accepted here whatever it is; the open below then insists on a real
    // folder.
    if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST)
      return make_error("{}", errno_text(errno));
    // Opening one level at a time with O_NOFOLLOW makes a link at any level an error, which a
    // single open of the joined path would not.
    Fd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return make_error("{}", errno_text(errno));
    current = std::move(next);
  }
  return current;
}

// Builds paths for messages; files and folders are opened through descriptors instead.
std::filesystem::path joined(const std::filesystem::path& base,
                             const std::vector<std::string>& parts, std::size_t count) {
  std::filesystem::path out = base;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

Status write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // write may store fewer bytes than asked, so the loop advances and repeats until none are
    // left.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("{}", errno_text(errno));
    }
    if (n == 0) return make_error("failed to write whole buffer");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status unpack_entries(int extract_fd, const std::filesystem::path& extract, int archive_fd,
                      const UpdateLimits& limits) {
  GzipReader gz(archive_fd);
  TarReader tar(gz, limits);
  while (true) {
    auto next = tar.next();
    if (!next) return std::move(next).error();
    if (!*next) return {};
    const Entry& entry = **next;
    // The path is judged before anything is created for the entry.
    const auto parts = safe_components(entry.path);
    if (!parts) return make_error("unsafe archive path {}", escape_control(entry.path));
    // Old tar writers mark a regular file with a NUL type instead of '0'.
    const bool is_file = entry.type == '\0' || entry.type == '0';
    const bool is_folder = entry.type == '5';
    // Links, devices and pipes are refused, so the unpacked tree consists of plain files and
    // folders.
    if (!is_file && !is_folder)
      return make_error("unsupported archive entry type {} for {}", type_name(entry.type),
                        escape_control(entry.path));
    if (parts->empty() || is_folder) {
      if (!parts->empty()) {
        auto folder = open_folders(extract_fd, *parts, parts->size());
        if (!folder)
          return make_error("failed to create update extract directory {}: {}",
                            escape_control(joined(extract, *parts, parts->size()).string()),
                            folder.error().message);
      }
      // Folder entries may also declare data. It has to be read past, or the next header would be
      // taken from the middle of it.
      DROVIK_TRY_STATUS(tar.skip(entry.size));
      continue;
    }
    const std::size_t depth = parts->size() - 1;
    // Missing parents are created, so the archive needs no folder entries ahead of its files.
    auto parent = open_folders(extract_fd, *parts, depth);
    if (!parent)
      return make_error("failed to create update extract directory {}: {}",
                        escape_control(joined(extract, *parts, depth).string()),
                        parent.error().message);
    const std::string& name = parts->back();
    const std::string destination = escape_control(joined(extract, *parts, parts->size()).string());
    struct stat st {};
    // A repeated file replaces the earlier one, so the last entry wins. The old file must go first
    // because O_EXCL below refuses an existing name; a folder is not replaced.
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode))
        return make_error("update archive file conflicts with directory {}", destination);
      if (::unlinkat(parent->get(), name.c_str(), 0) != 0)
        return make_error("failed to replace duplicate update archive entry {}: {}", destination,
                          errno_text(errno));
    }
    // Mode bits in the archive are not read, so every file gets 0644 less the umask, scripts
    // included.
    Fd file(::openat(parent->get(), name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.ok())
      return make_error("failed to create update extract file {}: {}", destination,
                        errno_text(errno));
    Status copied = tar.consume(entry.size, [&](const unsigned char* p, std::size_t n) {
      auto written = write_all(file.get(), p, n);
      if (!written)
        return Status(make_error("failed to extract update file {}: {}", destination,
                                 written.error().message));
      return Status();
    });
    // A partly written file stays in place; auto_update_step deletes the whole work folder on
    // failure.
    if (!copied) return copied;
  }
}

}  // namespace

Expected<std::filesystem::path> unpack_update_archive(const WorkDir& work,
                                                      std::string_view archive_name,
                                                      std::string_view filename,
                                                      const UpdateLimits& limits) {
  const std::filesystem::path extract = work.path() / "extract";
  // An existing folder is an error here, so a work folder can be unpacked into just once.
  if (::mkdirat(work.fd(), "extract", 0755) != 0)
    return make_error("failed to create update extract directory {}: {}", extract.string(),
                      errno_text(errno));
  // Messages use the manifest's file name, while archive_name is what gets opened below.
  auto fail = [&](std::string_view inner) {
    return make_error("failed to unpack update archive {}: {}", escape_control(filename), inner);
  };
  Fd extract_fd(::openat(work.fd(), "extract", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!extract_fd.ok()) return fail(errno_text(errno));
  Fd archive(
      ::openat(work.fd(), std::string(archive_name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!archive.ok()) return fail(fmt::format("failed to open archive: {}", errno_text(errno)));
  if (auto done = unpack_entries(extract_fd.get(), extract, archive.get(), limits); !done)
    return fail(done.error().message);
  return extract;
}

namespace {
bool is_release_root(const std::filesystem::path& folder) {
  std::error_code ec;
  // A missing marker or a failed lookup both count as "not a root"; no exception is thrown.
  return std::filesystem::is_regular_file(folder / kReleaseMarker, ec);
}
}  // namespace

Expected<std::filesystem::path> find_release_root(const std::filesystem::path& extract) {
  // A marker at the top level settles it, and subfolders are not examined. Otherwise exactly one
  // direct subfolder must hold the marker, as when everything sits under "drovik-1.2.0/".
  if (is_release_root(extract)) return extract;
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(extract, ec);
  if (ec) return make_error("{}", ec.message());
  for (const auto& entry : it) {
    std::error_code type_ec;
    // is_directory follows links, so links are ruled out first.
    if (entry.is_symlink(type_ec) || !entry.is_directory(type_ec)) continue;
    if (is_release_root(entry.path())) found.push_back(entry.path());
  }
  if (found.empty()) return make_error("update archive does not contain {}", kReleaseMarker);
  // Directory order is unspecified, so with two candidates the choice would be arbitrary; it is
  // refused instead.
  if (found.size() > 1) return make_error("update archive contains more than one release root");
  return found.front();
}

}  // namespace drovik::autoupdate

#include "platform/pci_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "common/text.h"

namespace drovik::platform {
namespace {

namespace fs = std::filesystem;

// Directory entries looked at before the scan gives up; far above any real bus.
constexpr std::size_t kMaxBusEntries = 4096;

std::optional<std::uint32_t> parse_hex(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> read_hex_attribute(const fs::path& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return parse_hex(trim(*text));
}

// Last component of a symbolic link's target, or empty when `link` is none.
std::string link_target_name(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return {};
  return target.filename().string();
}

std::string driver_version(const fs::path& sysfs_root, const fs::path& device_dir,
                           std::string_view kernel_release) {
  if (link_target_name(device_dir / "driver").empty()) return {};
  const std::string module = link_target_name(device_dir / "driver" / "module");
  if (module.empty()) return std::string(kernel_release);  // built into the kernel
  const fs::path module_dir = sysfs_root / "module" / module;
  if (auto version = read_small_file(module_dir / "version")) {
    const std::string_view trimmed = trim(*version);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // A module without a version is the kernel's own unless it is marked
  // out-of-tree ("O" in its taint flags).
  if (auto taint = read_small_file(module_dir / "taint")) {
    if (taint->find('O') != std::string::npos) return {};
  }
  return std::string(kernel_release);
}

}  // namespace

Expected<BoundedRead> read_file_bounded(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking so that a FIFO put in a file's place cannot hang the open;
  // anything but a regular file is refused before the first read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error{std::generic_category().message(errno)};
  BoundedRead result;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{std::generic_category().message(error)};
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Error{S_ISDIR(info.st_mode) ? std::generic_category().message(EISDIR)
                                       : std::string("not a regular file")};
  }
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    ::close(fd);
    result.too_large = true;  // no need to read what will be refused
    return result;
  }
  std::string& data = result.data;
  data.resize(std::min<std::size_t>(max_bytes + 1, 64 * 1024));
  std::size_t filled = 0;
  while (true) {
    if (filled == data.size()) {
      if (data.size() > max_bytes) break;
      data.resize(std::min(data.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return Error{std::generic_category().message(error)};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(filled);
  if (filled > max_bytes) {
    data.resize(max_bytes);
    result.too_large = true;
  }
  return result;
}

Expected<std::string> read_small_file(const fs::path& path, std::size_t max_bytes) {
  auto read = read_file_bounded(path, max_bytes);
  if (!read) return make_error("cannot read {}: {}", path.string(), read.error().message);
  if (read->too_large) return make_error("{} is larger than {} bytes", path.string(), max_bytes);
  return std::move(read->data);
}

std::vector<std::string_view> split_at_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t colon; (colon = text.find(':', start)) != std::string_view::npos;) {
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::optional<PciAddress> parse_pci_address(std::string_view text) {
  const std::vector<std::string_view> parts = split_at_colons(text);
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  const std::string_view slot = parts.back();
  const std::size_t dot = slot.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto domain = parts.size() == 3 ? parse_hex(parts[0]) : std::optional<std::uint32_t>(0);
  const auto bus = parse_hex(parts[parts.size() - 2]);
  const auto device = parse_hex(slot.substr(0, dot));
  const auto function = parse_hex(slot.substr(dot + 1));
  if (!domain || !bus || !device || !function) return std::nullopt;
  return PciAddress{*domain, *bus, *device, *function};
}

std::vector<PciDisplayDevice> list_display_devices(const fs::path& sysfs_root,
                                                   std::string_view kernel_release) {
  std::vector<std::pair<PciAddress, PciDisplayDevice>> found;
  std::error_code ec;
  fs::directory_iterator it(sysfs_root / "bus" / "pci" / "devices", ec);
  std::size_t looked_at = 0;
  for (; !ec && it != fs::directory_iterator() && looked_at < kMaxBusEntries;
       it.increment(ec), ++looked_at) {
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    const auto address = parse_pci_address(name);
    if (!address) continue;
    const auto pci_class = read_hex_attribute(dir / "class");
    if (!pci_class || (*pci_class >> 16) != 0x03) continue;
    const auto vendor = read_hex_attribute(dir / "vendor");
    const auto device = read_hex_attribute(dir / "device");
    if (!vendor || !device || *vendor > 0xffff || *device > 0xffff) continue;
    PciDisplayDevice entry;
    entry.address = name;
    entry.vendor = static_cast<std::uint16_t>(*vendor);
    entry.device = static_cast<std::uint16_t>(*device);
    entry.subsystem_vendor =
        static_cast<std::uint16_t>(read_hex_attribute(dir / "subsystem_vendor").value_or(0));
    entry.subsystem_device =
        static_cast<std::uint16_t>(read_hex_attribute(dir / "subsystem_device").value_or(0));
    entry.driver_version = driver_version(sysfs_root, dir, kernel_release);
    found.emplace_back(*address, std::move(entry));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PciDisplayDevice> devices;
  for (auto& [address, entry] : found) {
    if (devices.size() == kMaxDisplayDevices) break;
    devices.push_back(std::move(entry));
  }
  return devices;
}

std::string kernel_release() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return std::string(names.release);
}

}  // namespace drovik::platform

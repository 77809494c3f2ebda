// Display controllers on the PCI bus, read from the kernel's sysfs tree.
//
// Everything here only reads files; all functions are thread-safe. Each
// attribute read is bounded (4 KiB), the number of devices too (64), so a
// strange tree cannot make the scan large. Devices whose attributes cannot be
// read are left out; the scan itself never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace drovik::platform {

inline constexpr std::size_t kMaxSysfsAttributeBytes = 4096;
inline constexpr std::size_t kMaxDisplayDevices = 64;

struct PciDisplayDevice {
  std::string address;  // as the kernel names it, e.g. "0000:01:00.0"
  std::uint16_t vendor = 0;
  std::uint16_t device = 0;
  std::uint16_t subsystem_vendor = 0;
  std::uint16_t subsystem_device = 0;
  // The bound driver's version: its module's version when it has one, else
  // the kernel release for a driver that ships with the kernel, else empty
  // (no driver bound, or an out-of-tree module without a version).
  std::string driver_version;
  friend bool operator==(const PciDisplayDevice&, const PciDisplayDevice&) = default;
};

// Reads at most `max_bytes` bytes of a file; `too_large` tells that more
// were there (`data` then holds at most the first `max_bytes`). Fails with the
// OS error text when the file cannot be opened or read, and for anything but
// a regular file (a folder, a FIFO, a device); the open never blocks.
struct BoundedRead {
  std::string data;
  bool too_large = false;
};
Expected<BoundedRead> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// A whole small file; fails also when it holds more than `max_bytes` bytes.
Expected<std::string> read_small_file(const std::filesystem::path& path,
                                      std::size_t max_bytes = kMaxSysfsAttributeBytes);

// Every device of class 0x03xxxx under `sysfs_root`/bus/pci/devices, in PCI
// address order, at most kMaxDisplayDevices of them. `kernel_release` stands
// in as the version of in-tree drivers.
std::vector<PciDisplayDevice> list_display_devices(const std::filesystem::path& sysfs_root,
                                                   std::string_view kernel_release);

// The running kernel's release text (uname), or empty when unknown.
std::string kernel_release();

// Domain, bus, device and function of a PCI address text, with or without the
// domain ("0000:01:00.0", "01:00.0"); nullopt for anything else.
struct PciAddress {
  std::uint32_t domain = 0;
  std::uint32_t bus = 0;
  std::uint32_t device = 0;
  std::uint32_t function = 0;
  auto operator<=>(const PciAddress&) const = default;
};
std::optional<PciAddress> parse_pci_address(std::string_view text);

// The pieces of a PCI bus id text between its colons ("0000:01:00.0" gives
// "0000", "01", "00.0").
std::vector<std::string_view> split_at_colons(std::string_view text);

}  // namespace drovik::platform

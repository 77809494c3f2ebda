// Device names from a PCI ID database file (the pci.ids format).
//
// The file is read whole once per call, at most 16 MiB; lines longer than
// 512 bytes are skipped. A missing, oversized or unreadable file gives no
// names. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace drovik::devices {

inline constexpr std::size_t kMaxPciIdsBytes = 16 * 1024 * 1024;

using PciId = std::pair<std::uint16_t, std::uint16_t>;  // vendor, device

// The device name of every wanted (vendor, device) pair the file lists.
std::map<PciId, std::string> lookup_pci_device_names(const std::filesystem::path& file,
                                                     const std::set<PciId>& wanted);

}  // namespace drovik::devices

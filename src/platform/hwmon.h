// Temperature, fan and power of a PCI device from the kernel's hwmon files
// (AMD GPUs publish them under their PCI device in sysfs).
//
// Each file is read at most 64 bytes; a missing, unreadable or malformed value
// is absent. Values are rounded half away from zero. Thread-safe; never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace drovik::platform {

struct HwmonReadings {
  std::optional<std::uint64_t> temp_c;       // temp1_input, millidegrees
  std::optional<std::uint64_t> fan_percent;  // pwm1 (0-255), else fan1_input / fan1_max
  std::optional<std::uint64_t> power_w;      // power1_average, else power1_input, microwatts
};

// Reads <sysfs_root>/bus/pci/devices/<pci_address>/hwmon/hwmon*/, taking each
// value from the first hwmon folder (in name order) that has it. An address
// that is not of the form "0000:01:00.0" gives nothing.
HwmonReadings read_pci_hwmon(const std::filesystem::path& sysfs_root, std::string_view pci_address);

}  // namespace drovik::platform

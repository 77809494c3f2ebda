#include "platform/hwmon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace drovik::platform {
namespace {

constexpr std::size_t kMaxValueBytes = 64;

// Only hex digits, ':' and '.', so the address stays one path component.
bool plain_pci_address(std::string_view address) {
  if (address.empty() || address.size() > 32 || address.front() == '.') return false;
  return std::all_of(address.begin(), address.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
  });
}

std::optional<std::uint64_t> read_value(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<char, kMaxValueBytes> buffer{};
  in.read(buffer.data(), buffer.size());
  std::string_view text(buffer.data(), static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;  // fits in u64 unchecked
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::uint64_t rounded_ratio(std::uint64_t value, double divisor) {
  return static_cast<std::uint64_t>(std::round(static_cast<double>(value) / divisor));
}

}  // namespace

HwmonReadings read_pci_hwmon(const std::filesystem::path& sysfs_root,
                             std::string_view pci_address) {
  HwmonReadings readings;
  if (!plain_pci_address(pci_address)) return readings;
  std::error_code ec;
  std::vector<std::filesystem::path> folders;
  const auto base = sysfs_root / "bus" / "pci" / "devices" / std::string(pci_address) / "hwmon";
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("hwmon")) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    if (!readings.temp_c) {
      if (const auto milli = read_value(folder / "temp1_input")) {
        readings.temp_c = rounded_ratio(*milli, 1000.0);
      }
    }
    if (!readings.fan_percent) {
      if (const auto pwm = read_value(folder / "pwm1"); pwm && *pwm <= 255) {
        readings.fan_percent = rounded_ratio(*pwm * 100, 255.0);
      } else {
        const auto rpm = read_value(folder / "fan1_input");
        const auto max = read_value(folder / "fan1_max");
        if (rpm && max && *max > 0) {
          readings.fan_percent = rounded_ratio(*rpm, static_cast<double>(*max) / 100.0);
        }
      }
    }
    if (!readings.power_w) {
      auto micro = read_value(folder / "power1_average");
      if (!micro) micro = read_value(folder / "power1_input");
      if (micro) readings.power_w = rounded_ratio(*micro, 1e6);
    }
  }
  return readings;
}

}  // namespace drovik::platform

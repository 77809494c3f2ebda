/*
 * Walks the database text once, line by line, remembering the vendor last seen. Tab-indented
 * device lines are read against that vendor, so file order matters. Matches are copied into the
 * result because the views point into a local buffer.
 */
#include "devices/pci_ids.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "platform/pci_bus.h"

namespace drovik::devices {
namespace {

constexpr std::size_t kMaxLineBytes = 512;

// "xxxx  name" with exactly four hex digits and two spaces.
std::optional<std::pair<std::uint16_t, std::string_view>> id_and_name(std::string_view line) {
  if (line.size() < 7 || line.substr(4, 2) != "  ") return std::nullopt;
  std::uint16_t id = 0;
  // The end check rejects a partial parse: "1a2b" gives 0x1a2b, while "C 00" stops after "C" and
  // gives nothing.
  const auto [end, ec] = std::from_chars(line.data(), line.data() + 4, id, 16);
  if (ec != std::errc{} || end != line.data() + 4) return std::nullopt;
  return std::pair{id, trim(line.substr(6))};
}

}  // namespace

std::map<PciId, std::string> lookup_pci_device_names(const std::filesystem::path& file,
                                                     const std::set<PciId>& wanted) {
  std::map<PciId, std::string> names;
  if (wanted.empty()) return names;
  auto read = platform::read_file_bounded(file, kMaxPciIdsBytes);
  if (!read || read->too_large) return names;
  const std::string_view text = read->data;
  std::optional<std::uint16_t> vendor;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes || line.empty() || line[0] == '#') continue;
    if (line.starts_with("\t\t")) continue;  // subsystems
    if (line[0] == '\t') {
      if (!vendor) continue;
      const auto device = id_and_name(line.substr(1));
      if (device && wanted.contains({*vendor, device->first}) && valid_utf8(device->second)) {
        // For a repeated pair, emplace keeps the first name.
        names.emplace(PciId{*vendor, device->first}, std::string(device->second));
      }
      continue;
    }
    // An unindented line that is no vendor, such as the class line "C 00  name", clears the
    // vendor, so the indented lines below it are not taken for devices of the previous one.
    const auto vendor_line = id_and_name(line);
    vendor = vendor_line ? std::optional(vendor_line->first) : std::nullopt;
  }
  return names;
}

}  // namespace drovik::devices

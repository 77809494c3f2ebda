/*
 * Turns adapter records into one comparable line of text: each public function supplies a
 * formatter for a single record, and a shared helper formats, sorts, dedupes and joins the
 * entries.
 */
#include "devices/signatures.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "common/text.h"

namespace drovik::devices {
namespace {

std::string signature(std::string_view prefix, const std::vector<GpuRecord>& records,
                      const std::function<std::string(const GpuRecord&)>& entry) {
  std::vector<std::string> entries;
  entries.reserve(records.size());
  for (const GpuRecord& r : records) entries.push_back(entry(r));
  if (entries.empty()) return fmt::format("{}none", prefix);
  // std::unique drops adjacent repeats only, so the sort must come first. Two records that format
  // alike become one entry, so the text does not show how many there were.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return fmt::format("{}{}", prefix, fmt::join(entries, ";"));
}

}  // namespace

std::string driver_signature_of(const std::vector<GpuRecord>& records) {
  return signature("drivers=", records, [](const GpuRecord& r) {
    return fmt::format("{}|{}|{}|{}", vendor_name(r.vendor), r.device_key,
                       r.driver_version.empty() ? "driver:unknown" : r.driver_version,
                       trim(r.name));
  });
}

std::string gpu_signature_of(const std::vector<GpuRecord>& records) {
  return signature("gpus=", records, [](const GpuRecord& r) {
    return fmt::format("{}|{}|{}", vendor_name(r.vendor), r.device_key, trim(r.name));
  });
}

const std::string& driver_signature_text() {
  // The text is fixed for the life of the process. If building it throws, the next call tries
  // again.
  static const std::string text = driver_signature_of(gpu_inventory());
  return text;
}

const std::string& gpu_inventory_signature_text() {
  static const std::string text = gpu_signature_of(gpu_inventory());
  return text;
}

}  // namespace drovik::devices

/*
 * Turns the display controllers found in sysfs into an ordered list of GPU records, then filters
 * that list down to the cards that can mine. Data flows one way: sysfs devices become adapter
 * entries, which become records that are merged, sorted and numbered, and the list positions of
 * the mining subset are the indices checked for the command line. When an NVIDIA card is present,
 * NVML and CUDA are asked on two detached threads, and their answers are joined to the records by
 * PCI bus number. The process-wide lists are function-local statics, built once on first use.
 * Sorting has to come before numbering, since the numbers handed out by counting follow list
 * order.
 */
#include "devices/inventory.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_set>

#include "common/text.h"
#include "devices/pci_ids.h"
#include "log/task_failure.h"
#include "platform/cuda_driver.h"
#include "platform/nvml.h"
#include "platform/pci_bus.h"
#include "platform/thread.h"

namespace drovik::devices {
namespace {

// Devices asked of a driver at most; a driver reporting more is not believed.
constexpr std::uint32_t kMaxDriverDevices = 1024;

// Holds the list that replaces detection, shared by the setter and mining_gpus. Nullopt means no
// replacement, while an empty vector is a replacement that stands for a machine without mining
// GPUs.
std::optional<std::vector<GpuRecord>>& test_override() {
  static std::optional<std::vector<GpuRecord>> gpus;
  return gpus;
}

// Reads the bus piece as hexadecimal: "0000:0A:00.0" has three pieces, so the middle one, "0A",
// gives 10, and "0A:00.0" has two, so the first gives the same. This number is the join key
// between records and driver answers, so both sides must go through this function. The domain
// plays no part in it.
std::optional<std::uint32_t> bus_number(std::string_view bus_id) {
  const std::vector<std::string_view> pieces = platform::split_at_colons(bus_id);
  std::string_view piece;
  if (pieces.size() == 3) {
    piece = pieces[1];
  } else if (pieces.size() == 2) {
    piece = pieces[0];
  } else {
    return std::nullopt;
  }
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
  // The whole piece must be consumed, so "0G" is refused rather than read as 0, and a value too
  // large for 32 bits is refused as well.
  if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Searches all three texts in lower case, and the first match in the order NVIDIA, AMD, Intel
// wins. One matching text is enough, so an adapter whose key holds only numeric ids is still
// recognised by its compatibility text.
GpuVendor detect_vendor(const std::string& key, const std::string& compatibility,
                        const std::string& name) {
  const std::string text = ascii_lower(fmt::format("{} {} {}", key, compatibility, name));
  const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("nvidia")) return GpuVendor::Nvidia;
  if (has("advanced micro devices") || has("amd") || has("radeon")) return GpuVendor::Amd;
  if (has("intel")) return GpuVendor::Intel;
  return GpuVendor::Other;
}

// Builds a record that has a name and a device key even when the entry has neither. The vendor is
// settled first because the default name uses its label: a nameless NVIDIA entry at position 2
// becomes "NVIDIA GPU 2". CUDA, NVML and OpenCL indices stay unset until assign_indices.
GpuRecord record_of(const AdapterEntry& entry, std::uint32_t position) {
  GpuRecord record;
  const std::string key(trim(entry.pnp_device_id));
  const std::string compatibility(trim(entry.adapter_compatibility));
  const std::string name(trim(entry.name));
  record.vendor = detect_vendor(key, compatibility, name);
  record.name =
      name.empty() ? fmt::format("{} GPU {}", vendor_label(record.vendor), position) : name;
  record.device_key = key.empty() ? fmt::format("windows-video-{}", position) : key;
  record.driver_version = std::string(trim(entry.driver_version));
  record.windows_index = position;
  record.pci_address = std::string(trim(entry.pci_address));
  record.integrated = entry.integrated;
  // On failure bus_id keeps its default "N/A", which assign_indices reads as "no bus known".
  if (auto bus = normalize_pci_bus_number(record.pci_address)) record.bus_id = *bus;
  return record;
}

// Hands out CUDA ordinals so that none is given twice.
class OrdinalPool {
 public:
  // False when the ordinal was already given out, by either method; the caller then leaves the
  // record without one.
  bool take(std::uint32_t ordinal) { return taken_.insert(ordinal).second; }
  std::uint32_t next_free() {
    while (taken_.contains(next_)) ++next_;
    // The ordinal is marked as taken before it is returned, so a later take of the same number
    // fails. With 0 and 1 taken, the first call gives 2.
    taken_.insert(next_);
    return next_++;
  }

 private:
  std::unordered_set<std::uint32_t> taken_;
  std::uint32_t next_ = 0;
};

// Numbers the records in list order, so the list must already be sorted. An NVIDIA record takes
// the ordinal CUDA reported for its bus. Plain counting is used when its bus is unknown or when
// CUDA reported nothing at all.
void assign_indices(std::vector<GpuRecord>& records, const BusMaps& maps) {
  OrdinalPool ordinals;
  std::unordered_map<GpuVendor, std::uint32_t> opencl_next;
  for (GpuRecord& r : records) {
    if (r.vendor == GpuVendor::Other) continue;
    if (r.vendor == GpuVendor::Nvidia) {
      const auto bus = r.bus_id == "N/A" ? std::nullopt : bus_number(r.pci_address);
      if (!bus) {
        r.cuda_index = ordinals.next_free();
      } else if (const auto it = maps.cuda.find(*bus); it != maps.cuda.end()) {
        // If two records map to the same ordinal, the first keeps it and the second gets no CUDA
        // index, which also keeps it out of the mining list.
        if (ordinals.take(it->second)) r.cuda_index = it->second;
      } else if (maps.cuda.empty()) {
        // Reached only with an empty CUDA map. When the map has entries but lacks this bus, the
        // driver does not offer the card, so no ordinal is invented for it.
        r.cuda_index = ordinals.next_free();
      }
      // The CUDA ordinal serves as the NVML index until the NVML map knows better; the two
      // libraries may number the same cards differently.
      r.nvml_index = r.cuda_index;
      if (bus) {
        if (const auto it = maps.nvml.find(*bus); it != maps.nvml.end()) r.nvml_index = it->second;
      }
    }
    // OpenCL indices count separately for each vendor: the list NVIDIA, AMD, AMD gets 0, 0, 1. The
    // count stops rising at 65535, so records beyond that share the number.
    std::uint32_t& next = opencl_next[r.vendor];
    r.opencl_index = next;
    if (next < 65535) ++next;
  }
}

// Runs `work` on a thread of its own. The thread is detached, never joined:
// a hung driver call cannot be interrupted, so a caller that stops waiting
// leaves it behind; it owns everything it touches (its library included).
// A `work` that throws is logged and gives the empty value, as one that
// finds nothing.
template <typename T>
std::future<T> start_detached(std::function<T()> work, const char* name) {
  // The promise is shared with the thread, so a late answer still has somewhere to go after the
  // caller has dropped its future. A future from a promise, unlike one from std::async, does not
  // block when destroyed, which is what lets the caller walk away. `name` is kept as a bare
  // pointer, so it must outlive the thread; the callers pass string literals.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  std::thread([promise, work = std::move(work), name] {
    platform::set_current_thread_name(name);
    try {
      promise->set_value(work());
    } catch (...) {
      log::report_task_failure("drovik::devices", name, std::current_exception());
      // If `work` threw, the promise is still unset, so the empty value can be stored here. The
      // future therefore never carries an exception from `work`.
      promise->set_value(T{});
    }
  }).detach();
  return result;
}

// 1 when the query has answered, else 0.
template <typename T>
int ready_now(std::future<T>& result) {
  // A zero wait only polls. It must be called before get(), which leaves the future invalid.
  return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
}

// The result when it is ready by `deadline`, else the empty value.
template <typename T>
T result_by(std::future<T>& result, std::chrono::steady_clock::time_point deadline) {
  // The deadline is a point in time, not a duration, so several results can be waited for one
  // after another against the same limit.
  if (result.wait_until(deadline) != std::future_status::ready) return T{};
  return result.get();
}

// Names are keyed by the whole PCI address, while the index map uses the bus number alone, like
// the CUDA map it is used beside. A default-constructed value means NVML gave nothing.
struct NvmlFindings {
  std::unordered_map<std::uint32_t, std::uint32_t> bus_map;
  std::map<platform::PciAddress, std::string> names;
};

// Runs on the detached thread. A device that fails a call is skipped without ending the loop, so
// the others keep their own NVML index `i`. If two devices report the same bus number, the later
// index replaces the earlier.
NvmlFindings query_nvml(const std::string& library) {
  NvmlFindings found;
  auto nvml = platform::Nvml::open(library);
  if (!nvml || !nvml->init()) return found;
  if (auto count = nvml->device_count()) {
    for (std::uint32_t i = 0; i < std::min(*count, kMaxDriverDevices); ++i) {
      auto device = nvml->device_by_index(i);
      if (!device) continue;
      auto bus_id = nvml->pci_bus_id(*device);
      if (!bus_id) continue;
      if (auto bus = bus_number(*bus_id)) found.bus_map[*bus] = i;
      if (auto address = platform::parse_pci_address(*bus_id)) {
        if (auto name = nvml->name(*device); name && valid_utf8(*name)) {
          found.names[*address] = *name;
        }
      }
    }
  }
  (void)nvml->shutdown();
  return found;
}

// The CUDA counterpart of query_nvml, giving bus number to ordinal. Any failure before the loop
// returns an empty map, which makes assign_indices fall back to counting; a single device that
// fails is only left out.
std::unordered_map<std::uint32_t, std::uint32_t> query_cuda(const std::string& library) {
  std::unordered_map<std::uint32_t, std::uint32_t> map;
  auto cuda = platform::CudaDriver::open(library);
  if (!cuda || !cuda->init()) return map;
  auto count = cuda->device_count();
  if (!count) return map;
  for (int i = 0; i < std::min<int>(*count, kMaxDriverDevices); ++i) {
    auto bus_id = cuda->pci_bus_id(i);
    if (!bus_id) continue;
    if (auto bus = bus_number(*bus_id)) map[*bus] = static_cast<std::uint32_t>(i);
  }
  return map;
}

// AMD graphics built into the processor (APUs), by PCI device id. The PCI ID
// database names most of them by codename alone ("Raphael", "Phoenix1"),
// which no name marker can tell from a discrete card, and an older copy of it
// has no name at all for later parts. Taken from the pci.ids list of
// 2026-05-24 (version 2026.05.24): the devices it names by an APU codename.
// Sorted.
constexpr std::uint16_t kAmdIntegratedDeviceIds[] = {
    // Krackan
    0x1114,
    // Kaveri
    0x1304, 0x1305, 0x1306, 0x1307, 0x1309, 0x130a, 0x130b, 0x130c, 0x130d, 0x130e, 0x130f, 0x1310,
    0x1311, 0x1312, 0x1313, 0x1315, 0x1316, 0x1317, 0x1318, 0x131b, 0x131c, 0x131d,
    // Granite Ridge, Cyan Skillfish (PlayStation 5 APU), Cyan Skillfish
    0x13c0, 0x13db, 0x13fe,
    // Sephiroth (Steam Deck OLED)
    0x1435,
    // Mendocino, Strix
    0x1506, 0x150e,
    // Strix Halo
    0x1586,
    // Phoenix1, Phoenix2
    0x15bf, 0x15c8,
    // Picasso/Raven 2, Raven Ridge
    0x15d8, 0x15dd,
    // Barcelo, Fenghuang
    0x15e7, 0x15ff,
    // Renoir, Cezanne, Van Gogh
    0x1636, 0x1638, 0x163f,
    // Lucienne, Rembrandt, Raphael, Phoenix
    0x164c, 0x164d, 0x164e, 0x164f,
    // Rembrandt
    0x1681,
    // HawkPoint1, HawkPoint2, Krackan2
    0x1900, 0x1901, 0x1902,
    // Sumo, SuperSumo
    0x9640, 0x9641, 0x9642, 0x9643, 0x9644, 0x9645, 0x9647, 0x9648, 0x9649, 0x964a, 0x964b, 0x964c,
    0x964e, 0x964f,
    // Wrestler
    0x9802, 0x9803, 0x9804, 0x9805, 0x9806, 0x9807, 0x9808, 0x9809, 0x980a,
    // Kabini
    0x9830, 0x9831, 0x9832, 0x9833, 0x9834, 0x9835, 0x9836, 0x9837, 0x9838, 0x9839,
    // Mullins
    0x9850, 0x9851, 0x9852, 0x9853, 0x9854, 0x9855, 0x9856, 0x9857, 0x9858, 0x9859, 0x985a, 0x985b,
    0x985c, 0x985d, 0x985e, 0x985f,
    // Wani (Carrizo), Stoney
    0x9874, 0x98e4,
    // Trinity, Richland
    0x9900, 0x9901, 0x9903, 0x9904, 0x9905, 0x9906, 0x9907, 0x9908, 0x9909, 0x990a, 0x990b, 0x990c,
    0x990d, 0x990e, 0x990f, 0x9910, 0x9913, 0x9917, 0x9918, 0x9919, 0x9990, 0x9991, 0x9992, 0x9993,
    0x9994, 0x9995, 0x9996, 0x9997, 0x9998, 0x9999, 0x999a, 0x999b, 0x999c, 0x999d, 0x99a0, 0x99a2,
    0x99a4,
};

// The lookup below is a binary search, which needs ascending order; an id added out of place stops
// the build instead of being missed at run time.
static_assert(std::is_sorted(std::begin(kAmdIntegratedDeviceIds),
                             std::end(kAmdIntegratedDeviceIds)));

// Device ids are unique only within one vendor, so the caller must first check that the vendor is
// 0x1002.
bool is_amd_integrated_device(std::uint16_t device) {
  return std::binary_search(std::begin(kAmdIntegratedDeviceIds),
                            std::end(kAmdIntegratedDeviceIds), device);
}

// These texts are what detect_vendor searches, so each known vendor's text must contain one of its
// markers. An unknown vendor gives four hexadecimal digits, such as "1A03", which match no marker.
std::string compatibility_of(std::uint16_t vendor) {
  switch (vendor) {
    case 0x10de:
      return "NVIDIA";
    case 0x1002:
    case 0x1022:
      return "Advanced Micro Devices, Inc.";
    case 0x8086:
      return "Intel Corporation";
    default:
      return fmt::format("{:04X}", vendor);
  }
}

}  // namespace

namespace {
struct VendorTexts {
  std::string_view name;
  std::string_view label;
};
// Indexed by the enum's value, so the rows must stay in the order of GpuVendor, and a new vendor
// needs a row here.
constexpr VendorTexts kVendorTexts[] = {
    {"Nvidia", "NVIDIA"}, {"Amd", "AMD"}, {"Intel", "Intel"}, {"Other", "GPU"}};
}  // namespace

std::string_view vendor_name(GpuVendor vendor) {
  return kVendorTexts[static_cast<std::size_t>(vendor)].name;
}

std::string_view vendor_label(GpuVendor vendor) {
  return kVendorTexts[static_cast<std::size_t>(vendor)].label;
}

std::optional<std::string> normalize_pci_bus_number(std::string_view bus_id) {
  const auto bus = bus_number(bus_id);
  if (!bus) return std::nullopt;
  return std::to_string(*bus);
}

std::string record_key(const GpuRecord& r) {
  if (r.device_key != "N/A") return "pci:" + r.device_key;
  if (r.bus_id != "N/A")
    return fmt::format("bus:{}|{}|{}", r.bus_id, r.name, vendor_name(r.vendor));
  return fmt::format("{}|{}|{}", r.device_key, r.name, vendor_name(r.vendor));
}

// Decides whether a merge may replace a name. An adapter of an unrecognised vendor is called, for
// example, "GPU GPU 3" and so matches the first prefix.
bool is_placeholder_name(std::string_view name) {
  return name.starts_with("GPU ") || name.starts_with("NVIDIA GPU ") ||
         name.starts_with("AMD GPU ");
}

std::vector<GpuRecord> build_gpu_records(std::span<const AdapterEntry> entries,
                                         const BusMaps& maps) {
  std::vector<GpuRecord> records;
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    GpuRecord record = record_of(entries[i], static_cast<std::uint32_t>(i));
    // The index stored is the place the record will take if it is new, so this must run before
    // push_back. For a known key, emplace changes nothing and `it` leads to the earlier record.
    const auto [it, fresh] = seen.emplace(record_key(record), records.size());
    if (fresh) {
      records.push_back(std::move(record));
      continue;
    }
    // The first entry of a key wins. A duplicate only fills in a placeholder name or a missing
    // driver version, and its position stays as a gap in windows_index.
    GpuRecord& earlier = records[it->second];
    if (is_placeholder_name(earlier.name)) earlier.name = record.name;
    if (earlier.driver_version.empty()) earlier.driver_version = record.driver_version;
  }
  std::stable_sort(records.begin(), records.end(), [](const GpuRecord& a, const GpuRecord& b) {
    if (a.windows_index != b.windows_index) return a.windows_index < b.windows_index;
    if (vendor_label(a.vendor) != vendor_label(b.vendor))
      return vendor_label(a.vendor) < vendor_label(b.vendor);
    return a.name < b.name;
  });
  assign_indices(records, maps);
  return records;
}

std::vector<GpuRecord> collect_gpu_inventory(const InventorySources& sources) {
  const std::string kernel = sources.kernel_release.value_or(platform::kernel_release());
  const std::vector<platform::PciDisplayDevice> devices =
      platform::list_display_devices(sources.sysfs_root, kernel);

  // Distinct vendor and device pairs, so identical cards cost one database lookup.
  std::set<PciId> wanted;
  bool any_nvidia = false;
  for (const auto& d : devices) {
    wanted.insert({d.vendor, d.device});
    any_nvidia = any_nvidia || d.vendor == 0x10de;
  }

  BusMaps maps;
  NvmlFindings nvml;
  // Without an NVIDIA card neither driver library is opened, and no time is spent waiting.
  if (any_nvidia) {
    // Both queries run at once so a hung driver costs one limit, not two.
    auto nvml_result = start_detached<NvmlFindings>(
        [library = sources.nvml_library] { return query_nvml(library); }, "nvml query");
    // The library name is captured by value because the thread may outlive `sources`.
    auto cuda_result = start_detached<std::unordered_map<std::uint32_t, std::uint32_t>>(
        [library = sources.cuda_library] { return query_cuda(library); }, "cuda query");
    // Called before the deadline is computed, so time spent here does not count against the limit,
    // and before the results are taken, since polling a future after get() is not allowed. The
    // callback refers to local variables and must not be kept after the hook returns.
    if (sources.before_query_limit) {
      sources.before_query_limit([&] { return ready_now(nvml_result) + ready_now(cuda_result); });
    }
    // One deadline covers both waits. With the default of 15 seconds, an NVML query that hangs
    // uses it all up, and the CUDA result is then taken only if it is already there.
    const auto deadline = std::chrono::steady_clock::now() + sources.driver_query_limit;
    nvml = result_by(nvml_result, deadline);
    maps.cuda = result_by(cuda_result, deadline);
    maps.nvml = nvml.bus_map;
  }
  const std::map<PciId, std::string> db_names = lookup_pci_device_names(sources.pci_ids, wanted);

  std::vector<AdapterEntry> entries;
  for (const auto& d : devices) {
    AdapterEntry entry;
    std::string upper_address = d.address;
    std::transform(upper_address.begin(), upper_address.end(), upper_address.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The key ends with the slot's address, so two identical cards in different slots stay
    // separate records. Vendor 0x10de, device 0x1234 and subsystem 0x5678 of vendor 0x1043 at
    // 0000:0a:00.0 give "PCI\VEN_10DE&DEV_1234&SUBSYS_56781043\0000:0A:00.0".
    entry.pnp_device_id =
        fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}\\{}", d.vendor, d.device,
                    d.subsystem_device, d.subsystem_vendor, upper_address);
    entry.adapter_compatibility = compatibility_of(d.vendor);
    const auto address = platform::parse_pci_address(d.address);
    // NVML's name is preferred for NVIDIA cards and the ID database comes second. With neither,
    // the name stays empty and record_of supplies a default. The lookup uses parsed addresses, not
    // texts, so it does not depend on both sources spelling an address alike.
    if (const auto it = address ? nvml.names.find(*address) : nvml.names.end();
        d.vendor == 0x10de && it != nvml.names.end()) {
      entry.name = it->second;
    } else if (const auto db = db_names.find({d.vendor, d.device}); db != db_names.end()) {
      entry.name = db->second;
    }
    entry.driver_version = d.driver_version;
    entry.pci_address = d.address;
    entry.integrated = d.vendor == 0x1002 && is_amd_integrated_device(d.device);
    entries.push_back(std::move(entry));
  }
  return build_gpu_records(entries, maps);
}

const std::vector<GpuRecord>& gpu_inventory() {
  static const std::vector<GpuRecord> records = collect_gpu_inventory();
  return records;
}

// Decides from the assigned indices, so it gives useful answers only after assign_indices has run.
// An NVIDIA card that a working CUDA driver did not list has no ordinal and is left out.
bool is_mining_gpu(const GpuRecord& r) {
  static constexpr std::string_view kDiscrete[] = {"radeon rx", "radeon pro", "radeon vii",
                                                   "firepro", "instinct"};
  static constexpr std::string_view kIntegrated[] = {"apu",
                                                     "integrated",
                                                     "igpu",
                                                     "radeon graphics",
                                                     "vega 3 graphics",
                                                     "vega 6 graphics",
                                                     "vega 7 graphics",
                                                     "vega 8 graphics",
                                                     "vega 10 graphics",
                                                     "vega 11 graphics",
                                                     "radeon 610m",
                                                     "radeon 660m",
                                                     "radeon 680m",
                                                     "radeon 740m",
                                                     "radeon 760m",
                                                     "radeon 780m",
                                                     "radeon 880m",
                                                     "radeon 890m"};
  switch (r.vendor) {
    case GpuVendor::Intel:
    case GpuVendor::Other:
      return false;
    case GpuVendor::Nvidia:
      return r.cuda_index.has_value();
    case GpuVendor::Amd:
      break;
  }
  // The device id is checked before any name, so a discrete marker in the name cannot bring back a
  // chip known to be integrated.
  if (!r.opencl_index || r.integrated) return false;
  std::string text = ascii_lower(r.name);
  for (std::string_view mark : {std::string_view("(tm)"), std::string_view("(r)")}) {
    // Removes every trademark mark, because the markers are plain substrings: "Radeon(TM)
    // Graphics" becomes "radeon graphics" and only then matches the integrated list.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, mark.size());
  }
  const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  // Discrete markers are tested first and win when a name holds both kinds. A name with no marker
  // of either kind counts as a mining GPU.
  if (std::any_of(std::begin(kDiscrete), std::end(kDiscrete), has)) return true;
  return std::none_of(std::begin(kIntegrated), std::end(kIntegrated), has);
}

// Keeps the input order, which matters because the position in the result is the index users type.
std::vector<GpuRecord> select_mining_gpus(const std::vector<GpuRecord>& records) {
  std::vector<GpuRecord> gpus;
  std::copy_if(records.begin(), records.end(), std::back_inserter(gpus), is_mining_gpu);
  return gpus;
}

const std::vector<GpuRecord>& mining_gpus() {
  // Checked on every call and before the static below, so a replaced list never starts detection.
  // The reference returned here points into the replacement and does not outlive the next
  // set_mining_gpus call.
  if (test_override()) return *test_override();
  static const std::vector<GpuRecord> gpus = select_mining_gpus(gpu_inventory());
  return gpus;
}

Expected<GpuDeviceLists> validate_gpu_indices(std::span<const std::uint64_t> indices) {
  const std::vector<GpuRecord>& gpus = mining_gpus();
  if (gpus.empty()) {
    return Error{
        "No supported mining GPUs were detected; run --list-gpus to inspect valid indices"};
  }
  GpuDeviceLists lists;
  for (const std::uint64_t index : indices) {
    // Compared as the full 64-bit value before it is used as a subscript, so a huge index is
    // refused, not cut down to a valid one.
    if (index >= gpus.size()) {
      return make_error(
          "GPU index {} is not present in --list-gpus output; run `drovik --list-gpus` to inspect "
          "valid indices",
          index);
    }
    const GpuRecord& gpu = gpus[index];
    // An NVIDIA mining GPU adds a number to both lists, an AMD one only to the OpenCL list, as
    // only NVIDIA records are given CUDA ordinals.
    if (gpu.cuda_index) lists.cuda.push_back(*gpu.cuda_index);
    if (gpu.opencl_index) lists.opencl.push_back(*gpu.opencl_index);
  }
  // std::unique drops only neighbouring repeats, so the sort must come first: ordinals 2, 0, 2
  // become 0, 2, 2 and then 0, 2.
  for (auto* values : {&lists.cuda, &lists.opencl}) {
    std::sort(values->begin(), values->end());
    values->erase(std::unique(values->begin(), values->end()), values->end());
  }
  return lists;
}

namespace testing {
void set_mining_gpus(std::optional<std::vector<GpuRecord>> gpus) {
  test_override() = std::move(gpus);
}
}  // namespace testing

}  // namespace drovik::devices

// The GPU inventory: the graphics adapters of the machine, detected once per
// process.
//
// Adapters come from the PCI bus (display controllers in sysfs), named by
// NVML for NVIDIA cards or by the system's PCI ID database; the CUDA driver
// and NVML give NVIDIA cards their CUDA ordinal and NVML index by PCI bus
// number. `gpu_inventory` builds the list on first use (thread-safe, once;
// concurrent first users wait) and never changes it afterwards. Nothing here
// fails: a source that cannot be used contributes nothing, and a driver query
// that hangs is given up after a time limit.
//
// `mining_gpus` is the subset usable for mining, in inventory order; the
// position in that list is the GPU index that `--list-gpus` shows and
// `--devices` names.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "platform/cuda_driver.h"
#include "platform/nvml.h"

namespace drovik::devices {

enum class GpuVendor : std::uint8_t { Nvidia, Amd, Intel, Other };

// "Nvidia", "Amd", "Intel", "Other": used in signatures.
std::string_view vendor_name(GpuVendor vendor);
// "NVIDIA", "AMD", "Intel", "GPU": used in default adapter names.
std::string_view vendor_label(GpuVendor vendor);

struct GpuRecord {
  std::string bus_id = "N/A";  // PCI bus number in decimal, "N/A" when unknown
  std::string pci_address;     // whole PCI address ("0000:01:00.0"), empty when unknown
  std::string device_key;      // stable identity of the adapter in its slot
  std::string name;
  std::string driver_version;  // empty when unknown
  std::optional<std::uint32_t> nvml_index;
  std::optional<std::uint32_t> cuda_index;
  std::optional<std::uint32_t> opencl_index;
  std::uint32_t windows_index = 0;  // position of the adapter's entry in the source
  GpuVendor vendor = GpuVendor::Other;
  bool integrated = false;  // known to be built into the processor: never mines
  friend bool operator==(const GpuRecord&, const GpuRecord&) = default;
};

// One adapter as the adapter source reports it.
struct AdapterEntry {
  std::string pnp_device_id;
  std::string adapter_compatibility;
  std::string name;
  std::string driver_version;
  std::string pci_address;  // empty when the source knows none
  bool integrated = false;  // the source knows it is built into the processor
};

// PCI bus number → CUDA ordinal / NVML index, as the drivers report them.
// Empty when a driver is missing, failed or timed out.
struct BusMaps {
  std::unordered_map<std::uint32_t, std::uint32_t> cuda;
  std::unordered_map<std::uint32_t, std::uint32_t> nvml;
};

// The bus number of a PCI bus id text ("domain:bus:device.function" or
// "bus:device.function") in decimal without leading zeros: "0000:0A:00.0"
// gives "10". Nullopt when the text has no such bus piece.
std::optional<std::string> normalize_pci_bus_number(std::string_view bus_id);

// The identity under which duplicate entries are merged.
std::string record_key(const GpuRecord& record);
// True for the default names given to adapters without one ("GPU ",
// "NVIDIA GPU ", "AMD GPU " prefixes; the Intel default is no placeholder).
bool is_placeholder_name(std::string_view name);

// Records from source entries: vendor, defaults, merge of duplicates, order,
// and CUDA/NVML/OpenCL indices (by bus number where the maps know it).
std::vector<GpuRecord> build_gpu_records(std::span<const AdapterEntry> entries,
                                         const BusMaps& maps);

// Where the inventory looks. Production uses the defaults; tests point them at
// fakes.
struct InventorySources {
  std::filesystem::path sysfs_root = "/sys";
  std::filesystem::path pci_ids = "/usr/share/misc/pci.ids";
  std::string nvml_library = platform::kNvmlLibraryName;
  std::string cuda_library = platform::kCudaLibraryName;
  // Each driver query runs on a thread of its own and is given up after this.
  std::chrono::milliseconds driver_query_limit = std::chrono::seconds(15);
  // Tests only: runs once both queries have started, before their limit
  // starts, with how many of them have answered so far; a test waits there
  // for the queries that answer, so that only a hung one meets the limit.
  std::function<void(const std::function<int()>& answered)> before_query_limit;
  std::optional<std::string> kernel_release;  // nullopt: the running kernel's
};

// Builds a fresh inventory from `sources`. Blocks at most about
// `driver_query_limit` in the driver queries; a query that overruns is left
// running on its thread (its library stays loaded) and gives nothing.
std::vector<GpuRecord> collect_gpu_inventory(const InventorySources& sources = {});

// The process-wide inventory, built from the defaults on first use.
const std::vector<GpuRecord>& gpu_inventory();

// NVIDIA with a CUDA ordinal; AMD with an OpenCL index unless integrated (by
// device id, or by a name marker that no discrete marker outweighs).
bool is_mining_gpu(const GpuRecord& record);
std::vector<GpuRecord> select_mining_gpus(const std::vector<GpuRecord>& records);

// The mining GPUs of `gpu_inventory`, computed once.
const std::vector<GpuRecord>& mining_gpus();

struct GpuDeviceLists {
  std::vector<std::uint32_t> cuda;    // CUDA ordinals, ascending, no duplicates
  std::vector<std::uint32_t> opencl;  // OpenCL indices, ascending, no duplicates
  friend bool operator==(const GpuDeviceLists&, const GpuDeviceLists&) = default;
};

// Checks `indices` (positions in mining_gpus(), in the order given, repeats
// allowed) and collects the CUDA and OpenCL numbers of the chosen GPUs; either
// list may be empty. Fails when there is no mining GPU or an index is beyond
// the list (the first such index in order is named).
Expected<GpuDeviceLists> validate_gpu_indices(std::span<const std::uint64_t> indices);

namespace testing {
// Tests only: replaces the list that `mining_gpus` returns (nullopt restores
// detection). Not thread-safe against concurrent `mining_gpus` calls.
void set_mining_gpus(std::optional<std::vector<GpuRecord>> gpus);
}  // namespace testing

}  // namespace drovik::devices

#include "platform/nvml.h"

#include <cstring>

#include "platform/symbols.h"

namespace drovik::platform {
namespace {

constexpr int kNvmlSuccess = 0;
constexpr int kTemperatureGpu = 0;  // the core sensor
constexpr unsigned kNameBufferSize = 96;

// The PCI information record of the "_v3" query, as NVML's documentation
// lays it out.
struct PciInfo {
  char bus_id_legacy[16];
  unsigned domain;
  unsigned bus;
  unsigned device;
  unsigned pci_device_id;
  unsigned pci_subsystem_id;
  char bus_id[32];
};
static_assert(sizeof(PciInfo) == 68, "NVML's PCI information record is 68 bytes");

// Text up to the first zero byte, never past the buffer.
std::string bounded_text(const char* buffer, std::size_t size) {
  return std::string(buffer, ::strnlen(buffer, size));
}

}  // namespace

Expected<Nvml> Nvml::open(const std::string& library_name) {
  auto library = DynamicLibrary::open(library_name);
  if (!library) return std::move(library).error();
  Functions fn;
  DROVIK_TRY_STATUS(bind_symbol(*library, "nvmlInit_v2", fn.init));
  DROVIK_TRY_STATUS(bind_symbol(*library, "nvmlShutdown", fn.shutdown));
  DROVIK_TRY_STATUS(bind_symbol(*library, "nvmlDeviceGetCount_v2", fn.device_count));
  DROVIK_TRY_STATUS(bind_symbol(*library, "nvmlDeviceGetHandleByIndex_v2", fn.device_by_index));
  DROVIK_TRY_STATUS(bind_symbol(*library, "nvmlDeviceGetPciInfo_v3", fn.pci_info));
  DROVIK_TRY_STATUS(bind_symbol(*library, "nvmlDeviceGetName", fn.name));
  // Telemetry is optional: a missing function stays null and fails when asked.
  (void)bind_symbol(*library, "nvmlDeviceGetTemperature", fn.temperature);
  (void)bind_symbol(*library, "nvmlDeviceGetFanSpeed_v2", fn.fan_speed);
  (void)bind_symbol(*library, "nvmlDeviceGetPowerUsage", fn.power_usage);
  return Nvml(std::move(*library), fn);
}

Status Nvml::check(Result result, const char* call) {
  if (result == kNvmlSuccess) return ok_status();
  return make_error("{} failed with NVML result {}", call, result);
}

Status Nvml::init() {
  return check(fn_.init(), "nvmlInit_v2");
}

Status Nvml::shutdown() {
  return check(fn_.shutdown(), "nvmlShutdown");
}

Expected<std::uint32_t> Nvml::device_count() {
  unsigned count = 0;
  DROVIK_TRY_STATUS(check(fn_.device_count(&count), "nvmlDeviceGetCount_v2"));
  return std::uint32_t{count};
}

Expected<Nvml::Device> Nvml::device_by_index(std::uint32_t index) {
  Device device = nullptr;
  DROVIK_TRY_STATUS(check(fn_.device_by_index(index, &device), "nvmlDeviceGetHandleByIndex_v2"));
  return device;
}

Expected<std::string> Nvml::pci_bus_id(Device device) {
  PciInfo info{};
  DROVIK_TRY_STATUS(check(fn_.pci_info(device, &info), "nvmlDeviceGetPciInfo_v3"));
  return bounded_text(info.bus_id, sizeof info.bus_id);
}

Expected<std::string> Nvml::name(Device device) {
  char buffer[kNameBufferSize] = {};
  DROVIK_TRY_STATUS(check(fn_.name(device, buffer, sizeof buffer), "nvmlDeviceGetName"));
  return bounded_text(buffer, sizeof buffer);
}

Expected<std::uint32_t> Nvml::read_value(bool available, const char* call,
                                         const std::function<Result(unsigned*)>& query) {
  if (!available) return make_error("{} is not available", call);
  unsigned value = 0;
  DROVIK_TRY_STATUS(check(query(&value), call));
  return std::uint32_t{value};
}

Expected<std::uint32_t> Nvml::temperature(Device device) {
  return read_value(fn_.temperature != nullptr, "nvmlDeviceGetTemperature", [&](unsigned* value) {
    return fn_.temperature(device, kTemperatureGpu, value);
  });
}

Expected<std::uint32_t> Nvml::fan_speed(Device device, std::uint32_t fan) {
  return read_value(fn_.fan_speed != nullptr, "nvmlDeviceGetFanSpeed_v2",
                    [&](unsigned* value) { return fn_.fan_speed(device, fan, value); });
}

Expected<std::uint32_t> Nvml::power_usage(Device device) {
  return read_value(fn_.power_usage != nullptr, "nvmlDeviceGetPowerUsage",
                    [&](unsigned* value) { return fn_.power_usage(device, value); });
}

}  // namespace drovik::platform

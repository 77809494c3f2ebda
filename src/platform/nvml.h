// NVIDIA's management library (NVML), loaded at run time by name.
//
// `Nvml::open` loads the library (by default the soname "libnvidia-ml.so.1",
// found the OS way) and resolves its functions; it does not initialise NVML.
// Call `init` once before any query and `shutdown` when done. Queries report a
// failure as an error naming the call and NVML's result code. The object owns
// the library handle: it is closed when the object goes away, so it must
// outlive every query. One object may be used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/status.h"
#include "platform/dynamic_library.h"

namespace drovik::platform {

inline constexpr const char* kNvmlLibraryName = "libnvidia-ml.so.1";

class Nvml {
 public:
  using Device = void*;  // NVML's opaque device handle

  // Fails when the library cannot be loaded or lacks one of the functions
  // every user needs (init, shutdown, count, handle, PCI info, name). The
  // telemetry functions are optional: missing ones fail when called.
  static Expected<Nvml> open(const std::string& library = kNvmlLibraryName);

  Status init();
  Status shutdown();
  Expected<std::uint32_t> device_count();
  Expected<Device> device_by_index(std::uint32_t index);
  // The device's PCI bus id text as NVML writes it, e.g. "00000000:01:00.0".
  Expected<std::string> pci_bus_id(Device device);
  Expected<std::string> name(Device device);
  // GPU core temperature in degrees Celsius.
  Expected<std::uint32_t> temperature(Device device);
  // Speed of fan `fan` in percent of its maximum.
  Expected<std::uint32_t> fan_speed(Device device, std::uint32_t fan);
  // Board power draw in milliwatts.
  Expected<std::uint32_t> power_usage(Device device);

 private:
  using Result = int;
  struct Functions {
    Result (*init)() = nullptr;
    Result (*shutdown)() = nullptr;
    Result (*device_count)(unsigned*) = nullptr;
    Result (*device_by_index)(unsigned, Device*) = nullptr;
    Result (*pci_info)(Device, void*) = nullptr;
    Result (*name)(Device, char*, unsigned) = nullptr;
    Result (*temperature)(Device, int, unsigned*) = nullptr;
    Result (*fan_speed)(Device, unsigned, unsigned*) = nullptr;
    Result (*power_usage)(Device, unsigned*) = nullptr;
  };

  Nvml(DynamicLibrary library, Functions functions)
      : library_(std::move(library)), fn_(functions) {}
  static Status check(Result result, const char* call);
  static Expected<std::uint32_t> read_value(bool available, const char* call,
                                            const std::function<Result(unsigned*)>& query);

  DynamicLibrary library_;
  Functions fn_;
};

}  // namespace drovik::platform

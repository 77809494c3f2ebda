// The CUDA driver API, loaded at run time by name, for device enumeration.
//
// `CudaDriver::open` loads the library (by default the soname "libcuda.so.1")
// and resolves the four functions used here; call `init` before the others.
// Failures are errors naming the call and the driver's result code. The
// object owns the library handle and must outlive every call. One object may
// be used from one thread at a time.
#pragma once

#include <string>

#include "common/status.h"
#include "platform/dynamic_library.h"

namespace drovik::platform {

inline constexpr const char* kCudaLibraryName = "libcuda.so.1";

class CudaDriver {
 public:
  static Expected<CudaDriver> open(const std::string& library = kCudaLibraryName);

  Status init();
  // Number of CUDA devices; 0 or less never comes back as success.
  Expected<int> device_count();
  // PCI bus id text of the device with CUDA ordinal `ordinal`, e.g. "0000:01:00.0".
  Expected<std::string> pci_bus_id(int ordinal);

 private:
  using Result = int;
  struct Functions {
    Result (*init)(unsigned) = nullptr;
    Result (*device_count)(int*) = nullptr;
    Result (*device_get)(int*, int) = nullptr;
    Result (*pci_bus_id)(char*, int, int) = nullptr;
  };

  CudaDriver(DynamicLibrary library, Functions functions)
      : library_(std::move(library)), fn_(functions) {}

  DynamicLibrary library_;
  Functions fn_;
};

}  // namespace drovik::platform

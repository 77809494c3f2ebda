#include "platform/cuda_driver.h"

#include <cstring>

#include "platform/symbols.h"

namespace drovik::platform {
namespace {

constexpr int kCudaSuccess = 0;
constexpr int kBusIdBufferSize = 64;

Status check(int result, const char* call) {
  if (result == kCudaSuccess) return ok_status();
  return make_error("{} failed with CUDA result {}", call, result);
}

}  // namespace

Expected<CudaDriver> CudaDriver::open(const std::string& library_name) {
  auto library = DynamicLibrary::open(library_name);
  if (!library) return std::move(library).error();
  Functions fn;
  DROVIK_TRY_STATUS(bind_symbol(*library, "cuInit", fn.init));
  DROVIK_TRY_STATUS(bind_symbol(*library, "cuDeviceGetCount", fn.device_count));
  DROVIK_TRY_STATUS(bind_symbol(*library, "cuDeviceGet", fn.device_get));
  DROVIK_TRY_STATUS(bind_symbol(*library, "cuDeviceGetPCIBusId", fn.pci_bus_id));
  return CudaDriver(std::move(*library), fn);
}

Status CudaDriver::init() {
  return check(fn_.init(0), "cuInit");
}

Expected<int> CudaDriver::device_count() {
  int count = 0;
  DROVIK_TRY_STATUS(check(fn_.device_count(&count), "cuDeviceGetCount"));
  if (count <= 0) return make_error("cuDeviceGetCount reported {} devices", count);
  return count;
}

Expected<std::string> CudaDriver::pci_bus_id(int ordinal) {
  int device = 0;
  DROVIK_TRY_STATUS(check(fn_.device_get(&device, ordinal), "cuDeviceGet"));
  char buffer[kBusIdBufferSize] = {};
  // One byte short of the buffer so the text always ends in a zero byte.
  DROVIK_TRY_STATUS(
      check(fn_.pci_bus_id(buffer, kBusIdBufferSize - 1, device), "cuDeviceGetPCIBusId"));
  return std::string(buffer, ::strnlen(buffer, sizeof buffer));
}

}  // namespace drovik::platform

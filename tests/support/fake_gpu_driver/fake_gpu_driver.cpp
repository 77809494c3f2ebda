// A stand-in for NVIDIA's management library or CUDA driver, for tests.
//
// Built twice: with FAKE_NVML it exports the management functions, with
// FAKE_CUDA the driver functions. What it reports comes from the file named
// by DROVIK_FAKE_GPU_DRIVER_SETUP, read at initialisation, one item a line:
//   nvml <bus id> <name>   a management device, indices in line order
//   cuda <bus id>          a CUDA device, ordinals in line order
//   nvml-init hang|fail    initialisation never returns / fails
//   nvml-metrics <index> <temp> <fan> <power mW>
//                          telemetry of a management device (default 61 45
//                          215000); "fail" makes that one query fail
//   cuda-init hang|fail
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Device {
  std::string bus_id;
  std::string name;
  std::string metrics[3] = {"61", "45", "215000"};
};

struct Setup {
  std::vector<Device> devices;
  std::string init_mode;
};

Setup read_setup(const std::string& kind) {
  Setup setup;
  const char* file = std::getenv("DROVIK_FAKE_GPU_DRIVER_SETUP");
  if (file == nullptr) return setup;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == kind) {
      Device device;
      words >> device.bus_id;
      std::getline(words >> std::ws, device.name);
      setup.devices.push_back(device);
    } else if (key == kind + "-init") {
      words >> setup.init_mode;
    } else if (key == kind + "-metrics") {
      std::size_t index = 0;
      words >> index;
      if (index < setup.devices.size()) {
        for (auto& metric : setup.devices[index].metrics) words >> metric;
      }
    }
  }
  return setup;
}

Setup g_setup;

int start(const std::string& kind) {
  g_setup = read_setup(kind);
  if (g_setup.init_mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return g_setup.init_mode == "fail" ? 999 : 0;
}

void copy_text(const std::string& text, char* out, unsigned size) {
  if (size == 0) return;
  std::strncpy(out, text.c_str(), size - 1);
  out[size - 1] = '\0';
}

}  // namespace

extern "C" {

#ifdef FAKE_NVML
struct FakePciInfo {
  char bus_id_legacy[16];
  unsigned domain, bus, device, pci_device_id, pci_subsystem_id;
  char bus_id[32];
};

int nvmlInit_v2() {
  return start("nvml");
}
static int g_shutdowns = 0;
int nvmlShutdown() {
  ++g_shutdowns;
  return 0;
}
// Test hook: how many times nvmlShutdown was called in this process.
int drovik_fake_nvml_shutdowns() {
  return g_shutdowns;
}
int nvmlDeviceGetCount_v2(unsigned* count) {
  *count = static_cast<unsigned>(g_setup.devices.size());
  return 0;
}
int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
  if (index >= g_setup.devices.size()) return 2;
  *device = &g_setup.devices[index];
  return 0;
}
int nvmlDeviceGetPciInfo_v3(void* device, FakePciInfo* info) {
  copy_text(static_cast<Device*>(device)->bus_id, info->bus_id, sizeof info->bus_id);
  return 0;
}
int nvmlDeviceGetName(void* device, char* name, unsigned length) {
  copy_text(static_cast<Device*>(device)->name, name, length);
  return 0;
}
static int metric(void* device, int which, unsigned* value) {
  const std::string& text = static_cast<Device*>(device)->metrics[which];
  if (text == "fail") return 3;
  *value = static_cast<unsigned>(std::stoul(text));
  return 0;
}
int nvmlDeviceGetTemperature(void* device, int, unsigned* value) {
  return metric(device, 0, value);
}
int nvmlDeviceGetFanSpeed_v2(void* device, unsigned, unsigned* value) {
  return metric(device, 1, value);
}
int nvmlDeviceGetPowerUsage(void* device, unsigned* value) {
  return metric(device, 2, value);
}
#endif

#ifdef FAKE_CUDA
int cuInit(unsigned) {
  return start("cuda");
}
int cuDeviceGetCount(int* count) {
  *count = static_cast<int>(g_setup.devices.size());
  return 0;
}
int cuDeviceGet(int* device, int ordinal) {
  if (ordinal < 0 || ordinal >= static_cast<int>(g_setup.devices.size())) return 101;
  *device = ordinal;
  return 0;
}
int cuDeviceGetPCIBusId(char* out, int length, int device) {
  copy_text(g_setup.devices[static_cast<std::size_t>(device)].bus_id, out,
            static_cast<unsigned>(length));
  return 0;
}
#endif

}  // extern "C"

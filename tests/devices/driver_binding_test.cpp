// The NVML and CUDA driver bindings against the test stand-ins.
#include <gtest/gtest.h>

#include "platform/cuda_driver.h"
#include "platform/nvml.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace drovik::platform {
namespace {

// Each test runs with a setup file listing one card twice, once for NVML with its name and once
// for CUDA, on the same PCI address in each library's own spelling.
class DriverBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(set_env("DROVIK_FAKE_GPU_DRIVER_SETUP",
                        dir.write("setup",
                                  "nvml 00000000:0A:00.0 NVIDIA GeForce RTX 4090\n"
                                  "cuda 0000:0a:00.0\n")
                            .string()));
  }
  // The variable belongs to the process, so it would outlast the test if it stayed set.
  void TearDown() override { (void)unset_env("DROVIK_FAKE_GPU_DRIVER_SETUP"); }
  drovik::testing::TempDir dir;
};

TEST_F(DriverBinding, NvmlQueriesAndTelemetry) {
  auto nvml = Nvml::open(DROVIK_FAKE_NVML_LIBRARY);
  ASSERT_TRUE(nvml) << nvml.error().message;
  ASSERT_TRUE(nvml->init());
  ASSERT_EQ(1u, *nvml->device_count());
  const auto device = nvml->device_by_index(0);
  ASSERT_TRUE(device);
  EXPECT_EQ("00000000:0A:00.0", *nvml->pci_bus_id(*device));
  EXPECT_EQ("NVIDIA GeForce RTX 4090", *nvml->name(*device));
  EXPECT_EQ(61u, *nvml->temperature(*device));
  EXPECT_EQ(45u, *nvml->fan_speed(*device, 0));
  // NVML reports milliwatts, so this is 215 W.
  EXPECT_EQ(215000u, *nvml->power_usage(*device));
  EXPECT_EQ("nvmlDeviceGetHandleByIndex_v2 failed with NVML result 2",
            nvml->device_by_index(1).error().message);
  EXPECT_TRUE(nvml->shutdown());
}

// Ordinal 1 does not exist, and the message shows that the lookup stops at cuDeviceGet, before a
// bus id is asked for.
TEST_F(DriverBinding, CudaOrdinalsAndBusIds) {
  auto cuda = CudaDriver::open(DROVIK_FAKE_CUDA_LIBRARY);
  ASSERT_TRUE(cuda) << cuda.error().message;
  ASSERT_TRUE(cuda->init());
  EXPECT_EQ(1, *cuda->device_count());
  EXPECT_EQ("0000:0a:00.0", *cuda->pci_bus_id(0));
  EXPECT_EQ("cuDeviceGet failed with CUDA result 101", cuda->pci_bus_id(1).error().message);
}

// A library that loads but lacks a needed function must already fail in open, with the function's
// name in the message.
TEST_F(DriverBinding, WrongOrMissingLibrary) {
  // Each stand-in lacks the other's functions.
  EXPECT_NE(std::string::npos,
            Nvml::open(DROVIK_FAKE_CUDA_LIBRARY).error().message.find("nvmlInit_v2"));
  EXPECT_NE(std::string::npos,
            CudaDriver::open(DROVIK_FAKE_NVML_LIBRARY).error().message.find("cuInit"));
  EXPECT_FALSE(Nvml::open((dir / "libnvidia-ml.so.1").string()));
}

}  // namespace
}  // namespace drovik::platform

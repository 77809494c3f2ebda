// Telemetry read from hwmon files under a fake sysfs tree.
#include "platform/hwmon.h"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"

namespace drovik::platform {
namespace {

// Every case gets its own temporary tree, so a file written for one case cannot supply a reading
// in the next. An expected nullopt means the reading is absent, which the test keeps apart from a
// reading of 0.
TEST(Hwmon, ValuesFallbacksAndBadFiles) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // under hwmon/hwmon0/
    std::optional<std::uint64_t> temp, fan, power;
  };
  const std::string too_long(65, '1');
  // Expected values are rounded to the nearest whole unit, not cut off: 64500 thousandths of a
  // degree give 65, 1500 of 4000 is 37.5 percent and gives 38, 99500000 microwatts give 100 W, and
  // 1499999 give 1.
  const Case cases[] = {
      {"primary files",
       {{"temp1_input", "64500\n"}, {"pwm1", "255\n"}, {"power1_average", "99500000\n"}},
       65,
       100,
       100},
      {"fan and power fall-backs",
       {{"fan1_input", "1500\n"}, {"fan1_max", "4000\n"}, {"power1_input", "1499999\n"}},
       std::nullopt,
       38,
       1},
      {"pwm beyond its range uses the fan speed",
       {{"pwm1", "300"}, {"fan1_input", "1000"}, {"fan1_max", "2000"}},
       std::nullopt,
       50,
       std::nullopt},
      {"zero maximum",
       {{"fan1_input", "1000"}, {"fan1_max", "0"}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"garbage and negative",
       {{"temp1_input", "-5000\n"}, {"pwm1", "abc"}, {"power1_average", ""}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"over 64 bytes", {{"temp1_input", too_long}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drovik::testing::TempDir sysfs;
    for (const auto& [file, content] : c.files) {
      sysfs.write("bus/pci/devices/0000:03:00.0/hwmon/hwmon0/" + file, content);
    }
    const auto r = read_pci_hwmon(sysfs.path(), "0000:03:00.0");
    EXPECT_EQ(c.temp, r.temp_c);
    EXPECT_EQ(c.fan, r.fan_percent);
    EXPECT_EQ(c.power, r.power_w);
  }
}

// A temperature is found for the proper address, and a string that is not a device address yields
// no reading, even where the path it would form exists.
TEST(Hwmon, AddressStaysOneComponent) {
  drovik::testing::TempDir sysfs;
  sysfs.write("bus/pci/devices/0000:03:00.0/hwmon/hwmon0/temp1_input", "50000");
  // This file is the bait for "../../..": from bus/pci/devices that climbs to the root of the
  // tree, where hwmon/hwmon0 would then answer with 50.
  sysfs.write("hwmon/hwmon0/temp1_input", "50000");
  EXPECT_EQ(50u, read_pci_hwmon(sysfs.path(), "0000:03:00.0").temp_c);
  for (const char* bad : {"", "..", "../../..", "0000:03:00.0/..", "x"}) {
    EXPECT_EQ(std::nullopt, read_pci_hwmon(sysfs.path(), bad).temp_c) << bad;
  }
  EXPECT_EQ(std::nullopt, read_pci_hwmon(sysfs.path() / "missing", "0000:03:00.0").temp_c);
}

}  // namespace
}  // namespace drovik::platform

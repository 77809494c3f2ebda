// Shared helpers of the API tests: hand-set clocks and a fixed report.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include "api/router.h"
#include "api/state.h"

namespace drovik::api::testing {

// Clocks that move only when the test moves them.
struct ManualClocks {
  using Steady = std::chrono::steady_clock;
  using System = std::chrono::system_clock;
  // Atomic, so one thread can move the clocks while another reads them.
  std::atomic<Steady::rep> monotonic{1'000'000'000};  // steady ticks
  std::atomic<System::rep> system{0};                 // system ticks since 1970

  explicit ManualClocks(std::int64_t unix_seconds) { set_system(unix_seconds); }

  // Moves the wall clock alone, forwards or back; the steady clock keeps its value, as when a real
  // system clock is set.
  void set_system(std::int64_t unix_seconds) {
    system =
        std::chrono::duration_cast<System::duration>(std::chrono::seconds(unix_seconds)).count();
  }
  // Moves both clocks by the same span, but in two steps: a reader in between can see only the
  // steady one moved.
  template <typename Rep, typename Period>
  void advance(std::chrono::duration<Rep, Period> by) {
    monotonic += std::chrono::duration_cast<Steady::duration>(by).count();
    system += std::chrono::duration_cast<System::duration>(by).count();
  }

  // The callbacks hold the shared pointer by value, so the clocks live as long as any copy of
  // them, and later moves show through.
  static ApiClocks of(const std::shared_ptr<ManualClocks>& clocks) {
    return ApiClocks{
        [clocks] { return Steady::time_point(Steady::duration(clocks->monotonic.load())); },
        [clocks] { return System::time_point(System::duration(clocks->system.load())); }};
  }
};

inline constexpr std::int64_t kStartUnix = 1'780'000'000;

inline ApiInfo fixed_info() {
  return ApiInfo{
      "rig-7", "farm-a", "1.0.91", "1.0.91-deb1", "capstash", "solo-rpc", "rpc://127.0.0.1:8332/"};
}

// The report every golden document is written from.
inline StatsReport fixed_report(std::uint64_t updated_at) {
  StatsReport report;
  report.difficulty = 0.5;
  report.updated_at = updated_at;
  report.uptime_at_report = 30;
  // The sum of the two GPU rates, 2400000.125 + 100000.375. Their fractions are exact in binary,
  // so no rounding noise reaches the documents.
  report.total_hashrate_hs = 2500000.5;
  report.effective_hashrate_hs = 1200.0;
  report.shares = ShareCounts{7, 2, 1, 3, 4, 5, 6};
  report.has_report = true;
  DeviceReport cuda;
  cuda.index = 0;
  // The quotes and the backslash must be escaped in JSON.
  cuda.worker_id = "rig \"a\\b\" GPU0";
  cuda.backend = "cuda";
  cuda.name = "NVIDIA GeForce RTX 4090";
  cuda.bus_id = "0000:01:00.0";
  cuda.hashrate_hs = 2400000.125;
  cuda.temp_c = 61;
  cuda.fan_percent = 45;
  cuda.power_w = 320;
  cuda.accepted = 5;
  cuda.rejected = 1;
  // Temperature, fan and power are left at their defaults, unlike on the first device.
  DeviceReport amd;
  amd.index = 1;
  amd.worker_id = "GPU1 [OpenCL]";
  amd.backend = "opencl";
  // 0xff and 0xfe never occur in UTF-8, and the last two bytes begin a three-byte character that
  // is cut short.
  amd.name = "Radeon \xff\xfe RX 7900\xe2\x82";  // invalid UTF-8 from a plug-in
  amd.bus_id = "0000:03:00.0";
  amd.hashrate_hs = 100000.375;
  amd.accepted = 2;
  amd.rejected = 1;
  DeviceReport cpu;
  cpu.index = 2;
  cpu.worker_id = "farm-a CPU";
  cpu.backend = "cpu";
  cpu.name = "CPU";
  cpu.bus_id = "cpu";
  // JSON has no NaN, so this row shows what each document writes for a rate that is not a number.
  cpu.hashrate_hs = std::nan("");
  report.devices = {cuda, amd, cpu};
  return report;
}

}  // namespace drovik::api::testing

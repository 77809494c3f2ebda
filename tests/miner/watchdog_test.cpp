// The watchdog: labels to rows, telemetry from NVML and hwmon, the API
// report, a scripted series of ticks and the timer-driven task.
#include "miner/watchdog.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "client/share_stats.h"
#include "common/loop_clock.h"
#include "fake_shares.h"
#include "miner/process_flags.h"
#include "platform/dynamic_library.h"
#include "platform/process.h"
#include "support.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace drovik::miner {
namespace {

using drovik::testing::CaptureConsole;
using drovik::testing::CaptureLogger;
using drovik::testing::TempDir;
using log::Level;
using test::FakeShares;
using namespace std::chrono_literals;

// Holds only the fixed part of the warning. What follows the colon is the loader's own reason,
// which differs between systems, so the tests match with starts_with and do not compare whole
// messages.
constexpr const char* kWarnPrefix =
    "NVML init failed; NVIDIA telemetry/OC will be unavailable in this runtime, so "
    "Temp/Fan/Power may show as N/A. AMD sysfs fallback will still be used when possible: ";

// Two NVML devices: 0 on bus 0x0A with default telemetry, 1 on bus 1 whose
// fan query fails.
class FakeNvml {
 public:
  // The setup file is written and the variable set here, so a FakeNvml must exist before its
  // library is started. dir is declared below but is already constructed when this body runs,
  // since members are initialised before the constructor body.
  FakeNvml() {
    // Device 0 has no metrics line and so keeps the fake's defaults, which the tests see as 61 C,
    // 45 % and 215 W. Device 1 gets 70 degrees, a failing fan query and 120500 mW, which is shown
    // as 121 W after rounding.
    EXPECT_TRUE(platform::set_env("DROVIK_FAKE_GPU_DRIVER_SETUP",
                                  dir.write("setup",
                                            "nvml 00000000:0A:00.0 NVIDIA GeForce RTX 3060\n"
                                            "nvml 00000000:01:00.0 NVIDIA GeForce RTX 4090\n"
                                            "nvml-metrics 1 70 fail 120500\n")
                                      .string()));
  }
  // The variable belongs to the whole process, so it is removed for the tests that follow. The
  // destructor body runs before dir is destroyed, so the variable is gone before the file it
  // names.
  ~FakeNvml() { (void)platform::unset_env("DROVIK_FAKE_GPU_DRIVER_SETUP"); }
  // Returns null after recording a test failure when the library does not start, so callers must
  // assert on the result before they use it.
  std::unique_ptr<NvmlSession> start() {
    auto session = NvmlSession::start(DROVIK_FAKE_NVML_LIBRARY);
    EXPECT_TRUE(session) << session.error().message;
    return session ? std::move(*session) : nullptr;
  }
  TempDir dir;
};

devices::GpuRecord gpu(std::string name, std::string bus_id, devices::GpuVendor vendor) {
  devices::GpuRecord r;
  r.name = std::move(name);
  r.bus_id = std::move(bus_id);
  r.vendor = vendor;
  return r;
}

// Position 0: the CUDA ordinal 1 card; 1: an AMD card with hwmon files;
// 2: a card the inventory knows no bus for.
std::vector<devices::GpuRecord> inventory() {
  // The list position (0) deliberately differs from the CUDA ordinal and the NVML index (both 1).
  // A lookup that confuses position with ordinal therefore lands on another record and fails the
  // test.
  auto nvidia = gpu("NVIDIA GeForce RTX 4090", "1", devices::GpuVendor::Nvidia);
  nvidia.cuda_index = 1;
  nvidia.nvml_index = 1;
  auto amd = gpu("AMD Radeon RX 6800", "3", devices::GpuVendor::Amd);
  // The address is also the name of the card's sysfs directory, so it must match the hwmon path
  // written in the DescribeWorker test. If NVML index 0 were read for this card, its row would
  // show 61 C instead of the 66 C from hwmon.
  amd.pci_address = "0000:03:00.0";
  amd.nvml_index = 0;  // never used for an AMD card
  auto unknown = gpu("Mystery Adapter", "N/A", devices::GpuVendor::Other);
  return {nvidia, amd, unknown};
}

// A label splits at its first space, and the number is read from the first word only. 4294967295
// is the largest value 32 bits can hold, so 4294967296 gives no number instead of wrapping to 0,
// and a negative number is refused too. Without a word before the space, first_word stays empty
// and no number is found.
TEST(WorkerLabel, Parts) {
  struct Case {
    const char* label;
    const char* first;
    const char* rest;
    std::optional<std::uint32_t> number;
    bool cpu, opencl, amd;
  };
  const Case cases[] = {
      {"#0 CPU", "#0", "CPU", 0, true, false, false},
      {"##+12 NVIDIA GeForce", "##+12", "NVIDIA GeForce", 12, false, false, false},
      {"#1 Ellesmere [OpenCL]", "#1", "Ellesmere [OpenCL]", 1, false, true, false},
      {"#2 gfx1030", "#2", "gfx1030", 2, false, false, true},
      {"#3 Radeon Pro", "#3", "Radeon Pro", 3, false, false, true},
      {"#4294967295 x", "#4294967295", "x", 4294967295u, false, false, false},
      {"#4294967296 x", "#4294967296", "x", std::nullopt, false, false, false},
      {"#-1 x", "#-1", "x", std::nullopt, false, false, false},
      {"lonely", "", "lonely", std::nullopt, false, false, false},
      {" lead", "", "lead", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const WorkerLabel l = read_worker_label(c.label);
    EXPECT_EQ(c.first, l.first_word);
    EXPECT_EQ(c.rest, l.rest);
    EXPECT_EQ(c.number, l.number);
    EXPECT_EQ(c.cpu, l.cpu);
    EXPECT_EQ(c.opencl, l.opencl);
    EXPECT_EQ(c.amd, l.amd_like);
  }
  // The fallback for a label without a number is the largest 32-bit value, which "#4294967295 x"
  // also carries as a real number. Code that must tell the two apart has to look at the optional
  // in WorkerLabel instead.
  EXPECT_EQ(4294967295u, label_index("lonely"));
  EXPECT_EQ(7u, label_index("#7 x"));
}

TEST(DescribeWorker, RowsFromLabelsInventoryAndTelemetry) {
  FakeNvml fake;
  auto nvml = fake.start();
  ASSERT_TRUE(nvml);
  TempDir sysfs;
  // hwmon files hold scaled integers. 65500 millidegrees is 65.5 and shows as 66 C, a pwm of 128
  // out of 255 is 50.2 and shows as 50 %, and 152500000 microwatts is 152.5 and shows as 153 W.
  const std::string hwmon = "bus/pci/devices/0000:03:00.0/hwmon/hwmon4/";
  sysfs.write(hwmon + "temp1_input", "65500\n");
  sysfs.write(hwmon + "pwm1", "128\n");
  sysfs.write(hwmon + "power1_average", "152500000\n");

  struct Case {
    const char* label;
    bool with_nvml;
    // The index shown in the row, which need not be the number in the label. "#1 NVIDIA GeForce
    // RTX 4090" is CUDA ordinal 1, found at inventory position 0, so its index is 0 while
    // worker_id stays "#1".
    std::uint64_t index;
    const char* worker_id;
    const char* backend;
    const char* name;
    const char* bus_id;
    const char* temp;
    const char* fan;
    const char* power;
  };
  const Case cases[] = {
      {"#0 CPU", true, 0, "#0", "cpu", "CPU", "N/A", "N/A", "N/A", "N/A"},
      {"#1 CPU", true, 1, "#1", "cpu", "CPU", "N/A", "N/A", "N/A", "N/A"},
      // CUDA ordinal 1 is the first mining GPU: the row shows GPU index 0.
      {"#1 NVIDIA GeForce RTX 4090", true, 0, "#1", "cuda", "NVIDIA GeForce RTX 4090", "1", "70 C",
       "N/A", "121 W"},
      // AMD-like: the GPU at the label's position, hwmon telemetry, no NVML.
      {"#1 AMD Radeon RX 6800 [OpenCL]", true, 1, "#1", "opencl", "AMD Radeon RX 6800", "3", "66 C",
       "50 %", "153 W"},
      {"#2 gfx1030", true, 2, "#2", "opencl", "Mystery Adapter", "N/A", "N/A", "N/A", "N/A"},
      // No record for CUDA ordinal 0: the label's number, NVML's bus 0x0A.
      {"#0 Some GPU", true, 0, "#0", "cuda", "Some GPU", "10", "61 C", "45 %", "215 W"},
      {"#0 Some GPU", false, 0, "#0", "cuda", "Some GPU", "N/A", "N/A", "N/A", "N/A"},
      {"#5 Gone GPU", true, 5, "#5", "cuda", "Gone GPU", "N/A", "N/A", "N/A", "N/A"},
      {"lonely", true, 0, "#0", "cuda", "lonely", "N/A", "N/A", "N/A", "N/A"},
      // An NVIDIA card driven through OpenCL: by position, NVML by its index.
      {"#0 GeForce [OpenCL]", true, 0, "#0", "opencl", "NVIDIA GeForce RTX 4090", "1", "70 C",
       "N/A", "121 W"},
      // An OpenCL worker whose record has no NVML index gets no telemetry.
      {"#2 Mystery [OpenCL]", true, 2, "#2", "opencl", "Mystery Adapter", "N/A", "N/A", "N/A",
       "N/A"},
  };
  const auto gpus = inventory();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.label << (c.with_nvml ? " with NVML" : ""));
    // The temporary directory stands in for the sysfs root, so the AMD readings come from the
    // three files written above and not from the machine running the test.
    const StatusRow row =
        describe_worker(c.label, gpus, c.with_nvml ? nvml.get() : nullptr, sysfs.path());
    EXPECT_EQ(c.index, row.index);
    EXPECT_EQ(c.worker_id, row.worker_id);
    EXPECT_EQ(c.backend, row.backend);
    EXPECT_EQ(c.name, row.name);
    EXPECT_EQ(c.bus_id, row.bus_id);
    EXPECT_EQ(c.temp, row.temp);
    EXPECT_EQ(c.fan, row.fan);
    EXPECT_EQ(c.power, row.power);
  }

  // The back end a worker was loaded from decides over its label's shape.
  struct LoadedCase {
    const char* label;
    // An empty value means the back end is unknown, and the label alone decides, as it does in the
    // calls above that leave the argument out.
    std::optional<devices::GpuBackend> loaded;
    std::uint64_t index;
    const char* backend;
    const char* name;
    const char* bus_id;
  };
  // In the first case ordinal 0 has no record, so finding the RTX 4090 proves the lookup went by
  // position. In the second the label says OpenCL and position 1 is the AMD card, so finding the
  // RTX 4090 proves the lookup went by CUDA ordinal.
  const LoadedCase loaded_cases[] = {
      // An NVIDIA card under the OpenCL back end: by position, not CUDA ordinal.
      {"#0 NVIDIA GeForce RTX 4090", devices::GpuBackend::Opencl, 0, "opencl",
       "NVIDIA GeForce RTX 4090", "1"},
      {"#1 GeForce [OpenCL]", devices::GpuBackend::Cuda, 0, "cuda", "NVIDIA GeForce RTX 4090", "1"},
      {"#0 Some GPU", std::nullopt, 0, "cuda", "Some GPU", "10"},
  };
  for (const auto& c : loaded_cases) {
    SCOPED_TRACE(::testing::Message() << c.label << " loaded as "
                                      << (c.loaded ? devices::backend_text(*c.loaded) : "unknown"));
    const StatusRow row = describe_worker(c.label, gpus, nvml.get(), sysfs.path(), c.loaded);
    EXPECT_EQ(c.index, row.index);
    EXPECT_EQ(c.backend, row.backend);
    EXPECT_EQ(c.name, row.name);
    EXPECT_EQ(c.bus_id, row.bus_id);
  }
}

// The library is the process's: its failure is told once, whatever number
// of miners' watchdogs try it.
TEST(NvmlForWatchdog, MissingLibraryWarnsOnce) {
  // The memory of a told failure outlives a single test. Without this reset the test would find no
  // warning at all when another test in the same process had already caused it.
  forget_nvml_failure();
  CaptureLogger logger;
  EXPECT_EQ(nullptr, start_nvml_for_watchdog("/nonexistent/libnvidia-ml.so.1"));
  EXPECT_EQ(nullptr, start_nvml_for_watchdog("/nonexistent/libnvidia-ml.so.1"));
  const auto lines = logger.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(Level::Warn, lines[0].level);
  EXPECT_EQ("drovik::miner", lines[0].target);
  EXPECT_TRUE(lines[0].message.starts_with(kWarnPrefix)) << lines[0].message;
  // The prefix check above would also pass for a bare prefix. The greater length proves that a
  // reason follows it.
  EXPECT_GT(lines[0].message.size(), std::string_view(kWarnPrefix).size());
}

TEST(NvmlForWatchdog, FakeLibraryInitialises) {
  FakeNvml fake;
  CaptureLogger logger;
  auto nvml = start_nvml_for_watchdog(DROVIK_FAKE_NVML_LIBRARY);
  ASSERT_NE(nullptr, nvml);
  EXPECT_TRUE(logger.contains(Level::Debug, "NVML initialized, GPU monitoring active"));
  // The fake reports bus 01 in hexadecimal with leading zeros, and the session gives it as the
  // plain decimal "1". The device at bus 0A appears as "10" in the DescribeWorker cases for the
  // same reason.
  EXPECT_EQ("1", nvml->bus_number(1));
  // The fake has devices 0 and 1, so index 2 is the first one out of range and must give an empty
  // value.
  EXPECT_EQ(std::nullopt, nvml->telemetry(2));

  // Dropping the session shuts NVML down once.
  auto library = platform::DynamicLibrary::open(DROVIK_FAKE_NVML_LIBRARY);
  // Opening the same path again yields the image the session already loaded, so the counter read
  // here is the one the session changes. This second handle also keeps the library mapped once the
  // session has let go of its own.
  ASSERT_TRUE(library);
  const auto shutdowns = library->symbol_as<int (*)()>("drovik_fake_nvml_shutdowns");
  ASSERT_TRUE(shutdowns);
  // Sessions of earlier tests in this process may have raised the counter already, so the test
  // compares against a reading taken just before the reset and not against a fixed number.
  const int before = (*shutdowns)();
  nvml.reset();
  EXPECT_EQ(before + 1, (*shutdowns)());
}

// Telemetry goes in as the display text a table row carries, such as "70 C" or "N/A".
// make_stats_report has to turn that text back into numbers, or into an empty value for "N/A".
StatusRow api_row(std::string temp, std::string fan, std::string power, double rate,
                  std::string unit, std::uint64_t failed) {
  StatusRow row;
  row.index = 3;
  row.worker_id = "#3";
  row.backend = "cuda";
  row.name = "NVIDIA GeForce RTX 4090";
  row.bus_id = "10";
  row.temp = std::move(temp);
  row.fan = std::move(fan);
  row.power = std::move(power);
  row.rate_value = rate;
  row.rate_unit = std::move(unit);
  row.accepted = 4;
  row.failed = failed;
  return row;
}

TEST(StatsReport, MappingOfRowsAndShares) {
  // The rates use different units on purpose. 1.5 Mhash/s becomes 1500000 and 500 hash/s stays
  // 500, so the total must be 1500500; adding the bare values would give 501.5.
  const std::vector<StatusRow> rows = {api_row("70 C", "N/A", "121 W", 1.5, "Mhash/s", 1),
                                       api_row("N/A", "45 %", "N/A", 500, "hash/s", 2)};
  FakeShares shares;
  shares.accepted_count = 9;
  shares.stale_count = 1;
  shares.low_diff_count = 2;
  shares.duplicate_count = 3;
  shares.dev_count = 4;
  shares.pending_count = 5;
  shares.effective = 1234.5;
  // The extra 900 ms here and the 500 ms in the uptime show that both are cut to whole seconds and
  // not rounded: 1700000000.9 becomes 1700000000, and 90.5 becomes 90.
  const auto now = std::chrono::system_clock::time_point(1'700'000'000'900ms);
  auto report = make_stats_report(rows, &shares, now, 90'500ms);
  ASSERT_EQ(2u, report.devices.size());
  const auto& d = report.devices[0];
  EXPECT_EQ(3u, d.index);
  EXPECT_EQ("#3", d.worker_id);
  EXPECT_EQ("NVIDIA GeForce RTX 4090", d.name);
  EXPECT_EQ("10", d.bus_id);
  EXPECT_DOUBLE_EQ(1.5e6, d.hashrate_hs);
  EXPECT_EQ(70u, d.temp_c);
  EXPECT_EQ(std::nullopt, d.fan_percent);
  EXPECT_EQ(121u, d.power_w);
  EXPECT_EQ(std::nullopt, report.devices[1].temp_c);
  EXPECT_EQ(45u, report.devices[1].fan_percent);
  EXPECT_EQ(std::nullopt, report.devices[1].power_w);
  EXPECT_DOUBLE_EQ(1.5e6 + 500, report.total_hashrate_hs);
  EXPECT_DOUBLE_EQ(1234.5, report.effective_hashrate_hs);
  EXPECT_EQ(std::nullopt, report.difficulty);  // 0 is no difficulty
  EXPECT_EQ(3u, report.shares.rejected);       // the rows' sum
  EXPECT_EQ(9u, report.shares.accepted);
  EXPECT_EQ(1u, report.shares.stale);
  EXPECT_EQ(2u, report.shares.low_diff);
  EXPECT_EQ(3u, report.shares.duplicate);
  EXPECT_EQ(4u, report.shares.submitted_dev);
  EXPECT_EQ(5u, report.shares.pending);
  EXPECT_EQ(1'700'000'000u, report.updated_at);
  EXPECT_EQ(90u, report.uptime_at_report);
  EXPECT_TRUE(report.has_report);

  shares.difficulty = 0.25;
  EXPECT_EQ(0.25, make_stats_report(rows, &shares, now, 0ms).difficulty);
  // Negative zero equals zero in an ordinary comparison but has its sign bit set. The expectation
  // holds only while the absence of a difficulty is decided by the bits and not by ==.
  shares.difficulty = -0.0;  // not all bits zero
  EXPECT_TRUE(make_stats_report(rows, &shares, now, 0ms).difficulty.has_value());
  // With no share view the share counts are zero, and an uptime of -5 s is held at 0 instead of
  // wrapping to a huge unsigned number.
  const auto without = make_stats_report({}, nullptr, now, -5s);
  EXPECT_EQ(std::nullopt, without.difficulty);
  EXPECT_EQ(0u, without.shares.accepted);
  EXPECT_EQ(0u, without.uptime_at_report);
  EXPECT_EQ(0.0, without.total_hashrate_hs);
}

// The view reads the process-wide statistics once a client made them.
TEST(ShareStatsView, ReadsTheProcessWideStatistics) {
  auto stats = client::global_share_stats();
  const auto view = current_share_stats();
  ASSERT_NE(nullptr, view);
  // These statistics are shared by the whole process and may already hold counts, so the accepted
  // and found checks below look at the growth since this point.
  const std::uint64_t accepted = view->accepted();
  const std::uint64_t found = view->found_by("#7 View GPU");
  stats->accepted.fetch_add(2);
  stats->add_accepted_for("#7 View GPU");
  stats->add_rejected_for("#7 View GPU");
  stats->mining_mode.store(client::MiningMode::Node);
  EXPECT_EQ(accepted + 2, view->accepted());
  EXPECT_EQ(found + 1, view->found_by("#7 View GPU"));
  // No earlier reading of the rejected count was taken, so only a lower bound can be checked after
  // adding one.
  EXPECT_LE(1u, view->rejected_by("#7 View GPU"));
  // Counts are filed under the whole label. The bare number "#7" is a different key and finds
  // nothing.
  EXPECT_EQ(0u, view->found_by("#7"));
  EXPECT_EQ(kMiningModeSolo, view->mining_mode());
  // The mode is process-wide too, so it is set to None for the tests that run later.
  stats->mining_mode.store(client::MiningMode::None);
}

// A miner's counters and registry with a tick driven by hand.
struct TickFixture : ::testing::Test {
  // The map and the registry hold the same counter object, so a test that stores through counters
  // changes what the tick reads through the registry. Adding a label a second time replaces the
  // counter in both, which is how a restarted worker is played.
  void add_worker(const std::string& label, std::uint64_t count) {
    auto counter = std::make_shared<HashCounter>(count);
    counters[label] = counter;
    registry->insert(label, counter);
  }
  // `mining_gpus` is the tick's device query; none by default.
  WatchdogTick make_tick(std::function<std::vector<devices::GpuRecord>()> mining_gpus = {}) {
    WatchdogSettings settings;
    // An explicit query that returns nothing keeps the tick from depending on the GPUs of the
    // machine running the test.
    settings.mining_gpus =
        mining_gpus ? std::move(mining_gpus) : [] { return std::vector<devices::GpuRecord>{}; };
    // The callbacks read the fixture's fields when the tick calls them, so a test may change
    // shares, steady or system after making the tick. They capture this, so the fixture must
    // outlive the tick. While shares is null the tick works without share statistics.
    settings.share_stats = [this]() -> std::shared_ptr<const ShareStatsView> { return shares; };
    settings.steady_now = [this] { return steady; };
    settings.system_now = [this] { return system; };
    // The tick takes the registry and api pointers as they are now. A test that assigns a new
    // registry must make a new tick to have it used.
    return WatchdogTick({hash_counter, registry, api}, settings, nullptr);
  }
  std::vector<std::string> logged(Level level) const {
    std::vector<std::string> out;
    for (const auto& line : logger.lines()) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }

  CaptureConsole console{false};
  CaptureLogger logger;
  std::shared_ptr<HashCounter> hash_counter = std::make_shared<HashCounter>(0);
  std::shared_ptr<WorkerRegistry> registry = std::make_shared<WorkerRegistry>();
  std::map<std::string, std::shared_ptr<HashCounter>> counters;
  std::shared_ptr<api::ApiState> api = api::new_api_state({});
  std::shared_ptr<FakeShares> shares;
  // t0 has to be declared before steady, because members are initialised in declaration order and
  // steady starts as a copy of it.
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point steady = t0;
  std::chrono::system_clock::time_point system = std::chrono::system_clock::now();
};

TEST_F(TickFixture, BaselineReportStallAndRecovery) {
  add_worker("#0 CPU", 0);
  add_worker("#1 CPU", 0);
  shares = std::make_shared<FakeShares>();
  shares->found = {{"#0 CPU", 2}};
  shares->rejected = {{"#1 CPU", 1}};
  auto tick = make_tick();
  // The latest hash rate is process-wide and may hold another test's value. Clearing it makes the
  // 100.0 expected below the work of this tick.
  set_latest_hashrate(0.0);

  tick.baseline(t0);
  EXPECT_EQ("", console.out());
  EXPECT_FALSE(api->load_report().has_report);

  // Everything counted since the counters started, over the first period.
  hash_counter->store(3000);
  counters["#0 CPU"]->store(1000);
  counters["#1 CPU"]->store(2000);
  // The steady clock is set one second past the time handed to report, to keep the two apart. The
  // rates use the 30 s between baseline and report, while the uptime of 31 s comes from this
  // clock.
  steady = t0 + 31s;
  auto rows = tick.report(t0 + 30s);
  ASSERT_EQ(2u, rows.size());
  EXPECT_DOUBLE_EQ(1000.0 / 30, rows[0].rate_value);
  EXPECT_DOUBLE_EQ(2000.0 / 30, rows[1].rate_value);
  EXPECT_EQ(2u, rows[0].accepted);
  EXPECT_EQ(1u, rows[1].failed);
  EXPECT_NE(
      std::string::npos,
      console.out().find(
          " 0     | N/A    | CPU  | N/A  | N/A   | N/A   | 33.33 H  | 2        | 0       \n"));
  // The workers did 1000 and 2000 hashes in 30 s, which is 33.33 and 66.67 H/s and adds up to 100.
  EXPECT_DOUBLE_EQ(100.0, latest_hashrate());
  auto report = api->load_report();
  EXPECT_TRUE(report.has_report);
  EXPECT_DOUBLE_EQ(100.0, report.total_hashrate_hs);
  EXPECT_EQ(1u, report.shares.rejected);
  EXPECT_EQ(31u, report.uptime_at_report);
  EXPECT_TRUE(logger.contains(Level::Debug, "Logging hashrate, duration: 30s"));

  // Nothing counted for a period: both warnings, no table, report replaced.
  const auto printed = console.out();
  steady = t0 + 61s;
  // The counters still stand where the previous report read them, so the period's difference is
  // zero. The stored API report drops to 0 H/s, but the process-wide latest rate keeps its last
  // good value of 100.
  rows = tick.report(t0 + 60s);
  EXPECT_EQ(printed, console.out());
  EXPECT_EQ((std::vector<std::string>{
                "No hashes computed in the last 30.00s. Check if node is synced or reduce "
                "workload.",
                "CPU workers (2 threads) stalled. Check system load."}),
            logged(Level::Warn));
  EXPECT_EQ(61u, api->load_report().uptime_at_report);
  EXPECT_EQ(0.0, api->load_report().total_hashrate_hs);
  EXPECT_DOUBLE_EQ(100.0, latest_hashrate());

  // A worker registered again with a fresh counter counts 0 for that tick.
  hash_counter->store(3300);
  // The fresh counter stands at 5, far below the 2000 last read for this label. An unsigned
  // difference would wrap to an enormous rate, so a counter that went backwards must yield 0. The
  // other worker did 1300 - 1000 = 300 hashes in 30 s, which is 10 H/s.
  add_worker("#1 CPU", 5);
  counters["#0 CPU"]->store(1300);
  rows = tick.report(t0 + 90s);
  EXPECT_DOUBLE_EQ(10.0, rows[0].rate_value);
  EXPECT_EQ(0.0, rows[1].rate_value);
  EXPECT_DOUBLE_EQ(10.0, latest_hashrate());
  // Still the two warnings of the stalled period: the total moved from 3000 to 3300, so this tick
  // reports no stall.
  EXPECT_EQ(2u, logged(Level::Warn).size());
}

// The stall warning names the kind of worker that stalled and counts them.
TEST(WatchdogStall, NamesTheKindOfWorker) {
  struct Case {
    std::vector<std::string> labels;
    const char* warning;
  };
  const std::vector<Case> cases{
      {{"#0 CPU"}, "CPU workers (1 thread) stalled. Check system load."},
      {{"#0 CPU", "#1 CPU", "#2 CPU"}, "CPU workers (3 threads) stalled. Check system load."},
      {{"#0 Test GPU"}, "GPU workers (1 device) stalled. Check GPU drivers or workload settings."},
      {{"#0 Test GPU", "#1 Test GPU"},
       "GPU workers (2 devices) stalled. Check GPU drivers or workload settings."},
  };
  // TestBody is pure virtual in the gtest base class, so the fixture cannot be instantiated
  // directly. The empty override lets each case build its own fixture with a fresh logger and
  // registry.
  struct Rig : TickFixture {
    void TestBody() override {}
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    Rig f;
    for (const auto& label : c.labels) f.add_worker(label, 0);
    auto tick = f.make_tick();
    tick.baseline(f.t0);
    // One period with hashes has to come first. A total that never left zero causes no warning, as
    // NeverCountedPrintsZeroRatesWithoutWarning shows.
    f.hash_counter->store(100);
    tick.report(f.t0 + 30s);
    tick.report(f.t0 + 60s);  // nothing more counted
    const auto warns = f.logged(Level::Warn);
    ASSERT_EQ(2u, warns.size());
    // The first warning is the general one about no hashes computed, and the second names the
    // workers.
    EXPECT_EQ(c.warning, warns[1]);
  }
}

TEST_F(TickFixture, NoWorkersLogsOneLineAndKeepsReportedRate) {
  shares = std::make_shared<FakeShares>();
  shares->effective = 1.5e6;
  auto tick = make_tick();
  // A value the tick could not compute from these numbers, so finding it afterwards proves that a
  // report without workers leaves the latest rate alone.
  set_latest_hashrate(42.0);
  tick.baseline(t0);
  // 3000000 hashes over 30 s is the 100.00 Khash/s in the log line, taken from the total counter.
  // The stored report adds up its rows instead, and with no rows its total is 0.
  hash_counter->store(3'000'000);
  EXPECT_TRUE(tick.report(t0 + 30s).empty());
  EXPECT_EQ((std::vector<std::string>{"Hardware hashrate: 100.00 Khash/s : Effective (Pool) "
                                      "hashrate: 1.50 Mhash/s"}),
            logged(Level::Info));
  EXPECT_EQ("", console.out());
  EXPECT_DOUBLE_EQ(42.0, latest_hashrate());
  const auto report = api->load_report();
  EXPECT_TRUE(report.has_report);
  EXPECT_TRUE(report.devices.empty());
  EXPECT_EQ(0.0, report.total_hashrate_hs);
}

TEST_F(TickFixture, NeverCountedPrintsZeroRatesWithoutWarning) {
  add_worker("#0 CPU", 0);
  // shares is left null here, so both reports also run without any share statistics.
  auto tick = make_tick();
  tick.baseline(t0);
  tick.report(t0 + 30s);
  tick.report(t0 + 60s);
  EXPECT_TRUE(logged(Level::Warn).empty());
  const std::string out = console.out();
  EXPECT_NE(std::string::npos, out.find(" 0     | N/A    | CPU  | N/A  | N/A   | N/A   | 0.00 H "));
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n') / 8);  // two tables of 8 breaks
}

// A CUDA #0 and an OpenCL #0 file their shares under their whole labels.
TEST_F(TickFixture, SharesOfSameNumberedWorkersStayApart) {
  add_worker("#0 NVIDIA GeForce RTX 3060", 10);
  add_worker("#0 Intel Arc A770 [OpenCL]", 10);
  add_worker("#0 CPU", 10);
  shares = std::make_shared<FakeShares>();
  // The "#0" entry is a decoy. "#0 CPU" has no entry of its own and must show 0 accepted shares; a
  // lookup by the number alone would give it 100.
  shares->found = {
      {"#0 NVIDIA GeForce RTX 3060", 3}, {"#0 Intel Arc A770 [OpenCL]", 5}, {"#0", 100}};
  auto tick = make_tick();
  tick.baseline(t0);
  hash_counter->store(30);
  const auto rows = tick.report(t0 + 30s);
  ASSERT_EQ(3u, rows.size());
  std::map<std::string, std::uint64_t> by_backend;
  // All three workers carry number 0, so the test finds each row by its back end and does not rely
  // on their order.
  for (const auto& row : rows) by_backend[row.backend] = row.accepted;
  EXPECT_EQ(3u, by_backend["cuda"]);
  EXPECT_EQ(5u, by_backend["opencl"]);
  EXPECT_EQ(0u, by_backend["cpu"]);
}

// A GPU worker that gave up shows failed at 0 H/s in the table and the
// report, also for the hashes it counted before it gave up, until it mines
// again.
TEST_F(TickFixture, AWorkerThatGaveUpShowsFailedAtZero) {
  add_worker("#0 Test GPU", 0);
  add_worker("#1 Test GPU", 0);
  auto tick = make_tick();
  tick.baseline(t0);
  hash_counter->store(6000);
  counters["#0 Test GPU"]->store(3000);
  counters["#1 Test GPU"]->store(3000);
  // The mark is set after the worker counted 3000 hashes. Those would make 100 H/s, but a marked
  // worker is shown at 0 and adds nothing to the total, which stays at the other worker's 100.
  registry->set_failed("#1 Test GPU", true);
  auto rows = tick.report(t0 + 30s);
  ASSERT_EQ(2u, rows.size());
  EXPECT_FALSE(rows[0].gave_up);
  EXPECT_DOUBLE_EQ(100.0, rows[0].rate_value);
  EXPECT_TRUE(rows[1].gave_up);
  EXPECT_EQ(0.0, rows[1].rate_value);
  auto report = api->load_report();
  EXPECT_DOUBLE_EQ(100.0, report.devices.at(0).hashrate_hs);
  EXPECT_EQ(0.0, report.devices.at(1).hashrate_hs);
  EXPECT_FALSE(report.devices.at(0).failed);
  EXPECT_TRUE(report.devices.at(1).failed);
  EXPECT_DOUBLE_EQ(100.0, report.total_hashrate_hs);
  const std::string out = console.out();
  // The rate column is as wide as its longest cell, "0.00 H (failed)", so the healthy rate is
  // padded to the same 15 characters.
  EXPECT_NE(std::string::npos, out.find("| 100.00 H        |")) << out;
  EXPECT_NE(std::string::npos, out.find("| 0.00 H (failed) |")) << out;

  registry->set_failed("#1 Test GPU", false);
  hash_counter->store(9000);
  // The expected rate is (6000 - 3000) / 30 = 100. It shows that the failed tick still noted the
  // count of 3000; with the old basis of 0 the worker would appear at 200 H/s.
  counters["#1 Test GPU"]->store(6000);
  rows = tick.report(t0 + 60s);
  EXPECT_FALSE(rows[1].gave_up);
  EXPECT_DOUBLE_EQ(100.0, rows[1].rate_value);
}

// A give-up and a recovery that land while the watchdog queries the devices
// show in the report it then stores, not the marks it copied before.
TEST_F(TickFixture, MarksMadeWhileRowsAreBuiltReachTheStoredReport) {
  add_worker("#0 Test GPU", 0);
  add_worker("#1 Test GPU", 0);
  // The fleet shares the registry and the API state with the tick, so a mark made through it can
  // reach both the rows being built and the report stored afterwards.
  GpuFleet fleet(registry, api, nullptr);
  fleet.mining("#0 Test GPU");
  fleet.mining("#1 Test GPU");
  fleet.gave_up("#1 Test GPU", "device lost", 1s);
  // querying tells the test that the tick has reached its device query, and release lets it go on.
  // A promise can be fulfilled only once, so the query must run just once here; a second call
  // would throw.
  std::promise<void> querying, release;
  auto released = release.get_future().share();
  auto tick = make_tick([&] {
    querying.set_value();
    // The wait is bounded, so a test that fails before the release does not block the tick's
    // thread for good.
    EXPECT_EQ(std::future_status::ready, released.wait_for(drovik::testing::kPatience));
    return std::vector<devices::GpuRecord>{};
  });
  tick.baseline(t0);
  hash_counter->store(6000);
  counters["#0 Test GPU"]->store(3000);
  counters["#1 Test GPU"]->store(3000);
  auto reported = std::async(std::launch::async, [&] { return tick.report(t0 + 30s); });
  // Past this point the tick is held inside the query with its copy of the marks made: #0 healthy
  // and #1 failed. The calls that follow turn both around before the release.
  ASSERT_EQ(std::future_status::ready, querying.get_future().wait_for(drovik::testing::kPatience));
  fleet.gave_up("#0 Test GPU", "device lost", 1s);
  fleet.mining("#1 Test GPU");
  fleet.mined("#1 Test GPU");
  release.set_value();
  const auto rows = reported.get();
  ASSERT_EQ(2u, rows.size());
  EXPECT_FALSE(rows[0].gave_up);  // the table shows the copy it was built from
  const auto report = api->load_report();
  ASSERT_EQ(2u, report.devices.size());
  EXPECT_TRUE(report.devices[0].failed);
  EXPECT_EQ(0.0, report.devices[0].hashrate_hs);
  EXPECT_FALSE(report.devices[1].failed);
  // Both workers did 3000 / 30 = 100 H/s, yet the total is 0. #0 loses its rate to the late
  // give-up, and #1 was already set to 0 from the copied mark, which its recovery does not undo
  // within this tick.
  EXPECT_EQ(0.0, report.total_hashrate_hs);

  // The next miner's registry knows nothing of the give-up; its device stays
  // failed until it mines.
  registry = std::make_shared<WorkerRegistry>();
  // The label is the same but the registry is new, so the failed flag expected below can only come
  // from the API state, which both ticks share.
  add_worker("#0 Test GPU", 3000);
  auto next = make_tick();
  next.baseline(t0);
  next.report(t0 + 30s);
  EXPECT_TRUE(api->load_report().devices.at(0).failed);
}

// A stopping watchdog leaves its rows on show only when every worker gave
// up: the next miner's first report may be long in coming. Hashes counted
// before the give-ups change nothing.
TEST(WatchdogStop, ReportsOnlyWhenEveryWorkerGaveUp) {
  struct Case {
    std::vector<std::string> workers;
    std::vector<std::string> gave_up;
    bool reported;
  };
  // Without workers the condition "all gave up" would hold trivially, so the empty case makes sure
  // that nothing is reported then. The third case shows that one worker still in service is enough
  // to suppress the report.
  const std::vector<Case> cases{
      {{}, {}, false},
      {{"#0 Test GPU", "#1 Test GPU"}, {}, false},
      {{"#0 Test GPU", "#1 Test GPU"}, {"#1 Test GPU"}, false},
      {{"#0 Test GPU", "#1 Test GPU"}, {"#0 Test GPU", "#1 Test GPU"}, true},
      {{"#0 Test GPU"}, {"#0 Test GPU"}, true},
  };
  struct Rig : TickFixture {
    void TestBody() override {}
  };
  for (const auto& c : cases) {
    // Packs both sizes into one number for the failure message: 21 means two workers, one of which
    // gave up.
    SCOPED_TRACE(c.workers.size() * 10 + c.gave_up.size());
    Rig rig;
    for (const auto& label : c.workers) rig.add_worker(label, 0);
    auto tick = rig.make_tick();
    tick.baseline(rig.t0);
    rig.hash_counter->store(3000);
    // Each worker has unreported hashes, so the zero rates expected below come from the failed
    // marks and not from idle counters.
    for (auto& [label, counter] : rig.counters) counter->store(1500);
    for (const auto& label : c.gave_up) rig.registry->set_failed(label, true);
    EXPECT_EQ(c.reported, tick.report_gave_up());
    const auto report = rig.api->load_report();
    EXPECT_EQ(c.reported, report.has_report);
    const auto out = rig.console.out();
    if (!c.reported) {
      EXPECT_EQ("", out);
      continue;
    }
    ASSERT_EQ(c.workers.size(), report.devices.size());
    for (const auto& device : report.devices) {
      EXPECT_TRUE(device.failed) << device.worker_id;
      EXPECT_EQ(0.0, device.hashrate_hs) << device.worker_id;
    }
    EXPECT_EQ(0.0, report.total_hashrate_hs);
    std::size_t failed_rows = 0;
    // Each search starts one character after the last match, so every failed row in the table is
    // counted once.
    for (auto at = out.find("0.00 H (failed)"); at != std::string::npos;
         at = out.find("0.00 H (failed)", at + 1)) {
      ++failed_rows;
    }
    EXPECT_EQ(c.workers.size(), failed_rows) << out;
  }
}

// The labels go in out of order, and 10 is included because sorting as text would put "#10" before
// "#2".
TEST_F(TickFixture, RowsSortedByIndexThenLabelNumber) {
  add_worker("#2 CPU", 1);
  add_worker("#10 CPU", 1);
  add_worker("#1 CPU", 1);
  auto tick = make_tick();
  tick.baseline(t0);
  const auto rows = tick.report(t0 + 30s);
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ("#1", rows[0].worker_id);
  EXPECT_EQ("#2", rows[1].worker_id);
  EXPECT_EQ("#10", rows[2].worker_id);
}

// The task's settings in these tests: a short period, no GPU, no NVML.
WatchdogSettings quick_settings() {
  WatchdogSettings settings;
  settings.period = 40ms;
  // A path that does not exist makes NVML fail in the same way on machines with and without an
  // NVIDIA driver.
  settings.nvml_library = "/nonexistent/libnvidia-ml.so.1";
  settings.mining_gpus = [] { return std::vector<devices::GpuRecord>{}; };
  return settings;
}

// Counts just the NVML warning, so other warnings, such as those about stalled workers, do not
// disturb the tests that expect exactly one.
long nvml_warnings(const CaptureLogger& logger) {
  const auto lines = logger.lines();
  return std::count_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.level == Level::Warn && l.message.starts_with(kWarnPrefix);
  });
}

// The timer-driven task: tables every period from a short period, nothing
// after cancel, and the run time left without work.
TEST(WatchdogTask, PrintsEveryPeriodAndStopsOnCancel) {
  forget_nvml_failure();
  CaptureConsole console(false);
  CaptureLogger logger;
  boost::asio::io_context context;
  const WatchdogSettings settings = quick_settings();
  auto registry = std::make_shared<WorkerRegistry>();
  auto worker = std::make_shared<HashCounter>(0);
  auto total = std::make_shared<HashCounter>(0);
  registry->insert("#0 CPU", worker);
  auto starter = make_watchdog_starter(context.get_executor(), settings);
  // The task is started before the thread calls run, so the context has work from the beginning.
  // No work guard is used: run returning later then proves that the task left nothing pending.
  WatchdogHandle handle = starter({total, registry, nullptr});
  auto run = std::async(std::launch::async, [&] { context.run(); });

  auto tables = [&] {
    const auto out = console.out();
    std::size_t n = 0;
    for (auto p = out.find("Effective Hashrate"); p != std::string::npos;
         p = out.find("Effective Hashrate", p + 1)) {
      ++n;
    }
    return n;
  };
  // The workers hash on while the watchdog writes its tables.
  ASSERT_TRUE(drovik::testing::eventually(
      [&] {
        // The counters have to keep moving while the test waits. A period without new hashes after
        // a counted one gives warnings and no table, and the second table might never appear.
        worker->fetch_add(1000);
        total->fetch_add(1000);
        return tables() >= 2;
      },
      drovik::testing::kPatience, 5ms));
  EXPECT_EQ(1, nvml_warnings(logger));
  handle.cancel();
  // The run time ran out of work: the task ended and left no timer behind.
  ASSERT_EQ(std::future_status::ready, run.wait_for(drovik::testing::kPatience));
  const auto after_cancel = console.out();
  // A second cancel after the end is harmless, and whatever is still queued
  // runs here: nothing writes another table.
  handle.cancel();
  // A context that ran out of work is stopped and would execute nothing more. It has to be
  // restarted before poll can run handlers still queued; poll itself does not wait for new ones.
  context.restart();
  context.poll();
  EXPECT_TRUE(context.stopped());
  EXPECT_EQ(after_cancel, console.out());
}

// Long before the next table, the task writes the count of the miner's found
// blocks held back once it is due.
TEST(WatchdogTask, WritesTheFoundBlocksCountWhenDueBetweenTables) {
  CaptureConsole console(false);
  CaptureLogger logger;
  boost::asio::io_context context;
  WatchdogSettings settings = quick_settings();
  // With an hour between tables, a line seen within the test's patience cannot have come from the
  // regular report.
  settings.period = std::chrono::hours(1);
  auto [s, r] = make_channel<pow::MiningBlock>(0);
  auto sender = std::make_shared<FoundShareSender>(std::move(s));
  // The sender's limit on repeated lines follows this clock, so the test moves time by hand and
  // need not wait out the period.
  auto clock = std::make_shared<ManualLoopClock>();
  sender->clock = clock;
  const pow::Template tmpl{pow::block_with_header(test::node_header()), false};
  // The condition is <=, so this reports one block more than the limit for a period. That single
  // extra block is the "1 more" in the expected line.
  for (std::uint32_t i = 0; i <= pow::kFoundLinesPerPeriod; ++i) {
    report_found_block("CPU", "#0 CPU", "#0 CPU", *sender, tmpl, Algorithm::Memhash);
  }
  auto starter = make_watchdog_starter(context.get_executor(), settings);
  WatchdogHandle handle = starter(
      {std::make_shared<HashCounter>(0), std::make_shared<WorkerRegistry>(), nullptr, sender});
  auto run = std::async(std::launch::async, [&] { context.run(); });
  clock->advance(log::kRepeatPeriod);
  // The result is kept and checked only after the cancel. Stopping at once on a failure would
  // leave the task running, and the future from std::async waits for its thread when destroyed.
  const bool written = drovik::testing::eventually(
      [&] { return logger.contains(Level::Info, "Blocks found: 1 more in the last 30s"); });
  handle.cancel();
  ASSERT_EQ(std::future_status::ready, run.wait_for(drovik::testing::kPatience));
  EXPECT_TRUE(written);
}

// Every connection's miner starts a watchdog, and NVML is the process's: the
// miners of two connections tell its failure in one line.
TEST(WatchdogTask, AMissingLibraryIsOneLineForEveryMiner) {
  forget_nvml_failure();
  CaptureConsole console(false);
  CaptureLogger logger;
  boost::asio::io_context context;
  auto starter = make_watchdog_starter(context.get_executor(), quick_settings());
  // The first miner's task ends before the second starts. Without this guard the context would run
  // out of work in between, run would return, and the second task would never execute.
  auto work = boost::asio::make_work_guard(context);
  auto run = std::async(std::launch::async, [&] { context.run(); });
  for (int miner = 0; miner < 2; ++miner) {
    auto registry = std::make_shared<WorkerRegistry>();
    registry->insert("#0 CPU", std::make_shared<HashCounter>(0));
    // Each miner gets its own API state, so has_report can only become true through that miner's
    // own watchdog.
    const auto api = api::new_api_state({});
    WatchdogHandle handle = starter({std::make_shared<HashCounter>(0), registry, api});
    // A report comes only after the start, NVML's included.
    ASSERT_TRUE(drovik::testing::eventually([&] { return api->load_report().has_report; },
                                            drovik::testing::kPatience, 5ms));
    handle.cancel();
  }
  // Releases the context, so that run can return once the last task has ended.
  work.reset();
  ASSERT_EQ(std::future_status::ready, run.wait_for(drovik::testing::kPatience));
  EXPECT_EQ(1, nvml_warnings(logger));
}

}  // namespace
}  // namespace drovik::miner

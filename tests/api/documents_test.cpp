/*
 * Checks the JSON documents of the API, from the rounding helpers up to whole route bodies. The
 * small tests build a snapshot, parse the resulting document and mostly compare dumped fragments,
 * so the way a number is written counts: 0.0 is not 0. The golden test runs each listed route on a
 * state with hand-moved clocks, which keeps times repeatable, and compares the body byte for byte
 * with a stored file.
 */
#include "api/documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "api_fixture.h"

namespace drovik::api {
namespace {

using testing::fixed_info;
using testing::fixed_report;
using testing::kStartUnix;
using testing::ManualClocks;

// For inputs only: NaN is unequal even to itself, so it could not serve as an expected value in
// `EXPECT_EQ`.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// 0.125 is exact in binary, a true tie that goes up to 0.13. Neither 2.675 nor 1.005 is exact: in
// double arithmetic 2.675 * 100 gives 267.5, hence 2.68, while 1.005 * 100 stays just under 100.5,
// hence 1.0.
TEST(Round2, HalvesAwayFromZeroAndZeroForNonFinite) {
  const struct {
    double in;
    double out;
  } cases[] = {
      {0.125, 0.13}, {2.675, 2.68},  {1.005, 1.0}, {-0.125, -0.13}, {0.004, 0.0},
      {0.005, 0.01}, {150.0, 150.0}, {kNaN, 0.0},  {kInf, 0.0},     {-kInf, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, round2(c.in)) << c.in;
  // A finite input can still give infinity, as the largest double overflows when scaled by 100.
  EXPECT_TRUE(std::isinf(round2(std::numeric_limits<double>::max())));  // written as null
}

// 2.5 kH/s must give 3, where rounding halves to even would give 2. NaN and negatives become 0,
// and rates too large for 64 bits become the maximum. The last row is 2^53 kH/s, the end of the
// range in which a double holds every whole number.
TEST(HsToKhs, RoundsHalvesAwayAndClamps) {
  const struct {
    double in;
    std::uint64_t out;
  } cases[] = {
      {2.5e3, 3},
      {0.5e3, 1},
      {0.4999e3, 0},
      {1.2e3, 1},
      {kNaN, 0},
      {-5e3, 0},
      {-0.4e3, 0},
      {-kInf, 0},
      {kInf, std::numeric_limits<std::uint64_t>::max()},
      {1e30, std::numeric_limits<std::uint64_t>::max()},
      {9007199254740992e3, 9007199254740992u},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, hs_to_khs(c.in)) << c.in;
}

// Indexes follow the order of the rows, from 0. The snapshot's total is not filled in, so a test
// that reads it must set it.
StatsSnapshot with_devices(std::initializer_list<std::pair<std::string, double>> rows) {
  StatsSnapshot snap;
  std::uint64_t index = 0;
  for (const auto& [backend, rate] : rows) {
    DeviceReport device;
    device.index = index++;
    device.backend = backend;
    device.hashrate_hs = rate;
    snap.devices.push_back(device);
  }
  return snap;
}

// 0.125e6 H/s is 0.125 MH/s and is written 0.13; 4999 H/s is 0.004999 and falls to 0.0, while 5000
// just reaches 0.01.
TEST(MmposHash, MegahashWithTwoDecimals) {
  const struct {
    double hs;
    const char* hash;
  } cases[] = {
      {0.125e6, "[0.13]"}, {5e3, "[0.01]"}, {4.999e3, "[0.0]"}, {150e6, "[150.0]"}, {kNaN, "[0.0]"},
  };
  for (const auto& c : cases) {
    const auto doc = nlohmann::json::parse(mmpos_document(with_devices({{"cuda", c.hs}})));
    EXPECT_EQ(c.hash, doc["hash"].dump()) << c.hs;
    EXPECT_EQ("[0]", doc["shares"]["invalid"].dump());
  }
}

// Each row of 0.6 kH/s rounds to 1, so adding the rounded rows would give 2; the total of 1.2 kH/s
// rounds to 1.
TEST(HiveosTotal, FollowsTheTotalNotTheSumOfRoundedRows) {
  StatsSnapshot snap = with_devices({{"cuda", 0.6e3}, {"cuda", 0.6e3}});
  snap.total_hashrate_hs = 1.2e3;
  const auto doc = nlohmann::json::parse(hiveos_document(snap));
  EXPECT_EQ("[1,1]", doc["hs"].dump());
  EXPECT_EQ(1u, doc["total_khs"].get<std::uint64_t>());
}

// The match is exact in case and spaces: "OpenCL" and "opencl " with a trailing space both land in
// the cuda group, and so does "CPU".
TEST(BackendSplit, OpenclExactlyCpuNowhereAnythingElseCuda) {
  const struct {
    const char* backend;
    BackendGroup group;
  } cases[] = {
      {"opencl", BackendGroup::opencl}, {"cuda", BackendGroup::cuda},
      {"OpenCL", BackendGroup::cuda},   {"opencl ", BackendGroup::cuda},
      {"", BackendGroup::cuda},         {"vulkan", BackendGroup::cuda},
      {"cpu", BackendGroup::none},      {"CPU", BackendGroup::cuda},
  };
  for (const auto& c : cases) EXPECT_EQ(c.group, backend_group(c.backend)) << c.backend;
}

// 0.004 + 0.004 = 0.008 is written 0.01, whereas rounding each row first would give 0. The 500 of
// the cpu row shows up in neither back end.
TEST(BackendSplit, SumsRawRatesThenRoundsAndKeepsBothBackEnds) {
  const auto doc = nlohmann::json::parse(backends_document(
      with_devices({{"opencl", 0.004}, {"cpu", 500.0}, {"opencl", 0.004}, {"OpenCL", 1.0}})));
  const auto& backends = doc["backends"];
  ASSERT_EQ(2u, backends.size());
  EXPECT_EQ("cuda", backends[0]["type"]);
  EXPECT_EQ("opencl", backends[1]["type"]);
  EXPECT_EQ("[1.0,1.0,1.0]", backends[0]["hashrate"].dump());
  EXPECT_EQ("[0.01,0.01,0.01]", backends[1]["hashrate"].dump());
  // The index is the device's place in the whole report: the "OpenCL" row is the fourth, hence 3,
  // though it is the first thread of its back end.
  EXPECT_EQ(3u, backends[0]["threads"][0]["index"].get<std::uint64_t>());
  EXPECT_EQ(2u, backends[1]["threads"].size());

  // A CPU-only run enables neither GPU back end.
  const auto cpu_only = nlohmann::json::parse(backends_document(with_devices({{"cpu", 9.0}})));
  for (const auto& backend : cpu_only["backends"]) {
    EXPECT_FALSE(backend["enabled"].get<bool>());
    EXPECT_TRUE(backend["threads"].empty());
  }
}

// A failed GPU reads apart from an idle one where the document's fields allow
// it: a null rate in the native document. The documents of fixed format are
// unchanged by it.
TEST(FailedDevice, NullRateInTheNativeDocumentOnly) {
  // Both snapshots have the same rates of 0.0 and differ only in the flag, so any difference in a
  // document comes from `failed`.
  StatsSnapshot idle = with_devices({{"cuda", 0.0}, {"opencl", 0.0}});
  StatsSnapshot failed = idle;
  failed.devices[1].failed = true;

  // The ordered type keeps the keys as written; the plain one sorts them, and the comparison of
  // `keys` below would miss a changed order.
  const auto stats = nlohmann::ordered_json::parse(stats_document(failed));
  EXPECT_EQ("0.0", stats["devices"][0]["hashrate_hs"].dump());
  EXPECT_TRUE(stats["devices"][1]["hashrate_hs"].is_null());
  const auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
  };
  EXPECT_EQ(keys(stats["devices"][0]), keys(stats["devices"][1]));
  std::string shown = stats_document(failed);
  const std::string null_rate = "\"hashrate_hs\":null";
  // Puts the idle rate back into the text, after which the two documents must match byte for byte.
  // If the null rate is not found, `replace` throws and the test fails.
  shown.replace(shown.find(null_rate), null_rate.size(), "\"hashrate_hs\":0.0");
  EXPECT_EQ(stats_document(idle), shown);  // nothing else changes

  for (const auto document : {hiveos_document, mmpos_document, summary_document, threads_document,
                              backends_document, health_document}) {
    EXPECT_EQ(document(idle), document(failed));
  }
}

// A third needs 16 digits to read back to the same double, which shows that the value does not
// pass through the two-decimal rounding.
TEST(SummaryDocument, DifficultyIsWrittenUnroundedZeroWhenAbsentNullWhenNotFinite) {
  const struct {
    std::optional<double> difficulty;
    const char* text;
  } cases[] = {
      {0.5, "0.5"}, {std::nullopt, "0.0"}, {kNaN, "null"}, {1.0 / 3, "0.3333333333333333"}};
  for (const auto& c : cases) {
    StatsSnapshot snap;
    snap.difficulty = c.difficulty;
    const auto doc = nlohmann::json::parse(summary_document(snap));
    EXPECT_EQ(c.text, doc["results"]["diff_current"].dump());
  }
}

// Golden bodies: each route's document for the fixed report and for a fresh
// state. DROVIK_UPDATE_GOLDEN=1 rewrites them; review the diff before committing.
std::string golden_path(const std::string& name) {
  return std::string(DROVIK_API_GOLDEN_DIR) + "/" + name;
}

void expect_golden(const std::string& name, const std::string& body) {
  // Only the variable's presence is tested, so setting it to 0 or to nothing rewrites the files
  // too. Nothing is compared in that mode.
  if (std::getenv("DROVIK_UPDATE_GOLDEN")) {
    std::ofstream(golden_path(name), std::ios::binary) << body;
    return;
  }
  std::ifstream in(golden_path(name), std::ios::binary);
  // A failed ASSERT leaves this helper only; the calling loop goes on to the next route, so one
  // run reports every missing file.
  ASSERT_TRUE(in) << "missing " << name;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(expected.str(), body) << name;
}

struct RouteGolden {
  const char* path;
  const char* file;
};
// Paths that share a file must answer identical bodies: three routes are held to summary.json and
// two to health.json. When rewriting, the last of them decides what the file holds.
constexpr RouteGolden kRouteGolden[] = {
    {"/", "summary.json"},
    {"/health", "health.json"},
    {"/1/summary", "summary.json"},
    {"/1/threads", "threads.json"},
    {"/2/summary", "summary.json"},
    {"/2/backends", "backends.json"},
    {"/drovik/v1/health", "health.json"},
    {"/drovik/v1/stats", "stats.json"},
    {"/drovik/v1/hiveos", "hiveos.json"},
    {"/drovik/v1/mmpos", "mmpos.json"},
};

// The parameter says whether a report is stored before the routes are asked.
class GoldenTest : public ::testing::TestWithParam<bool> {};

TEST_P(GoldenTest, EveryRouteAnswersTheGoldenBody) {
  const bool with_report = GetParam();
  auto clocks = std::make_shared<ManualClocks>(kStartUnix);
  ApiRouterState router{std::nullopt, new_api_state(fixed_info(), ManualClocks::of(clocks))};
  // The state is created at `kStartUnix` and asked 40 s later. The report is dated 30 s after the
  // start, so it is 10 s old in every document.
  clocks->advance(std::chrono::seconds(40));
  if (with_report) router.state->store_report(fixed_report(kStartUnix + 30));
  // Picks the set of files: "/health" is compared with report_health.json or fresh_health.json.
  const std::string prefix = with_report ? "report_" : "fresh_";
  for (const auto& route : kRouteGolden) {
    const ApiHandler handler = find_route(route.path);
    ASSERT_NE(nullptr, handler) << route.path;
    const ApiReply reply = handler(router, ApiRequest{false, route.path, {}});
    EXPECT_EQ(200u, reply.status) << route.path;
    EXPECT_EQ("application/json", reply.content_type) << route.path;
    EXPECT_TRUE(nlohmann::json::accept(reply.body)) << route.path;
    expect_golden(prefix + route.file, reply.body);
  }
}

// Runs the test once without and once with the report, under the name endings Fresh and Fixed.
INSTANTIATE_TEST_SUITE_P(Reports, GoldenTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fixed" : "Fresh"; });

}  // namespace
}  // namespace drovik::api

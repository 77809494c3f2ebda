/*
 * Checks what the program tells at start-up: how a percent is written, which devfee applies to a
 * URL, the banner's rows, and what follows when no GPU worker exists. The banner tests fill the
 * fixture's options and inputs, then call print(), which sends head and tail through the capturing
 * logger and hands back the rows. Rows are compared as exact text, so spacing and order count.
 */
#include "main/banner.h"

#include <gtest/gtest.h>

#include <string_view>

#include "build_settings/build_settings.h"
#include "support/capture_logger.h"

namespace drovik::startup {
namespace {

TEST(FormatPercent, TwoDecimalsWithoutTrailingZeros) {
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1%"},   {1.5f, "1.5%"}, {0.25f, "0.25%"},  {10.0f, "10%"},
      {2.999f, "3%"}, {0.0f, "0%"},   {0.125f, "0.12%"}, {100.0f, "100%"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text, format_percent(value)) << value;
}

TEST(DevfeePercent, PoolPercentForStratumElseTheDirectNodePercentWhenSet) {
  struct Case {
    float pool;
    float solo;
    const char* url;
    float expected;
  };
  const Case cases[] = {
      {1.5f, 2.0f, "stratum+tcp://pool:3333", 1.5f},
      {1.5f, 2.0f, "grpc://node:16110", 2.0f},
      {1.5f, 0.0f, "grpc://node:16110", 1.5f},
      {1.5f, 2.0f, "rpc://node:8080/json_rpc", 2.0f},
      {1.5f, 2.0f, "node:16110", 2.0f},
      {1.5f, 2.0f, "stratum://pool:3333", 2.0f},
  };
  for (const auto& c : cases) {
    DevfeePlan plan;
    plan.devfee_percent = c.pool;
    plan.devfee_solo_percent = c.solo;
    EXPECT_EQ(c.expected, devfee_percent_for_url(plan, c.url)) << c.url;
  }
}

class BannerTest : public ::testing::Test {
 protected:
  std::vector<std::string> print() {
    // The inputs hold a pointer to the options, so it is set here and later changes to the options
    // still show.
    in.options = &options;
    print_banner_head(in);
    print_banner_tail(in);
    std::vector<std::string> out;
    for (const auto& l : logger.lines()) {
      // Keeps Info and the more severe levels, so warnings stay in the list in their printed
      // place.
      if (static_cast<int>(l.level) <= static_cast<int>(log::Level::Info)) out.push_back(l.message);
    }
    return out;
  }
  testing::CaptureLogger logger;
  cli::CliOptions options;
  BannerInputs in;
};

// Fills every optional input so that each row appears. The stratum URL selects 1.5% over the solo
// 2%, and the worker count of 3 shows up twice, in its own row and in the plugin line after the
// closing rule.
TEST_F(BannerTest, AllRowsInOrder) {
  const std::string rule(81, '=');
  options.mining_address = "cap:abc";
  options.resolved_url = "stratum+tcp://pool:3333";
  options.worker = "rig7";
  in.algorithm = "capstash";
  in.autotune_notes = {{log::Level::Info, "Keeping existing cache"}, {log::Level::Debug, "hidden"}};
  in.settings_notes = {{log::Level::Warn, "a warning"}};
  in.unknown_flags = {"--foo", "-x"};
  in.api = {"127.0.0.1", std::nullopt, 42330, true};
  in.cuda_chosen = true;
  DevfeePlan plan;
  plan.devfee_percent = 1.5f;
  plan.devfee_solo_percent = 2.0f;
  plan.devfee_addresses = {"cap:devaddress"};
  plan.devfee_worker = "fee";
  in.devfee = plan;
  in.gpu_worker_count = 3;
  const std::vector<std::string> expected = {
      rule,
      "                 drovik GPU-Miner 1.0.91",
      "WEB",
      " Mining for: cap:abc",
      " Pool/Node: stratum+tcp://pool:3333",
      " Keeping existing cache",
      " Algorithm: capstash",
      " Devfee: 1.5%",
      " GPU Mining: Enabled",
      " CUDA Enabled: true",
      " OpenCL Enabled: false",
      " Worker label: rig7",
      " HTTP API: Enabled on 127.0.0.1:42330",
      " Auto-update Enabled: false",
      " a warning",
      " Ignoring unknown flag \"--foo\"",
      " Ignoring unknown flag \"-x\"",
      " CUDA sync mode: blocking",
      " GPU worker count: 3",
      rule,
      "Plugins found 3 workers",
  };
  auto lines = print();
  // Stops the test before lines[2] is read from a list that is too short.
  ASSERT_GT(lines.size(), 2u);
  // Only the indent and the scheme are checked, as rfind from position 0 is a prefix test. The row
  // is then replaced by a fixed word so the whole list can be compared.
  EXPECT_EQ(0u, lines[2].rfind(std::string(17, ' ') + "https://", 0)) << lines[2];
  lines[2] = "WEB";  // a setting of the build
  EXPECT_EQ(expected, lines);
  // print() returns text without levels, so the level of a flag's row is checked on the logger
  // itself.
  EXPECT_TRUE(logger.contains(log::Level::Warn, " Ignoring unknown flag \"-x\""));
}

// A worker of blanks counts as none, a devfee plan without address and worker gives no row despite
// its 1%, and cuda_disable wins over cuda_chosen. The other rows stay and show an empty or
// disabled state.
TEST_F(BannerTest, OptionalRowsLeftOut) {
  options.resolved_url = "grpc://node:16110";
  options.worker = "   ";
  options.cuda_disable = true;
  in.algorithm = "capstash";
  in.cuda_chosen = true;
  DevfeePlan inactive;
  inactive.devfee_percent = 1.0f;  // no address, no worker
  in.devfee = inactive;
  const auto lines = print();
  for (const auto& l : lines) {
    EXPECT_EQ(std::string::npos, l.find("Devfee")) << l;
    EXPECT_EQ(std::string::npos, l.find("Worker label")) << l;
    EXPECT_EQ(std::string::npos, l.find("CUDA sync")) << l;
  }
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), " Mining for: "));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), " HTTP API: Disabled"));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), " CUDA Enabled: false"));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), " GPU Mining: Disabled"));
}

// The password holds a slash, so cutting the user part at the first "/" would leave "cret@" in the
// row. Searching for "cret" finds such a remainder in any row.
TEST_F(BannerTest, NodeUrlWithoutCredentials) {
  options.resolved_url = "rpc://capuser:s3/cret@127.0.0.1:8332/";
  in.algorithm = "capstash";
  const auto lines = print();
  EXPECT_NE(lines.end(),
            std::find(lines.begin(), lines.end(), " Pool/Node: rpc://127.0.0.1:8332/"));
  for (const auto& l : lines) EXPECT_EQ(std::string::npos, l.find("cret")) << l;
}

TEST_F(BannerTest, CommandLineTextIsEscaped) {
  options.mining_address = "cap:abc\n[00:00:00] [INFO] forged";
  options.resolved_url = "stratum+tcp://pool:3333/rig\x1b[2J";
  options.worker = "rig\x1b]0;title\x07\u202e";
  in.algorithm = "capstash";
  const auto lines = print();
  for (const char* shown :
       {" Mining for: cap:abc\\n[00:00:00] [INFO] forged",
        " Pool/Node: stratum+tcp://pool:3333/rig\\x1b[2J",
        " Worker label: rig\\x1b]0;title\\x07\\u{202e}"}) {
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), shown)) << shown;
  }
  for (const auto& l : lines) {
    EXPECT_EQ(std::string::npos, l.find_first_of("\n\x1b\x07")) << l;
  }
}

// The address a build shows unless a release sets its own cannot resolve, so
// no one else can put a page there.
TEST(BannerWebAddress, DefaultCannotResolve) {
#ifndef DROVIK_DEFAULT_WEB_ADDRESS
  // The skip also returns from the test, so the checks below run only when the macro is defined.
  GTEST_SKIP() << "this build sets its own web address";
#endif
  std::string_view host = build_settings::kWebAddress;
  ASSERT_TRUE(host.starts_with("https://"));
  host.remove_prefix(8);
  host = host.substr(0, host.find('/'));
  EXPECT_TRUE(host.ends_with(".invalid")) << host;
}

// One logger spans all three calls, so the message list also proves that Continue logs nothing:
// the fallback gives one line, the stop three. The algorithm matters only while no GPU worker is
// counted, as memhash continues once the count is 1.
TEST(GpuWorkerRule, CapstashFallsBackOthersStop) {
  testing::CaptureLogger logger;
  cli::CliOptions options;
  options.cuda_disable = true;
  BannerInputs in;
  in.options = &options;
  in.algorithm = "capstash";
  EXPECT_EQ(GpuRule::CpuFallback, apply_gpu_worker_rule(in, {}));
  in.algorithm = "memhash";
  EXPECT_EQ(GpuRule::NoWorkers, apply_gpu_worker_rule(in, {"vecnocuda.so", "vecnoopencl.so"}));
  in.gpu_worker_count = 1;
  EXPECT_EQ(GpuRule::Continue, apply_gpu_worker_rule(in, {}));
  std::vector<std::string> messages;
  for (const auto& l : logger.lines()) messages.push_back(l.message);
  EXPECT_EQ((std::vector<std::string>{
                "No CapStash GPU workers found; falling back to CPU workers",
                "No GPU workers specified. Please enable CUDA/OpenCL or check plugin loading.",
                "CUDA disable: true, OpenCL AMD disable: false",
                "Plugins detected: [\"vecnocuda.so\", \"vecnoopencl.so\"]"}),
            messages);
}

}  // namespace
}  // namespace drovik::startup

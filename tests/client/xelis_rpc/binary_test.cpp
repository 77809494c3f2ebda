// The real program against the Beast node: a copy of drovik beside the CPU
// test back end mines the node's work until the node receives a block.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <optional>

#include "client/xelis_rpc/client.h"
#include "common/text.h"
#include "platform/child_process.h"
#include "plugins/module_folder.h"
#include "pow/xelishash.h"
#include "support/drovik_binary.h"
#include "support/fake_xelis_node.h"
#include "support/flooded_run.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

struct NodeCase {
  const char* name;
  testing::XelisNodeFraming framing;
};

void PrintTo(const NodeCase& c, std::ostream* out) {
  *out << c.name;
}

class XelisBinary : public ::testing::TestWithParam<NodeCase> {};

// However the node frames its messages, the program mines its work.
TEST_P(XelisBinary, MinesTheNodeWorkUntilABlockArrives) {
  testing::FakeXelisNode node;
  testing::XelisNodeScript script;
  script.miner_work = testing::xelis_miner_work(3);
  script.difficulty = "4";  // one hash in four meets it
  node.set_script(script);
  const testing::XelisNodeFraming framing = GetParam().framing;
  node.set_framing(framing);

  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend("xelisopencl.so");

  platform::SpawnOptions options;
  options.capture_output = true;
  options.env = {{"NO_COLOR", "1"},
                 {"DROVIK_AUTOUPDATE_DISABLE", "1"},
                 {test_backend::kConfigVariable, std::nullopt}};
  auto child =
      platform::ChildProcess::spawn({program.string(), "--cuda-disable", "--algo", "xelishash",
                                     "--url", node.url(), "--user", "xel:payaddress"},
                                    options);
  ASSERT_TRUE(child) << child.error().message;

  const bool submitted = node.wait_for("submit_block", 1, testing::kPatience);
  auto out = testing::stop_child(*child, SIGTERM);
  const std::string log = out ? out->out + out->err : std::string();
  ASSERT_TRUE(submitted) << log;
  EXPECT_TRUE(testing::ended_with(0, out));
  if (framing.fragment_bytes > 0) {
    EXPECT_GT(node.pongs(), 0) << log;
  }
  if (framing.pushes > 0) {
    // Each of the two connections (fetches, submits) tells of the first
    // message it skips; the rest are counted, written at the latest as the
    // program ends.
    const std::size_t full = testing::lines_with(log, "Skipping a Xelis RPC message");
    const std::size_t counts =
        testing::lines_with(log, "Skipped Xelis RPC messages that answer no pending request: ");
    EXPECT_GE(full, 1u) << log;
    EXPECT_LE(full, 2u) << log;
    EXPECT_GE(counts, 1u) << log;
    EXPECT_EQ(log.find("ERROR"), log.npos) << log;
  }

  const auto templates = node.received("get_block_template");
  ASSERT_FALSE(templates.empty());
  EXPECT_EQ("xel:payaddress", templates[0]["params"]["address"]);
  const auto block = node.received("submit_block")[0]["params"];
  EXPECT_EQ(script.template_text, block["block_template"]);
  const std::string work_hex = block["miner_work"];
  pow::XelisInput work{};
  ASSERT_TRUE(from_hex(work_hex, work.data(), work.size()));
  // Only the nonce differs from the node's work, and the hash meets the target.
  EXPECT_EQ(script.miner_work.substr(0, 80), work_hex.substr(0, 80));
  EXPECT_EQ(script.miner_work.substr(96), work_hex.substr(96));
  const auto target = client::xelis_rpc::xelis_target(4);
  ASSERT_TRUE(target);
  EXPECT_TRUE(pow::meets_target(pow::u256_from_be_chunks(pow::xelishash_v3(work)), *target));
}

INSTANTIATE_TEST_SUITE_P(Framings, XelisBinary,
                         ::testing::Values(NodeCase{"whole", {}}, NodeCase{"fragments", {7, 0}},
                                           NodeCase{"pushes_in_fragments", {7, 3}}),
                         [](const ::testing::TestParamInfo<NodeCase>& info) {
                           return std::string(info.param.name);
                         });

// An answer nesting 7.5 million arrays in 15 MiB, within the frame bound: the
// program read it whole into a tree of more than a gigabyte. It is refused
// with a line naming the bound, the session is made again, the program stays
// small, and one Ctrl-C ends it cleanly.
TEST(XelisBinaryHostile, ADeeplyNestedAnswerIsRefusedWithALine) {
  constexpr std::size_t kDepth = 15 << 19;
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  testing::FakeXelisNode node;
  node.set_responder(
      [&nested](const nlohmann::json&) { return std::optional<std::string>(nested); });
  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend("xelisopencl.so");
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto child = testing::spawn_logged(
      program,
      {"--cuda-disable", "--algo", "xelishash", "--url", node.url(), "--user", "xel:payaddress"},
      log_file, test::backend_run_options());
  ASSERT_TRUE(child) << child.error().message;
  const std::string line =
      "Invalid Xelis RPC JSON response for get_block_template: more than 64 levels of nesting";
  const auto log = [&] { return testing::strip_styles(testing::file_text(log_file)); };
  // The second request is the session made again, after the failure's line.
  const bool again = node.wait_for("get_block_template", 2, testing::kPatience) &&
                     testing::eventually([&] { return log().find(line) != std::string::npos; });
  const auto peak_kb = testing::peak_rss_kb(child->id());
  const auto ended = testing::stop_child(*child, SIGINT);
  const std::string output = log();
  const std::string shown = output.substr(0, 20'000);
  ASSERT_TRUE(again) << shown;
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, shown));
  for (const auto& text : testing::lines_holding(output, "[ERROR]")) {
    EXPECT_NE(text.find(line), std::string::npos) << text.substr(0, 2'000);
    EXPECT_LE(text.size(), 1'000u);
  }
  ASSERT_TRUE(peak_kb);
  if (!testing::kAddressSanitizer) {
    EXPECT_LT(*peak_kb, 256u * 1024) << *peak_kb / 1024 << " MiB";
  }
}

// A node whose template text is 15.8 MiB (within the message bound), new at
// every answer, at difficulty 1, so that every hash the test back end (the
// GPU here) checks is a block: the job, each block found and each
// submission share that one text, written straight into each request. The
// program stays within the resident memory bound, its blocks reach the node
// whole, and one SIGINT ends it with 0; under an address-space limit of 512
// MiB as well.
class XelisBinaryLargeTemplates : public ::testing::TestWithParam<std::optional<std::uint64_t>> {};

TEST_P(XelisBinaryLargeTemplates, EveryHashABlockStaysSmallAndEndsCleanly) {
  const auto address_space = GetParam();
  // The sanitizers' shadow memory alone takes terabytes of addresses.
  if (address_space && testing::kAddressSanitizer)
    GTEST_SKIP() << "no address-space limit beside AddressSanitizer";
  // 15.8 MiB; beside AddressSanitizer, where memory is not measured, 1 MiB:
  // unoptimised, the node and the program would take longer than a call's
  // time limit over each.
  constexpr std::size_t kTemplateBytes = testing::kAddressSanitizer ? 1 << 20 : 16'567'500;
  std::string template_text(kTemplateBytes, 'c');
  testing::FloodCounts counts;
  testing::FakeXelisNode node;
  node.keep_requests(false);
  node.set_responder([&](const nlohmann::json& request) -> std::optional<std::string> {
    const std::string method = request.value("method", "");
    if (method == "get_block_template") {
      // A new template and work each time.
      const int n = ++counts.templates;
      std::string text = template_text;
      text.replace(0, 8, fmt::format("{:08x}", n));
      return fmt::format(R"({{"template":"{}","difficulty":"1","height":{},"algorithm":"xel/v3"}})",
                         text, n);
    }
    if (method == "get_miner_work") {
      return fmt::format(
          R"({{"miner_work":"{}","algorithm":"xel/v3"}})",
          testing::xelis_miner_work(static_cast<std::uint8_t>(counts.templates.load())));
    }
    if (method == "submit_block") {
      const auto& params = request.at("params");
      const bool whole = params.value("block_template", "").size() == kTemplateBytes;
      ++(whole ? counts.blocks : counts.cut_blocks);
      return std::string("true");
    }
    return std::string("null");
  });

  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend("xelisopencl.so");
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto child = testing::spawn_limited(
      program,
      {"--cuda-disable", "--algo", "xelishash", "--url", node.url(), "--user", "xel:payaddress"},
      log_file, test::backend_run_options(), address_space);
  ASSERT_TRUE(child) << child.error().message;
  testing::expect_flood_handled(*child, log_file, counts, 4, 8);
}

INSTANTIATE_TEST_SUITE_P(Limits, XelisBinaryLargeTemplates,
                         ::testing::Values(std::nullopt, std::uint64_t{512} << 20),
                         [](const ::testing::TestParamInfo<std::optional<std::uint64_t>>& info) {
                           return std::string(info.param ? "AddressSpaceOf512MiB" : "NoLimit");
                         });

}  // namespace
}  // namespace drovik

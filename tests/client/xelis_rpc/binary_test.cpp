// The real program against the Beast node: a copy of drovik beside the CPU
// test back end mines the node's work until the node receives a block.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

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
#include "support/wire_records.h"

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

// Under an address-space limit of 512 MiB (prlimit --as) the session mines
// until its block reaches the node, and one Ctrl-C ends the program with 0:
// it reserved far more (threads' stacks, malloc's arenas).
TEST(XelisBinaryLimits, MinesUnderAnAddressLimitOf512MiB) {
  if (!testing::kAddressLimitsHold) GTEST_SKIP() << "a sanitizer's shadow memory";
  testing::FakeXelisNode node;
  testing::XelisNodeScript script;
  script.miner_work = testing::xelis_miner_work(3);
  script.difficulty = "4";  // one hash in four meets it
  node.set_script(script);
  test::ModuleFolder folder;
  const auto program = folder.path() / "drovik";
  std::filesystem::copy_file(testing::drovik_binary(), program);
  folder.add("xelisopencl.so");
  auto child = platform::ChildProcess::spawn(
      testing::under_address_limit(
          512u << 20, {program.string(), "--cuda-disable", "--algo", "xelishash", "--url",
                       node.url(), "--user", "xel:payaddress"}),
      test::backend_run_options());
  ASSERT_TRUE(child) << child.error().message;
  const bool submitted = node.wait_for("submit_block", 1, testing::kPatience);
  testing::record_address_space(child->id());
  auto out = testing::stop_child(*child, SIGINT);
  ASSERT_TRUE(submitted) << (out ? out->out + out->err : std::string());
  EXPECT_TRUE(testing::ended_with(0, out));
}

// An answer within the frame bound that the program must not take whole.
struct HostileNodeAnswer {
  const char* name;
  std::string (*answer)();
  const char* line;  // what the ERROR line says
};

void PrintTo(const HostileNodeAnswer& c, std::ostream* out) {
  *out << c.name;
}

class XelisBinaryHostile : public ::testing::TestWithParam<HostileNodeAnswer> {};

// Each is refused with a line naming what was refused and where, the session
// is made again, the program stays small, and one Ctrl-C ends it cleanly.
TEST_P(XelisBinaryHostile, IsRefusedWithALine) {
  const std::string answer = GetParam().answer();
  testing::FakeXelisNode node;
  node.set_responder(
      [&answer](const nlohmann::json&) { return std::optional<std::string>(answer); });
  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend("xelisopencl.so");
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto child = testing::spawn_logged(
      program,
      {"--cuda-disable", "--algo", "xelishash", "--url", node.url(), "--user", "xel:payaddress"},
      log_file, test::backend_run_options());
  ASSERT_TRUE(child) << child.error().message;
  const std::string line = GetParam().line;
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

INSTANTIATE_TEST_SUITE_P(
    Kinds, XelisBinaryHostile,
    ::testing::Values(
        // 7.5 million arrays in 15 MiB: read whole, a tree of more than a
        // gigabyte.
        HostileNodeAnswer{
            "DeeplyNested",
            [] {
              constexpr std::size_t kDepth = 15 << 19;
              return testing::repeated("[", kDepth) + testing::repeated("]", kDepth);
            },
            "Invalid Xelis RPC JSON response for get_block_template: more than 64 levels of "
            "nesting"},
        // A wrong byte after 16 MB of line feeds: the reader's error quoted
        // them all, eight bytes each, several times over.
        HostileNodeAnswer{
            "WrongByteAfterALongRun",
            [] { return "[" + testing::repeated("\n", 16'777'000) + "x"; },
            "Invalid Xelis RPC JSON response for get_block_template: "
            "[json.exception.parse_error.101] parse error at line 16777001, column 1: syntax "
            "error while parsing value - invalid literal; last read: "
            "'\xE2\x80\xA6<U+000A><U+000A><U+000A><U+000A><U+000A><U+000A><U+000A><U+000A>"
            "<U+000A><U+000A><U+000A><U+000A><U+000A><U+000A><U+000A>x'"}),
    [](const ::testing::TestParamInfo<HostileNodeAnswer>& info) {
      return std::string(info.param.name);
    });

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
  if (address_space && !testing::kAddressLimitsHold)
    GTEST_SKIP() << "a sanitizer's shadow memory";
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

// Each connection makes the GPU worker's thread anew. Eleven sessions, each
// with blocks found (and checked on that thread) and each cut by the node: the
// program's resident memory at the end of the eleventh, after ten reconnects,
// is within 1.5 MiB of that at the end of the second, after the first (each
// session used to leave one more XelisHash scratchpad of 531 KiB behind).
TEST(XelisBinaryReconnects, ResidentMemoryStaysFlatOverTenReconnectsWithBlocks) {
  // Ten reconnect pauses of the program's ten seconds, for a bound that does
  // not hold where freed memory is kept in quarantine or shadowed.
  if (!testing::kResidentBoundsHold) GTEST_SKIP() << "a sanitizer's quarantine or shadow memory";
  constexpr int kSessions = 11;
  constexpr int kBlocksPerSession = 3;
  std::mutex mutex;
  std::atomic<int> pid{0};
  bool session_open = false;
  int blocks_in_session = 0;
  std::atomic<std::uint64_t> blocks{0};
  std::vector<std::uint64_t> resident_at_cut;  // kB, one per session
  testing::FakeXelisNode node;
  node.set_responder([&](const nlohmann::json& request) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    const std::string method = request.value("method", "");
    if (method == "submit_block") {
      // Blocks a session submits while it ends count for none.
      if (session_open) ++blocks_in_session;
      ++blocks;
      return std::string("true");
    }
    if (method == "get_miner_work")
      return R"({"miner_work":")" + testing::xelis_miner_work(3) + "\"}";
    if (session_open && blocks_in_session >= kBlocksPerSession) {
      // The session has found and checked its blocks: cut it, as a node
      // that goes away would, with its GPU thread still there.
      resident_at_cut.push_back(testing::resident_kb(pid).value_or(0));
      session_open = false;
      blocks_in_session = 0;
      return std::nullopt;
    }
    session_open = true;
    return std::string(R"({"template":"tpl-1","difficulty":"4","height":7})");
  });

  test::ModuleFolder folder;
  const auto program = folder.path() / "drovik";
  std::filesystem::copy_file(testing::drovik_binary(), program);
  folder.add("xelisopencl.so");
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto options = test::backend_run_options();
  for (auto& [name, value] : options.env) {
    if (name == test_backend::kConfigVariable) value = "nonces=16";  // four blocks a batch
  }
  auto child = testing::spawn_logged(
      program,
      {"--cuda-disable", "--algo", "xelishash", "--url", node.url(), "--user", "xel:payaddress"},
      log_file, options);
  ASSERT_TRUE(child) << child.error().message;
  pid = child->id();
  const auto cuts = [&] {
    std::lock_guard lock(mutex);
    return resident_at_cut.size();
  };
  // Each session waits out the program's reconnect pause: only a hang (no
  // block for the tests' patience) fails the wait.
  const bool all_cut = testing::eventually_progressing(
      [&] { return cuts() >= static_cast<std::size_t>(kSessions); },
      [&] { return blocks.load() + cuts(); }, testing::kPatience, 100ms);
  const auto ended = testing::stop_child(*child, SIGINT);
  const std::string output = testing::strip_styles(testing::file_text(log_file));
  const std::string shown = output.substr(0, 20'000);
  ASSERT_TRUE(all_cut) << shown;
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, shown));
  std::lock_guard lock(mutex);
  ASSERT_GE(resident_at_cut.size(), static_cast<std::size_t>(kSessions));
  std::string figures;
  for (const auto kb : resident_at_cut) figures += std::to_string(kb) + " ";
  RecordProperty("resident_kb_at_each_cut", figures);
  const std::uint64_t first = resident_at_cut[1];
  const std::uint64_t tenth = resident_at_cut[kSessions - 1];
  ASSERT_GT(first, 0u) << figures;
  EXPECT_LE(tenth, first + 1536) << "kB at each cut: " << figures;
}

}  // namespace
}  // namespace drovik

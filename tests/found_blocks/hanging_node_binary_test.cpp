// The real program mining CapStash on its GPU path (the CPU test back end as
// its OpenCL plug-in) against a node whose template every hash meets and that
// hangs after its first blocks, its block path first and its template path
// a few seconds later: it reads every request, answers none and keeps the
// connection open. The submit task waits out its call limit, the
// found-share channel fills and the worker waits in its send; the template
// fetch runs out of time, the session ends and the miner closes on the finds
// still waiting. No find goes without a trace: each one is a block the node
// answered, or one the program names or counts as not delivered. The same
// holds against a node that answers every block when a stop comes while the
// back end has a batch under way.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/module_folder.h"
#include "support/capstash_template.h"
#include "support/drovik_binary.h"
#include "support/eventually.h"
#include "support/http_test_server.h"

namespace drovik {
namespace {

// A CapStash node whose template every hash meets. It takes and answers the
// first `kAnswered` distinct blocks; from the next submission on its block
// path hangs, and its template path does after `kTemplatesAfter` more
// template answers, as a node stuck on a block soon is on everything: each
// request is then read and left unanswered on its open connection until the
// node goes. Those answers, one a second, put the session's end (its fetch's
// call limit) about halfway between two ends of the submit task's calls, so
// that the miner closes while its worker waits in its send, not while it
// hashes the batch after a call ended. Thread-safe.
class HangingCapstashNode {
 public:
  static constexpr std::size_t kAnswered = 2;
  static constexpr std::size_t kTemplatesAfter = 7;
  // As `answered`: it takes every block and never hangs.
  static constexpr std::size_t kNever = SIZE_MAX;

  // It hangs after `answered` distinct blocks.
  explicit HangingCapstashNode(std::size_t answered = kAnswered) : answered_limit_(answered) {
    server_.answer("/", [this](const std::string& body) { return answer(body); });
  }

  std::uint16_t port() const { return server_.port(); }
  // Distinct blocks the node took and answered.
  std::size_t answered_blocks() const {
    std::lock_guard lock(mutex_);
    return answered_.size();
  }
  // Distinct blocks it read while hanging, and template requests it left
  // unanswered.
  std::size_t unanswered_blocks() const {
    std::lock_guard lock(mutex_);
    return unanswered_.size();
  }
  std::size_t unanswered_templates() const {
    std::lock_guard lock(mutex_);
    return unanswered_templates_;
  }

 private:
  testing::ScriptedResponse answer(const std::string& body) {
    const auto request = nlohmann::json::parse(body, nullptr, false);
    const bool submit = request.is_object() && request.value("method", "") == "submitblock";
    const std::string block =
        submit && request["params"].is_array() && request["params"][0].is_string()
            ? request["params"][0].get<std::string>()
            : std::string();
    testing::ScriptedResponse silence;
    silence.head_delay = std::chrono::hours(1);  // ended when the node goes
    std::lock_guard lock(mutex_);
    if (submit) {
      if (unanswered_.empty() &&
          (answered_.size() < answered_limit_ || answered_.contains(block))) {
        answered_.insert(block);
        return testing::respond(200, R"({"result":null,"error":null,"id":"1"})");
      }
      unanswered_.insert(block);
      return silence;
    }
    if (!unanswered_.empty() && templates_after_++ >= kTemplatesAfter) {
      ++unanswered_templates_;
      return silence;
    }
    return testing::respond(200, testing::easy_capstash_template_reply().dump());
  }

  const std::size_t answered_limit_;
  mutable std::mutex mutex_;
  std::set<std::string> answered_;    // block hex
  std::set<std::string> unanswered_;  // block hex
  std::size_t templates_after_ = 0;   // template requests since the first unanswered block
  std::size_t unanswered_templates_ = 0;
  // Last: its connection threads call `answer` until it is gone.
  testing::HttpTestServer server_;
};

// The candidate nonces the back end handed back, from its journal's
// "capstashopencl: candidates N" lines: against a target every hash meets,
// each one checked is a find, and the host checks one of a CapStash batch.
std::uint64_t candidates_handed_back(const std::vector<std::string>& journal) {
  constexpr std::string_view kCandidates = "capstashopencl: candidates ";
  std::uint64_t finds = 0;
  for (const auto& line : journal) {
    if (line.starts_with(kCandidates) &&
        std::strtoull(line.c_str() + kCandidates.size(), nullptr, 10) > 0)
      ++finds;
  }
  return finds;
}

// The blocks the program's WARN lines name or count as not reaching the
// node: the pending store's "CapStash block candidate H given up: reason"
// (one each) and "CapStash block candidates given up: N more in the last
// ...s; ..." (N), and any other line that tells of blocks "not delivered",
// one each or, in its count form ("...: N more in the last ..."), N.
std::uint64_t blocks_named_undelivered(std::string_view output) {
  constexpr std::string_view kMore = " more in the last ";
  std::uint64_t named = 0;
  for (const auto& line : testing::lines_holding(output, "[WARN]")) {
    const bool given_up = line.find("CapStash block candidate") != std::string::npos &&
                          line.find(" given up: ") != std::string::npos;
    if (!given_up && line.find(" not delivered") == std::string::npos) continue;
    const auto more = line.find(kMore);
    const auto count = more == std::string::npos ? std::string::npos : line.rfind(": ", more);
    named += count == std::string::npos ? 1 : std::strtoull(line.c_str() + count + 2, nullptr, 10);
  }
  return named;
}

// The program of `folder` mining CapStash at `port` on its GPU path, the test
// back end told `backend`, its output in `log_file`.
Expected<platform::ChildProcess> spawn_gpu_miner(test::ModuleFolder& folder, std::uint16_t port,
                                                 const std::string& backend,
                                                 const std::filesystem::path& log_file) {
  const auto program = folder.add_drovik_with_cpu_backend("capstashopencl.so");
  platform::SpawnOptions options = test::backend_run_options();
  options.env.push_back({test_backend::kConfigVariable, backend});
  return testing::spawn_logged(
      program,
      {"--cuda-disable", "--algo", "capstash", "--url", "rpc://127.0.0.1:" + std::to_string(port),
       "--user", "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32", "--rpc-user", "u", "--rpc-pass",
       "p"},
      log_file, std::move(options));
}

TEST(HangingNodeBinary, EveryFindIsDeliveredOrNamed) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  HangingCapstashNode node;
  test::ModuleFolder folder;
  const auto log_file = folder.path() / "drovik.log";
  // One GPU of one nonce a batch: a find a batch, few in all.
  auto drovik = spawn_gpu_miner(folder, node.port(), "gpus=1;nonces=1", log_file);
  ASSERT_TRUE(drovik) << drovik.error().message;
  const auto output = [&] { return testing::strip_styles(testing::file_text(log_file)); };

  // The session ends once its template fetch runs out of time (15 s); the
  // next one has asked the hanging node for a template, so its GPU workers
  // are up and a stop now is an orderly one. Only a hang reaches the limit.
  const bool ended = testing::eventually([&] {
    return node.unanswered_blocks() > 0 &&
           output().find("attempting to reconnect after") != std::string::npos;
  });
  const std::size_t templates_then = node.unanswered_templates();
  const bool reconnected =
      ended && testing::eventually([&] { return node.unanswered_templates() > templates_then; });
  const auto stopped = testing::stop_child(*drovik, SIGINT);
  const std::string text = output();
  ASSERT_TRUE(ended) << text;
  ASSERT_TRUE(reconnected) << text;
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_TRUE(testing::ended_with(0, stopped->status, text));

  const std::uint64_t finds = candidates_handed_back(folder.journal());
  const std::uint64_t delivered = node.answered_blocks();
  const std::uint64_t named = blocks_named_undelivered(text);
  RecordProperty("finds", std::to_string(finds));
  RecordProperty("delivered", std::to_string(delivered));
  RecordProperty("named_not_delivered", std::to_string(named));
  RecordProperty("warn_lines", std::to_string(testing::lines_with(text, "[WARN]")));
  EXPECT_EQ(HangingCapstashNode::kAnswered, delivered) << text;
  EXPECT_EQ(delivered, testing::lines_with(text, "] Block found: ")) << text;
  EXPECT_EQ(finds, delivered + named)
      << finds << " finds, " << delivered << " blocks the node answered, " << named
      << " named as not delivered; the node read " << node.unanswered_blocks() << " blocks and "
      << node.unanswered_templates() << " template requests it left unanswered\n"
      << text;
}

// The found blocks the program's lines tell of: one per "Block found" line,
// and those a count line adds ("Blocks found: 7 more in the last 30s; ...").
std::uint64_t blocks_told_found(std::string_view output) {
  constexpr std::string_view kMore = "Blocks found: ";
  std::uint64_t found = testing::lines_with(output, "] Block found: ");
  for (const auto& line : testing::lines_holding(output, kMore))
    found += std::strtoull(line.c_str() + line.find(kMore) + kMore.size(), nullptr, 10);
  return found;
}

// The same program against a node that takes every block, 4096 nonces a
// batch, stopped by SIGINT while a batch is under way: the back end holds the
// device's N-th sync until the program's log tells of the miner's close, so
// the batch returns after it. Every find of the run, that batch's too, is a
// block the program tells found or names as not delivered; earlier stops
// leave less in flight, later ones count their found blocks in count lines.
TEST(GpuStopBinary, TheBatchUnderWayAtAStopKeepsItsBlock) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  for (const int held_sync : {1, 2, 6, 20, 60}) {
    SCOPED_TRACE("held sync " + std::to_string(held_sync));
    HangingCapstashNode node(HangingCapstashNode::kNever);
    test::ModuleFolder folder;
    const auto log_file = folder.path() / "drovik.log";
    auto drovik =
        spawn_gpu_miner(folder, node.port(),
                        "gpus=1;nonces=4096;sync=hang;hang_from=" + std::to_string(held_sync) +
                            ";release_file=" + log_file.string() + ";release_text=Closing miner",
                        log_file);
    ASSERT_TRUE(drovik) << drovik.error().message;
    const auto output = [&] { return testing::strip_styles(testing::file_text(log_file)); };
    // The back end's batches are the program's progress.
    const bool holding = testing::eventually_progressing(
        [&] { return folder.journal_has("capstashopencl: sync hangs"); },
        [&] { return static_cast<std::uint64_t>(folder.journal().size()); });
    const auto stopped = testing::stop_child(*drovik, SIGINT);
    const std::string text = output();
    ASSERT_TRUE(holding) << text;
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_TRUE(testing::ended_with(0, stopped->status, text));

    // A find a batch, the held one's included; none launched after it.
    const std::uint64_t finds = candidates_handed_back(folder.journal());
    const std::uint64_t found = blocks_told_found(text);
    const std::uint64_t named = blocks_named_undelivered(text);
    const std::string stop = "stop" + std::to_string(held_sync);
    RecordProperty(stop + "_finds", std::to_string(finds));
    RecordProperty(stop + "_found", std::to_string(found));
    RecordProperty(stop + "_named_not_delivered", std::to_string(named));
    RecordProperty(stop + "_node_blocks", std::to_string(node.answered_blocks()));
    EXPECT_EQ(static_cast<std::uint64_t>(held_sync), finds) << text;
    EXPECT_EQ(finds, found + named)
        << finds << " finds, " << found << " told found, " << named << " named as not delivered\n"
        << text;
    EXPECT_EQ(0u, testing::lines_with(text, "[ERROR]")) << text;
  }
}

}  // namespace
}  // namespace drovik

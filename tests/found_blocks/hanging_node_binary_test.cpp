// The real program mining CapStash on its GPU path (the CPU test back end as
// its OpenCL plug-in) against a node whose template every hash meets and that
// hangs after its first blocks, its block path first and its template path
// a few seconds later: it reads every request, answers none and keeps the
// connection open. The submit task waits out its call limit, the
// found-share channel fills and the worker waits in its send; the template
// fetch runs out of time, the session ends and the miner closes on the finds
// still waiting. No find goes without a trace: each one is a block the node
// answered, or one the program names or counts as not delivered.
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

  HangingCapstashNode() {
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
      if (unanswered_.empty() && (answered_.size() < kAnswered || answered_.contains(block))) {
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

TEST(HangingNodeBinary, EveryFindIsDeliveredOrNamed) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  HangingCapstashNode node;
  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend("capstashopencl.so");
  platform::SpawnOptions options = test::backend_run_options();
  // One GPU of one nonce a batch: a find a batch, few in all.
  options.env.push_back({test_backend::kConfigVariable, "gpus=1;nonces=1"});
  const auto log_file = folder.path() / "drovik.log";
  auto drovik = testing::spawn_logged(
      program,
      {"--cuda-disable", "--algo", "capstash", "--url",
       "rpc://127.0.0.1:" + std::to_string(node.port()), "--user",
       "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32", "--rpc-user", "u", "--rpc-pass", "p"},
      log_file, std::move(options));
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

}  // namespace
}  // namespace drovik

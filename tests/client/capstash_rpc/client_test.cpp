#include "client/capstash_rpc/client.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/capstash_rpc/assembly.h"
#include "common/peer_text.h"
#include "common/text.h"
#include "crypto/sha256d.h"
#include "miner/intake.h"
#include "miner/miner.h"
#include "pow/capstash.h"
#include "support/capture_logger.h"
#include "support/http_test_server.h"
#include "support/published_job.h"
#include "support/refusing_port.h"
#include "support/run_task.h"
#include "support/run_time.h"
#include "support/scoped_secrets.h"

namespace drovik::capstash {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CaptureLogger;
using testing::HttpTestServer;
using testing::respond;

constexpr std::string_view kUserAddress = "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32";
// Witness program 20 21 ... 33.
constexpr std::string_view kOtherAddress = "cap1qyqsjygeyy5nzw2pf9g4jctfw9ucrzv3n8z4ydc";

std::string node_template(std::string_view patch = "{}") {
  json tmpl = json::parse(R"({"previousblockhash": ")" + std::string(62, '0') +
                          R"(01", "bits": "207fffff", "version": 536870912,
      "curtime": 1700000000, "height": 100000, "coinbasevalue": 5000000000, "difficulty": 0.25,
      "transactions": []})");
  tmpl.merge_patch(json::parse(patch));
  return json{{"result", tmpl}, {"error", nullptr}, {"id", "1"}}.dump();
}

struct Recorded {
  std::vector<int> modes;
  std::vector<double> difficulties;
  std::vector<std::string> found;
};

struct CapstashClientFixture : ::testing::Test {
  CapstashClientFixture() {
    miner::MinerConfig config;
    config.start_watchdog = [](const miner::WatchdogInputs&) { return miner::WatchdogHandle{}; };
    miner.emplace(miner::create_miner(make_channel<pow::MiningBlock>(1).first, std::move(config)));
    miner->algorithm = pow::Algorithm::Capstash;
    jobs.emplace(miner->command_cell.new_receiver());
    jobs->check();  // the initial Pause
  }
  ~CapstashClientFixture() override {
    client.reset();
    io.restart();
    io.run_for(50ms);
  }

  CapstashClientOptions options() {
    CapstashClientOptions o;
    o.stats.set_mining_mode = [this](std::uint8_t m) { recorded->modes.push_back(m); };
    o.stats.set_pool_difficulty = [this](double d) { recorded->difficulties.push_back(d); };
    o.stats.record_found_share = [this](std::string_view l) { recorded->found.emplace_back(l); };
    o.clock = clock;
    o.pending_blocks = pending;
    return o;
  }

  CapstashRpcSettings settings(std::uint16_t port) {
    return CapstashRpcSettings{"127.0.0.1", port, "/", "u", "p"};
  }

  void start(bool devfee = false, std::optional<std::uint16_t> port = std::nullopt,
             JobCounter counter = std::make_shared<std::atomic<std::uint16_t>>(9999)) {
    job_counter = counter;
    auto started = testing::run_task(
        io, start_capstash_rpc_client(settings(port.value_or(server.port())),
                                      std::string(kUserAddress), counter, devfee, options()));
    ASSERT_TRUE(started && *started) << (started ? started->error().message : "timed out");
    client = std::move(**started);
  }

  Status fetch(bool deliver) {
    auto r = testing::run_task(io, client->fetch_capstash_template(*miner, deliver));
    return r ? *r : Status(make_error("timed out"));
  }

  // The job of the latest NewWork the miner published, if one came since the last look.
  std::optional<pow::PoolJob> next_job() {
    std::optional<pow::PoolJob> latest;
    for (;;) {
      auto got = jobs->check();
      if (got.status != miner::WorkerCommandReceiver::CheckStatus::Command) break;
      if (auto* work = std::get_if<miner::NewWork>(&*got.command))
        latest = std::get<pow::PoolJob>(*work->state->block);
    }
    return latest;
  }

  // The latest job the miner got, as its worker `label` finds `nonce` in it.
  std::optional<pow::PoolJob> found_in_next_job(std::uint64_t nonce, std::string label) {
    auto job = next_job();
    if (job) {
      job->nonce = nonce;
      job->worker_label = std::move(label);
    }
    return job;
  }

  // Runs the io_context until `done` holds, at most `limit`.
  template <typename Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = drovik::testing::kPatience) {
    return testing::run_io_until(io, done, limit);
  }

  CaptureLogger logger;
  HttpTestServer server;
  boost::asio::io_context io;
  std::optional<miner::Miner> miner;
  std::optional<miner::WorkerCommandReceiver> jobs;
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  JobCounter job_counter;
  std::shared_ptr<LoopClock> clock;                // null: the steady clock
  std::shared_ptr<client::PendingBlocks> pending;  // null: none kept
  std::unique_ptr<CapstashRpcClient> client;
};

// A node that answers templates with the one `patch` makes and each
// submission with what `verdict(n)` gives for the n-th (from 0); what it was
// sent is in the server's request bodies.
struct ScriptedNode {
  std::mutex mutex;
  std::string patch = "{}";
  int submits = 0;
  int templates = 0;
  std::function<testing::ScriptedResponse(int)> verdict;

  void serve(HttpTestServer& server) {
    server.answer("/", [this](const std::string& body) {
      const auto request = json::parse(body, nullptr, false);
      std::lock_guard lock(mutex);
      if (request.is_object() && request.value("method", "") == "submitblock") {
        // A node answers with the request's id: "1" in a verdict stands for it.
        auto answer = verdict(submits++);
        const std::string id = "\"id\":" + request.value("id", json()).dump();
        for (auto at = answer.body.find(R"("id":"1")"); at != std::string::npos;
             at = answer.body.find(R"("id":"1")", at + id.size()))
          answer.body.replace(at, 8, id);
        return answer;
      }
      ++templates;
      return respond(200, node_template(patch));
    });
  }
  void set_patch(std::string text) {
    std::lock_guard lock(mutex);
    patch = std::move(text);
  }
  int submitted() {
    std::lock_guard lock(mutex);
    return submits;
  }
  int templates_sent() {
    std::lock_guard lock(mutex);
    return templates;
  }
};

testing::ScriptedResponse gone() {
  testing::ScriptedResponse response;
  response.unanswered = true;
  return response;
}

std::vector<std::string> submitted_blocks(const HttpTestServer& server) {
  std::vector<std::string> blocks;
  for (const auto& body : server.request_bodies()) {
    const auto request = json::parse(body);
    if (request.at("method") == "submitblock")
      blocks.push_back(request.at("params").at(0).get<std::string>());
  }
  return blocks;
}

// Nothing is sent before the first fetch, and a node that never answers is
// never shown as connected.
TEST_F(CapstashClientFixture, StartSendsNothingAndTheFirstFailureShowsInStartupSync) {
  const testing::RefusingPort refusing;
  const std::uint16_t closed_port = refusing.port();
  start(false, closed_port);
  EXPECT_EQ(recorded->modes, std::vector<int>{2});
  auto registered = testing::run_task(io, client->register_client());
  ASSERT_TRUE(registered && *registered);
  auto synced = testing::run_task(io, client->startup_sync(*miner));
  ASSERT_TRUE(synced);
  EXPECT_FALSE(*synced);
  EXPECT_FALSE(next_job());
  EXPECT_FALSE(logger.contains(log::Level::Info, "Connected to CapStash RPC node"));
}

// The first answer writes the "Connected" line, once; its path hides a
// password that ended up there.
TEST_F(CapstashClientFixture, TheFirstAnswerShowsTheNodeConnected) {
  const std::string path = "/secret@127.0.0.1:8332";
  server.script(path, {respond(500, "down"), respond(200, node_template())});
  auto started = testing::run_task(
      io, start_capstash_rpc_client(CapstashRpcSettings{"127.0.0.1", server.port(), path, {}, {}},
                                    std::string(kUserAddress), nullptr, false, options()));
  ASSERT_TRUE(started && *started);
  client = std::move(**started);
  const std::string connected =
      "Connected to CapStash RPC node rpc://127.0.0.1:" + std::to_string(server.port()) +
      "/***@127.0.0.1:8332";
  const auto connected_lines = [&] {
    int n = 0;
    for (const auto& line : logger.lines()) n += line.message == connected;
    return n;
  };
  EXPECT_EQ(connected_lines(), 0);
  EXPECT_FALSE(fetch(true));  // an HTTP error is no answer
  EXPECT_EQ(connected_lines(), 0);
  ASSERT_TRUE(fetch(true));
  ASSERT_TRUE(fetch(true));
  EXPECT_EQ(connected_lines(), 1);
  for (const auto& line : logger.lines()) EXPECT_EQ(line.message.find("secret"), std::string::npos);
}

TEST_F(CapstashClientFixture, FirstFetchDeliversAndLogsDifficultyOnce) {
  server.script(
      "/", {respond(200, node_template()), respond(200, node_template(R"({"height": 100001})"))});
  start();
  ASSERT_TRUE(fetch(true));
  auto job = next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job_id, "100000");
  EXPECT_EQ(job->nonce_mask, 0xFFFFFFFFu);
  EXPECT_FALSE(job->devfee);
  EXPECT_EQ(job_counter->load(), 0);  // 9999 wraps to 0
  EXPECT_TRUE(client->template_state().job_delivered);

  ASSERT_TRUE(fetch(true));  // a new template
  EXPECT_EQ(next_job()->job_id, "100001");
  EXPECT_EQ(job_counter->load(), 1);
  EXPECT_EQ(recorded->difficulties, (std::vector<double>{0.25, 0.25}));
  int difficulty_lines = 0;
  for (const auto& line : logger.lines())
    difficulty_lines += line.message == "Network difficulty is 0.2500";
  EXPECT_EQ(difficulty_lines, 1);

  const auto bodies = server.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto request = json::parse(bodies[0]);
  EXPECT_EQ(request.at("method"), "getblocktemplate");
  EXPECT_EQ(request.at("params"), json::parse(R"([{"rules":["segwit"]}])"));
  EXPECT_EQ(bodies[0].find(R"({"id":")"), 0u);
  EXPECT_EQ(std::stoull(json::parse(bodies[1]).at("id").get<std::string>()),
            std::stoull(request.at("id").get<std::string>()) + 1);
}

TEST_F(CapstashClientFixture, UnchangedTemplateIsHandedOverOnlyWhenNotDeliveredYet) {
  // Differences outside the key (version, difficulty) keep a template unchanged.
  server.script("/", {respond(200, node_template(R"({"version": 2, "difficulty": 9})"))});
  start();
  ASSERT_TRUE(fetch(false));
  EXPECT_FALSE(next_job());
  EXPECT_FALSE(client->template_state().job_delivered);

  const auto extranonce = client->extranonce_counter();
  ASSERT_TRUE(fetch(true));  // unchanged, not delivered yet: its job goes out
  auto first = next_job();
  ASSERT_TRUE(first);
  EXPECT_EQ(client->extranonce_counter(), extranonce + 1);

  ASSERT_TRUE(fetch(true));  // delivered already: nothing, not even read again
  EXPECT_FALSE(next_job());
  EXPECT_EQ(client->extranonce_counter(), extranonce + 1);

  client->forget_job_delivery();  // a switch to this session
  ASSERT_TRUE(fetch(true));
  auto again = next_job();
  ASSERT_TRUE(again);
  EXPECT_NE(again->capstash_work->header_prefix, first->capstash_work->header_prefix);
  EXPECT_EQ(job_counter->load(), 0);  // advanced by the first fetch only
}

TEST_F(CapstashClientFixture, RefreshGivesANewExtranonceAfterThreeQuartersOfTheNonces) {
  server.script("/", {respond(200, node_template())});
  start();
  ASSERT_TRUE(client->refresh_capstash_job(*miner));  // no template yet
  ASSERT_TRUE(fetch(true));
  auto first = next_job();
  ASSERT_TRUE(first);
  const struct {
    std::uint64_t counter;
    bool refreshed;
  } steps[] = {
      {3'221'225'471, false},
      {3'221'225'472, true},
      {kRefreshHashes - 5, false},  // below the last job's mark: no hashes
      {2 * kRefreshHashes, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.counter);
    miner->hash_counter->store(step.counter);
    ASSERT_TRUE(client->refresh_capstash_job(*miner));
    auto job = next_job();
    EXPECT_EQ(job.has_value(), step.refreshed);
    if (job) {
      EXPECT_NE(job->capstash_work->header_prefix, first->capstash_work->header_prefix);
      EXPECT_EQ(client->template_state().hashes_at_job, step.counter);
    }
  }
  EXPECT_EQ(job_counter->load(), 0);
  EXPECT_EQ(server.total_requests(), 1);
}

TEST_F(CapstashClientFixture, NewPayoutAddressMakesTheNextFetchNew) {
  server.script("/", {respond(200, node_template())});
  start(true);
  ASSERT_TRUE(fetch(true));
  auto first = next_job();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->devfee);
  EXPECT_FALSE(client->set_payout_address(std::string(kUserAddress)));
  EXPECT_TRUE(client->template_state().last_template);

  miner->hash_counter->store(kRefreshHashes);
  ASSERT_TRUE(client->set_payout_address(std::string(kOtherAddress)));
  EXPECT_EQ(client->payout_address(), kOtherAddress);
  EXPECT_FALSE(client->template_state().last_template_key);
  EXPECT_FALSE(client->template_state().last_template);
  EXPECT_FALSE(client->template_state().job_delivered);
  EXPECT_EQ(client->template_state().hashes_at_job, 0u);
  ASSERT_TRUE(fetch(true));
  auto second = next_job();
  ASSERT_TRUE(second);
  EXPECT_EQ(job_counter->load(), 1);
  // The dev-fee session's client stores the difficulty but logs nothing.
  EXPECT_EQ(recorded->difficulties.size(), 2u);
  EXPECT_FALSE(logger.contains(log::Level::Info, "Network difficulty"));
  EXPECT_FALSE(logger.contains(log::Level::Debug, "New CapStash template"));
}

TEST_F(CapstashClientFixture, FetchErrorsKeepTheClientState) {
  server.script("/", {respond(200, node_template()), respond(200, node_template(R"({"bits": 5})")),
                      respond(500, "down")});
  start();
  ASSERT_TRUE(fetch(true));
  const auto state = client->template_state();
  auto bad = fetch(true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "CapStash template is missing bits");
  auto down = fetch(true);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message,
            "CapStash RPC getblocktemplate HTTP 500 Internal Server Error: down");
  EXPECT_EQ(client->template_state().last_template_key, state.last_template_key);
  EXPECT_TRUE(client->template_state().job_delivered);
}

TEST_F(CapstashClientFixture, ListenFetchesOnceASecondAndEndsWithTheFirstError) {
  server.script("/", {respond(200, node_template()), respond(200, node_template()),
                      respond(200, node_template(R"({"height": 100001})")), respond(401, "")});
  auto clock = std::make_shared<ManualLoopClock>();
  clock->set_auto_advance(true);
  auto counter = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto started = testing::run_task(
      io, start_capstash_rpc_client(settings(server.port()), std::string(kUserAddress), counter,
                                    false, [&] {
                                      auto o = options();
                                      o.clock = clock;
                                      return o;
                                    }()));
  ASSERT_TRUE(started && *started);
  client = std::move(**started);
  const auto begin = clock->now();
  auto ended = testing::run_task(io, client->listen(*miner));
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message,
            "CapStash RPC unauthorized; pass --rpc-user and --rpc-pass or set "
            "CAPSTASH_RPC_USER/CAPSTASH_RPC_PASSWORD");
  EXPECT_EQ(server.total_requests(), 4);
  // Three passes of one second each before the fourth fetch failed.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - begin), 3000ms);
  EXPECT_EQ(counter->load(), 2);
}

TEST_F(CapstashClientFixture, DroppingTheClientDuringAHungRequestIsQuick) {
  auto hung = respond(200, node_template());
  hung.head_delay = 10 * drovik::testing::kPatience;
  server.script("/", {hung});
  start();
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  boost::asio::co_spawn(io, client->fetch_capstash_template(*miner, true),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr, Status) { ended = true; }));
  ASSERT_TRUE(run_until([&] { return server.total_requests() == 1; }));
  cancel.emit(boost::asio::cancellation_type::terminal);
  // Both end at once: only waiting out the hung answer runs out of patience.
  ASSERT_TRUE(run_until([&] { return ended; }));
  const auto before = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, drovik::testing::kPatience);
}

// A block whose submission got no answer (the node gone, or a proxy's page
// for a node that is down) waits, and the first template the node answers
// with again sends it once more. Sent again, it is found when the node takes
// it, and when the node says it has it already: the first answer was lost
// after the node took the block, even when the node has built on beyond it
// since. On another parent any other answer gives it up with one line that
// holds the answer. Either way the store is empty after it and nothing is
// sent a third time.
TEST_F(CapstashClientFixture, ABlockTheNodeNeverAnsweredIsSentAgainWhileItsParentIsTheTip) {
  const std::string other_parent = R"({"previousblockhash": ")" + std::string(62, '0') + R"(02"})";
  const std::string accepted = R"({"result":null,"error":null,"id":"1"})";
  const std::string duplicate = R"({"result":"duplicate","error":null,"id":"1"})";
  const std::string stale = R"({"result":"inconclusive","error":null,"id":"1"})";
  const std::string proxy_page = "<html><h1>502 Bad Gateway</h1></html>";
  const std::string proxy_json = R"({"error": "upstream unavailable"})";
  const struct {
    const char* name;
    testing::ScriptedResponse lost;  // the first submission's
    std::string failure;             // how its line tells it
    std::string back_with;           // the template's patch once the node is back
    std::string again;               // the node's answer to the block sent again
    bool found;
  } cases[] = {
      {"same parent", gone(), "", "{}", accepted, true},
      {"another parent", gone(), "", other_parent, stale, false},
      {"a proxy's page, same parent", respond(502, proxy_page),
       "CapStash RPC submitblock HTTP 502 Bad Gateway: " + proxy_page, "{}", accepted, true},
      {"a proxy's JSON page, same parent", respond(502, proxy_json),
       "CapStash RPC submitblock HTTP 502 Bad Gateway: " + proxy_json, "{}", duplicate, true},
      {"the node had taken it", gone(), "", "{}", duplicate, true},
      {"the node had taken it and built on", gone(), "", other_parent, duplicate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode node;
    node.verdict = [&c](int n) { return n == 0 ? c.lost : respond(200, c.again); };
    node.serve(server);
    const std::size_t blocks_before = submitted_blocks(server).size();
    pending = std::make_shared<client::PendingBlocks>();
    start();
    ASSERT_TRUE(fetch(true));
    auto job = found_in_next_job(7, "#1 CPU");
    ASSERT_TRUE(job);
    const auto submission = build_capstash_submission(*job);
    ASSERT_TRUE(submission);
    const std::string block_hex =
        json::parse(capstash_submit_body(0, *job)).at("params").at(0).get<std::string>();

    ASSERT_EQ(client->submit_sender().try_send(*job).status, TrySendStatus::Sent);
    ASSERT_TRUE(run_until([&] { return pending->size() == 1; }));
    EXPECT_TRUE(logger.contains(log::Level::Warn, "Failed submitting CapStash block candidate " +
                                                      submission->pow_hash + ": " + c.failure));
    EXPECT_TRUE(logger.contains(log::Level::Warn,
                                "; kept to send again once the node answers on the same tip"));

    node.set_patch(c.back_with);
    ASSERT_TRUE(fetch(true));
    const std::string found_line = "Block found: " + submission->block_hash;
    const std::string given_up = "CapStash block candidate " + submission->pow_hash +
                                 " given up: the node now builds on another block; sent once "
                                 "more, the node answered: inconclusive";
    if (c.found) {
      ASSERT_TRUE(run_until([&] { return logger.contains(log::Level::Info, found_line); }));
      EXPECT_EQ(recorded->found, std::vector<std::string>{"#1 CPU"});
      EXPECT_FALSE(logger.contains(log::Level::Warn, "rejected"));
    } else {
      ASSERT_TRUE(run_until([&] { return logger.contains(log::Level::Warn, given_up); }));
      EXPECT_FALSE(logger.contains(log::Level::Warn, "rejected"));
    }
    EXPECT_EQ(pending->size(), 0u);
    // A block the node holds brings the next fetch forward.
    const auto woke = testing::run_task(io, client->fetch_wake().sleep(*steady_loop_clock(), 0ms));
    EXPECT_EQ(woke, std::optional<bool>(c.found));
    ASSERT_TRUE(fetch(true));
    run_until([] { return false; }, 100ms);  // a third submission would come now
    const auto blocks = submitted_blocks(server);
    ASSERT_EQ(blocks.size() - blocks_before, 2u);
    for (std::size_t i = blocks_before; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], block_hex);
    EXPECT_EQ(logger.contains(log::Level::Warn, "given up"), !c.found);
    client.reset();
    logger.clear();
    recorded->found.clear();
  }
}

// Only a submission the node never answered waits for it: a refusal, an HTTP
// error in JSON-RPC words or an answer that is no verdict came from the node,
// which will judge the block the same way again.
TEST_F(CapstashClientFixture, ASubmissionTheNodeAnsweredIsNotKept) {
  const testing::ScriptedResponse answers[] = {
      respond(200, R"({"result":"duplicate"})"),
      respond(200, R"({"result":true})"),
      respond(500, R"({"result":null,"error":{"code":-25,"message":"node error"},"id":"1"})"),
      respond(404, "not here"),
      respond(200, "<html>"),
      respond(200, R"({"result":null,"error":{"code":-1,"message":"x"}})")};
  ScriptedNode node;
  node.verdict = [&](int n) { return answers[std::min<std::size_t>(n, std::size(answers) - 1)]; };
  node.serve(server);
  pending = std::make_shared<client::PendingBlocks>();
  start();
  ASSERT_TRUE(fetch(true));
  auto job = next_job();
  ASSERT_TRUE(job);
  auto sender = client->submit_sender();
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    SCOPED_TRACE(answers[i].body);
    job->nonce = i;
    ASSERT_FALSE(sender.send(*job));
    ASSERT_TRUE(run_until([&] { return node.submitted() == static_cast<int>(i) + 1; }));
  }
  // The last verdict is in once the task takes another block.
  job->nonce = 99;
  ASSERT_FALSE(sender.send(*job));
  ASSERT_TRUE(
      run_until([&] { return node.submitted() == static_cast<int>(std::size(answers)) + 1; }));
  EXPECT_EQ(pending->size(), 0u);
  EXPECT_FALSE(logger.contains(log::Level::Warn, "kept to send again"));
}

// An accepted block outdates the node's template: the next fetch comes at
// once, not after the second the listen loop waits between fetches. The
// clock never moves here, so only that wake-up brings it.
TEST_F(CapstashClientFixture, AnAcceptedBlockBringsTheNextFetchForward) {
  ScriptedNode node;
  node.verdict = [](int) { return respond(200, R"({"result":null,"error":null,"id":"1"})"); };
  node.serve(server);
  const auto manual = std::make_shared<ManualLoopClock>();
  clock = manual;
  start();
  const auto begin = manual->now();
  bool ended = false;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(io, client->listen(*miner),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr, Status) { ended = true; }));
  const auto templates = [&] { return node.templates_sent(); };
  ASSERT_TRUE(run_until([&] { return templates() == 1 && manual->sleepers() == 1; }));
  auto job = next_job();
  ASSERT_TRUE(job);
  ASSERT_EQ(client->submit_sender().try_send(*job).status, TrySendStatus::Sent);
  EXPECT_TRUE(run_until([&] { return templates() == 2; }));
  EXPECT_EQ(node.submitted(), 1);
  EXPECT_EQ(manual->now(), begin);
  cancel.emit(boost::asio::cancellation_type::terminal);
  manual->advance(1s);
  ASSERT_TRUE(run_until([&] { return ended; }));
}

// A found job as a worker sends it.
pow::PoolJob found_job(std::uint64_t nonce, bool devfee) {
  pow::PoolJob job;
  job.job_id = "7";
  auto& work = job.capstash_work.emplace();
  for (std::size_t i = 0; i < 76; ++i) work.header_prefix[i] = static_cast<std::uint8_t>(i);
  work.header_prefix[72] = 0xff;  // bits 207fffff
  work.header_prefix[73] = 0xff;
  work.header_prefix[74] = 0x7f;
  work.header_prefix[75] = 0x20;
  work.ntime = "6553f100";
  work.block_suffix = pow::CapstashBlockSuffix{{0x01, 0xab}, {}};
  job.nonce = nonce;
  job.devfee = devfee;
  job.worker_label = "#0 CPU";
  job.target.limbs[3] = 0x00000fffffffffffULL;  // not what the bits give
  return job;
}

// The found block's header: the job's prefix and the nonce's low 32 bits.
std::string found_header_hex(const pow::PoolJob& job) {
  std::vector<std::uint8_t> header(job.capstash_work->header_prefix.begin(),
                                   job.capstash_work->header_prefix.end());
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(job.nonce >> (8 * i)));
  return to_hex(header.data(), header.size());
}

// A node whose answer to a block was lost and whose next templates build on
// that block: the block waiting in the store is the node's tip, so it is
// found at that fetch, counted once and never sent again nor given up. The
// client writes the first few such lines of a period and counts the rest in
// one line when it goes.
TEST_F(CapstashClientFixture, ABlockTheNodesTipBuildsOnIsFound) {
  ScriptedNode node;
  node.verdict = [](int) { return gone(); };
  node.serve(server);
  clock = std::make_shared<ManualLoopClock>();  // one period for every round
  pending = std::make_shared<client::PendingBlocks>();
  start();
  ASSERT_TRUE(fetch(true));
  constexpr int kRounds = static_cast<int>(pow::kFoundLinesPerPeriod) + 2;
  std::vector<std::string> hashes;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto job = found_in_next_job(3, "#0 CPU");
    ASSERT_TRUE(job);
    const auto submission = build_capstash_submission(*job);
    ASSERT_TRUE(submission);
    hashes.push_back(submission->block_hash);
    ASSERT_EQ(client->submit_sender().try_send(*job).status, TrySendStatus::Sent);
    ASSERT_TRUE(run_until([&] { return pending->size() == 1; }));
    // The node's tip is now that block, as its templates write it.
    node.set_patch(fmt::format(R"({{"previousblockhash": "{}", "height": {}}})",
                               submission->block_hash, 100001 + round));
    ASSERT_TRUE(fetch(true));
    EXPECT_EQ(pending->size(), 0u);
    EXPECT_EQ(recorded->found.size(), static_cast<std::size_t>(round) + 1);
  }
  client.reset();
  run_until([] { return false; }, 100ms);  // a block sent again would come now
  EXPECT_EQ(submitted_blocks(server).size(), static_cast<std::size_t>(kRounds));
  std::vector<std::string> found;
  for (const auto& line : logger.lines()) {
    EXPECT_EQ(line.message.find("given up"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("rejected"), std::string::npos) << line.message;
    if (line.message.find("Block") != std::string::npos) found.push_back(line.message);
  }
  ASSERT_EQ(found.size(), pow::kFoundLinesPerPeriod + 1) << ::testing::PrintToString(found);
  for (std::size_t i = 0; i < pow::kFoundLinesPerPeriod; ++i)
    EXPECT_TRUE(found[i].starts_with("Block found: " + hashes[i] + " (Timestamp: ")) << found[i];
  EXPECT_TRUE(
      found.back().starts_with("Blocks found: 2 more in the last 0s; the last: " + hashes.back()))
      << found.back();
  EXPECT_EQ(recorded->found, std::vector<std::string>(kRounds, "#0 CPU"));
}

// "duplicate" means the node has the block: found for a block the store
// handed out again after a submission that got no answer, which the node
// may have taken; a refusal for any other, as is any other reason.
TEST(CapstashSubmitLines, ADuplicateIsFoundOnlyForABlockSentBefore) {
  CaptureLogger logger;
  const auto user = build_capstash_submission(found_job(3, false));
  ASSERT_TRUE(user);
  const struct {
    std::string verdict;
    bool sent_before;
    bool found;
  } cases[] = {
      {R"("duplicate")", true, true},
      {R"("duplicate")", false, false},
      {R"("Duplicate")", true, false},
      {R"("duplicate-inconclusive")", true, false},
      {R"("inconclusive")", true, false},
      {"null", true, true},
      {"null", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict + (c.sent_before ? " sent before" : ""));
    logger.clear();
    int counted = 0;
    client::NodeStatsHooks stats;
    stats.record_found_share = [&counted](std::string_view) { ++counted; };
    SubmitLines lines(std::make_shared<ManualLoopClock>());
    auto job = found_job(3, false);
    job.worker_label = "#2 CPU";
    const bool found = judge_capstash_submission(
        job, *user, capstash_rpc_reply("submitblock", 200, R"({"result":)" + c.verdict + "}"),
        stats, lines, c.sent_before);
    EXPECT_EQ(c.found, found);
    EXPECT_EQ(c.found ? 1 : 0, counted);
    EXPECT_EQ(c.found, logger.contains(log::Level::Info, "Block found: " + user->block_hash));
    EXPECT_EQ(!c.found,
              logger.contains(log::Level::Warn,
                              "CapStash block candidate rejected by node: " + user->pow_hash));
  }
}

// A node that takes a block and never answers, and a stop: the submission
// counts as under way (named by its pow hash) while the task waits, and the
// task as running; once the store closes, the task stops waiting, the close
// having named the block, writes no line of its own keeping it, gives up
// every block it takes up after, and ends once its senders are gone.
TEST_F(CapstashClientFixture, AStopEndsTheWaitForTheNodesAnswer) {
  ScriptedNode node;
  node.verdict = [](int) {
    testing::ScriptedResponse silent;
    silent.silent = true;
    return silent;
  };
  node.serve(server);
  pending = std::make_shared<client::PendingBlocks>();
  start();
  EXPECT_EQ(1u, pending->submit_tasks());
  ASSERT_TRUE(fetch(true));
  auto job = next_job();
  ASSERT_TRUE(job);
  auto sender = client->submit_sender();
  const auto first = build_capstash_submission(*job);
  ASSERT_TRUE(first);
  ASSERT_EQ(sender.try_send(*job).status, TrySendStatus::Sent);
  ASSERT_TRUE(run_until([&] { return node.submitted() == 1; }));
  EXPECT_EQ(pending->under_way(),
            std::vector<std::string>{"CapStash block candidate " + first->pow_hash});

  auto tasks = pending->begin_tasks_wait();
  pending->close(steady_loop_clock()->now());
  const std::string named = "CapStash block candidate " + first->pow_hash +
                            " given up: the run ended before the node answered";
  EXPECT_TRUE(logger.contains(log::Level::Warn, named));
  // Taken up after the close, a block goes to the store, which gives it up.
  job->nonce = 1;
  const auto second = build_capstash_submission(*job);
  ASSERT_TRUE(second);
  ASSERT_EQ(sender.try_send(*job).status, TrySendStatus::Sent);
  const std::string after = "CapStash block candidate " + second->pow_hash +
                            " given up: the run ended before the node took it";
  ASSERT_TRUE(run_until([&] { return logger.contains(log::Level::Warn, after); }));
  EXPECT_EQ(1, node.submitted());
  EXPECT_TRUE(pending->under_way().empty());
  EXPECT_FALSE(tasks.notified());
  sender.close();
  client.reset();
  ASSERT_TRUE(run_until([&] { return tasks.notified(); }));
  EXPECT_EQ(0u, pending->submit_tasks());
  int given_up = 0;
  for (const auto& line : logger.lines()) {
    EXPECT_EQ(line.message.find("kept to send again"), std::string::npos) << line.message;
    EXPECT_NE(line.level, log::Level::Error) << line.message;
    given_up += line.message.find(" given up: ") != std::string::npos;
  }
  EXPECT_EQ(2, given_up);
}

// A block the session's end left unsent is described and kept for the node's
// return, from a worker's thread and after the client is gone; the next
// session sends it once the node shows the block's parent again. With no
// store, or for work that is no CapStash block, it is named in a line, the
// first in full and the rest counted once the function goes.
TEST_F(CapstashClientFixture, ABlockLeftUnsentIsKeptOrNamed) {
  server.script("/", {respond(200, node_template())});
  pending = std::make_shared<client::PendingBlocks>();
  start();
  ASSERT_TRUE(fetch(true));
  auto job = found_in_next_job(5, "#0 CPU");
  ASSERT_TRUE(job);
  const auto submission = build_capstash_submission(*job);
  ASSERT_TRUE(submission);
  auto undelivered = client->undelivered_blocks();
  ASSERT_TRUE(undelivered);
  client.reset();
  std::thread worker([&] { undelivered(*job); });
  worker.join();
  EXPECT_EQ(pending->size(), 1u);

  server.script("/", {respond(200, node_template()),
                      respond(200, R"({"result":null,"error":null,"id":"1"})")});
  start();
  ASSERT_TRUE(fetch(true));
  ASSERT_TRUE(run_until(
      [&] { return logger.contains(log::Level::Info, "Block found: " + submission->block_hash); }));
  EXPECT_EQ(pending->size(), 0u);
  const auto blocks = submitted_blocks(server);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0],
            json::parse(capstash_submit_body(0, *job)).at("params").at(0).get<std::string>());
  client.reset();

  pending.reset();
  start();
  undelivered = client->undelivered_blocks();
  client.reset();
  logger.clear();
  undelivered(*job);
  undelivered(pow::Template{});
  undelivered(*job);
  undelivered = nullptr;
  std::vector<std::string> warns;
  for (const auto& line : logger.lines())
    if (line.level == log::Level::Warn) warns.push_back(line.message);
  EXPECT_EQ(warns, (std::vector<std::string>{
                       "CapStash block candidate " + submission->pow_hash +
                           " not delivered: the session ended before it was sent",
                       "CapStash block candidates not delivered: 2 more in the last 0s; the "
                       "last: " +
                           submission->pow_hash}));
}

// A template whose target alone changed is other work: its job goes out.
TEST_F(CapstashClientFixture, ATemplateWhoseTargetAloneChangedIsNewWork) {
  const std::string target = "00000000ffff" + std::string(52, '0');
  server.script("/", {respond(200, node_template()),
                      respond(200, node_template(R"({"target": ")" + target + R"("})"))});
  start();
  ASSERT_TRUE(fetch(true));
  ASSERT_TRUE(next_job());
  ASSERT_TRUE(fetch(true));
  const auto job = next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(u256_hex(job->target), target);
  EXPECT_EQ(job_counter->load(), 1);
}

// The body is the block written once: header, the job's count and coinbase,
// then the template's transactions from the buffer the job shares.
TEST(CapstashSubmission, TheBodyIsTheWholeBlockAsHex) {
  auto job = found_job(0x100000002ULL, true);
  job.capstash_work->block_suffix->transactions =
      pow::Shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xcd, 0xef, 0x00});
  EXPECT_EQ(capstash_submit_body(18446744073709551615ULL, job),
            R"({"id":"18446744073709551615","jsonrpc":"1.0","method":"submitblock","params":[")" +
                found_header_hex(job) + "01abcdef00" + R"("]})");
  const auto no_transactions = found_job(7, false);
  EXPECT_EQ(capstash_submit_body(1, no_transactions),
            R"({"id":"1","jsonrpc":"1.0","method":"submitblock","params":[")" +
                found_header_hex(no_transactions) + "01ab" + R"("]})");
}

TEST(CapstashSubmission, IsBuiltFromTheJobPieces) {
  const auto job = found_job(0x100000002ULL, true);
  const auto s = build_capstash_submission(job);
  ASSERT_TRUE(s) << s.error().message;
  std::vector<std::uint8_t> header(job.capstash_work->header_prefix.begin(),
                                   job.capstash_work->header_prefix.end());
  header.insert(header.end(), {0x02, 0x00, 0x00, 0x00});
  EXPECT_EQ(found_header_hex(job), to_hex(header.data(), header.size()));
  auto digest = crypto::sha256d(header);
  std::reverse(digest.begin(), digest.end());
  EXPECT_EQ(s->block_hash, to_hex(digest.data(), digest.size()));
  const auto pow = pow::capstash_hash(job.capstash_work->header_prefix, 2);
  EXPECT_EQ(s->pow_hash, to_hex(pow.data(), pow.size()));
  EXPECT_EQ(s->height, "7");
  EXPECT_EQ(s->prev, "232221201f1e1d1c1b1a191817161514131211100f0e0d0c0b0a090807060504");
  EXPECT_EQ(s->bits, "207fffff");
  EXPECT_EQ(s->target, "00000fffffffffff" + std::string(48, '0'));
  EXPECT_EQ(s->bits_target, "7fffff" + std::string(58, '0'));
  EXPECT_EQ(s->ntime, "6553f100");
  EXPECT_EQ(s->nonce, "4294967298");
  EXPECT_EQ(s->session, "Dev");

  auto with_hash = job;
  with_hash.pow_hash_hex = std::string(64, 'a');
  EXPECT_EQ(build_capstash_submission(with_hash)->pow_hash, std::string(64, 'a'));
}

TEST(CapstashSubmission, RefusesWorkThatIsNoCapStashBlock) {
  auto no_suffix = found_job(1, false);
  no_suffix.capstash_work->block_suffix.reset();
  const std::pair<pow::MiningBlock, std::string> cases[] = {
      {pow::Template{}, "CapStash RPC submit received non-CapStash work"},
      {pow::PoolJob{}, "CapStash RPC submit received non-CapStash work"},
      {no_suffix, "CapStash RPC work is missing block suffix"},
  };
  for (const auto& [block, error] : cases) {
    const auto s = build_capstash_submission(block);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, error);
  }
}

TEST_F(CapstashClientFixture, NodeVerdictsAreJudgedAndLogged) {
  const auto user = build_capstash_submission(found_job(0x100000002ULL, false));
  const std::string long_tail =
      " [block_hash=" + user->block_hash + " height=7 prev=" + user->prev +
      " bits=207fffff target=" + user->target + " bits_target=" + user->bits_target +
      " target_matches_bits=false nonce=4294967298 ntime=6553f100 session=";
  const std::string no_verdict = "CapStash node gave no verdict on block candidate " +
                                 user->pow_hash + ": submitblock answered ";
  const struct {
    testing::ScriptedResponse response;
    bool devfee;
    bool accepted;
    std::string warn;  // the whole WARN line, empty when none
  } cases[] = {
      {respond(200, R"({"result":null,"error":null})"), false, true, ""},
      {respond(200, R"({"result":null})"), true, true, ""},
      // Only null accepts a block: any other answer that is no reason is no
      // verdict, named in a line of its own, neither found nor refused.
      {respond(200, R"({"result":true})"), false, false,
       no_verdict + "true (not counted as found)"},
      {respond(200, R"({"result":false})"), false, false,
       no_verdict + "false (not counted as found)"},
      {respond(200, R"({"result":5})"), false, false, no_verdict + "5 (not counted as found)"},
      {respond(200, R"({"result":0,"error":null})"), false, false,
       no_verdict + "0 (not counted as found)"},
      {respond(200, R"({"result": {} })"), false, false, no_verdict + "{} (not counted as found)"},
      {respond(200, R"({"result":["Authorization: Basic dTpw"]})"), false, false,
       no_verdict + R"(["Authorization: ***"] (not counted as found))"},
      {respond(200, R"({"result":"duplicate"})"), false, false,
       "CapStash block candidate rejected by node: " + user->pow_hash + " (duplicate)"},
      {respond(200, R"({"result":""})"), false, false,
       "CapStash block candidate rejected by node: " + user->pow_hash + " ()"},
      // The node's reason is its text: bounded, an echoed Authorization value blanked.
      {respond(200, R"({"result":"bad-)" + std::string(2000, 'r') + R"("})"), false, false,
       "CapStash block candidate rejected by node: " + user->pow_hash + " (bad-" +
           std::string(508, 'r') + "\xE2\x80\xA6)"},
      {respond(200, R"({"result":"Authorization: Basic dTpw\r\nHost: h"})"), false, false,
       "CapStash block candidate rejected by node: " + user->pow_hash +
           " (Authorization: ***\\r\\nHost: h)"},
      {respond(200, R"({"result":" Inconclusive "})"), false, false,
       "CapStash block candidate rejected by node: " + user->pow_hash + " ( Inconclusive )" +
           long_tail + "User]"},
      {respond(200, R"({"result":"inconclusive"})"), true, false,
       "CapStash block candidate rejected by node: " + user->pow_hash + " (inconclusive)" +
           long_tail + "Dev]"},
      {respond(200, "<html>"), false, false,
       "Failed submitting CapStash block candidate: Invalid CapStash RPC JSON response for "
       "submitblock: "},
      {respond(200, R"({"error":null})"), false, false,
       "Failed submitting CapStash block candidate: CapStash RPC submitblock response is "
       "missing result"},
      {respond(401, "no"), false, false,
       "Failed submitting CapStash block candidate: CapStash RPC unauthorized; pass --rpc-user "
       "and --rpc-pass or set CAPSTASH_RPC_USER/CAPSTASH_RPC_PASSWORD"},
  };
  // Each verdict a period after the one before, so that each is written in full.
  const auto manual = std::make_shared<ManualLoopClock>();
  clock = manual;
  start();
  auto sender = client->submit_sender();
  int requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.body);
    manual->advance(log::kRepeatPeriod);
    server.script("/", {c.response});
    const auto lines_before = logger.lines().size();
    const auto found_before = recorded->found.size();
    ASSERT_EQ(sender.try_send(found_job(0x100000002ULL, c.devfee)).status, TrySendStatus::Sent);
    ++requests;
    ASSERT_TRUE(run_until([&] { return server.total_requests() == requests; }));
    const std::string hash_line = "Block found: " + user->block_hash;
    // Wait for the verdict's line; an accepted dev-fee block leaves none.
    run_until(
        [&] {
          const auto now = logger.lines();
          for (std::size_t i = lines_before; i < now.size(); ++i) {
            if (now[i].level == log::Level::Warn || now[i].message.starts_with("Block found"))
              return true;
          }
          return false;
        },
        c.devfee && c.accepted ? 300ms : drovik::testing::kPatience);
    const auto lines = logger.lines();
    std::vector<std::string> warns;
    bool found_line = false;
    for (std::size_t i = lines_before; i < lines.size(); ++i) {
      if (lines[i].level == log::Level::Warn) warns.push_back(lines[i].message);
      found_line |= lines[i].message.starts_with(hash_line);
    }
    EXPECT_EQ(json::parse(server.request_bodies().back()).at("params"),
              json::array({found_header_hex(found_job(0x100000002ULL, false)) + "01ab"}));
    // An accepted dev-fee block is neither counted nor logged as found.
    const bool counted = c.accepted && !c.devfee;
    EXPECT_EQ(found_line, counted);
    EXPECT_EQ(recorded->found.size() - found_before, counted ? 1u : 0u);
    if (counted) {
      EXPECT_EQ(recorded->found.back(), "#0 CPU");
    }
    if (c.warn.empty()) {
      EXPECT_TRUE(warns.empty());
    } else {
      ASSERT_EQ(warns.size(), 1u);
      if (c.warn.ends_with(": "))
        EXPECT_TRUE(warns[0].starts_with(c.warn)) << warns[0];
      else
        EXPECT_EQ(warns[0], c.warn);
    }
  }

  // Work that is no CapStash block is skipped without a request.
  ASSERT_EQ(sender.try_send(pow::Template{}).status, TrySendStatus::Sent);
  ASSERT_TRUE(run_until([&] {
    return logger.contains(log::Level::Warn,
                           "Skipping CapStash RPC submit: CapStash RPC submit received "
                           "non-CapStash work");
  }));
  EXPECT_EQ(server.total_requests(), requests);
}

// A node refusing every block of an easy template: the first refusal in full,
// those within the period counted, one line for them once it is over, each
// kind of line on its own; what is held back is written when the task ends.
TEST(CapstashSubmitLines, NodeRefusalsAreSummedUpOncePerPeriod) {
  CaptureLogger logger;
  const auto user = build_capstash_submission(found_job(3, false));
  ASSERT_TRUE(user);
  const std::string refused = "CapStash block candidate rejected by node: " + user->pow_hash;
  const std::string many = "CapStash block candidates rejected by node: ";
  const std::string failed = "Failed submitting CapStash block candidate: ";
  const auto refusal = [](const std::string& reason) {
    return capstash_rpc_reply("submitblock", 200, R"({"result":)" + json(reason).dump() + "}");
  };
  const Expected<RpcAnswer> http_error =
      Error{"CapStash RPC submitblock HTTP 500 Internal Server Error"};
  const Expected<RpcAnswer> accepted = capstash_rpc_reply("submitblock", 200, R"({"result":null})");
  const struct {
    int at;                                      // seconds
    std::optional<Expected<RpcAnswer>> outcome;  // none: the task ends
    std::vector<std::string> warns;
  } steps[] = {
      {0, refusal("bad-cb-height"), {refused + " (bad-cb-height)"}},
      {0, refusal("bad-cb-height"), {}},
      {1, refusal("Authorization: Basic dTpw"), {}},
      {29, refusal("high-hash"), {}},
      // The next period: one line counts the four, the last reason as shown.
      {30, refusal("duplicate"), {many + "4 more in the last 30s; the last: duplicate"}},
      // A failure is a line of its own kind, in full the first time.
      {31, http_error, {failed + "CapStash RPC submitblock HTTP 500 Internal Server Error"}},
      {32, http_error, {}},
      {40, refusal("Authorization: Basic dTpw\r\nX"), {}},
      {50, accepted, {}},
      // A later submit writes what became due, whatever its verdict.
      {61,
       accepted,
       {many + "1 more in the last 31s; the last: Authorization: ***\\r\\nX",
        "Failed submitting CapStash block candidates: 1 more in the last 30s; the last: CapStash "
        "RPC submitblock HTTP 500 Internal Server Error"}},
      {62, refusal("bad-cb-height"), {}},
      {63, refusal("bad-prevblk"), {}},
      {64, std::nullopt, {many + "2 more in the last 3s; the last: bad-prevblk"}},
  };
  const auto clock = std::make_shared<ManualLoopClock>();
  const auto start = clock->now();
  std::optional<SubmitLines> lines(std::in_place, clock);
  const auto login = basic_login_secrets("u", "p");
  const testing::ScopedSecrets secrets(login);
  for (const auto& step : steps) {
    SCOPED_TRACE("at " + std::to_string(step.at) + " s");
    clock->advance(start + std::chrono::seconds(step.at) - clock->now());
    logger.clear();
    if (step.outcome) {
      judge_capstash_submission(found_job(3, false), *user, *step.outcome, {}, *lines);
      lines->write_held(false);  // as the task does after each submit
    } else {
      lines.reset();
    }
    std::vector<std::string> warns;
    for (const auto& line : logger.lines()) {
      EXPECT_NE(line.level, log::Level::Error) << line.message;
      if (line.level == log::Level::Warn) warns.push_back(line.message);
    }
    EXPECT_EQ(warns, step.warns);
  }
}

// A node that accepts every block of an easy template: the first few lines
// in full, the rest counted, the count written when the task ends.
TEST(CapstashSubmitLines, FoundBlocksAreCountedPastTheFirstFew) {
  CaptureLogger logger;
  const auto user = build_capstash_submission(found_job(3, false));
  ASSERT_TRUE(user);
  const auto clock = std::make_shared<ManualLoopClock>();
  std::optional<SubmitLines> lines(std::in_place, clock);
  const auto accepted = capstash_rpc_reply("submitblock", 200, R"({"result":null,"id":"1"})");
  int counted = 0;
  client::NodeStatsHooks stats;
  stats.record_found_share = [&counted](std::string_view) { ++counted; };
  for (int i = 0; i < 7; ++i) {
    judge_capstash_submission(found_job(3, false), *user, accepted, stats, *lines);
    lines->write_held(false);
  }
  lines.reset();
  std::vector<std::string> messages;
  for (const auto& line : logger.lines()) messages.push_back(line.message);
  ASSERT_EQ(messages.size(), pow::kFoundLinesPerPeriod + 1) << ::testing::PrintToString(messages);
  for (std::size_t i = 0; i < pow::kFoundLinesPerPeriod; ++i)
    EXPECT_TRUE(messages[i].starts_with("Block found: " + user->block_hash + " (Timestamp: "));
  EXPECT_TRUE(messages.back().starts_with("Blocks found: 2 more in the last 0s; the last: " +
                                          user->block_hash))
      << messages.back();
  EXPECT_EQ(counted, 7);
}

// A node that pastes the password it was sent into its refusal reason,
// unescaped (as string concatenation does) or escaped: the reason is blanked
// on the node's own bytes, so neither its line nor the count line shows it.
TEST(CapstashNodeText, APasswordPastedIntoARefusalReasonIsBlanked) {
  CaptureLogger logger;
  const auto user = build_capstash_submission(found_job(3, false));
  ASSERT_TRUE(user);
  const std::string refused = "CapStash block candidate rejected by node: " + user->pow_hash;
  for (const std::string password : {R"(Rk4\nWm7Yx2Q)", R"(Hv5\tQp8Ln3Z)", R"(k\n9Z)"}) {
    for (const bool escaped : {false, true}) {
      SCOPED_TRACE(password + (escaped ? " escaped" : " pasted"));
      testing::ScopedSecrets secrets(capstash_login_secrets({"h", 1, "/", "someone", password}));
      const std::string quoted = json(password).dump();
      const std::string written = escaped ? quoted.substr(1, quoted.size() - 2) : password;
      const auto answer = capstash_rpc_reply(
          "submitblock", 200,
          R"({"result":"rejected denied pw=)" + written + R"(","error":null,"id":"1"})");
      ASSERT_TRUE(answer) << answer.error().message;
      const auto clock = std::make_shared<ManualLoopClock>();
      logger.clear();
      {
        SubmitLines lines(clock);
        for (int i = 0; i < 3; ++i) {
          judge_capstash_submission(found_job(3, false), *user, answer, {}, lines);
          lines.write_held(false);
        }
      }
      std::vector<std::string> messages;
      for (const auto& line : logger.lines()) messages.push_back(line.message);
      EXPECT_EQ(messages,
                (std::vector<std::string>{
                    refused + " (rejected denied pw=***)",
                    "CapStash block candidates rejected by node: 2 more in the last 0s; the last: "
                    "rejected denied pw=***"}));
    }
  }
}

// Every form a node may echo the login in, through each way its text reaches
// a line: the body of an HTTP error, the message of a JSON-RPC error and the
// reason a block was refused. No part of a secret shows in any.
TEST(CapstashNodeText, NoFormOfTheLoginShowsOnAnyWay) {
  const std::string password =
      "?Zk9\"u\\o/t\xC3\xA9\xE2\x82\xAC"
      "1&<";
  const std::string credential = "c29tZW9uZTo/Wms5InVcby90w6nigqwxJjw=";
  const auto login = capstash_login_secrets({"h", 1, "/", "someone", password});
  ASSERT_EQ(credential, login[2].text);
  testing::ScopedSecrets secrets(login);
  // The pool password of the same process, letters and digits only.
  secrets.add(password_secrets("hunter2Secret9"));

  const auto json_escaped = [](const std::string& text, int times) {
    std::string out = text;
    for (int i = 0; i < times; ++i) {
      const std::string quoted = json(out).dump();
      out = quoted.substr(1, quoted.size() - 2);
    }
    return out;
  };
  const struct {
    std::string form;
    std::string text;
    std::string shown = "***";
  } forms[] = {
      {"as it is", password},
      {"JSON, every escape", R"(?Zk9\"u\\o\/t\u00e9\u20AC1\u0026\u003c)"},
      {"JSON twice", json_escaped(json_escaped(password, 1), 1)},
      {"JSON four times", json_escaped(password, 4)},
      {"JSON inside JSON", json(json{{"pass", password}}.dump()).dump(), R"("{\"pass\":\"***\"}")"},
      {"percent", "%3FZk9%22u%5Co%2Ft%C3%A9%E2%82%AC1%26%3C"},
      {"percent twice", "%253FZk9%2522u%255Co%252Ft%25C3%25A9%25E2%2582%25AC1%2526%253C"},
      {"HTML named", "?Zk9&quot;u&bsol;o&sol;t&eacute;&euro;1&amp;&lt;"},
      {"HTML numeric", "&#63;Zk9&#34;u&#x5C;o&#X2f;t&#233;&#8364;1&#38&#60;"},
      {"HTML twice",
       "?Zk9&amp;quot;u\\o/t\xC3\xA9\xE2\x82\xAC"
       "1&amp;amp;&amp;lt;"},
      {"cut by the node", password.substr(0, 9) + "...", "***..."},
      {"its last eight",
       "o/t\xC3\xA9\xE2\x82\xAC"
       "1&<"},
      {"with its user", "someone:" + password, "***:***"},
      {"credential", credential},
      {"credential unpadded", credential.substr(0, credential.size() - 1)},
      {"credential url-safe", "c29tZW9uZTo_Wms5InVcby90w6nigqwxJjw"},
      {"credential cut", credential.substr(0, 20) + "...", "***..."},
      {"credential in lines", credential.substr(0, 12) + "\r\n" + credential.substr(12)},
      {"credential folded", credential.substr(0, 20) + "\n " + credential.substr(20)},
      {"credential in JSON, \"/\" escaped",
       R"({"Authorization": "Basic c29tZW9uZTo\/Wms5InVcby90w6nigqwxJjw="})",
       R"({"Authorization": "***"})"},
      {"echoed header", "Authorization: Basic " + credential + "\r\nHost: h",
       "Authorization: ***\r\nHost: h"},
      {"pool password after \"%3D\"", "password%3Dhunter2Secret9%26x%3D1",
       "password%3D***%26x%3D1"},
  };
  CaptureLogger logger;
  const auto user = build_capstash_submission(found_job(3, false));
  ASSERT_TRUE(user);
  const auto clock = std::make_shared<ManualLoopClock>();
  SubmitLines lines(clock);
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    const std::string text = "before " + f.text + " after";
    const std::string shown = "before " + f.shown + " after";
    const auto body = capstash_rpc_reply("getblocktemplate", 500, text);
    ASSERT_FALSE(body);
    EXPECT_EQ(
        body.error().message,
        "CapStash RPC getblocktemplate HTTP 500 Internal Server Error: " + escape_control(shown));
    const auto error = capstash_rpc_reply(
        "getblocktemplate", 200,
        R"({"result":null,"error":{"code":-1,"message":)" + json(text).dump() + R"(},"id":"1"})");
    ASSERT_FALSE(error);
    EXPECT_EQ(
        error.error().message,
        R"(CapStash RPC getblocktemplate error: {"code":-1,"message":)" + json(shown).dump() + "}");
    // Each refusal a period after the last, so that each is written in full.
    clock->advance(log::kRepeatPeriod);
    logger.clear();
    // The reason as the node wrote it: properly escaped, so its own bytes show
    // the escapes.
    const std::string written = json(text).dump();
    judge_capstash_submission(
        found_job(3, false), *user,
        capstash_rpc_reply("submitblock", 200, R"({"result":)" + written + "}"), {}, lines);
    const std::string shown_written = json(shown).dump();
    const auto logged = logger.lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "CapStash block candidate rejected by node: " + user->pow_hash +
                                     " (" + shown_written.substr(1, shown_written.size() - 2) +
                                     ")");
  }
}

TEST_F(CapstashClientFixture, SubmitTaskEndsWhenEverySenderIsGone) {
  server.script("/", {respond(200, R"({"result":"duplicate"})")});
  start();
  auto sender = client->submit_sender();
  client.reset();
  ASSERT_EQ(sender.try_send(found_job(1, false)).status, TrySendStatus::Sent);
  sender.close();
  // The block already received is still submitted, then the task ends.
  ASSERT_TRUE(run_until([&] { return logger.contains(log::Level::Warn, "(duplicate)"); }));
  EXPECT_EQ(server.total_requests(), 1);
  io.restart();
  io.run_for(drovik::testing::kPatience);  // returns as soon as no task is left
  EXPECT_TRUE(io.stopped());
}

// What a node writes for a block it accepts.
RpcOutcome accepted_outcome() {
  RpcAnswer accepted;  // result null
  return RpcOutcome{std::move(accepted), true};
}

// A submit task on a test-owned io_context, fed through `sender`.
struct SubmitTaskRun {
  SubmitTaskRun(SubmitCall submit, CapstashClientOptions options) {
    auto [s, receiver] = make_channel<pow::MiningBlock>(1);
    sender = std::move(s);
    boost::asio::co_spawn(
        io, capstash_submit_task(std::move(submit), std::move(receiver), std::move(options)),
        [this](std::exception_ptr e) { ended = e; });
  }
  bool run_until(const std::function<bool()>& done) { return testing::run_io_until(io, done); }
  // Closes the channel and waits for the task's end: true when it ended as
  // every sender went, not by a failure.
  bool ends() {
    sender.close();
    return run_until([&] { return ended.has_value(); }) && !*ended;
  }

  boost::asio::io_context io;
  Sender<pow::MiningBlock> sender;
  std::optional<std::exception_ptr> ended;
};

// The submit task's transport as a node would be behind it, but for memory:
// its first call fails for want of it, as writing out a block of megabytes
// may; the others answer null.
struct OutOfMemoryOnce {
  int calls = 0;
  std::vector<std::string> bodies;
};

boost::asio::awaitable<RpcOutcome> submit_to(OutOfMemoryOnce* node, RequestBody body) {
  if (++node->calls == 1) throw std::bad_alloc();
  node->bodies.push_back(body(static_cast<std::uint64_t>(node->calls)));
  co_return accepted_outcome();
}

// A block whose submission cannot get memory gets its line and the task goes
// on: the blocks after it reach the node, each body written once, whole.
TEST(CapstashSubmitTask, ABlockWithoutMemoryIsALineAndTheNextReachesTheNode) {
  CaptureLogger logger;
  OutOfMemoryOnce node;
  int counted = 0;
  CapstashClientOptions options;
  options.stats.record_found_share = [&counted](std::string_view) { ++counted; };
  SubmitTaskRun task([&node](RequestBody body) { return submit_to(&node, std::move(body)); },
                     std::move(options));
  for (int block = 1; block <= 3; ++block) {
    ASSERT_EQ(task.sender.try_send(found_job(block, false)).status, TrySendStatus::Sent);
    ASSERT_TRUE(task.run_until([&] { return node.calls == block; }));
  }
  ASSERT_TRUE(task.run_until([&] { return counted == 2; }));
  EXPECT_TRUE(logger.contains(
      log::Level::Warn,
      "Failed submitting CapStash block candidate: not enough memory to submit it"));
  ASSERT_EQ(2u, node.bodies.size());
  EXPECT_EQ(capstash_submit_body(2, found_job(2, false)), node.bodies[0]);
  EXPECT_EQ(capstash_submit_body(3, found_job(3, false)), node.bodies[1]);
  EXPECT_FALSE(task.ended);
  EXPECT_TRUE(task.ends());
}

// A block whose request cannot get its memory never reached the node: it is
// kept like any block the node never answered, the task goes on, and once
// the node builds on the block's parent it goes again and is taken.
TEST(CapstashSubmitTask, ABlockWhoseRequestFindsNoMemoryIsKeptAndSentAgain) {
  CaptureLogger logger;
  HttpTestServer server;
  server.script("/", {respond(200, R"({"result":null,"error":null,"id":"1"})")});
  auto created =
      RpcEndpoint::create(CapstashRpcSettings{"127.0.0.1", server.port(), "/", "u", "p"});
  ASSERT_TRUE(created);
  // The task's own endpoint, whose first request finds no memory.
  std::shared_ptr<RpcEndpoint> endpoint = std::move(*created);
  int calls = 0;
  SubmitCall submit = [&calls, endpoint](RequestBody body) {
    if (++calls == 1) body = [](std::uint64_t) -> std::string { throw std::bad_alloc(); };
    const std::optional<ResultDigest> any_answer;
    return endpoint->exchange("submitblock", std::move(body), any_answer);
  };
  int counted = 0;
  CapstashClientOptions options;
  options.stats.record_found_share = [&counted](std::string_view) { ++counted; };
  options.pending_blocks = std::make_shared<client::PendingBlocks>();
  const auto pending = options.pending_blocks;
  SubmitTaskRun task(std::move(submit), std::move(options));
  const auto job = found_job(1, false);
  const auto submission = build_capstash_submission(job);
  ASSERT_TRUE(submission);

  ASSERT_EQ(task.sender.try_send(job).status, TrySendStatus::Sent);
  ASSERT_TRUE(task.run_until([&] { return pending->size() == 1; }));
  EXPECT_TRUE(logger.contains(
      log::Level::Warn, "Failed submitting CapStash block candidate " + submission->pow_hash +
                            ": CapStash RPC submitblock request could not get memory; kept to "
                            "send again once the node answers on the same tip"));
  EXPECT_EQ(0, server.total_requests());
  EXPECT_EQ(0, counted);

  (void)pending->saw_tip(false, client::NodeTip{submission->prev, {}}, steady_loop_clock()->now());
  ASSERT_TRUE(task.run_until([&] { return counted == 1; }));
  EXPECT_EQ(0u, pending->size());
  ASSERT_EQ(1, server.total_requests());
  EXPECT_EQ(json::parse(server.request_bodies().back()).at("params"),
            json::parse(capstash_submit_body(0, job)).at("params"));
  EXPECT_TRUE(task.ends());
}

// The submit task's transport as a node behind a gate: each call waits until
// the test lets its answer (null) go, or its call limit run out (no answer).
struct GatedNode {
  std::vector<std::string> bodies;
  std::deque<std::shared_ptr<Notify>> gates;
  bool answers = true;
};

boost::asio::awaitable<RpcOutcome> submit_through(GatedNode* node, RequestBody body) {
  node->bodies.push_back(body(1));
  auto gate = std::make_shared<Notify>();
  node->gates.push_back(gate);
  auto wait = gate->begin_wait();
  co_await wait.wait();
  if (!node->answers) co_return RpcOutcome{Error{"Operation timed out"}, false};
  co_return accepted_outcome();
}

// A stop waits for the node's answers while a block is under way. A block
// that waited already as the one before it was answered, or ran out of time
// without an answer, counts as under way from then on, so the wait goes on
// for it; once none waits, it ends.
TEST(CapstashSubmitTask, ABlockTakenUpRightAfterAnAnswerKeepsTheStopWaiting) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answered" : "no answer");
    CaptureLogger logger;
    GatedNode node;
    node.answers = answers;
    CapstashClientOptions options;
    options.pending_blocks = std::make_shared<client::PendingBlocks>();
    const auto pending = options.pending_blocks;
    SubmitTaskRun task([&node](RequestBody body) { return submit_through(&node, std::move(body)); },
                       std::move(options));
    const auto name = [](std::uint64_t nonce) {
      return "CapStash block candidate " +
             build_capstash_submission(found_job(nonce, false))->pow_hash;
    };
    ASSERT_EQ(task.sender.try_send(found_job(1, false)).status, TrySendStatus::Sent);
    ASSERT_TRUE(task.run_until([&] { return node.bodies.size() == 1; }));
    ASSERT_EQ(task.sender.try_send(found_job(2, false)).status, TrySendStatus::Sent);
    auto answers_wait = pending->begin_answers_wait();
    EXPECT_EQ(pending->under_way(), std::vector<std::string>{name(1)});

    node.gates.front()->notify_all();
    ASSERT_TRUE(task.run_until([&] { return node.bodies.size() == 2; }));
    EXPECT_EQ(pending->under_way(), std::vector<std::string>{name(2)});
    EXPECT_FALSE(answers_wait.notified());
    EXPECT_EQ(answers ? 0u : 1u, pending->size());

    node.gates.back()->notify_all();
    ASSERT_TRUE(task.run_until([&] { return answers_wait.notified(); }));
    EXPECT_TRUE(pending->under_way().empty());
    EXPECT_TRUE(task.ends());
  }
}

// The session on a strand of a run time with four threads, as the program
// runs it: its template fetches, the node's answers and the submits race for
// it. The node leaves every seventh block unanswered the first time: the
// session sends it again. Each block is counted once, and the workers end on
// the node's latest template.
TEST(CapstashFourThreads, ListenAndSubmit) {
  CaptureLogger logger;
  HttpTestServer server;
  std::atomic<int> height{100000};
  std::mutex mutex;
  std::set<std::string> dropped;
  server.answer("/", [&](const std::string& body) {
    const auto request = json::parse(body, nullptr, false);
    if (request.is_object() && request.value("method", "") == "submitblock") {
      const std::string block = request.at("params").at(0).get<std::string>();
      std::lock_guard lock(mutex);
      if (block.substr(152, 8) == "07000000" || block.substr(152, 8) == "0e000000" ||
          block.substr(152, 8) == "15000000") {
        if (dropped.insert(block).second) return gone();
      }
      return respond(200, R"({"result":null,"error":null,"id":"1"})");
    }
    return respond(200, node_template(fmt::format(R"({{"height": {}}})", height.load())));
  });
  testing::RunTime runtime(4);
  miner::MinerConfig config;
  config.start_watchdog = [](const miner::WatchdogInputs&) { return miner::WatchdogHandle{}; };
  auto miner = miner::create_miner(make_channel<pow::MiningBlock>(1).first, std::move(config));
  miner.algorithm = pow::Algorithm::Capstash;
  auto jobs = miner.command_cell.new_receiver();
  std::optional<pow::PoolJob> latest_job;
  const auto take_jobs = [&] {
    if (auto job = testing::latest_published<pow::PoolJob>(jobs)) latest_job = std::move(job);
    return latest_job ? latest_job->job_id : std::string();
  };
  std::atomic<int> counted{0};
  CapstashClientOptions options;
  options.stats.record_found_share = [&counted](std::string_view) { ++counted; };
  options.pending_blocks = std::make_shared<client::PendingBlocks>();
  auto counter = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto started = runtime.run(
      start_capstash_rpc_client(CapstashRpcSettings{"127.0.0.1", server.port(), "/", "u", "p"},
                                std::string(kUserAddress), counter, false, std::move(options)));
  ASSERT_TRUE(started) << started.error().message;
  auto client = std::move(*started);
  constexpr int kBlocks = 40;
  {
    testing::Listening listening(runtime, client->listen(miner));
    ASSERT_TRUE(testing::eventually([&] { return take_jobs() == "100000"; }));
    // Blocks of the node's own template, so that they build on its tip.
    pow::PoolJob found = *latest_job;
    found.worker_label = "#0 CPU";
    auto sender = client->submit_sender();
    for (int i = 0; i < kBlocks; ++i) {
      found.nonce = i;
      ASSERT_FALSE(sender.send(found));
      if (i == kBlocks / 2) height = 100001;
    }
    ASSERT_TRUE(testing::eventually([&] { return counted == kBlocks && take_jobs() == "100001"; }))
        << counted << " counted, latest job " << take_jobs();
    (void)listening.stop();
  }
  EXPECT_EQ(kBlocks, counted.load());
  std::set<std::string> blocks;
  int submits = 0;
  for (const auto& body : server.request_bodies()) {
    const auto request = json::parse(body);
    if (request.at("method") != "submitblock") continue;
    ++submits;
    blocks.insert(request.at("params").at(0).get<std::string>());
  }
  EXPECT_EQ(3u, dropped.size());
  EXPECT_EQ(kBlocks + 3, submits);
  EXPECT_EQ(static_cast<std::size_t>(kBlocks), blocks.size());
  client.reset();
  miner::close_miner(std::move(miner));
}

}  // namespace
}  // namespace drovik::capstash

/*
 * Checks a Xelis node client from its pure parsers (URL, difficulty, template tips) up to whole
 * sessions against a scripted node. A session fetches a template and its work, publishes a job to
 * the miner's workers, and sends found blocks through a submit task whose verdicts end as log
 * lines and counts. Most session tests share one fixture with a hand-moved clock, a captured log
 * and an io context that runs only while a test drives it. The usual order is to set the node's
 * answers, connect, fetch so that a last job exists, send a block made from it, then run until a
 * line or a count tells the outcome. A store of pending blocks, shared between sessions when a
 * test sets one, carries blocks the node never answered.
 */
#include "client/xelis_rpc/client.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <set>

#include "common/text.h"
#include "miner/command_cell.h"
#include "miner/miner.h"
#include "pow/found_block.h"
#include "support/capture_logger.h"
#include "support/fake_xelis_node.h"
#include "support/published_job.h"
#include "support/run_task.h"
#include "support/run_time.h"

namespace drovik::client::xelis_rpc {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeXelisNode;
using testing::run_task;
using testing::XelisNodeScript;
using namespace std::chrono_literals;

// The numerator of every expected target: a target is this divided by the difficulty, rounded
// down. Difficulty 1 gives 256 one bits, and a difficulty of 2^256, one more than this, gives
// zero.
const BigUint kMax = (BigUint(1) << 256) - 1;

// Cuts a big number into 64-bit limbs, the lowest first, to compare with the client's own target.
// Each turn keeps the low 64 bits and shifts them out, so the argument is taken by value and used
// up.
pow::U256 limbs_of(BigUint value) {
  pow::U256 out;
  for (auto& limb : out.limbs) {
    limb = static_cast<std::uint64_t>(value & 0xFFFFFFFFFFFFFFFFULL);
    value >>= 64;
  }
  return out;
}

TEST(XelisRpcUrl, Parsing) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: fails with `error`
    std::uint16_t port;
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"rpc://127.0.0.1:8080", "127.0.0.1", 8080, "/json_rpc", nullptr},
      {"  rpc://node:8080/ws ", "node", 8080, "/ws", nullptr},
      {"rpc://node:8080//ws", "node", 8080, "/ws", nullptr},
      {"rpc://node:8080/", "node", 8080, "/json_rpc", nullptr},
      {"rpc://node:8080/  ", "node", 8080, "/json_rpc", nullptr},
      {"node:+8080", "node", 8080, "/json_rpc", nullptr},
      {"rpc://[::1]:8080", "[::1]", 8080, "/json_rpc", nullptr},
      {"rpc://node", nullptr, 0, nullptr,
       "Xelis RPC URL must include an explicit port, for example rpc://127.0.0.1:8080/json_rpc"},
      {"rpc://node/ws", nullptr, 0, nullptr,
       "Xelis RPC URL must include an explicit port, for example rpc://127.0.0.1:8080/ws"},
      {"rpc://node:", nullptr, 0, nullptr, "Invalid Xelis RPC port in 'rpc://node:'"},
      {"rpc://node:70000", nullptr, 0, nullptr, "Invalid Xelis RPC port in 'rpc://node:70000'"},
      {"rpc://node:-1", nullptr, 0, nullptr, "Invalid Xelis RPC port in 'rpc://node:-1'"},
      {"rpc://:8080", nullptr, 0, nullptr, "Xelis RPC URL host cannot be empty"},
      {"RPC://node:1", nullptr, 0, nullptr, "Invalid Xelis RPC port in 'RPC://node:1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = parse_xelis_rpc_url(c.text);
    if (!c.host) {
      ASSERT_FALSE(url);
      EXPECT_EQ(c.error, url.error().message);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(c.host, url->host);
    EXPECT_EQ(c.port, url->port);
    EXPECT_EQ(c.path, url->path);
  }
}

// A difficulty may be a JSON text or a number. Spaces around it, one plus sign and underscores
// between digits are allowed, and a fraction is cut off, so " 12.9 " gives 12. With nothing before
// the point, as in ".5", no digits are left and the value counts as empty. The bound of 1024
// digits refuses a huge text instead of computing with it.
TEST(XelisDifficulty, Parsing) {
  struct Case {
    std::optional<json> value;               // nullopt: the member is absent
    std::optional<std::string> number_text;  // the literal on the wire
    std::optional<std::string> expected;     // decimal; nullopt: fails with `error`
    std::string error;
  };
  // 39 digits, more than a double or a 64-bit integer can hold. The JSON value of the same number
  // is already rounded, so the expected digits can come only from the literal text passed beside
  // it.
  const std::string big = "123456789012345678901234567890123456789";
  const std::vector<Case> cases = {
      {json("1000000"), {}, "1000000", ""},
      {json(1000000), {}, "1000000", ""},
      {json(1.5), "1.5", "1", ""},
      {json(1e6), "1e6", "1000000", ""},
      {json(" 12.9 "), {}, "12", ""},
      {json("+1_000"), {}, "1000", ""},
      {json("0"), {}, "0", ""},
      {json(1.2345678901234568e38), big, big, ""},
      {json(big), {}, big, ""},
      {json(".5"), {}, std::nullopt, "Xelis difficulty cannot be empty"},
      {json("  "), {}, std::nullopt, "Xelis difficulty cannot be empty"},
      {json("abc"), {}, std::nullopt, "Invalid Xelis difficulty 'abc'"},
      {json("_1"), {}, std::nullopt, "Invalid Xelis difficulty '_1'"},
      {json("++1"), {}, std::nullopt, "Invalid Xelis difficulty '++1'"},
      {json("-5"), {}, std::nullopt, "Invalid Xelis difficulty '-5'"},
      {json(std::string(2000, '9')),
       {},
       std::nullopt,
       "Xelis difficulty has more than 1024 digits"},
      {json(true), {}, std::nullopt, "Unsupported Xelis difficulty value: true"},
      {json(nullptr), {}, std::nullopt, "Unsupported Xelis difficulty value: null"},
      {json::array({1}), {}, std::nullopt, "Unsupported Xelis difficulty value: [1]"},
      {std::nullopt, {}, std::nullopt, "Xelis template is missing difficulty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value->dump() : "absent");
    // A null pointer means the member is absent, which has an error of its own; a JSON null is a
    // present value of an unsupported kind. The view of the number's text points into the case,
    // which outlives the call.
    const auto parsed = parse_xelis_difficulty(
        c.value ? &*c.value : nullptr,
        c.number_text ? std::optional<std::string_view>(*c.number_text) : std::nullopt);
    if (!c.expected) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(c.error, parsed.error().message);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*c.expected, parsed->str());
  }
}

// The division rounds down, so a difficulty above the largest hash value gives a target of zero
// and is no error. Only difficulty zero, which cannot divide, fails.
TEST(XelisDifficulty, Target) {
  EXPECT_EQ(limbs_of(kMax), *xelis_target(1));
  EXPECT_EQ(limbs_of(kMax / 1000000), *xelis_target(1000000));
  EXPECT_EQ(pow::U256{}, *xelis_target(kMax + 1));
  const auto zero = xelis_target(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ("Xelis difficulty must not be zero", zero.error().message);
}

// A header's hex: version 1, `height`, a timestamp, a zero nonce and extra
// nonce, `tips` (hex), `transactions` hashes and a miner key.
std::string header_hex(std::uint64_t height, const std::vector<std::string>& tips,
                       std::size_t transactions = 0) {
  // The fixed part takes 2 digits of version, 16 of height, 16 of timestamp, 16 of nonce and 64 of
  // extra nonce: 114 in all. The count of tips is therefore the two digits at offset 114, which a
  // test below overwrites. A field added or widened here moves that offset.
  std::string hex = "01" + fmt::format("{:016x}{:016x}", height, 1'700'000'000'000ULL) +
                    std::string(16 + 64, '0') + fmt::format("{:02x}", tips.size());
  for (const auto& tip : tips) hex += tip;
  // The transaction count takes two bytes where the tip count takes one. One tip and three
  // transactions make 114 + 2 + 64 + 4 + 192 + 64 = 440 digits, or 220 bytes.
  return hex + fmt::format("{:04x}", transactions) + std::string(64 * transactions, '1') +
         std::string(64, '4');
}

// The tips are given only when the whole text has exactly the length its own counts call for;
// otherwise the list is empty, never a part of it. They come back in lower case whatever the node
// wrote, so that they can be compared as text with a block's hash.
TEST(XelisTemplateTips, ReadOnlyFromAWholeHeader) {
  const std::string a(64, 'a');
  const std::string mixed = "0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789abcdef0123";
  const std::string lower = "0123456789abcdefabcdef0123456789abcdefabcdef0123456789abcdef0123";
  const std::string one_tip = header_hex(7, {a});
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tips;
  };
  // Where three tips are counted and two are there, the third would be read from the transaction
  // count and most of the miner key. Four digits would then remain as the transaction count, with
  // no hashes or key behind them, so the lengths cannot fit.
  const std::vector<Case> cases = {
      {"no tips", header_hex(7, {}), {}},
      {"two tips, in lower case", header_hex(7, {a, mixed}), {a, lower}},
      {"a tip and transactions", header_hex(7, {a}, 3), {a}},
      {"a byte more", one_tip + "00", {}},
      {"a byte less", one_tip.substr(0, one_tip.size() - 2), {}},
      {"a digit more", one_tip + "0", {}},
      {"more tips counted than there are", header_hex(7, {a, a}).replace(114, 2, "03"), {}},
      {"a tip that is no hex", header_hex(7, {"zz" + a.substr(2)}), {}},
      {"no header", "tpl-1", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tips, xelis_template_tips(c.text));
  }
}

// A block as a worker hands it back: a copy of the job it worked on with the nonce it found. The
// label is what the stats callback must receive when the block counts, and `devfee` decides
// whether it is counted for the user at all.
pow::PoolJob found_job(const pow::PoolJob& job, std::uint64_t nonce, bool devfee) {
  pow::PoolJob found = job;
  found.nonce = nonce;
  found.devfee = devfee;
  found.worker_label = "gpu0";
  return found;
}

// What the client passed to its stats callbacks, in the order of the calls, so that a test can
// check both the values and how often they came.
struct Recorded {
  std::vector<int> modes;
  std::vector<double> difficulties;
  std::vector<std::string> found;
};

// A session with its surroundings. Nothing of the client moves unless `run_task` or `run_until`
// drives `io`, and pauses measured on `clock` pass only when a test moves it. Waits for the node
// use real time, bounded by the tests' patience.
struct XelisFixture : ::testing::Test {
  XelisFixture() {
    miner::MinerConfig config;
    config.algorithm = pow::Algorithm::Xelishash;
    // The empty handle stands in for a watchdog, so none is started over a miner that has no
    // workers here.
    config.start_watchdog = [](const miner::WatchdogInputs&) { return miner::WatchdogHandle{}; };
    // The block channel's receiver is dropped at once: these tests send their blocks through the
    // client's own submit sender, not through the miner.
    miner.emplace(miner::create_miner(make_channel<pow::MiningBlock>(1).first, std::move(config)));
    receiver.emplace(miner->command_cell.new_receiver());
    receiver->check();  // the initial Pause
    script.miner_work = testing::xelis_miner_work(0);
  }
  ~XelisFixture() override {
    // The client goes first, which lets its submit task see its channel end. The short run then
    // gives the coroutines left in `io` time to finish while the logger, node and clock they use
    // still exist. Without `restart`, a context that had stopped for lack of work would return
    // from `run_for` at once.
    client.reset();
    io.restart();
    io.run_for(10ms);
  }

  // Builds fresh options for each session. The callbacks hold `this`, so no client may outlive the
  // fixture, and `pending` is read at this moment: a test that wants a store has to set it before
  // it connects.
  XelisClientOptions options() {
    XelisClientOptions o;
    o.limits = {drovik::testing::kPatience, drovik::testing::kPatience};
    o.clock = clock;
    o.stats.set_mining_mode = [this](std::uint8_t m) { recorded.modes.push_back(m); };
    o.stats.set_pool_difficulty = [this](double d) { recorded.difficulties.push_back(d); };
    o.stats.record_found_share = [this](std::string_view label) {
      recorded.found.emplace_back(label);
    };
    o.pending_blocks = pending;
    return o;
  }

  // Makes the session but opens no connection; the first fetch does that. An ASSERT leaves only
  // this helper, so after a failure here `client` is still what it was before the call.
  void connect(bool devfee = false) {
    auto url = parse_xelis_rpc_url(node.url());
    ASSERT_TRUE(url);
    auto c = run_task(io, connect_xelis_rpc(*url, "xel:pay", counter, devfee, options()));
    ASSERT_TRUE(c && *c);
    client = std::move(**c);
  }

  // One poll by hand: ask for the template and its work, and publish a job if the work is new and
  // `hand_over` is set. A call that does not end in time becomes an ordinary error, so that
  // callers have one kind of failure to check.
  Status fetch(bool hand_over = true) {
    auto result = run_task(io, client->fetch_xelis_job(*miner, hand_over));
    if (!result) return Error{"fetch timed out"};
    return std::move(*result);
  }

  // Runs `io` until the condition holds and says whether it did before the limit. With a condition
  // that never holds it is a plain wait, during which something unwanted would have its chance to
  // happen.
  bool run_until(const std::function<bool()>& cond,
                 std::chrono::milliseconds limit = drovik::testing::kPatience) {
    return testing::run_io_until(io, cond, limit);
  }

  // A new session with a store of its own fetches its work and sends the
  // block of nonce 9 on it.
  pow::PoolJob send_on_a_new_session() {
    // The store is replaced before the client is made, since the client takes it when it connects;
    // a block kept in an earlier case would otherwise be sent again in this one. A function with a
    // result cannot use ASSERT, so callers check `HasFailure()` afterwards.
    pending = std::make_shared<PendingBlocks>();
    client.reset();
    connect();
    EXPECT_TRUE(fetch());
    pow::PoolJob block = found_job(*client->last_job(), 9, false);
    EXPECT_FALSE(client->submit_sender().send(block));
    return block;
  }

  // The jobs published to the workers since the last call.
  std::vector<pow::PoolJob> published() {
    // Takes commands until the receiver has no further one, so a second call gives only what came
    // in between. Commands other than new work are passed over, while work of another kind than a
    // pool job would throw and fail the test.
    std::vector<pow::PoolJob> jobs;
    for (;;) {
      auto got = receiver->check();
      if (got.status != miner::WorkerCommandReceiver::CheckStatus::Command) break;
      if (auto* work = std::get_if<miner::NewWork>(&*got.command))
        jobs.push_back(std::get<pow::PoolJob>(*work->state->block));
    }
    return jobs;
  }

  // Members are destroyed from the last to the first, so the client is declared after the io
  // context, clock, node and logger it uses. Keep it last when adding a member.
  testing::CaptureLogger logger;
  FakeXelisNode node;
  XelisNodeScript script;
  std::shared_ptr<ManualLoopClock> clock = std::make_shared<ManualLoopClock>();
  asio::io_context io;
  // Starts at the last value before the wrap, so the first published job brings it to 0. A fetch
  // that publishes nothing leaves it there, which tells the two apart.
  JobCounter counter = std::make_shared<std::atomic<std::uint16_t>>(9999);
  Recorded recorded;
  std::optional<miner::Miner> miner;
  std::optional<miner::WorkerCommandReceiver> receiver;
  std::shared_ptr<PendingBlocks> pending;  // null: none kept
  std::unique_ptr<XelisRpcClient> client;
};

// The first synchronisation from end to end: one template request and one work request over a
// single connection, made into one published job. Merely connecting sends nothing, but already
// reports the mining mode and writes the line that names the node.
TEST_F(XelisFixture, JobForDifficultyOneMillion) {
  node.set_script(script);
  connect();
  EXPECT_EQ(std::vector<int>{kMiningModeNode}, recorded.modes);
  EXPECT_TRUE(logger.contains(log::Level::Info, "Connected to Xelis RPC node rpc://127.0.0.1:" +
                                                    std::to_string(node.port()) + "/json_rpc"));
  EXPECT_EQ(0, node.connections());  // nothing before the first fetch

  auto synced = run_task(io, client->startup_sync(*miner));
  ASSERT_TRUE(synced && *synced) << (synced ? synced->error().message : "timed out");
  const auto jobs = published();
  ASSERT_EQ(1u, jobs.size());
  const auto& job = jobs[0];
  EXPECT_EQ("7", job.job_id);
  ASSERT_TRUE(job.block_template);
  EXPECT_EQ("tpl-1", *job.block_template);
  EXPECT_EQ(limbs_of(kMax / 1000000), job.target);
  // In this work each byte equals its own offset, so the values show where a field was read: the
  // hash from bytes 0 to 31, the timestamp from 32 to 39 (0x20 to 0x27), the nonce from 40 to 47
  // and the remaining 64 bytes from 48 to 111. Both numbers are big-endian.
  EXPECT_EQ(0x2021222324252627u, job.timestamp);
  EXPECT_EQ(0x28292a2b2c2d2e2fu, job.nonce);
  EXPECT_EQ(0u, job.pre_pow_hash[0]);
  EXPECT_EQ(31u, job.pre_pow_hash[31]);
  ASSERT_TRUE(job.xelis_job);
  EXPECT_EQ(48u, (*job.xelis_job)[0]);
  EXPECT_EQ(111u, (*job.xelis_job)[63]);
  EXPECT_EQ(~0ULL, job.nonce_mask);
  EXPECT_FALSE(job.devfee);
  EXPECT_EQ(0, counter->load());  // 9999 wraps to 0
  EXPECT_EQ(std::vector<double>{1e6}, recorded.difficulties);
  EXPECT_TRUE(logger.contains(log::Level::Info, "Network difficulty is 1000000.0000"));

  // The order matters: the work request carries the template text that the first answer gave. The
  // ids are texts that count up within the connection.
  const auto requests = node.received();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(json::parse(R"({"id":"1","jsonrpc":"2.0","method":"get_block_template",
                            "params":{"address":"xel:pay"}})"),
            requests[0]);
  EXPECT_EQ(json::parse(R"({"id":"2","jsonrpc":"2.0","method":"get_miner_work",
                            "params":{"template":"tpl-1"}})"),
            requests[1]);
  EXPECT_EQ(1, node.connections());
  EXPECT_EQ(0, node.protocol_errors());
}

// Two fetches of the same work publish one job, so workers are not made to start again for
// nothing. The work that follows carries a "0x" in front of its hex, which has to be accepted.
TEST_F(XelisFixture, UnchangedWorkIsNotRepublished) {
  node.set_script(script);
  connect();
  ASSERT_TRUE(fetch());
  ASSERT_TRUE(fetch());
  EXPECT_EQ(1u, published().size());
  EXPECT_EQ(0, counter->load());

  // New work is published; the difficulty line stays the first one only.
  script.miner_work = "0x" + testing::xelis_miner_work(1);
  script.difficulty = "2";
  node.set_script(script);
  ASSERT_TRUE(fetch());
  const auto jobs = published();
  ASSERT_EQ(1u, jobs.size());
  // Half of 2^256 - 1, rounded down, is 2^255 - 1. The stats receive this second difficulty as
  // well, though the log keeps to its first line.
  EXPECT_EQ(limbs_of(kMax / 2), jobs[0].target);
  EXPECT_EQ((std::vector<double>{1e6, 2}), recorded.difficulties);
  int lines = 0;
  for (const auto& l : logger.lines()) lines += l.message.starts_with("Network difficulty is");
  EXPECT_EQ(1, lines);
  EXPECT_EQ(1, node.connections());
}

// A fetch without handing over still remembers the work as seen. The later fetch finds it
// unchanged and publishes nothing, nor does it write the difficulty line, which belongs to work
// handed over.
TEST_F(XelisFixture, WorkSeenWithoutHandOverIsNotHandedOverLater) {
  node.set_script(script);
  connect(/*devfee=*/true);
  ASSERT_TRUE(fetch(false));
  ASSERT_TRUE(client->last_miner_work());
  ASSERT_TRUE(fetch(true));
  EXPECT_TRUE(published().empty());
  EXPECT_FALSE(logger.contains(log::Level::Info, "Network difficulty is"));

  // A new pay address makes the same work new again, marked as dev fee.
  EXPECT_FALSE(client->set_pay_address("xel:pay"));
  // Setting the address already in use changes nothing and returns false. Another address returns
  // true and forgets the last work, since a template asked for the old address pays the old one;
  // the next fetch therefore publishes even though the node's work bytes are the same.
  EXPECT_TRUE(client->last_miner_work());
  EXPECT_TRUE(client->set_pay_address("xel:other"));
  EXPECT_FALSE(client->last_miner_work());
  ASSERT_TRUE(fetch(true));
  const auto jobs = published();
  ASSERT_EQ(1u, jobs.size());
  EXPECT_TRUE(jobs[0].devfee);
  EXPECT_EQ("xel:other", node.received("get_block_template").back()["params"]["address"]);
}

// Each fault has its own message, and none leaves a trace: no last work is remembered and nothing
// reaches the workers. Were the work remembered before it was fully checked, a later good answer
// with the same bytes would be taken for unchanged.
TEST_F(XelisFixture, FetchFaults) {
  struct Case {
    const char* name;
    std::string template_result;
    std::string work_result;
    std::string error;
  };
  const std::string work = testing::xelis_miner_work(0);
  const std::string tpl = R"({"template":"t","difficulty":"5"})";
  // Wraps a hex text as a work result. `more` goes inside the object behind `miner_work`, so it
  // has to begin with a comma.
  const auto work_of = [](const std::string& hex, const std::string& more = "") {
    return R"({"miner_work":")" + hex + "\"" + more + "}";
  };
  // The good work is 112 bytes, or 224 digits. Dropping one digit gives the odd length, dropping
  // two gives 111 bytes, and "00" behind it gives 113. A difficulty of null in the work is an
  // error although the template has a good one, because a member that is present replaces the
  // template's whatever it holds.
  const std::vector<Case> cases = {
      {"no template", R"({"difficulty":"5"})", work_of(work),
       "Xelis get_block_template result is missing template"},
      {"template not a text", R"({"template":5,"difficulty":"5"})", work_of(work),
       "Xelis get_block_template result is missing template"},
      {"no difficulty", R"({"template":"t"})", work_of(work),
       "Xelis template is missing difficulty"},
      {"null work difficulty", tpl, work_of(work, R"(,"difficulty":null)"),
       "Unsupported Xelis difficulty value: null"},
      {"no miner_work", tpl, "{}", "Xelis get_miner_work result is missing miner_work"},
      {"odd hex", tpl, work_of(work.substr(1)),
       "Invalid Xelis miner_work hex: odd number of digits"},
      {"bad digit", tpl, work_of("zz" + work.substr(2)),
       "Invalid Xelis miner_work hex: invalid character at position 0"},
      {"111 bytes", tpl, work_of(work.substr(2)), "Xelis miner_work must be 112 bytes, got 111"},
      {"113 bytes", tpl, work_of(work + "00"), "Xelis miner_work must be 112 bytes, got 113"},
      {"xel/v2", tpl, work_of(work, R"(,"algorithm":"xel/v2")"),
       "Unsupported XelisHash RPC algorithm 'xel/v2'; only xel/v3 is supported"},
      {"difficulty 0", R"({"template":"t","difficulty":0})", work_of(work),
       "Xelis difficulty must not be zero"},
      {"error member", R"({"template":"t","difficulty":"5"},"error":{"code":1})", work_of(work),
       R"(Xelis RPC get_block_template error: {"code":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text returned is placed as the reply's result. That is how the last case adds an `error`
    // member beside the result: its text closes the object and goes on. An error counts even when
    // a usable result stands next to it.
    node.set_responder([&c](const json& request) -> std::optional<std::string> {
      if (request["method"] == "get_block_template") return c.template_result;
      return c.work_result;
    });
    client.reset();
    connect();
    const auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(c.error, fetched.error().message);
    EXPECT_FALSE(client->last_miner_work());
    EXPECT_TRUE(published().empty());
  }
}

// Difficulty and height come from the work if it has them, else from the template. The job's id is
// the height in decimal, or "0" when neither gives a whole number that is not negative; a bad
// height is no error, unlike a bad difficulty.
TEST_F(XelisFixture, WorkFieldsAndTheirFallbacks) {
  struct Case {
    const char* name;
    std::string template_result;
    std::string work_extra;  // appended to the get_miner_work result
    BigUint difficulty;
    std::string job_id;
  };
  // 29 digits, past what 64 bits or a double can hold exactly. A target computed from the rounded
  // number would differ from the one expected here.
  const BigUint big("98765432109876543210987654321");
  const std::vector<Case> cases = {
      {"template only", R"({"template":"t","difficulty":"1000000","height":9})", "", 1000000, "9"},
      {"work replaces", R"({"template":"t","difficulty":"1000000","height":9})",
       R"(,"difficulty":2,"height":10,"algorithm":"xel/3")", 2, "10"},
      {"a large integer read from its digits",
       R"({"template":"t","difficulty":98765432109876543210987654321})", "", big, "0"},
      {"height as a fraction or negative counts as none",
       R"({"template":"t","difficulty":1.5,"height":7.0})", R"(,"height":-3)", 1, "0"},
  };
  // One session goes through the cases, so each needs work bytes of its own. With the same bytes
  // twice, the second fetch would count as unchanged and publish no job to look at.
  std::uint8_t seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work =
        R"({"miner_work":")" + testing::xelis_miner_work(++seed) + "\"" + c.work_extra + "}";
    node.set_responder([&](const json& request) -> std::optional<std::string> {
      if (request["method"] == "get_block_template") return c.template_result;
      return work;
    });
    if (!client) connect();
    ASSERT_TRUE(fetch());
    const auto jobs = published();
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ(limbs_of(kMax / c.difficulty), jobs[0].target);
    EXPECT_EQ(c.job_id, jobs[0].job_id);
  }
}

// The manual clock advances by itself here, so each pause between polls ends at once in real time
// yet still shows in the clock's reading. The fourth template is an empty object, and the error of
// that fetch is what ends the listening.
TEST_F(XelisFixture, ListenPollsUntilAFetchFails) {
  int polls = 0;
  node.set_responder([&](const json& request) -> std::optional<std::string> {
    if (request["method"] == "get_block_template") {
      if (++polls == 4) return std::string("{}");
      return std::string(R"({"template":"t","difficulty":"5"})");
    }
    return R"({"miner_work":")" + testing::xelis_miner_work(0) + "\"}";
  });
  connect();
  const auto start = clock->now();
  clock->set_auto_advance(true);
  auto ended = run_task(io, client->listen(*miner));
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ("Xelis get_block_template result is missing template", ended->error().message);
  EXPECT_EQ(4, polls);
  // Four polls have three pauses of one second between them: the first poll comes without a wait,
  // and the failed one ends the loop before another.
  EXPECT_EQ(3s, clock->now() - start);
  EXPECT_EQ(1u, published().size());
}

// A verdict of null counts as accepted just as true does; false is a refusal. An accepted dev fee
// block gets its line but is not reported as a found share, which is for the user's own blocks.
TEST_F(XelisFixture, FoundBlocksAndTheNodeVerdicts) {
  struct Case {
    const char* verdict;
    bool devfee;
    bool accepted;
  };
  for (const Case c : {Case{"true", false, true}, Case{"null", false, true},
                       Case{"false", false, false}, Case{"true", true, true}}) {
    SCOPED_TRACE(std::string(c.verdict) + (c.devfee ? " devfee" : ""));
    XelisNodeScript s = script;
    s.submit_result = c.verdict;
    node.set_script(s);
    recorded.found.clear();
    client.reset();
    connect();
    ASSERT_TRUE(fetch());
    // The node keeps its requests across the cases, so this one is judged by how many were added.
    const auto before = node.received("submit_block").size();
    auto sender = client->submit_sender();
    ASSERT_FALSE(sender.send(found_job(*client->last_job(), 0x0102030405060708, c.devfee)));
    // Waits for either verdict, so that a wrong one fails the checks below at once instead of
    // using up the whole patience.
    ASSERT_TRUE(run_until([&] {
      return logger.contains(log::Level::Debug, "Xelis block candidate accepted by node") ||
             logger.contains(log::Level::Warn, "Xelis block candidate rejected by node");
    }));
    const auto submits = node.received("submit_block");
    ASSERT_EQ(before + 1, submits.size());
    const auto& params = submits.back()["params"];
    EXPECT_EQ("tpl-1", params["block_template"]);
    std::string expected = testing::xelis_miner_work(0);
    // The nonce lies at bytes 40 to 47 of the work, digits 80 to 95, with its high byte first. The
    // submission is the fetched work with only those 16 digits replaced.
    expected.replace(80, 16, "0102030405060708");
    EXPECT_EQ(expected, params["miner_work"]);

    EXPECT_EQ(c.accepted,
              logger.contains(log::Level::Debug, "Xelis block candidate accepted by node"));
    EXPECT_EQ(
        c.accepted && !c.devfee ? std::vector<std::string>{"gpu0"} : std::vector<std::string>{},
        recorded.found);
    if (!c.accepted) {
      EXPECT_TRUE(logger.contains(log::Level::Warn, "Xelis block candidate rejected by node: "));
    }
    // The wait above looks for a line of either verdict. One left from this case would end the
    // next case's wait before its block was judged.
    logger.clear();
  }
}

// A node that refuses or accepts every block: the first refusal in full, the
// first few "Block found", the rest counted in one line when the submit task
// ends; an accepted block gets no line of its own beside "Block found".
TEST_F(XelisFixture, VerdictsOnEveryBlockAreCountedNotRepeated) {
  struct Case {
    const char* verdict;
    log::Level level;
    const char* full;
    std::size_t full_lines;
    std::string summary;
  };
  // Seven blocks are sent in each case. One refusal in full leaves 6 to count, and 2 counted found
  // blocks mean that five were written, so the summary texts have to change with
  // `kFoundLinesPerPeriod` or with the loop below.
  for (const Case& c : {Case{"false", log::Level::Warn, "Xelis block candidate rejected by node: ",
                             1, "Xelis block candidates rejected by node: 6 more in the last "},
                        Case{"true", log::Level::Info, "Block found: ", pow::kFoundLinesPerPeriod,
                             "Blocks found: 2 more in the last "}}) {
    SCOPED_TRACE(c.verdict);
    XelisNodeScript every = script;
    every.submit_result = c.verdict;
    node.set_script(every);
    client.reset();
    connect();
    ASSERT_TRUE(fetch());
    const auto before = node.received("submit_block").size();
    logger.clear();
    // Collects the lines at the case's level or a more severe one. For refusals this leaves out
    // the informational lines, and for accepted blocks the debug line that each verdict also
    // writes.
    const auto shown = [&] {
      std::vector<std::string> texts;
      for (const auto& line : logger.lines()) {
        if (line.level <= c.level) texts.push_back(line.message);
      }
      return texts;
    };
    {
      // The sender lives in a block of its own because the submit task ends, and writes its
      // summary, only when the last sender is gone. Kept any longer, this one would hold the task
      // open past `client.reset()`.
      auto sender = client->submit_sender();
      for (std::uint64_t nonce = 1; nonce <= 7; ++nonce) {
        ASSERT_FALSE(sender.send(found_job(*client->last_job(), nonce, false)));
        // Room for the next one.
        ASSERT_TRUE(
            run_until([&] { return node.received("submit_block").size() == before + nonce; }));
      }
      // Foreign work behind them tells, by its own line, when every verdict was judged.
      ASSERT_FALSE(sender.send(pow::PoolJob{}));
      ASSERT_TRUE(run_until(
          [&] { return logger.contains(log::Level::Warn, "Skipping Xelis RPC submit: "); }));
    }
    const auto first = shown();
    // The one line more is the "Skipping" warning that the foreign work brought. No count may
    // appear yet, as the task is still running.
    ASSERT_EQ(c.full_lines + 1, first.size()) << ::testing::PrintToString(first);
    for (std::size_t i = 0; i < c.full_lines; ++i)
      EXPECT_TRUE(first[i].starts_with(c.full)) << first[i];
    logger.clear();
    client.reset();  // the last sender: the submit task ends
    ASSERT_TRUE(run_until([&] { return !shown().empty(); }));
    const auto summary = shown();
    ASSERT_EQ(1u, summary.size());
    EXPECT_TRUE(summary[0].starts_with(c.summary)) << summary[0];
  }
}

// A connection closed between two blocks must cost neither the second block nor a warning. Exactly
// two submissions at the node also show that making the connection again did not send a block
// twice.
TEST_F(XelisFixture, BlockSubmittedAfterTheNodeClosedTheIdleConnectionArrives) {
  node.set_script(script);
  connect();
  ASSERT_TRUE(fetch());
  auto sender = client->submit_sender();
  ASSERT_FALSE(sender.send(found_job(*client->last_job(), 1, false)));
  // Waiting until the first block is counted makes sure its answer has arrived. The close that
  // follows then meets an idle connection, not a call under way.
  ASSERT_TRUE(run_until([&] { return recorded.found.size() == 1; }));

  node.close_connections();
  ASSERT_FALSE(sender.send(found_job(*client->last_job(), 2, false)));
  ASSERT_TRUE(run_until([&] { return recorded.found.size() == 2; }));
  const auto submits = node.received("submit_block");
  ASSERT_EQ(2u, submits.size());
  EXPECT_EQ("0000000000000002",
            submits[1]["params"]["miner_work"].get<std::string>().substr(80, 16));
  EXPECT_FALSE(logger.contains(log::Level::Warn, "Failed submitting Xelis block candidate"));
}

// A node gone when a block was submitted (it closes every connection unread)
// never saw it: the block waits, and the first work the node answers with
// again sends it once more. At another height the node has added a block,
// maybe on this one: unless the node takes it, the block is given up with
// one line that holds the node's answer.
TEST_F(XelisFixture, ABlockTheNodeNeverAnsweredIsSentAgainAtItsHeight) {
  const struct {
    const char* name;
    int back_at;        // the height once the node is back
    const char* again;  // its answer to the block sent again
    bool found;
  } cases[] = {{"same height", 7, "true", true}, {"next height", 8, "false", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are atomic because the node's responder reads them while the test changes them.
    std::atomic<int> height{7};
    std::atomic<bool> away{false};
    node.set_responder([&](const json& request) -> std::optional<std::string> {
      if (request["method"] == "submit_block") {
        // No answer: the node closes the connection with the request unanswered, which the client
        // must not take for a refusal.
        if (away) return std::nullopt;
        return std::string(c.again);
      }
      if (request["method"] == "get_block_template")
        return R"({"template":"tpl-1","difficulty":"1000000","height":)" +
               std::to_string(height.load()) + "}";
      return R"({"miner_work":")" + testing::xelis_miner_work(0) + "\"}";
    });
    pending = std::make_shared<PendingBlocks>();
    client.reset();
    connect();
    ASSERT_TRUE(fetch());
    // Counts the submissions of this test's block alone, known by nonce 9 in digits 80 to 95 of
    // the work. The node holds those of the earlier case too, hence `before`.
    const auto submitted = [&] {
      std::size_t n = 0;
      for (const auto& r : node.received("submit_block"))
        n += r["params"]["miner_work"].get<std::string>().substr(80, 16) == "0000000000000009";
      return n;
    };
    const std::size_t before = submitted();
    away = true;
    ASSERT_FALSE(client->submit_sender().send(found_job(*client->last_job(), 9, false)));
    ASSERT_TRUE(run_until([&] { return pending->size() == 1; }));
    EXPECT_TRUE(logger.contains(log::Level::Warn, "Failed submitting Xelis block candidate "));
    EXPECT_TRUE(logger.contains(log::Level::Warn,
                                "; kept to send again once the node answers on the same tip"));
    // How often the unanswered block came to the node is measured, not assumed, since a broken
    // connection may be tried again within one submission. What is fixed is that exactly one more
    // arrives once the node is back.
    const std::size_t unanswered = submitted() - before;

    away = false;
    height = c.back_at;
    ASSERT_TRUE(fetch());
    if (c.found) {
      ASSERT_TRUE(run_until([&] { return recorded.found.size() == 1; }));
      EXPECT_EQ(std::vector<std::string>{"gpu0"}, recorded.found);
    } else {
      ASSERT_TRUE(run_until([&] {
        return logger.contains(log::Level::Warn,
                               " given up: the node now builds on another block; sent once more, "
                               "the node answered: false");
      }));
      // A block given up has one line of its own that already holds the node's answer. The usual
      // refusal line beside it would tell of the same block twice.
      EXPECT_FALSE(logger.contains(log::Level::Warn, "rejected"));
    }
    // Taken or given up, the block has left the store. The further fetch below would otherwise
    // send it again.
    EXPECT_EQ(0u, pending->size());
    ASSERT_TRUE(fetch());
    run_until([] { return false; }, 100ms);  // a further submission would come now
    EXPECT_EQ(before + unanswered + 1, submitted());
    recorded.found.clear();
    logger.clear();
  }
}

// A node that took a block and lost its answer says, when the block comes
// again, that it already has it: the block is found, counted and written as
// an accepted one, and brings the next fetch forward. Those words about a
// block sent for the first time, and other words about one sent again, are
// the node's refusals.
TEST_F(XelisFixture, AlreadyInChainIsFoundForABlockSentAgainAfterNoAnswer) {
  struct Case {
    const char* name;
    bool unanswered_first;  // the node lost its answer to the first submission
    const char* message;
    bool found;
  };
  const Case cases[] = {
      {"sent again", true, "Block is already in chain", true},
      {"sent again, in other words and case", true, "Block rejected: block is ALREADY IN CHAIN",
       true},
      {"sent again, another error", true, "Invalid block", false},
      {"sent the first time", false, "Block is already in chain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> submits{0};
    // This responder writes whole replies, because an answer that refuses a block is an error
    // reply with a code and a message and no result.
    node.set_reply_responder([&](const json& request) -> std::optional<std::string> {
      const std::string method = request["method"];
      if (method == "submit_block") {
        if (++submits == 1 && c.unanswered_first) return std::nullopt;
        return testing::xelis_error_reply(request, -32603, c.message);
      }
      if (method == "get_block_template") {
        return testing::xelis_result_reply(
            request, R"({"template":"tpl-1","difficulty":"1000000","height":7})");
      }
      return testing::xelis_result_reply(
          request, R"({"miner_work":")" + testing::xelis_miner_work(0) + "\"}");
    });
    const pow::PoolJob block = send_on_a_new_session();
    ASSERT_FALSE(HasFailure());
    const std::string hash = xelis_block_hash(xelis_work_bytes(block));
    if (c.unanswered_first) {
      ASSERT_TRUE(run_until([&] { return pending->size() == 1; }));
      ASSERT_TRUE(fetch());  // sends it again
    }
    const std::string failed =
        "Xelis block candidate rejected by node: " + hash + " (" + c.message + ")";
    ASSERT_TRUE(run_until(
        [&] { return !recorded.found.empty() || logger.contains(log::Level::Warn, failed); }));
    ASSERT_EQ(c.found ? std::vector<std::string>{"gpu0"} : std::vector<std::string>{},
              recorded.found);
    EXPECT_EQ(c.found, logger.contains(log::Level::Info, "Block found: " + hash));
    EXPECT_EQ(!c.found, logger.contains(log::Level::Warn, failed));
    // A block sent again makes two submissions, the lost one and the repeat. One refused at its
    // first submission is not kept and makes a single one.
    EXPECT_EQ(c.unanswered_first ? 2 : 1, submits.load());
    EXPECT_EQ(0u, pending->size());
    if (c.found) {
      // The node's template builds on the block: the next fetch comes now.
      auto woke = run_task(io, client->fetch_wake().sleep(*clock, 1h));
      ASSERT_TRUE(woke);
      // The manual clock stands still, so true can only mean that the found block ended the sleep
      // and not that the hour went by.
      EXPECT_TRUE(*woke);
    }
    recorded.found.clear();
    logger.clear();
  }
}

// A block kept to send again and a block the node refused are told of
// apart: a node that loses one answer and refuses the next block gets both
// lines in full, each naming its block. The refusal is the node's answer,
// no failure to submit.
TEST_F(XelisFixture, AKeptBlockAndARefusedOneEachGetTheirLine) {
  std::atomic<int> submits{0};
  node.set_reply_responder([&](const json& request) -> std::optional<std::string> {
    const std::string method = request["method"];
    if (method == "submit_block") {
      if (++submits == 1) return std::nullopt;
      return testing::xelis_error_reply(request, -32602, "Invalid block");
    }
    if (method == "get_block_template") {
      return testing::xelis_result_reply(
          request, R"({"template":"tpl-1","difficulty":"1000000","height":7})");
    }
    return testing::xelis_result_reply(request,
                                       R"({"miner_work":")" + testing::xelis_miner_work(0) + "\"}");
  });
  pending = std::make_shared<PendingBlocks>();
  connect();
  ASSERT_TRUE(fetch());
  // The hash by which the log names a block: it is taken over the work with the nonce written in,
  // so each nonce on the same job has its own.
  const auto hash = [&](std::uint64_t nonce) {
    return xelis_block_hash(xelis_work_bytes(found_job(*client->last_job(), nonce, false)));
  };
  ASSERT_FALSE(client->submit_sender().send(found_job(*client->last_job(), 1, false)));
  ASSERT_TRUE(run_until([&] { return pending->size() == 1; }));
  ASSERT_FALSE(client->submit_sender().send(found_job(*client->last_job(), 2, false)));
  // The counter rises when the node gets the request, before the client has read the answer. That
  // is why a piece of foreign work is sent behind it: its line comes only after the verdict before
  // it was handled.
  ASSERT_TRUE(run_until([&] { return submits == 2; }));
  // Foreign work behind it tells, by its own line, when its verdict was judged.
  ASSERT_FALSE(client->submit_sender().send(pow::PoolJob{}));
  ASSERT_TRUE(
      run_until([&] { return logger.contains(log::Level::Warn, "Skipping Xelis RPC submit: "); }));
  EXPECT_TRUE(logger.contains(
      log::Level::Warn, "Xelis block candidate rejected by node: " + hash(2) + " (Invalid block)"));
  EXPECT_FALSE(
      logger.contains(log::Level::Warn, "Failed submitting Xelis block candidate " + hash(2)));
  std::size_t kept = 0;
  for (const auto& line : logger.lines()) {
    kept += line.message.starts_with("Failed submitting Xelis block candidate " + hash(1) + ": ") &&
            line.message.ends_with("; kept to send again once the node answers on the same tip");
  }
  EXPECT_EQ(1u, kept);
}

// A node that takes every block and loses its answer; its template is a
// header at height 7 until `next_template` (at height 8) is set.
FakeXelisNode::Responder answer_losing_node(std::mutex& mutex, std::string& next_template,
                                            std::atomic<int>& submits) {
  // The responder keeps references, so the caller's mutex, template and counter have to live for
  // as long as the node may call it. The counter rises before the answer is dropped: the node did
  // receive the block, and only the client cannot know.
  return [&](const json& request) -> std::optional<std::string> {
    const std::string method = request["method"];
    if (method == "submit_block") {
      ++submits;
      return std::nullopt;
    }
    if (method == "get_miner_work")
      return R"({"miner_work":")" + testing::xelis_miner_work(0) + "\"}";
    // The test writes the next template while the node may be answering, so the text is read under
    // the lock, both for the check and for the answer built from it.
    std::lock_guard lock(mutex);
    if (next_template.empty()) {
      return R"({"template":")" + header_hex(7, {std::string(64, '1')}) +
             R"(","difficulty":"1000000","height":7})";
    }
    return R"({"template":")" + next_template + R"(","difficulty":"1000000","height":8})";
  };
}

// A block whose answer was lost is in the node's chain when the node's next
// template builds on it: found, counted and written at once, neither sent
// again nor given up. The tips are read only from a whole header. On
// another tip it goes once more, and without an answer it is given up.
TEST_F(XelisFixture, AKeptBlockTheNodesTemplateBuildsOnIsFound) {
  struct Case {
    const char* name;
    bool tip_is_the_block;
    const char* more;  // after the header
    bool found;
  };
  // A byte behind the header makes its length wrong, so no tips are read even though the block's
  // hash stands in it. The height then decides alone: 8 against the block's 7 means another block
  // was added, and the kept one is sent a last time.
  const Case cases[] = {
      {"the tip is the block", true, "", true},
      {"the tip is another block", false, "", false},
      {"a byte after the header", true, "00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::string next_template;
    std::atomic<int> submits{0};
    node.set_responder(answer_losing_node(mutex, next_template, submits));
    const pow::PoolJob block = send_on_a_new_session();
    ASSERT_FALSE(HasFailure());
    const std::string hash = xelis_block_hash(xelis_work_bytes(block));
    ASSERT_TRUE(run_until([&] { return pending->size() == 1; }));
    {
      std::lock_guard lock(mutex);
      next_template = header_hex(8, {c.tip_is_the_block ? hash : std::string(64, 'b')}) + c.more;
    }
    ASSERT_TRUE(fetch());
    const std::string given_up = "Xelis block candidate " + hash +
                                 " given up: the node now builds on another block; sent once "
                                 "more, it got no answer: ";
    // A block given up needs the answer to its last submission, so there is something to wait for.
    // A block found in the template's tips is settled within the fetch itself, and the checks
    // below run without any wait.
    if (!c.found) {
      ASSERT_TRUE(run_until([&] { return logger.contains(log::Level::Warn, given_up); }));
    }
    EXPECT_EQ(c.found ? std::vector<std::string>{"gpu0"} : std::vector<std::string>{},
              recorded.found);
    EXPECT_EQ(c.found, logger.contains(log::Level::Info, "Block found: " + hash));
    EXPECT_EQ(!c.found, logger.contains(log::Level::Warn, given_up));
    EXPECT_EQ(0u, pending->size());
    // Foreign work behind anything sent again tells, by its line, that the
    // task has seen all of it.
    auto sender = client->submit_sender();
    // A sender that gives nothing back has handed its item over. The foreign work queues behind a
    // block that was sent again, so its line proves that no further submission is still waiting
    // when they are counted.
    ASSERT_FALSE(sender.try_send(pow::PoolJob{}).item);
    ASSERT_TRUE(run_until(
        [&] { return logger.contains(log::Level::Warn, "Skipping Xelis RPC submit: "); }));
    // One submission when the template shows the block as a tip. Otherwise two: the one that lost
    // its answer and the last try.
    EXPECT_EQ(c.found ? 1 : 2, submits.load());
    recorded.found.clear();
    logger.clear();
  }
}

// Kept blocks the node's chain holds are written like accepted ones: the
// first few of a period in full, the rest counted in one line when the
// client goes.
TEST_F(XelisFixture, BlocksFoundInTheNodesChainPastTheFirstFewAreCounted) {
  // Two more than are written in full within a period, which gives the "2 more" of the summary
  // below.
  constexpr std::size_t kKept = pow::kFoundLinesPerPeriod + 2;
  std::mutex mutex;
  std::string next_template;
  std::atomic<int> submits{0};
  node.set_responder(answer_losing_node(mutex, next_template, submits));
  // The store has a limit on its entries. Twice the number of blocks leaves room for every one, so
  // that none is given up for lack of space before the template names them.
  pending = std::make_shared<PendingBlocks>(PendingBlocks::Limits{.entries = 2 * kKept});
  connect();
  ASSERT_TRUE(fetch());
  std::vector<std::string> hashes;
  for (std::size_t nonce = 1; nonce <= kKept; ++nonce) {
    const pow::PoolJob block = found_job(*client->last_job(), nonce, false);
    hashes.push_back(xelis_block_hash(xelis_work_bytes(block)));
    ASSERT_FALSE(client->submit_sender().send(block));
    // Each block has to be in the store before the next is sent, so the size equals the nonce,
    // which starts at 1.
    ASSERT_TRUE(run_until([&] { return pending->size() == nonce; }));
  }
  {
    std::lock_guard lock(mutex);
    // A header may name several tips, so a single template confirms all the kept blocks in one
    // fetch.
    next_template = header_hex(8, hashes);
  }
  ASSERT_TRUE(fetch());
  EXPECT_EQ(kKept, recorded.found.size());
  const auto found_lines = [&] {
    std::size_t n = 0;
    for (const auto& line : logger.lines()) n += line.message.starts_with("Block found: ");
    return n;
  };
  EXPECT_EQ(pow::kFoundLinesPerPeriod, found_lines());
  EXPECT_FALSE(logger.contains(log::Level::Info, "Blocks found: "));
  // Nothing runs `io` after this, so the summary has to be written while the client is destroyed.
  // It belongs to the client, unlike the submit task's own count, which needs the context to run
  // before it appears.
  client.reset();
  EXPECT_TRUE(logger.contains(log::Level::Info, "Blocks found: 2 more in the last "));
}

// A block the session's end left unsent (the miner closed while its worker
// waited for room) goes to the pending store, also once the client is gone,
// and the next session sends it at its height.
TEST_F(XelisFixture, ABlockTheSessionsEndLeftUnsentIsKeptForTheNextSession) {
  node.set_script(script);
  pending = std::make_shared<PendingBlocks>();
  connect();
  ASSERT_TRUE(fetch());
  // Taken before the client goes and called after it is gone, so the function has to own whatever
  // it uses and may not reach back into the client.
  const auto undelivered = client->undelivered_blocks();
  const pow::PoolJob block = found_job(*client->last_job(), 9, false);
  client.reset();
  undelivered(block);
  EXPECT_EQ(1u, pending->size());
  EXPECT_FALSE(logger.contains(log::Level::Warn, "not delivered"));

  // The new session gets the same store. Its first fetch shows work at the kept block's height,
  // and that alone makes the block go out.
  connect();
  ASSERT_TRUE(fetch());
  ASSERT_TRUE(run_until([&] { return recorded.found.size() == 1; }));
  const auto submits = node.received("submit_block");
  ASSERT_EQ(1u, submits.size());
  const auto work = xelis_work_bytes(block);
  EXPECT_EQ(to_hex(work.data(), work.size()), submits[0]["params"]["miner_work"]);
  EXPECT_EQ(0u, pending->size());
}

// With no store, and for a block of no Xelis work, such a block is a line:
// the first of a period in full, the rest counted when the last holder of
// the function goes.
TEST_F(XelisFixture, ABlockTheSessionsEndLeftUnsentWithNowhereToGoIsALine) {
  node.set_script(script);
  connect();  // no store
  ASSERT_TRUE(fetch());
  // A copy, because the last job belongs to the client, which is gone by the time the blocks are
  // made from it.
  const pow::PoolJob job = *client->last_job();
  const auto hash = [&](std::uint64_t nonce) {
    return xelis_block_hash(xelis_work_bytes(found_job(job, nonce, false)));
  };
  {
    // The scope ends the function's only holder, and with it comes the summary. Of three blocks
    // the first is written in full; the other two are counted, with the hash of the third as the
    // last one.
    const auto undelivered = client->undelivered_blocks();
    client.reset();
    for (std::uint64_t nonce = 1; nonce <= 3; ++nonce) undelivered(found_job(job, nonce, false));
    EXPECT_TRUE(logger.contains(log::Level::Warn,
                                "Xelis block candidate " + hash(1) +
                                    " not delivered: the session ended before it was sent"));
    EXPECT_FALSE(logger.contains(log::Level::Warn, hash(2)));
  }
  EXPECT_TRUE(logger.contains(log::Level::Warn,
                              "Xelis block candidates not delivered: 2 more in the last "));
  EXPECT_TRUE(logger.contains(log::Level::Warn, "s; the last: " + hash(3)));

  logger.clear();
  // Now there is a store, but an empty job has no work that could be sent again. It still gets a
  // line, and the store stays empty.
  pending = std::make_shared<PendingBlocks>();
  connect();
  client->undelivered_blocks()(pow::PoolJob{});
  EXPECT_TRUE(logger.contains(
      log::Level::Warn,
      "Xelis block candidate (no Xelis work) not delivered: the session ended before it was sent"));
  EXPECT_EQ(0u, pending->size());
}

// An accepted block outdates the node's work: the next fetch comes at once,
// not after the second between polls. The clock never moves here, so only
// that wake-up brings it.
TEST_F(XelisFixture, AnAcceptedBlockBringsTheNextFetchForward) {
  node.set_script(script);
  connect();
  const auto begin = clock->now();
  bool ended = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, client->listen(*miner),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr, Status) { ended = true; }));
  // One sleeper means that the first poll is done and the listener waits between polls. A block
  // sent earlier could find no last job, and its wake-up would show nothing.
  ASSERT_TRUE(run_until([&] { return clock->sleepers() == 1; }));
  ASSERT_EQ(1u, node.received("get_block_template").size());
  ASSERT_FALSE(client->submit_sender().send(found_job(*client->last_job(), 3, false)));
  EXPECT_TRUE(run_until([&] { return node.received("get_block_template").size() == 2; }));
  EXPECT_EQ(1u, node.received("submit_block").size());
  EXPECT_EQ(begin, clock->now());
  // The listener is in its next pause by now. Cancelling and moving the clock past the poll
  // interval bring it to its end here, because its completion handler writes to `ended` on this
  // test's stack and must not run after the test has returned.
  cancel.emit(asio::cancellation_type::terminal);
  clock->advance(1s);
  ASSERT_TRUE(run_until([&] { return ended; }));
}

TEST_F(XelisFixture, SubmitFailuresAndForeignWorkAreLoggedAndTheTaskGoesOn) {
  node.set_responder([](const json& request) -> std::optional<std::string> {
    // The text is placed as the result and goes on with an error member, so the reply holds both.
    // The error has to win over the result.
    if (request["method"] == "submit_block") return std::string(R"("x","error":{"code":-32})");
    return std::string("null");
  });
  connect();
  auto sender = client->submit_sender();
  // An empty job is not Xelis work: it has neither a template nor work bytes. The task writes a
  // line and goes on to the next block instead of ending.
  ASSERT_FALSE(sender.send(pow::PoolJob{}));
  ASSERT_TRUE(run_until([&] {
    return logger.contains(log::Level::Warn,
                           "Skipping Xelis RPC submit: Xelis RPC submit received non-Xelis work");
  }));
  pow::PoolJob job;
  job.block_template = pow::Shared<std::string>(std::string("t"));
  job.xelis_job.emplace();
  ASSERT_FALSE(sender.send(job));
  // The line names the block by its hash.
  const std::string named = "Failed submitting Xelis block candidate " +
                            xelis_block_hash(xelis_work_bytes(job)) +
                            R"(: Xelis RPC submit_block error: {"code":-32})";
  ASSERT_TRUE(run_until([&] { return logger.contains(log::Level::Warn, named); }));
  EXPECT_TRUE(recorded.found.empty());
}

// The submit task's connection as a node would be behind it, but for
// memory: its first call fails for want of it, as writing out a template of
// megabytes may; the others accept the block.
struct OutOfMemoryOnce {
  // `calls` includes the call that failed, while `params` holds only the requests that were
  // written. The text of the second block is therefore the first entry.
  int calls = 0;
  std::vector<std::string> params;
};

// The writer is taken by value so that it lives in the coroutine's frame. `node` is only a
// pointer, and its target has to outlive the call.
asio::awaitable<XelisSubmitOutcome> submit_to(OutOfMemoryOnce* node,
                                              XelisRpcTransport::ParamsWriter write_params) {
  if (++node->calls == 1) throw std::bad_alloc();
  std::string text;
  write_params(text);
  node->params.push_back(std::move(text));
  json accepted = true;
  co_return XelisSubmitOutcome{std::move(accepted), true};
}

// A block whose submission cannot get memory gets its line and the task goes
// on: the blocks after it reach the node, the template written from the
// text the job shares.
TEST(XelisSubmitTask, ABlockWithoutMemoryIsALineAndTheNextReachesTheNode) {
  testing::CaptureLogger logger;
  asio::io_context io;
  OutOfMemoryOnce node;
  auto [sender, receiver] = make_channel<pow::MiningBlock>(1);
  int counted = 0;
  XelisClientOptions options;
  options.stats.record_found_share = [&counted](std::string_view) { ++counted; };
  // Three states in one: empty while the task runs, a null pointer when it returned normally, and
  // a set pointer when an exception ended it.
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(io,
                 xelis_submit_task(
                     [&node](XelisRpcTransport::ParamsWriter params) {
                       return submit_to(&node, std::move(params));
                     },
                     std::move(receiver), std::move(options)),
                 [&ended](std::exception_ptr e) { ended = e; });
  pow::PoolJob job;
  // The quote and the line feed have to be escaped as JSON when the template is written into the
  // request. Written as they are, they would end the string early or make the text invalid.
  job.block_template = pow::Shared<std::string>(std::string("tpl\"\n"));
  job.xelis_job.emplace();
  for (int block = 1; block <= 3; ++block) {
    ASSERT_FALSE(sender.send(found_job(job, block, false)));
    ASSERT_TRUE(testing::run_io_until(io, [&] { return node.calls == block; }));
  }
  // The loop waits only until a call has begun. The counts come after the answers, so the last of
  // them needs a wait of its own; two, as the first block was never taken.
  ASSERT_TRUE(testing::run_io_until(io, [&] { return counted == 2; }));
  EXPECT_TRUE(logger.contains(log::Level::Warn,
                              "Failed submitting Xelis block candidate " +
                                  xelis_block_hash(xelis_work_bytes(found_job(job, 1, false))) +
                                  ": not enough memory to submit it"));
  ASSERT_EQ(2u, node.params.size());
  for (int block = 2; block <= 3; ++block) {
    const auto work = xelis_work_bytes(found_job(job, block, false));
    EXPECT_EQ(R"({"block_template":"tpl\"\n","miner_work":")" + to_hex(work.data(), work.size()) +
                  R"("})",
              node.params[block - 2]);
  }
  EXPECT_FALSE(ended);
  // With the sender closed the channel ends, which is the ordinary way for the task to finish.
  // Until here it must not have ended, not even by the failed allocation.
  sender.close();
  ASSERT_TRUE(testing::run_io_until(io, [&] { return ended.has_value(); }));
  EXPECT_FALSE(*ended);  // ended as every sender went, not by a failure
}

// A node that never answers, until the call is left.
asio::awaitable<XelisSubmitOutcome> never_answered(bool* left) {
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
  // `as_tuple` makes a cancelled wait come back as an error code instead of an exception. The
  // coroutine therefore goes on to record that its caller left it, rather than that a day had
  // passed.
  auto [error] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  *left = error == asio::error::operation_aborted;
  co_return XelisSubmitOutcome{Error{"no answer"}, false};
}

// At a stop the block under way is named while the node's answer is waited
// for. Once the store closes, the task leaves the call (the close gives its
// block up, once) and gives up each block it gets after, with no line saying
// it is kept; it ends with its channel.
TEST(XelisSubmitTask, AStopLeavesTheCallUnderWayAndGivesUpWhatComesAfter) {
  testing::CaptureLogger logger;
  asio::io_context io;
  auto pending = std::make_shared<PendingBlocks>();
  bool left = false;
  auto [sender, receiver] = make_channel<pow::MiningBlock>(1);
  XelisClientOptions options;
  options.pending_blocks = pending;
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(
      io,
      xelis_submit_task([&left](XelisRpcTransport::ParamsWriter) { return never_answered(&left); },
                        std::move(receiver), std::move(options)),
      [&ended](std::exception_ptr e) { ended = e; });
  pow::PoolJob job;
  job.job_id = "7";
  job.block_template = pow::Shared<std::string>(std::string("tpl-1"));
  job.xelis_job.emplace();
  const auto hash = [&](std::uint64_t nonce) {
    return xelis_block_hash(xelis_work_bytes(found_job(job, nonce, false)));
  };

  ASSERT_FALSE(sender.send(found_job(job, 1, false)));
  // A block is listed as under way once its call has begun, so this wait makes sure that the close
  // below meets a call waiting for its answer and not a block still in the channel.
  ASSERT_TRUE(testing::run_io_until(io, [&] { return !pending->under_way().empty(); }));
  EXPECT_EQ(std::vector<std::string>{"Xelis block candidate " + hash(1)}, pending->under_way());
  EXPECT_EQ(1u, pending->submit_tasks());
  ASSERT_FALSE(sender.send(found_job(job, 2, false)));  // waits in the channel
  pending->close(steady_loop_clock()->now());
  // Both have to happen: the call is left, and the block waiting behind it is taken from the
  // channel and given up without a call. Its line says that the node never took it.
  ASSERT_TRUE(testing::run_io_until(io, [&] {
    return left && logger.contains(log::Level::Warn, "Xelis block candidate " + hash(2) +
                                                         " given up: the run ended before the "
                                                         "node took it");
  }));
  // The task still reads its channel after the close. Had it stopped there, a worker sending a
  // late block would find no one to take it, and the block would vanish without a line.
  ASSERT_FALSE(sender.send(found_job(job, 3, false)));
  ASSERT_TRUE(testing::run_io_until(io, [&] {
    return logger.contains(
        log::Level::Warn,
        "Xelis block candidate " + hash(3) + " given up: the run ended before the node took it");
  }));
  sender.close();
  ASSERT_TRUE(testing::run_io_until(io, [&] { return ended.has_value(); }));
  EXPECT_FALSE(*ended);
  EXPECT_EQ(0u, pending->submit_tasks());
  EXPECT_TRUE(pending->under_way().empty());
  // Gathers every line that names the first block, to show that it has exactly one. Its words
  // differ from the others' because the node did get this block and only its answer is unknown.
  std::vector<std::string> first;
  for (const auto& line : logger.lines()) {
    if (line.message.find(hash(1)) != std::string::npos) first.push_back(line.message);
  }
  EXPECT_EQ(std::vector<std::string>{"Xelis block candidate " + hash(1) +
                                     " given up: the run ended before the node answered"},
            first);
  EXPECT_FALSE(logger.contains(log::Level::Warn, "kept to send again"));
}

// A block whose request cannot get its memory never reached the node: it is
// kept like any block the node never answered, the task goes on, and once
// the node shows work at the block's height the block goes again and is
// taken.
TEST_F(XelisFixture, ABlockWhoseRequestFindsNoMemoryIsKeptAndSentAgain) {
  node.set_responder([](const json& request) -> std::optional<std::string> {
    if (request["method"] == "submit_block") return std::string("true");
    return std::string("null");
  });
  pending = std::make_shared<PendingBlocks>();
  auto url = parse_xelis_rpc_url(node.url());
  ASSERT_TRUE(url);
  // The task's own connection, whose first request finds no memory.
  XelisSubmitCall call = xelis_submit_call(
      std::make_shared<XelisRpcTransport>(io.get_executor(), *url, options().limits));
  int calls = 0;
  // Puts a throwing writer in place of the first request's and leaves the transport as it is. The
  // failure therefore arises where the real code writes its request, and later calls pass through
  // untouched.
  XelisSubmitCall submit = [&calls, call](XelisRpcTransport::ParamsWriter params) {
    if (++calls == 1) params = [](std::string&) { throw std::bad_alloc(); };
    return call(std::move(params));
  };
  auto [sender, receiver] = make_channel<pow::MiningBlock>(1);
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(io, xelis_submit_task(std::move(submit), std::move(receiver), options()),
                 [&ended](std::exception_ptr e) { ended = e; });
  pow::PoolJob job;
  job.job_id = "7";  // the height
  job.block_template = pow::Shared<std::string>(std::string("tpl-1"));
  job.xelis_job.emplace();

  ASSERT_FALSE(sender.send(found_job(job, 9, false)));
  ASSERT_TRUE(run_until([&] { return pending->size() == 1; }));
  EXPECT_TRUE(logger.contains(log::Level::Warn,
                              ": Xelis RPC submit_block request could not get memory; kept to "
                              "send again once the node answers on the same tip"));
  // The request failed before it was sent, so the node saw nothing. That is no refusal, and the
  // block may be kept.
  EXPECT_TRUE(node.received("submit_block").empty());
  EXPECT_TRUE(recorded.found.empty());

  (void)pending->saw_tip(false, NodeTip{"7", {}}, clock->now());
  // No client fetches in this test, so the call above tells the store by hand what a fetch would:
  // the node builds at height 7, the job's own. That is enough for the running task to send the
  // block again.
  ASSERT_TRUE(run_until([&] { return recorded.found.size() == 1; }));
  EXPECT_EQ(0u, pending->size());
  const auto submits = node.received("submit_block");
  ASSERT_EQ(1u, submits.size());
  const auto work = xelis_work_bytes(found_job(job, 9, false));
  EXPECT_EQ(to_hex(work.data(), work.size()), submits[0]["params"]["miner_work"]);
  sender.close();
  ASSERT_TRUE(run_until([&] { return ended.has_value(); }));
  EXPECT_FALSE(*ended);
}

// The session on a strand of a run time with four threads, as the program
// runs it: its polls, the node's answers and the submits race for it. Each
// block is submitted and counted once, and the workers end on the node's
// latest work.
TEST(XelisFourThreads, ListenAndSubmit) {
  // Here the clock is the real one and the context runs on four threads, so what the callbacks and
  // the responder share is atomic. The miner is made by hand, as the fixture's single-threaded
  // driving would hide a race.
  testing::CaptureLogger logger;
  FakeXelisNode node;
  // The node's template moves on once; its work is that of the template
  // asked for, as a node computes it.
  std::atomic<int> current{1};
  // The height follows the template, 6 + 1 = 7 and then 6 + 2 = 8. Choosing the work by the
  // template in the request, not by `current`, keeps a pair together when the template moves on
  // between the two requests of one fetch.
  node.set_responder([&current](const json& request) -> std::optional<std::string> {
    const std::string method = request.value("method", "");
    if (method == "get_block_template")
      return fmt::format(R"({{"template":"tpl-{}","difficulty":"1000000","height":{}}})",
                         current.load(), 6 + current.load());
    if (method == "get_miner_work") {
      const bool second = request["params"].value("template", "") == "tpl-2";
      return R"({"miner_work":")" + testing::xelis_miner_work(second ? 1 : 0) + "\"}";
    }
    return std::string(method == "submit_block" ? "true" : "null");
  });
  testing::RunTime runtime(4);
  miner::MinerConfig config;
  config.algorithm = pow::Algorithm::Xelishash;
  config.start_watchdog = [](const miner::WatchdogInputs&) { return miner::WatchdogHandle{}; };
  auto miner = miner::create_miner(make_channel<pow::MiningBlock>(1).first, std::move(config));
  auto jobs = miner.command_cell.new_receiver();
  std::optional<pow::PoolJob> latest_job;
  // A published job is seen once by its receiver, so the newest is kept between calls. The result
  // is the template of that job, or an empty text before the first one.
  const auto take_jobs = [&] {
    if (auto job = testing::latest_published<pow::PoolJob>(jobs)) latest_job = std::move(job);
    return latest_job && latest_job->block_template ? *latest_job->block_template : std::string();
  };
  std::atomic<int> counted{0};
  XelisClientOptions options;
  options.poll_interval = 5ms;
  options.limits = {drovik::testing::kPatience, drovik::testing::kPatience};
  options.stats.record_found_share = [&counted](std::string_view) { ++counted; };
  auto url = parse_xelis_rpc_url(node.url());
  ASSERT_TRUE(url);
  auto counter = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto connected =
      runtime.run(connect_xelis_rpc(*url, "xel:pay", counter, false, std::move(options)));
  ASSERT_TRUE(connected) << connected.error().message;
  auto client = std::move(*connected);
  constexpr int kBlocks = 40;
  {
    testing::Listening listening(runtime, client->listen(miner));
    ASSERT_TRUE(testing::eventually([&] { return take_jobs() == "tpl-1"; }));
    // A copy of the job on the first template. Blocks are still made from it after the node has
    // moved on, as a slow worker would do, and each has to be submitted all the same.
    const pow::PoolJob first = *latest_job;
    auto sender = client->submit_sender();
    for (int i = 0; i < kBlocks; ++i) {
      ASSERT_FALSE(sender.send(found_job(first, i, false)));
      // The template changes after the 21st of 40 blocks, so polls bring new work while
      // submissions are still going on.
      if (i == kBlocks / 2) current = 2;
    }
    ASSERT_TRUE(testing::eventually([&] { return counted == kBlocks && take_jobs() == "tpl-2"; }))
        << counted << " counted, latest job " << take_jobs();
    (void)listening.stop();
  }
  EXPECT_EQ(kBlocks, counted.load());
  // 40 submissions with 40 different nonces mean that no block was lost and none was sent twice.
  // Either check alone would miss one of the two.
  std::set<std::string> nonces;
  for (const auto& submit : node.received("submit_block"))
    nonces.insert(submit["params"]["miner_work"].get<std::string>().substr(80, 16));
  EXPECT_EQ(static_cast<std::size_t>(kBlocks), node.received("submit_block").size());
  EXPECT_EQ(static_cast<std::size_t>(kBlocks), nonces.size());
  // The listening has stopped at the end of the block above, so the client can go now, and the
  // miner that it published to is closed after it.
  client.reset();
  miner::close_miner(std::move(miner));
}

}  // namespace
}  // namespace drovik::client::xelis_rpc

/*
 * Checks a stratum session from the outside: pool lines go in as JSON text, and the tests read the
 * lines it queues for the pool, the commands it publishes to the workers, its log and console
 * lines and the share statistics. Most tests build a ChannelSession, feed it lines in protocol
 * order and then read one of these outputs. Where a logger or console is captured, it is declared
 * before the session and so outlives it. The share statistics are shared by the whole process, so
 * tests compare with a count read beforehand. Some tests call prepare_submit, SeenShares or the
 * watcher's scan directly to choose exact nonces and times.
 */
#include <gtest/gtest.h>

#include "client/stratum/log_target.h"
#include "client/stratum/session_support.h"
#include "log/client_lines.h"
#include "miner/process_flags.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"
#include "support/scoped_secrets.h"

namespace drovik::stratum {
namespace {

using namespace test;
using pow::Algorithm;
using testing::CaptureConsole;
using testing::CaptureLogger;
using Level = log::Level;

// Turns a queued line into compact JSON, so that the expectations compare the exact text a pool
// would read, down to key order and number form such as "hs":0.0.
std::string wire(const StratumLine& line) {
  return compact_json(to_json(line));
}

// --- register: subscribe and authorize per algorithm, worker and password ---

struct RegisterCase {
  Algorithm algorithm;
  std::string server;
  std::string address;
  // No password and an empty one differ: on Memhash the first authorizes with "x", the second with
  // the empty text.
  std::optional<std::string> password;
  // Expected requests in sending order; the test also checks that nothing follows the last one.
  std::vector<std::string> lines;
};

// The text after the slash in the server names the worker, and the algorithm decides how address
// and worker are joined. CapStash and Pearl lose their address prefix ("cap:addr" becomes
// "addr.rig1"), while XelisHash keeps "xel:addr" and sends the worker as a parameter of its own.
// Request ids count from 0 in sending order, so a Pearl session that sends no subscribe authorizes
// with id 0.
TEST(StratumRegister, RequestsPerAlgorithmWorkerAndPassword) {
  const RegisterCase cases[] = {
      {Algorithm::Memhash,
       "pool.example.com:3333",
       "addr",
       std::nullopt,
       {R"({"id":0,"method":"mining.subscribe","params":["drovik/1.0.91","addr.default_worker"]})",
        R"({"id":1,"method":"mining.authorize","params":["addr.default_worker","x"]})"}},
      {Algorithm::Memhash,
       "pool.example.com:3333/rig1",
       "addr",
       "",
       {R"({"id":0,"method":"mining.subscribe","params":["drovik/1.0.91","addr.rig1"]})",
        R"({"id":1,"method":"mining.authorize","params":["addr.rig1",""]})"}},
      {Algorithm::Capstash,
       "pool.example.com:3333/rig1",
       "cap:addr",
       "secret",
       {R"({"id":0,"method":"mining.subscribe","params":["drovik/1.0.91"]})",
        R"({"id":1,"method":"mining.authorize","params":["addr.rig1","secret"]})"}},
      {Algorithm::Capstash,
       "pool.example.com:3333",
       "caps:addr",
       std::nullopt,
       {R"({"id":0,"method":"mining.subscribe","params":["drovik/1.0.91"]})",
        R"({"id":1,"method":"mining.authorize","params":["addr","x"]})"}},
      {Algorithm::Xelishash,
       "pool.example.com:3333/w",
       "xel:addr",
       std::nullopt,
       {R"({"id":0,"method":"mining.subscribe","params":["drovik/1.0.91",["xel/v3"]]})",
        R"({"id":1,"method":"mining.authorize","params":["xel:addr","w","x"]})"}},
      {Algorithm::Pearl,
       "pool.example.com:3333/w",
       "prl:addr",
       "p",
       {R"({"id":0,"method":"mining.authorize","params":["addr.w"]})"}},
      {Algorithm::Pearl,
       "drovik.example:3333/w",
       "prl:addr",
       "p",
       {R"({"id":0,"method":"mining.subscribe","params":["drovik/1.0.91","addr.w"]})",
        R"({"id":1,"method":"mining.authorize","params":["addr.w"]})"}},
  };
  for (const auto& c : cases) {
    CaptureLogger logger;
    ChannelSession session(c.algorithm, c.server, c.address, c.password);
    ASSERT_TRUE(session.runtime.run(session.client->register_client()));
    for (const auto& expected : c.lines) {
      auto line = session.sent();
      ASSERT_TRUE(line) << expected;
      EXPECT_EQ(expected, wire(*line));
    }
    // No wait is needed: run() returned after register_client had ended, so a surplus request
    // would already be in the queue.
    EXPECT_FALSE(session.sent(0ms)) << c.server;
    // Without a worker, Memhash falls back to "default_worker" and warns. CapStash authorizes with
    // the bare address instead, so its row without a worker must stay silent.
    const bool default_worker = c.server.find('/') == std::string::npos;
    EXPECT_EQ(default_worker && c.algorithm != Algorithm::Capstash,
              logger.contains(Level::Warn, "Using default worker name for"));
    if (c.algorithm == Algorithm::Pearl) {
      // The host sets the two Pearl rows apart: the one starting with "drovik" gets a subscribe
      // and turns compact submit on, the other leaves it off. The flag belongs to the process, not
      // to the session, so it is read right after this row's registration.
      const bool maker = c.server.starts_with("drovik");
      EXPECT_EQ(maker, miner::pearl_compact_submit_active.load());
      EXPECT_EQ(maker, logger.contains(Level::Info, "Pearl compact submit active for worker w"));
    }
  }
}

TEST(StratumRegister, ClosedChannelFailsAndForgetsTheRequest) {
  CaptureLogger logger;
  ChannelSession session(Algorithm::Memhash);
  // With the pool's receiving end closed beforehand, the first send, the subscribe, already fails.
  // register_client returns the channel's error text, and the warning adds which request and which
  // worker it was.
  session.pool_out.close();
  auto status = session.runtime.run(session.client->register_client());
  ASSERT_FALSE(status);
  EXPECT_EQ("channel closed", status.error().message);
  EXPECT_TRUE(logger.contains(Level::Warn,
                              "Failed to send subscribe command for worker rig1: channel closed"));
}

// --- answers ---

class StratumAnswers : public ::testing::Test {
 protected:
  // Brings the session to the state of a registered miner: both requests answered and a pool
  // difficulty of 1. The order matters, since the answers are matched to requests 0 and 1; shares
  // submitted later take the ids after those.
  void SetUp() override {
    ASSERT_TRUE(session.runtime.run(session.client->register_client()));
    // Takes the subscribe and authorize lines off the queue. Left there, submit() would read them
    // in place of its share's line and return the wrong id.
    session.sent();
    session.sent();
    ASSERT_TRUE(session.feed(R"({"id":0,"result":[[["mining.notify","1"]],"",4],"error":null})"));
    ASSERT_TRUE(session.feed(R"({"id":1,"result":true,"error":null})"));
    ASSERT_TRUE(session.feed(R"({"id":null,"method":"mining.set_difficulty","params":[1]})"));
  }

  // Submits one found share and returns the request id of its line.
  std::uint32_t submit(std::uint64_t nonce, std::string label = "rig1-GPU0",
                       std::string job_id = "j1") {
    pow::PoolJob share;
    share.job_id = std::move(job_id);
    share.worker_label = std::move(label);
    // Callers pass a new nonce for each share, because a repeated pair of job and nonce is dropped
    // as already seen and no line would come out.
    share.nonce = nonce;
    // Above the fixture's pool difficulty of 1; a share below the pool's difficulty is dropped
    // locally and has no request id.
    share.difficulty = 2;
    auto sender = session.client->submit_sender();
    // send() hands back a value when the channel has no receiver, so an empty result means that
    // the session took the share.
    EXPECT_FALSE(sender.send(pow::MiningBlock{share}));
    auto line = session.sent();
    EXPECT_TRUE(line);
    // Returns 0 when no line came, after the expectation above has recorded the failure, so the
    // caller does not dereference an empty optional.
    return line && line->id ? *line->id : 0;
  }

  std::string answer(std::uint32_t id, std::string_view body) {
    // Doubled braces are literal ones in a format string: id 2 with the body "result":true gives
    // {"id":2,"result":true}.
    return fmt::format(R"({{"id":{},{}}})", id, body);
  }

  CaptureLogger logger;
  CaptureConsole console{false};
  ChannelSession session{Algorithm::Memhash};
  // Shared with the other tests in the process, so the tests below read a counter first and then
  // check how far it moved.
  std::shared_ptr<client::GlobalShareStats> stats = client::global_share_stats();
};

TEST_F(StratumAnswers, AcceptedOnceThenNothing) {
  const auto accepted = stats->accepted.load();
  const auto id = submit(0x1f);
  ASSERT_TRUE(session.feed(answer(id, R"("result":true,"error":null)")));
  EXPECT_EQ(accepted + 1, stats->accepted.load());
  EXPECT_NE(std::string::npos,
            console.out().find("GPU rig1-GPU0 share job #j1 (diff 2.0000): Accepted "));
  // The first answer took the share out of the pending ones, so repeating the same line finds
  // nothing to count and the total stays at one more than before.
  ASSERT_TRUE(session.feed(answer(id, R"("result":true,"error":null)")));
  EXPECT_EQ(accepted + 1, stats->accepted.load());
  // A lower bound, because other tests of this fixture also have shares accepted under the same
  // default label.
  EXPECT_GE(stats->accepted_for("rig1-GPU0"), 1u);
}

TEST_F(StratumAnswers, NullLeavesTheSharePending) {
  const auto id = submit(0x20);
  ASSERT_TRUE(session.feed(answer(id, R"("result":null,"error":null)")));
  EXPECT_TRUE(logger.contains(Level::Warn, "Unexpected result: Plain(None) for worker rig1"));
  // A null result is no verdict: it is warned about, but the share keeps its place among the
  // pending ones, where a later answer or the watcher's timeout can still settle it.
  EXPECT_TRUE(session.pending->get(id).has_value());
}

TEST_F(StratumAnswers, RejectedAndErrorAnswersCountUnderTheLabel) {
  const auto before = stats->rejected_for("lbl-R");
  const auto low = stats->low_diff.load();
  // Both forms of refusal count under the share's label: a plain false and an error array. Only
  // the second carries code 23 and so also raises the low-difficulty counter, which gives two
  // rejections but one low-difficulty share.
  ASSERT_TRUE(session.feed(answer(submit(1, "lbl-R"), R"("result":false,"error":null)")));
  ASSERT_TRUE(session.feed(answer(submit(2, "lbl-R"), R"("result":null,"error":[23,"low",null])")));
  EXPECT_EQ(before + 2, stats->rejected_for("lbl-R"));
  EXPECT_EQ(low + 1, stats->low_diff.load());
  // An id that matches nothing is still classified, without a job id.
  ASSERT_TRUE(session.feed(answer(999, R"("result":null,"error":[23,"low",null])")));
  // Two by now: one from the second share above and one from id 999. The code alone is enough to
  // raise this counter, even with no share to name.
  EXPECT_EQ(low + 2, stats->low_diff.load());
  EXPECT_TRUE(logger.contains(Level::Warn, "No pending share for id=999 for worker rig1"));
}

TEST_F(StratumAnswers, ErrorCodesTable) {
  struct Case {
    int code;
    const char* message;
    // Whether the answer must make feed() fail, which is how a handler tells that the session has
    // to end.
    bool ends;
    const char* log;
  };
  const Case cases[] = {
      {20, "other", false, "Got error code Unknown: other for worker rig1"},
      {20, " STALE ", false, "Got error code Unknown:  STALE  for worker rig1"},  // not capstash
      {21, "gone", false, "Stale share detected (Job id: j1) for worker rig1"},
      {22, "dup", false, "Duplicate share detected (Job id: j1) for worker rig1, count=1"},
      {23, "low", false, "Low difficulty share detected (Job id: j1) for worker rig1"},
      {24, "who are you", true, "Got error code Unauthorized: who are you for worker rig1"},
      {25, "subscribe first", true,
       "Got error code NotSubscribed: subscribe first for worker rig1"},
  };
  std::uint64_t nonce = 100;
  for (const auto& c : cases) {
    // A fresh share per row gives the error a pending entry to match, which is where the log text
    // gets its job id j1.
    const auto id = submit(nonce++);
    const auto status = session.feed(
        answer(id, fmt::format(R"("result":null,"error":[{},"{}",null])", c.code, c.message)));
    // Codes 24 and 25 return the pool's own message as the error, the others let the session go
    // on. The row for 25 still runs after 24 has failed, since a returned error does not by itself
    // tear the session object down.
    EXPECT_EQ(c.ends, !status) << c.code;
    if (!status) {
      EXPECT_EQ(c.message, status.error().message);
    }
    // Stale, duplicate and low-difficulty shares (21 to 23) are logged at Info, while the unknown
    // code 20 and the two that end the session are warnings.
    EXPECT_TRUE(logger.contains(c.code == 20 || c.code >= 24 ? Level::Warn : Level::Info, c.log))
        << c.log;
  }
}

// The limit applies to duplicates in a row: fifty are tolerated, the fifty-first ends the session.
// The error tells the caller to disconnect, and the log gives the count.
TEST_F(StratumAnswers, FiftyOneDuplicatesEndTheSession) {
  std::uint64_t nonce = 1000;
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(session.feed(answer(submit(nonce++), R"("result":null,"error":[22,"dup",null])")));
  }
  // An accepted share sets the count back to 0. If it did not, the first duplicate of the next
  // loop would be the 51st and fail there; with the reset that loop runs from 1 to 50, and the
  // share after it is number 51.
  ASSERT_TRUE(session.feed(answer(submit(nonce++), R"("result":true,"error":null)")));
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(session.feed(answer(submit(nonce++), R"("result":null,"error":[22,"dup",null])")));
  }
  const auto status =
      session.feed(answer(submit(nonce++), R"("result":null,"error":[22,"dup",null])"));
  ASSERT_FALSE(status);
  EXPECT_EQ("Excessive duplicate shares, disconnecting", status.error().message);
  EXPECT_TRUE(logger.contains(
      Level::Warn,
      "Excessive duplicate shares (51) for worker rig1. Disconnecting to request new extranonce."));
}

// A refused subscribe or authorize ends the session instead of mining on
// unauthorized; a null answer is only reported and the session goes on.
TEST(StratumRefusals, FalseEndsAndNullGoesOnAnswersToRegistration) {
  struct Case {
    // Registration sends subscribe as id 0 and authorize as id 1, so the id alone decides which
    // request the row answers.
    std::uint32_t id;
    // Raw JSON put into the answer unquoted, so a row can hold false, null or a whole array.
    const char* result;
    const char* method;
    const char* debug;
    bool ends;
  };
  const Case cases[] = {
      {1, "false", "authorize", "Plain(Some(false))", true},
      {1, "null", "authorize", "Plain(None)", false},
      {0, "false", "subscribe", "Plain(Some(false))", true},
      {0, "null", "subscribe", "Plain(None)", false},
      {0, "[false,\"no\"]", "subscribe", "Eth((false, \"no\"))", true},
  };
  for (const auto& c : cases) {
    CaptureLogger logger;
    // A new session per row: ids start at 0 again, and a refusal in one row cannot affect the
    // next.
    ChannelSession session(Algorithm::Memhash);
    ASSERT_TRUE(session.runtime.run(session.client->register_client()));
    auto status =
        session.feed(fmt::format(R"({{"id":{},"result":{},"error":null}})", c.id, c.result));
    if (!c.ends) {
      EXPECT_TRUE(status) << c.method;
      EXPECT_TRUE(logger.contains(Level::Warn,
                                  fmt::format("Unexpected result: {} for worker rig1", c.debug)))
          << c.method;
      // The request is answered: the id is no longer expected.
      EXPECT_FALSE(session.client->expects_answer(c.id)) << c.method;
      continue;
    }
    ASSERT_FALSE(status) << c.result;
    EXPECT_EQ(fmt::format("Pool refused {} for worker rig1", c.method), status.error().message);
    EXPECT_TRUE(logger.contains(
        Level::Warn,
        fmt::format("Stratum {} request refused for worker rig1: {}", c.method, c.debug)));
  }
  CaptureLogger logger;
  ChannelSession session(Algorithm::Memhash);
  ASSERT_TRUE(session.runtime.run(session.client->register_client()));
  // A pair of true and a text is also a valid subscribe answer; the text is logged as what the
  // session subscribed to. Its counterpart starting with false is the last refusal row above.
  ASSERT_TRUE(session.feed(R"({"id":0,"result":[true,"eth-pool"],"error":null})"));
  EXPECT_TRUE(logger.contains(Level::Info, "Subscribed to eth-pool for worker rig1"));
  // Code 20 is merely warned about when it answers a share (see ErrorCodesTable). As the answer to
  // authorize it ends the session, and the pool's text becomes the error.
  const auto error = session.feed(R"({"id":1,"result":null,"error":[20,"bad user",null]})");
  ASSERT_FALSE(error);
  EXPECT_EQ("bad user", error.error().message);
  EXPECT_TRUE(logger.contains(
      Level::Warn,
      "Stratum authorize request failed for worker rig1: code=Unknown, message=bad user"));
}

// Two sessions number their requests from 0: each answer reaches only its
// own session's share.
TEST(StratumSessions, AnswersMatchOnlyTheirOwnSession) {
  CaptureConsole console(false);
  ChannelSession a(Algorithm::Memhash, "a.example:1/wa");
  ChannelSession b(Algorithm::Memhash, "b.example:1/wb");
  pow::PoolJob share;
  share.job_id = "ja";
  share.worker_label = "label-a";
  // Neither session has registered or heard a difficulty, so the share takes request id 0 in both.
  // Memhash sends a share even while the pool difficulty is unknown, which this test relies on.
  ASSERT_FALSE(a.client->submit_sender().send(pow::MiningBlock{share}));
  share.job_id = "jb";
  share.worker_label = "label-b";
  ASSERT_FALSE(b.client->submit_sender().send(pow::MiningBlock{share}));
  auto line_a = a.sent();
  auto line_b = b.sent();
  ASSERT_TRUE(line_a && line_b);
  EXPECT_EQ(0u, *line_a->id);
  EXPECT_EQ(0u, *line_b->id);
  ASSERT_TRUE(b.feed(R"({"id":0,"result":true,"error":null})"));
  // The answer went to b alone, so the entry with the same id in a must still be pending.
  EXPECT_TRUE(a.pending->get(0).has_value());
  EXPECT_FALSE(b.pending->get(0).has_value());
  EXPECT_NE(std::string::npos, console.out().find("job #jb"));
  EXPECT_EQ(std::string::npos, console.out().find("job #ja"));
  // Each watcher reports only its own session's shares.
  report_unanswered_shares(*b.client->core(), Clock::now() + 1h);
  EXPECT_TRUE(a.pending->get(0).has_value());
  // An hour ahead is far past the time limit. The scan of b before it had nothing left to report
  // and did not touch a's share; only a scan of a's own core does.
  report_unanswered_shares(*a.client->core(), Clock::now() + 1h);
  // A share without a difficulty is printed with "?" in its place.
  EXPECT_NE(std::string::npos, console.out().find("job #ja (diff ?): Not answered"));
}

TEST(StratumWatcher, FiftyNineSecondsIsInTimeUnansweredIsReportedOnce) {
  CaptureConsole console(false);
  CaptureLogger logger;
  ChannelSession session(Algorithm::Memhash);
  auto stats = client::global_share_stats();
  const auto t0 = Clock::now();
  // Puts entries straight into the pending table instead of submitting them, so that each can have
  // a sending time of the test's choosing.
  const auto add = [&](std::uint32_t id, std::string label, Clock::time_point sent) {
    PendingShare p;
    p.job_id = "j" + std::to_string(id);
    pow::PoolJob job;
    job.worker_label = std::move(label);
    // Marks id 3 alone, to check that its console line says "devfee share".
    job.devfee = id == 3;
    p.share = job;
    p.queued_at = sent;
    p.sent_at = sent;
    session.pending->insert(id, p);
  };
  add(1, "w-CPU", t0);
  add(2, "", t0);
  add(3, "gpu7", t0);
  add(4, "late", t0 + 1s);
  const auto rejected = stats->rejected_for("w-CPU");
  report_unanswered_shares(*session.client->core(), t0 + 60s);  // exactly 60 s: not yet
  // The comparison is strict: at exactly 60 s no share has timed out yet, so all four entries
  // remain.
  EXPECT_EQ(4u, session.pending->size());
  // One millisecond later ids 1 to 3 are 60.001 s old and go in a single scan. They leave the
  // table as they are reported, so a later scan cannot report them again.
  report_unanswered_shares(*session.client->core(), t0 + 60s + 1ms);
  EXPECT_EQ(1u, session.pending->size());  // id 4 is 59.001 s old
  ASSERT_TRUE(session.feed(R"({"id":4,"result":true,"error":null})"));
  EXPECT_EQ(std::string::npos, console.out().find("job #j4 (diff ?): Not answered"));
  // One more and not three: id 2 has no label to count under, and id 3 counts under its own.
  EXPECT_EQ(rejected + 1, stats->rejected_for("w-CPU"));
  // The label picks the device word: "w-CPU" is printed as CPU, "gpu7" as GPU. The time shown is
  // the share's age at the scan, 60001 ms here.
  EXPECT_NE(std::string::npos,
            console.out().find("CPU w-CPU share job #j1 (diff ?): Not answered 60001 ms"));
  EXPECT_NE(std::string::npos, console.out().find("GPU gpu7 devfee share job #j3"));
  EXPECT_TRUE(logger.contains(Level::Warn, "Share timeout: no pool response within 60s"));
}

// A pool that stopped answering leaves thousands of shares for one scan:
// past a few, one line counts them; each still counts as rejected.
TEST(StratumWatcher, ManySharesTimedOutAtOnceAreOneLineWithTheirCount) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;  // "" for a share without one
    // Lower than the number of shares, because one without a label gets no console line.
    std::size_t share_lines;          // " Not answered " on the console
    std::vector<std::string> warnings;
  };
  // The limit lies between three and four shares. Three give a console line per labelled share
  // (two here) and the plain warning; four give no console line and one warning that carries the
  // count.
  const Case cases[] = {
      {"a few", {"w-CPU", "w-CPU", ""}, 2, {"Share timeout: no pool response within 60s"}},
      {"more than a few",
       {"w-CPU", "w-CPU", "w-CPU", ""},
       0,
       {"Share timeout: 4 shares for worker rig1 had no pool response within 60s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureConsole console(false);
    CaptureLogger logger;
    ChannelSession session(Algorithm::Memhash);
    auto stats = client::global_share_stats();
    const auto rejected = stats->rejected_for("w-CPU");
    const auto t0 = Clock::now();
    std::uint32_t id = 0;
    for (const auto& label : c.labels) {
      PendingShare p;
      p.job_id = "j";
      pow::PoolJob job;
      job.worker_label = label;
      p.share = job;
      // Only the queueing time is set: a share not yet marked as sent times out too.
      p.queued_at = t0;
      session.pending->insert(id++, p);
    }
    report_unanswered_shares(*session.client->core(), t0 + 61s);
    EXPECT_EQ(0u, session.pending->size());
    const std::string out = console.out();
    std::size_t shown = 0;
    // Counts the occurrences by searching on from one character past the last hit until nothing is
    // found.
    for (auto at = out.find(" Not answered "); at != std::string::npos;
         at = out.find(" Not answered ", at + 1))
      ++shown;
    EXPECT_EQ(c.share_lines, shown);
    std::vector<std::string> warnings;
    for (const auto& line : logger.lines()) {
      if (line.level == Level::Warn && line.message.starts_with("Share timeout"))
        warnings.push_back(line.message);
    }
    EXPECT_EQ(c.warnings, warnings);
    // One share in each row has no label, so the label's rejections grow by one less than the
    // number of shares: by 2 for three shares and by 3 for four, whether or not they were shown
    // one by one.
    EXPECT_EQ(rejected + c.labels.size() - 1, stats->rejected_for("w-CPU"));
  }
}

// --- difficulty ---

TEST(StratumDifficulty, InvalidKeepsThePreviousTarget) {
  CaptureLogger logger;
  ChannelSession session(Algorithm::Memhash);
  auto stats = client::global_share_stats();
  // A valid difficulty first, so that there is a previous target for the bad values to leave in
  // place.
  ASSERT_TRUE(session.feed(R"({"id":null,"method":"mining.set_difficulty","params":[2]})"));
  const auto target = session.client->pool_target();
  // Zero, a negative value, and one that is positive but too small for a float, where it would
  // become 0. All three lines are taken without an error, so a bad difficulty does not end the
  // session.
  for (const char* bad : {"0", "-5", "1e-50"}) {
    ASSERT_TRUE(session.feed(
        fmt::format(R"({{"id":null,"method":"mining.set_difficulty","params":[{}]}})", bad)));
    EXPECT_EQ(target, session.client->pool_target()) << bad;
    EXPECT_EQ(2.0, session.client->session_difficulty()) << bad;
    EXPECT_EQ(2.0, stats->pool_difficulty()) << bad;
  }
  EXPECT_TRUE(logger.contains(
      Level::Warn,
      "Received invalid difficulty 0 for worker rig1, keeping the previous difficulty"));
  ASSERT_TRUE(session.feed(R"({"id":null,"method":"mining.set_difficulty","params":[2e9]})"));
  EXPECT_TRUE(logger.contains(Level::Warn,
                              "Difficulty 2000000000 too large for worker rig1, capping at 1e9"));
  // Too large a difficulty is treated differently from an invalid one: it is capped and then
  // replaces the previous value of 2.
  EXPECT_EQ(1e9, session.client->session_difficulty());
}

TEST(StratumDifficulty, InactiveSessionKeepsItsOwnDifficulty) {
  ChannelSession session(Algorithm::Memhash);
  auto stats = client::global_share_stats();
  // A value the session would not set by itself, so a write from the standby session would show.
  stats->set_pool_difficulty(77);
  ASSERT_TRUE(session.feed(R"({"id":null,"method":"mining.set_difficulty","params":[4]})", false));
  EXPECT_EQ(4.0, session.client->session_difficulty());
  EXPECT_EQ(77.0, stats->pool_difficulty());
}

// What the difficulty step hands the workers, per algorithm and per state of
// the session's job: a new target for running work, the held-back job, or
// nothing (the next job carries the target).
TEST(StratumDifficulty, StepPerAlgorithmAndJobState) {
  // Where the session's job stands when the new difficulty arrives. The last state is a forwarded
  // job whose new difficulty comes while the session is on standby.
  enum class Job { None, Forwarded, KeptWhileStandby, BeforeFirstDifficulty, ForwardedStandbyDiff };
  enum class Sent { Nothing, Target, NewWork };
  struct Case {
    Algorithm algorithm;
    Job job;
    Sent sent;
  };
  std::vector<Case> cases;
  // Expands one algorithm into its five states. Two results are the same for all: without a job
  // there is nothing to retarget, and a standby session must not send the workers anything. The
  // three arguments cover the states in between.
  const auto row = [&](Algorithm a, Sent forwarded, Sent kept, Sent before) {
    cases.push_back({a, Job::None, Sent::Nothing});
    cases.push_back({a, Job::Forwarded, forwarded});
    cases.push_back({a, Job::KeptWhileStandby, kept});
    cases.push_back({a, Job::BeforeFirstDifficulty, before});
    cases.push_back({a, Job::ForwardedStandbyDiff, Sent::Nothing});
  };
  // Memhash and Hoohash hand over nothing in any state. Pearl and Cryptix send a bare target in
  // all three middle states, while XelisHash and CapStash hold a job back and so release it as new
  // work once a difficulty comes.
  row(Algorithm::Memhash, Sent::Nothing, Sent::Nothing, Sent::Nothing);
  row(Algorithm::Hoohash, Sent::Nothing, Sent::Nothing, Sent::Nothing);
  row(Algorithm::Pearl, Sent::Target, Sent::Target, Sent::Target);
  row(Algorithm::Cryptix, Sent::Target, Sent::Target, Sent::Target);
  row(Algorithm::Xelishash, Sent::Target, Sent::NewWork, Sent::NewWork);
  row(Algorithm::Capstash, Sent::Target, Sent::NewWork, Sent::NewWork);

  const std::string short_notify =
      R"({"id":null,"method":"mining.notify","params":["s1",[1,2,3,4],99]})";
  const std::string xelis_notify = fmt::format(
      R"({{"id":null,"method":"mining.notify","params":["x1","0x0a","{}","xel/v3",true]}})",
      std::string(64, '1'));
  const std::string capstash_notify =
      R"({"id":null,"method":"mining.notify","params":["c1",")" + std::string(64, '0') +
      R"(","0100","ff00",[],"20000000","1d00ffff","6553f100",true]})";
  const std::string first_difficulty =
      R"({"id":null,"method":"mining.set_difficulty","params":[1]})";
  const std::string new_difficulty = R"({"id":null,"method":"mining.set_difficulty","params":[4]})";

  for (const auto& c : cases) {
    const std::string name =
        fmt::format("{} job state {} ", pow::algorithm_name(c.algorithm), static_cast<int>(c.job));
    ChannelSession session(c.algorithm);
    std::string notify = short_notify;
    // XelisHash builds its jobs from the extranonce and key in the subscribe answer, and CapStash
    // refuses a notify before its extranonce is known, so both need this answer before the notify
    // can be fed.
    if (c.algorithm == Algorithm::Xelishash) {
      ASSERT_TRUE(session.feed(fmt::format(R"({{"id":0,"result":["s","{}",32,"{}"],"error":null}})",
                                           std::string(64, 'e'), std::string(64, 'b'))));
      notify = xelis_notify;
    }
    if (c.algorithm == Algorithm::Capstash) {
      ASSERT_TRUE(
          session.feed(R"({"id":0,"result":[[["mining.notify","1"]],"aabbccdd",4],"error":null})"));
      notify = capstash_notify;
    }
    // A NewWork of the running job's state is the cell's way of handing
    // running work a new target.
    std::optional<std::uint64_t> running;
    // Empties the command cell. With a null argument it just remembers which state is running, for
    // the set-up phase; with a vector it also records what kind of hand-over each command was and
    // checks its target.
    const auto take = [&](std::vector<Sent>* sent) {
      for (;;) {
        auto checked = session.commands->check();
        if (checked.status != miner::WorkerCommandReceiver::CheckStatus::Command) return;
        const auto& target = session.client->pool_target();
        if (auto* t = std::get_if<miner::Target>(&*checked.command)) {
          EXPECT_EQ(target, t->target) << name;
          if (sent) sent->push_back(Sent::Target);
        } else if (auto* work = std::get_if<miner::NewWork>(&*checked.command)) {
          // A state id equal to the running one means the same job with a new target. An empty
          // `running` equals no id, so the first job counts as new work.
          const bool retarget = running == work->state->state_id;
          running = work->state->state_id;
          if (!sent) continue;
          const auto* job = std::get_if<pow::PoolJob>(work->state->block.get());
          ASSERT_TRUE(job) << name;
          // A retarget carries the new target in the state around the job, whereas new work
          // carries it in the job itself, so each kind is checked where its target lies.
          if (retarget) {
            EXPECT_EQ(target, work->state->target) << name;
          } else {
            EXPECT_EQ(target, job->target) << name;
          }
          sent->push_back(retarget ? Sent::Target : Sent::NewWork);
        } else if (sent) {
          ADD_FAILURE() << name << "unexpected command";
        }
      }
    };
    switch (c.job) {
      case Job::None:
        ASSERT_TRUE(session.feed(first_difficulty)) << name;
        break;
      case Job::Forwarded:
      case Job::ForwardedStandbyDiff:
        ASSERT_TRUE(session.feed(first_difficulty)) << name;
        ASSERT_TRUE(session.feed(notify)) << name;
        // Notes the forwarded job's state id in `running`. Without it, the later retarget of this
        // job would be mistaken for new work.
        take(nullptr);
        ASSERT_TRUE(running) << name;
        ASSERT_TRUE(session.client->job_forwarded()) << name;
        break;
      case Job::KeptWhileStandby:
        ASSERT_TRUE(session.feed(first_difficulty)) << name;
        ASSERT_TRUE(session.feed(notify, false)) << name;
        ASSERT_FALSE(session.client->job_forwarded()) << name;
        break;
      case Job::BeforeFirstDifficulty:
        // No difficulty has been fed yet, so an algorithm that needs one before starting has to
        // hold this job back.
        ASSERT_TRUE(session.feed(notify)) << name;
        break;
    }
    // Clears what the set-up left in the cell, so that the next take() sees the effect of the new
    // difficulty alone.
    take(nullptr);

    const bool active = c.job != Job::ForwardedStandbyDiff;
    ASSERT_TRUE(session.feed(new_difficulty, active)) << name;
    std::vector<Sent> sent;
    take(&sent);
    const std::vector<Sent> expected =
        c.sent == Sent::Nothing ? std::vector<Sent>{} : std::vector<Sent>{c.sent};
    EXPECT_EQ(expected, sent) << name;
    // Releasing the held-back job must also mark it as forwarded; otherwise a later difficulty
    // could release it a second time.
    if (c.sent == Sent::NewWork) {
      EXPECT_TRUE(session.client->job_forwarded()) << name;
    }

    // The stored job follows the new target where running work does, also
    // on a standby session.
    const bool retargets = c.algorithm != Algorithm::Memhash && c.algorithm != Algorithm::Hoohash;
    // Pearl belongs here although StratumPearl finds no stored job: these rows use the short array
    // notify, which is stored, while that test feeds the object form.
    if (c.job != Job::None && retargets) {
      const auto& target = session.client->pool_target();
      ASSERT_TRUE(session.client->current_job()) << name;
      const auto* stored = std::get_if<pow::PoolJob>(&*session.client->current_job());
      ASSERT_TRUE(stored) << name;
      EXPECT_EQ(target, stored->target) << name;
    }
  }
}

// --- notifications ---

TEST(StratumNotify, ShortAndSimpleJobs) {
  ChannelSession session(Algorithm::Memhash);
  ASSERT_TRUE(session.feed(R"({"id":null,"method":"mining.set_difficulty","params":[1]})"));
  ASSERT_TRUE(session.feed(R"({"id":null,"method":"mining.notify","params":["s1",[1,2,3,4],99]})"));
  auto job = session.published_job();
  ASSERT_TRUE(job);
  EXPECT_EQ("s1", job->job_id);
  EXPECT_EQ(99u, job->timestamp);
  // The four numbers are 64-bit words laid out with the low byte first, so 1 lands in byte 0 and 2
  // in byte 8 of the hash.
  EXPECT_EQ(1, job->pre_pow_hash[0]);
  EXPECT_EQ(2, job->pre_pow_hash[8]);
  EXPECT_EQ(session.client->pool_target(), job->target);
  EXPECT_EQ(1u, session.job_number->load());

  // The simple form is one text of 80 hex digits: 64 for the 32-byte hash, then 16 for the
  // timestamp.
  const std::string hash = std::string(64, 'a') + "0100000000000000";
  ASSERT_TRUE(session.feed(
      fmt::format(R"({{"id":null,"method":"mining.notify","params":["s2","{}"]}})", hash)));
  job = session.published_job();
  ASSERT_TRUE(job);
  // The last 16 digits are read as one number with the high digits first, so the leading 01 is
  // worth 2^56 and not 1.
  EXPECT_EQ(1ULL << 56, job->timestamp);
  EXPECT_EQ(0xaa, job->pre_pow_hash[31]);

  // One digit short of 80. The notify is refused with an error instead of being padded or cut.
  const auto refused = session.feed(fmt::format(
      R"({{"id":null,"method":"mining.notify","params":["s3","{}"]}})", std::string(79, 'a')));
  ASSERT_FALSE(refused);
  EXPECT_EQ("Invalid hash length: 79, expected 80 hex chars", refused.error().message);
  EXPECT_EQ(3u, session.job_number->load());  // advanced before the check
}

// The digits are the same as in the Memhash test above, where they mean 2^56. Cryptix takes the
// first byte as the lowest, so the same text gives 1; a change to the shared parsing has to keep
// both readings.
TEST(StratumNotify, CryptixTimestampIsLittleEndianBytes) {
  ChannelSession session(Algorithm::Cryptix);
  const std::string hash = std::string(64, 'a') + "0100000000000000";
  ASSERT_TRUE(session.feed(
      fmt::format(R"({{"id":null,"method":"mining.notify","params":["s2","{}"]}})", hash)));
  auto job = session.published_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(1u, job->timestamp);
}

TEST(StratumNotify, PingIsAnsweredWithTheNextRequestId) {
  ChannelSession session(Algorithm::Memhash);
  // The ping's id 7 is not echoed: the pong takes the session's own next request id, 0 in a fresh
  // session, and thereby uses that number up.
  ASSERT_TRUE(session.feed(R"({"id":7,"method":"mining.ping","params":null})"));
  auto pong = session.sent();
  ASSERT_TRUE(pong);
  EXPECT_EQ(R"({"id":0,"method":"mining.pong","params":null,"jsonrpc":"2.0"})", wire(*pong));
}

// hoohash searches every nonce until the pool fixes part of it.
TEST(StratumNonceSpace, HoohashStartsWithTheWholeNonce) {
  ChannelSession session(Algorithm::Hoohash);
  EXPECT_EQ(~0ULL, session.client->nonce_mask());
  // Two fixed bytes take the top 16 of the 64 nonce bits. The fixed part becomes 0xabcd shifted up
  // by 48, and the mask covers the 48 bits left to search, so the two do not overlap.
  ASSERT_TRUE(session.feed(R"({"id":null,"method":"mining.set_extranonce","params":["abcd",2]})"));
  EXPECT_EQ(0xabcdULL << 48, session.client->nonce_fixed());
  EXPECT_EQ((1ULL << 48) - 1, session.client->nonce_mask());
}

TEST(StratumNotify, CapstashJobWaitsForTheFirstDifficulty) {
  CaptureLogger logger;
  ChannelSession session(Algorithm::Capstash, "pool.example.com:3333/rig1", "cap:addr");
  ASSERT_TRUE(
      session.feed(R"({"id":0,"result":[[["mining.notify","1"]],"aabbccdd",4],"error":null})"));
  const std::string notify = R"({"id":null,"method":"mining.notify","params":["c1",")" +
                             std::string(64, '0') +
                             R"(","0100","ff00",[],"20000000","1d00ffff","6553f100",true]})";
  // The notify is accepted but held, since the target for its shares is not known yet; the
  // difficulty further down releases it.
  ASSERT_TRUE(session.feed(notify));
  EXPECT_FALSE(session.published_job());
  EXPECT_TRUE(
      logger.contains(Level::Info, "CapStash job received before pool difficulty; waiting"));
  ASSERT_TRUE(session.feed(R"({"id":null,"method":"mining.set_difficulty","params":[1]})"));
  auto job = session.published_job();
  ASSERT_TRUE(job);
  EXPECT_EQ("c1", job->job_id);
  ASSERT_TRUE(job->capstash_work);
  // The subscribe answer asked for 4 bytes, which are 8 hex digits.
  EXPECT_EQ(8u, job->capstash_work->extranonce2.size());
  // On CapStash the workers search 32 bits of nonce.
  EXPECT_EQ(0xffffffffULL, job->nonce_mask);
  // The job was built before the difficulty was known, so the release has to give it the target of
  // that moment.
  EXPECT_EQ(session.client->pool_target(), job->target);
}

TEST(StratumNotify, CapstashBeforeSubscribeAnswerIsRefused) {
  ChannelSession session(Algorithm::Capstash);
  // Unlike a missing difficulty, which is waited for, a missing extranonce is an error: the job
  // cannot be built without it.
  const auto status = session.feed(R"({"id":null,"method":"mining.notify","params":["c1",")" +
                                   std::string(64, '0') +
                                   R"(","01","ff",[],"20000000","1d00ffff","6553f100",true]})");
  ASSERT_FALSE(status);
  EXPECT_EQ("CapStash notify received before subscription extranonce", status.error().message);
}

// --- share submission ---

struct SubmitCase {
  Algorithm algorithm;
  std::string server;
  pow::PoolJob share;
  std::string expected;
};

// A share with just enough to be submitted. It has no difficulty, so its log lines leave the
// "(diff ...)" part out, and the algorithm's own data has to be added by the test.
pow::PoolJob share_of(std::string job_id, std::uint64_t nonce) {
  pow::PoolJob job;
  job.job_id = std::move(job_id);
  job.nonce = nonce;
  job.worker_label = "w0";
  return job;
}

TEST(StratumSubmit, ParamsPerAlgorithm) {
  // The nonce has a bit above the low 32 to show that CapStash submits only the low half: 2^32 +
  // 0xabc goes out as 00000abc. The other algorithms that send a nonce write all 16 digits.
  auto capstash = share_of("c1", (1ULL << 32) + 0xabc);
  capstash.capstash_work = pow::CapstashWork{"0011aabb", "6553f100", std::nullopt, {}};
  auto hoohash = share_of("h1", 5);
  hoohash.pow_hash_hex = std::string(64, 'e');
  auto pearl = share_of("p_17", 0x1f);
  pearl.pearl_proof = "proof";
  // The Pearl share appears twice, and the host decides its form: the "drovik" host gets job id
  // and nonce in the compact protocol, the other gets the proof text and the matrix shape, without
  // a nonce. Hoohash adds its result hash as a fourth parameter.
  const SubmitCase cases[] = {
      {Algorithm::Memhash, "p.example:1/A", share_of("j1", 0x1f),
       R"({"id":0,"method":"mining.submit","params":["addr.A","j1","000000000000001f"]})"},
      {Algorithm::Cryptix, "p.example:1/A", share_of("j1", 0x1f),
       R"({"id":0,"method":"mining.submit","params":["addr.A","j1","000000000000001f"]})"},
      {Algorithm::Xelishash, "p.example:1/A", share_of("x1", 0xff),
       R"({"id":0,"method":"mining.submit","params":["addr.A","x1","00000000000000ff"]})"},
      {Algorithm::Capstash, "p.example:1/A", capstash,
       R"({"id":0,"method":"mining.submit","params":["addr.A","c1","0011aabb","6553f100","00000abc"]})"},
      {Algorithm::Hoohash, "p.example:1/A", hoohash,
       R"({"id":0,"method":"mining.submit","params":["addr.A","h1","0000000000000005",")" +
           std::string(64, 'e') + R"("]})"},
      {Algorithm::Pearl, "drovik.example:1/A", pearl,
       R"({"id":0,"method":"mining.submit","params":{"job_id":"p_17","nonce":"000000000000001f","hs":0.0,"pearl_protocol":"pearl.compact.v1","profile":"zero_signal_256x256_v1"}})"},
      {Algorithm::Pearl, "p.example:1/A", pearl,
       R"({"id":0,"method":"mining.submit","params":{"job_id":"p_17","plain_proof":"proof","hs":0.0,"lpm_shape":{"rows":256,"cols":256,"k":4096,"rank":256}}})"},
  };
  for (const auto& c : cases) {
    ChannelSession session(c.algorithm, c.server, "addr");
    // Needed by XelisHash, which drops shares while the pool difficulty is unknown.
    session.client->core()->set_session_difficulty(1);
    // CapStash drops a share whose job id is not in this set as stale, so the job is made known
    // without feeding a notify.
    if (c.algorithm == Algorithm::Capstash) session.client->core()->capstash_job_ids.insert("c1");
    SeenShares seen;
    // Called directly rather than through the submit task. It checks the share, takes the next
    // request id and returns the line without sending it.
    auto line = prepare_submit(*session.client->core(), seen, pow::MiningBlock{c.share});
    ASSERT_TRUE(line) << c.expected;
    EXPECT_EQ(c.expected, wire(*line));
    // The share is already pending when its line is returned, before anything is sent, so even an
    // immediate answer finds it.
    EXPECT_TRUE(session.pending->get(0));
  }
}

TEST(StratumSubmit, ShareKeys) {
  ChannelSession maker(Algorithm::Pearl, "drovik.example:1/A");
  // An ending of an underscore and digits is cut from the job id, so "abc_17" is keyed as "abc".
  // In "abc_x17" the last part is not a number, and the id stays whole.
  EXPECT_EQ("abc:compact:zero_signal_256x256_v1",
            share_key(*maker.client->core(), share_of("abc_17", 1)).key);
  EXPECT_EQ("abc_x17:compact:zero_signal_256x256_v1",
            share_key(*maker.client->core(), share_of("abc_x17", 1)).key);
  ChannelSession other(Algorithm::Pearl, "p.example:1/A");
  // On the proof form the key holds a hash of the proof instead of the profile name.
  auto proof = share_of("abc_1", 9);
  proof.pearl_proof = "";
  const auto key = share_key(*other.client->core(), proof);
  // BLAKE3 of the empty text.
  EXPECT_EQ("abc:proof:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262", key.key);
  // The share's nonce 9 is not part of the key: a proof identifies its share, and the same proof
  // under another nonce counts as a repeat.
  EXPECT_EQ(0u, key.nonce);
}

TEST(StratumSubmit, DropRules) {
  CaptureLogger logger;
  {
    ChannelSession session(Algorithm::Memhash);
    auto& core = *session.client->core();
    SeenShares seen;
    auto share = share_of("j1", 7);
    share.difficulty = 7.5;
    // The share's 7.5 is below 8, so it would be refused by the pool and is dropped here instead.
    core.set_session_difficulty(8);
    EXPECT_FALSE(prepare_submit(core, seen, pow::MiningBlock{share}));
    EXPECT_TRUE(logger.contains(
        Level::Debug,
        "GPU w0 share job #j1 (diff 7.5000): Dropped locally (below pool diff 8.0000)"));
    // Equal to the share's difficulty: the rule is strictly below, so 7.5 against 7.5 is sent.
    core.set_session_difficulty(7.5);
    // A new nonce, so the result does not depend on whether the dropped share was remembered as
    // seen.
    share.nonce = 8;
    EXPECT_TRUE(prepare_submit(core, seen, pow::MiningBlock{share}));
    EXPECT_FALSE(prepare_submit(core, seen, pow::MiningBlock{share}));  // same nonce again
    share.job_id = "j2";
    EXPECT_TRUE(prepare_submit(core, seen, pow::MiningBlock{share}));  // same nonce, other job
    // At 0 there is no pool difficulty to compare with. Memhash sends the share regardless; the
    // XelisHash block below shows the opposite choice.
    core.set_session_difficulty(0);
    share.nonce = 9;
    EXPECT_TRUE(prepare_submit(core, seen, pow::MiningBlock{share}));
  }
  {
    ChannelSession session(Algorithm::Xelishash);
    SeenShares seen;
    EXPECT_FALSE(prepare_submit(*session.client->core(), seen, pow::MiningBlock{share_of("x", 1)}));
    EXPECT_TRUE(logger.contains(Level::Debug,
                                "GPU w0 share job #x: Dropped locally (missing pool difficulty)"));
  }
  {
    ChannelSession session(Algorithm::Capstash);
    SeenShares seen;
    auto share = share_of("old", 1);
    // The share does have its CapStash data, so the drop can be put down to the job id, which this
    // session has not taken.
    share.capstash_work = pow::CapstashWork{};
    EXPECT_FALSE(prepare_submit(*session.client->core(), seen, pow::MiningBlock{share}));
    EXPECT_TRUE(logger.contains(Level::Debug,
                                "GPU w0 share job #old: Dropped locally (stale CapStash job)"));
  }
  {
    ChannelSession session(Algorithm::Pearl, "p.example:1/A");
    SeenShares seen;
    // Neither share has the proof this host expects. The nonces differ, so the second is not just
    // a repeat of the first.
    EXPECT_FALSE(prepare_submit(*session.client->core(), seen, pow::MiningBlock{share_of("p", 1)}));
    EXPECT_FALSE(prepare_submit(*session.client->core(), seen, pow::MiningBlock{share_of("p", 2)}));
    std::size_t warnings = 0;
    for (const auto& line : logger.lines()) {
      warnings +=
          line.message == "Pearl share candidate dropped locally: missing canonical plain_proof";
    }
    EXPECT_LE(warnings, 1u);  // once per process: a repeated run sees none
  }
}

// A CapStash share without its CapStash data is dropped; the task goes on.
TEST(StratumSubmit, CapstashShareWithoutItsDataIsDroppedAndTheTaskGoesOn) {
  CaptureLogger logger;
  ChannelSession session(Algorithm::Capstash);
  {
    // The submit task runs on the run time's thread and works with the same set of ids, so the
    // change is made under its mutex.
    std::lock_guard lock(session.client->core()->capstash_ids_mutex);
    session.client->core()->capstash_job_ids.insert("c1");
  }
  auto sender = session.client->submit_sender();
  ASSERT_FALSE(sender.send(pow::MiningBlock{share_of("c1", 1)}));
  auto good = share_of("c1", 2);
  good.capstash_work = pow::CapstashWork{"00", "01", std::nullopt, {}};
  ASSERT_FALSE(sender.send(pow::MiningBlock{good}));
  auto line = session.sent();
  ASSERT_TRUE(line);
  // Id 0 went to the second share: the dropped one used up no request number, and the task was
  // still alive to send the next.
  EXPECT_EQ(0u, *line->id);
  EXPECT_TRUE(logger.contains(
      Level::Warn, "CapStash share is missing extranonce2/ntime context for worker rig1"));
}

TEST(StratumSubmit, DevfeeSharesCountWhenQueued) {
  ChannelSession session(Algorithm::Memhash);
  auto stats = client::global_share_stats();
  const auto before = stats->submitted_dev.load();
  auto share = share_of("j", 1);
  share.devfee = true;
  auto sender = session.client->submit_sender();
  ASSERT_FALSE(sender.send(pow::MiningBlock{share}));
  ASSERT_FALSE(sender.send(pow::MiningBlock{share_of("j", 2)}));
  // Both lines are awaited before the counter is read, because the shares are handled on the run
  // time's thread. Two shares go out, but only the one marked devfee raises the counter.
  ASSERT_TRUE(session.sent());
  ASSERT_TRUE(session.sent());
  EXPECT_EQ(before + 1, stats->submitted_dev.load());
}

TEST(StratumSubmit, ClosedOutgoingChannelEndsTheTask) {
  CaptureLogger logger;
  ChannelSession session(Algorithm::Memhash);
  session.pool_out.close();
  auto sender = session.client->submit_sender();
  // This send still succeeds, since the task holds the receiver until it finds the outgoing
  // channel closed. The failure therefore shows up in the log a little later, which is why the
  // test polls for it.
  ASSERT_FALSE(sender.send(pow::MiningBlock{share_of("j", 1)}));
  EXPECT_TRUE(drovik::testing::eventually([&] {
    return logger.contains(Level::Warn, "Failed to send share for worker rig1: channel closed");
  }));
  // The share was entered as pending before the failed send and has to be taken out again;
  // otherwise the watcher would later report a share the pool was not sent.
  EXPECT_EQ(0u, session.pending->size());
  // With the task gone its channel has no receiver: senders fail at once.
  EXPECT_TRUE(drovik::testing::eventually([&] { return sender.receiver_closed(); }));
  EXPECT_TRUE(sender.send(pow::MiningBlock{share_of("j", 2)}).has_value());
}

TEST(SeenShares, BoundedByKeysAndNonces) {
  SeenShares seen;
  // More keys than the filter keeps, with one nonce under each, so it is the limit on keys that
  // applies here and not the one on nonces.
  for (int k = 0; k < 40; ++k) EXPECT_TRUE(seen.insert("k" + std::to_string(k), 1));
  EXPECT_EQ(SeenShares::kMaxKeys, seen.key_count());
  EXPECT_TRUE(seen.insert("k0", 1));    // the oldest keys were forgotten
  EXPECT_FALSE(seen.insert("k39", 1));  // recent ones are kept
  SeenShares many;
  // Fills the filter exactly to its nonce limit with two keys: nonces 0 to 9 under "a", the rest
  // under "b". The next insert has to make room.
  for (std::uint64_t n = 0; n < SeenShares::kMaxNonces; ++n) many.insert(n < 10 ? "a" : "b", n);
  EXPECT_EQ(SeenShares::kMaxNonces, many.nonce_count());
  EXPECT_TRUE(many.insert("c", 0));
  EXPECT_LE(many.nonce_count(), SeenShares::kMaxNonces);
  EXPECT_TRUE(many.insert("a", 0));  // "a", the oldest, went first
}

// Within its window of the last kMaxNonces pairs every repeat is caught,
// whatever the keys; one key flooding the filter included.
TEST(SeenShares, CatchesEveryRepeatWithinTheWindow) {
  constexpr std::uint64_t kMax = SeenShares::kMaxNonces;
  const auto key_of = [](std::uint64_t n, int keys) { return "k" + std::to_string(n % keys); };
  for (const int keys : {1, 3}) {
    SCOPED_TRACE(keys);
    SeenShares seen;
    // Half as much again as the window holds, so the first kMax / 2 pairs have been pushed out and
    // the last kMax are still there.
    const std::uint64_t total = kMax + kMax / 2;
    for (std::uint64_t n = 0; n < total; ++n) ASSERT_TRUE(seen.insert(key_of(n, keys), n));
    EXPECT_EQ(kMax, seen.nonce_count());
    std::size_t missed = 0;
    // Replays the whole window. insert() returns true for a pair it takes as new, so each true
    // adds one to the missed repeats.
    for (std::uint64_t n = total - kMax; n < total; ++n) missed += seen.insert(key_of(n, keys), n);
    EXPECT_EQ(0u, missed);
    // Just before the window: forgotten.
    EXPECT_TRUE(seen.insert(key_of(total - kMax - 1, keys), total - kMax - 1));
  }
}

}  // namespace
}  // namespace drovik::stratum

namespace drovik::stratum {
namespace {

TEST(StratumCapstashRoll, ComesAtThreeTimesTwoToTheThirtyHashes) {
  test::ChannelSession session(pow::Algorithm::Capstash, "pool.example.com:3333/rig1", "cap:addr");
  // The roll needs a running job to build on, so the session first gets its extranonce, a
  // difficulty and job c1.
  ASSERT_TRUE(session.feed_capstash_job());
  auto first = session.published_job();
  ASSERT_TRUE(first);
  auto& counter = *session.miner->hash_counter;
  // One hash short of the limit of 3 * 2^30, which is 3221225472: the call succeeds but publishes
  // nothing.
  counter.store((3ULL << 30) - 1);
  ASSERT_TRUE(session.client->roll_capstash_extranonce2(*session.miner, true));
  EXPECT_FALSE(session.published_job());
  // At the limit a standby session still publishes nothing, and the call does not restart the
  // count: the active call that follows rolls at the same counter value.
  counter.store(3ULL << 30);
  ASSERT_TRUE(session.client->roll_capstash_extranonce2(*session.miner, false));  // standby
  EXPECT_FALSE(session.published_job());
  ASSERT_TRUE(session.client->roll_capstash_extranonce2(*session.miner, true));
  auto rolled = session.published_job();
  ASSERT_TRUE(rolled);
  EXPECT_EQ("c1", rolled->job_id);
  // The pool's job stays the same; the new extranonce2 alone gives the workers a fresh nonce range
  // to search.
  EXPECT_NE(first->capstash_work->extranonce2, rolled->capstash_work->extranonce2);
  // The next roll counts from this hand-over.
  ASSERT_TRUE(session.client->roll_capstash_extranonce2(*session.miner, true));
  // The counter still stands at 3 * 2^30, but measured from the last hand-over that is zero
  // hashes, so no second roll is due.
  EXPECT_FALSE(session.published_job());
}

}  // namespace
}  // namespace drovik::stratum

namespace drovik::stratum {
namespace {

using test::ChannelSession;
using Level = log::Level;

TEST(StratumStartup, NothingYetSucceedsAndAClosedStreamFails) {
  testing::CaptureLogger logger;
  ChannelSession session(pow::Algorithm::Memhash);
  // An empty queue is a success and does not block; callers have to look at current_job() to learn
  // whether a job has come.
  ASSERT_TRUE(session.runtime.run(session.client->startup_sync(*session.miner)));
  EXPECT_TRUE(logger.contains(
      Level::Debug,
      "No startup stratum job available yet for worker rig1; waiting for first notify"));
  // Lines that arrived before are handled inactive: the job waits for the hand-over.
  session.pool_in.send(ReceivedLine{
      *read_stratum_line(R"({"id":null,"method":"mining.notify","params":["a",[1,2,3,4],5]})"),
      Clock::now()});
  ASSERT_TRUE(session.runtime.run(session.client->startup_sync(*session.miner)));
  auto job = session.published_job();
  ASSERT_TRUE(job);
  EXPECT_EQ("a", job->job_id);
  // An empty queue and a closed one must be told apart: the first means wait for a notify, the
  // second that the connection is gone.
  session.pool_in.close();
  auto closed = session.runtime.run(session.client->startup_sync(*session.miner));
  ASSERT_FALSE(closed);
  EXPECT_EQ("Stratum connection closed", closed.error().message);
}

TEST(StratumXelis, SubscribeAnswerThenJobs) {
  testing::CaptureLogger logger;
  ChannelSession session(pow::Algorithm::Xelishash);
  ASSERT_TRUE(session.runtime.run(session.client->register_client()));
  const std::string key(64, 'b');
  const std::string extranonce(64, 'e');
  // The key has a 0x prefix here and none in other tests; both are read.
  ASSERT_TRUE(session.feed(
      fmt::format(R"({{"id":0,"result":["sess","{}",32,"0x{}"],"error":null}})", extranonce, key)));
  EXPECT_TRUE(logger.contains(
      Level::Info, "Subscribed to XelisHash v3: session=sess, extranonce_size=32 for worker rig1"));
  // Spelled "xel/3" here and "xel/v3" elsewhere: both names are accepted, while "xel/v2" below is
  // refused.
  const std::string notify = fmt::format(
      R"({{"id":null,"method":"mining.notify","params":["x1","0x0a","{}","xel/3",false]}})",
      std::string(64, '1'));
  ASSERT_TRUE(session.feed(notify));
  EXPECT_FALSE(session.published_job());  // waits for the first difficulty
  ASSERT_TRUE(session.feed(R"({"id":null,"method":"mining.set_difficulty","params":[1000]})"));
  auto job = session.published_job();
  ASSERT_TRUE(job);
  // The notify's time is hex text, so 0x0a is 10.
  EXPECT_EQ(10u, job->timestamp);
  ASSERT_TRUE(job->xelis_job);
  // The 64 bytes hold the extranonce at the front and the pool's key at the end, which is why the
  // test fills the two with different bytes.
  EXPECT_EQ(0xee, (*job->xelis_job)[0]);
  EXPECT_EQ(0xbb, (*job->xelis_job)[63]);
  // The same notify again without clean jobs only re-sends the target (the
  // cell folds it into the job the workers hold).
  ASSERT_TRUE(session.feed(notify));
  EXPECT_TRUE(logger.contains(Level::Debug,
                              "Ignoring duplicate XelisHash notify for already-forwarded job"));
  auto refused = session.feed(R"({"id":null,"method":"mining.notify","params":["x2","0a",")" +
                              std::string(64, '1') + R"(","xel/v2",true]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ("Unsupported XelisHash job algorithm 'xel/v2'; only xel/v3 is supported",
            refused.error().message);

  ChannelSession short_key(pow::Algorithm::Xelishash);
  ASSERT_TRUE(short_key.runtime.run(short_key.client->register_client()));
  // 62 hex digits make 31 bytes, one too few. The subscribe answer itself is refused, before a job
  // could be built with a short key.
  auto bad = short_key.feed(fmt::format(R"({{"id":0,"result":["s","{}",32,"{}"],"error":null}})",
                                        extranonce, std::string(62, 'b')));
  ASSERT_FALSE(bad);
  EXPECT_EQ("XelisHash pool public key must be 32 bytes, got 31", bad.error().message);
}

// A XelisHash pool answering the subscribe with an id of its own still gives
// the session its extranonce and key; on another algorithm such an answer
// is no subscribe answer and leaves the nonce space as it is.
TEST(StratumXelis, AnAnswerToNoRequestIsASubscribeAnswerOnlyOnXelisHash) {
  const std::string key(64, 'b');
  {
    ChannelSession session(pow::Algorithm::Xelishash);
    ASSERT_TRUE(session.runtime.run(session.client->register_client()));
    // The session asked with ids 0 and 1, so 9 matches no request; the shape of the answer is what
    // identifies it.
    ASSERT_TRUE(session.feed(fmt::format(R"({{"id":9,"result":["s","{}",32,"{}"],"error":null}})",
                                         std::string(64, 'e'), key)));
    ASSERT_TRUE(session.feed(R"({"id":null,"method":"mining.set_difficulty","params":[1000]})"));
    ASSERT_TRUE(session.feed(fmt::format(
        R"({{"id":null,"method":"mining.notify","params":["x1","0a","{}","xel/v3",true]}})",
        std::string(64, '1'))));
    auto job = session.published_job();
    ASSERT_TRUE(job);
    ASSERT_TRUE(job->xelis_job);
    EXPECT_EQ(0xee, (*job->xelis_job)[0]);
    EXPECT_EQ(0xbb, (*job->xelis_job)[63]);
  }
  ChannelSession session(pow::Algorithm::Hoohash);
  ASSERT_TRUE(session.runtime.run(session.client->register_client()));
  ASSERT_TRUE(session.feed(R"({"id":0,"result":[[["mining.notify","1"]],"abcd",2],"error":null})"));
  // Were this taken as a subscribe answer, the fixed part of the nonce would change from abcd to
  // 1234.
  ASSERT_TRUE(
      session.feed(fmt::format(R"({{"id":9,"result":["s","1234",2,"{}"],"error":null}})", key)));
  EXPECT_EQ(0xabcdULL << 48, session.client->nonce_fixed());
}

TEST(StratumPearl, NotifyAndChallenge) {
  testing::CaptureLogger logger;
  ChannelSession session(pow::Algorithm::Pearl);
  const std::string header(152, '1');
  // The target text has its high digits first, so the final ff ends up in the lowest limb.
  const std::string target = std::string(62, '0') + "ff";
  ASSERT_TRUE(session.feed(fmt::format(
      R"({{"id":null,"method":"mining.notify","params":{{"job_id":"p1","header":"{}","target":"{}","height":1}}}})",
      header, target)));
  auto job = session.published_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(16.0, job->difficulty);
  EXPECT_EQ(0xffu, job->target.limbs[0]);
  // A Pearl notify brings its own difficulty, and the session adopts it without a
  // mining.set_difficulty line.
  EXPECT_EQ(16.0, session.client->session_difficulty());
  EXPECT_FALSE(session.client->current_job());  // Pearl jobs are not stored

  ASSERT_TRUE(session.feed(fmt::format(
      R"({{"id":null,"method":"pearl.challenge","params":{{"seed":"{}","difficulty":0}}}})",
      std::string(64, 'a'))));
  job = session.published_job();
  ASSERT_TRUE(job);
  // A challenge has no job id, so one is made from the first 16 digits of the seed.
  EXPECT_EQ("pearl-aaaaaaaaaaaaaaaa", job->job_id);
  // The challenge's difficulty of 0 is replaced by 1, which leaves the top limb of the target
  // fully set. The log still shows the 0 that the pool sent.
  EXPECT_EQ(1.0, job->difficulty);
  EXPECT_EQ(~0ULL, job->target.limbs[3]);
  EXPECT_TRUE(logger.contains(Level::Info,
                              "Pearl challenge (legacy): seed=aaaaaaaaaaaaaaaa.. difficulty=0"));
  auto short_seed = session.feed(
      R"({"id":null,"method":"pearl.challenge","params":{"seed":"abcd","difficulty":1}})");
  ASSERT_FALSE(short_seed);
}

TEST(StratumDiagnostics, RttTraceAndHoohashDiagFollowTheEnvironment) {
  testing::CaptureLogger logger;
  PendingShare pending;
  pending.job_id = "j9";
  const auto t0 = Clock::now();
  pending.queued_at = t0;
  pending.sent_at = t0 + 5ms;
  ::unsetenv("DROVIK_STRATUM_RTT_TRACE");
  // The returned round trip is the answer time less the sending time, 25 - 5 = 20 ms, and comes
  // back whether or not the trace is logged.
  EXPECT_EQ(20u, log_rtt_trace(3, pending, t0 + 25ms, "accepted", t0 + 26ms));
  EXPECT_TRUE(logger.lines().empty());
  ::setenv("DROVIK_STRATUM_RTT_TRACE", "", 1);
  // The variable is set to an empty text just above: being set is what turns the trace on, not its
  // value.
  EXPECT_EQ(20u, log_rtt_trace(3, pending, t0 + 25ms, "accepted", t0 + 26ms));
  ::unsetenv("DROVIK_STRATUM_RTT_TRACE");
  // The four figures follow from the times above: queued at 0, sent at 5, answered at 25, handled
  // at 26 ms. The first three add up to the total.
  EXPECT_TRUE(logger.contains(Level::Info,
                              "Stratum RTT trace id=3 job=j9 status=accepted queue_to_send=5 ms "
                              "socket_response=20 ms handle_delay=1 ms total=26 ms"));

  // A private object instead of the shared one, so its counts start at zero.
  client::GlobalShareStats stats;
  ::setenv("DROVIK_HOOHASH_SHARE_DIAG", "1", 1);
  log_hoohash_share_diag(pow::Algorithm::Memhash, stats, "w", "j", 1.0, 2.0, t0);
  // The diagnostics are switched on, yet a Memhash share adds nothing: they are kept for Hoohash
  // alone.
  EXPECT_EQ(0u, stats.hoohash_diag.accepted);
  for (int i = 0; i < 25; ++i) {
    log_hoohash_share_diag(pow::Algorithm::Hoohash, stats, "w", "j", std::nullopt, 2.0, t0);
  }
  ::unsetenv("DROVIK_HOOHASH_SHARE_DIAG");
  EXPECT_EQ(25u, stats.hoohash_diag.accepted);
  // 25 shares of difficulty 2 each. The sum takes in every share, also those that get no log line.
  EXPECT_EQ(50.0, stats.hoohash_diag.share_diff_sum);
  std::size_t lines = 0;
  for (const auto& line : logger.lines()) lines += line.message.starts_with("HOOHASH SHARE DIAG");
  EXPECT_EQ(11u, lines);  // the 1st to 10th and the 25th
  EXPECT_TRUE(logger.contains(Level::Info,
                              "HOOHASH SHARE DIAG accepted=25 worker=w job=j pool_diff=0.0000"));
}

}  // namespace
}  // namespace drovik::stratum

namespace drovik::stratum {
namespace {

// Every shape that carries an extranonce reaches the nonce space.
TEST(StratumExtranonce, EveryShapeSetsTheNonceSpace) {
  // The same extranonce abcd with a size, without one, as plain text, and inside a subscribe
  // answer. All four must end in the same nonce space.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":null,"method":"mining.set_extranonce","params":["abcd",2]})", "abcd, 2"},
      {R"({"id":null,"method":"mining.set_extranonce","params":["abcd"]})", "single"},
      {R"({"id":null,"method":"set_extranonce","params":"abcd"})", "plain text"},
      {R"({"id":0,"result":[[["mining.notify","1"]],"abcd",2],"error":null})", "subscribe answer"},
  };
  for (const auto& [line, name] : cases) {
    test::ChannelSession session(pow::Algorithm::Hoohash);
    // Registering first gives the last shape, an answer to id 0, a subscribe request to belong to.
    ASSERT_TRUE(session.runtime.run(session.client->register_client()));
    ASSERT_TRUE(session.feed(line)) << name;
    EXPECT_EQ(0xabcdULL << 48, session.client->nonce_fixed()) << name;
    EXPECT_EQ((1ULL << 48) - 1, session.client->nonce_mask()) << name;
  }
  test::ChannelSession session(pow::Algorithm::Hoohash);
  const auto refused =
      session.feed(R"({"id":null,"method":"mining.set_extranonce","params":["abc",0]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ("Extranonce exceeds nonce size", refused.error().message);
  EXPECT_EQ(~0ULL, session.client->nonce_mask());  // the previous space stays
}

// A pool that echoes the password in any text of its own shows none of it in
// any line, at any level, nor in the error that ends the session; a
// placeholder such as "x" is no secret and leaves texts whole.
TEST(StratumEchoes, NoPoolTextShowsThePassword) {
  const std::string password = "hunter2Secret9";
  const testing::ScopedSecrets secrets;
  CaptureLogger logger;  // every level, DEBUG lines of raw pool text too
  ChannelSession session(Algorithm::Memhash, "pool.example.com:3333/rig1", "addr", password);
  ASSERT_TRUE(session.runtime.run(session.client->register_client()));
  // The password sits in a different place in each line: percent-encoded in an error text, in a
  // method name with and without an id, in a message with its first letter as a JSON escape, and
  // as an extranonce.
  const std::string fed[] = {
      R"({"id":null,"result":null,"error":[20,"password%3Dhunter2Secret9%26x%3D1",null]})",
      R"({"id":null,"method":"client.hunter2Secret9","params":[]})",
      R"({"id":7,"method":"hunter2Secret9","params":[]})",
      R"({"id":null,"method":"client.show_message","params":["your password is \u0068unter2Secret9"]})",
      R"({"id":null,"method":"mining.set_extranonce","params":["hunter2Secret9",4]})",
  };
  // Uses the codec's path, since two of these lines have methods no dialect knows.
  for (const auto& line : fed) {
    const auto status = session.feed_wire(line);
    (void)status;  // some are refused; only the lines matter here
  }
  const auto refused = session.feed(
      R"({"id":1,"result":null,"error":[24,"Unauthorized worker, password \"hunter2Secret9\" wrong",null]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(R"(Unauthorized worker, password "***" wrong)", refused.error().message);
  // Here the codec itself refuses the line and quotes it in its error. The first letter is written
  // as an HTML character code, which must be recognised as part of the password too.
  const auto unreadable = parse_stratum_line(R"({"id":true,"x":"&#104;unter2Secret9"})", false);
  ASSERT_TRUE(std::holds_alternative<StratumCodecError>(unreadable));
  const std::string raw = std::get<StratumCodecError>(unreadable).text;
  EXPECT_NE(std::string::npos, raw.find(R"(Raw JSON: {"id":true,"x":"***"})")) << raw;

  std::size_t blanked = 0;
  for (const auto& line : logger.lines()) {
    // Searches for the tail of the password, so that a line showing it with an encoded first
    // letter is caught as well.
    EXPECT_EQ(std::string::npos, line.message.find("Secret9")) << line.message;
    blanked += line.message.find("***") != std::string::npos;
  }
  EXPECT_TRUE(logger.contains(
      Level::Warn, "Error response with no ID: code=Unknown, message=password%3D***%26x%3D1"));
  EXPECT_TRUE(logger.contains(
      Level::Warn, "Skipping pool notification client.*** for worker rig1: unknown method"));
  EXPECT_TRUE(logger.contains(
      Level::Warn,
      R"(Stratum authorize request failed for worker rig1: code=Unauthorized, message=Unauthorized worker, password "***" wrong)"));
  EXPECT_GE(blanked, 5u);

  // The usual placeholder is looked for nowhere.
  CaptureLogger plain;
  ChannelSession placeholder(Algorithm::Memhash, "pool.example.com:3333/rig1", "addr", "x");
  // The text contains the letter x twice. If the placeholder password were treated as a secret,
  // both would be blanked and the message spoiled.
  ASSERT_TRUE(placeholder.feed(R"({"id":null,"result":null,"error":[20,"max extranonce",null]})"));
  EXPECT_TRUE(plain.contains(
      Level::Warn,
      "Error response with no ID: code=Unknown, message=max extranonce for worker rig1"));
  // One entry after two sessions: the real password was registered, the "x" was not.
  EXPECT_TRUE(process_secrets()->size() == 1);
}

TEST(StratumCommands, UnexpectedCommandsAreOnlyLogged) {
  testing::CaptureLogger logger;
  test::ChannelSession session(pow::Algorithm::Memhash);
  ASSERT_TRUE(session.feed(R"({"id":3,"method":"mining.authorize","params":["u","secret"]})"));
  EXPECT_TRUE(logger.contains(log::Level::Warn, "Unexpected command: "));
  // The command is logged without its password field, even though this text is not the session's
  // own password.
  for (const auto& line : logger.lines()) EXPECT_EQ(std::string::npos, line.message.find("secret"));
  ASSERT_TRUE(session.feed(R"({"id":null,"result":true,"error":null})"));
  EXPECT_TRUE(logger.contains(
      log::Level::Warn, "Result response with no ID: result=Plain(Some(true)) for worker rig1"));
}

// A pool repeating a line the session only warns about or tells of, or the
// hash rate a share it cannot send: the first in full, the rest within 30 s
// counted in one line, and what is left counted when the session ends.
TEST(StratumRepeatedWarnings, FirstInFullThenOneCountPerPeriod) {
  struct Case {
    const char* name;
    Algorithm algorithm;
    const char* line;  // the pool's line; null for a CapStash share without its data
    // Messages of the first occurrence, in order. One occurrence may log two lines, as the error
    // for no pending share does, yet later ones are summed up in a single count.
    std::vector<std::string> full;
    std::string counted;  // the count line's start, before ": N more ..."
    std::string last;     // its "; the last: ..." detail
    Level level = Level::Warn;
    // Lines that must come first so that the tested one is reached, such as the subscribe answer
    // without which a CapStash notify is refused.
    std::vector<std::string> setup = {};  // the pool's lines before
  };
  const std::string key(64, 'b');
  const std::string extranonce(64, 'e');
  const std::string xelis_answer =
      fmt::format(R"({{"id":77,"result":["s","{}",32,"{}"],"error":null}})", extranonce, key);
  const std::string foreign_xelis_answer =
      fmt::format(R"({{"id":77,"result":["s","abcd",2,"{}"],"error":null}})", key);
  const std::string hash = std::string(64, '1') + "0000000000000001";
  const std::string simple_notify =
      fmt::format(R"({{"id":null,"method":"mining.notify","params":["s1","{}"]}})", hash);
  const std::string capstash_notify =
      R"({"id":null,"method":"mining.notify","params":["c1",")" + std::string(64, '0') +
      R"(","0100","ff00",[],"20000000","1d00ffff","6553f100",true]})";
  const std::string xelis_notify = fmt::format(
      R"({{"id":null,"method":"mining.notify","params":["x1","0x0a","{}","xel/3",true]}})",
      std::string(64, '1'));
  const std::string challenge = fmt::format(
      R"({{"id":null,"method":"pearl.challenge","params":{{"seed":"{}","difficulty":20}}}})",
      std::string(64, 'a'));
  const std::string waiting =
      " job received before pool difficulty; waiting for mining.set_difficulty before starting job";
  const Case cases[] = {
      {"result without id",
       Algorithm::Memhash,
       R"({"id":null,"result":true,"error":null})",
       {"Result response with no ID: result=Plain(Some(true)) for worker rig1"},
       "Result responses with no ID for worker rig1",
       "; the last: result=Plain(Some(true))"},
      {"error without id",
       Algorithm::Memhash,
       R"({"id":null,"result":null,"error":[20,"x",null]})",
       {"Error response with no ID: code=Unknown, message=x for worker rig1"},
       "Error responses with no ID for worker rig1",
       "; the last: code=Unknown, message=x"},
      {"result for no request",
       Algorithm::Memhash,
       R"({"id":77,"result":null,"error":null})",
       {"Unexpected result: Plain(None) for worker rig1"},
       "Unexpected results for worker rig1",
       "; the last: Plain(None)"},
      {"pool command the miner sends",
       Algorithm::Memhash,
       R"({"id":3,"method":"mining.subscribe","params":["agent"]})",
       {"Unexpected command: Subscribe(MiningSubscribeDefault((\"agent\",))) for worker rig1"},
       "Unexpected commands for worker rig1",
       "; the last: Subscribe(MiningSubscribeDefault((\"agent\",)))"},
      {"error for no pending share",
       Algorithm::Memhash,
       R"({"id":999,"result":null,"error":[20,"other",null]})",
       {"No pending share for id=999 for worker rig1",
        "Got error code Unknown: other for worker rig1"},
       "Error answers for no pending share for worker rig1",
       "; the last: id=999, code=Unknown, message=other"},
      {"unsupported notify",
       Algorithm::Memhash,
       R"({"id":null,"method":"mining.notify","params":[1,2,3,4]})",
       {"Received unsupported mining.notify format for worker rig1: [1,2,3,4]"},
       "Unsupported mining.notify formats for worker rig1",
       "; the last: [1,2,3,4]"},
      {"invalid difficulty",
       Algorithm::Memhash,
       R"({"id":null,"method":"mining.set_difficulty","params":[-5]})",
       {"Received invalid difficulty -5 for worker rig1, keeping the previous difficulty"},
       "Invalid difficulties for worker rig1",
       "; the last: -5"},
      {"difficulty too small for a float",
       Algorithm::Memhash,
       R"({"id":null,"method":"mining.set_difficulty","params":[1e-50]})",
       {"Received invalid difficulty 1e-50 for worker rig1, keeping the previous difficulty"},
       "Invalid difficulties for worker rig1",
       "; the last: 1e-50"},
      {"difficulty too large",
       Algorithm::Memhash,
       R"({"id":null,"method":"mining.set_difficulty","params":[2e9]})",
       {"Difficulty 2000000000 too large for worker rig1, capping at 1e9"},
       "Difficulties too large for worker rig1",
       "; the last: 2000000000"},
      {"CapStash share without its data",
       Algorithm::Capstash,
       nullptr,
       {"CapStash share is missing extranonce2/ntime context for worker rig1"},
       "CapStash shares missing extranonce2/ntime context for worker rig1",
       ""},
      // Only a XelisHash session takes one as its subscribe answer.
      {"XelisHash subscribe answer for no request",
       Algorithm::Hoohash,
       foreign_xelis_answer.c_str(),
       {fmt::format(R"(Unexpected result: SubscribeXelis(("s", "abcd", 2, "{}")) for worker rig1)",
                    key)},
       "Unexpected results for worker rig1",
       fmt::format(R"(; the last: SubscribeXelis(("s", "abcd", 2, "{}")))", key)},
      {"XelisHash subscribe answer for no request, on XelisHash",
       Algorithm::Xelishash,
       xelis_answer.c_str(),
       {"Subscribed to XelisHash v3: session=s, extranonce_size=32 for worker rig1"},
       "XelisHash v3 subscribe answers for worker rig1",
       "; the last: session=s, extranonce_size=32",
       Level::Info},
      {"simple notify",
       Algorithm::Memhash,
       simple_notify.c_str(),
       {fmt::format("Received mining.notify (simple): job_id=s1, hash={} for worker rig1", hash)},
       "Simple mining.notify jobs for worker rig1",
       fmt::format("; the last: job_id=s1, hash={}", hash),
       Level::Info},
      {"CapStash job before the pool's difficulty",
       Algorithm::Capstash,
       capstash_notify.c_str(),
       {"CapStash" + waiting},
       "Jobs received before pool difficulty for worker rig1",
       "; the last: CapStash job c1",
       Level::Info,
       {R"({"id":0,"result":[[["mining.notify","1"]],"aabbccdd",4],"error":null})"}},
      {"XelisHash job before the pool's difficulty",
       Algorithm::Xelishash,
       xelis_notify.c_str(),
       {"XelisHash" + waiting},
       "Jobs received before pool difficulty for worker rig1",
       "; the last: XelisHash job x1",
       Level::Info,
       {xelis_answer}},
      {"Pearl challenge",
       Algorithm::Pearl,
       challenge.c_str(),
       {"Pearl challenge (legacy): seed=aaaaaaaaaaaaaaaa.. difficulty=20"},
       "Pearl challenges (legacy) for worker rig1",
       "; the last: seed=aaaaaaaaaaaaaaaa.. difficulty=20",
       Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger logger;
    // Shared and atomic because the test moves the time while the session reads it on the run
    // time's thread; the captured pointer keeps it alive as long as the session's copy of the
    // timing.
    auto clock = std::make_shared<std::atomic<Clock::time_point>>(Clock::now());
    StratumTiming timing;
    timing.now = [clock] { return clock->load(); };
    timing.count_check_period = 1h;  // counts at the next line only, not by the watcher
    ChannelSession session(c.algorithm, "pool.example.com:3333/rig1", "addr", "pw", timing);
    {
      // Makes c1 a known job, so that the CapStash row gets past the stale check, which would drop
      // the share with a different message.
      std::lock_guard lock(session.client->core()->capstash_ids_mutex);
      session.client->core()->capstash_job_ids.insert("c1");
    }
    SeenShares seen;
    std::uint64_t nonce = 0;
    const auto occur = [&] {
      // This row starts with a found share rather than a pool line. The nonce grows with each
      // call, so the seen filter does not swallow the repeats.
      if (c.line == nullptr) {
        EXPECT_FALSE(prepare_submit(*session.client->core(), seen,
                                    pow::MiningBlock{share_of("c1", ++nonce)}));
      } else {
        ASSERT_TRUE(session.feed(c.line));
      }
    };
    // The session's lines at the case's level (the miner has its own).
    const auto warnings = [&] {
      // Collects the matching messages and then empties the logger, so each check below covers
      // just what happened since the last one.
      std::vector<std::string> texts;
      for (const auto& line : logger.lines()) {
        if (line.level == c.level && line.target == kLogTarget) texts.push_back(line.message);
      }
      logger.clear();
      return texts;
    };
    for (const auto& line : c.setup) ASSERT_TRUE(session.feed(line));
    logger.clear();  // the miner's own start-up lines
    const auto t0 = clock->load();
    // Five occurrences at 0, 2, 4, 6 and 8 s. The first is logged in full, the other four are held
    // as a count.
    for (int i = 0; i < 5; ++i) {
      clock->store(t0 + std::chrono::seconds(2 * i));
      occur();
    }
    EXPECT_EQ(c.full, warnings());
    // Past the 30 s period. This sixth occurrence closes it and is included itself, so the line
    // says 4 + 1 = 5 more, over the 31 s since the first.
    clock->store(t0 + 31s);
    occur();
    EXPECT_EQ(std::vector<std::string>{c.counted + ": 5 more in the last 31s" + c.last},
              warnings());
    // Nine seconds after the count line a new period is running, so these two are counted
    // silently.
    clock->store(t0 + 40s);
    occur();
    occur();
    EXPECT_TRUE(warnings().empty());
    // Destroying the client writes out the remaining count: 2 occurrences in the 9 s from 31 to 40
    // s. The logger and the clock are still alive at this point.
    session.client.reset();
    EXPECT_EQ(std::vector<std::string>{c.counted + ": 2 more in the last 9s" + c.last}, warnings());
  }
}
}  // namespace
}  // namespace drovik::stratum

namespace drovik::stratum {
namespace {

// extranonce2 = a fresh random value XOR a counter that starts random and
// grows by one per job.
TEST(StratumCapstashJob, Extranonce2FromTheInjectedRandomSource) {
  StratumTiming timing;
  // One constant serves both as the counter's start and as each fresh value, which makes the
  // results below predictable.
  timing.random = [] { return 0x0123456789abcdefULL; };
  test::ChannelSession session(pow::Algorithm::Capstash, "pool.example.com:3333/rig1", "cap:addr",
                               "x", timing);
  // Sets the extranonce without a subscribe answer; the size of 4 bytes is what makes each
  // extranonce2 below 8 hex digits long.
  ASSERT_TRUE(session.client->apply_extranonce("0xaabbccdd", 4));
  CapStashNotify notify{"j", std::string(64, '0'), "01", "02", {}, "1", "2", "0x3", true};
  // The constant ends in ef. Adding 1 gives f0, and ef XOR f0 is 1f; adding 2 gives f1, and ef XOR
  // f1 is 1e. The higher bytes are unchanged and cancel to zero.
  const char* expected[] = {"00000000", "0000001f", "0000001e"};  // c ^ c, c ^ (c + 1), c ^ (c + 2)
  for (const char* e2 : expected) {
    auto job = session.client->build_capstash_job(notify);
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(e2, job->capstash_work->extranonce2);
    // The notify's time is "0x3": the text kept for submitting loses its prefix, and the timestamp
    // is the same value as a number.
    EXPECT_EQ("3", job->capstash_work->ntime);
    EXPECT_EQ(3u, job->timestamp);
  }
}

}  // namespace
}  // namespace drovik::stratum

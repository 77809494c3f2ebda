// What an odd or hostile pool can send the session: long or endless job ids,
// jobs without answers to the shares, notifications of methods the client
// does not know; and what a closing session does with a late share.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "client/stratum/codec.h"
#include "client/stratum/session_support.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"

namespace drovik::stratum {
namespace {

using namespace test;
using pow::Algorithm;
using testing::CaptureConsole;
using testing::CaptureLogger;
using Level = log::Level;

std::size_t count_lines(const CaptureLogger& logger, Level level, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : logger.lines()) {
    n += line.level == level && line.message.find(needle) != std::string::npos;
  }
  return n;
}

// A pool line as the IO thread delivers it.
StratumIncoming incoming(std::string_view text) {
  auto parsed = parse_stratum_line(text, false);
  if (auto* error = std::get_if<StratumCodecError>(&parsed)) return std::move(*error);
  return ReceivedLine{std::get<StratumLine>(std::move(parsed)), Clock::now(), text.size()};
}

std::string short_notify(std::string_view job_id) {
  return fmt::format(R"({{"id":null,"method":"mining.notify","params":["{}",[1,2,3,4],5]}})",
                     job_id);
}

std::string capstash_notify(std::string_view job_id, bool clean) {
  return fmt::format(
      R"({{"id":null,"method":"mining.notify","params":["{}","{}","0100","ff00",[],"20000000","1d00ffff","6553f100",{}]}})",
      job_id, std::string(64, '0'), clean);
}

// --- job ids ---

// The job is refused with one WARN; the session goes on with the job it
// had and takes the pool's next one.
TEST(StratumJobIds, AnIdLongerThanTheLimitRefusesTheJobInEveryDialect) {
  struct Case {
    const char* name;
    Algorithm algorithm;
    std::vector<std::string> setup;
    std::function<std::string(std::string_view)> notify;
  };
  const std::string xelis_subscribe =
      fmt::format(R"({{"id":0,"result":["sess","{}",32,"{}"],"error":null}})", std::string(64, 'e'),
                  std::string(64, 'b'));
  const Case cases[] = {
      {"short", Algorithm::Memhash, {}, short_notify},
      {"simple",
       Algorithm::Memhash,
       {},
       [](std::string_view id) {
         return fmt::format(R"({{"id":null,"method":"mining.notify","params":["{}","{}"]}})", id,
                            std::string(80, '1'));
       }},
      {"capstash",
       Algorithm::Capstash,
       {R"({"id":0,"result":[[["mining.notify","1"]],"aabbccdd",4],"error":null})",
        R"({"id":null,"method":"mining.set_difficulty","params":[1]})"},
       [](std::string_view id) { return capstash_notify(id, true); }},
      {"xelis",
       Algorithm::Xelishash,
       {xelis_subscribe, R"({"id":null,"method":"mining.set_difficulty","params":[1]})"},
       [](std::string_view id) {
         return fmt::format(
             R"({{"id":null,"method":"mining.notify","params":["{}","0x0a","{}","xel/3",false]}})",
             id, std::string(64, '1'));
       }},
      {"pearl",
       Algorithm::Pearl,
       {},
       [](std::string_view id) {
         return fmt::format(
             R"({{"id":null,"method":"mining.notify","params":{{"job_id":"{}","header":"{}","target":"{}","height":1}}}})",
             id, std::string(152, '1'), std::string(62, '0') + "ff");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger logger;
    ChannelSession session(c.algorithm);
    if (c.algorithm == Algorithm::Xelishash) {
      ASSERT_TRUE(session.runtime.run(session.client->register_client()));
    }
    for (const auto& line : c.setup) ASSERT_TRUE(session.feed(line));
    const std::string longest(kMaxJobIdBytes, 'a');
    ASSERT_TRUE(session.feed(c.notify(longest)));
    auto taken = session.published_job();
    ASSERT_TRUE(taken);
    EXPECT_EQ(longest, taken->job_id);

    for (const std::size_t bytes : {kMaxJobIdBytes + 1, std::size_t{100000}}) {
      const std::string too_long(bytes, 'b');
      ASSERT_TRUE(session.feed(c.notify(too_long)));
      EXPECT_FALSE(session.published_job());
      if (session.client->current_job()) {
        EXPECT_EQ(longest, std::get<pow::PoolJob>(*session.client->current_job()).job_id);
      }
      EXPECT_FALSE(session.client->core()->capstash_job_known(too_long));
    }
    EXPECT_EQ(1u,
              count_lines(logger, Level::Warn,
                          "Job id of 257 bytes exceeds 256 bytes for worker rig1: job refused"));
    EXPECT_EQ(1u, count_lines(logger, Level::Warn, "exceeds 256 bytes"));

    ASSERT_TRUE(session.feed(c.notify("next")));
    taken = session.published_job();
    ASSERT_TRUE(taken);
    EXPECT_EQ("next", taken->job_id);
  }
}

TEST(RecentJobIds, KeepsTheMostRecentWithinCountAndBytes) {
  RecentJobIds ids;
  for (int i = 0; i < 1000; ++i) ids.insert("j" + std::to_string(i));
  EXPECT_EQ(RecentJobIds::kMaxIds, ids.size());
  EXPECT_TRUE(ids.contains("j999"));
  EXPECT_TRUE(ids.contains(fmt::format("j{}", 1000 - RecentJobIds::kMaxIds)));
  EXPECT_FALSE(ids.contains(fmt::format("j{}", 999 - RecentJobIds::kMaxIds)));
  // A repeat counts as recent: it outlives ids announced before it.
  ids.insert("j744");
  ids.insert("new");
  EXPECT_TRUE(ids.contains("j744"));
  EXPECT_FALSE(ids.contains("j745"));

  RecentJobIds long_ids;
  const std::string pad(kMaxJobIdBytes - 4, 'x');
  for (int i = 0; i < 1000; ++i) long_ids.insert(fmt::format("{:04}", i) + pad);
  EXPECT_LE(long_ids.bytes(), RecentJobIds::kMaxBytes);
  EXPECT_EQ(RecentJobIds::kMaxBytes / kMaxJobIdBytes, long_ids.size());
  EXPECT_TRUE(long_ids.contains("0999" + pad));
  long_ids.clear();
  EXPECT_EQ(0u, long_ids.size());
  EXPECT_EQ(0u, long_ids.bytes());
}

// A pool that never sets clean-jobs: the ids it announced stay bounded, the
// recent ones still take shares, the forgotten ones make them stale.
TEST(StratumJobIds, CapstashIdsStayBoundedWithoutCleanJobs) {
  CaptureLogger logger;
  ChannelSession session(Algorithm::Capstash);
  ASSERT_TRUE(session.feed_capstash_job());
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(session.feed(capstash_notify(fmt::format("{:0200}", i), false)));
  }
  const auto& core = *session.client->core();
  EXPECT_LE(core.capstash_job_ids.size(), RecentJobIds::kMaxIds);
  EXPECT_LE(core.capstash_job_ids.bytes(), RecentJobIds::kMaxBytes);

  auto sender = session.client->submit_sender();
  for (const auto* job : {"c1", "latest"}) {
    pow::PoolJob share;
    share.job_id = job == std::string_view("c1") ? "c1" : fmt::format("{:0200}", 1999);
    share.worker_label = "rig1-GPU0";
    share.nonce = 7;
    share.capstash_work = pow::CapstashWork{"00000000", "6553f100", std::nullopt, {}};
    ASSERT_FALSE(sender.send(pow::MiningBlock{share}));
  }
  auto line = session.sent();
  ASSERT_TRUE(line);
  const auto* submit = std::get_if<MiningSubmit>(line->command());
  ASSERT_TRUE(submit);
  EXPECT_EQ(fmt::format("{:0200}", 1999), std::get<MiningSubmitLong>(submit->params).values[1]);
  EXPECT_TRUE(logger.contains(Level::Debug, "job #c1: Dropped locally (stale CapStash job)"));
}

// --- shares and their answers ---

constexpr std::size_t kBound = PendingShares::kMaxEntries;

std::string accept_line(std::uint32_t id) {
  return fmt::format(R"({{"id":{},"result":true,"error":null}})", id);
}

// Shares of one worker, each with a new nonce, as workers hand them to the
// session, and the submit lines they make.
class ShareFinder {
 public:
  explicit ShareFinder(ChannelSession& session)
      : session_(session), sender_(session.client->submit_sender()) {}

  void find(std::size_t count, std::stop_token stop = {}) {
    for (std::size_t i = 0; i < count; ++i) {
      pow::PoolJob share;
      share.job_id = "j";
      share.worker_label = "rig1-GPU0";
      share.nonce = ++nonce_;
      if (sender_.send(pow::MiningBlock{share}, stop)) return;
    }
  }

  // Whether a line went out before `held` shares were held back.
  bool sent_until_held(std::uint64_t held) {
    const auto& core = *session_.client->core();
    bool sent = false;
    (void)drovik::testing::eventually([&] {
      if (core.held_back.load() >= held) return true;
      sent = session_.sent(std::chrono::milliseconds(1)).has_value();
      return sent;
    });
    return sent;
  }

  // Finds shares until the bound is full and `held` more are held back;
  // the ids of the lines sent, oldest first.
  std::vector<std::uint32_t> fill_the_bound(std::uint64_t held) {
    const std::size_t room = kBound - session_.pending->size();
    std::vector<std::uint32_t> ids;
    {
      std::jthread finder([&](std::stop_token stop) { find(room + held, stop); });
      for (std::size_t i = 0; i < room; ++i) {
        auto line = session_.sent();
        if (!line) {
          ADD_FAILURE() << "no line " << i << " of " << room;
          return ids;
        }
        ids.push_back(*line->id);
      }
    }
    EXPECT_FALSE(sent_until_held(held)) << "a share past the bound went out";
    return ids;
  }

 private:
  ChannelSession& session_;
  Sender<pow::MiningBlock> sender_;
  std::uint64_t nonce_ = 0;
};

std::vector<std::string> lines_starting(const CaptureLogger& logger, std::string_view start) {
  std::vector<std::string> found;
  for (const auto& line : logger.lines()) {
    if (line.message.starts_with(start)) found.push_back(line.message);
  }
  return found;
}

// --- a pool that stops answering shares ---

// The pool keeps sending jobs, every 5 ms, until the session ends or, when
// `jobs` is given, that many went out; then it closes the stream.
class JobStream {
 public:
  explicit JobStream(Sender<StratumIncoming>& to, std::optional<int> jobs = std::nullopt)
      : thread_([&to, jobs](std::stop_token stop) {
          for (int i = 0; (!jobs || i < *jobs) && !stop.stop_requested(); ++i) {
            if (to.send(incoming(short_notify(fmt::format("j{}", i))), stop)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          to.close();
        }) {}

 private:
  std::jthread thread_;
};

// Shares sent, or held back at the bound (nothing goes out then), and no
// answer since: the answer deadline ends the session.
TEST(StratumShareAnswers, SharesLeftUnansweredWhileJobsComeEndTheSession) {
  struct Case {
    const char* name;
    std::function<void(ChannelSession&, ShareFinder&)> shares;
    std::string error;
  };
  const auto one_share = [](bool answered) {
    return [answered](ChannelSession& session, ShareFinder& finder) {
      finder.find(1);
      const auto line = session.sent();
      ASSERT_TRUE(line);
      if (answered) {
        ASSERT_TRUE(session.feed(accept_line(*line->id)));
      }
    };
  };
  // The bound full and one share held back, the newest share answered, then
  // `held` more shares held back.
  const auto paused = [](std::uint64_t held) {
    return [held](ChannelSession& session, ShareFinder& finder) {
      const auto ids = finder.fill_the_bound(1);
      ASSERT_FALSE(ids.empty());
      ASSERT_TRUE(session.feed(accept_line(ids.back())));
      finder.find(held);
      EXPECT_FALSE(finder.sent_until_held(1 + held));
    };
  };
  const std::string late = "No share answered within 300 ms";
  const std::string closed = "Stratum connection closed";
  const Case cases[] = {
      {"unanswered", one_share(false), late},
      {"answered", one_share(true), closed},
      {"held back after the last answer", paused(1), late},
      {"nothing found after the last answer", paused(0), closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger logger;
    CaptureConsole console(false);
    StratumTiming timing;
    timing.share_answer_limit = std::chrono::milliseconds(300);
    ChannelSession session(Algorithm::Memhash, "pool.example.com:3333/rig1", "addr", "pw", timing);
    ShareFinder finder(session);
    c.shares(session, finder);
    Status ended;
    {
      // Only the answer deadline ends the late ones.
      JobStream jobs(session.pool_in, c.error == late ? std::nullopt : std::optional<int>(600));
      ended = session.runtime.run(session.client->listen(*session.miner));
    }
    ASSERT_FALSE(ended);
    EXPECT_EQ(c.error, ended.error().message);
    EXPECT_EQ(
        c.error == late ? 1u : 0u,
        count_lines(logger, Level::Warn, "Pool answered no share for 300 ms for worker rig1"));
  }
}

// A pool that sets a tiny difficulty and answers late or never: at the bound
// of pending shares the session holds new ones back, counted, until answers
// (or the watcher giving up on shares) have freed half the bound; the
// session's end line counts the shares still unanswered and every share
// held back.
TEST(StratumShareAnswers, AtThePendingBoundSharesAreHeldBackAndCounted) {
  struct Case {
    const char* name;
    std::size_t answered;  // then one more share comes
    bool timed_out;        // the watcher gave up on every share first
    std::string resume;    // the line when it goes out ("": it is held back)
    std::string end_line;
  };
  const Case cases[] = {
      {"no answer", 0, false, "",
       fmt::format("Session for worker rig1 ended with {} shares unanswered, 6 held back", kBound)},
      {"one answer", 1, false, "",
       fmt::format("Session for worker rig1 ended with {} shares unanswered, 6 held back",
                   kBound - 1)},
      {"half answered", kBound / 2, false,
       "Sending shares again for worker rig1: 5 held back while answers were due",
       fmt::format("Session for worker rig1 ended with {} shares unanswered, 5 held back",
                   kBound / 2 + 1)},
      {"timed out", 0, true,
       fmt::format("Sending shares again for worker rig1 after {} unanswered shares timed out: 5 "
                   "held back meanwhile",
                   kBound),
       "Session for worker rig1 ended with 1 shares unanswered, 5 held back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger logger;
    CaptureConsole console(false);
    ChannelSession session(Algorithm::Memhash);
    const auto& core = *session.client->core();
    ShareFinder finder(session);
    const auto ids = finder.fill_the_bound(5);
    ASSERT_EQ(kBound, ids.size());
    EXPECT_EQ(5u, core.held_back.load());
    EXPECT_EQ(kBound, session.pending->size());
    for (std::size_t i = 0; i < c.answered; ++i) ASSERT_TRUE(session.feed(accept_line(ids[i])));
    if (c.timed_out) report_unanswered_shares(*session.client->core(), Clock::now() + 1h);
    finder.find(1);
    if (!c.resume.empty()) {
      EXPECT_TRUE(session.sent());
      EXPECT_EQ(std::vector<std::string>{c.resume}, lines_starting(logger, "Sending shares"));
    } else {
      EXPECT_FALSE(finder.sent_until_held(6)) << "a share went out before half the bound was free";
    }
    EXPECT_EQ(1u, count_lines(logger, Level::Warn,
                              fmt::format("Holding back shares for worker rig1: {} sent shares "
                                          "await the pool's answer",
                                          kBound)));
    session.client.reset();
    EXPECT_EQ(std::vector<std::string>{c.end_line}, lines_starting(logger, "Session for"));
  }
}

// A pool answering a little slower than shares come: pause follows resume
// all the time. The first pause is shown in full, the later ones of a
// period in one line with their counts.
TEST(StratumShareAnswers, PausesAtTheBoundAreCountedOncePerPeriod) {
  CaptureLogger logger;
  CaptureConsole console(false);
  std::atomic<Clock::time_point> now{Clock::now()};
  StratumTiming timing;
  timing.now = [&] { return now.load(); };
  timing.hold_back_line_period = std::chrono::seconds(30);
  ChannelSession session(Algorithm::Memhash, "pool.example.com:3333/rig1", "addr", "pw", timing);
  ShareFinder finder(session);
  std::deque<std::uint32_t> awaited;
  const auto start = now.load();
  // At each second a pause, then its resume.
  for (const int second : {0, 10, 20, 30, 35}) {
    SCOPED_TRACE(second);
    now.store(start + std::chrono::seconds(second));
    const auto ids = finder.fill_the_bound(1);
    awaited.insert(awaited.end(), ids.begin(), ids.end());
    for (std::size_t i = 0; i < kBound / 2; ++i) {
      ASSERT_TRUE(session.feed(accept_line(awaited.front())));
      awaited.pop_front();
    }
    finder.find(1);
    const auto line = session.sent();
    ASSERT_TRUE(line) << "no share after half the bound was answered";
    awaited.push_back(*line->id);
  }
  EXPECT_EQ(1u, count_lines(logger, Level::Warn, "Holding back shares for worker rig1"));
  const std::vector<std::string> resumed = {
      "Sending shares again for worker rig1: 1 held back while answers were due",
      "Sending shares again for worker rig1: 3 more pauses in the last 30 s, 3 shares held back "
      "while answers were due",
  };
  EXPECT_EQ(resumed, lines_starting(logger, "Sending shares"));
  session.client.reset();
  EXPECT_EQ(
      std::vector<std::string>{fmt::format(
          "Session for worker rig1 ended with {} shares unanswered, 5 held back", awaited.size())},
      lines_starting(logger, "Session for"));
}

// --- notifications of unknown methods ---

// Runs the session until the pool's stream ends, which must end it: the id
// of the job it published last ("" for none).
std::string listen_to_the_end(ChannelSession& session) {
  auto ended = session.runtime.run(session.client->listen(*session.miner));
  EXPECT_FALSE(ended);
  if (!ended) {
    EXPECT_EQ("Stratum connection closed", ended.error().message);
  }
  auto job = session.published_job();
  return job ? job->job_id : std::string();
}

TEST(StratumUnknownNotifications, AreSkippedWithOneWarningPerMethod) {
  CaptureLogger logger;
  ChannelSession session(Algorithm::Memhash);
  const std::string long_method(5000, 'm');
  const std::string lines[] = {
      R"({"id":null,"method":"client.show_message","params":["maintenance at noon"]})",
      R"({"method":"client.reconnect","params":["pool.example.com",3333,0]})",
      R"({"id":null,"method":"client.show_message","params":["again"],"jsonrpc":"2.0"})",
      R"({"id":null,"method":"client.\u001b[2Jevil\n","params":[]})",
      R"({"id":null,"method":")" + long_method + R"(","params":[]})",
      short_notify("after"),
  };
  for (const auto& line : lines) ASSERT_FALSE(session.pool_in.send(incoming(line)));
  session.pool_in.close();
  EXPECT_EQ("after", listen_to_the_end(session));

  EXPECT_EQ(1u, count_lines(logger, Level::Warn,
                            "Skipping pool notification client.show_message for worker rig1: "
                            "unknown method"));
  EXPECT_EQ(1u, count_lines(logger, Level::Debug,
                            "Skipped pool notification client.show_message for worker rig1"));
  EXPECT_EQ(1u, count_lines(logger, Level::Warn, "Skipping pool notification client.reconnect"));
  EXPECT_EQ(1u, count_lines(logger, Level::Warn,
                            "Skipping pool notification client.\\x1b[2Jevil\\n for worker"));
  for (const auto& line : logger.lines()) {
    if (line.level != Level::Warn) continue;
    EXPECT_EQ(std::string::npos, line.message.find('\x1b')) << line.message;
    EXPECT_LT(line.message.size(), 200u) << line.message.substr(0, 200);
  }
  EXPECT_EQ(0u, count_lines(logger, Level::Warn, "Stratum stream error"));
}

// One WARN per method, for the first few methods; a pool inventing new
// names gets debug lines after that.
TEST(StratumUnknownNotifications, WarningsAreBoundedForEverNewMethods) {
  CaptureLogger logger;
  ChannelSession session(Algorithm::Memhash);
  std::jthread feeder([&](std::stop_token stop) {
    for (int i = 0; i < 200; ++i) {
      if (session.pool_in.send(
              incoming(fmt::format(R"({{"id":null,"method":"client.m{}","params":[]}})", i)), stop))
        return;
    }
    session.pool_in.close();
  });
  auto ended = session.runtime.run(session.client->listen(*session.miner));
  ASSERT_FALSE(ended);
  EXPECT_EQ("Stratum connection closed", ended.error().message);
  EXPECT_EQ(32u, count_lines(logger, Level::Warn, "Skipping pool notification client.m"));
  EXPECT_EQ(168u, count_lines(logger, Level::Debug, "Skipped pool notification client.m"));
}

// --- requests of unknown methods ---

std::vector<std::string> answers(ChannelSession& session) {
  std::vector<std::string> out;
  while (auto line = session.sent(std::chrono::milliseconds(0))) {
    if (std::holds_alternative<MethodNotFound>(line->payload))
      out.push_back(*encode_line_text(*line));
  }
  return out;
}

// Each is answered "Method not found" with its own id, with one WARN per
// method; jobs that come between them still reach the miner.
TEST(StratumUnknownRequests, AreAnsweredAndTheSessionGoesOn) {
  CaptureLogger logger;
  ChannelSession session(Algorithm::Memhash);
  const std::string lines[] = {
      R"({"id":7,"method":"client.get_version","params":[]})",
      short_notify("j1"),
      R"({"id":"v2","method":"client.get_version","params":[],"jsonrpc":"2.0"})",
      R"({"id":8,"method":"client.reconnect","params":["pool.example.com",3333,0]})",
      R"({"id":9,"method":"client.show_message","params":["hi"]})",
      R"({"id":null,"method":"client.show_message","params":["hi"]})",
      short_notify("j2"),
  };
  for (const auto& line : lines) ASSERT_FALSE(session.pool_in.send(incoming(line)));
  session.pool_in.close();
  EXPECT_EQ("j2", listen_to_the_end(session));
  const std::vector<std::string> expected = {
      R"({"id":7,"result":null,"error":[-32601,"Method not found",null]})",
      R"({"id":"v2","error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})",
      R"({"id":8,"result":null,"error":[-32601,"Method not found",null]})",
      R"({"id":9,"result":null,"error":[-32601,"Method not found",null]})",
  };
  EXPECT_EQ(expected, answers(session));
  EXPECT_EQ(1u, count_lines(logger, Level::Warn,
                            "Refusing pool request client.get_version for worker rig1: unknown "
                            "method"));
  EXPECT_EQ(1u, count_lines(logger, Level::Debug,
                            "Refused pool request client.get_version for worker rig1"));
  EXPECT_EQ(1u, count_lines(logger, Level::Warn, "Refusing pool request client.reconnect"));
  // One WARN for a method, whether it came as a request or a notification.
  EXPECT_EQ(1u, count_lines(logger, Level::Warn, "client.show_message"));
  EXPECT_EQ(0u, count_lines(logger, Level::Warn, "Stratum stream error"));
}

// A pool that sends requests but reads nothing fills the send queue: the
// answers that find it full are dropped, and the pool's lines are still
// handled without waiting for room.
TEST(StratumUnknownRequests, AFullSendQueueDropsAnswersAndNeverStallsTheSession) {
  CaptureLogger logger;
  ChannelSession session(Algorithm::Memhash);
  const std::size_t requests = kStratumChannelCapacity + 50;
  std::jthread feeder([&](std::stop_token stop) {
    for (std::size_t i = 0; i < requests; ++i) {
      const auto line = fmt::format(R"({{"id":{},"method":"client.get_version"}})", i);
      if (session.pool_in.send(incoming(line), stop)) return;
    }
    if (session.pool_in.send(incoming(short_notify("after")), stop)) return;
    session.pool_in.close();
  });
  EXPECT_EQ("after", listen_to_the_end(session));
  const auto sent = answers(session);
  ASSERT_EQ(kStratumChannelCapacity, sent.size());
  EXPECT_EQ(R"({"id":0,"result":null,"error":[-32601,"Method not found",null]})", sent.front());
  EXPECT_EQ(50u, count_lines(logger, Level::Debug,
                             "Answer to pool request client.get_version "
                             "dropped for worker rig1: send queue full"));
}

// The IO side ends on a malformed line or the stream's end and closes the
// send queue, with pool requests still to handle before that cause: their
// answers are dropped and the session ends with the cause, not with the
// closed queue.
TEST(StratumUnknownRequests, TheConnectionsOwnEndWinsOverAnAnswerThatCannotGoOut) {
  struct Case {
    const char* name;
    std::string request;
    std::optional<StratumCodecError> end;  // none: the stream ended
    std::string error;
  };
  const auto malformed = StratumCodecError::json_parse("expected value at line 1 column 1");
  const Case cases[] = {
      {"unknown method, malformed line", R"({"id":7,"method":"client.get_version"})", malformed,
       malformed.display()},
      {"ping, malformed line", R"({"id":7,"method":"mining.ping","params":null})", malformed,
       malformed.display()},
      {"unknown method, stream end", R"({"id":7,"method":"client.get_version"})", std::nullopt,
       "Stratum connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelSession session(Algorithm::Memhash);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(session.pool_in.send(incoming(c.request)));
    if (c.end) {
      ASSERT_FALSE(session.pool_in.send(*c.end));
    }
    session.pool_in.close();
    session.pool_out.close();
    auto ended = session.runtime.run(session.client->listen(*session.miner));
    ASSERT_FALSE(ended);
    EXPECT_EQ(c.error, ended.error().message);
  }
}

// --- a share that meets a closed connection ---

asio::awaitable<int> nothing() {
  co_return 0;
}

// The connection is gone when the submit task gets to the share: a WARN
// while the session lives, a debug line once its client is being destroyed
// (a share found as Ctrl-C stops the run).
TEST(StratumSubmit, AShareMeetingAClosedConnectionWarnsOnlyWhileTheSessionLives) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closing" : "live");
    CaptureLogger logger;
    auto session = std::make_unique<ChannelSession>(Algorithm::Memhash);
    // Everything posted so far has run: the submit task waits for a share.
    session->runtime.run(nothing());
    // The run time's one thread is held, so the task takes the share only
    // after the connection closed and, when closing, the client's end began.
    std::promise<void> release;
    asio::post(session->runtime.executor(), [held = release.get_future().share()] { held.wait(); });
    session->pool_out.close();
    pow::PoolJob share;
    share.job_id = "j";
    share.worker_label = "rig1-GPU0";
    share.nonce = 1;
    ASSERT_FALSE(session->client->submit_sender().send(pow::MiningBlock{share}));
    if (closing) session->client.reset();
    release.set_value();
    const std::string warn = "Failed to send share for worker rig1: channel closed";
    const std::string quiet = "Share for worker rig1 dropped: the session is closing";
    drovik::testing::eventually(
        [&] { return logger.contains(Level::Warn, warn) || logger.contains(Level::Debug, quiet); });
    EXPECT_EQ(closing, logger.contains(Level::Debug, quiet));
    EXPECT_EQ(!closing, logger.contains(Level::Warn, warn));
    session.reset();
  }
}

}  // namespace
}  // namespace drovik::stratum

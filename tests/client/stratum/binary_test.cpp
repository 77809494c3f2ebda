// The real program mining capstash on the CPU against the fake pool.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "support/drovik_binary.h"
#include "support/eventually.h"
#include "support/fake_pool.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

using drovik::testing::drovik_binary;

// The pool's difficulty: a share about every 32,768 hashes, so that nice-19
// workers beside busy processes still send one every few seconds, and the
// waits for shares count each as progress.
const double kShareDifficulty = std::ldexp(1.0, -16);

// drovik mining capstash on the CPU against `pool`, its output captured, or
// written to `log_file` (readable while it runs) when one is given.
// `env` adds to its environment.
Expected<platform::ChildProcess> start_mining(
    const test::FakePool& pool, std::vector<std::string> more_args = {},
    std::optional<std::filesystem::path> log_file = {},
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  platform::SpawnOptions options;
  options.env = {{"DROVIK_AUTOUPDATE_DISABLE", "1"}, {"NO_COLOR", std::nullopt}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  std::vector<std::string> args = {"--algo", "capstash", "--url",
                                   "stratum+tcp://" + pool.host_port(), "--user", "cap:addr",
                                   "--worker", "rig1"};
  args.insert(args.end(), more_args.begin(), more_args.end());
  if (log_file) return testing::spawn_logged(drovik_binary(), args, *log_file, std::move(options));
  options.capture_output = true;
  args.insert(args.begin(), drovik_binary());
  return platform::ChildProcess::spawn(args, options);
}

// drovik mining capstash against a pool that sends `after_authorize` once it
// has authorised the worker, its output in a log file.
struct ScriptedPoolRun {
  void start(std::vector<std::string> after_authorize) {
    test::FakePoolScript script;
    script.after_authorize = std::move(after_authorize);
    pool.serve_capstash(test::CapstashPoolJob{}, kShareDifficulty, std::move(script));
    launch();
  }
  // Starts drovik against `pool`, which the caller has set up.
  void launch() {
    auto started = start_mining(pool, args, log_file, env);
    ASSERT_TRUE(started) << started.error().message;
    child.emplace(std::move(*started));
  }
  // Ctrl-C, then drovik's output; it must have ended with exit code 0.
  std::string stop() {
    auto status = testing::stop_child(*child, SIGINT);
    std::string output = testing::strip_styles(testing::file_text(log_file));
    if (status) {
      EXPECT_TRUE(testing::ended_with(0, status->status, output));
    } else {
      ADD_FAILURE() << status.error().message;
    }
    return output;
  }

  std::vector<std::string> args;  // besides the pool's and the worker's
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  test::FakePool pool;
  testing::TempDir dir;
  std::filesystem::path log_file = dir / "drovik.log";
  std::optional<platform::ChildProcess> child;
};

TEST(StratumBinary, CapstashMinesAcceptedSharesAndEndsOnCtrlC) {
  test::CapstashPoolJob job;
  job.merkle_branch = {std::string(64, 'd')};
  test::FakePool pool;
  pool.serve_capstash(job, kShareDifficulty);
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto child = start_mining(pool, {}, log_file);
  ASSERT_TRUE(child) << child.error().message;
  const bool mined = pool.wait_until([&] { return pool.connection_count() > 0; }) &&
                     pool.wait_while_mining([&] { return pool.shares().valid >= 3; });
  // The pool counts a share before its answer reaches drovik: wait for
  // drovik to print an answer.
  const bool printed = mined && pool.wait_until([&] {
    return testing::strip_styles(testing::file_text(log_file)).find(" Accepted ") !=
           std::string::npos;
  });
  auto status = testing::stop_child(*child, SIGINT);
  const std::string output = testing::strip_styles(testing::file_text(log_file));
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(mined) << output;
  EXPECT_TRUE(testing::ended_with(0, status->status, output));
  EXPECT_TRUE(printed) << output;
  EXPECT_EQ(0u, pool.shares().invalid);
  EXPECT_EQ(0u, pool.shares().duplicate);
}

// Under an address-space limit of 512 MiB (prlimit --as) the CPU workers
// mine until the pool takes a share, and one Ctrl-C ends the program with
// 0: it reserved far more (threads' stacks, malloc's arenas).
TEST(StratumBinary, MinesUnderAnAddressLimitOf512MiB) {
  if (!testing::kAddressLimitsHold) GTEST_SKIP() << "a sanitizer's shadow memory";
  test::FakePool pool;
  pool.serve_capstash(test::CapstashPoolJob{}, kShareDifficulty);
  platform::SpawnOptions options;
  options.capture_output = true;
  options.env = {{"DROVIK_AUTOUPDATE_DISABLE", "1"}, {"NO_COLOR", "1"}};
  auto child = platform::ChildProcess::spawn(
      testing::under_address_limit(512u << 20, {drovik_binary(), "--algo", "capstash", "--url",
                                                "stratum+tcp://" + pool.host_port(), "--user",
                                                "cap:addr", "--worker", "rig1"}),
      options);
  ASSERT_TRUE(child) << child.error().message;
  const bool mined = pool.wait_while_mining([&] { return pool.shares().valid >= 1; });
  testing::record_address_space(child->id());
  auto out = testing::stop_child(*child, SIGINT);
  ASSERT_TRUE(mined) << (out ? out->out + out->err : std::string());
  EXPECT_TRUE(testing::ended_with(0, out));
}

// Notifications of methods drovik does not know, as many pools send them,
// are skipped with one warning each: the one connection keeps mining.
TEST(StratumBinary, UnknownPoolNotificationsKeepTheSessionMining) {
  const std::string show = R"({"id":null,"method":"client.show_message","params":["hello"]})";
  const std::string reconnect =
      R"({"id":null,"method":"client.reconnect","params":["127.0.0.1",1,0]})";
  ScriptedPoolRun run;
  ASSERT_NO_FATAL_FAILURE(run.start({show, reconnect}));
  auto& pool = run.pool;
  const bool first = pool.wait_while_mining([&] { return pool.shares().valid >= 1; });
  for (int i = 0; i < 3; ++i) {
    pool.send(show);
    pool.send(reconnect);
  }
  const auto after = pool.shares().valid;
  const bool mined = first && pool.wait_while_mining([&] { return pool.shares().valid > after; });
  const std::string output = run.stop();
  ASSERT_TRUE(mined) << output;
  EXPECT_EQ(1u, pool.connection_count()) << output;
  for (const std::string_view method : {"client.show_message", "client.reconnect"}) {
    const std::string line =
        fmt::format("Skipping pool notification {} for worker rig1: unknown method", method);
    const auto at = output.find(line);
    EXPECT_NE(std::string::npos, at) << output;
    EXPECT_EQ(std::string::npos, output.find(line, at + 1)) << "warned twice\n" << output;
  }
  EXPECT_EQ(std::string::npos, output.find("Stratum stream error")) << output;
}

// Requests of methods drovik does not know, sent with an id as pools send
// client.get_version, are answered "Method not found" with that id and one
// warning: the one connection keeps mining.
TEST(StratumBinary, UnknownPoolRequestsAreAnsweredAndKeepTheSessionMining) {
  const auto request = [](int id) {
    return fmt::format(R"({{"id":{},"method":"client.get_version","params":[]}})", id);
  };
  ScriptedPoolRun run;
  ASSERT_NO_FATAL_FAILURE(run.start({request(1000)}));
  auto& pool = run.pool;
  const bool first = pool.wait_while_mining([&] { return pool.shares().valid >= 1; });
  for (int id = 1001; id < 1004; ++id) pool.send(request(id));
  const auto answered = [&] {
    std::vector<std::string> out;
    for (const auto& line : pool.lines()) {
      if (line.text.find("Method not found") != std::string::npos) out.push_back(line.text);
    }
    return out;
  };
  const auto after = pool.shares().valid;
  const bool mined = first && pool.wait_while_mining([&] {
    return answered().size() == 4 && pool.shares().valid > after;
  });
  const std::string output = run.stop();
  ASSERT_TRUE(mined) << output;
  EXPECT_EQ(1u, pool.connection_count()) << output;
  const auto answers = answered();
  ASSERT_EQ(4u, answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(fmt::format(R"({{"id":{},"result":null,"error":[-32601,"Method not found",null]}})",
                          1000 + i),
              answers[i]);
  }
  const std::string warning =
      "Refusing pool request client.get_version for worker rig1: unknown method";
  const auto at = output.find(warning);
  EXPECT_NE(std::string::npos, at) << output;
  EXPECT_EQ(std::string::npos, output.find(warning, at + 1)) << "warned twice\n" << output;
  EXPECT_EQ(std::string::npos, output.find("Stratum stream error")) << output;
}

// A pool whose own requests carry ids of its own kind: its only difficulty,
// sent with the id "s1", starts the mining (a job waits for one), and more
// with other ids keep the one connection mining.
TEST(StratumBinary, KnownPoolRequestsWithIdsOfAnyTypeKeepTheSessionMining) {
  const double difficulty = kShareDifficulty;
  const auto set_difficulty = [&](std::string_view id) {
    return fmt::format(R"({{"id":{},"method":"mining.set_difficulty","params":[{}]}})", id,
                       difficulty);
  };
  test::CapstashPoolJob job;
  ScriptedPoolRun run;
  auto& pool = run.pool;
  test::FakePoolScript script;
  script.after_authorize = {set_difficulty(R"("s1")"), pool.capstash_notify_line(job)};
  pool.set_script(std::move(script));
  pool.register_capstash(job);
  pool.set_capstash_check_difficulty(difficulty);
  ASSERT_NO_FATAL_FAILURE(run.launch());
  const bool first = pool.wait_while_mining([&] { return pool.shares().valid >= 1; });
  for (const char* id : {"1.5", "-1", "99999999999", R"("")"}) pool.send(set_difficulty(id));
  const auto after = pool.shares().valid;
  const bool mined = first && pool.wait_while_mining([&] { return pool.shares().valid > after; });
  const std::string output = run.stop();
  ASSERT_TRUE(mined) << output;
  EXPECT_EQ(1u, pool.connection_count()) << output;
  EXPECT_EQ(0u, pool.shares().invalid);
  EXPECT_EQ(std::string::npos, output.find("Stratum stream error")) << output;
}

// The number in each line of `output` that starts with `head` and goes on
// with it, summed, and how many such lines there were.
std::pair<std::uint64_t, std::size_t> counted_after(const std::string& output,
                                                    std::string_view head) {
  std::uint64_t sum = 0;
  std::size_t lines = 0;
  for (auto at = output.find(head); at != std::string::npos; at = output.find(head, at + 1)) {
    sum += std::strtoull(output.c_str() + at + head.size(), nullptr, 10);
    ++lines;
  }
  return {sum, lines};
}

// A pool flooding the miner with answers to nothing it sent (a string id)
// while it mines: one WARN in full, every other one counted, and the one
// connection keeps mining.
TEST(StratumBinary, StrayAnswersInAFloodAreOneWarningAndACount) {
  constexpr int kStrays = 600;
  const std::string stray = R"({"id":"x","result":true,"error":null})";
  ScriptedPoolRun run;
  ASSERT_NO_FATAL_FAILURE(run.start({}));
  auto& pool = run.pool;
  const bool first = pool.wait_while_mining([&] { return pool.shares().valid >= 1; });
  for (int i = 1; i <= kStrays; ++i) {
    pool.send(stray);
    if (i % 100 == 0) std::this_thread::sleep_for(50ms);  // in bursts, as a pool writes
  }
  // Lines are handled in order: once this one is logged, every stray was.
  pool.send(R"({"id":null,"method":"client.flood_end","params":[]})");
  const bool handled = first && pool.wait_until([&] {
    return testing::file_text(run.log_file).find("client.flood_end") != std::string::npos;
  });
  const auto after = pool.shares().valid;
  const bool mined = handled && pool.wait_while_mining([&] { return pool.shares().valid > after; });
  const std::string output = run.stop();
  ASSERT_TRUE(mined) << output;
  EXPECT_EQ(1u, pool.connection_count()) << output;
  const auto [full, full_lines] =
      counted_after(output, "Result response with no ID: result=Plain(Some(true)) for worker rig1");
  EXPECT_EQ(1u, full_lines) << output;
  const auto [more, count_lines] =
      counted_after(output, "Result responses with no ID for worker rig1: ");
  EXPECT_EQ(kStrays - 1, more) << output;
  EXPECT_LE(count_lines, 2u) << output;
}

// Once drovik listens to the pool, sends `lines` to `run`'s pool, then a
// notification of its own that drovik logs once it has handled every line
// before it: whether it did.
bool sent_and_handled(ScriptedPoolRun& run, const std::vector<std::string>& lines) {
  const auto logged = [&](std::string_view text) {
    return run.pool.wait_until(
        [&] { return testing::file_text(run.log_file).find(text) != std::string::npos; });
  };
  if (!logged("Waiting for stratum messages for worker rig1")) return false;
  // The pool's own lines after the authorize (its difficulty, its job) go
  // out before these.
  const bool authorized = run.pool.wait_until([&] {
    const auto authorize = run.pool.requests("mining.authorize");
    return authorize.size() == 1 && authorize[0].handled_at != test::PoolClock::time_point{};
  });
  if (!authorized) return false;
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  text += R"({"id":null,"method":"client.burst_end","params":[]})";
  run.pool.send(std::move(text));
  return logged("client.burst_end");
}

// A pool refusing every share with error code 20, at the rate the CPU
// workers find them: the first few refusals in full (two WARN lines each),
// the rest counted in a line when its period is due, and the count left at
// the end written then; every refusal is told once, in full or counted. The
// period is 30 s: the test waits on the refusals drovik shows, so a loaded
// machine only makes it longer.
TEST(StratumBinary, APoolRefusingEveryShareIsAFewLinesAndACount) {
  test::FakePoolScript script;
  script.share_answer = test::ShareAnswer::Error;
  script.error_code = 20;
  script.error_message = "Invalid share";
  ScriptedPoolRun run;
  run.pool.serve_capstash(test::CapstashPoolJob{}, std::ldexp(1.0, -12), std::move(script));
  const auto started = std::chrono::steady_clock::now();
  const auto periods = [&] {
    return 1 + static_cast<std::size_t>((std::chrono::steady_clock::now() - started) / 30s);
  };
  constexpr std::string_view kFull = "Got error code Unknown: Invalid share for worker rig1";
  constexpr std::string_view kCounted = "Failed shares for worker rig1: ";
  ASSERT_NO_FATAL_FAILURE(run.launch());
  // Until the count comes, or more lines in full than its periods allow.
  std::size_t refused = 0;
  const bool ended = testing::eventually_progressing(
      [&] {
        const std::string output = testing::strip_styles(testing::file_text(run.log_file));
        refused = testing::lines_with(output, " Rejected ");
        return output.find(kCounted) != std::string::npos ||
               testing::lines_with(output, kFull) > 5 * periods();
      },
      [&] { return refused; }, testing::kPatience, 100ms);
  const std::string output = run.stop();
  const std::size_t periods_run = periods();
  ASSERT_TRUE(ended) << output;
  refused = testing::lines_with(output, " Rejected ");
  const auto full = testing::lines_with(output, kFull);
  EXPECT_EQ(full, testing::lines_with(
                      output, "Failed share (Job id: j1) for worker rig1: Invalid share"));
  const auto [more, count_lines] = counted_after(output, kCounted);
  EXPECT_EQ(refused, full + more) << output;
  EXPECT_GT(more, 0u) << output;
  // At most five in full and one count a period, and the count left at the end.
  EXPECT_LE(full, 5 * periods_run) << output;
  EXPECT_LE(count_lines, periods_run + 1) << output;
  for (const auto& line : testing::lines_holding(output, kCounted)) {
    EXPECT_TRUE(line.ends_with("; the last: job_id=j1, code=Unknown, message=Invalid share"))
        << line;
  }
  std::printf("%zu shares refused: %zu in full (%zu WARN lines), %zu count lines\n", refused,
              full, 2 * full, count_lines);
}

// A pool sending set_difficulty thousands of times, cycling a refused value
// and two others: a few "New diff" lines, none for the refused value, and a
// count of the rest; the connection goes on.
TEST(StratumBinary, ADifficultyFloodIsAFewLinesAndACount) {
  const double easy = kShareDifficulty;
  const double cycle[] = {-4, 2 * easy, 4 * easy};
  std::vector<std::string> flood;
  std::uint64_t changes = 0;
  for (int i = 0; i < 3000; ++i) {
    flood.push_back(test::FakePool::difficulty_line(cycle[i % 3]));
    changes += i % 3 != 0;
  }
  ScriptedPoolRun run;
  ASSERT_NO_FATAL_FAILURE(run.start({}));
  const bool handled = sent_and_handled(run, flood);
  const std::string output = run.stop();
  ASSERT_TRUE(handled) << output;
  EXPECT_EQ(1u, run.pool.connection_count()) << output;
  EXPECT_EQ(std::string::npos, output.find("New diff by 127.0.0.1 -4")) << output;
  const auto [ignored, shown] = counted_after(output, "New diff by 127.0.0.1 ");
  const auto [more, count_lines] = counted_after(output, "New diffs by 127.0.0.1: ");
  // The changes of the flood, and the pool's first difficulty when it came
  // after the start-up (before it, it has a DEBUG line).
  const bool first_shown =
      output.find(fmt::format("New diff by 127.0.0.1 {}\n", easy)) != std::string::npos;
  EXPECT_EQ(changes + first_shown, shown + more) << output;
  EXPECT_LE(shown, 20u) << output;  // 10 a period
  EXPECT_GE(count_lines, 1u) << output;
  EXPECT_LE(count_lines, 3u) << output;
}

// A pool flooding the miner, before its first difficulty, with answers of
// the XelisHash subscribe shape to ids it never sent and with jobs: no
// subscribe answer on capstash and no line per job, but one line of each in
// full and a count of the rest; the difficulty then starts the mining on the
// one connection.
TEST(StratumBinary, SubscribeShapedAnswersAndEarlyJobsInAFloodAreAFewLinesAndACount) {
  constexpr int kEach = 2000;
  const double difficulty = kShareDifficulty;
  test::CapstashPoolJob job;
  ScriptedPoolRun run;
  auto& pool = run.pool;
  pool.register_capstash(job);
  pool.set_capstash_check_difficulty(difficulty);
  ASSERT_NO_FATAL_FAILURE(run.launch());
  const std::string notify = pool.capstash_notify_line(job);
  std::vector<std::string> flood;
  for (int i = 0; i < kEach; ++i) {
    flood.push_back(fmt::format(R"({{"id":{},"result":["s","aabbccdd",4,"{}"],"error":null}})",
                                1000 + i, std::string(64, 'b')));
    flood.push_back(notify);
  }
  const bool handled = sent_and_handled(run, flood);
  pool.send(test::FakePool::difficulty_line(difficulty));
  const bool mined = handled && pool.wait_while_mining([&] { return pool.shares().valid >= 1; });
  const std::string output = run.stop();
  ASSERT_TRUE(mined) << output.substr(0, 8192);
  EXPECT_EQ(1u, pool.connection_count()) << output.substr(0, 8192);
  EXPECT_EQ(std::string::npos, output.find("Subscribed to XelisHash")) << output.substr(0, 8192);
  const struct {
    const char* full;
    const char* counted;
  } kinds[] = {
      {"Unexpected result: SubscribeXelis((\"s\", \"aabbccdd\", 4, ",
       "Unexpected results for worker rig1: "},
      {"CapStash job received before pool difficulty; waiting for mining.set_difficulty before "
       "starting job",
       "Jobs received before pool difficulty for worker rig1: "},
  };
  for (const auto& kind : kinds) {
    EXPECT_EQ(1u, counted_after(output, kind.full).second) << kind.full << "\n"
                                                           << output.substr(0, 8192);
    const auto [more, count_lines] = counted_after(output, kind.counted);
    EXPECT_EQ(kEach - 1, more) << kind.counted << "\n" << output.substr(0, 8192);
    EXPECT_LE(count_lines, 2u) << kind.counted;
  }
}

// The longest line of `output`.
std::size_t longest_line(const std::string& output) {
  std::size_t longest = 0;
  for (std::size_t at = 0; at < output.size();) {
    const auto end = std::min(output.find('\n', at), output.size());
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  return longest;
}

// A pool sending a mining.authorize with 4,000 values, and a subscribe
// answer with no id and 1,300 pairs of 200-byte texts, again and again:
// each is shown once, cut, then counted; no line is long.
TEST(StratumBinary, PoolLinesOfLongListsGiveShortLines) {
  std::string authorize = R"({"id":3,"method":"mining.authorize","params":["u")";
  for (int i = 0; i < 4000; ++i) authorize += fmt::format(R"(,"v{}")", i);
  authorize += "]}";
  const std::string text(200, 'x');
  std::string answer = R"({"id":null,"result":[[)";
  for (int i = 0; i < 1300; ++i)
    answer += fmt::format(R"({}["{}","{}"])", i == 0 ? "" : ",", text, text);
  answer += R"(],"ab",4],"error":null})";
  ScriptedPoolRun run;
  ASSERT_NO_FATAL_FAILURE(run.start({}));
  const bool handled = sent_and_handled(run, {authorize, answer, authorize, answer});
  const std::string output = run.stop();
  ASSERT_TRUE(handled) << output;
  EXPECT_EQ(1u, run.pool.connection_count()) << output;
  EXPECT_LE(longest_line(output), 2048u) << output.substr(0, 8192);
  for (const char* head :
       {"Unexpected command: Authorize(Positional([\"u\", <hidden>",
        "Result response with no ID: result=Subscribe(([(\"xxx",
        "Unexpected commands for worker rig1: ", "Result responses with no ID for worker rig1: "}) {
    EXPECT_EQ(1u, counted_after(output, head).second) << head << "\n" << output.substr(0, 8192);
  }
}

// A pool whose subscribe answer asks for an extranonce2 of 50,000,000 bytes,
// then one of 4,294,967,295 (each job would carry one of that size): each
// session ends at the answer with one error line naming the size and drovik
// connects again; it stays small and ends cleanly on Ctrl-C.
TEST(StratumBinary, AnExtranonce2SizeTooLargeIsOneErrorLineAndAReconnect) {
  const auto answer_with = [](std::uint64_t size) {
    test::FakePoolScript script;
    script.subscribe_result = test::Json::array(
        {test::Json::array({test::Json::array({"mining.notify", "1"})}), "aabbccdd", size});
    return script;
  };
  const auto error_line = [](std::uint64_t size) {
    return fmt::format(
        "[ERROR] Client closed with error: \"CapStash extranonce2 size {} is more than 32 "
        "bytes\"\n",
        size);
  };
  ScriptedPoolRun run;
  auto& pool = run.pool;
  // Each answer comes with a job, which must never be built at that size.
  pool.serve_capstash(test::CapstashPoolJob{}, kShareDifficulty, answer_with(50'000'000));
  ASSERT_NO_FATAL_FAILURE(run.launch());
  const auto logged = [&](const std::string& text) {
    return pool.wait_until([&] {
      return testing::strip_styles(testing::file_text(run.log_file)).find(text) !=
             std::string::npos;
    });
  };
  const bool first = logged(error_line(50'000'000));
  // The next connection comes after the loop's wait.
  pool.serve_capstash(test::CapstashPoolJob{}, kShareDifficulty, answer_with(4'294'967'295));
  const bool second = first && logged(error_line(4'294'967'295)) && pool.wait_until([&] {
    return pool.requests("mining.subscribe").size() >= 3;
  });
  const auto peak = testing::peak_rss_kb(run.child->id());
  const std::string output = run.stop();
  ASSERT_TRUE(second) << output;
  const auto [ignored, first_lines] = counted_after(output, error_line(50'000'000));
  EXPECT_EQ(1u, first_lines) << output;
  const auto [more, second_lines] = counted_after(output, error_line(4'294'967'295));
  EXPECT_GE(second_lines, 1u) << output;
  EXPECT_EQ(first_lines + second_lines, counted_after(output, "[ERROR]").second) << output;
  EXPECT_GE(counted_after(output, "Client connection closed, attempting to reconnect").second, 2u)
      << output;
  EXPECT_EQ(0u, pool.shares().submitted);
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak, 200u * 1024) << "peak resident memory " << *peak << " kB";
}

// A pool that echoes the password it was sent: a short one beside commas and
// periods, in a refusal of the login, an answer and the reason every share
// is refused; or one holding a control character, pasted as it stands into
// its JSON, which the JSON reader quotes in its own form ("<U+0009>") when it
// refuses the line and the session ends. No line shows the password.
struct PoolEcho {
  std::string name;
  std::string password;
  std::vector<std::string> after_authorize;
  std::string share_refusal;           // empty: shares are accepted
  std::vector<std::string> blanked;    // lines the program writes
  std::string awaited;                 // written once the echoes were read
  std::vector<std::string> not_shown;  // besides the password
};

void PrintTo(const PoolEcho& c, std::ostream* out) {
  *out << c.name;
}

class StratumBinaryPoolEcho : public ::testing::TestWithParam<PoolEcho> {};

TEST_P(StratumBinaryPoolEcho, ShowsThePasswordInNoLine) {
  const PoolEcho c = GetParam();
  test::FakePoolScript script;
  script.after_authorize = c.after_authorize;
  if (!c.share_refusal.empty()) {
    script.share_answer = test::ShareAnswer::Error;
    script.error_code = 20;  // no code of its own: the pool's words are shown
    script.error_message = c.share_refusal;
  }
  ScriptedPoolRun run;
  run.args = {"--pass", c.password};
  run.pool.serve_capstash(test::CapstashPoolJob{}, std::ldexp(1.0, -12), std::move(script));
  ASSERT_NO_FATAL_FAILURE(run.launch());
  const bool echoed = run.pool.wait_until([&] {
    return testing::lines_with(testing::strip_styles(testing::file_text(run.log_file)),
                               c.awaited) >= 1;
  });
  const std::string output = run.stop();
  ASSERT_TRUE(echoed) << output;
  for (const auto& line : c.blanked) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
  EXPECT_EQ(output.find(c.password), std::string::npos) << output;
  for (const auto& text : c.not_shown) {
    EXPECT_EQ(output.find(text), std::string::npos) << text << "\n" << output;
  }
}

PoolEcho pasted_control_character(std::string name, char character) {
  const std::string password = std::string("Abc1234") + character + "Xyz9";
  const std::string form = fmt::format("<U+{:04X}>", static_cast<unsigned>(character));
  return {
      std::move(name),
      password,
      {R"({"id":null,"method":"client.show_message","params":["bad pass )" + password + R"("]})"},
      "",
      // Raw in the session's WARN, debug-quoted in its end: the WARN is
      // missing when the line comes before the session listens.
      {"bad pass ***'"},
      "Client connection closed, attempting to reconnect",
      {"Abc1234" + form, "Abc1234"}};
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, StratumBinaryPoolEcho,
    ::testing::Values(
        PoolEcho{
            "ShortBesideACommaOrAPeriod",
            "Qz7k9m",
            {R"({"id":null,"result":null,"error":[24,"mining.authorize(rig1,Qz7k9m) refused",null]})",
             R"({"id":null,"result":[false,"pass=Qz7k9m,agent=x"],"error":null})"},
            "Bad password Qz7k9m.Retry later",
            {"mining.authorize(rig1,***) refused", "pass=***,agent=x",
             "Bad password ***.Retry later"},
            "Failed share (Job id: j1) for worker rig1: ",
            {}},
        pasted_control_character("TabInTheReadersForm", '\t'),
        pasted_control_character("StartOfHeadingInTheReadersForm", '\x01')),
    [](const ::testing::TestParamInfo<PoolEcho>& info) { return info.param.name; });

// NVML is the process's, while each connection starts a miner and its
// watchdog: a pool that drops the connection once the job is in, again and
// again, gets one line for NVML's failure over every reconnect. The NVML the
// program loads by name is a stand-in whose start fails, so that the run is
// the same on a machine with NVIDIA's library.
TEST(StratumBinary, AFailingNvmlIsOneLineOverReconnects) {
  testing::TempDir dir;
  std::filesystem::create_symlink(DROVIK_FAKE_NVML_LIBRARY, dir / "libnvidia-ml.so.1");
  ScriptedPoolRun run;
  run.env = {{"LD_LIBRARY_PATH", dir.path().string()},
             {"DROVIK_FAKE_GPU_DRIVER_SETUP", dir.write("setup", "nvml-init fail\n").string()}};
  run.pool.serve_capstash(test::CapstashPoolJob{}, std::ldexp(1.0, -12));
  ASSERT_NO_FATAL_FAILURE(run.launch());
  constexpr std::size_t kMiners = 3;  // two reconnects
  bool cycled = true;
  for (std::size_t miner = 1; miner <= kMiners && cycled; ++miner) {
    cycled = run.pool.wait_until([&] {
      return testing::lines_with(testing::strip_styles(testing::file_text(run.log_file)),
                                 "Starting watchdog") >= miner;
    });
    if (miner < kMiners) run.pool.close_connections();
  }
  const std::string output = run.stop();
  ASSERT_TRUE(cycled) << output;
  EXPECT_EQ(kMiners, testing::lines_with(output, "Starting watchdog")) << output;
  EXPECT_EQ(1u, testing::lines_with(output, "NVML init failed; ")) << output;
}

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The accepted shares a stats document shows; 0 before the first report.
std::uint64_t accepted_shown(const nlohmann::json& stats) {
  if (!stats.is_object() || !stats.value("has_report", false)) return 0;
  const auto shares = stats.find("shares");
  if (shares == stats.end() || !shares->is_object()) return 0;
  return shares->value("accepted", std::uint64_t{0});
}

// The monitoring API of a mining run: once the watchdog has reported (its
// period is 30 s) and the pool has confirmed a share, the stats document has
// one "cpu" row per worker and the accepted shares, and the console shows
// the status table. On a loaded machine the first report can come before
// the first share: the test waits for the first share while the workers
// mine, then for a document showing one, which the next report brings. A
// share about every 65,536 hashes: a few seconds apart beside busy
// processes, and not many thousands while the report is due.
TEST(StratumBinary, ApiReportsTheCpuWorkersAndTheAcceptedShares) {
  test::FakePool pool;
  pool.serve_capstash(test::CapstashPoolJob{}, std::ldexp(1.0, -15));
  const std::string port = std::to_string(free_port());
  auto child = start_mining(pool, {"--http-enabled", "--api-port", port});
  ASSERT_TRUE(child) << child.error().message;

  const bool mined = pool.wait_while_mining([&] { return pool.shares().valid >= 1; });
  nlohmann::json stats;
  const auto share_shown = [&] {
    auto curl = platform::run_captured(
        {"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + port + "/drovik/v1/stats"},
        platform::SpawnOptions{true, {}});
    if (curl && !curl->out.empty()) stats = nlohmann::json::parse(curl->out, nullptr, false);
    return accepted_shown(stats) > 0;
  };
  const bool shown = mined && testing::eventually(share_shown, testing::kPatience, 500ms);
  auto output = testing::stop_child(*child, SIGINT);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_TRUE(testing::ended_with(0, output));
  ASSERT_TRUE(mined) << output->out;
  ASSERT_TRUE(shown) << stats.dump() << output->out;

  const auto& devices = stats.at("devices");
  EXPECT_EQ(platform::usable_cpu_count(), devices.size());
  for (const auto& device : devices) EXPECT_EQ("cpu", device.at("backend")) << device.dump();
  const auto accepted = accepted_shown(stats);
  EXPECT_LE(accepted, pool.shares().valid);
  EXPECT_EQ(0u, pool.shares().invalid);
  // The same tick printed the status table with the effective hashrate row.
  EXPECT_NE(std::string::npos, output->out.find("Effective Hashrate: ")) << output->out;
}

}  // namespace
}  // namespace drovik

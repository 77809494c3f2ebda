// Runs the built drovik program as a user would, through to its end: the
// banner, the client loop's retries, Ctrl-C/SIGTERM and the monitoring API.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_settings/build_settings.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "support/capture_console.h"
#include "support/drovik_binary.h"
#include "support/eventually.h"
#include "support/fake_pool.h"
#include "support/tcp_keepalive_probe.h"

extern char** environ;

namespace drovik {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using drovik::testing::drovik_binary;
using drovik::testing::mask_times;
using drovik::testing::strip_styles;

// The environment of every run: no auto-update, no API variables, a home
// without an autotune cache.
std::vector<std::pair<std::string, std::optional<std::string>>> quiet_env() {
  return {{"DROVIK_AUTOUPDATE_DISABLE", "1"}, {"HOME", "/nonexistent/drovik-test-home"},
          {"DROVIK_API_PORT", std::nullopt},  {"DROVIK_HIVEOS", std::nullopt},
          {"DROVIK_MMPOS", std::nullopt},     {"NO_COLOR", std::nullopt},
          {"CLICOLOR_FORCE", std::nullopt}};
}

platform::ChildOutput run_to_end(Args args) {
  args.insert(args.begin(), drovik_binary());
  platform::SpawnOptions options;
  options.env = quiet_env();
  auto run = platform::run_captured(args, options);
  if (!run) {
    ADD_FAILURE() << run.error().message;
    return {};
  }
  EXPECT_FALSE(run->status.signal) << "drovik died by signal " << *run->status.signal;
  EXPECT_FALSE(testing::has_sanitizer_report(run->out + run->err)) << run->out << run->err;
  return *run;
}

// A drovik that keeps running: its output is read as it comes, signals can be
// sent, and it is killed if a test leaves it behind.
class Running {
 public:
  explicit Running(Args args) {
    args.insert(args.begin(), drovik_binary());
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      bool drop = false;
      for (const auto& [name, value] : quiet_env()) drop |= entry.rfind(name + "=", 0) == 0;
      if (!drop) env_text.push_back(entry);
    }
    for (const auto& [name, value] : quiet_env())
      if (value) env_text.push_back(name + "=" + *value);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Running() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }
  bool started() const { return pid_ > 0; }
  void signal(int number) { ::kill(pid_, number); }

  // Reads until standard output holds `text` or `limit` passes.
  // Generous limits: only a run that failed reaches them, however busy the machine.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = testing::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // The exit code once the process ends within `limit` (nullopt: still running
  // or killed by a signal, which fails the test, as a sanitizer report does).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        while (pump(50)) {
        }
        reaped_ = true;
        EXPECT_FALSE(testing::has_sanitizer_report(out_ + err_)) << out_ << err_;
        if (WIFSIGNALED(status)) {
          ADD_FAILURE() << "drovik died by signal " << WTERMSIG(status) << "\n" << out_ << err_;
          return std::nullopt;
        }
        exit_code_ = WEXITSTATUS(status);
        return exit_code_;
      }
      pump(20);
    }
    return std::nullopt;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One poll of both pipes; false when neither had anything to read.
  bool pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) return false;
    bool any = false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        any = true;
      }
    }
    return any;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> exit_code_;
  bool reaped_ = false;
};

// A pool that takes every connection and closes it at once: each turn of the
// client loop ends quickly with an error and the loop waits to reconnect.
struct ClosingPool : test::FakePool {
  ClosingPool() {
    test::FakePoolScript script;
    script.refuse_connections = true;
    set_script(script);
  }
};

test::FakePool& closing_pool() {
  static ClosingPool pool;
  return pool;
}

std::string closing_pool_url() {
  return "stratum+tcp://" + closing_pool().host_port();
}

const Args kCapstash = {"--algo", "capstash", "--user", "cap:abc", "--url", closing_pool_url()};

Args with(Args base, const Args& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

const char kReconnect[] =
    "[TT:TT:TT] [INFO] Client connection closed, attempting to reconnect after 10 sec.\n";

TEST(DrovikRun, CapstashPrintsTheBannerFallsBackToTheCpuAndRetries) {
  Running run(kCapstash);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_out("reconnect after 10 sec.\n"));
  const std::string rule = "[TT:TT:TT] [INFO] " + std::string(81, '=') + "\n";
  const std::string expected = rule +
                               "[TT:TT:TT] [INFO]                  drovik GPU-Miner 1.0.91\n"
                               "[TT:TT:TT] [INFO]                  " +
                               std::string(build_settings::kWebAddress) +
                               "\n"
                               "[TT:TT:TT] [INFO]  Mining for: cap:abc\n"
                               "[TT:TT:TT] [INFO]  Pool/Node: " +
                               closing_pool_url() +
                               "\n"
                               "[TT:TT:TT] [INFO]  No autotune cache found; a fresh autotune may "
                               "be required\n"
                               "[TT:TT:TT] [INFO]  Algorithm: capstash\n"
                               "[TT:TT:TT] [INFO]  GPU Mining: Disabled\n"
                               "[TT:TT:TT] [INFO]  CUDA Enabled: false\n"
                               "[TT:TT:TT] [INFO]  OpenCL Enabled: false\n"
                               "[TT:TT:TT] [INFO]  HTTP API: Disabled\n"
                               "[TT:TT:TT] [INFO]  Auto-update Enabled: false\n"
                               "[TT:TT:TT] [INFO]  GPU worker count: 0\n" +
                               rule +
                               "[TT:TT:TT] [INFO] Plugins found 0 workers\n"
                               "[TT:TT:TT] [INFO] No CapStash GPU workers found; falling back to "
                               "CPU workers\n" +
                               kReconnect;
  // The session's own lines come between the banner and the reconnect line.
  const std::string out = mask_times(strip_styles(run.out()));
  const std::string head = expected.substr(0, expected.size() - std::strlen(kReconnect));
  EXPECT_EQ(head, out.substr(0, head.size()));
  EXPECT_EQ(kReconnect, out.substr(out.size() - std::min(out.size(), std::strlen(kReconnect))));
  EXPECT_EQ(
      0u, mask_times(strip_styles(run.err())).find("[TT:TT:TT] [ERROR] Client closed with error: "))
      << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(0, run.wait_exit(testing::kPatience));
}

// "-aNAME" and "-uADDR" are read as the parser reads them: no second --algo
// is added, and the algorithm follows the attached address.
TEST(DrovikRun, AttachedShortValuesStartTheRun) {
  const Args cases[] = {
      {"-acapstash", "--user", "cap:abc", "--url", closing_pool_url()},
      {"-ucap1abc", "--url", closing_pool_url()},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Running run(args);
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(run.wait_for_out("reconnect after 10 sec.\n"));
    EXPECT_NE(std::string::npos, strip_styles(run.out()).find(" Algorithm: capstash\n"));
    run.signal(SIGINT);
    EXPECT_EQ(0, run.wait_exit(testing::kPatience));
  }
}

// One request ends the run with 0 at once (the reconnect wait is cut short).
TEST(DrovikRun, SigintAndSigtermStopTheRun) {
  for (int signal : {SIGINT, SIGTERM}) {
    Running run(with(kCapstash, {"--http-enabled", "--api-port", "0"}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_out("reconnect after 10 sec.\n"));
    // Signalled inside the reconnect wait. That a stop cuts the wait short
    // is the client loop's own test, on a wait longer than the patience.
    run.signal(signal);
    EXPECT_EQ(0, run.wait_exit(testing::kPatience)) << signal;
    const std::string tail = "\r\x1b[KGracefully shutting down ...\n";
    const std::string& out = run.out();
    EXPECT_EQ(tail, out.substr(out.size() - std::min(out.size(), tail.size())));
  }
}

// The listening port from the run's output.
std::string api_port(const Running& run) {
  std::smatch m;
  const std::string out = strip_styles(run.out());
  if (!std::regex_search(
          out, m,
          std::regex(R"(\[INFO\] HTTP stats API listening on http://127\.0\.0\.1:([0-9]+)\n)"))) {
    ADD_FAILURE() << out;
    return "0";
  }
  return m[1].str();
}

// A request still in flight keeps the run going; a second request then forces
// the exit with 130.
TEST(DrovikRun, SecondSigintForcesTheExit) {
  Running run(with(kCapstash, {"--http-enabled", "--api-port", "0"}));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_out("reconnect after 10 sec.\n"));
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket slow(io);
  slow.connect({boost::asio::ip::make_address("127.0.0.1"),
                static_cast<std::uint16_t>(std::stoi(api_port(run)))});
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  boost::asio::write(slow, boost::asio::buffer(head));
  // The head is read: the request is in flight.
  ASSERT_TRUE(testing::eventually([&] {
    return test::tcp_all_read(slow.local_endpoint().port(), slow.remote_endpoint().port());
  }));
  run.signal(SIGINT);
  ASSERT_TRUE(run.wait_for_out("Gracefully shutting down ...\n"));
  EXPECT_EQ(std::nullopt, run.wait_exit(300ms));
  run.signal(SIGINT);
  EXPECT_EQ(130, run.wait_exit(testing::kPatience));
  EXPECT_NE(std::string::npos, run.out().find("\r\x1b[KAlready shutting down.\nForcing exit.\n"));
}

TEST(DrovikRun, ApiAnswersUnknownPathsWith404) {
  Running run(with(kCapstash, {"--http-enabled", "--api-port", "0"}));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_out("reconnect after 10 sec.\n"));
  EXPECT_NE(std::string::npos, run.out().find(" HTTP API: Enabled on 127.0.0.1:0\n"));
  const std::string url = "http://127.0.0.1:" + api_port(run) + "/no/such/path";
  auto curl = platform::run_captured(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", url},
      platform::SpawnOptions{true, {}});
  ASSERT_TRUE(curl) << curl.error().message;
  EXPECT_EQ("404", curl->out);
  run.signal(SIGINT);
  EXPECT_EQ(0, run.wait_exit(testing::kPatience));
}

TEST(DrovikRun, StartUpRefusals) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = std::to_string(taken.local_endpoint().port());
  struct Case {
    Args args;
    int code;
    std::string err_line;
  };
  const Case cases[] = {
      {with(kCapstash, {"--http-enabled", "--api-port", busy}), 2,
       "[TT:TT:TT] [ERROR] Failed to start HTTP stats API: Address already in use\n"},
      {with(kCapstash, {"--http-enabled", "--api-bind", "0.0.0.0"}), 2,
       "[TT:TT:TT] [ERROR] HTTP API bind address 0.0.0.0 is not loopback; pass --api-token before "
       "exposing the API remotely\n"},
      {with(kCapstash, {"--algo", "x"}), 2, ""},  // given twice: a parser error
  };
  for (const auto& c : cases) {
    const auto run = run_to_end(c.args);
    EXPECT_EQ(c.code, run.status.code) << c.err_line;
    if (!c.err_line.empty()) {
      EXPECT_EQ(c.err_line, mask_times(strip_styles(run.err)));
    }
    EXPECT_EQ(std::string::npos, run.out.find("Client")) << run.out;
  }
}

TEST(DrovikRun, MemhashWithoutGpuWorkersStopsAfterTheBanner) {
  const auto run =
      run_to_end({"--user", "ridaz:qqq", "--foo", "7", "--url", "stratum+tcp://127.0.0.1:3333"});
  EXPECT_EQ(1, run.status.code);
  const std::string out = mask_times(strip_styles(run.out));
  const auto unknown = out.find("[TT:TT:TT] [WARN]  Ignoring unknown flag \"--foo\"\n");
  const auto count = out.find("[TT:TT:TT] [INFO]  GPU worker count: 0\n");
  ASSERT_NE(std::string::npos, unknown) << out;
  ASSERT_NE(std::string::npos, count) << out;
  EXPECT_LT(unknown, count);
  EXPECT_NE(std::string::npos, out.find(" Algorithm: memhash\n"));
  EXPECT_EQ(
      "[TT:TT:TT] [ERROR] No GPU workers specified. Please enable CUDA/OpenCL or check plugin "
      "loading.\n"
      "[TT:TT:TT] [ERROR] CUDA disable: false, OpenCL AMD disable: false\n"
      "[TT:TT:TT] [ERROR] Plugins detected: []\n",
      mask_times(strip_styles(run.err)));
}

}  // namespace
}  // namespace drovik

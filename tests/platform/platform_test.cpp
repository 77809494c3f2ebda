#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/dynamic_library.h"
#include "platform/process.h"
#include "platform/socket_owner.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "support/drovik_binary.h"

namespace drovik::platform {
namespace {

TEST(Environment, SetGetUnset) {
  const std::string name = "DROVIK_PLATFORM_TEST_VAR";
  ASSERT_TRUE(set_env(name, "a b=c").ok());
  EXPECT_EQ("a b=c", get_env(name));
  ASSERT_TRUE(set_env(name, "").ok());
  EXPECT_EQ("", get_env(name));  // set but empty is not unset
  ASSERT_TRUE(unset_env(name).ok());
  EXPECT_EQ(std::nullopt, get_env(name));
  EXPECT_FALSE(set_env("A=B", "x").ok());
  EXPECT_FALSE(set_env("", "x").ok());
  EXPECT_FALSE(set_env("X", std::string_view("a\0b", 3)).ok());
}

TEST(Process, PathsAndId) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(std::filesystem::exists(*exe));
  EXPECT_EQ("platform_tests", exe->filename());
  EXPECT_EQ(static_cast<std::uint32_t>(::getpid()), process_id());
  EXPECT_TRUE(temp_dir().is_absolute());
}

TEST(Process, ArgumentsAsRecorded) {
  const char* argv[] = {"prog", "--algo", "h\xc3\xa9", ""};
  record_arguments(4, argv);
  EXPECT_EQ((std::vector<std::string>{"prog", "--algo", "h\xc3\xa9", ""}), arguments());
}

TEST(Clock, PreciseSystemClockTracksSystemClock) {
  const auto a = std::chrono::system_clock::now();
  const auto b = precise_system_now();
  EXPECT_LT(std::chrono::abs(b - a), std::chrono::seconds(5));
}

TEST(Clock, LocalOffsetFollowsTimeZone) {
  const auto saved = get_env("TZ");
  ASSERT_TRUE(set_env("TZ", "UTC-3").ok());  // POSIX: three hours east of UTC
  ::tzset();
  EXPECT_EQ(std::chrono::seconds(3 * 3600), local_utc_offset(std::chrono::system_clock::now()));
  ASSERT_TRUE(set_env("TZ", "XST+5:30").ok());
  ::tzset();
  EXPECT_EQ(std::chrono::seconds(-(5 * 3600 + 1800)),
            local_utc_offset(std::chrono::system_clock::now()));
  if (saved) {
    (void)set_env("TZ", *saved);
  } else {
    (void)unset_env("TZ");
  }
  ::tzset();
}

TEST(Colours, DefaultDetection) {
  struct Case {
    bool terminal;
    const char* no_color;  // nullptr: unset
    const char* clicolor;
    const char* clicolor_force;
    const char* term;
    bool expected;
  };
  auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  const Case cases[] = {
      {true, nullptr, nullptr, nullptr, nullptr, true},
      {false, nullptr, nullptr, nullptr, nullptr, false},
      {true, nullptr, nullptr, nullptr, "dumb", false},
      {true, "", nullptr, nullptr, nullptr, false},  // set but empty still counts
      {true, nullptr, "0", nullptr, nullptr, false},
      {true, nullptr, "1", nullptr, nullptr, true},
      {false, nullptr, nullptr, "1", nullptr, true},
      {true, "", nullptr, "1", nullptr, true},
      {false, nullptr, nullptr, "0", nullptr, false},
      {true, nullptr, "0", "yes", nullptr, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ColourEnvironment env;
    env.is_terminal = c.terminal;
    env.no_color = opt(c.no_color);
    env.clicolor = opt(c.clicolor);
    env.clicolor_force = opt(c.clicolor_force);
    env.term = opt(c.term);
    EXPECT_EQ(c.expected, colours_by_default(env)) << "case " << i;
  }
}

TEST(DynamicLibrary, LoadsAndResolves) {
  auto libc = DynamicLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message;
  auto pid = libc->symbol_as<pid_t (*)()>("getpid");
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_EQ(::getpid(), (*pid)());

  auto missing = libc->symbol("drovik_no_such_symbol");
  ASSERT_FALSE(missing);
  EXPECT_NE(std::string::npos, missing.error().message.find("drovik_no_such_symbol"));

  DynamicLibrary moved = std::move(*libc);
  EXPECT_TRUE(moved.symbol("getpid"));
}

TEST(DynamicLibrary, MissingFileIsAnError) {
  auto lib = DynamicLibrary::open("/nonexistent/libdrovik_missing.so");
  ASSERT_FALSE(lib);
  EXPECT_NE(std::string::npos,
            lib.error().message.find("failed to load /nonexistent/libdrovik_missing.so"));
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchanged) {
  // No shell in between: blanks, quotes and $ stay as they are.
  auto run = run_captured({"printf", "%s|", "a b", "$HOME", "'q'", ""});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ("a b|$HOME|'q'||", run->out);
  EXPECT_EQ("", run->err);
}

TEST(ChildProcess, CapturesBothStreamsExitCodeAndEnvironment) {
  SpawnOptions options;
  options.env = {{"DROVIK_CHILD_A", "one"}, {"HOME", std::nullopt}};
  auto run = run_captured(
      {"/bin/sh", "-c", "echo \"$DROVIK_CHILD_A ${HOME-unset}\"; echo err >&2; exit 3"}, options);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(3, run->status.code);
  EXPECT_FALSE(run->status.success());
  EXPECT_EQ("one unset\n", run->out);
  EXPECT_EQ("err\n", run->err);
}

TEST(ChildProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  auto run =
      run_captured({"/bin/sh", "-c", "head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(200000u, run->out.size());
  EXPECT_EQ(200000u, run->err.size());
}

TEST(ChildProcess, SignalAndStartFailure) {
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(child) << child.error().message;
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(std::nullopt, status->code);
  EXPECT_EQ(SIGTERM, status->signal);

  auto missing = ChildProcess::spawn({"/nonexistent/drovik-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(std::string::npos, missing.error().message.find("failed to start"));
  EXPECT_FALSE(ChildProcess::spawn({}));
}

TEST(Threads, UsableCpusFollowTheAffinityMask) {
  // On a thread of its own, so narrowing the mask leaves the test runner alone.
  unsigned all = 0, one = 0;
  std::thread([&] {
    all = usable_cpu_count();
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof set, &set));
    one = usable_cpu_count();
  }).join();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, std::thread::hardware_concurrency());
  EXPECT_EQ(1u, one);
}

// A hashing thread yields to every other thread: its own nice value goes to
// the lowest, the rest of the process keeps its own.
TEST(Threads, LoweredPriorityIsTheCallingThreadsAlone) {
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  int lowered = 0;
  std::thread([&] {
    lower_current_thread_priority();
    lowered = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  }).join();
  EXPECT_EQ(19, lowered);
  EXPECT_EQ(before, getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
}

bool holds_stop_signals() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
}

// Held back, a stop request waits, pending, in every thread started later
// too; let through again, the thread takes them. Each case runs on a thread
// of its own: the mask is the thread's.
TEST(Process, StopSignalsAreHeldBackUntilLetThrough) {
  std::thread([] {
    EXPECT_FALSE(holds_stop_signals());
    hold_stop_signals();
    EXPECT_TRUE(holds_stop_signals());
    bool inherited = false;
    std::thread([&] { inherited = holds_stop_signals(); }).join();
    EXPECT_TRUE(inherited);
    ASSERT_EQ(0, pthread_kill(pthread_self(), SIGTERM));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(1, sigismember(&pending, SIGTERM));
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int taken = 0;
    EXPECT_EQ(0, sigwait(&term, &taken));  // taken here, so that letting through cannot end us
    EXPECT_EQ(SIGTERM, taken);
    let_through_stop_signals();
    EXPECT_FALSE(holds_stop_signals());
  }).join();
}

// Threads started after the call get stacks of at most 2 MiB (the default
// is the stack limit, 8 MiB as a rule): with one per processor and more,
// the program reserved hundreds of MB of address space for them. Run in a
// process of its own: the setting is the process's.
TEST(ProcessDeathTest, ThreadsStartedLaterGetModestStacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        keep_address_space_modest();
        std::size_t stack = 0;
        std::thread([&stack] {
          pthread_attr_t attributes;
          if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
          }
        }).join();
        std::_Exit(stack > 0 && stack <= (std::size_t{2} << 20) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// With the unwinder loaded, runs out of memory under an address-space limit
// and throws through std::call_once: exits with 0 when that is caught.
[[noreturn]] void throw_through_call_once_without_memory() {
  load_unwinder();
  const auto size_kb = drovik::testing::status_kb(::getpid(), "VmSize");
  if (!size_kb) std::_Exit(2);
  rlimit limit{};
  limit.rlim_cur = (*size_kb + 65536) * 1024;
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  static void* kept[1 << 20];
  std::size_t n = 0;
  for (const std::size_t size : {1u << 20, 1u << 16, 1u << 10, 64u, 16u}) {
    while (n < std::size(kept)) {
      void* block = std::malloc(size);
      if (block == nullptr) break;
      kept[n++] = block;
    }
  }
  std::once_flag once;
  try {
    std::call_once(once, [] { throw std::bad_alloc(); });
  } catch (const std::bad_alloc&) {
    std::_Exit(0);
  }
  std::_Exit(4);
}

// An out-of-memory exception through std::call_once passes through glibc's
// own frames, whose unwinder glibc loads at the first such exception: with
// memory gone by then, it ended the process ("libgcc_s.so.1 must be
// installed for unwinding to work"). Loaded at start, the exception is
// caught.
TEST(ProcessDeathTest, AnOutOfMemoryExceptionThroughCallOnceIsCaught) {
  if (!drovik::testing::kAddressLimitsHold) GTEST_SKIP() << "a sanitizer's shadow memory";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(throw_through_call_once_without_memory(), ::testing::ExitedWithCode(0), "");
}

// A child starts like a fresh program: SIGPIPE at its default, and none of
// our descriptors (an inherited socket would keep a connection open).
TEST(ChildProcess, StartsWithDefaultSigpipeAndOnlyTheStandardStreams) {
  const int leaked = ::dup2(STDIN_FILENO, 57);  // not close-on-exec
  ASSERT_EQ(57, leaked);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, ::sigaction(SIGPIPE, &ignore, &previous));

  auto fd = run_captured({"/bin/sh", "-c", "[ -e /proc/self/fd/57 ] && echo open || echo closed"});
  auto status = run_captured({"grep", "SigIgn", "/proc/self/status"});
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);

  ASSERT_TRUE(fd) << fd.error().message;
  EXPECT_EQ("closed\n", fd->out);
  ASSERT_TRUE(status) << status.error().message;
  const auto mask = std::stoull(status->out.substr(status->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(0u, mask & (1ULL << (SIGPIPE - 1))) << status->out;
}

// The owner of a loopback peer's socket is this test's own user; a socket
// with no peer has none.
TEST(LocalPeerOwner, ALoopbackPeerIsOwnedByItsUser) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 1));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_LE(0, accepted);

  const auto owner = local_peer_owner(accepted);
  ASSERT_TRUE(owner) << owner.error().message;
  EXPECT_EQ(std::optional<std::uint32_t>(::getuid()), *owner);
  const auto reverse = local_peer_owner(client);  // the listener's side, also ours
  ASSERT_TRUE(reverse) << reverse.error().message;
  EXPECT_EQ(std::optional<std::uint32_t>(::getuid()), *reverse);

  const auto unconnected = local_peer_owner(listener);
  ASSERT_FALSE(unconnected);
  EXPECT_EQ("getpeername: Transport endpoint is not connected", unconnected.error().message);
  for (const int fd : {accepted, client, listener}) ::close(fd);
}

}  // namespace
}  // namespace drovik::platform

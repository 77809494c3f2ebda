#include "platform/process.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/text.h"

namespace drovik::platform {
namespace {

std::mutex g_args_mutex;
std::vector<std::string> g_args;

std::mutex g_exit_mutex;
std::vector<void (*)()> g_exit_cleanups;

void run_exit_cleanups() {
  std::vector<void (*)()> cleanups;
  {
    std::lock_guard lock(g_exit_mutex);
    cleanups.swap(g_exit_cleanups);
  }
  for (auto cleanup : cleanups) cleanup();
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

void return_large_blocks_when_freed() {
  // A fixed threshold also keeps glibc from raising it (and the trim
  // threshold) as blocks are freed.
  constexpr int kLargeBlock = 1 << 20;
  (void)mallopt(M_MMAP_THRESHOLD, kLargeBlock);
}

void hold_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void let_through_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void keep_address_space_modest() {
  constexpr int kArenas = 2;
  constexpr std::size_t kThreadStack = std::size_t{2} << 20;
  (void)mallopt(M_ARENA_MAX, kArenas);
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) != 0) return;
  std::size_t stack = 0;
  if (pthread_attr_getstacksize(&attributes, &stack) == 0 && stack > kThreadStack &&
      pthread_attr_setstacksize(&attributes, kThreadStack) == 0) {
    (void)pthread_setattr_default_np(&attributes);
  }
  pthread_attr_destroy(&attributes);
}

void load_unwinder() {
  std::once_flag once;
  try {
    std::call_once(once, [] { throw 0; });
  } catch (int) {
  }
}

void ignore_broken_pipe_signal() {
  ::signal(SIGPIPE, SIG_IGN);
}

void record_arguments(int argc, const char* const* argv) {
  std::lock_guard lock(g_args_mutex);
  g_args.clear();
  for (int i = 0; i < argc; ++i) g_args.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

std::vector<std::string> arguments() {
  {
    std::lock_guard lock(g_args_mutex);
    if (!g_args.empty()) return g_args;
  }
  auto exe = executable_path();
  return {exe ? exe->string() : std::string("drovik")};
}

std::optional<std::string> get_env(std::string_view name) {
  if (!valid_env_name(name)) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status set_env(std::string_view name, std::string_view value) {
  if (!valid_env_name(name) || value.find('\0') != std::string_view::npos) {
    return make_error("invalid environment variable {}", debug_quote(name));
  }
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return make_error("failed to set {}: {}", name, std::strerror(errno));
  }
  return {};
}

Status unset_env(std::string_view name) {
  if (!valid_env_name(name))
    return make_error("invalid environment variable {}", debug_quote(name));
  if (::unsetenv(std::string(name).c_str()) != 0) {
    return make_error("failed to unset {}: {}", name, std::strerror(errno));
  }
  return {};
}

Expected<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("failed to read the executable path: {}", ec.message());
  return path;
}

std::filesystem::path temp_dir() {
  if (auto dir = get_env("TMPDIR"); dir && !dir->empty() && (*dir)[0] == '/') return *dir;
  return "/tmp";
}

std::uint32_t process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

void at_process_exit(void (*cleanup)()) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(run_exit_cleanups); });
  std::lock_guard lock(g_exit_mutex);
  g_exit_cleanups.push_back(cleanup);
}

void exit_process(int code) {
  run_exit_cleanups();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace drovik::platform

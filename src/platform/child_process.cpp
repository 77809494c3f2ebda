/*
 * Starts a child process, optionally captures its two output streams through pipes, and collects
 * its exit status. A spawned ChildProcess owns the process id and the read ends, with -1 marking
 * whatever it does not hold. Output has to be drained before waiting, because waiting closes the
 * pipes; the run-and-capture helper at the end does these steps in order.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

extern char** environ;

namespace drovik::platform {
namespace {

// Starts from our own environment and lays the options over it: a value replaces or adds a
// variable, an empty optional removes it. Entries split at the first '=', so "A=b=c" is A with the
// value "b=c".
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars.insert_or_assign(name, *value);
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers borrow from `texts`, which must stay alive and unchanged while they are used. The
// null at the end is how the spawn call finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A normal exit sets only the code, and death by a signal sets only the signal; the other field
// keeps its default.
ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Owns both ends of a pipe until they are handed out.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    // Close-on-exec keeps the ends out of other programs we start. A stray copy of a write end
    // would hold back the end of stream from the reader.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

}  // namespace

Expected<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                           const SpawnOptions& options) {
  if (argv.empty()) return Error{"cannot start a process without a program"};
  Pipe out;
  Pipe err;
  if (options.capture_output && (!out.open() || !err.open())) {
    return make_error("failed to create a pipe for {}: {}", argv[0], std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.capture_output) {
    // The duplicates on descriptors 1 and 2 do not carry the close-on-exec flag, so they survive
    // into the new program while the originals do not.
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  }
  // The child gets the three standard streams only: no socket or listener of
  // ours that someone forgot to mark close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // We ignore SIGPIPE; the child would inherit that and never see it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without this flag the signal set above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // The spawn call takes pointers to mutable characters, hence copies. Both lists must outlive the
  // pointer arrays built from them.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The error is the return value, not errno.
  if (rc != 0) return make_error("failed to start {}: {}", argv[0], std::strerror(rc));

  // The read ends pass to the child object, and the -1s below stop the Pipe destructors from
  // closing them too. Our write ends stay behind and are closed on return; if they stayed open,
  // reading would never reach end of stream.
  ChildProcess child(pid, out.read, err.read);
  out.read = -1;
  err.read = -1;
  return child;
}

// The source is left with -1 everywhere, so its destructor neither closes the descriptors nor
// waits for the process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

// Blocks until the child ends, so that it is not left as a zombie; the child is not killed.
ChildProcess::~ChildProcess() {
  close_pipes();
  if (pid_ > 0) (void)wait();
}

void ChildProcess::close_pipes() {
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

// Works once: the id is given up even when waiting fails, since the system may reuse it. Pipes go
// first, so a child still writing gets a broken pipe instead of blocking for good on a full one;
// unread output is lost.
Expected<ExitStatus> ChildProcess::wait() {
  close_pipes();
  if (pid_ <= 0) return Error{"the child process was already waited for"};
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  const pid_t pid = std::exchange(pid_, -1);
  if (r < 0) return make_error("failed to wait for process {}: {}", pid, std::strerror(errno));
  return decode_status(raw);
}

// Serves both streams in one loop, because reading one to its end first could deadlock with a
// child stuck on the other's full pipe. Without capture both descriptors are -1, the loop is
// skipped and the texts stay empty.
Expected<ChildOutput> ChildProcess::wait_with_output() {
  ChildOutput result;
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return make_error("failed to read the output of process {}: {}", pid_, std::strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets `revents`, so data left in the pipe is still read before the
      // zero-length read ends the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Poll skips negative entries. The descriptor itself still belongs to this object and is
        // closed by `wait` below.
        fds[i].fd = -1;  // end of stream (or a read error: nothing more to get)
      }
    }
  }
  auto status = wait();
  if (!status) return std::move(status).error();
  result.status = *status;
  return result;
}

// Capture is switched on whatever the caller set. A child that exits with a non-zero code is still
// a result, not an error; the caller has to look at the status.
Expected<ChildOutput> run_captured(const std::vector<std::string>& argv, SpawnOptions options) {
  options.capture_output = true;
  auto child = ChildProcess::spawn(argv, options);
  if (!child) return std::move(child).error();
  return child->wait_with_output();
}

}  // namespace drovik::platform

// Runs the built drovik program and checks what it writes and its exit code.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "devices/inventory.h"
#include "main/gates.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "support/capture_console.h"
#include "support/drovik_binary.h"

namespace drovik {
namespace {

using Args = std::vector<std::string>;
using drovik::testing::drovik_binary;
using drovik::testing::mask_times;
using drovik::testing::strip_styles;

// Runs drovik with colours left to detection (pipes: off) and auto-update off.
platform::ChildOutput run_drovik(Args args, platform::SpawnOptions options = {}) {
  // The program path becomes element 0, so callers pass only the options.
  args.insert(args.begin(), drovik_binary());
  options.env.insert(options.env.begin(), {{"NO_COLOR", std::nullopt},
                                           {"CLICOLOR", std::nullopt},
                                           {"CLICOLOR_FORCE", std::nullopt},
                                           {"DROVIK_AUTOUPDATE_DISABLE", "1"}});
  auto run = platform::run_captured(args, options);
  // A run that could not be made is recorded as a failure without ending the test; the caller then
  // goes on with a default result.
  if (!run) {
    ADD_FAILURE() << run.error().message;
    return {};
  }
  // gtest evaluates the streamed text only when the check fails, so the optional is dereferenced
  // only if it holds a signal.
  EXPECT_FALSE(run->status.signal) << "drovik died by signal " << *run->status.signal;
  EXPECT_FALSE(testing::has_sanitizer_report(run->out + run->err)) << run->out << run->err;
  return *run;
}

// With no rows the columns keep their heading widths, 5, 6 and 4, and 8 more characters for the
// gaps give a rule of 23. The notice is longer than that and does not widen it.
const char kEmptyTable[] =
    "=======================\n"
    " Index | Bus ID | Name\n"
    "=======================\n"
    " No supported mining GPUs detected.\n"
    "=======================\n";

TEST(DrovikBinary, PortIsRefusedWithOneErrorLine) {
  const auto run = run_drovik({"--port", "1"});
  EXPECT_EQ(2, run.status.code);
  EXPECT_EQ("", run.out);
  EXPECT_EQ(
      "[TT:TT:TT] [ERROR] Option --port has been removed. Use --url grpc://HOST:PORT instead.\n",
      mask_times(run.err));
}

TEST(DrovikBinary, EveryRemovedOptionExitsWithTwo) {
  struct Case {
    Args args;
    const char* message;
  };
  // The rows mix the spellings: value as the next argument, value after "=", and the short "-s",
  // whose message still gives the long name. --debug is refused with the same exit code but its
  // own wording.
  const Case cases[] = {
      {{"--mining-address", "a"},
       "Option --mining-address has been removed. Use --user <ADDRESS> instead."},
      {{"-s", "h:1"},
       "Option --client-address has been removed. Use --url grpc://HOST:PORT instead."},
      {{"--port=1"}, "Option --port has been removed. Use --url grpc://HOST:PORT instead."},
      {{"--stratum-server=h"},
       "Option --stratum-server has been removed. Use --url stratum+tcp://HOST:PORT instead."},
      {{"--stratum-port", "1"},
       "Option --stratum-port has been removed. Pass the port in --url instead."},
      {{"--stratum-worker", "w"},
       "Option --stratum-worker has been removed. Use --worker instead."},
      {{"--stratum-password", "p"},
       "Option --stratum-password has been removed. Use --pass instead."},
      {{"--debug"}, "Option --debug is disabled in release builds."},
  };
  for (const auto& c : cases) {
    const auto run = run_drovik(c.args);
    EXPECT_EQ(2, run.status.code) << c.message;
    EXPECT_EQ("", run.out);
    EXPECT_EQ(std::string("[TT:TT:TT] [ERROR] ") + c.message + "\n", mask_times(run.err));
  }
}

TEST(DrovikBinary, ListGpusPrintsTheTableOfThisMachine) {
  // The same inventory built here; on a machine without display adapters it
  // is the empty table.
  const std::string expected = startup::gpu_table_text(devices::mining_gpus());
  // Both sides of the comparison below come from the same table code, so the fixed text is the
  // independent check when there is nothing to list.
  if (devices::mining_gpus().empty()) {
    EXPECT_EQ(kEmptyTable, expected);
  }
  // The listing wins over a removed option, though --port alone ends with 2, and it is still
  // recognised after "--".
  for (const Args& args :
       {Args{"--list-gpus"}, Args{"--port", "1", "--list-gpus"}, Args{"--", "--list-gpus"}}) {
    const auto run = run_drovik(args);
    EXPECT_EQ(0, run.status.code);
    EXPECT_EQ(expected, run.out);
    EXPECT_EQ("", run.err);
  }
}

TEST(DrovikBinary, ForcedColoursBeforeTheLogger) {
  platform::SpawnOptions options;
  // Standard error is a pipe here, so colours appear only because they are forced; an empty
  // NO_COLOR does not switch them off. The program is started directly because run_drovik puts its
  // own entries for these variables in the list.
  options.env = {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", ""}};
  auto args = Args{drovik_binary(), "--debug"};
  auto run = platform::run_captured(args, options);
  ASSERT_TRUE(run);
  EXPECT_EQ(
      "\x1b[33m[TT:TT:TT]\x1b[0m \x1b[31m[ERROR]\x1b[0m Option --debug is disabled in release "
      "builds.\n",
      mask_times(run->err));
}

TEST(DrovikBinary, NoArgumentsAsksForTheMiningAddress) {
  const auto run = run_drovik({});
  EXPECT_EQ(2, run.status.code);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("[TT:TT:TT] [ERROR] A mining address is required (use --user)\n",
            mask_times(strip_styles(run.err)));
}

TEST(DrovikBinary, VersionAndHelpPrintAndEndWithZero) {
  for (const char* flag : {"-v", "--version"}) {
    const auto run = run_drovik({flag});
    EXPECT_EQ(0, run.status.code) << flag;
    EXPECT_EQ("drovik 1.0.91\n", run.out) << flag;
    EXPECT_EQ("", run.err);
  }
  const auto help = run_drovik({"--help"});
  EXPECT_EQ(0, help.status.code);
  EXPECT_NE(std::string::npos, help.out.find("--cuda-power-limits"));
  const auto short_help = run_drovik({"-h"});
  EXPECT_EQ(0, short_help.status.code);
  // The short form has to print less than the long one; neither text is pinned as a whole.
  EXPECT_LT(short_help.out.size(), help.out.size());
}

TEST(DrovikBinary, RefusedCommandLineIsOneErrorWithExitTwo) {
  const auto run = run_drovik({"-V"});
  EXPECT_EQ(2, run.status.code);
  EXPECT_EQ("", run.out);
  // rfind with position 0 can match only at the very start, so this is a prefix check. The wording
  // after the prefix is left open.
  EXPECT_EQ(0u, mask_times(run.err).rfind("[TT:TT:TT] [ERROR] ", 0)) << run.err;
}

// The status is the raw value from waitpid and has to be read with the W* macros. When the set-up
// fails it is -1, which on Linux does not count as a normal exit, so the WIFEXITED assertions
// fail, and err holds the reason.
struct ClosedPipeRun {
  int status = 0;
  std::string err;
};

// Runs drovik with standard output on a pipe whose reader is already gone.
ClosedPipeRun run_with_closed_stdout(std::string flag) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {-1, "pipe failed"};
  ::close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The child needs only the write end of the error pipe; the read end stays with the parent.
  posix_spawn_file_actions_addclose(&actions, err[0]);
  // argv and envp point into these strings, so they are named locals that live until posix_spawn
  // has returned.
  std::string program = drovik_binary();
  std::string disable = "DROVIK_AUTOUPDATE_DISABLE=1";
  char* argv[] = {program.data(), flag.data(), nullptr};
  // This is the child's whole environment: nothing is inherited, so no colour variable of the
  // caller can alter the messages.
  char* envp[] = {disable.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number, and pid is meaningful only when that is 0.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ClosedPipeRun run;
  char buffer[4096];
  // Reading comes before waitpid: a child that filled the pipe would otherwise block while the
  // parent waited for it. The loop ends at end of file, which can come only because the parent has
  // closed its own copy of the write end.
  for (ssize_t n; rc == 0 && (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
    run.err.append(buffer, n);
  ::close(err[0]);
  // The order of the conditions matters: without a child, waitpid is not reached.
  if (rc != 0 || ::waitpid(pid, &run.status, 0) != pid) return {-1, "spawn failed"};
  EXPECT_FALSE(testing::has_sanitizer_report(run.err)) << run.err;
  return run;
}

// A reader that went away costs the output, not the process.
TEST(DrovikBinary, ClosedStdoutPipeIsNotFatal) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process, so a
  // normal exit shows that the signal did not take effect.
  const auto run = run_with_closed_stdout("--list-gpus");
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status) << run.err;
  EXPECT_EQ(0, WEXITSTATUS(run.status));
}

// The help and version texts are the whole output: a failed write is an error
// that names its cause.
TEST(DrovikBinary, FailedHelpOrVersionWriteNamesTheCause) {
  for (const char* flag : {"--version", "--help"}) {
    const auto run = run_with_closed_stdout(flag);
    ASSERT_TRUE(WIFEXITED(run.status)) << flag;
    // Any non-zero code will do here; the cause is checked through the text, where "Broken pipe"
    // is the system's wording for EPIPE.
    EXPECT_NE(0, WEXITSTATUS(run.status)) << flag;
    EXPECT_NE(std::string::npos,
              run.err.find("failed to write the help or version text to standard output: "
                           "Broken pipe"))
        << flag << ": " << run.err;
  }
}

}  // namespace
}  // namespace drovik

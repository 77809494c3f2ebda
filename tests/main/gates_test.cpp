/*
 * Checks the start-up decisions in process, without launching the program. Most tests put argument
 * lists through with_program, hand them to one decision function and compare the answer with a
 * table. The update gate is a coroutine, so run_gate drives it to its end on an io_context of its
 * own, with an updater that only records how it was called. The gate also depends on an
 * environment variable, which the fixture clears before each of those tests and restores
 * afterwards. The last tests cover how a final status becomes an exit code and how the runtime
 * hands back a task's result.
 */
#include "main/gates.h"

#include "main/async_main.h"
#include "main/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/process.h"
#include "support/capture_console.h"

namespace drovik::startup {
namespace {

using Args = std::vector<std::string>;
using drovik::testing::CaptureConsole;
using drovik::testing::mask_times;

// Several of the functions under test ignore element 0 as the program name, so an option placed
// there would go unseen. Tests that pass a bare Args do so to check that very rule.
Args with_program(Args rest) {
  rest.insert(rest.begin(), "drovik");
  return rest;
}

devices::GpuRecord gpu(std::string bus_id, std::string name) {
  devices::GpuRecord r;
  r.bus_id = std::move(bus_id);
  r.name = std::move(name);
  return r;
}

TEST(GpuTable, Empty) {
  EXPECT_EQ(
      "=======================\n"
      " Index | Bus ID | Name\n"
      "=======================\n"
      " No supported mining GPUs detected.\n"
      "=======================\n",
      gpu_table_text({}));
}

// The longest name has 26 characters, so the rule is 5 + 6 + 26 + 8 = 45 wide. The bus column
// stays at the 6 of its heading, since "10" is shorter, and Index is the position in the list.
TEST(GpuTable, TwoGpus) {
  EXPECT_EQ(
      "=============================================\n"
      " Index | Bus ID | Name                      \n"
      "=============================================\n"
      " 0     | 1      | NVIDIA GeForce RTX 3080   \n"
      " 1     | 10     | AMD Radeon RX 6800 XT (16)\n"
      "=============================================\n",
      gpu_table_text(
          {gpu("1", "NVIDIA GeForce RTX 3080"), gpu("10", "AMD Radeon RX 6800 XT (16)")}));
}

TEST(GpuTable, ColumnsWidenWithContent) {
  std::vector<devices::GpuRecord> gpus;
  gpus.push_back(gpu("00000000:01:00.0", "NVIDIA GeForce RTX 3080"));
  for (int i = 1; i < 10; ++i) gpus.push_back(gpu("N/A", "X"));
  const std::string table = gpu_table_text(gpus);
  // The index, bus and name widths, plus 8: the leading space, two separators of three characters,
  // and one character by which the rule outruns the rows.
  const std::string sep(5 + 16 + 23 + 8, '=');
  // The table is cut at the first " 2 ", which is in the row with index 2, so this compares the
  // heading and the first two rows.
  EXPECT_EQ(sep + "\n" + " Index | Bus ID           | Name                   \n" + sep + "\n" +
                " 0     | 00000000:01:00.0 | NVIDIA GeForce RTX 3080\n" +
                " 1     | N/A              | X                      \n",
            table.substr(0, table.find(" 2 ")));
  // The closing rule right after index 9 shows that all ten rows were printed.
  EXPECT_NE(std::string::npos,
            table.find(" 9     | N/A              | X                      \n" + sep + "\n"));
}

TEST(GpuTable, NonAsciiNamesMeasuredInCharacters) {
  // "Radéon X" is 9 bytes but 8 characters: the Name column is 8 wide and the
  // shorter ASCII name below it is filled to the same 8 characters.
  const std::string table = gpu_table_text({gpu("1", "Rad\xc3\xa9on X"), gpu("10", "GTX")});
  // 5 + 6 + 8 + 8 = 27; measuring the name in bytes would give 28.
  const std::string sep(5 + 6 + 8 + 8, '=');
  EXPECT_EQ(sep + "\n" + " Index | Bus ID | Name    \n" + sep + "\n" +
                " 0     | 1      | Rad\xc3\xa9on X\n" + " 1     | 10     | GTX     \n" + sep + "\n",
            table);
}

TEST(ListGpus, ExactArgumentAnywhere) {
  EXPECT_TRUE(list_gpus_requested(with_program({"--list-gpus"})));
  EXPECT_TRUE(list_gpus_requested(with_program({"--", "--list-gpus"})));
  // Unlike the other argument checks here, this one does not skip the program name.
  EXPECT_TRUE(list_gpus_requested(Args{"--list-gpus"}));  // element 0 counts too
  EXPECT_FALSE(list_gpus_requested(with_program({"--list-gpus=1"})));
  EXPECT_FALSE(list_gpus_requested(with_program({"--list-gpu"})));
}

// Every row's message is checked against the real program (drovik_binary_test);
// here the forms that reach a row and the order of the rows.
TEST(RemovedOptions, FormsAndFirstMatchWins) {
  constexpr std::string_view kClient =
      "Option --client-address has been removed. Use --url grpc://HOST:PORT instead.";
  constexpr std::string_view kPort =
      "Option --port has been removed. Use --url grpc://HOST:PORT instead.";
  constexpr std::string_view kDebug = "Option --debug is disabled in release builds.";
  struct Case {
    Args args;
    std::optional<std::string_view> expected;
  };
  // A row matches its long name, alone or followed by "=", or its short letter with or without
  // attached text. Long names are compared whole and with case, so "--ports" and "--Debug" pass.
  // "--" does not stop the search.
  const Case cases[] = {
      {{"--client-address=h:1"}, kClient},
      {{"-s"}, kClient},
      {{"-sfoo"}, kClient},
      {{"--pass", "-s"}, kClient},  // a value that looks like the letter still counts
      {{"--port=1"}, kPort},
      {{"--debug", "--port", "1"}, kPort},  // row order, not argument order
      {{"--debug", "-s"}, kClient},
      {{"--", "--debug"}, kDebug},
      {{"--algo", "memhash", "-d", "0"}, std::nullopt},
      {{"--ports"}, std::nullopt},
      {{"--Debug"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, removed_option_message(with_program(c.args)))
        << ::testing::PrintToString(c.args);
  }
  // The only element is taken as the program name, so there is no option to refuse.
  EXPECT_EQ(std::nullopt, removed_option_message(Args{"--debug"}));
}

TEST(AutoUpdateGate, ArgumentSkip) {
  struct Case {
    Args args;
    bool skipped;
  };
  // Only whole arguments count, so the cluster "-hV" does not skip the update even though "-h" and
  // "-V" each do.
  const Case cases[] = {
      {{"-h"}, true},
      {{"-v"}, true},
      {{"-V"}, true},
      {{"--help"}, true},
      {{"--version"}, true},
      {{"--list-gpus"}, true},
      {{"--", "--help"}, false},  // after the end of options it is no option
      {{"--help=1"}, false},
      {{"-hV"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.skipped, autoupdate_skipped_by_args(with_program(c.args)))
        << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(autoupdate_skipped_by_args(Args{"-h"}));
}

TEST(AutoUpdateGate, DisableVariable) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  // The value is trimmed and compared without regard to case with 1, on, yes and true. Space
  // inside a word is kept, so "tru e" does not match, and neither does a stray byte at the end.
  // The last row has a no-break space before the word and an ideographic space after it.
  const Case cases[] = {
      {"1", true},         {"on", true},
      {"yes", true},       {"true", true},
      {"  TRUE \t", true}, {"Yes", true},
      {"ON", true},        {std::nullopt, false},
      {"", false},         {"2", false},
      {"y", false},        {"0", false},
      {"false", false},    {"tru e", false},
      {"true\xff", false}, {"\xc2\xa0true\xe3\x80\x80", true},  // Unicode white space around it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.disabled, autoupdate_disabled_by_env(c.value)) << c.value.value_or("<unset>");
  }
}

// Only a form the parser accepts may start an install that restarts the
// program with these same arguments.
TEST(AutoUpdateGate, EnableFlagAsTheParserSeesIt) {
  struct Case {
    Args args;
    bool enabled;
  };
  // The flag takes no value, so even "=true" leaves it off, and giving it twice does not count as
  // enabling it.
  const Case cases[] = {
      {{"--enable-autoupdate"}, true},
      {{"--algo", "memhash", "--enable-autoupdate"}, true},
      {{"--enable-autoupdate=true"}, false},
      {{"--enable-autoupdate=false"}, false},
      {{"--enable-autoupdate", "--enable-autoupdate"}, false},  // a flag may be given once
      {{"--", "--enable-autoupdate"}, false},
      {{"--Enable-autoupdate"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.enabled, autoupdate_enable_flag(with_program(c.args)))
        << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(autoupdate_enable_flag(Args{"--enable-autoupdate"}));
}

// When called is false the gate never reached the updater, and the other fields are just their
// defaults.
struct UpdaterCall {
  bool called = false;
  bool enable = false;
  Args args;
  StopFlag stop;
};

// Runs the gate with an updater that records its call and returns `result`.
UpdaterCall run_gate(Args args, Status result, StopFlag stop = {}) {
  UpdaterCall call;
  // The lambda captures by reference and is itself a coroutine, so call, result and updater must
  // outlive it. They do, because ctx.run() returns only after the gate has finished.
  AutoUpdater updater = [&](Args a, bool enable, StopFlag s) -> boost::asio::awaitable<Status> {
    call = {true, enable, std::move(a), std::move(s)};
    co_return result;
  };
  boost::asio::io_context ctx;
  // The gate's completion is not observed; tests judge it by the recorded call and the console.
  boost::asio::co_spawn(ctx, auto_update_gate(std::move(args), std::move(stop), updater),
                        boost::asio::detached);
  ctx.run();
  return call;
}

class AutoUpdateGateRun : public ::testing::Test {
 protected:
  // A value set on the machine running the tests would otherwise make the gate skip the updater.
  void SetUp() override {
    saved_ = platform::get_env(kVar);
    (void)platform::unset_env(kVar);
  }
  void TearDown() override {
    if (saved_) {
      (void)platform::set_env(kVar, *saved_);
    } else {
      (void)platform::unset_env(kVar);
    }
  }
  static constexpr const char* kVar = "DROVIK_AUTOUPDATE_DISABLE";
  // Empty means the variable was unset, which TearDown restores by unsetting it, not by writing an
  // empty string.
  std::optional<std::string> saved_;
};

TEST_F(AutoUpdateGateRun, FailureIsSilentWithoutTheFlag) {
  CaptureConsole console(false);
  const auto call = run_gate(with_program({"--algo", "memhash"}), Error{"no network"});
  EXPECT_TRUE(call.called);
  EXPECT_FALSE(call.enable);
  // The updater gets the complete argument list, program name included.
  EXPECT_EQ(with_program({"--algo", "memhash"}), call.args);
  EXPECT_EQ("", console.out());
  EXPECT_EQ("", console.err());
}

TEST_F(AutoUpdateGateRun, FailureWarnsWithTheFlag) {
  CaptureConsole console(false);
  // The escape byte in the error has to come out as the four visible characters \x1b, so the
  // message cannot drive the terminal. The warning goes to standard output.
  const auto call = run_gate(with_program({"--enable-autoupdate"}), Error{"bad \x1b[2Jsignature"});
  EXPECT_TRUE(call.enable);
  EXPECT_EQ(
      "[TT:TT:TT] [WARN] Auto-update failed: bad \\x1b[2Jsignature. Continuing with current "
      "version.\n",
      mask_times(console.out()));
  EXPECT_EQ("", console.err());
}

// A stop request ends the update with a failure; the stop's own line says
// why, so there is none for the failure.
TEST_F(AutoUpdateGateRun, AFailureOnAStopIsSilentWithTheFlag) {
  CaptureConsole console(false);
  // The flag is already up before the gate starts, yet the updater is still called; the flag only
  // silences the report of its failure.
  const auto stop = std::make_shared<std::atomic<bool>>(true);
  const auto call =
      run_gate(with_program({"--enable-autoupdate"}), Error{"failed to download: stopped"}, stop);
  EXPECT_TRUE(call.called);
  // This compares pointers: the updater must get the same flag, or it would not see a later stop.
  EXPECT_EQ(stop, call.stop);
  EXPECT_EQ("", console.out());
  EXPECT_EQ("", console.err());
}

TEST_F(AutoUpdateGateRun, SkippedByArgumentsOrEnvironment) {
  EXPECT_FALSE(run_gate(with_program({"--version"}), {}).called);
  // The variable wins over --enable-autoupdate. The surrounding spaces and the capital letter show
  // that the gate applies the lenient reading tested above.
  ASSERT_TRUE(platform::set_env(kVar, " Yes ").ok());
  EXPECT_FALSE(run_gate(with_program({"--enable-autoupdate"}), {}).called);
  // "2" is not one of the disabling words, so the updater runs, and it does so without the enable
  // flag too.
  ASSERT_TRUE(platform::set_env(kVar, "2").ok());
  EXPECT_TRUE(run_gate(with_program({}), {}).called);
}

TEST(ExitCode, ErrorsPrintTheirDebugText) {
  CaptureConsole console(true);
  EXPECT_EQ(0, exit_code_for(ok_status()));
  EXPECT_EQ("", console.err());
  EXPECT_EQ(1, exit_code_for(Error{"Logger init failed: \"x\""}));
  // The message is printed in quotes with its inner quotes escaped, so "x" appears as \"x\".
  EXPECT_EQ("Error: \"Logger init failed: \\\"x\\\"\"\n", console.err());
  EXPECT_EQ("", console.out());
}

TEST(Runtime, RunsTheRootTaskToItsEnd) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  auto task = []() -> boost::asio::awaitable<Status> { co_return Error{"stop"}; };
  const Status result = (*runtime)->block_on(task());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ("stop", result.error().message);
  auto throws = []() -> boost::asio::awaitable<Status> {
    throw std::runtime_error("boom");
    // Never reached, but a co_return is what makes this lambda a coroutine. Without it the
    // exception would leave throws() itself, before block_on had a task to run.
    co_return ok_status();
  };
  // An exception from the task comes back as an error carrying its what() text, and the same
  // runtime serves a second block_on.
  EXPECT_EQ("boom", (*runtime)->block_on(throws()).error().message);
}

}  // namespace
}  // namespace drovik::startup

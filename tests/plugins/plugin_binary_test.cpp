// The real program with GPU plug-ins: as a new user runs it (nothing beside
// it), and a copy of it in a temporary folder with a test back end beside it.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

#include "module_folder.h"
#include "platform/child_process.h"
#include "support/capture_console.h"
#include "support/drovik_binary.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using Args = std::vector<std::string>;
using drovik::testing::mask_times;

using drovik::testing::drovik_binary;

// Runs `program` until it ends by itself; a run that gets as far as
// mining (`mining` holds for its output so far) is stopped with one SIGTERM,
// as a user would, and ends in order. Its standard output and error are read from files, so the
// test sees them while it runs.
platform::ChildOutput run(const std::string& program, Args args,
                          std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                          const std::function<bool(const std::string&)>& mining = {}) {
  const drovik::testing::TempDir logs;
  const auto out_file = logs.path() / "out";
  const auto err_file = logs.path() / "err";
  args.insert(args.begin(),
              {"bash", "-c", R"(exec "$0" "$@" >"$OUT_FILE" 2>"$ERR_FILE")", program});
  platform::SpawnOptions options;
  options.env = {{"NO_COLOR", "1"},
                 {"DROVIK_AUTOUPDATE_DISABLE", "1"},
                 {"OUT_FILE", out_file.string()},
                 {"ERR_FILE", err_file.string()},
                 {test_backend::kConfigVariable, std::nullopt}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  auto child = platform::ChildProcess::spawn(args, options);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return {};
  }
  if (mining) {
    EXPECT_TRUE(drovik::testing::eventually([&] {
      return mining(drovik::testing::file_text(out_file));
    })) << drovik::testing::file_text(out_file);
    ::kill(child->id(), SIGTERM);
  }
  auto ended = drovik::testing::wait_bounded(*child, drovik::testing::kPatience);
  if (!ended) {
    ADD_FAILURE() << ended.error().message;
    return {};
  }
  ended->out = drovik::testing::file_text(out_file);
  ended->err = drovik::testing::file_text(err_file);
  EXPECT_FALSE(ended->status.signal) << "ended by signal " << *ended->status.signal;
  EXPECT_FALSE(drovik::testing::has_sanitizer_report(ended->out + ended->err))
      << ended->out << ended->err;
  return *ended;
}

TEST(PluginBinary, NewUserWithoutBackEndsGoesOn) {
  const auto out = run(drovik_binary(), {"--cuda-disable", "-u", "ridaz:qqexample", "--url",
                                         "stratum+tcp://127.0.0.1:1"});
  EXPECT_NE(std::string::npos,
            mask_times(out.out).find("[TT:TT:TT] [WARN] Could not load or download plugin "
                                     "vecnoopencl.so for memhash: "))
      << out.out;
  EXPECT_EQ(std::string::npos, out.err.find("Error"));
  EXPECT_EQ(1, out.status.code) << out.err;  // no GPU worker to mine with
}

// A copy of the program with the back end beside it: the back end's option
// is known to the parse; a definition error ends start-up with exit code 1.
TEST(PluginBinary, BackEndBesideTheExecutable) {
  test::ModuleFolder folder;
  const auto program = folder.path() / "drovik";
  std::filesystem::copy_file(drovik_binary(), program);
  folder.add("vecnoopencl.so");

  // Once the back end was asked for its devices the program goes on to its
  // pool, which refuses it again and again; by then Ctrl-C and SIGTERM stop
  // it in order.
  auto ok = run(program.string(),
                {"--cuda-disable", "--vecnoopencl-level", "3", "-u", "ridaz:qqexample", "--url",
                 "stratum+tcp://127.0.0.1:1"},
                {}, [&](const std::string& out) {
                  return folder.journal_has("vecnoopencl: create sees nothing") &&
                         out.find("Connecting to 127.0.0.1:1 ") != std::string::npos;
                });
  EXPECT_EQ(std::string::npos, ok.out.find("Could not load")) << ok.out;
  EXPECT_EQ(std::string::npos, ok.err.find("vecnoopencl-level")) << ok.err;
  EXPECT_TRUE(folder.journal_has("vecnoopencl: create sees nothing"));
  EXPECT_EQ(0, ok.status.code) << ok.err;

  auto refused =
      run(program.string(),
          {"--cuda-disable", "-u", "ridaz:qqexample", "--url", "stratum+tcp://127.0.0.1:1"},
          {{test_backend::kConfigVariable, "definition=error"}});
  EXPECT_EQ(1, refused.status.code);
  EXPECT_EQ("Error: \"test back end cannot extend the command line\"\n", refused.err);

  // Help loads no plug-in, so its option is not listed.
  auto help = run(program.string(), {"--cuda-disable", "--help"});
  EXPECT_EQ(0, help.status.code);
  EXPECT_EQ(std::string::npos, help.out.find("vecnoopencl-level"));
}

}  // namespace
}  // namespace drovik

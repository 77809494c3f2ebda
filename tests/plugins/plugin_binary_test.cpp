// The real program with GPU plug-ins: as a new user runs it (nothing beside
// it), and a copy of it in a temporary folder with a test back end beside it.
#include <gtest/gtest.h>

#include "module_folder.h"
#include "platform/child_process.h"
#include "support/capture_console.h"
#include "support/drovik_binary.h"

namespace drovik {
namespace {

using Args = std::vector<std::string>;
using drovik::testing::mask_times;

using drovik::testing::drovik_binary;

platform::ChildOutput run(
    const std::string& program, Args args,
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  // Bounded: a run that gets as far as mining is stopped after 20 seconds
  // with one SIGTERM, as a user would, and ends in order.
  args.insert(args.begin(), program);
  platform::SpawnOptions options;
  options.capture_output = true;
  options.env = {{"NO_COLOR", "1"},
                 {"DROVIK_AUTOUPDATE_DISABLE", "1"},
                 {test_backend::kConfigVariable, std::nullopt}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  auto child = platform::ChildProcess::spawn(args, options);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return {};
  }
  auto out = drovik::testing::wait_bounded(*child, drovik::testing::kPatience);
  if (!out) {
    ADD_FAILURE() << out.error().message;
    return {};
  }
  EXPECT_FALSE(out->status.signal) << "ended by signal " << *out->status.signal;
  EXPECT_FALSE(drovik::testing::has_sanitizer_report(out->out + out->err)) << out->out << out->err;
  return *out;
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

  auto ok = run(program.string(), {"--cuda-disable", "--vecnoopencl-level", "3", "-u",
                                   "ridaz:qqexample", "--url", "stratum+tcp://127.0.0.1:1"});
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

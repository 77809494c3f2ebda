// The real program resolving a missing plug-in against a local downloads site.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "asset_fixture.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "support/capture_console.h"
#include "support/drovik_binary.h"
#include "support/http_test_server.h"

namespace drovik::plugins {
namespace {

namespace fs = std::filesystem;

// Runs the program to its end; one still running after `limit` is stopped
// with one signal. Death by a signal or a sanitizer report fails the test.
platform::ChildOutput run_bounded(const std::vector<std::string>& args,
                                  const platform::SpawnOptions& options,
                                  std::chrono::seconds limit) {
  // The caller's options are const, so capture is switched on in a copy; the output is needed for
  // the sanitizer check and for the caller's own comparisons.
  platform::SpawnOptions captured = options;
  captured.capture_output = true;
  auto child = platform::ChildProcess::spawn(args, captured);
  if (!child) {
    // The fatal ASSERT macros need a function returning void, so a failure is recorded here and an
    // empty result returned. The caller carries on with empty output, and its own checks may then
    // fail as well.
    ADD_FAILURE() << child.error().message;
    return {};
  }
  auto output = drovik::testing::wait_bounded(*child, limit);
  if (!output) {
    ADD_FAILURE() << output.error().message;
    return {};
  }
  // The message is evaluated only when the expectation fails, that is, when a signal is present,
  // so the dereference does not touch an empty optional.
  EXPECT_FALSE(output->status.signal) << "ended by signal " << *output->status.signal;
  EXPECT_FALSE(drovik::testing::has_sanitizer_report(output->out + output->err))
      << output->out << output->err;
  return *output;
}

// Enabled once the plug-in host looks missing plug-ins up at start-up.
TEST(AssetBinary, DefaultBuildRefusesTheDownloadedPlugin) {
  // This key signs the entry, but its public half is not handed to the program, and the expected
  // warning says that no key is configured.
  testing::TestKey key;
  const std::string bytes = "not a library, never loaded";
  drovik::testing::HttpTestServer server;
  // The entry has no href, so the download address comes from the file name, resolved next to the
  // manifest: /downloads/vecnoopencl.so.
  server.serve("/downloads/downloads.json",
               testing::manifest_json(
                   {testing::plugin_asset(key, bytes, "memhash", "opencl", "vecnoopencl.so")}));
  server.serve("/downloads/vecnoopencl.so", bytes);
  testing::TempFolder cache;

  const std::string binary = drovik::testing::drovik_binary();
  platform::SpawnOptions options;
  options.env = {{"DROVIK_ASSET_MANIFEST_URL", server.url("/downloads/downloads.json")},
                 {"DROVIK_ASSET_CACHE_DIR", cache.path().string()},
                 {"DROVIK_AUTOUPDATE_DISABLE", "1"},
                 {"NO_COLOR", "1"}};
  const auto run = run_bounded({binary, "--cuda-disable", "--algo", "memhash"}, options,
                               drovik::testing::kPatience);
  const std::string out = drovik::testing::mask_times(run.out);
  EXPECT_NE(std::string::npos,
            out.find("[TT:TT:TT] [INFO] Downloading plugin vecnoopencl.so ...\n"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("[TT:TT:TT] [WARN] Could not load or download plugin vecnoopencl.so for "
                     "memhash: runtime asset public key is not configured in this drovik "
                     "build\n"))
      << out;
  // One request shows that the file was fetched before the refusal, and that the refusal did not
  // cause a second attempt.
  EXPECT_EQ(1, server.requests("/downloads/vecnoopencl.so"));
  // The cache path is made of the version with a "v" in front, the platform and the file name; the
  // refused bytes must not be left there.
  EXPECT_FALSE(
      fs::exists(cache.path() / "plugins" / "v1.0.91" / "linux-x86_64" / "vecnoopencl.so"));
}

}  // namespace
}  // namespace drovik::plugins

#include "log/console_logger.h"

#include <gtest/gtest.h>

#include "log/console.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"

namespace drovik::log {
namespace {

using drovik::testing::CaptureConsole;
using drovik::testing::mask_times;

// The facade can be installed once per process, and ctest runs every test in
// a process of its own, so the whole life of the logger is one test.
TEST(ConsoleLogger, InstallsOnceWithColoursForcedOnAndInfoFilter) {
  CaptureConsole console(false);
  info("drovik", "before install");
  EXPECT_EQ("", console.out());

  ASSERT_TRUE(install_logger().ok());
  EXPECT_TRUE(stdout_colours());
  EXPECT_TRUE(stderr_colours());
  EXPECT_EQ(Level::Info, max_level());

  error("drovik::client::stratum::stratum_codec", "bad line {}", 7);
  warn("drovik", "careful");
  info("drovik::miner", "GPU {}: ready", 0);
  debug("drovik", "hidden");
  trace("drovik", "hidden");
  EXPECT_EQ("\x1b[33m[TT:TT:TT]\x1b[0m \x1b[31m[ERROR]\x1b[0m bad line 7\n",
            mask_times(console.err()));
  EXPECT_EQ(
      "\x1b[33m[TT:TT:TT]\x1b[0m \x1b[33m[WARN]\x1b[0m careful\n"
      "\x1b[33m[TT:TT:TT]\x1b[0m \x1b[32m[INFO]\x1b[0m GPU 0: ready\n",
      mask_times(console.out()));

  const Status again = install_logger();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(
      "Logger init failed: attempted to set a logger after the logging system was already "
      "initialized",
      again.error().message);
  info("drovik", "still here");
  EXPECT_NE(std::string::npos, console.out().find("still here"));
}

// A value cannot forge a line or move the cursor; the program's own format
// text and non-text values are untouched.
TEST(LogFacade, TextValuesAreEscaped) {
  drovik::testing::CaptureLogger logger;
  const std::string url = "pool:1/rig\n[00:00:00] [INFO] forged";
  const char* worker = "w\x1b[2J";
  const std::string_view view = "\xff\u202e";
  info("drovik", "Connecting to {} (worker: {}, {}, {:>4}, {})\tend", url, worker, view, 7, 'c');
  const auto lines = logger.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(
      "Connecting to pool:1/rig\\n[00:00:00] [INFO] forged (worker: w\\x1b[2J, \\xff\\u{202e},    "
      "7, c)\tend",
      lines[0].message);
}

TEST(ConsoleLogger, FilterAndFlush) {
  CaptureConsole console(false);
  ConsoleLogger logger;
  EXPECT_TRUE(logger.enabled(Level::Error, "drovik"));
  EXPECT_TRUE(logger.enabled(Level::Info, "drovik"));
  EXPECT_FALSE(logger.enabled(Level::Debug, "drovik"));
  EXPECT_FALSE(logger.enabled(Level::Trace, "drovik"));
  logger.log(Record{Level::Debug, "drovik", "no"});
  logger.flush();
  EXPECT_EQ("", console.out());
  EXPECT_EQ("", console.err());
  EXPECT_EQ(1, console.out_flushes());
  EXPECT_EQ(1, console.err_flushes());
}

}  // namespace
}  // namespace drovik::log

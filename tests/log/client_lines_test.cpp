/*
 * Pins the exact bytes of the lines the client prints itself: the devfee banners and the share
 * results, the latter made of a head and a styled verdict. Output is caught by CaptureConsole,
 * whose argument turns colours on or off, and mask_times replaces the clock so that lines can be
 * compared whole. The last test changes the process's time zone and puts it back.
 */
#include "log/client_lines.h"

#include <gtest/gtest.h>

#include <ctime>

#include "log/console.h"
#include "platform/process.h"
#include "support/capture_console.h"

namespace drovik::log {
namespace {

using drovik::testing::CaptureConsole;
using drovik::testing::mask_times;

TEST(ClientLines, BannersAre71Characters) {
  EXPECT_EQ(71u, kDevfeeStartBanner.size());
  EXPECT_EQ(71u, kDevfeeStopBanner.size());
  // The text between the bars is 14 characters here and 13 for Stop, so the right bar grows from
  // 33 to 34 to keep both at 71.
  EXPECT_EQ(std::string(24, '=') + " Devfee Start " + std::string(33, '='), kDevfeeStartBanner);
  EXPECT_EQ(std::string(24, '=') + " Devfee Stop " + std::string(34, '='), kDevfeeStopBanner);
}

TEST(ClientLines, BannerLine) {
  CaptureConsole console(true);
  print_devfee_banner(kDevfeeStartBanner);
  EXPECT_EQ("\x1b[33m[TT:TT:TT]\x1b[0m \x1b[32m[INFO]\x1b[0m \x1b[33m\x1b[1m" +
                std::string(kDevfeeStartBanner) + "\x1b[0m\n",
            mask_times(console.out()));
  EXPECT_EQ("", console.err());
}

TEST(ClientLines, ShareLine) {
  {
    CaptureConsole console(true);
    // Head and verdict are styled apart, each with its own reset. The space between them belongs
    // to the verdict, so it falls inside the green part.
    print_share_result("GPU GPU0 share job #1f (diff 1.0000):",
                       share_verdict(ShareVerdict::Accepted, 15));
    EXPECT_EQ(
        "\x1b[33m[TT:TT:TT]\x1b[0m \x1b[32m[INFO]\x1b[0m \x1b[37mGPU GPU0 share job #1f (diff "
        "1.0000):\x1b[0m\x1b[32m Accepted 15 ms\x1b[0m\n",
        mask_times(console.out()));
  }
  CaptureConsole plain(false);
  print_share_result("h:", share_verdict(ShareVerdict::NotAnswered, 60000));
  EXPECT_EQ("[TT:TT:TT] [INFO] h: Not answered 60000 ms\n", mask_times(plain.out()));
}

TEST(ClientLines, Verdicts) {
  const auto rejected = share_verdict(ShareVerdict::Rejected, 999);
  EXPECT_EQ(" Rejected 999 ms", rejected.text);
  EXPECT_EQ(Colour::Red, rejected.style.colour);
  EXPECT_EQ(Colour::Green, share_verdict(ShareVerdict::Accepted, 0).style.colour);
  EXPECT_EQ(Colour::Yellow, share_verdict(ShareVerdict::NotAnswered, 0).style.colour);
}

TEST(ClientLines, ShareHead) {
  struct Case {
    const char* label;
    bool devfee;
    const char* job;
    std::optional<double> diff;
    const char* expected;
  };
  const Case cases[] = {
      {"GPU0", false, "1a2b", 2.0, "GPU GPU0 share job #1a2b (diff 2.0000):"},
      {"CPU3", false, "", 0.5, "CPU CPU3 share job #? (diff 0.5000):"},
      {"GPU1", true, "7", std::nullopt, "GPU GPU1 devfee share job #7 (diff ?):"},
      // A pool's job id cannot move the cursor or start a new line.
      {"GPU0", false, "j\x1b[2J\nX", 1.0, "GPU GPU0 share job #j\\x1b[2J\\nX (diff 1.0000):"},
  };
  // The leading GPU or CPU can come only from the label. An empty job and an absent difficulty
  // both show as a question mark, so the line keeps its shape.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, share_head(c.label, c.devfee, c.job, c.diff));
  }
}

// Log lines keep the offset of the run's first line; the client's direct
// lines (banners, share results) follow a time-zone change at once.
TEST(ClientLines, DirectLinesFollowTheTimeZoneLogLinesKeepTheFirst) {
  using namespace std::chrono;
  const auto saved = platform::get_env("TZ");
  ASSERT_TRUE(platform::set_env("TZ", "UTC0").ok());
  ::tzset();
  bool checked = false;
  for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
    const auto first = local_time_text();  // fixes the log offset if nothing did yet
    // POSIX zone strings count westward, so the minus sign means east. The C library takes up the
    // new value at tzset.
    ASSERT_TRUE(platform::set_env("TZ", "XST-5:30").ok());  // 5:30 east of UTC
    ::tzset();
    const auto now = system_clock::now();
    const auto log_text = local_time_text();
    const auto direct = current_local_time_text();
    const auto east = time_of_day_text(now, hours(5) + minutes(30));
    ASSERT_TRUE(platform::set_env("TZ", "UTC0").ok());
    ::tzset();
    // The clock shows whole seconds, so a tick between two reads makes equal zones look different;
    // such a round proves nothing and is tried again. A real fault differs in each round, leaves
    // checked false and fails at the end.
    if (first != log_text || direct != east) continue;  // a second ticked between reads
    EXPECT_NE(log_text, direct);
    checked = true;
  }
  if (saved) {
    (void)platform::set_env("TZ", *saved);
  } else {
    (void)platform::unset_env("TZ");
  }
  ::tzset();
  EXPECT_TRUE(checked) << "log lines followed the new zone, or direct lines did not";
}

}  // namespace
}  // namespace drovik::log

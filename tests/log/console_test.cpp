/*
 * Checks the console layer from the bottom up: clock text, whole log lines, styled text and the
 * text of errors. The log line tests compare captured output after mask_times has replaced the
 * time, while time_of_day_text is given its instant and offset and can be compared exactly. Colour
 * depends on process-wide switches, so the tests set them through CaptureConsole and change them
 * only while it lives.
 */
#include "log/console.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/capture_console.h"

namespace drovik::log {
namespace {

using drovik::testing::CaptureConsole;
using drovik::testing::mask_times;
using namespace std::chrono;

TEST(TimeOfDayText, FormatsLocalClockWithOffset) {
  struct Case {
    sys_seconds instant;
    seconds offset;
    const char* expected;
  };
  // The sum of instant and offset wraps into one day in both directions: 12:00:00 plus 25:59:59 is
  // 37:59:59, shown as 13:59:59. The instant before the epoch is -1 second, which a plain
  // remainder would leave negative instead of giving 23:59:59.
  const sys_days day = year(2024) / March / 31;
  const Case cases[] = {
      {day + 9h + 5min + 3s, 0s, "09:05:03"},
      {day + 23h + 59min + 59s, 0s, "23:59:59"},
      {day + 23h, 2h, "01:00:00"},          // into the next day
      {day + 0h + 30min, -1h, "23:30:00"},  // back into the previous day
      {day + 12h, 25h + 59min + 59s, "13:59:59"},
      {sys_days(year(1969) / December / 31) + 23h + 59min + 59s, 0s,
       "23:59:59"},  // before the epoch
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, time_of_day_text(c.instant, c.offset)) << c.expected;
  }
  EXPECT_EQ("09:05:03",
            time_of_day_text(day + 9h + 5min + 3s + 999ms, 0s));  // truncated, not rounded
}

TEST(LocalTimeText, HasClockShape) {
  // The brackets give the time the form it has in log lines, which is what mask_times is used on
  // elsewhere.
  std::string bracketed = "[";
  bracketed.append(local_time_text()).append("]");
  EXPECT_EQ("[TT:TT:TT]", mask_times(bracketed));
}

TEST(LogLine, WritesExactLinesAndFlushesBothStreams) {
  struct Case {
    const char* level;
    const char* message;
    bool to_stderr;
    bool colours;
    const char* expected;
  };
  const Case cases[] = {
      {"INFO", "x", false, false, "[TT:TT:TT] [INFO] x\n"},
      {"INFO", "x", false, true, "\x1b[33m[TT:TT:TT]\x1b[0m \x1b[32m[INFO]\x1b[0m x\n"},
      {"ERROR", "boom", true, true, "\x1b[33m[TT:TT:TT]\x1b[0m \x1b[31m[ERROR]\x1b[0m boom\n"},
      {"WARN", "w", false, true, "\x1b[33m[TT:TT:TT]\x1b[0m \x1b[33m[WARN]\x1b[0m w\n"},
      {"DEBUG", "d", false, true, "\x1b[33m[TT:TT:TT]\x1b[0m \x1b[34m[DEBUG]\x1b[0m d\n"},
      {"TRACE", "t", false, true, "\x1b[33m[TT:TT:TT]\x1b[0m \x1b[37m[TRACE]\x1b[0m t\n"},
      {"INFO", "", false, false, "[TT:TT:TT] [INFO] \n"},
      {"Warn", "case", false, true, "\x1b[33m[TT:TT:TT]\x1b[0m [Warn] case\n"},
      {"NOTE", "other", false, true, "\x1b[33m[TT:TT:TT]\x1b[0m [NOTE] other\n"},
      {"ERROR", "a\nb", true, false, "[TT:TT:TT] [ERROR] a\nb\n"},  // written as given
  };
  // Level names are matched with their case, so Warn and NOTE are written without a colour even
  // when colours are on. The stream is the caller's choice, passed as to_stderr.
  for (const auto& c : cases) {
    // A new capture for each case starts the flush counts afresh; one line must flush both
    // streams, also the one it did not write to.
    CaptureConsole console(c.colours);
    log_line(c.level, c.message, c.to_stderr);
    EXPECT_EQ(c.expected, mask_times(c.to_stderr ? console.err() : console.out())) << c.message;
    EXPECT_EQ("", c.to_stderr ? console.out() : console.err());
    EXPECT_EQ(1, console.out_flushes());
    EXPECT_EQ(1, console.err_flushes());
  }
}

TEST(LogPrefix, EndsInSpace) {
  CaptureConsole console(false);
  EXPECT_EQ("[TT:TT:TT] [INFO] ", mask_times(log_prefix("INFO")));
}

TEST(Render, ColourThenBoldThenReset) {
  CaptureConsole on(true);
  EXPECT_EQ("\x1b[33m\x1b[1mhi\x1b[0m", render("hi", {Colour::Yellow, true}));
  EXPECT_EQ("\x1b[1mhi\x1b[0m", render("hi", {std::nullopt, true}));
  // An empty style adds no codes at all, not even the reset.
  EXPECT_EQ("hi", render("hi", {}));
  set_stdout_colours(false);
  EXPECT_EQ("hi", render("hi", {Colour::Red, true}));
}

TEST(Render, PaletteColourBoldAndDimInOrder) {
  CaptureConsole on(true);
  Style all = Style::palette(172, true);
  // The palette colour wins over the named one: no code 31 appears in the result.
  all.colour = Colour::Red;
  all.dim = true;
  EXPECT_EQ("\x1b[38;5;172m\x1b[1m\x1b[2mhi\x1b[0m", render("hi", all));
  EXPECT_EQ("\x1b[2mN/A\x1b[0m", render("N/A", Style::dimmed()));
  EXPECT_EQ("\x1b[38;5;245mx\x1b[0m", render("x", Style::palette(245)));
  set_stdout_colours(false);
  EXPECT_EQ("hi", render("hi", all));
}

// The standard-error switch does not decide the styles, even of error lines.
TEST(LogLine, StdoutSwitchDecidesForStderrLines) {
  CaptureConsole console(true);
  set_stderr_colours(false);
  log_line("ERROR", "e", true);
  EXPECT_EQ("\x1b[33m[TT:TT:TT]\x1b[0m \x1b[31m[ERROR]\x1b[0m e\n", mask_times(console.err()));
}

TEST(ErrorText, DebugRenderingAndFallback) {
  EXPECT_EQ(R"("bad \"x\"\n")", error_text(Error{"bad \"x\"\n"}));
  EXPECT_EQ("plugin error", error_text([] { return std::string("plugin error"); }));
  EXPECT_EQ("failed to format error",
            error_text([]() -> std::string { throw std::runtime_error("nope"); }));
  // Something other than a std::exception is thrown here, so the fallback must catch every type.
  EXPECT_EQ("failed to format error", error_text([]() -> std::string { throw 42; }));
}

// An error may carry a peer's text of any size; its line stays short and no
// escape is split.
TEST(ErrorText, Bounded) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string full(kErrorTextBytes, 'a');
  std::string escapes;  // as many whole "\u{1b}" as fit
  // Each escape takes 6 bytes, and the division drops the remainder, so no part of another one is
  // expected.
  for (std::size_t i = 0; i < kErrorTextBytes / 6; ++i) escapes += "\\u{1b}";
  const struct {
    std::string message;
    std::string shown;
  } cases[] = {
      {full, '"' + full + '"'},
      {full + "b", '"' + full + ellipsis + '"'},
      {std::string(100'000, 'z'), '"' + std::string(kErrorTextBytes, 'z') + ellipsis + '"'},
      {full.substr(1) + "\n", '"' + full.substr(1) + ellipsis + '"'},
      {std::string(kErrorTextBytes, '\x1b'), '"' + escapes + ellipsis + '"'},
  };
  // The bound counts bytes after escaping, without the quotes and the ellipsis. A message of
  // exactly kErrorTextBytes that ends in a newline is therefore cut: its escape needs two bytes
  // where one is left, and is dropped whole.
  for (const auto& c : cases) {
    // The size names the failing case, as the messages themselves can be 100000 bytes long.
    EXPECT_EQ(c.shown, error_text(Error{c.message})) << c.message.size();
  }
}

}  // namespace
}  // namespace drovik::log

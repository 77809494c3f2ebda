// The console line writer: the layout shared by every time-stamped line.
//
// A line is "[HH:MM:SS] [LEVEL] message": the bracketed time yellow, the
// bracketed level in the level's colour, each followed by one space. Whether
// escape sequences are written is decided by the standard-output colour
// switch, also for lines that go to standard error.
//
// The message is written as given. Text that comes from a pool, a node or a
// plug-in (job ids, block hashes, error texts) must be passed through
// `drovik::peer_text` or `drovik::escape_control` (common/) by the caller
// before it is put into a message, so a peer cannot move the cursor or forge
// lines. Whatever reaches the console has the process's passwords and
// credentials blanked as written (`blank_written_secrets`), last.
//
// Everything here is thread-safe. Output goes through a `ConsoleSink`
// (standard output and standard error by default; tests install their own).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace drovik::log {

enum class ConsoleStream { Out, Err };

// Where console text goes. Implementations must be thread-safe; write and
// flush never fail (errors are dropped: the text is lost).
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual void write(ConsoleStream stream, std::string_view text) = 0;
  virtual void flush(ConsoleStream stream) = 0;
};

// The sink every writer uses: the installed one (the process's standard
// streams unless a test replaced it) behind the blanking of secrets.
ConsoleSink& console_sink();

// The eight basic terminal colours; rendered as ESC[3Nm.
enum class Colour { Black = 0, Red, Green, Yellow, Blue, Magenta, Cyan, White };

struct Style {
  constexpr Style() = default;
  constexpr Style(std::optional<Colour> colour_, bool bold_ = false)  // NOLINT: implicit
      : colour(colour_), bold(bold_) {}
  // A colour of the 256-colour palette (the grey 245, the orange 172, ...).
  static constexpr Style palette(std::uint8_t index, bool bold_ = false) {
    Style style(std::nullopt, bold_);
    style.colour256 = index;
    return style;
  }
  static constexpr Style dimmed() {
    Style style;
    style.dim = true;
    return style;
  }

  std::optional<Colour> colour;
  bool bold = false;
  std::optional<std::uint8_t> colour256;  // a palette foreground; wins over `colour`
  bool dim = false;
};

// A text with its style, rendered when it is written.
struct StyledText {
  std::string text;
  Style style;
};

// The text with the style's sequences (foreground, then bold, then dim) and a
// reset after it when the standard-output colour switch is on; the bare text otherwise.
std::string render(std::string_view text, Style style);
inline std::string render(const StyledText& styled) {
  return render(styled.text, styled.style);
}

// Colour switches: initialised on first use by the default detection of
// their stream; the logger installation sets both on for the rest of the run.
bool stdout_colours();
bool stderr_colours();
void set_stdout_colours(bool on);
void set_stderr_colours(bool on);

// Current local wall-clock time as "HH:MM:SS". The local UTC offset is taken
// from the OS on the first call and kept for the whole run.
std::string local_time_text();

// "HH:MM:SS" of `instant` shifted by `offset`. Ends the process with "local
// datetime out of valid range" outside the years -9999 to 9999 (no input can
// get there).
std::string time_of_day_text(std::chrono::system_clock::time_point instant,
                             std::chrono::seconds offset);

// "[HH:MM:SS] [LEVEL] " with the time yellow and the level styled when it is
// exactly "ERROR", "WARN", "INFO", "DEBUG" or "TRACE" (other texts plain).
std::string log_prefix(std::string_view level);

// Writes prefix + message + "\n" as one line to standard error (`to_stderr`)
// or standard output, then flushes standard output and standard error, all
// under `console_lock`. The time is taken before the lock. Never fails.
void log_line(std::string_view level, std::string_view message, bool to_stderr);

// As `log_line`, for a message that already had its secrets blanked as
// written (the log facade's, see `log::write`): not looked at again.
void log_checked_line(std::string_view level, std::string_view message, bool to_stderr);

// The process-wide lock that keeps console lines whole. Not re-entrant: a
// holder must not call `log_line` or log through the facade. Hold it to write
// several lines that must not be interleaved (the status table).
std::mutex& console_lock();

// How much of an error's message `error_text` shows: an error may carry a
// peer's text, and one line must stay readable.
inline constexpr std::size_t kErrorTextBytes = 4096;

// The diagnostic text of an error: the message in double quotes with quotes,
// backslashes and control characters escaped, at most kErrorTextBytes bytes
// between the quotes ("…" marks a cut).
std::string error_text(const Error& error);

// The diagnostic text produced by `debug_text` (which may run plug-in code);
// if it throws, "failed to format error".
std::string error_text(const std::function<std::string()>& debug_text);

namespace testing {
// Tests only: replaces the sink (nullptr restores the standard streams) and
// returns the previous one.
ConsoleSink* replace_console_sink(ConsoleSink* sink);
}  // namespace testing

}  // namespace drovik::log

#include "log/console.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/peer_text.h"
#include "common/text.h"
#include "platform/console.h"
#include "platform/time.h"

namespace drovik::log {
namespace {

class StdioSink final : public ConsoleSink {
 public:
  void write(ConsoleStream stream, std::string_view text) override {
    (void)std::fwrite(text.data(), 1, text.size(), file(stream));
  }
  void flush(ConsoleStream stream) override { (void)std::fflush(file(stream)); }

 private:
  static std::FILE* file(ConsoleStream stream) {
    return stream == ConsoleStream::Out ? stdout : stderr;
  }
};

constinit StdioSink g_stdio_sink;
constinit std::atomic<ConsoleSink*> g_sink{&g_stdio_sink};

ConsoleSink& installed_sink() {
  return *g_sink.load(std::memory_order_acquire);
}

// What every writer of the console gets: the installed sink behind the last
// look for the process's secrets in the text as written.
class CheckedSink final : public ConsoleSink {
 public:
  void write(ConsoleStream stream, std::string_view text) override {
    if (auto blanked = written_without_secrets(text)) {
      installed_sink().write(stream, *blanked);
    } else {
      installed_sink().write(stream, text);
    }
  }
  void flush(ConsoleStream stream) override { installed_sink().flush(stream); }
};

constinit CheckedSink g_checked_sink;

// -1 until first use, then 0 or 1.
class ColourSwitch {
 public:
  constexpr explicit ColourSwitch(platform::StdStream stream) : stream_(stream) {}
  bool get() {
    int v = state_.load(std::memory_order_acquire);
    if (v < 0) {
      int expected = -1;
      const int detected = platform::default_colours(stream_) ? 1 : 0;
      state_.compare_exchange_strong(expected, detected, std::memory_order_acq_rel);
      v = state_.load(std::memory_order_acquire);
    }
    return v == 1;
  }
  void set(bool on) {
    (void)get();  // the default detection runs first, as on first use
    state_.store(on ? 1 : 0, std::memory_order_release);
  }

 private:
  platform::StdStream stream_;
  std::atomic<int> state_{-1};
};

constinit ColourSwitch g_stdout_switch{platform::StdStream::Out};
constinit ColourSwitch g_stderr_switch{platform::StdStream::Err};

std::optional<Colour> level_colour(std::string_view level) {
  if (level == "ERROR") return Colour::Red;
  if (level == "WARN") return Colour::Yellow;
  if (level == "INFO") return Colour::Green;
  if (level == "DEBUG") return Colour::Blue;
  if (level == "TRACE") return Colour::White;
  return std::nullopt;
}

constexpr long kMaxOffsetSeconds = 93'599;  // 25:59:59

std::chrono::seconds run_utc_offset() {
  static const std::chrono::seconds offset = [] {
    const auto offset = platform::local_utc_offset(std::chrono::system_clock::now());
    if (!offset || offset->count() < -kMaxOffsetSeconds || offset->count() > kMaxOffsetSeconds) {
      return std::chrono::seconds(0);
    }
    return *offset;
  }();
  return offset;
}

}  // namespace

ConsoleSink& console_sink() {
  return g_checked_sink;
}

std::string render(std::string_view text, Style style) {
  if (!stdout_colours() || (!style.colour && !style.colour256 && !style.bold && !style.dim)) {
    return std::string(text);
  }
  std::string out;
  if (style.colour256) {
    out += fmt::format("\x1b[38;5;{}m", *style.colour256);
  } else if (style.colour) {
    out += fmt::format("\x1b[{}m", 30 + static_cast<int>(*style.colour));
  }
  if (style.bold) out += "\x1b[1m";
  if (style.dim) out += "\x1b[2m";
  out += text;
  out += "\x1b[0m";
  return out;
}

bool stdout_colours() {
  return g_stdout_switch.get();
}
bool stderr_colours() {
  return g_stderr_switch.get();
}
void set_stdout_colours(bool on) {
  g_stdout_switch.set(on);
}
void set_stderr_colours(bool on) {
  g_stderr_switch.set(on);
}

std::string time_of_day_text(std::chrono::system_clock::time_point instant,
                             std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto local = floor<seconds>(instant) + offset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  if (date.year() < year(-9999) || date.year() > year(9999)) {
    std::fputs("local datetime out of valid range\n", stderr);
    std::abort();
  }
  const hh_mm_ss<seconds> tod{local - day};
  return fmt::format("{:02}:{:02}:{:02}", tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

std::string local_time_text() {
  const auto offset = run_utc_offset();
  return time_of_day_text(std::chrono::system_clock::now(), offset);
}

std::string log_prefix(std::string_view level) {
  const std::string time_part = render(fmt::format("[{}]", local_time_text()), {Colour::Yellow});
  const std::string level_part = render(fmt::format("[{}]", level), {level_colour(level)});
  return fmt::format("{} {} ", time_part, level_part);
}

namespace {

// `checked`: the message had its secrets blanked already.
void write_line(std::string_view level, std::string_view message, bool to_stderr, bool checked) {
  std::string line = log_prefix(level);
  line += message;
  line += '\n';
  // Looked at before the lock: other threads' lines need not wait for it.
  if (!checked) blank_written_secrets(line);
  ConsoleSink& sink = installed_sink();
  std::lock_guard lock(console_lock());
  sink.write(to_stderr ? ConsoleStream::Err : ConsoleStream::Out, line);
  sink.flush(ConsoleStream::Out);
  sink.flush(ConsoleStream::Err);
}

}  // namespace

void log_line(std::string_view level, std::string_view message, bool to_stderr) {
  write_line(level, message, to_stderr, false);
}

void log_checked_line(std::string_view level, std::string_view message, bool to_stderr) {
  write_line(level, message, to_stderr, true);
}

std::mutex& console_lock() {
  static std::mutex lock;
  return lock;
}

std::string error_text(const Error& error) {
  return debug_quote(error.message, kErrorTextBytes);
}

std::string error_text(const std::function<std::string()>& debug_text) {
  try {
    return debug_text();
  } catch (...) {
    return "failed to format error";
  }
}

namespace testing {
ConsoleSink* replace_console_sink(ConsoleSink* sink) {
  ConsoleSink* previous = g_sink.exchange(sink != nullptr ? sink : &g_stdio_sink);
  return previous == &g_stdio_sink ? nullptr : previous;
}
}  // namespace testing

}  // namespace drovik::log

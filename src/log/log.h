// The process-wide logging facade.
//
// Every module logs through these calls with a target naming the module
// ("drovik::miner", "drovik::client::stratum", ...). Until a logger is
// installed every message is dropped; after installation the maximum level is
// fixed (Info for the console logger), and messages above it are rejected
// before any formatting. All functions are thread-safe.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/status.h"

namespace drovik::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The level word printed in brackets: "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
// ("OFF" for Off, never printed).
std::string_view level_word(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// A back end behind the facade. Implementations must be thread-safe.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Registers `logger` (not owned; must outlive the process) and sets the
// maximum level. Only the first call succeeds; later ones return the error
// "attempted to set a logger after the logging system was already initialized".
Status set_logger(Logger* logger, Level max_level);

// Current maximum level (Off before a logger is installed).
Level max_level();

// Whether a line at `level` would be written: a caller whose arguments cost
// (a peer's text made fit to show) asks first, as they are built before the
// call could drop the line.
inline bool enabled(Level level) {
  return static_cast<int>(level) <= static_cast<int>(max_level());
}

// Hands a record to the installed logger, every password and credential of
// the process blanked in the message as written (`blank_written_secrets`):
// a logger gets no secret, whatever the message was built from.
void write(Level level, std::string_view target, std::string message);

namespace detail {

// `text` with its control characters escaped (escape_control, uncut).
std::string escape_value(std::string_view text);

// A text value becomes its escaped copy; anything else passes unchanged.
template <typename T>
decltype(auto) line_safe(T&& value) {
  if constexpr (std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>) {
    return escape_value(std::string_view(value));
  } else {
    return std::forward<T>(value);
  }
}

template <typename... T>
std::string format_line(fmt::string_view format, T&&... values) {
  return fmt::vformat(format, fmt::make_format_args(values...));
}

}  // namespace detail

// Every text value in a line is escaped (a newline becomes "\n", an escape
// sequence "\x1b[..."), so no value from the command line, a pool, a node or
// a file can forge a line or move the cursor. The format text is the
// program's own and stays as written.
template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (static_cast<int>(level) > static_cast<int>(max_level())) return;
  write(level, target,
        detail::format_line(fmt::string_view(format),
                            detail::line_safe(std::forward<Args>(args))...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

namespace testing {
// Tests only: replaces whatever logger is installed (nullptr removes it) and
// returns the previous one. Not for production code.
Logger* replace_logger(Logger* logger, Level max_level);
}  // namespace testing

}  // namespace drovik::log

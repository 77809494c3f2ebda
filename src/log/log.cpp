/*
 * Keeps one process-wide logger pointer and one maximum level in atomics, so that writing a line
 * takes no lock here. An install sets both under a mutex; a write checks the level, then the
 * logger's own filter, blanks secrets in the finished text and hands over a record. That record
 * only views the message, so a logger that keeps the text after the call must copy it.
 */
#include "log/log.h"

#include <limits>
#include <mutex>

#include "common/peer_text.h"
#include "common/text.h"

namespace drovik::log {
namespace {

std::atomic<Logger*> g_logger{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
std::mutex g_install_mutex;
bool g_installed = false;

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

Status set_logger(Logger* logger, Level max) {
  std::lock_guard lock(g_install_mutex);
  if (g_installed) {
    return Error{"attempted to set a logger after the logging system was already initialized"};
  }
  // The flag marks the install, not the pointer, so a null logger uses up the one call too.
  g_installed = true;
  g_logger.store(logger, std::memory_order_release);
  // Stored after the pointer: a thread that reads the new level also sees the logger.
  g_max_level.store(static_cast<int>(max), std::memory_order_release);
  return {};
}

Level max_level() {
  return static_cast<Level>(g_max_level.load(std::memory_order_acquire));
}

namespace detail {
std::string escape_value(std::string_view text) {
  return escape_control(text, std::numeric_limits<std::size_t>::max());
}
}  // namespace detail

void write(Level level, std::string_view target, std::string message) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return;
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  // The last look, at the line as written: our escaping may have written a
  // peer's byte as the very characters of a password.
  blank_written_secrets(message);
  logger->log(Record{level, target, message});
}

namespace testing {
Logger* replace_logger(Logger* logger, Level max) {
  std::lock_guard lock(g_install_mutex);
  Logger* previous = g_logger.exchange(logger, std::memory_order_acq_rel);
  // Without a logger the level drops to Off, so lines are rejected before formatting.
  // `g_installed` stays as it is.
  g_max_level.store(static_cast<int>(logger ? max : Level::Off), std::memory_order_release);
  return previous;
}
}  // namespace testing

}  // namespace drovik::log

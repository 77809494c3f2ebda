#include "log/console_logger.h"

#include "log/console.h"

namespace drovik::log {

bool ConsoleLogger::enabled(Level level, std::string_view) const {
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(level_filter_);
}

void ConsoleLogger::log(const Record& record) {
  if (!enabled(record.level, record.target)) return;
  // `log::write` blanked the secrets of the message.
  log_checked_line(level_word(record.level), record.message, record.level == Level::Error);
}

void ConsoleLogger::flush() {
  ConsoleSink& sink = console_sink();
  std::lock_guard lock(console_lock());
  sink.flush(ConsoleStream::Out);
  sink.flush(ConsoleStream::Err);
}

Status install_logger() {
  set_stdout_colours(true);
  set_stderr_colours(true);
  static ConsoleLogger logger;  // lives until the process ends
  if (auto registered = set_logger(&logger, Level::Info); !registered) {
    return make_error("Logger init failed: {}", registered.error().message);
  }
  return {};
}

}  // namespace drovik::log

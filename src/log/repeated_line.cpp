/*
 * Decides for each occurrence of a repeating line whether it is written in full, held back or told
 * of in a summary. The public `record` overloads feed the private one, which counts what is held
 * and keeps only the latest detail; held occurrences leave through `take`, which resets the count
 * and starts a new period. `mutex_` guards this state, and `take` needs its caller to hold it.
 */
#include "log/repeated_line.h"

namespace drovik::log {

RepeatedLine::Verdict RepeatedLine::record(Clock::time_point now, std::string_view detail) {
  return record(now, Detail{}, detail);
}

RepeatedLine::Verdict RepeatedLine::record(Clock::time_point now, Detail detail) {
  return record(now, std::move(detail), {});
}

RepeatedLine::Verdict RepeatedLine::record(Clock::time_point now, Detail lazy,
                                           std::string_view detail) {
  std::lock_guard lock(mutex_);
  const bool period_over = !written_at_ || now - *written_at_ >= period_;
  // With a 30 s period and one line, occurrences at 0, 10 and 35 s give a full line, nothing, then
  // a summary of 2 over 35 s.
  if (held_ == 0) {
    if (period_over) {
      written_at_ = now;
      written_ = 1;
      return {true, std::nullopt};
    }
    if (written_ < lines_per_period_) {
      ++written_;
      return {true, std::nullopt};
    }
  }
  ++held_;
  last_detail_ = std::move(lazy);
  if (last_detail_) {
    last_.clear();
  } else {
    last_.assign(detail);
  }
  if (!period_over) return {};
  return {false, take(now)};
}

std::optional<RepeatedLine::Held> RepeatedLine::due(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (held_ == 0 || (written_at_ && now - *written_at_ < period_)) return std::nullopt;
  return take(now);
}

std::optional<RepeatedLine::Held> RepeatedLine::drain(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (held_ == 0) return std::nullopt;
  return take(now);
}

std::optional<RepeatedLine::Held> RepeatedLine::take(Clock::time_point now) {
  // A lazy detail is built under the lock, so it must not call back into this object.
  Held held{held_, last_detail_ ? last_detail_() : std::move(last_),
            std::chrono::duration_cast<std::chrono::seconds>(now - written_at_.value_or(now))};
  held_ = 0;
  last_.clear();
  last_detail_ = nullptr;
  written_at_ = now;
  // Counts the allowance as spent, so the next occurrence within the period is held back.
  written_ = lines_per_period_;
  return held;
}

void write_held(Level level, std::string_view target, std::string_view what,
                const std::optional<RepeatedLine::Held>& held) {
  if (!held) return;
  if (held->last.empty()) {
    emit(level, target, "{}: {} more in the last {}s", what, held->count, held->span.count());
  } else {
    emit(level, target, "{}: {} more in the last {}s; the last: {}", what, held->count,
         held->span.count(), held->last);
  }
}

}  // namespace drovik::log

// A line that a peer or the hash rate can repeat without bound, such as a
// node refusing every block of an easy template: the first is written in
// full (or the first few, for a line that may come now and then within a
// period); after it, at most one line per period counts those held back and
// gives the last one's detail. The caller writes the lines, so their level
// and words stay its own, and passes the time, so that tests drive the clock.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace drovik::log {

// The period the program's repeated lines share.
inline constexpr std::chrono::seconds kRepeatPeriod{30};

class RepeatedLine {
 public:
  using Clock = std::chrono::steady_clock;

  // Occurrences not written since the last line.
  struct Held {
    std::uint64_t count = 0;
    std::string last;           // the detail of the latest of them
    std::chrono::seconds span;  // since the last line written, whole seconds
  };

  // What to write for one occurrence: the occurrence itself in full, or a
  // summary that counts it, or (both empty) nothing.
  struct Verdict {
    bool full = false;
    std::optional<Held> summary;
  };

  // At most `lines_per_period` (at least 1) occurrences are written in full
  // in a period.
  explicit RepeatedLine(Clock::duration period = kRepeatPeriod, std::uint32_t lines_per_period = 1)
      : period_(period), lines_per_period_(lines_per_period == 0 ? 1 : lines_per_period) {}

  // Records an occurrence at `now`; `detail` must already be fit to show.
  // The first one, and one that comes a whole period after the last line
  // with nothing held back, is written in full and starts a period; within
  // it, while nothing is held back, so are the next up to
  // `lines_per_period` in all. The others are held back until a period has
  // passed since the last line; a summary starts a period with no line in
  // full left.
  Verdict record(Clock::time_point now, std::string_view detail);

  // The detail of an occurrence, built only if a line shows it: a peer can
  // repeat a costly text as fast as a cheap one. It must own what it reads.
  using Detail = std::function<std::string()>;

  // As above, with the detail built only when a summary shows it (the
  // caller builds its own for a line in full).
  Verdict record(Clock::time_point now, Detail detail);

  // What is held back, once a period has passed since the last line: for a
  // timer or an event of another kind, so that a burst that stops is still
  // told of.
  std::optional<Held> due(Clock::time_point now);

  // Whatever is held back, at once: for the end of what repeats.
  std::optional<Held> drain(Clock::time_point now);

 private:
  Verdict record(Clock::time_point now, Detail lazy, std::string_view detail);
  std::optional<Held> take(Clock::time_point now);

  const Clock::duration period_;
  const std::uint32_t lines_per_period_;
  std::mutex mutex_;
  std::optional<Clock::time_point> written_at_;  // the start of the current period
  std::uint32_t written_ = 0;                    // lines in full in it
  std::uint64_t held_ = 0;
  std::string last_;
  Detail last_detail_;  // when set, the latest held detail, not built yet
};

// Writes at `level` the summary of `held`, if any:
// "{what}: {count} more in the last {span}s; the last: {last}" (without
// "; the last: ..." when the detail is empty).
void write_held(Level level, std::string_view target, std::string_view what,
                const std::optional<RepeatedLine::Held>& held);

// Records an occurrence on `line` and writes what it asks for: its own line
// (`write_full()`, which formats and writes it) or `write_held`'s summary.
template <typename WriteFull>
void write_repeated(RepeatedLine& line, RepeatedLine::Clock::time_point now, Level level,
                    std::string_view target, std::string_view what, std::string_view detail,
                    WriteFull&& write_full) {
  const auto verdict = line.record(now, detail);
  if (verdict.full) std::forward<WriteFull>(write_full)();
  write_held(level, target, what, verdict.summary);
}

}  // namespace drovik::log

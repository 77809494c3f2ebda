// A line that a peer or the hash rate can repeat without bound, such as a
// node refusing every block of an easy template: the first is written in
// full; after it, at most one line per period counts those held back and
// gives the last one's detail. The caller writes the lines, so their level
// and words stay its own, and passes the time, so that tests drive the clock.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

  explicit RepeatedLine(Clock::duration period) : period_(period) {}

  // Records an occurrence at `now`; `detail` must already be fit to show.
  // The first one, and one that comes a whole period after the last line
  // with nothing held back, is written in full; the others are held back
  // until a period has passed since the last line.
  Verdict record(Clock::time_point now, std::string_view detail);

  // What is held back, once a period has passed since the last line: for a
  // timer or an event of another kind, so that a burst that stops is still
  // told of.
  std::optional<Held> due(Clock::time_point now);

  // Whatever is held back, at once: for the end of what repeats.
  std::optional<Held> drain(Clock::time_point now);

 private:
  std::optional<Held> take(Clock::time_point now);

  const Clock::duration period_;
  std::mutex mutex_;
  std::optional<Clock::time_point> written_at_;
  std::uint64_t held_ = 0;
  std::string last_;
};

}  // namespace drovik::log

#include "client/pending_blocks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "log/log.h"
#include "pow/found_block.h"

namespace drovik::client {
namespace {

constexpr std::string_view kOtherTip = "the node now builds on another block";
constexpr std::string_view kRunEnded = "the run ended before the node took it";
constexpr std::string_view kNoAnswerAtEnd = "the run ended before the node answered";

}  // namespace

UndeliveredLine::UndeliveredLine(PendingLines lines, std::string_view many,
                                 std::uint32_t in_full, std::shared_ptr<LoopClock> clock)
    : lines_(lines),
      many_(many),
      clock_(clock ? std::move(clock) : steady_loop_clock()),
      line_(log::kRepeatPeriod, in_full) {}

UndeliveredLine::~UndeliveredLine() {
  log::write_held(log::Level::Warn, lines_.target, many_, line_.drain(clock_->now()));
}

void UndeliveredLine::write(std::string_view name) {
  log::write_repeated(line_, clock_->now(), log::Level::Warn, lines_.target, many_, name, [&] {
    log::warn(lines_.target, "{} {} not delivered: the session ended before it was sent",
              lines_.candidate, name);
  });
}

// The submissions under way, and those a close has already named.
struct PendingBlocks::Flights {
  struct Flight {
    std::string hash;
    PendingLines lines;
  };
  std::mutex mutex;
  std::uint64_t last_id = 0;
  std::map<std::uint64_t, Flight> under_way;  // by start, oldest first
  std::set<std::string> named_at_close;
  Notify none_left;
  std::size_t tasks = 0;
  Notify no_tasks;

  void end(std::uint64_t id) {
    bool none = false;
    {
      std::lock_guard lock(mutex);
      none = under_way.erase(id) != 0 && under_way.empty();
    }
    if (none) none_left.notify_all();
  }
};

PendingBlocks::Submission::Submission(Submission&& other) noexcept
    : flights_(std::move(other.flights_)), id_(other.id_) {}

PendingBlocks::Submission& PendingBlocks::Submission::operator=(Submission&& other) noexcept {
  if (this != &other) {
    if (flights_) flights_->end(id_);
    flights_ = std::move(other.flights_);
    id_ = other.id_;
  }
  return *this;
}

PendingBlocks::Submission::~Submission() {
  if (flights_) flights_->end(id_);
}

PendingBlocks::TaskLife::~TaskLife() {
  if (!flights_) return;
  bool none = false;
  {
    std::lock_guard lock(flights_->mutex);
    none = --flights_->tasks == 0;
  }
  if (none) flights_->no_tasks.notify_all();
}

PendingBlocks::PendingBlocks() : PendingBlocks(Limits{}) {}

PendingBlocks::PendingBlocks(Limits limits)
    : limits_(limits),
      given_up_line_(log::kRepeatPeriod, pow::kFoundLinesPerPeriod),
      flights_(std::make_shared<Flights>()) {}

PendingBlocks::~PendingBlocks() {
  std::vector<GivenUp> given_up;
  for (auto& entry : entries_) given_up.push_back({entry.block.hash, std::string(kRunEnded)});
  entries_.clear();
  write(given_up, last_seen_);
  if (lines_) {
    log::write_held(log::Level::Warn, lines_->target,
                    fmt::format("{}s given up", lines_->candidate),
                    given_up_line_.drain(last_seen_));
  }
}

void PendingBlocks::keep(PendingBlock block, LoopClock::Instant now, const PendingLines& lines) {
  keep(std::move(block), now, lines, 1);
}

void PendingBlocks::keep_unsent(PendingBlock block, LoopClock::Instant now,
                                const PendingLines& lines) {
  keep(std::move(block), now, lines, 0);
}

void PendingBlocks::keep(PendingBlock block, LoopClock::Instant now, const PendingLines& lines,
                         unsigned submissions) {
  std::vector<GivenUp> given_up;
  {
    std::lock_guard lock(mutex_);
    lines_ = lines;
    last_seen_ = std::max(last_seen_, now);
    if (closed_) {
      // A block the close named as under way is not named again.
      std::lock_guard flights(flights_->mutex);
      if (flights_->named_at_close.erase(block.hash) == 0)
        given_up.push_back({std::move(block.hash), std::string(kRunEnded)});
    } else {
      expire_locked(now, given_up);
      Entry entry{std::move(block), now, submissions};
      const auto sent = std::find_if(sent_.begin(), sent_.end(),
                                     [&](const Sent& s) { return s.hash == entry.block.hash; });
      if (sent != sent_.end()) {
        entry.first_failed = sent->first_failed;
        entry.submissions = sent->submissions;
        sent_.erase(sent);
      }
      if (entry.submissions >= limits_.submissions) {
        given_up.push_back({std::move(entry.block.hash),
                            fmt::format("{} submissions got no answer", entry.submissions)});
      } else if (now - entry.first_failed >= limits_.age) {
        given_up.push_back({std::move(entry.block.hash),
                            fmt::format("not delivered within {} s", limits_.age.count())});
      } else {
        const bool devfee = pow::is_devfee(entry.block.block);
        entries_.push_back(std::move(entry));
        crowd_out_locked(devfee, given_up);
      }
    }
  }
  write(given_up, now);
}

std::vector<PendingBlock> PendingBlocks::resend(bool devfee, const NodeTip& tip,
                                                LoopClock::Instant now,
                                                Sender<pow::MiningBlock>& submit) {
  std::vector<GivenUp> given_up;
  std::vector<PendingBlock> in_chain;
  std::deque<Entry> due;
  {
    std::lock_guard lock(mutex_);
    last_seen_ = std::max(last_seen_, now);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const std::string& id = it->block.id;
      if (!id.empty() &&
          std::find(tip.builds_on.begin(), tip.builds_on.end(), id) != tip.builds_on.end()) {
        in_chain.push_back(std::move(it->block));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    expire_locked(now, given_up);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pow::is_devfee(it->block.block) != devfee) {
        ++it;
        continue;
      }
      if (it->block.parent == tip.parent) {
        due.push_back(std::move(*it));
      } else {
        given_up.push_back({std::move(it->block.hash), std::string(kOtherTip)});
      }
      it = entries_.erase(it);
    }
  }
  write(given_up, now);

  while (!due.empty()) {
    Entry& entry = due.front();
    // Recorded before the block goes: a submit task that gets no answer and
    // keeps it at once must find the record.
    {
      std::lock_guard lock(mutex_);
      sent_.push_back({entry.block.hash, entry.first_failed, entry.submissions + 1});
    }
    auto sent = submit.try_send(std::move(entry.block.block));
    if (sent.item) {
      entry.block.block = std::move(*sent.item);
      std::lock_guard lock(mutex_);
      const auto record = std::find_if(sent_.rbegin(), sent_.rend(),
                                       [&](const Sent& s) { return s.hash == entry.block.hash; });
      if (record != sent_.rend()) sent_.erase(std::next(record).base());
      break;
    }
    due.pop_front();
    std::lock_guard lock(mutex_);
    // Only blocks that can still be kept are remembered.
    while (sent_.size() > 2 * limits_.entries) sent_.pop_front();
  }
  if (due.empty()) return in_chain;
  given_up.clear();
  {
    // No room now: they wait, ahead of anything kept meanwhile.
    std::lock_guard lock(mutex_);
    entries_.insert(entries_.begin(), std::make_move_iterator(due.begin()),
                    std::make_move_iterator(due.end()));
    crowd_out_locked(devfee, given_up);
  }
  write(given_up, now);
  return in_chain;
}

bool PendingBlocks::answered(std::string_view hash) {
  std::lock_guard lock(mutex_);
  const auto sent =
      std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.hash == hash; });
  if (sent == sent_.end()) return false;
  // Sent once before this submission: that one may have reached the node.
  const bool sent_before = sent->submissions > 1;
  sent_.erase(sent);
  return sent_before;
}

void PendingBlocks::give_up(std::string hash, std::string_view reason, LoopClock::Instant now,
                            const PendingLines& lines) {
  {
    std::lock_guard lock(mutex_);
    lines_ = lines;
    last_seen_ = std::max(last_seen_, now);
  }
  write({{std::move(hash), std::string(reason)}}, now);
}

std::size_t PendingBlocks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

PendingBlocks::Submission PendingBlocks::submitting(std::string hash, const PendingLines& lines) {
  std::lock_guard lock(flights_->mutex);
  const std::uint64_t id = ++flights_->last_id;
  flights_->under_way.emplace(id, Flights::Flight{std::move(hash), lines});
  return Submission(flights_, id);
}

std::vector<std::string> PendingBlocks::under_way() const {
  std::vector<std::string> names;
  std::lock_guard lock(flights_->mutex);
  for (const auto& [id, flight] : flights_->under_way)
    names.push_back(fmt::format("{} {}", flight.lines.candidate, flight.hash));
  return names;
}

Notify::Wait PendingBlocks::begin_answers_wait() {
  return flights_->none_left.begin_wait();
}

PendingBlocks::TaskLife PendingBlocks::submit_task() {
  std::lock_guard lock(flights_->mutex);
  ++flights_->tasks;
  return TaskLife(flights_);
}

std::size_t PendingBlocks::submit_tasks() const {
  std::lock_guard lock(flights_->mutex);
  return flights_->tasks;
}

Notify::Wait PendingBlocks::begin_tasks_wait() {
  return flights_->no_tasks.begin_wait();
}

void PendingBlocks::close(LoopClock::Instant now) {
  std::vector<GivenUp> given_up;
  std::vector<std::pair<std::string, PendingLines>> unanswered;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    last_seen_ = std::max(last_seen_, now);
    for (auto& entry : entries_) given_up.push_back({entry.block.hash, std::string(kRunEnded)});
    entries_.clear();
    sent_.clear();
    std::lock_guard flights(flights_->mutex);
    for (const auto& [id, flight] : flights_->under_way) {
      unanswered.emplace_back(flight.hash, flight.lines);
      flights_->named_at_close.insert(flight.hash);
    }
  }
  write(given_up, now);
  for (auto& [hash, lines] : unanswered) give_up(std::move(hash), kNoAnswerAtEnd, now, lines);
  closing_.notify_all();
}

bool PendingBlocks::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Notify::Wait PendingBlocks::begin_close_wait() {
  return closing_.begin_wait();
}

void PendingBlocks::expire_locked(LoopClock::Instant now, std::vector<GivenUp>& given_up) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->first_failed < limits_.age) {
      ++it;
      continue;
    }
    given_up.push_back(
        {std::move(it->block.hash), fmt::format("not delivered within {} s", limits_.age.count())});
    it = entries_.erase(it);
  }
  std::erase_if(sent_, [&](const Sent& s) { return now - s.first_failed >= limits_.age; });
}

void PendingBlocks::crowd_out_locked(bool devfee, std::vector<GivenUp>& given_up) {
  const auto of_mark = [devfee](const Entry& e) { return pow::is_devfee(e.block.block) == devfee; };
  auto count = static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), of_mark));
  while (count > limits_.entries) {
    // A block never sent goes first: one whose answer was lost may be in
    // the node's chain already, and sent again it is found.
    auto out = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return of_mark(e) && e.submissions == 0; });
    if (out == entries_.end()) out = std::find_if(entries_.begin(), entries_.end(), of_mark);
    given_up.push_back(
        {std::move(out->block.hash),
         fmt::format("more than {} block candidates wait for the node", limits_.entries)});
    entries_.erase(out);
    --count;
  }
}

void PendingBlocks::write(const std::vector<GivenUp>& given_up, LoopClock::Instant now) {
  std::optional<PendingLines> lines;
  {
    std::lock_guard lock(mutex_);
    lines = lines_;
  }
  if (!lines) return;  // nothing was ever kept
  const std::string what = fmt::format("{}s given up", lines->candidate);
  for (const auto& block : given_up) {
    const std::string detail = fmt::format("{}: {}", block.hash, block.reason);
    log::write_repeated(given_up_line_, now, log::Level::Warn, lines->target, what, detail, [&] {
      log::warn(lines->target, "{} {} given up: {}", lines->candidate, block.hash, block.reason);
    });
  }
  log::write_held(log::Level::Warn, lines->target, what, given_up_line_.due(now));
}

}  // namespace drovik::client

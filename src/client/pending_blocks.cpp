#include "client/pending_blocks.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "pow/found_block.h"

namespace drovik::client {
namespace {

constexpr std::string_view kOtherTip = "the node now builds on another block";
constexpr std::string_view kRunEnded = "the run ended before the node took it";

}  // namespace

PendingBlocks::PendingBlocks() : PendingBlocks(Limits{}) {}

PendingBlocks::PendingBlocks(Limits limits)
    : limits_(limits), given_up_line_(log::kRepeatPeriod, pow::kFoundLinesPerPeriod) {}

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
  std::vector<GivenUp> given_up;
  {
    std::lock_guard lock(mutex_);
    lines_ = lines;
    last_seen_ = std::max(last_seen_, now);
    expire_locked(now, given_up);
    Entry entry{std::move(block), now, 1};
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
      entries_.push_back(std::move(entry));
      crowd_out_locked(given_up);
    }
  }
  write(given_up, now);
}

void PendingBlocks::resend(bool devfee, std::string_view tip, LoopClock::Instant now,
                           Sender<pow::MiningBlock>& submit) {
  std::vector<GivenUp> given_up;
  std::deque<Entry> due;
  {
    std::lock_guard lock(mutex_);
    last_seen_ = std::max(last_seen_, now);
    expire_locked(now, given_up);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pow::is_devfee(it->block.block) != devfee) {
        ++it;
        continue;
      }
      if (it->block.parent == tip) {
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
    const Sent record{entry.block.hash, entry.first_failed, entry.submissions + 1};
    auto sent = submit.try_send(std::move(entry.block.block));
    if (sent.item) {
      entry.block.block = std::move(*sent.item);
      break;
    }
    due.pop_front();
    std::lock_guard lock(mutex_);
    sent_.push_back(record);
    // Only blocks that can still be kept are remembered.
    while (sent_.size() > limits_.entries) sent_.pop_front();
  }
  if (due.empty()) return;
  given_up.clear();
  {
    // No room now: they wait, ahead of anything kept meanwhile.
    std::lock_guard lock(mutex_);
    entries_.insert(entries_.begin(), std::make_move_iterator(due.begin()),
                    std::make_move_iterator(due.end()));
    crowd_out_locked(given_up);
  }
  write(given_up, now);
}

std::size_t PendingBlocks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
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

void PendingBlocks::crowd_out_locked(std::vector<GivenUp>& given_up) {
  while (entries_.size() > limits_.entries) {
    given_up.push_back(
        {std::move(entries_.front().block.hash),
         fmt::format("more than {} block candidates wait for the node", limits_.entries)});
    entries_.pop_front();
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

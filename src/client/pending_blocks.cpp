/*
 * Moves unanswered blocks between two lists under one mutex. `keep` puts a block in `entries_`,
 * `saw_tip` marks it due and wakes the submit tasks, and `take_due` moves it out, leaving a record
 * in `sent_` that the next `keep` or `answered` consumes. Submissions, busy stretches and task
 * lives are counted in a shared `Flights` with its own mutex; where both locks are held, the
 * store's is taken first. Give-ups are collected under the lock and logged after it is released.
 * `SubmitQueue` merges due blocks with the channel's finds.
 */
#include "client/pending_blocks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "common/receive_or.h"
#include "log/log.h"
#include "pow/found_block.h"

namespace drovik::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kOtherTip = "the node now builds on another block";
constexpr std::string_view kRunEnded = "the run ended before the node took it";
constexpr std::string_view kNoAnswerAtEnd = "the run ended before the node answered";
// Records of blocks handed out again, beyond which the oldest go: a stream
// may have many submissions awaiting their answers.
constexpr std::size_t kSentRecordsPerEntry = 16;

// Why a block left at the end is given up: one that was sent may be in the
// node's chain.
std::string_view run_ended(unsigned submissions) {
  return submissions == 0 ? kRunEnded : kNoAnswerAtEnd;
}

}  // namespace

std::string tip_left_reason(std::string_view answer) {
  return fmt::format("{}; sent once more, the node answered: {}", kOtherTip, answer);
}

UndeliveredLine::UndeliveredLine(PendingLines lines, std::string_view many, std::uint32_t in_full,
                                 std::shared_ptr<LoopClock> clock)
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

// The submissions under way, the submit tasks busy between them, and the
// submissions a close has already named.
struct PendingBlocks::Flights {
  struct Flight {
    std::string hash;
    PendingLines lines;
  };
  std::mutex mutex;
  std::uint64_t last_id = 0;
  std::map<std::uint64_t, Flight> under_way;  // by start, oldest first
  std::size_t busy = 0;
  // Filled by `close`; `keep` and `give_up` take a hash out again, so each entry holds back one
  // later line for its block.
  std::set<std::string> named_at_close;
  Notify none_left;
  std::size_t tasks = 0;
  Notify no_tasks;

  // Notifies on the change to nothing left. With two submissions under way and no task busy, the
  // first end leaves one and stays silent, the second wakes the waiters; with a task still busy
  // the notice is left to `idle`.
  void end(std::uint64_t id) {
    bool none = false;
    {
      std::lock_guard lock(mutex);
      none = under_way.erase(id) != 0 && under_way.empty() && busy == 0;
    }
    if (none) none_left.notify_all();
  }

  void idle() {
    bool none = false;
    {
      std::lock_guard lock(mutex);
      none = --busy == 0 && under_way.empty();
    }
    if (none) none_left.notify_all();
  }
};

// The moved-from shared pointer is null, so the source's destructor ends nothing and the id is
// ended once.
PendingBlocks::Submission::Submission(Submission&& other) noexcept
    : flights_(std::move(other.flights_)), id_(other.id_) {}

PendingBlocks::Submission& PendingBlocks::Submission::operator=(Submission&& other) noexcept {
  if (this != &other) {
    // The submission held so far ends here; otherwise its id would stay in `under_way` and
    // `awaiting_answers` would remain true.
    if (flights_) flights_->end(id_);
    flights_ = std::move(other.flights_);
    id_ = other.id_;
  }
  return *this;
}

PendingBlocks::Submission::~Submission() {
  if (flights_) flights_->end(id_);
}

PendingBlocks::Busy::~Busy() {
  if (flights_) flights_->idle();
}

// A default-made or moved-from life counts for nothing. The token shares ownership of the
// counters, so it may end after the store is gone.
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

// No clock is at hand here, so the lines are timed by the latest instant a caller passed in. After
// a `close` the entries are already empty and no block is named twice.
PendingBlocks::~PendingBlocks() {
  std::vector<GivenUp> given_up;
  for (auto& entry : entries_)
    given_up.push_back({entry.block.hash, std::string(run_ended(entry.submissions))});
  entries_.clear();
  write(given_up, last_seen_);
  if (lines_) {
    log::write_held(log::Level::Warn, lines_->target,
                    fmt::format("{}s given up", lines_->candidate),
                    given_up_line_.drain(last_seen_));
  }
}

void PendingBlocks::keep(PendingBlock block, LoopClock::Instant now, const PendingLines& lines,
                         std::string_view no_answer) {
  // The 1 counts the submission that has just failed; `keep_unsent` passes 0.
  keep(std::move(block), now, lines, 1, no_answer);
}

void PendingBlocks::keep_unsent(PendingBlock block, LoopClock::Instant now,
                                const PendingLines& lines) {
  keep(std::move(block), now, lines, 0, {});
}

void PendingBlocks::keep(PendingBlock block, LoopClock::Instant now, const PendingLines& lines,
                         unsigned submissions, std::string_view no_answer) {
  std::vector<GivenUp> given_up;
  {
    std::lock_guard lock(mutex_);
    lines_ = lines;
    // Tasks may deliver their instants out of order, so the latest one is kept and never goes
    // back.
    last_seen_ = std::max(last_seen_, now);
    if (closed_) {
      // A block the close named as under way is not named again.
      std::lock_guard flights(flights_->mutex);
      if (flights_->named_at_close.erase(block.hash) == 0)
        given_up.push_back({std::move(block.hash), std::string(run_ended(submissions))});
    } else {
      expire_locked(now, given_up);
      Entry entry{std::move(block), now, submissions};
      bool tip_left = false;
      const auto sent = std::find_if(sent_.begin(), sent_.end(),
                                     [&](const Sent& s) { return s.hash == entry.block.hash; });
      if (sent != sent_.end()) {
        // The age runs from the first failure, not from this one, so sending a block again does
        // not extend its stay.
        entry.first_failed = sent->first_failed;
        // Handed out but never sent: that submission did not happen.
        entry.submissions = sent->submissions - (submissions == 0 ? 1 : 0);
        // The last try is used up only if it was really sent. A block handed out but unsent goes
        // back to plain waiting, and the next tip decides on it anew.
        tip_left = sent->tip_left && submissions != 0;
        sent_.erase(sent);
      }
      if (tip_left) {
        given_up.push_back(
            {std::move(entry.block.hash),
             fmt::format("{}; sent once more, it got no answer: {}", kOtherTip, no_answer)});
      } else if (entry.submissions >= limits_.submissions) {
        // With the default limit of 3, the first keep stores 1, `take_due` records 2 and the next
        // failure brings 2 back; the following round records 3, and its failure ends here because
        // 3 >= 3.
        given_up.push_back({std::move(entry.block.hash),
                            fmt::format("{} submissions got no answer", entry.submissions)});
      } else if (now - entry.first_failed >= limits_.age) {
        given_up.push_back({std::move(entry.block.hash),
                            fmt::format("not delivered within {} s", limits_.age.count())});
      } else {
        // Read before the move on the next line empties the entry.
        const bool devfee = pow::is_devfee(entry.block.block);
        entries_.push_back(std::move(entry));
        crowd_out_locked(devfee, given_up);
      }
    }
  }
  // `write` locks `mutex_` itself, and the mutex is not recursive, so the scope above must have
  // ended.
  write(given_up, now);
}

std::vector<PendingBlock> PendingBlocks::saw_tip(bool devfee, const NodeTip& tip,
                                                 LoopClock::Instant now) {
  std::vector<GivenUp> given_up;
  std::vector<PendingBlock> in_chain;
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    last_seen_ = std::max(last_seen_, now);
    // This pass comes before the age check, so a block that is in the chain is returned as found
    // even when it is past its age limit.
    for (auto it = entries_.begin(); it != entries_.end();) {
      const std::string& id = it->block.id;
      // An empty id means the client cannot tell, so it must not match anything in `builds_on`.
      if (!id.empty() &&
          std::find(tip.builds_on.begin(), tip.builds_on.end(), id) != tip.builds_on.end()) {
        in_chain.push_back(std::move(it->block));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    expire_locked(now, given_up);
    // Blocks already due are judged again at each tip, so both flags follow the latest one.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pow::is_devfee(it->block.block) != devfee) {
        ++it;
        continue;
      }
      if (it->block.parent == tip.parent) {
        it->due = true;
        // The node may come back to a tip it had left; the block is then an ordinary resend again,
        // not a last try.
        it->tip_left = false;
      } else if (it->submissions != 0) {
        // The node may have taken it and built on beyond it: once more, to
        // hear it say so.
        it->due = true;
        it->tip_left = true;
      } else {
        // It was never sent, so it cannot lie beneath the new tip and there is nothing to ask the
        // node.
        given_up.push_back({std::move(it->block.hash), std::string(kOtherTip)});
        it = entries_.erase(it);
        continue;
      }
      due = true;
      ++it;
    }
  }
  write(given_up, now);
  // Notified after the lock is released, with the flags already set, so a woken task finds its
  // block in `take_due`.
  if (due) due_.notify_all();
  return in_chain;
}

std::optional<pow::MiningBlock> PendingBlocks::take_due(bool devfee) {
  // Lookup, record and removal share one lock, so two tasks cannot take the same block. With the
  // default 4 entries, 16 * 4 = 64 records fit; a block whose record was dropped counts as new
  // when kept again.
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.due && pow::is_devfee(e.block.block) == devfee;
  });
  if (it == entries_.end()) return std::nullopt;
  // Recorded before the block goes: a submit task that gets no answer and
  // keeps it at once must find the record.
  sent_.push_back({it->block.hash, it->first_failed, it->submissions + 1, it->tip_left});
  while (sent_.size() > kSentRecordsPerEntry * limits_.entries) sent_.pop_front();
  // The block is moved out before the erase destroys its entry; the record above has copied the
  // hash.
  std::optional<pow::MiningBlock> block(std::move(it->block.block));
  entries_.erase(it);
  return block;
}

Notify::Wait PendingBlocks::begin_due_wait() {
  return due_.begin_wait();
}

PendingBlocks::Resent PendingBlocks::answered(std::string_view hash) {
  std::lock_guard lock(mutex_);
  const auto sent =
      std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.hash == hash; });
  // A find straight from the channel has no record and yields both flags false. A block kept
  // unsent has 0 submissions and is recorded with 1, so it was not sent before; one that failed
  // once is recorded with 2, so it was.
  if (sent == sent_.end()) return {};
  // Sent once before this submission: that one may have reached the node.
  const Resent resent{sent->submissions > 1, sent->tip_left};
  sent_.erase(sent);
  return resent;
}

void PendingBlocks::give_up(std::string hash, std::string_view reason, LoopClock::Instant now,
                            const PendingLines& lines) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      std::lock_guard flights(flights_->mutex);
      // Taking the name out uses it up: the close's line stands for this block, and a later
      // give-up of the same hash would be written.
      if (flights_->named_at_close.erase(hash) != 0) return;
    }
  }
  write_one(std::move(hash), reason, now, lines);
}

void PendingBlocks::write_one(std::string hash, std::string_view reason, LoopClock::Instant now,
                              const PendingLines& lines) {
  {
    std::lock_guard lock(mutex_);
    // Set before `write`, which logs nothing while `lines_` is empty, as it is when no block was
    // ever kept.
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
  // The flight carries its own line texts, since `close` may have to name it when the store has
  // kept no block and `lines_` is empty.
  flights_->under_way.emplace(id, Flights::Flight{std::move(hash), lines});
  return Submission(flights_, id);
}

PendingBlocks::Busy PendingBlocks::busy() {
  std::lock_guard lock(flights_->mutex);
  // A count, not a flag, because several submit tasks can share the store, such as both clients of
  // a dev fee wrapper.
  ++flights_->busy;
  return Busy(flights_);
}

// The two locks are taken one after the other: nesting them in this order would invert the order
// in `keep` and `close` and could deadlock. A block moving from due to under way in between can be
// missed, so the list is for display.
std::vector<std::string> PendingBlocks::under_way() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(flights_->mutex);
    for (const auto& [id, flight] : flights_->under_way)
      names.push_back(fmt::format("{} {}", flight.lines.candidate, flight.hash));
  }
  std::lock_guard lock(mutex_);
  if (!lines_) return names;
  for (const auto& entry : entries_) {
    if (entry.due) names.push_back(fmt::format("{} {}", lines_->candidate, entry.block.hash));
  }
  return names;
}

bool PendingBlocks::awaiting_answers() const {
  std::lock_guard lock(flights_->mutex);
  return !flights_->under_way.empty() || flights_->busy != 0;
}

// The notice comes on the change to nothing left, so a wait begun when nothing is under way has no
// such change to see until further work ends.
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

// Marking the store closed, emptying it and noting the flights happen under both locks. A
// concurrent `keep` therefore either lands in `entries_` before this and is given up here, or sees
// the store closed and the names complete.
void PendingBlocks::close(LoopClock::Instant now) {
  std::vector<GivenUp> given_up;
  std::vector<std::pair<std::string, PendingLines>> unanswered;
  {
    std::lock_guard lock(mutex_);
    // A second close writes nothing and notifies nobody.
    if (closed_) return;
    closed_ = true;
    last_seen_ = std::max(last_seen_, now);
    for (auto& entry : entries_)
      given_up.push_back({entry.block.hash, std::string(run_ended(entry.submissions))});
    entries_.clear();
    sent_.clear();
    std::lock_guard flights(flights_->mutex);
    for (const auto& [id, flight] : flights_->under_way) {
      unanswered.emplace_back(flight.hash, flight.lines);
      flights_->named_at_close.insert(flight.hash);
    }
  }
  write(given_up, now);
  // These blocks are still held by their submit tasks, so they are named from the copies made
  // under the lock.
  for (auto& [hash, lines] : unanswered) write_one(std::move(hash), kNoAnswerAtEnd, now, lines);
  // Comes last, so tasks that wake find `closed` true and the lines of the close already written.
  closing_.notify_all();
}

bool PendingBlocks::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Notify::Wait PendingBlocks::begin_close_wait() {
  return closing_.begin_wait();
}

// The caller holds `mutex_`. The limit itself counts as expired: with the default 300 s, a block
// first kept 299 s ago stays and one kept 300 s ago goes.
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

// The caller holds `mutex_` and has just added a block, which may itself be the one to go: with
// the default limit of 4 and four sent blocks waiting, a fifth that was never sent is given up at
// once. Blocks of the other mark are neither counted nor removed.
void PendingBlocks::crowd_out_locked(bool devfee, std::vector<GivenUp>& given_up) {
  const auto of_mark = [devfee](const Entry& e) { return pow::is_devfee(e.block.block) == devfee; };
  auto count = static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), of_mark));
  while (count > limits_.entries) {
    // A block never sent goes first: one whose answer was lost may be in
    // the node's chain already, and sent again it is found. Then one whose
    // tip the node left, which is sent only once more.
    auto out = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return of_mark(e) && e.submissions == 0; });
    if (out == entries_.end()) {
      out = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return of_mark(e) && e.tip_left; });
    }
    // This search cannot fail: `count` is above the limit, so at least one block of the mark is
    // left and `out` is valid below.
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
    // Copied so that the logging below runs without the lock.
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
  // Reached with an empty list too, so calls that give up nothing still let a held count be
  // written when it is due.
  log::write_held(log::Level::Warn, lines->target, what, given_up_line_.due(now));
}

namespace {

// Completes at `due`, or at `closing` when there is one.
asio::awaitable<void> due_or_closed(Notify::Wait& due, Notify::Wait* closing) {
  using namespace asio::experimental::awaitable_operators;
  if (closing == nullptr) {
    co_await due.wait();
    co_return;
  }
  auto due_wait = due.wait();
  auto close_wait = closing->wait();
  // The operator completes with the first wait to finish and cancels the other, so neither
  // outlives this coroutine.
  auto either = std::move(due_wait) || std::move(close_wait);
  co_await std::move(either);
}

}  // namespace

SubmitQueue::SubmitQueue(Receiver<pow::MiningBlock>& found, PendingBlocks* store, bool devfee)
    : found_(found), store_(store), devfee_(devfee) {}

std::optional<pow::MiningBlock> SubmitQueue::try_find() {
  // The held find left the channel earlier, so it precedes what is still there. The exchange
  // leaves `held_` empty, which a plain move from the optional would not.
  if (held_) return std::exchange(held_, std::nullopt);
  return found_.try_receive();
}

asio::awaitable<std::optional<pow::MiningBlock>> SubmitQueue::next(Notify::Wait* closing,
                                                                   bool& closed) {
  // Without a store there is nothing to resend or to close: `closing` is ignored and `closed`
  // stays as the caller set it.
  if (store_ == nullptr) co_return co_await found_.async_receive();
  for (;;) {
    // Checked before a block is taken, so none is taken up after the close; a find in `held_`
    // stays there for `try_find`.
    if (closing != nullptr && closing->notified()) {
      closed = true;
      busy_.reset();
      co_return std::nullopt;
    }
    auto due = store_->begin_due_wait();  // begun before the store is read
    auto block = store_->take_due(devfee_);
    if (!block && held_) block = std::exchange(held_, std::nullopt);
    if (!block) {
      // Polling tells an empty channel from a closed one. Closed ends the queue, as the due and
      // held blocks were tried just before.
      auto polled = found_.poll();
      if (polled.status == RecvStatus::Closed) {
        busy_.reset();
        co_return std::nullopt;
      }
      block = std::move(polled.item);
    }
    if (block) {
      // The mark is kept over successive calls and set once per stretch, so the gap between two
      // submissions still counts as busy.
      if (!busy_) busy_.emplace(store_->busy());
      co_return block;
    }
    // Nothing to send: a stop need not wait for this task.
    busy_.reset();
    const auto executor = co_await asio::this_coro::executor;
    // Deferred, so the wait does not start here but when `receive_or` launches it.
    auto notice = asio::co_spawn(executor, due_or_closed(due, closing), asio::deferred);
    auto raced = co_await receive_or(found_, std::move(notice));
    // The outer optional says that the channel's side finished, the inner one that it brought a
    // block. A closed channel gives an empty inner one and goes round again.
    if (raced.received && *raced.received) {
      // A block that became due meanwhile still goes first.
      held_ = std::move(*raced.received);
    } else if (!raced.received && !raced.other_done) {
      // Neither side finished, so the wait itself was cancelled; throwing ends the task's loop
      // where another round would wait again.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    // Otherwise a block is due, the store closed, or the channel did, which
    // still lets the due blocks go first.
  }
}

}  // namespace drovik::client

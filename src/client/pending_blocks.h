// Found blocks that have not reached the node yet: those whose submission
// got no answer (no connection, a reset, the time limit, a stream that broke
// first) and those the session's end left unsent, kept beyond the session
// that found them: a node that went away often comes back on the same tip,
// and the block is still good then. Also what a stop tells of them.
//
// One store serves every session of one node, so the client loop owns it and
// session dispatch hands it to each node client it builds (and to both
// clients of a dev fee wrapper, which share it by their session mark). A
// submit task keeps a block with `keep`; a session that learned the node's
// tip calls `saw_tip`, which makes every block of its own mark built on that
// tip due to go again, and returns the kept blocks the tip itself names: the
// node has them in its chain, so they are found. A block sent before whose
// tip the node has left may lie beneath the new tip: it is due once more,
// and unless the node answers that it has it, it is given up with the
// node's answer. The submit tasks take due blocks (`take_due`, through
// `SubmitQueue`) ahead of new finds. A block sent again that once more
// gets no answer is kept again with its count; none is kept longer than the
// age limit or sent more often than the submission limit, and no more than
// the entry limit of each session mark wait. Each block given up gets one
// WARN line (the first few of a period, then one line with a count), and so
// does each block still waiting when the store closes or goes (the end of
// the run).
//
// A block sent again may have reached the node the first time, its answer
// cut: `answered` tells the submit task so, and a node's "already have it"
// then means found.
//
// At a stop the client loop names what is still under way (`Submission`s),
// waits a little for the node's answers while a submission is under way or
// a submit task has more to send (`Busy`), and closes the store: what is
// kept or still under way is given up with its line, and every block kept
// later is given up at once. The submit tasks (`submit_task`) then stop
// waiting for the node and give up what they still hold; the loop waits for
// their end.
//
// Thread-safe: every call takes the store's lock for its own length only and
// neither logs nor sends while holding it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/loop_clock.h"
#include "common/notify.h"
#include "log/repeated_line.h"
#include "pow/mining_block.h"

namespace drovik::client {

// How one kind of node client names its candidates in lines. Both texts must
// outlive the store (literals).
struct PendingLines {
  std::string_view target;     // the log target
  std::string_view candidate;  // "CapStash block candidate"
};

// Found blocks the session's end left unsent that no store keeps: a WARN
// "<candidate> <name> not delivered: the session ended before it was sent",
// the first `in_full` of a period in full, the rest counted in `many` lines;
// the count held back is written when it goes. Thread-safe: workers hand
// such blocks over.
class UndeliveredLine {
 public:
  // `many` must outlive it (a literal); no clock: the steady clock.
  UndeliveredLine(PendingLines lines, std::string_view many, std::uint32_t in_full = 1,
                  std::shared_ptr<LoopClock> clock = nullptr);
  ~UndeliveredLine();
  UndeliveredLine(const UndeliveredLine&) = delete;
  UndeliveredLine& operator=(const UndeliveredLine&) = delete;

  void write(std::string_view name);

 private:
  PendingLines lines_;
  std::string_view many_;
  std::shared_ptr<LoopClock> clock_;
  log::RepeatedLine line_;
};

// A block that has not reached the node.
struct PendingBlock {
  pow::MiningBlock block;
  std::string parent;  // the tip it builds on, as its client names tips
  std::string hash;    // names it in lines; differs between blocks
  // Its own hash as the node's templates name the blocks they build on;
  // empty when its client cannot tell.
  std::string id;
};

// What a session learned of the node: the tip its template builds on, as its
// client names tips, and the blocks that template builds on directly.
struct NodeTip {
  std::string_view parent;
  std::span<const std::string> builds_on;
};

class PendingBlocks {
 public:
  struct Limits {
    std::size_t entries = 4;        // of each session mark
    std::chrono::seconds age{300};  // since it was first kept
    unsigned submissions = 3;       // in all, the first one included
  };
  // What the store knew of a block the node answered on.
  struct Resent {
    // Handed out again after a submission that got no answer: that one may
    // have reached the node.
    bool sent_before = false;
    // Sent once more after the node's tip left it: given up unless the node
    // has it.
    bool tip_left = false;
  };

  PendingBlocks();
  explicit PendingBlocks(Limits limits);
  ~PendingBlocks();
  PendingBlocks(const PendingBlocks&) = delete;
  PendingBlocks& operator=(const PendingBlocks&) = delete;

  // Keeps `block`, whose submission at `now` got no answer (`no_answer`
  // says why, as lines show it); a block this store handed out again goes on
  // with its first time and its count, and one it handed out after its tip
  // left is given up with that reason. Once the store is closed, gives it up
  // at once.
  void keep(PendingBlock block, LoopClock::Instant now, const PendingLines& lines,
            std::string_view no_answer);
  // The same for a block never sent (the session ended while it waited for
  // the submit channel): all its submissions are still ahead of it.
  void keep_unsent(PendingBlock block, LoopClock::Instant now, const PendingLines& lines);

  // A session of `devfee`'s mark sees the node's `tip`. Every waiting block
  // the tip builds on directly is taken out and returned, whatever its mark:
  // the node has it. Every other waiting block of that mark built on
  // `tip.parent` is due to go again; so is, once more, one sent before whose
  // tip the node has left; one never sent whose tip the node left is given
  // up. Blocks past the age limit are given up whatever their mark.
  std::vector<PendingBlock> saw_tip(bool devfee, const NodeTip& tip, LoopClock::Instant now);

  // The oldest block of `devfee`'s mark due to go again, taken out and
  // recorded as handed out (its submissions go on counting); nullopt when
  // none is due.
  std::optional<pow::MiningBlock> take_due(bool devfee);
  // Completes at the next `saw_tip` that makes a block due (begun before
  // `take_due` is called).
  Notify::Wait begin_due_wait();

  // The node answered the block named `hash`: what this store knew of it.
  // Forgets the block either way.
  Resent answered(std::string_view hash);

  // Gives up a block that cannot be kept, with the store's line; quietly
  // when the close named it already.
  void give_up(std::string hash, std::string_view reason, LoopClock::Instant now,
               const PendingLines& lines);

  // Blocks waiting now, due or not.
  std::size_t size() const;

  struct Flights;
  // One block's submission, from the moment its submit task sends it until
  // the node's verdict or its keeping: a stop names it and waits for it.
  // Ends when destroyed.
  class Submission {
   public:
    Submission() = default;
    Submission(Submission&& other) noexcept;
    Submission& operator=(Submission&& other) noexcept;
    ~Submission();

   private:
    friend class PendingBlocks;
    Submission(std::shared_ptr<Flights> flights, std::uint64_t id)
        : flights_(std::move(flights)), id_(id) {}
    std::shared_ptr<Flights> flights_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Submission submitting(std::string hash, const PendingLines& lines);

  // A submit task's stretch of work, from the block it takes up until it
  // waits with nothing to send: a stop's wait for answers holds through the
  // moments between one submission and the next. Ends when destroyed.
  class Busy {
   public:
    Busy(Busy&& other) noexcept : flights_(std::move(other.flights_)) {}
    Busy& operator=(Busy&&) = delete;
    ~Busy();

   private:
    friend class PendingBlocks;
    explicit Busy(std::shared_ptr<Flights> flights) : flights_(std::move(flights)) {}
    std::shared_ptr<Flights> flights_;
  };
  [[nodiscard]] Busy busy();

  // The submissions under way, as lines name them ("CapStash block candidate
  // H"), oldest first, then the blocks due to go again.
  std::vector<std::string> under_way() const;
  // Whether a submission is under way or a submit task busy.
  bool awaiting_answers() const;
  // Completes once no submission is under way and no submit task busy, when
  // begun while either is.
  Notify::Wait begin_answers_wait();

  // A submit task's life, from its start to its end: after the close the
  // stop waits for the tasks to give up what they still hold. Ends when
  // destroyed.
  class TaskLife {
   public:
    TaskLife() = default;
    TaskLife(TaskLife&& other) noexcept : flights_(std::move(other.flights_)) {}
    TaskLife& operator=(TaskLife&&) = delete;
    ~TaskLife();

   private:
    friend class PendingBlocks;
    explicit TaskLife(std::shared_ptr<Flights> flights) : flights_(std::move(flights)) {}
    std::shared_ptr<Flights> flights_;
  };
  [[nodiscard]] TaskLife submit_task();
  // Submit tasks running now.
  std::size_t submit_tasks() const;
  // Completes once no submit task runs, when begun while one does.
  Notify::Wait begin_tasks_wait();

  // The run is ending: every block waiting and every submission under way is
  // given up with its line, and from now on every block kept is given up at
  // once. Submit tasks watch for it (`begin_close_wait`, `closed`) and stop
  // waiting for the node.
  void close(LoopClock::Instant now);
  bool closed() const;
  // Completes at `close` (begun before it).
  Notify::Wait begin_close_wait();

 private:
  struct Entry {
    PendingBlock block;
    LoopClock::Instant first_failed{};
    unsigned submissions = 1;
    bool due = false;       // a submit task of its mark takes it
    bool tip_left = false;  // due once more, after the node's tip left it
  };
  // A block handed out again: kept again under its hash, it goes on counting.
  struct Sent {
    std::string hash;
    LoopClock::Instant first_failed{};
    unsigned submissions = 1;  // this one included
    bool tip_left = false;
  };
  struct GivenUp {
    std::string hash;
    std::string reason;
  };

  void keep(PendingBlock block, LoopClock::Instant now, const PendingLines& lines,
            unsigned submissions, std::string_view no_answer);
  // Moves entries past the age limit into `given_up`; drops old records.
  void expire_locked(LoopClock::Instant now, std::vector<GivenUp>& given_up);
  // Moves entries of `devfee`'s mark past the entry limit into `given_up`:
  // the oldest never sent first, then the oldest whose tip the node left,
  // then the oldest.
  void crowd_out_locked(bool devfee, std::vector<GivenUp>& given_up);
  void write(const std::vector<GivenUp>& given_up, LoopClock::Instant now);
  void write_one(std::string hash, std::string_view reason, LoopClock::Instant now,
                 const PendingLines& lines);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
  std::deque<Sent> sent_;
  std::optional<PendingLines> lines_;  // of the last block kept
  LoopClock::Instant last_seen_{};
  bool closed_ = false;
  log::RepeatedLine given_up_line_;
  std::shared_ptr<Flights> flights_;
  Notify closing_;
  Notify due_;
};

// The reason a block sent once more after the node's tip left it is given
// up with: the node's answer (or why there was none) as lines show it.
std::string tip_left_reason(std::string_view answer);

// The blocks one submit task sends, in their order: with a store, the
// store's blocks of the task's mark due to go again ahead of the channel's
// finds. Used by that task alone.
class SubmitQueue {
 public:
  // `store` may be null: the channel's finds alone.
  SubmitQueue(Receiver<pow::MiningBlock>& found, PendingBlocks* store, bool devfee);

  // The next block: a due block, else the next find, waiting for whichever
  // comes first; the task is busy (`PendingBlocks::Busy`) from the block it
  // takes up until it waits with nothing to send. With `closing`, the wait
  // also ends when the store closes, setting `closed`. nullopt once the
  // channel is closed and drained and no block of the mark is due, or when
  // the store closed.
  boost::asio::awaitable<std::optional<pow::MiningBlock>> next(Notify::Wait* closing, bool& closed);
  // A find already there, without waiting; nullopt when none is.
  std::optional<pow::MiningBlock> try_find();

 private:
  Receiver<pow::MiningBlock>& found_;
  PendingBlocks* store_;
  bool devfee_;
  std::optional<PendingBlocks::Busy> busy_;
  // A find that came as a block became due: it goes after the due blocks.
  std::optional<pow::MiningBlock> held_;
};

}  // namespace drovik::client

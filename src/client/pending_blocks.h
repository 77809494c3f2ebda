// Found blocks whose submission got no answer from the node (no connection,
// a reset, the time limit, a stream that broke first), kept beyond the
// session that found them: a node that went away often comes back on the
// same tip, and the block is still good then.
//
// One store serves every session of one node, so the client loop owns it and
// session dispatch hands it to each node client it builds (and to both
// clients of a dev fee wrapper, which share it by their session mark). A
// submit task keeps a block with `keep`; a session that learned the node's
// tip (the block its template builds on) calls `resend`, which hands every
// block of its own mark built on that tip back to its submit path and gives
// up those built on another. A block sent again that once more gets no
// answer is kept again with its count; none is kept longer than the age
// limit or sent more often than the submission limit, and no more than the
// entry limit wait. Each block given up gets one WARN line (the first few of
// a period, then one line with a count), and so does each block still
// waiting when the store goes (the end of the run).
//
// Thread-safe: every call takes the store's lock for its own length only and
// neither logs nor sends while holding it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/loop_clock.h"
#include "log/repeated_line.h"
#include "pow/mining_block.h"

namespace drovik::client {

// How one kind of node client names its candidates in lines. Both texts must
// outlive the store (literals).
struct PendingLines {
  std::string_view target;     // the log target
  std::string_view candidate;  // "CapStash block candidate"
};

// A block whose submission got no answer.
struct PendingBlock {
  pow::MiningBlock block;
  std::string parent;  // the tip it builds on, as its client names tips
  std::string hash;    // names it in lines; differs between blocks
};

class PendingBlocks {
 public:
  struct Limits {
    std::size_t entries = 4;
    std::chrono::seconds age{300};  // since its first submission got no answer
    unsigned submissions = 3;       // in all, the first one included
  };
  PendingBlocks();
  explicit PendingBlocks(Limits limits);
  ~PendingBlocks();
  PendingBlocks(const PendingBlocks&) = delete;
  PendingBlocks& operator=(const PendingBlocks&) = delete;

  // Keeps `block`, whose submission at `now` got no answer; a block this
  // store handed out again goes on with its first time and its count.
  void keep(PendingBlock block, LoopClock::Instant now, const PendingLines& lines);

  // The node shows `tip`: every waiting block of `devfee`'s mark built on it
  // goes into `submit` (the session's found-share channel), oldest first,
  // while it has room (the rest wait for the next call); every one of that
  // mark built on another tip is given up. Blocks past the age limit are
  // given up whatever their mark.
  void resend(bool devfee, std::string_view tip, LoopClock::Instant now,
              Sender<pow::MiningBlock>& submit);

  // Blocks waiting now.
  std::size_t size() const;

 private:
  struct Entry {
    PendingBlock block;
    LoopClock::Instant first_failed{};
    unsigned submissions = 1;
  };
  // A block handed out again: kept again under its hash, it goes on counting.
  struct Sent {
    std::string hash;
    LoopClock::Instant first_failed{};
    unsigned submissions = 1;
  };
  struct GivenUp {
    std::string hash;
    std::string reason;
  };

  // Moves entries past the age limit into `given_up`; drops old records.
  void expire_locked(LoopClock::Instant now, std::vector<GivenUp>& given_up);
  // Moves the oldest entries past the entry limit into `given_up`.
  void crowd_out_locked(std::vector<GivenUp>& given_up);
  void write(const std::vector<GivenUp>& given_up, LoopClock::Instant now);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
  std::deque<Sent> sent_;
  std::optional<PendingLines> lines_;  // of the last block kept
  LoopClock::Instant last_seen_{};
  log::RepeatedLine given_up_line_;
};

}  // namespace drovik::client

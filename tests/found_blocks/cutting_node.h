// Scripted nodes of each kind that take a block and then lose their answer to
// it, as a node does that restarts, or stands behind a proxy that cuts long
// answers, right after it added the block: the program's tests of found
// blocks run against them.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/status.h"
#include "platform/child_process.h"

namespace drovik::testing {

// How the node loses its answer to a block it took.
enum class Cut {
  // The answer is cut (the connection or stream goes) and the node's tip
  // stays where it was: its next template builds on the same block as
  // before.
  TipStays,
  // The answer is cut and the node's next template builds on the block it
  // took, as a real node's does.
  TipMovesToTheBlock,
  // The first block is answered; the next one, sent where an answer came
  // before (a kept-alive connection, the same stream), is taken and its
  // answer cut; the tip stays.
  ReusedConnection,
  // The answer is cut and the node's next template builds on a block built
  // on the one it took, as a network that adds a block within the program's
  // reconnect wait does: a block the program never saw.
  TipMovesPastTheBlock,
  // CapStash: every fifth block is taken and answered by a proxy's error
  // page, HTTP 502, the first in JSON that is no JSON-RPC reply, the next in
  // plain text; the tip stays.
  ProxyErrorPages,
  // CapStash: the answer to every fifth block is cut, the tip stays, and
  // half the hashes meet the target: the program finds blocks faster than
  // the node answers them.
  EveryFifthCut,
};

// A node of one kind, on 127.0.0.1, that takes every block it gets (each
// distinct block counts once, whatever its session mark), cuts its answer
// to some of its first `blocks()` as `Cut` says, answers a block it has
// already as a real node of its kind does ("duplicate", "already in chain",
// "already exists"), and once it holds `blocks()` blocks serves work no hash
// meets. Thread-safe.
class CuttingNode {
 public:
  static constexpr std::size_t kBlocks = 3;

  explicit CuttingNode(std::size_t blocks = kBlocks) : blocks_wanted_(blocks) {}
  virtual ~CuttingNode() = default;
  // Starts the real program mining on this node as a user would, standard
  // output and error going to `log_file`.
  virtual Expected<platform::ChildProcess> start_program(const std::filesystem::path& log_file) = 0;
  // Distinct blocks of the user's address the node holds; blocks of any
  // address it was sent in all, repeats included (the program's work: a
  // wait counts it as progress); answers it cut so far.
  std::size_t user_blocks() const { return user_blocks_.load(); }
  std::size_t submissions() const { return submissions_.load(); }
  std::size_t cuts() const { return cuts_.load(); }
  std::size_t blocks() const { return blocks_wanted_; }
  // Whether the node cut an answer and every block it cut the answer to has
  // come again and been answered since.
  bool cut_blocks_came_again() const {
    std::lock_guard lock(cut_mutex_);
    return cuts_ >= 1 && open_cuts_.empty();
  }
  // Whether the node holds the block the program's lines name `name`.
  virtual bool holds(std::string_view name) const = 0;
  // The words of the ERROR line the program rightly writes for each cut that
  // ends its session (a gRPC node cuts by ending the stream the session runs
  // on); empty when a cut ends none.
  virtual std::string_view session_end_line() const { return {}; }

 protected:
  // Each node tells, as it answers, that it cut its answer to the block it
  // names `id`, and that a block came again.
  void cut_answer(const std::string& id) {
    std::lock_guard lock(cut_mutex_);
    open_cuts_.insert(id);
    ++cuts_;
  }
  void came_again(const std::string& id) {
    std::lock_guard lock(cut_mutex_);
    open_cuts_.erase(id);
  }

  // Kept by each node as it takes blocks.
  std::atomic<std::size_t> user_blocks_{0};
  std::atomic<std::size_t> submissions_{0};

 private:
  const std::size_t blocks_wanted_;
  mutable std::mutex cut_mutex_;
  std::atomic<std::size_t> cuts_{0};
  std::set<std::string> open_cuts_;  // cut, not come again
};

// The CapStash node holds `blocks` blocks (the others `CuttingNode::kBlocks`).
std::unique_ptr<CuttingNode> capstash_cutting_node(Cut cut,
                                                   std::size_t blocks = CuttingNode::kBlocks);
std::unique_ptr<CuttingNode> xelis_cutting_node(Cut cut);
std::unique_ptr<CuttingNode> grpc_cutting_node(Cut cut);

}  // namespace drovik::testing

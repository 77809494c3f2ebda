// The node client over the gRPC message stream: asks for block templates,
// turns them into jobs and forwards found blocks into the stream.
//
// `connect_grpc` builds a connected client; the client loop then calls
// `register_client`, `startup_sync` and `listen` in order on one task.
// Dropping the client cancels its submit task at once, and its call too
// unless submissions still await their answers (with a store): then the call
// stays open for them a little longer (`answer_wait`), or until the stop
// closes the store. Blocks whose verdict never came (the stream ended first,
// or they never reached it) go to the pending store, when one is given; each
// template of a later session hands the store's blocks built on the
// template's parents back to its submit task, and counts as found those the
// template builds on itself. A block sent again that the node says it
// already has is found too: its first submission reached the node. Once the
// store closes, the submit task awaits no answer and gives up what it takes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/grpc/transport.h"
#include "client/job_counter.h"
#include "client/mining_client.h"
#include "client/node_stats.h"
#include "client/pending_blocks.h"
#include "common/channel.h"
#include "common/status.h"
#include "log/repeated_line.h"
#include "pow/mining_block.h"

namespace drovik::client::grpc {

using client::advance_job_counter;
using client::JobCounter;

inline constexpr std::size_t kOutboundQueue = 2;
inline constexpr std::size_t kPendingSubmitMarks = 64;
inline constexpr std::size_t kNodeTextLimit = 4096;
inline constexpr const char* kExtraData = "1.0.91";

struct GrpcClientOptions {
  StreamOptions stream;
  std::chrono::milliseconds listen_interval{5};
  NodeStatsHooks stats;
  // A node that sends nothing for `probe_after` is asked for a template (it
  // answers every request); one still silent after `silence_limit` ends the
  // session, so that the loop reconnects. Both run on `network_now`, the
  // steady clock when empty; tests pass a clock they move by hand.
  std::chrono::steady_clock::duration probe_after = std::chrono::seconds(30);
  std::chrono::steady_clock::duration silence_limit = std::chrono::minutes(2);
  std::function<std::chrono::steady_clock::time_point()> network_now;
  // Blocks to send again once the node shows their parents; null: none are
  // kept. Also timed by `network_now`.
  std::shared_ptr<PendingBlocks> pending_blocks;
  // How long the stream of a dropped client stays open for the answers to
  // its submissions (with a store): the answer to a block the node took just
  // before a stop or a session's end still counts it. Zero: they wait in
  // the store at once.
  std::chrono::steady_clock::duration answer_wait = std::chrono::seconds(5);
};

// What an accepted block counts for: a user's block under its finder's label.
// With a store: `hash` names the block in the store's lines, `block` is the
// block itself while it may have to be sent again, and `submission` stands
// for it while its answer is awaited, so that a stop names it.
struct SubmitMark {
  bool devfee = false;
  std::string finder;
  std::string hash;
  std::optional<pow::MiningBlock> block;
  PendingBlocks::Submission submission;
};

// Marks of submitted blocks whose verdict has not come back yet, in
// submission order (the node answers in that order). Only the newest
// `kKeptBlocks` marks keep their block: a node that never answers must not
// make them hold a template each. An older mark still awaits its answer,
// which counts its block; without one, its block cannot be sent again. At
// most `kPendingSubmitMarks` marks wait. Thread-safe.
class SubmitMarks {
 public:
  static constexpr std::size_t kKeptBlocks = PendingBlocks::Limits{}.entries;

  // Returns the hashes of the marks this push dropped for want of room:
  // their answers cannot be told apart any more, and the caller gives their
  // blocks up.
  std::vector<std::string> push(SubmitMark mark);
  // The oldest mark; nullopt when none is waiting.
  std::optional<SubmitMark> pop();
  // Every mark still waiting, oldest first; none is left.
  std::deque<SubmitMark> take_all();

 private:
  std::mutex mutex_;
  std::deque<SubmitMark> marks_;
};

// The tip a template builds on: its header's direct parents, in order.
std::string template_parents(const pow::RpcBlock& block);

// A found block's hash as the node's headers name their parents; empty when
// it cannot be computed.
std::string found_block_id(const pow::Template& found);

class GrpcClient final : public MiningClient {
 public:
  GrpcClient() = default;
  ~GrpcClient() override;

  boost::asio::awaitable<Status> register_client() override;
  boost::asio::awaitable<Status> startup_sync(miner::Miner& miner) override;
  boost::asio::awaitable<Status> listen(miner::Miner& miner) override;
  Sender<pow::MiningBlock> submit_sender() override;
  // Keeps a found block the miner's close left unsent in the store, for the
  // node's return; without a store, names it in a line.
  UndeliveredBlocks undelivered_blocks() override;

  boost::asio::awaitable<Status> startup_receive(miner::Miner& miner, bool forward_to_miner,
                                                 bool publish_difficulty);
  boost::asio::awaitable<Status> listen_receive(miner::Miner& miner, bool forward_to_miner);
  // Takes what it keeps (a template's block) out of `message`.
  boost::asio::awaitable<Status> handle_node_message(miner::Miner& miner,
                                                     ::protowire::VecnodMessage& message,
                                                     bool forward_to_miner);
  boost::asio::awaitable<Status> request_block_template();
  bool set_pay_address(std::string address);

  // State, read by tests and the dev-fee wrapper. The template is the one
  // record the workers share too; it is never changed.
  const std::shared_ptr<const pow::MiningBlock>& current_template() const {
    return current_template_;
  }
  bool template_answered() const { return template_answered_; }
  std::optional<double> network_difficulty() const { return network_difficulty_; }
  const JobCounter& job_counter() const { return job_counter_; }

 private:
  friend boost::asio::awaitable<Expected<std::unique_ptr<GrpcClient>>> connect_grpc_client(
      std::string, std::string, JobCounter, bool, bool, GrpcClientOptions);

  std::unique_ptr<NodeStream> response_stream_;
  Sender<::protowire::VecnodMessage> request_sender_;
  std::string pay_address_;
  JobCounter job_counter_;
  Sender<pow::MiningBlock> found_share_sender_;
  std::function<void()> cancel_submit_task_;
  boost::asio::any_io_executor submit_executor_;
  std::shared_ptr<SubmitMarks> submit_marks_;
  std::shared_ptr<const pow::MiningBlock> current_template_;
  bool template_answered_ = false;
  std::optional<double> network_difficulty_;
  bool mine_when_not_synced_ = false;
  bool devfee_session_ = false;
  bool difficulty_logged_ = false;
  GrpcClientOptions options_;
  // When the node was last heard from, on `options_.network_now`, and
  // whether it was asked for a template since.
  std::chrono::steady_clock::time_point last_heard_;
  bool probed_ = false;

  // A message was read: the node is alive.
  void heard();
  // The client goes: `marks` await their answers on the stream, without
  // the client, while the stream is open and the store takes what is left.
  void await_answers(std::deque<SubmitMark> marks);
  // Nothing waiting: the probe or the end of a silent session when due.
  Status check_silence();
  std::chrono::steady_clock::time_point network_now() const;
  ::protowire::VecnodMessage template_request() const;
  // Lines the node can repeat without bound (every block of an easy template
  // refused, a message stream of empty payloads): in full once, then one line
  // per period with a count; what is held back is written on destruction.
  log::RepeatedLine refused_blocks_{log::kRepeatPeriod};
  log::RepeatedLine empty_payloads_{log::kRepeatPeriod};
  log::RepeatedLine empty_templates_{log::kRepeatPeriod};
  // A node may answer registrations it was never sent, each with an error.
  log::RepeatedLine refused_template_registrations_{log::kRepeatPeriod};
  log::RepeatedLine refused_block_registrations_{log::kRepeatPeriod};
  // So may it confirm them, answer block requests and send other messages.
  log::RepeatedLine template_registrations_{log::kRepeatPeriod};
  log::RepeatedLine block_registrations_{log::kRepeatPeriod};
  log::RepeatedLine block_answers_{log::kRepeatPeriod};
  log::RepeatedLine unknown_messages_{log::kRepeatPeriod};
};

boost::asio::awaitable<Expected<std::unique_ptr<GrpcClient>>> connect_grpc_client(
    std::string url, std::string pay_address, JobCounter job_counter, bool mine_when_not_synced,
    bool devfee_session, GrpcClientOptions options = {});

// The factory for session dispatch.
boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_grpc(
    std::string url, std::string pay_address, JobCounter job_counter, bool mine_when_not_synced,
    bool devfee_session, GrpcClientOptions options = {});

// The SubmitBlockRequest for a found template: the hoohash proof as hex when
// `hoohash`, else empty.
::protowire::VecnodMessage submit_request_for(const pow::Template& found, bool hoohash);

}  // namespace drovik::client::grpc

// The CapStash node client: solo mining over the node's JSON-RPC interface.
//
// `start_capstash_rpc` builds a client with two transports: one for its own
// template requests and one for its submit task, which turns every found
// block into a `submitblock` request and logs the node's verdict. The client
// loop then calls `register_client`, `startup_sync` and `listen` in order on
// one task; `listen` asks for a template once a second and between fetches
// checks every 50 ms whether the workers have used most of the job's nonces;
// a block the node accepted brings the next fetch forward at once.
//
// Every request is a blocking libcurl call; each transport runs its calls on
// a thread of its own, so no run-time thread waits on the node. A client is
// used by one task at a time. Destroying it while an operation is pending is
// safe; the submit task goes on until every sender of its channel is gone and
// still judges a block it already received. A block whose `submitblock` got
// no answer goes to the pending store, when one is given; each fetch then
// shows the store the node's tip, which makes the store's blocks built on it
// due for the submit task, and counts as found a kept block the tip is. A block's submission goes
// out once on a connection of its own: never again by the transport itself.
//
// A dev-fee wrapper drives two clients through the public fetch, refresh and
// `set_payout_address`; the dev-fee mark of a client marks all of its jobs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/capstash_rpc/blocking_lane.h"
#include "client/capstash_rpc/rpc.h"
#include "client/capstash_rpc/template.h"
#include "client/fetch_wake.h"
#include "client/job_counter.h"
#include "client/mining_client.h"
#include "client/node_stats.h"
#include "client/pending_blocks.h"
#include "common/channel.h"
#include "common/loop_clock.h"
#include "common/status.h"
#include "log/repeated_line.h"
#include "pow/found_block.h"
#include "pow/mining_block.h"

namespace drovik::capstash {

using client::JobCounter;

struct CapstashClientOptions {
  client::NodeStatsHooks stats;
  std::shared_ptr<LoopClock> clock;  // null: the steady clock; also times the submit task's lines
  // Blocks to send again once the node answers; null: none are kept.
  std::shared_ptr<client::PendingBlocks> pending_blocks;
  // Shared with the submit task; null: the client makes its own.
  std::shared_ptr<client::FetchWake> wake;
};

// A transport and the thread its blocking calls run on.
class RpcEndpoint {
 public:
  static Expected<std::unique_ptr<RpcEndpoint>> create(
      CapstashRpcSettings settings, http::Connections connections = http::Connections::Reuse);

  // One JSON-RPC call, awaited off the run time's threads, its request
  // written by `body` on the transport's thread; see `capstash_rpc_exchange`,
  // and `capstash_rpc_reply` for `unchanged_if`.
  boost::asio::awaitable<RpcOutcome> exchange(std::string method, RequestBody body,
                                              std::optional<ResultDigest> unchanged_if);
  // The same with the body of `params`, the answer alone.
  boost::asio::awaitable<Expected<RpcAnswer>> call(std::string method, nlohmann::json params,
                                                   std::optional<ResultDigest> unchanged_if);

 private:
  std::shared_ptr<CapstashRpcTransport> transport_;
  std::unique_ptr<BlockingLane> lane_;
};

// What the submit task derives from one found job for its lines. Texts are
// lower-case hexadecimal unless said otherwise.
struct CapstashSubmission {
  std::string block_hash;  // double SHA-256 of the header, reversed
  std::string pow_hash;
  std::string height;  // the job id
  std::string prev;
  std::string bits;
  std::string target;
  std::string bits_target;
  std::string ntime;
  std::string nonce;    // decimal, all 64 bits
  std::string session;  // "Dev" or "User"
};

// Errors: "CapStash RPC submit received non-CapStash work",
// "CapStash RPC work is missing block suffix".
Expected<CapstashSubmission> build_capstash_submission(const pow::MiningBlock& block);

// The `submitblock` request body of a found job that `build_capstash_submission`
// accepts: the block's hexadecimal text written once, straight into a body
// of its exact size.
std::string capstash_submit_body(std::uint64_t id, const pow::PoolJob& job);

// Sends one found block's `submitblock` body; the submit task's transport
// (a fake in tests).
using SubmitCall = std::function<boost::asio::awaitable<RpcOutcome>(RequestBody body)>;

// The submit task's lines, which a node refusing, failing or accepting every
// block of an easy template would repeat for each: each kind of WARN in full
// once, "Block found" the first `pow::kFoundLinesPerPeriod` times, then at
// most one line per `log::kRepeatPeriod` with a count and the last reason or
// hash. What is held back is written when a later submit finds it due, and
// at the latest when the task ends (the destructor). Used by one task at a
// time.
struct SubmitLines {
  explicit SubmitLines(std::shared_ptr<LoopClock> clock) : clock(std::move(clock)) {}
  ~SubmitLines() { write_held(true); }
  SubmitLines(const SubmitLines&) = delete;
  SubmitLines& operator=(const SubmitLines&) = delete;

  // The summaries due now (every one held back when `all`).
  void write_held(bool all);

  std::shared_ptr<LoopClock> clock;
  log::RepeatedLine refused{log::kRepeatPeriod};
  log::RepeatedLine failed{log::kRepeatPeriod};
  log::RepeatedLine skipped{log::kRepeatPeriod};
  log::RepeatedLine unexpected{log::kRepeatPeriod};
  log::RepeatedLine found{log::kRepeatPeriod, pow::kFoundLinesPerPeriod};
};

// Judges the node's answer to one `submitblock` and logs it through `lines`:
// null accepts the block (counted and logged as found for a user's block), a
// string refuses it, anything else is no verdict (a WARN naming it; neither
// found nor refused). "duplicate" to a block `sent_before` (handed out again
// after a submission that got no answer) is the node's word that it took the
// block then: found, as null. What the node wrote is shown in its own bytes
// as `peer_text` shows them, so that whatever it pasted into them is blanked
// as it stands there. A block sent once more after the node's tip left it
// (`tip_left`, the store that sent it) is given up there with any answer but
// the node's taking it. Whether the node holds the block.
bool judge_capstash_submission(pow::MiningBlock block, const CapstashSubmission& submission,
                               const Expected<RpcAnswer>& outcome,
                               const client::NodeStatsHooks& stats, SubmitLines& lines,
                               bool sent_before = false, client::PendingBlocks* tip_left = nullptr);

// Takes found blocks off `found` and submits them one after another through
// `submit`, judging each answer with `options.stats`; ends once every sender
// is gone. A block the node never answered on (its request not even written
// for want of memory included) goes to `options.pending_blocks` when there is
// one; a block the node accepted wakes `options.wake`, when there is one. A
// block whose submission fails in any other way, running out of memory
// included, gets its line and the task goes on with the next.
//
// With a store, the task sends the store's blocks of its mark
// (`devfee_session`) that are due again ahead of new finds, counts as one of
// the store's submit tasks from this call to its end, is busy from the block
// it takes up until it waits with nothing to send, and names each block as
// under way (by its pow hash) from before it is sent until its verdict or
// its keeping. Once the store closes, the task no longer waits for the node:
// the block under way is kept (the close named it) and every block after it
// goes to the store, which gives it up.
boost::asio::awaitable<void> capstash_submit_task(SubmitCall submit,
                                                  Receiver<pow::MiningBlock> found,
                                                  CapstashClientOptions options,
                                                  bool devfee_session = false);

class CapstashRpcClient final : public client::MiningClient {
 public:
  ~CapstashRpcClient() override;

  boost::asio::awaitable<Status> register_client() override;
  boost::asio::awaitable<Status> startup_sync(miner::Miner& miner) override;
  boost::asio::awaitable<Status> listen(miner::Miner& miner) override;
  Sender<pow::MiningBlock> submit_sender() override;
  // Describes each block and keeps it in the store for the node's return; a
  // rate-bounded WARN names one there is no store for or that is no CapStash
  // block.
  UndeliveredBlocks undelivered_blocks() override;

  // Asks for one template, keeps it when it is new and hands its job to the
  // miner when `deliver` is set and the job was not handed over yet. An
  // answer that repeats the last one byte for byte is not read again. The
  // first answer writes the "Connected" line.
  boost::asio::awaitable<Status> fetch_capstash_template(miner::Miner& miner, bool deliver);
  // A job with the next extranonce once the workers have hashed three
  // quarters of the current job's nonces. No request.
  Status refresh_capstash_job(miner::Miner& miner);

  // Pays further templates to `address`; when it differs, the remembered
  // template is forgotten so that the next fetch counts as new. Returns
  // whether it changed.
  bool set_payout_address(std::string address);
  // The next fetch with `deliver` hands its job over even when the template
  // is unchanged (a wrapper switching the miner to this session).
  void forget_job_delivery() { state_.job_delivered = false; }

  const std::string& payout_address() const { return payout_address_; }
  const TemplateState& template_state() const { return state_; }
  bool devfee_session() const { return devfee_session_; }
  std::uint64_t extranonce_counter() const { return extranonce_counter_; }
  const JobCounter& job_counter() const { return job_counter_; }
  // What brings the next fetch forward.
  client::FetchWake& fetch_wake() { return *options_.wake; }
  // The block the node's last template builds on; empty before one came.
  const std::string& node_tip() const { return node_tip_; }

 private:
  friend boost::asio::awaitable<Expected<std::unique_ptr<CapstashRpcClient>>>
  start_capstash_rpc_client(CapstashRpcSettings, std::string, JobCounter, bool,
                            CapstashClientOptions);

  // A job of the kept template with the next extranonce, handed to the miner.
  Status deliver_kept_job(miner::Miner& miner);
  // Shows the store the node's tip: the pending blocks of this session built
  // on it become due for the submit task; one the tip is counts as found.
  void show_node_tip();
  std::shared_ptr<LoopClock> clock() const;

  std::unique_ptr<RpcEndpoint> transport_;
  std::string node_text_;  // the node as lines show it
  bool connected_logged_ = false;
  std::string payout_address_;
  TemplateState state_;
  Sender<pow::MiningBlock> found_share_sender_;
  JobCounter job_counter_;
  std::uint64_t extranonce_counter_ = 0;
  bool devfee_session_ = false;
  bool difficulty_logged_ = false;
  std::string node_tip_;
  CapstashClientOptions options_;
  // Blocks the node's tip shows it took; the count held back is written when
  // the client goes.
  log::RepeatedLine found_line_{log::kRepeatPeriod, pow::kFoundLinesPerPeriod};
};

// Starts the submit task on the calling coroutine's executor and returns the
// client; sends no request, so writes no "Connected" line yet. Errors: the
// HTTP client's.
boost::asio::awaitable<Expected<std::unique_ptr<CapstashRpcClient>>> start_capstash_rpc_client(
    CapstashRpcSettings settings, std::string payout_address, JobCounter job_counter,
    bool devfee_session, CapstashClientOptions options = {});

// The factory for session dispatch.
boost::asio::awaitable<Expected<std::unique_ptr<client::MiningClient>>> start_capstash_rpc(
    CapstashRpcSettings settings, std::string payout_address, JobCounter job_counter,
    bool devfee_session, CapstashClientOptions options = {});

}  // namespace drovik::capstash

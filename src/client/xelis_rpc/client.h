// The Xelis node client: polls the node for its miner work once a second,
// turns new work into XelisHash jobs and submits found blocks.
//
// `connect_xelis_rpc` builds a client without any I/O; the client loop then
// calls `register_client`, `startup_sync` and `listen` in order on one task.
// The client holds one WebSocket connection for its fetches; a submit task,
// spawned when the client is built, opens a fresh one for each `submit_block`
// (a block is never sent twice by the connection) and ends once every
// found-share sender is gone (dropping the client does not stop it, so
// blocks still queued are submitted). A block whose `submit_block` got no
// answer goes to the pending store, when one is given; each fetch then hands
// the store's blocks built at the node's height back to the submit task, and
// counts as found those the node's template builds on. A block the node
// accepted, or told it already has after an earlier submission got no
// answer, is found and brings the next fetch forward at once.
//
// A dev-fee wrapper drives two clients through `fetch_xelis_job` (hand over
// only for the session that is mining), `pay_address` / `set_pay_address`
// and `forget_work`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/fetch_wake.h"
#include "client/job_counter.h"
#include "client/mining_client.h"
#include "client/node_stats.h"
#include "client/pending_blocks.h"
#include "client/xelis_rpc/transport.h"
#include "common/channel.h"
#include "common/loop_clock.h"
#include "common/status.h"
#include "log/repeated_line.h"
#include "pow/mining_block.h"

namespace drovik::client::xelis_rpc {

using BigUint = boost::multiprecision::cpp_int;

inline constexpr std::size_t kMinerWorkBytes = 112;

struct XelisClientOptions {
  XelisRpcLimits limits;
  std::shared_ptr<LoopClock> clock;  // the steady clock when empty
  std::chrono::milliseconds poll_interval{1000};
  NodeStatsHooks stats;
  // Blocks to send again once the node answers; null: none are kept.
  std::shared_ptr<PendingBlocks> pending_blocks;
  // Shared with the submit task; null: the client makes its own.
  std::shared_ptr<FetchWake> wake;
};

// "rpc://host:port[/path]" (the scheme may be left out). Errors name the
// missing port, a bad port or an empty host.
Expected<XelisRpcUrl> parse_xelis_rpc_url(std::string_view url);

// A base-10 unsigned integer of any size; a fraction after "." is dropped,
// "_" between digits ignored.
Expected<BigUint> parse_decimal_biguint(std::string_view text);

// The difficulty member of a result: null `value` means absent. A number is
// read from `number_text` when given (the literal as the node wrote it, so a
// large integer keeps every digit), else from its JSON form.
Expected<BigUint> parse_xelis_difficulty(const nlohmann::json* value,
                                         std::optional<std::string_view> number_text = {});

// floor((2^256 - 1) / difficulty); zero difficulty is an error.
Expected<pow::U256> xelis_target(const BigUint& difficulty);

// The 112 work bytes of a found job (with its nonce), as the node reads them.
std::array<std::uint8_t, kMinerWorkBytes> xelis_work_bytes(const pow::PoolJob& job);

// A block's hash as the node names it (and its templates name their tips):
// BLAKE3 of its work bytes, lower-case hex.
std::string xelis_block_hash(const std::array<std::uint8_t, kMinerWorkBytes>& work);

// The tips a template builds on, as lower-case hex, read from its text: the
// hex of a header (version, height, timestamp, nonce, extra nonce, tips
// count, tips, transaction count, transaction hashes, miner key). None when
// the text is not exactly that.
std::vector<std::string> xelis_template_tips(std::string_view template_hex);

// A `submit_block` call's verdict, whether the node answered at all (see
// `XelisRpcTransport::answered`): a block it never answered may be sent
// again, whether its error says it has the block in its chain, and the
// message of an error it answered with (its refusal), as lines show it.
struct XelisSubmitOutcome {
  Expected<nlohmann::json> verdict;
  bool answered = false;
  bool already_in_chain = false;
  std::optional<std::string> refusal = std::nullopt;
};

// Sends one found block's `submit_block` params; the submit task's
// connection (a fake in tests).
using XelisSubmitCall = std::function<boost::asio::awaitable<XelisSubmitOutcome>(
    XelisRpcTransport::ParamsWriter params)>;

// `submit_block` on `transport`, which the call shares; one call at a time.
XelisSubmitCall xelis_submit_call(std::shared_ptr<XelisRpcTransport> transport);

// Takes found blocks off `found` and submits them one after another through
// `submit`, counting found ones in `options.stats`; ends when every sender is
// gone. A block is found when the node accepts it, or answers "already in
// chain" to a block the pending store sent again after an earlier submission
// got no answer; a found block wakes `options.wake`, when there is one. A
// block the node never answered on goes to `options.pending_blocks` when
// there is one. A block the node refuses, with `false` or an error, is
// written "rejected by node"; one whose submission fails in any other way,
// running out of memory included, gets its line naming it and the task goes
// on.
//
// With a store, the task sends the store's blocks of its mark
// (`devfee_session`) that are due again ahead of new finds, lives as one of
// its submit tasks, is busy from the block it takes up until it waits with
// nothing to send, and each call is one of its submissions under way; once
// the store closes (the run stops), a call still waiting for the node is
// left and its block kept, as is every block that comes after: the store
// gives them up.
boost::asio::awaitable<void> xelis_submit_task(XelisSubmitCall submit,
                                               Receiver<pow::MiningBlock> found,
                                               XelisClientOptions options,
                                               bool devfee_session = false);

class XelisRpcClient final : public MiningClient {
 public:
  XelisRpcClient(boost::asio::any_io_executor executor, XelisRpcUrl url, std::string pay_address,
                 JobCounter job_counter, bool devfee_session, XelisClientOptions options);

  boost::asio::awaitable<Status> register_client() override;
  boost::asio::awaitable<Status> startup_sync(miner::Miner& miner) override;
  boost::asio::awaitable<Status> listen(miner::Miner& miner) override;
  Sender<pow::MiningBlock> submit_sender() override;
  // Keeps a block the session's end left unsent in the pending store; one
  // line for it (the first of a period in full, then a count) when there is no
  // store or the block is no Xelis work. Holds only shared state.
  UndeliveredBlocks undelivered_blocks() override;

  // Writes the count of "Block found" lines held back.
  ~XelisRpcClient() override;

  // Fetches the node's current work; new work becomes a job, recorded as the
  // last one and, when `hand_over`, given to the miner. Unchanged work does
  // nothing. Every failure is returned, nothing is logged.
  boost::asio::awaitable<Status> fetch_xelis_job(miner::Miner& miner, bool hand_over);

  const std::string& pay_address() const { return pay_address_; }
  // Another address also forgets the last work, so the next fetch is new
  // work. Whether the address changed.
  bool set_pay_address(std::string address);
  // Forgets the last work and job: the next fetch builds and hands over anew.
  void forget_work();

  const std::optional<std::string>& last_miner_work() const { return last_miner_work_; }
  // The job built from the last work (hand over or not).
  const std::optional<pow::PoolJob>& last_job() const { return last_job_; }
  bool devfee_session() const { return devfee_session_; }
  const JobCounter& job_counter() const { return job_counter_; }
  // What brings the next fetch forward.
  FetchWake& fetch_wake() { return *options_.wake; }

 private:
  friend boost::asio::awaitable<Expected<std::unique_ptr<XelisRpcClient>>> connect_xelis_rpc(
      XelisRpcUrl, std::string, JobCounter, bool, XelisClientOptions);

  XelisRpcTransport transport_;
  std::string pay_address_;
  std::optional<std::string> last_miner_work_;
  std::optional<pow::PoolJob> last_job_;
  Sender<pow::MiningBlock> found_share_sender_;
  JobCounter job_counter_;
  bool devfee_session_ = false;
  bool difficulty_logged_ = false;
  XelisClientOptions options_;
  // Kept blocks a fetch finds in the node's chain.
  log::RepeatedLine found_line_;
};

// Builds the client on the calling coroutine's executor and spawns its submit
// task there. Opens no connection and does not fail.
boost::asio::awaitable<Expected<std::unique_ptr<XelisRpcClient>>> connect_xelis_rpc(
    XelisRpcUrl url, std::string pay_address, JobCounter job_counter, bool devfee_session,
    XelisClientOptions options = {});

}  // namespace drovik::client::xelis_rpc

#include "client/capstash_rpc/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "common/notify.h"
#include "common/out_of_memory.h"
#include "common/peer_text.h"
#include "common/text.h"
#include "common/unless_notified.h"
#include "crypto/sha256d.h"
#include "log/log.h"
#include "log/task_failure.h"
#include "miner/intake.h"
#include "miner/miner.h"
#include "pow/capstash.h"
#include "pow/found_block.h"
#include "pow/u256.h"

namespace drovik::capstash {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "drovik::client::capstash_rpc";
constexpr auto kFetchInterval = 1s;
constexpr auto kRefreshInterval = 50ms;
// Node texts that reach the console are escaped and cut to this length.
constexpr std::size_t kNodeTextLimit = 4096;

std::uint64_t random_u64() {
  std::random_device random;
  return (std::uint64_t{random()} << 32) | random();
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  return to_hex(bytes.data(), bytes.size());
}

std::string reversed_hex(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> copy(bytes.rbegin(), bytes.rend());
  return hex_of(copy);
}

// The block the header prefix builds on, as the node writes it.
std::string capstash_parent(const pow::CapstashWork& work) {
  return reversed_hex(std::span(work.header_prefix).subspan(4, 32));
}

constexpr std::string_view kRefusedMany = "CapStash block candidates rejected by node";
// What a node answers for a block it has already.
constexpr std::string_view kDuplicate = "duplicate";
constexpr std::string_view kFailedMany = "Failed submitting CapStash block candidates";
constexpr std::string_view kSkippedMany = "Skipping CapStash RPC submits";
constexpr std::string_view kUnsentMany = "CapStash block candidates not delivered";
constexpr std::string_view kUnexpectedMany =
    "Block candidates the CapStash node gave no verdict on";

// Kept out of the coroutine: g++ 12 mishandles format strings in coroutine frames.
void log_skipped_submission(const Error& error, SubmitLines& lines) {
  log::write_repeated(
      lines.skipped, lines.clock->now(), log::Level::Warn, kTarget, kSkippedMany, error.message,
      [&] { log::warn(kTarget, "Skipping CapStash RPC submit: {}", error.message); });
}

// A string result as the node wrote it, between its quotes, so that what it
// pasted into its text is blanked as it stands there, not after decoding; the
// decoded text when its bytes are not to be found.
std::string_view raw_string_text(const RpcAnswer& answer, const std::string& decoded) {
  const std::string_view raw = answer.raw_result();
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return decoded;
  return raw.substr(1, raw.size() - 2);
}

void log_no_verdict(const CapstashSubmission& s, std::string_view shown) {
  log::warn(kTarget,
            "CapStash node gave no verdict on block candidate {}: submitblock answered {} "
            "(not counted as found)",
            s.pow_hash, shown);
}

// A refusal in full; an inconclusive one also shows what tells a stale or
// mistargeted block.
void log_refusal(const CapstashSubmission& s, std::string_view reason, std::string_view shown) {
  if (ascii_lower(trim(reason)) == "inconclusive") {
    log::warn(kTarget,
              "CapStash block candidate rejected by node: {} ({}) [block_hash={} height={} "
              "prev={} bits={} target={} bits_target={} target_matches_bits={} nonce={} "
              "ntime={} session={}]",
              s.pow_hash, shown, s.block_hash, escape_control(s.height), s.prev, s.bits, s.target,
              s.bits_target, s.target == s.bits_target ? "true" : "false", s.nonce,
              escape_control(s.ntime), s.session);
  } else {
    log::warn(kTarget, "CapStash block candidate rejected by node: {} ({})", s.pow_hash, shown);
  }
}

void log_failed_submission(SubmitLines& lines, const std::string& shown) {
  log::write_repeated(
      lines.failed, lines.clock->now(), log::Level::Warn, kTarget, kFailedMany, shown,
      [&] { log::warn(kTarget, "Failed submitting CapStash block candidate: {}", shown); });
}

constexpr client::PendingLines kPendingLines{kTarget, "CapStash block candidate"};

// A block as the pending store keeps it: its block hash is how templates name
// the block they build on.
client::PendingBlock pending_block(pow::MiningBlock block, const CapstashSubmission& s) {
  return {std::move(block), s.prev, s.pow_hash, s.block_hash};
}

// A block the node never answered on waits for its return.
void keep_unanswered(pow::MiningBlock block, const CapstashSubmission& s, const Error& error,
                     client::PendingBlocks& pending, SubmitLines& lines) {
  const auto now = lines.clock->now();
  const std::string shown = escape_control(error.message, kNodeTextLimit);
  if (!pending.closed()) {
    log::write_repeated(lines.failed, now, log::Level::Warn, kTarget, kFailedMany, shown, [&] {
      log::warn(kTarget,
                "Failed submitting CapStash block candidate {}: {}; kept to send again once the "
                "node answers on the same tip",
                s.pow_hash, shown);
    });
  }
  pending.keep(pending_block(std::move(block), s), now, kPendingLines, shown);
}

// The node's answer, or none when the store closed first: the stop gave up
// waiting for it.
asio::awaitable<std::optional<RpcOutcome>> answer_unless_closed(const SubmitCall& submit,
                                                                RequestBody body,
                                                                Notify::Wait* closing) {
  auto call = submit(std::move(body));
  if (closing == nullptr) co_return co_await std::move(call);
  auto answering = unless_notified(std::move(call), *closing);
  co_return co_await std::move(answering);
}

// One found block: built, sent and judged. Throws what the steps throw. With
// a store, the block is named as under way from before it is sent until its
// verdict or its keeping.
asio::awaitable<void> submit_one(const SubmitCall& submit, pow::MiningBlock block,
                                 const CapstashClientOptions& options, SubmitLines& lines) {
  auto submission = build_capstash_submission(block);
  if (!submission) {
    log_skipped_submission(submission.error(), lines);
    co_return;
  }
  client::PendingBlocks* pending = options.pending_blocks.get();
  std::optional<Notify::Wait> closing;
  std::optional<client::PendingBlocks::Submission> under_way;
  if (pending != nullptr) {
    closing.emplace(pending->begin_close_wait());  // begun before the store is read
    under_way.emplace(pending->submitting(submission->pow_hash, kPendingLines));
    if (pending->closed()) {
      // Once the run is over the store gives a block up with its line.
      pending->keep_unsent(pending_block(std::move(block), *submission), lines.clock->now(),
                           kPendingLines);
      co_return;
    }
  }
  // The body is written where it is sent, from the job's shared bytes.
  RequestBody body = [job = std::get<pow::PoolJob>(block)](std::uint64_t id) {
    return capstash_submit_body(id, job);
  };
  auto answering = answer_unless_closed(submit, std::move(body), closing ? &*closing : nullptr);
  auto outcome = co_await std::move(answering);
  if (!outcome) {
    // The stop gave up waiting and named the block; the store keeps its word.
    keep_unanswered(std::move(block), *submission, Error{"the run ended"}, *pending, lines);
    co_return;
  }
  if (!outcome->answered && pending != nullptr) {
    keep_unanswered(std::move(block), *submission, outcome->answer.error(), *pending, lines);
    co_return;
  }
  // Its record goes whatever the verdict; sent before, the node may hold it.
  const client::PendingBlocks::Resent resent = pending != nullptr
                                                   ? pending->answered(submission->pow_hash)
                                                   : client::PendingBlocks::Resent{};
  if (judge_capstash_submission(std::move(block), *submission, outcome->answer, options.stats,
                                lines, resent.sent_before, resent.tip_left ? pending : nullptr) &&
      options.wake) {
    // The node's template now builds on this block.
    options.wake->request();
  }
}

asio::awaitable<void> submit_blocks(SubmitCall submit, Receiver<pow::MiningBlock> found,
                                    CapstashClientOptions options, bool devfee_session,
                                    client::PendingBlocks::TaskLife /*life*/) {
  // Writes what it holds back however the task ends, before its life does.
  SubmitLines lines(options.clock ? options.clock : steady_loop_clock());
  client::SubmitQueue queue(found, options.pending_blocks.get(), devfee_session);
  bool closed = false;
  for (;;) {
    auto next = queue.next(nullptr, closed);
    auto block = co_await std::move(next);
    if (!block) co_return;  // every sender is gone
    auto submitting = ran_out_of_memory(submit_one(submit, std::move(*block), options, lines));
    if (co_await std::move(submitting))
      log_failed_submission(lines, "not enough memory to submit it");
    lines.write_held(false);
  }
}

}  // namespace

asio::awaitable<void> capstash_submit_task(SubmitCall submit, Receiver<pow::MiningBlock> found,
                                           CapstashClientOptions options, bool devfee_session) {
  // Counted from now, not from the task's first step: a stop that comes
  // before it waits for it all the same.
  auto life = options.pending_blocks ? options.pending_blocks->submit_task()
                                     : client::PendingBlocks::TaskLife{};
  return submit_blocks(std::move(submit), std::move(found), std::move(options), devfee_session,
                       std::move(life));
}

namespace {

SubmitCall endpoint_submit(std::shared_ptr<RpcEndpoint> endpoint) {
  return [endpoint = std::move(endpoint)](RequestBody body) {
    const std::optional<ResultDigest> any_answer;
    return endpoint->exchange("submitblock", std::move(body), any_answer);
  };
}

}  // namespace

Expected<std::unique_ptr<RpcEndpoint>> RpcEndpoint::create(CapstashRpcSettings settings,
                                                           http::Connections connections) {
  auto transport = build_http_client(std::move(settings), connections);
  if (!transport) return std::move(transport).error();
  auto lane = BlockingLane::create();
  if (!lane) return std::move(lane).error();
  transport->http_client.set_abort_flag((*lane)->abort_flag());
  auto endpoint = std::make_unique<RpcEndpoint>();
  endpoint->transport_ = std::make_shared<CapstashRpcTransport>(std::move(*transport));
  endpoint->lane_ = std::move(*lane);
  return endpoint;
}

asio::awaitable<Expected<RpcAnswer>> RpcEndpoint::call(std::string method, nlohmann::json params,
                                                       std::optional<ResultDigest> unchanged_if) {
  RequestBody body = [method, params = std::move(params)](std::uint64_t id) {
    return capstash_rpc_body(id, method, params);
  };
  auto exchanging = exchange(std::move(method), std::move(body), unchanged_if);
  auto outcome = co_await std::move(exchanging);
  co_return std::move(outcome.answer);
}

asio::awaitable<RpcOutcome> RpcEndpoint::exchange(std::string method, RequestBody body,
                                                  std::optional<ResultDigest> unchanged_if) {
  // The call owns what it touches, so a cancelled wait leaves nothing dangling.
  // Named, not a temporary: g++ 12 mishandles temporaries across co_await.
  std::function<RpcOutcome()> blocking_call = [transport = transport_, method,
                                               body = std::move(body), unchanged_if] {
    return capstash_rpc_exchange(*transport, method, body, unchanged_if);
  };
  auto awaiting = lane_->run<RpcOutcome>(std::move(blocking_call));
  auto result = co_await std::move(awaiting);
  if (!result) {
    co_return RpcOutcome{make_error("CapStash RPC {} request was abandoned", method), false};
  }
  co_return std::move(*result);
}

namespace {

// The found header: the job's prefix and the low 32 bits of the nonce.
std::array<std::uint8_t, 80> found_header(const pow::PoolJob& job) {
  std::array<std::uint8_t, 80> header{};
  const auto& prefix = job.capstash_work->header_prefix;
  std::copy(prefix.begin(), prefix.end(), header.begin());
  const auto nonce32 = static_cast<std::uint32_t>(job.nonce);
  for (int i = 0; i < 4; ++i) header[76 + i] = static_cast<std::uint8_t>(nonce32 >> (8 * i));
  return header;
}

char* write_hex(std::span<const std::uint8_t> bytes, char* out) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t byte : bytes) {
    *out++ = kDigits[byte >> 4];
    *out++ = kDigits[byte & 0x0f];
  }
  return out;
}

}  // namespace

std::string capstash_submit_body(std::uint64_t id, const pow::PoolJob& job) {
  const pow::CapstashBlockSuffix& suffix = *job.capstash_work->block_suffix;
  const std::string head =
      fmt::format(R"({{"id":"{}","jsonrpc":"1.0","method":"submitblock","params":[")", id);
  constexpr std::string_view kTail = R"("]})";
  std::string body;
  body.resize(head.size() + 2 * (80 + suffix.size()) + kTail.size());
  char* out = std::copy(head.begin(), head.end(), body.data());
  out = write_hex(found_header(job), out);
  out = write_hex(suffix.head, out);
  if (suffix.transactions) out = write_hex(*suffix.transactions, out);
  std::copy(kTail.begin(), kTail.end(), out);
  return body;
}

Expected<CapstashSubmission> build_capstash_submission(const pow::MiningBlock& block) {
  const auto* job = std::get_if<pow::PoolJob>(&block);
  if (job == nullptr || !job->capstash_work)
    return Error{"CapStash RPC submit received non-CapStash work"};
  const pow::CapstashWork& work = *job->capstash_work;
  if (!work.block_suffix) return Error{"CapStash RPC work is missing block suffix"};

  const std::array<std::uint8_t, 80> header = found_header(*job);
  const auto nonce32 = static_cast<std::uint32_t>(job->nonce);
  const std::uint32_t bits =
      static_cast<std::uint32_t>(header[72]) | static_cast<std::uint32_t>(header[73]) << 8 |
      static_cast<std::uint32_t>(header[74]) << 16 | static_cast<std::uint32_t>(header[75]) << 24;

  CapstashSubmission s;
  s.block_hash = reversed_hex(crypto::sha256d(header));
  s.pow_hash = job->pow_hash_hex ? *job->pow_hash_hex
                                 : hex_of(pow::capstash_hash(work.header_prefix, nonce32));
  s.height = job->job_id;
  s.prev = capstash_parent(work);
  s.bits = fmt::format("{:08x}", bits);
  s.target = u256_hex(job->target);
  s.bits_target = u256_hex(pow::compact_bits_to_target(bits));
  s.ntime = work.ntime;
  s.nonce = std::to_string(job->nonce);
  s.session = job->devfee ? "Dev" : "User";
  return s;
}

void SubmitLines::write_held(bool all) {
  const auto now = clock->now();
  const auto take = [&](log::RepeatedLine& line) { return all ? line.drain(now) : line.due(now); };
  log::write_held(log::Level::Warn, kTarget, kRefusedMany, take(refused));
  log::write_held(log::Level::Warn, kTarget, kFailedMany, take(failed));
  log::write_held(log::Level::Warn, kTarget, kSkippedMany, take(skipped));
  log::write_held(log::Level::Warn, kTarget, kUnexpectedMany, take(unexpected));
  pow::write_held_found_blocks(take(found));
}

bool judge_capstash_submission(pow::MiningBlock block, const CapstashSubmission& s,
                               const Expected<RpcAnswer>& outcome,
                               const client::NodeStatsHooks& stats, SubmitLines& lines,
                               bool sent_before, client::PendingBlocks* tip_left) {
  const auto now = lines.clock->now();
  // The node did not take the block: its line, or, for a block sent once
  // more after the node's tip left it, the store gives it up with the
  // node's answer.
  const auto not_taken = [&](std::string_view shown, const auto& write_line) {
    if (tip_left != nullptr) {
      tip_left->give_up(s.pow_hash, client::tip_left_reason(shown), now, kPendingLines);
    } else {
      write_line();
    }
    return false;
  };
  if (!outcome) {
    const std::string shown = escape_control(outcome.error().message, kNodeTextLimit);
    return not_taken(shown, [&] { log_failed_submission(lines, shown); });
  }
  const nlohmann::json& verdict = outcome->result;
  if (verdict.is_string()) {
    const auto& reason = verdict.get_ref<const std::string&>();
    // A block sent before whose answer was lost: the node took it then.
    if (!sent_before || reason != kDuplicate) {
      const std::string shown = peer_text(raw_string_text(*outcome, reason));
      return not_taken(shown, [&] {
        log::write_repeated(lines.refused, now, log::Level::Warn, kTarget, kRefusedMany, shown,
                            [&] { log_refusal(s, reason, shown); });
      });
    }
  } else if (!verdict.is_null()) {
    const std::string shown = peer_text(outcome->raw_result());
    return not_taken(shown, [&] {
      log::write_repeated(lines.unexpected, now, log::Level::Warn, kTarget, kUnexpectedMany, shown,
                          [&] { log_no_verdict(s, shown); });
    });
  }
  client::count_found_block(block, s.block_hash, pow::Algorithm::Capstash, stats, lines.found, now);
  return true;
}

CapstashRpcClient::~CapstashRpcClient() {
  pow::write_held_found_blocks(found_line_.drain(clock()->now()));
}

std::shared_ptr<LoopClock> CapstashRpcClient::clock() const {
  return options_.clock ? options_.clock : steady_loop_clock();
}

client::MiningClient::UndeliveredBlocks CapstashRpcClient::undelivered_blocks() {
  // Shared state only: called on worker threads, also once this client is gone.
  auto clock = this->clock();
  auto unsent = std::make_shared<client::UndeliveredLine>(kPendingLines, kUnsentMany, 1, clock);
  return [pending = options_.pending_blocks, clock = std::move(clock),
          unsent = std::move(unsent)](pow::MiningBlock block) {
    auto submission = build_capstash_submission(block);
    if (submission && pending) {
      pending->keep_unsent(pending_block(std::move(block), *submission), clock->now(),
                           kPendingLines);
      return;
    }
    unsent->write(submission ? submission->pow_hash : "(" + submission.error().message + ")");
  };
}

asio::awaitable<Status> CapstashRpcClient::register_client() {
  co_return ok_status();
}

asio::awaitable<Status> CapstashRpcClient::startup_sync(miner::Miner& miner) {
  co_return co_await fetch_capstash_template(miner, true);
}

asio::awaitable<Status> CapstashRpcClient::listen(miner::Miner& miner) {
  const auto clock = this->clock();
  for (;;) {
    if (auto fetched = co_await fetch_capstash_template(miner, true); !fetched) co_return fetched;
    const auto deadline = clock->now() + kFetchInterval;
    while (clock->now() < deadline) {
      if (co_await options_.wake->sleep(*clock, kRefreshInterval)) break;
      if (auto refreshed = refresh_capstash_job(miner); !refreshed) co_return refreshed;
    }
  }
}

Sender<pow::MiningBlock> CapstashRpcClient::submit_sender() {
  return found_share_sender_;
}

asio::awaitable<Status> CapstashRpcClient::fetch_capstash_template(miner::Miner& miner,
                                                                   bool deliver) {
  static const nlohmann::json kParams =
      nlohmann::json::array({{{"rules", nlohmann::json::array({"segwit"})}}});
  const std::optional<ResultDigest> unchanged_if =
      state_.last_template ? state_.last_result_digest : std::nullopt;
  auto answer = co_await transport_->call("getblocktemplate", kParams, unchanged_if);
  if (!answer) co_return std::move(answer).error();
  if (!connected_logged_) {
    log::info(kTarget, "Connected to CapStash RPC node {}", node_text_);
    connected_logged_ = true;
  }
  if (answer->unchanged) {
    show_node_tip();
    // Nothing to read or build: at most the kept template's job goes out.
    if (!deliver || state_.job_delivered) co_return ok_status();
    co_return deliver_kept_job(miner);
  }
  // The session keeps only what it reads of the answer: its text goes now,
  // its tree once read.
  const std::optional<ResultDigest> result_digest = answer->result_digest;
  std::string().swap(answer->body);
  auto kept = read_capstash_template(answer->result, payout_address_);
  answer->result = nullptr;
  if (!kept) co_return std::move(kept).error();
  auto job = capstash_job(*kept, ++extranonce_counter_, devfee_session_);
  node_tip_ = capstash_parent(*std::get<pow::PoolJob>(job).capstash_work);
  show_node_tip();

  const FetchPlan plan = plan_fetch(state_, kept->key, deliver);
  // A repeat of this answer is one of the kept template's key as well.
  state_.last_result_digest = result_digest;
  if (plan.is_new) {
    if (kept->network_difficulty) {
      options_.stats.pool_difficulty(*kept->network_difficulty);
      if (!difficulty_logged_ && !devfee_session_) {
        log::info(kTarget, "Network difficulty is {:.4f}", *kept->network_difficulty);
        difficulty_logged_ = true;
      }
    }
    client::advance_job_counter(*job_counter_);
    const std::uint64_t height = kept->height;
    state_.last_template_key = kept->key;
    state_.last_template = std::move(*kept);
    state_.job_delivered = false;
    if (!devfee_session_) log::debug(kTarget, "New CapStash template at height {}", height);
  }
  if (plan.deliver_job) {
    if (auto sent = miner::process_block(miner, std::move(job)); !sent) co_return sent;
    state_.job_delivered = true;
    state_.hashes_at_job = miner.hash_counter ? miner.hash_counter->load() : 0;
  }
  co_return ok_status();
}

Status CapstashRpcClient::refresh_capstash_job(miner::Miner& miner) {
  const std::uint64_t hashes = miner.hash_counter ? miner.hash_counter->load() : 0;
  if (!refresh_due(state_, hashes)) return ok_status();
  return deliver_kept_job(miner);
}

void CapstashRpcClient::show_node_tip() {
  if (!options_.pending_blocks || node_tip_.empty()) return;
  const auto now = clock()->now();
  const std::string builds_on[] = {node_tip_};
  const client::NodeTip tip{node_tip_, builds_on};
  // The tip itself may be a block kept for want of an answer: the node took it.
  auto in_chain = options_.pending_blocks->saw_tip(devfee_session_, tip, now);
  for (auto& held : in_chain)
    client::count_found_block(held.block, held.id, pow::Algorithm::Capstash, options_.stats,
                              found_line_, now);
  pow::write_held_found_blocks(found_line_.due(now));
}

Status CapstashRpcClient::deliver_kept_job(miner::Miner& miner) {
  if (!state_.last_template) return ok_status();
  auto job = capstash_job(*state_.last_template, ++extranonce_counter_, devfee_session_);
  if (auto sent = miner::process_block(miner, std::move(job)); !sent) return sent;
  state_.job_delivered = true;
  state_.hashes_at_job = miner.hash_counter ? miner.hash_counter->load() : 0;
  return ok_status();
}

bool CapstashRpcClient::set_payout_address(std::string address) {
  if (address == payout_address_) return false;
  payout_address_ = std::move(address);
  state_ = TemplateState{};
  return true;
}

asio::awaitable<Expected<std::unique_ptr<CapstashRpcClient>>> start_capstash_rpc_client(
    CapstashRpcSettings settings, std::string payout_address, JobCounter job_counter,
    bool devfee_session, CapstashClientOptions options) {
  options.stats.mining_mode(client::kMiningModeNode);
  if (!options.wake) options.wake = std::make_shared<client::FetchWake>();
  // A block goes out once: never again by libcurl on a connection that died.
  auto submit_transport =
      RpcEndpoint::create(clone_capstash_rpc_settings(settings), http::Connections::FreshEach);
  if (!submit_transport) co_return std::move(submit_transport).error();
  auto [found_sender, found_receiver] = make_channel<pow::MiningBlock>(1);
  auto client = std::make_unique<CapstashRpcClient>();
  // Its own strand, as every task beside a session.
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(asio::make_strand(executor),
                 capstash_submit_task(endpoint_submit(std::move(*submit_transport)),
                                      std::move(found_receiver), options, devfee_session),
                 log::ReportFailure(kTarget, "CapStash block submission", client->task_fault()));
  client->node_text_ = fmt::format("rpc://{}:{}{}", settings.host, settings.port,
                                   shown_capstash_path(settings.path));
  auto own_transport = RpcEndpoint::create(std::move(settings));
  if (!own_transport) co_return std::move(own_transport).error();

  client->transport_ = std::move(*own_transport);
  client->payout_address_ = std::move(payout_address);
  client->found_share_sender_ = std::move(found_sender);
  client->job_counter_ =
      job_counter ? std::move(job_counter) : std::make_shared<std::atomic<std::uint16_t>>(0);
  client->extranonce_counter_ = random_u64();
  client->devfee_session_ = devfee_session;
  client->options_ = std::move(options);
  co_return client;
}

asio::awaitable<Expected<std::unique_ptr<client::MiningClient>>> start_capstash_rpc(
    CapstashRpcSettings settings, std::string payout_address, JobCounter job_counter,
    bool devfee_session, CapstashClientOptions options) {
  auto client = co_await start_capstash_rpc_client(std::move(settings), std::move(payout_address),
                                                   std::move(job_counter), devfee_session,
                                                   std::move(options));
  if (!client) co_return std::move(client).error();
  co_return std::unique_ptr<client::MiningClient>(std::move(*client));
}

}  // namespace drovik::capstash

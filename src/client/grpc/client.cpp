#include "client/grpc/client.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include <fmt/format.h>

#include "common/as_tuple.h"
#include "common/notify.h"
#include "common/peer_text.h"
#include "common/text.h"
#include "log/log.h"
#include "log/task_failure.h"
#include "miner/intake.h"
#include "pow/algorithm.h"
#include "pow/found_block.h"
#include "pow/header_hash.h"
#include "pow/hoohash.h"
#include "pow/u256.h"
#include "protowire/debug_text.h"

namespace drovik::client::grpc {
namespace {

namespace asio = boost::asio;
using ::protowire::VecnodMessage;
constexpr std::string_view kTarget = "drovik::client::grpc";

#define DROVIK_TRY_STATUS_CO(expr)                                            \
  do {                                                                        \
    auto drovik_try_result_ = (expr);                                         \
    if (!drovik_try_result_) co_return std::move(drovik_try_result_).error(); \
  } while (0)

std::string node_text(const google::protobuf::Message& message) {
  return peer_text(protowire::debug_text(message, kNodeTextLimit), kNodeTextLimit + 16);
}

// A node's error inside an error or log line.
std::string node_error(const ::protowire::RpcError& error) {
  return peer_text(protowire::debug_text(error, kPeerTextBytes + 16));
}

// The step's error for the end of the stream or an error status.
std::optional<Error> stream_failure(const ReadResult& read) {
  if (std::holds_alternative<StreamEnd>(read)) return make_error("ridaz stream closed");
  if (auto* status = std::get_if<protowire::GrpcStatus>(&read))
    return Error{format_grpc_status(*status)};
  return std::nullopt;
}

constexpr std::string_view kRefusedMany = "Failed submitting blocks";
constexpr std::string_view kEmptyPayloads = "ridaz messages with an empty payload";
constexpr std::string_view kEmptyTemplates = "No block and No Error";
constexpr std::string_view kTemplateRegistrations =
    "Failed registering for new template notifications";
constexpr std::string_view kBlockRegistrations = "Failed registering for block notifications";
constexpr std::string_view kTemplatesRegistered =
    "Registrations for new template notifications confirmed again";
constexpr std::string_view kBlocksRegistered =
    "Registrations for block notifications confirmed again";
constexpr std::string_view kBlockAnswers = "Get block responses";
constexpr std::string_view kUnknownMessages = "Unknown node messages";

// Kept out of the coroutines: g++ 12 mishandles format strings in coroutine frames.
void log_refused_block(log::RepeatedLine& line, const std::string& reason) {
  log::write_repeated(line, std::chrono::steady_clock::now(), log::Level::Warn, kTarget,
                      kRefusedMany, reason,
                      [&] { log::warn(kTarget, "Failed submitting block: {}", reason); });
}

// A node's refusal of a block it already holds (kaspad: "ErrDuplicateBlock:
// block ... already exists").
bool node_has_block(const ::protowire::RpcError& error) {
  return ascii_lower(error.message()).find("already exists") != std::string::npos;
}

// A node may answer a registration it was never sent, as often as it likes.
void log_refused_registration(log::RepeatedLine& line, std::string_view what,
                              const std::string& reason) {
  log::write_repeated(line, std::chrono::steady_clock::now(), log::Level::Error, kTarget, what,
                      reason, [&] { log::error(kTarget, "{}: {}", what, reason); });
}

void log_empty_payload(log::RepeatedLine& line) {
  log::write_repeated(line, std::chrono::steady_clock::now(), log::Level::Warn, kTarget,
                      kEmptyPayloads, "",
                      [] { log::warn(kTarget, "ridaz message payload is empty"); });
}

// A line the node may cause unasked, as often as it likes: "{head}{detail}".
void log_node_notice(log::RepeatedLine& line, std::string_view what, std::string_view head,
                     const std::string& detail) {
  log::write_repeated(line, std::chrono::steady_clock::now(), log::Level::Info, kTarget, what,
                      detail, [&] { log::info(kTarget, "{}{}", head, detail); });
}

void log_empty_template(log::RepeatedLine& line) {
  log::write_repeated(line, std::chrono::steady_clock::now(), log::Level::Error, kTarget,
                      kEmptyTemplates, "", [] { log::error(kTarget, "No block and No Error!"); });
}

constexpr PendingLines kPendingLines{kTarget, "block"};
constexpr std::string_view kUnsentMany = "Blocks not delivered";
constexpr std::string_view kHashUnavailable = "(hash unavailable)";

std::chrono::steady_clock::time_point now_of(const GrpcClientOptions& options) {
  return options.network_now ? options.network_now() : std::chrono::steady_clock::now();
}

// The hashes of a block's direct parents, in the header's order.
std::vector<std::string> direct_parents(const pow::RpcBlock& block) {
  if (!block.has_header() || block.header().parents_size() == 0) return {};
  const auto& hashes = block.header().parents(0).parent_hashes();
  return {hashes.begin(), hashes.end()};
}

std::string shown_hash(std::string_view hash) {
  return std::string(hash.empty() ? kHashUnavailable : hash);
}

// The store's record of a found block, named by its hash (`hash`, which
// `found_block_id` gave); nullopt for anything else.
std::optional<PendingBlock> pending_block(pow::MiningBlock block, std::string hash) {
  const auto* found = std::get_if<pow::Template>(&block);
  if (found == nullptr || !found->block->has_header()) return std::nullopt;
  std::string parent = template_parents(*found->block);
  std::string shown = shown_hash(hash);
  return PendingBlock{std::move(block), std::move(parent), std::move(shown), std::move(hash)};
}

constexpr std::string_view kNoAnswer = "no answer came on the node's stream";

// The session is over: a block whose verdict never came waits for the node;
// one whose copy was not kept is given up (quietly, once a stop named it).
void keep_unanswered(std::deque<SubmitMark> marks, const GrpcClientOptions& options) {
  if (!options.pending_blocks) return;
  for (auto& mark : marks) {
    if (!mark.block) {
      if (mark.hash.empty()) continue;
      options.pending_blocks->give_up(
          shown_hash(mark.hash),
          fmt::format(
              "{}, and with more than {} submissions awaiting their answers no copy was kept",
              kNoAnswer, SubmitMarks::kKeptBlocks),
          now_of(options), kPendingLines);
      continue;
    }
    if (auto pending = pending_block(std::move(*mark.block), std::move(mark.hash)))
      options.pending_blocks->keep(std::move(*pending), now_of(options), kPendingLines, kNoAnswer);
  }
  // Only now do their submissions end: the store has them again.
}

// Blocks that never went out: all their submissions are still ahead.
void keep_unsent(std::optional<pow::MiningBlock> block, const GrpcClientOptions& options) {
  if (!block || !options.pending_blocks) return;
  const auto* found = std::get_if<pow::Template>(&*block);
  std::string hash = found ? found_block_id(*found) : std::string();
  if (auto pending = pending_block(std::move(*block), std::move(hash)))
    options.pending_blocks->keep_unsent(std::move(*pending), now_of(options), kPendingLines);
}

// Blocks whose marks made way for newer ones cannot be told apart from
// their answers any more.
void give_up_dropped(const std::vector<std::string>& hashes, const GrpcClientOptions& options) {
  if (hashes.empty() || !options.pending_blocks) return;
  const std::string reason =
      fmt::format("more than {} submissions wait for the node's answer", kPendingSubmitMarks);
  for (const auto& hash : hashes)
    options.pending_blocks->give_up(shown_hash(hash), reason, now_of(options), kPendingLines);
}

asio::awaitable<void> wait_closed(Notify::Wait& closing) {
  co_await closing.wait();
}

// `closing`'s wait as an operation to race against another.
auto closed_operation(asio::any_io_executor executor, Notify::Wait& closing) {
  return asio::co_spawn(executor, wait_closed(closing), asio::deferred);
}

enum class Sent { Yes, StreamEnded, StoreClosed };

// Hands `message` to the stream, unless the store closes first.
asio::awaitable<Sent> send_to_stream(Sender<VecnodMessage>& outbound, VecnodMessage message,
                                     Notify::Wait* closing) {
  if (closing == nullptr) {
    auto back = co_await outbound.async_send(std::move(message));
    co_return back ? Sent::StreamEnded : Sent::Yes;
  }
  auto executor = co_await asio::this_coro::executor;
  auto send =
      outbound.async_send(std::move(message), asio::bind_executor(executor, asio::deferred));
  auto close = closed_operation(executor, *closing);
  auto [order, send_error, back, close_error] =
      co_await asio::experimental::make_parallel_group(std::move(send), std::move(close))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!send_error) co_return back ? Sent::StreamEnded : Sent::Yes;
  if (!close_error) co_return Sent::StoreClosed;
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Forwards every found block into the stream, in order, and marks each;
// ends when either queue closes or the client cancels it. However it ends,
// the blocks still queued wait for the node. Once the store closes (a stop),
// the blocks it marked wait for no answer any more, and it gives up every
// block it takes; the stop waits for its end.
asio::awaitable<void> block_submit_forwarder(Receiver<pow::MiningBlock> found,
                                             Sender<VecnodMessage> outbound,
                                             std::shared_ptr<SubmitMarks> marks,
                                             std::shared_ptr<asio::cancellation_signal> signal,
                                             GrpcClientOptions options, bool devfee_session) {
  // `signal` lives as long as this task: its slot is bound to our waits.
  (void)signal;
  const std::shared_ptr<PendingBlocks> store = options.pending_blocks;
  std::optional<PendingBlocks::TaskLife> life;
  std::optional<Notify::Wait> closing;
  if (store) {
    life.emplace(store->submit_task());
    closing.emplace(store->begin_close_wait());  // begun before `closed` is read
  }
  bool closed = false;
  bool abandoned = false;
  // Due blocks go ahead of new finds until the store closes; then the
  // channel is only drained.
  SubmitQueue queue(found, store.get(), devfee_session);
  try {
    for (;;) {
      if (store && store->closed()) closed = true;
      if (closed && !abandoned) {
        // No answer is awaited any more: the close named these blocks.
        abandoned = true;
        keep_unanswered(marks->take_all(), options);
      }
      Notify::Wait* wait = closed || !closing ? nullptr : &*closing;
      auto next = queue.next(wait, closed);
      auto block = co_await std::move(next);
      if (!block) {
        if (closed && !abandoned) continue;
        break;
      }
      if (closed) {
        keep_unsent(std::move(block), options);
        continue;
      }
      auto* found_template = std::get_if<pow::Template>(&*block);
      if (!found_template) {
        log::error(kTarget, "All blocks sent here should have arrived from here");
        break;
      }
      auto message =
          submit_request_for(*found_template, pow::current_algorithm() == pow::Algorithm::Hoohash);
      SubmitMark mark;
      mark.devfee = found_template->devfee;
      mark.finder = found_template->worker_label;
      if (store) {
        mark.hash = found_block_id(*found_template);
        mark.submission = store->submitting(shown_hash(mark.hash), kPendingLines);
        mark.block = std::move(*block);
      }
      give_up_dropped(marks->push(std::move(mark)), options);
      const Sent sent = co_await send_to_stream(outbound, std::move(message), wait);
      if (sent == Sent::StreamEnded) break;
      if (sent == Sent::StoreClosed) closed = true;
    }
  } catch (const boost::system::system_error& e) {
    // Cancelled with the client; anything else is the task's failure.
    if (e.code() != asio::error::operation_aborted) throw;
    // The client took the marks as it went, to await their answers; any
    // left were marked after that.
    keep_unanswered(marks->take_all(), options);
  }
  // Otherwise the marks are the client's: their answers may still be read.
  while (auto block = queue.try_find()) keep_unsent(std::move(block), options);
}

// A block the node has: a user's block counts under its finder.
void count_found(const GrpcClientOptions& options, bool devfee, std::string_view finder) {
  if (!devfee) options.stats.found_share(finder);
}

void count_found(const GrpcClientOptions& options, const pow::MiningBlock& block) {
  if (const auto* found = std::get_if<pow::Template>(&block))
    count_found(options, found->devfee, found->worker_label);
}

// The node's verdict on the block of `mark` (none: the node answered more
// than it was sent).
void take_verdict(const ::protowire::SubmitBlockResponseMessage& response,
                  const std::optional<SubmitMark>& mark, const GrpcClientOptions& options,
                  log::RepeatedLine& refused) {
  // The store forgets the block whatever the verdict. A block it sent again
  // may have reached the node with the submission whose answer was lost: the
  // node then has it.
  const auto resent = mark && options.pending_blocks && !mark->hash.empty()
                          ? options.pending_blocks->answered(mark->hash)
                          : PendingBlocks::Resent{};
  // Sent once more after the node's tip left it: unless the node has it, the
  // store gives it up with the node's answer.
  const auto refuse = [&](const std::string& reason) {
    if (resent.tip_left) {
      options.pending_blocks->give_up(shown_hash(mark->hash), tip_left_reason(reason),
                                      now_of(options), kPendingLines);
    } else {
      log_refused_block(refused, reason);
    }
  };
  if (response.has_error()) {
    if (resent.sent_before && node_has_block(response.error()))
      count_found(options, mark->devfee, mark->finder);
    else
      refuse(node_error(response.error()));
  } else if (response.reject_reason() != ::protowire::None) {
    const auto* value =
        ::protowire::RejectReason_descriptor()->FindValueByNumber(response.reject_reason());
    refuse(value ? value->name() : std::to_string(response.reject_reason()));
  } else if (mark) {
    count_found(options, mark->devfee, mark->finder);
  }
}

std::optional<SubmitMark> take_front(std::deque<SubmitMark>& marks) {
  if (marks.empty()) return std::nullopt;
  SubmitMark mark = std::move(marks.front());
  marks.pop_front();
  return mark;
}

// Reads the verdicts `stream` holds now for `marks`, in order; false once
// the stream is over.
bool read_verdicts(NodeStream& stream, std::deque<SubmitMark>& marks,
                   const GrpcClientOptions& options, log::RepeatedLine& refused) {
  while (!marks.empty()) {
    auto read = stream.try_read();
    if (auto* message = std::get_if<VecnodMessage>(&read)) {
      if (message->has_submit_block_response())
        take_verdict(message->submit_block_response(), take_front(marks), options, refused);
      continue;
    }
    return std::holds_alternative<std::monostate>(read);
  }
  return true;
}

// A dropped client's stream, kept open (`requests` with it) for the answers
// to its submissions still waiting: until they came, the stream ends, the
// store closes or `options.answer_wait` has passed. What is left then waits
// in the store. The stop waits for it (`life`).
asio::awaitable<void> answers_after_the_client(std::unique_ptr<NodeStream> stream,
                                               Sender<VecnodMessage> requests,
                                               std::deque<SubmitMark> marks,
                                               GrpcClientOptions options,
                                               PendingBlocks::TaskLife life) {
  (void)requests;
  (void)life;
  log::RepeatedLine refused{log::kRepeatPeriod};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + options.answer_wait;
  while (!options.pending_blocks->closed() && std::chrono::steady_clock::now() < until &&
         read_verdicts(*stream, marks, options, refused) && !marks.empty()) {
    timer.expires_after(options.listen_interval);
    co_await timer.async_wait(kTuple);
  }
  keep_unanswered(std::move(marks), options);
  log::write_held(log::Level::Warn, kTarget, kRefusedMany,
                  refused.drain(std::chrono::steady_clock::now()));
}

}  // namespace

std::vector<std::string> SubmitMarks::push(SubmitMark mark) {
  std::vector<std::string> dropped;
  std::lock_guard lock(mutex_);
  if (marks_.size() == kPendingSubmitMarks) {  // a node that never answers
    if (!marks_.front().hash.empty()) dropped.push_back(std::move(marks_.front().hash));
    marks_.pop_front();
  }
  marks_.push_back(std::move(mark));
  // Older marks await their answers without a copy of their block.
  std::size_t kept = 0;
  for (auto it = marks_.rbegin(); it != marks_.rend(); ++it) {
    if (it->block && ++kept > kKeptBlocks) it->block.reset();
  }
  return dropped;
}

std::deque<SubmitMark> SubmitMarks::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(marks_, {});
}

std::string template_parents(const pow::RpcBlock& block) {
  std::string parents;
  for (const auto& hash : direct_parents(block)) {
    if (!parents.empty()) parents += ',';
    parents += hash;
  }
  return parents;
}

std::string found_block_id(const pow::Template& found) {
  if (!found.block->has_header()) return {};
  auto hash = pow::block_hash(found.submitted_header(), pow::current_algorithm());
  return hash ? to_hex(hash->data(), hash->size()) : std::string();
}

std::optional<SubmitMark> SubmitMarks::pop() {
  std::lock_guard lock(mutex_);
  if (marks_.empty()) return std::nullopt;
  SubmitMark mark = std::move(marks_.front());
  marks_.pop_front();
  return mark;
}

::protowire::VecnodMessage submit_request_for(const pow::Template& found, bool hoohash) {
  VecnodMessage message;
  auto* request = message.mutable_submit_block_request();
  // The one copy of the node's block a submission makes: the message owns it.
  *request->mutable_block() = *found.block;
  if (found.nonce && found.block->has_header())
    request->mutable_block()->mutable_header()->set_nonce(*found.nonce);
  request->set_allow_non_daa_blocks(false);
  if (hoohash && request->block().has_header() && request->block().header().timestamp() >= 0) {
    const auto& header = request->block().header();
    auto pre = pow::pre_pow_hash(header, pow::Algorithm::Hoohash);
    if (pre) {
      const auto hash = pow::hoohash_from_pre_pow_hash(
          *pre, static_cast<std::uint64_t>(header.timestamp()), header.nonce());
      request->set_pow_hash(to_hex(hash.data(), hash.size()));
    }
  }
  return message;
}

GrpcClient::~GrpcClient() {
  if (cancel_submit_task_) cancel_submit_task_();
  if (submit_marks_) await_answers(submit_marks_->take_all());
  const auto now = std::chrono::steady_clock::now();
  log::write_held(log::Level::Warn, kTarget, kRefusedMany, refused_blocks_.drain(now));
  log::write_held(log::Level::Warn, kTarget, kEmptyPayloads, empty_payloads_.drain(now));
  log::write_held(log::Level::Error, kTarget, kEmptyTemplates, empty_templates_.drain(now));
  log::write_held(log::Level::Error, kTarget, kTemplateRegistrations,
                  refused_template_registrations_.drain(now));
  log::write_held(log::Level::Error, kTarget, kBlockRegistrations,
                  refused_block_registrations_.drain(now));
  log::write_held(log::Level::Info, kTarget, kTemplatesRegistered,
                  template_registrations_.drain(now));
  log::write_held(log::Level::Info, kTarget, kBlocksRegistered, block_registrations_.drain(now));
  log::write_held(log::Level::Info, kTarget, kBlockAnswers, block_answers_.drain(now));
  log::write_held(log::Level::Info, kTarget, kUnknownMessages, unknown_messages_.drain(now));
}

void GrpcClient::await_answers(std::deque<SubmitMark> marks) {
  const bool open =
      response_stream_ && read_verdicts(*response_stream_, marks, options_, refused_blocks_);
  const auto& store = options_.pending_blocks;
  if (open && !marks.empty() && store && !store->closed() && submit_executor_ &&
      options_.answer_wait > std::chrono::steady_clock::duration::zero()) {
    asio::co_spawn(submit_executor_,
                   answers_after_the_client(std::move(response_stream_), request_sender_,
                                            std::move(marks), options_, store->submit_task()),
                   asio::detached);
    return;
  }
  keep_unanswered(std::move(marks), options_);
}

asio::awaitable<Status> GrpcClient::register_client() {
  co_return ok_status();
}

asio::awaitable<Status> GrpcClient::startup_sync(miner::Miner& miner) {
  co_return co_await startup_receive(miner, true, true);
}

asio::awaitable<Status> GrpcClient::listen(miner::Miner& miner) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto step = co_await listen_receive(miner, true);
    if (!step) co_return step;
    timer.expires_after(options_.listen_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Sender<pow::MiningBlock> GrpcClient::submit_sender() {
  return found_share_sender_;
}

MiningClient::UndeliveredBlocks GrpcClient::undelivered_blocks() {
  GrpcClientOptions keeping;
  keeping.pending_blocks = options_.pending_blocks;
  keeping.network_now = options_.network_now;
  // The first few of a period in full, as "Block found" lines are.
  auto unsent =
      std::make_shared<UndeliveredLine>(kPendingLines, kUnsentMany, pow::kFoundLinesPerPeriod);
  return [keeping = std::move(keeping), unsent](pow::MiningBlock block) {
    if (keeping.pending_blocks && std::holds_alternative<pow::Template>(block) &&
        std::get<pow::Template>(block).block->has_header()) {
      keep_unsent(std::move(block), keeping);
      return;
    }
    const auto* found = std::get_if<pow::Template>(&block);
    unsent->write(shown_hash(found ? found_block_id(*found) : std::string()));
  };
}

asio::awaitable<Status> GrpcClient::startup_receive(miner::Miner& miner, bool forward_to_miner,
                                                    bool publish_difficulty) {
  for (;;) {
    auto read = response_stream_->try_read();
    if (auto* message = std::get_if<VecnodMessage>(&read)) {
      heard();
      if (!(message->payload_case() != VecnodMessage::PAYLOAD_NOT_SET)) {
        log_empty_payload(empty_payloads_);
        continue;
      }
      auto handled = co_await handle_node_message(miner, *message, false);
      if (!handled) co_return handled;
      continue;
    }
    if (auto failure = stream_failure(read)) co_return *failure;
    break;  // nothing waiting
  }
  if (publish_difficulty && network_difficulty_)
    options_.stats.pool_difficulty(*network_difficulty_);
  if (forward_to_miner) {
    if (current_template_) {
      DROVIK_TRY_STATUS_CO(miner::process_block(miner, current_template_));
    } else if (template_answered_) {
      DROVIK_TRY_STATUS_CO(miner::process_block(miner, std::nullopt));
    }
  }
  co_return ok_status();
}

asio::awaitable<Status> GrpcClient::listen_receive(miner::Miner& miner, bool forward_to_miner) {
  auto read = response_stream_->try_read();
  if (auto* message = std::get_if<VecnodMessage>(&read)) {
    heard();
    if (!(message->payload_case() != VecnodMessage::PAYLOAD_NOT_SET)) {
      log_empty_payload(empty_payloads_);
      co_return ok_status();
    }
    co_return co_await handle_node_message(miner, *message, forward_to_miner);
  }
  if (auto failure = stream_failure(read)) co_return *failure;
  co_return check_silence();
}

std::chrono::steady_clock::time_point GrpcClient::network_now() const {
  return options_.network_now ? options_.network_now() : std::chrono::steady_clock::now();
}

void GrpcClient::heard() {
  last_heard_ = network_now();
  probed_ = false;
}

Status GrpcClient::check_silence() {
  const auto quiet = network_now() - last_heard_;
  if (quiet >= options_.silence_limit) {
    return make_error(
        "gRPC node sent nothing for {} s",
        std::chrono::duration_cast<std::chrono::seconds>(options_.silence_limit).count());
  }
  if (!probed_ && quiet >= options_.probe_after) {
    probed_ = true;
    // Not waited for: a node that reads nothing any more must still meet
    // the limit.
    if (request_sender_.try_send(template_request()).status == TrySendStatus::Sent)
      advance_job_counter(*job_counter_);
  }
  return ok_status();
}

VecnodMessage GrpcClient::template_request() const {
  VecnodMessage message;
  auto* request = message.mutable_get_block_template_request();
  request->set_pay_address(pay_address_);
  request->set_extra_data(kExtraData);
  return message;
}

asio::awaitable<Status> GrpcClient::request_block_template() {
  advance_job_counter(*job_counter_);
  VecnodMessage message = template_request();
  if (co_await request_sender_.async_send(std::move(message)))
    co_return make_error("channel closed");
  co_return ok_status();
}

bool GrpcClient::set_pay_address(std::string address) {
  if (address == pay_address_) return false;
  pay_address_ = std::move(address);
  current_template_.reset();
  template_answered_ = false;
  return true;
}

asio::awaitable<Status> GrpcClient::handle_node_message(miner::Miner& miner, VecnodMessage& message,
                                                        bool forward_to_miner) {
  switch (message.payload_case()) {
    case VecnodMessage::kGetInfoResponse: {
      VecnodMessage notify;
      notify.mutable_notify_new_block_template_request();
      if (co_await request_sender_.async_send(std::move(notify)))
        co_return make_error("channel closed");
      co_return co_await request_block_template();
    }
    case VecnodMessage::kNotifyNewBlockTemplateResponse: {
      const auto& response = message.notify_new_block_template_response();
      if (response.has_error())
        log_refused_registration(refused_template_registrations_, kTemplateRegistrations,
                                 node_error(response.error()));
      else if (!devfee_session_)
        log_node_notice(template_registrations_, kTemplatesRegistered,
                        "Registered for new template notifications for miner", "");
      co_return ok_status();
    }
    case VecnodMessage::kNewBlockTemplateNotification:
    case VecnodMessage::kBlockAddedNotification:
      co_return co_await request_block_template();
    case VecnodMessage::kNotifyBlockAddedResponse: {
      const auto& response = message.notify_block_added_response();
      if (response.has_error())
        log_refused_registration(refused_block_registrations_, kBlockRegistrations,
                                 node_error(response.error()));
      else
        log_node_notice(
            block_registrations_, kBlocksRegistered,
            "Registered for block notifications (upgrade your Vecnod for better experience)", "");
      co_return ok_status();
    }
    case VecnodMessage::kSubmitBlockResponse:
      take_verdict(message.submit_block_response(), submit_marks_->pop(), options_,
                   refused_blocks_);
      co_return ok_status();
    case VecnodMessage::kGetBlockResponse: {
      const auto& response = message.get_block_response();
      if (response.has_error()) co_return Error{peer_text(response.error().message())};
      log_node_notice(block_answers_, kBlockAnswers, "Get block response: ", node_text(response));
      co_return ok_status();
    }
    case VecnodMessage::kGetBlockTemplateResponse:
      break;
    default:
      log_node_notice(
          unknown_messages_, kUnknownMessages, "got unknown msg: ",
          peer_text(protowire::format_debug_payload(message, kNodeTextLimit), kNodeTextLimit + 16));
      co_return ok_status();
  }

  const auto& response = message.get_block_template_response();
  if (response.has_error())
    co_return make_error("GetTemplate returned with an error: {}", node_error(response.error()));
  const bool has_block = response.has_block();
  if (has_block && (response.is_synced() || mine_when_not_synced_)) {
    template_answered_ = true;
    const std::uint32_t bits = response.block().has_header() ? response.block().header().bits() : 0;
    network_difficulty_ = pow::compact_bits_to_difficulty(bits);
    if (network_difficulty_) {
      options_.stats.pool_difficulty(*network_difficulty_);
      if (!difficulty_logged_ && !devfee_session_) {
        log::info(kTarget, "Network difficulty is {:.4f}", *network_difficulty_);
        difficulty_logged_ = true;
      }
    }
    if (options_.pending_blocks) {
      const std::vector<std::string> builds_on = direct_parents(response.block());
      const std::string parents = template_parents(response.block());
      const NodeTip tip{parents, builds_on};
      // Kept blocks the node's tip is made of: their submission reached it.
      for (const auto& taken :
           options_.pending_blocks->saw_tip(devfee_session_, tip, network_now()))
        count_found(options_, taken.block);
    }
    // The one record of this template: the client and the workers share it.
    auto block = std::move(*message.mutable_get_block_template_response()->mutable_block());
    current_template_ =
        std::make_shared<const pow::MiningBlock>(pow::Template(std::move(block), devfee_session_));
    if (forward_to_miner) DROVIK_TRY_STATUS_CO(miner::process_block(miner, current_template_));
    co_return ok_status();
  }
  if (!has_block && response.is_synced()) {
    log_empty_template(empty_templates_);
    co_return ok_status();
  }
  template_answered_ = true;
  current_template_.reset();
  if (forward_to_miner) DROVIK_TRY_STATUS_CO(miner::process_block(miner, std::nullopt));
  co_return ok_status();
}

asio::awaitable<Expected<std::unique_ptr<GrpcClient>>> connect_grpc_client(
    std::string url, std::string pay_address, JobCounter job_counter, bool mine_when_not_synced,
    bool devfee_session, GrpcClientOptions options) {
  auto target = grpc_target_from_url(url);
  if (!target) co_return target.error();
  // The stream is opened with the greeting already queued, so it goes first.
  auto [request_sender, request_receiver] = make_channel<VecnodMessage>(kOutboundQueue);
  VecnodMessage greeting;
  greeting.mutable_get_info_request();
  if (request_sender.try_send(std::move(greeting)).status != TrySendStatus::Sent)
    co_return make_error("channel closed");

  // mining_mode changes only once the connection is up; the open step sets it
  // between connecting and starting the call.
  options.stream.on_connected = [&stats = options.stats] { stats.mining_mode(kMiningModeNode); };
  auto stream = co_await open_node_stream(url, std::move(request_receiver), options.stream);
  options.stream.on_connected = nullptr;
  if (!stream) co_return stream.error();

  auto client = std::make_unique<GrpcClient>();
  client->response_stream_ = std::move(*stream);
  client->request_sender_ = request_sender;
  client->pay_address_ = std::move(pay_address);
  if (!job_counter) {
    std::random_device random;
    const std::uint64_t start = (static_cast<std::uint64_t>(random()) << 32) | random();
    job_counter =
        std::make_shared<std::atomic<std::uint16_t>>(static_cast<std::uint16_t>(start % 10000));
  }
  client->job_counter_ = std::move(job_counter);
  client->mine_when_not_synced_ = mine_when_not_synced;
  client->devfee_session_ = devfee_session;
  client->submit_marks_ = std::make_shared<SubmitMarks>();
  client->options_ = std::move(options);
  client->heard();

  auto [found_sender, found_receiver] = make_channel<pow::MiningBlock>(1);
  client->found_share_sender_ = std::move(found_sender);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  client->submit_executor_ = strand;
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The request stream's writer and this task end the session on a failure.
  client->response_stream_->task_fault()->forward_to(client->task_fault());
  asio::co_spawn(
      strand,
      block_submit_forwarder(std::move(found_receiver), std::move(request_sender),
                             client->submit_marks_, signal, client->options_, devfee_session),
      asio::bind_cancellation_slot(
          signal->slot(),
          log::ReportFailure(kTarget, "gRPC block submission", client->task_fault())));
  client->cancel_submit_task_ = [strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  co_return client;
}

asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_grpc(
    std::string url, std::string pay_address, JobCounter job_counter, bool mine_when_not_synced,
    bool devfee_session, GrpcClientOptions options) {
  auto client =
      co_await connect_grpc_client(std::move(url), std::move(pay_address), std::move(job_counter),
                                   mine_when_not_synced, devfee_session, std::move(options));
  if (!client) co_return client.error();
  co_return std::unique_ptr<MiningClient>(std::move(*client));
}

}  // namespace drovik::client::grpc

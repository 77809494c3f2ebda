#include "client/xelis_rpc/client.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "client/xelis_rpc/log_target.h"
#include "common/out_of_memory.h"
#include "common/peer_text.h"
#include "common/text.h"
#include "common/unless_notified.h"
#include "crypto/blake3.h"
#include "json/sax_parse.h"
#include "log/log.h"
#include "log/repeated_line.h"
#include "log/task_failure.h"
#include "miner/intake.h"
#include "pow/found_block.h"

namespace drovik::client::xelis_rpc {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
// Far beyond any 256-bit difficulty; keeps the digit loop from running for
// minutes on a reply of millions of digits.
constexpr std::size_t kMaxDifficultyDigits = 1024;

std::string compact(const json& value) {
  return peer_text(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Finds the literal of the number at result.<member> of a JSON-RPC reply, so
// that an integer too large for 64 bits is read from its digits, not from the
// double the JSON reader made of it.
class ResultNumberText final : public nlohmann::json_sax<json> {
 public:
  explicit ResultNumberText(std::string_view member) : member_(member) {}
  std::optional<std::string> found;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& text) override {
    if (at_member()) found = text;
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return push(true); }
  bool key(string_t& name) override {
    if (!frames_.empty()) frames_.back().key = name;
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override { return push(false); }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    bool object;
    std::string key;
  };
  bool push(bool object) {
    frames_.push_back({object, {}});
    return true;
  }
  bool pop() {
    if (!frames_.empty()) frames_.pop_back();
    return true;
  }
  bool at_member() const {
    return frames_.size() == 2 && frames_[0].object && frames_[0].key == "result" &&
           frames_[1].object && frames_[1].key == member_;
  }

  std::string_view member_;
  std::vector<Frame> frames_;
};

// The literal of result.difficulty when the reader turned it into a double.
std::optional<std::string> difficulty_literal(const json& result, const std::string& reply) {
  const auto it = result.find("difficulty");
  if (it == result.end() || !it->is_number_float()) return std::nullopt;
  ResultNumberText finder("difficulty");
  drovik::json::sax_parse_json(reply, finder);
  return finder.found;
}

Expected<BigUint> difficulty_of(const json& result, const std::string& reply) {
  const auto it = result.find("difficulty");
  const auto literal = difficulty_literal(result, reply);
  return parse_xelis_difficulty(it == result.end() ? nullptr : &*it,
                                literal ? std::optional<std::string_view>(*literal) : std::nullopt);
}

// A non-negative integer number that fits 64 bits; a fraction does not count.
std::optional<std::uint64_t> height_of(const json& result) {
  const auto it = result.find("height");
  if (it == result.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A string member moved out of `result`: a template of megabytes is not copied.
std::optional<std::string> take_text_member(json& result, const char* name) {
  if (!result.is_object()) return std::nullopt;
  const auto it = result.find(name);
  if (it == result.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

std::optional<std::string> text_member(const json& result, const char* name) {
  if (!result.is_object()) return std::nullopt;
  const auto it = result.find(name);
  if (it == result.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string hex_fault_text(const HexFault& fault) {
  if (fault.kind == HexFault::Kind::OddLength) return "odd number of digits";
  return fmt::format("invalid character at position {}", fault.position);
}

std::uint64_t read_be64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

void write_be64(std::uint64_t value, std::uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

using WorkBytes = std::array<std::uint8_t, kMinerWorkBytes>;

// The 112 bytes of a miner_work text ("0x" prefixes dropped).
Expected<WorkBytes> decode_miner_work(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  std::vector<std::uint8_t> bytes(text.size() / 2);
  if (auto fault = decode_hex_into(text, bytes.data()))
    return make_error("Invalid Xelis miner_work hex: {}", hex_fault_text(*fault));
  if (bytes.size() != kMinerWorkBytes)
    return make_error("Xelis miner_work must be {} bytes, got {}", kMinerWorkBytes, bytes.size());
  WorkBytes work{};
  std::copy(bytes.begin(), bytes.end(), work.begin());
  return work;
}

pow::PoolJob xelis_job(const WorkBytes& work, std::uint64_t height,
                       pow::Shared<std::string> template_text, const pow::U256& target) {
  pow::PoolJob job;
  job.job_id = std::to_string(height);
  job.block_template = std::move(template_text);
  std::copy(work.begin(), work.begin() + 32, job.pre_pow_hash.begin());
  job.timestamp = read_be64(work.data() + 32);
  job.nonce = read_be64(work.data() + 40);
  job.target = target;
  job.nonce_mask = ~0ULL;
  job.nonce_fixed = 0;
  job.xelis_job.emplace();
  std::copy(work.begin() + 48, work.end(), job.xelis_job->begin());
  return job;
}

// Built outside the coroutines: g++ 12 miscompiles brace-initialised JSON
// inside them.
json one_member(const char* name, const std::string& value) {
  json object = json::object();
  object[name] = value;
  return object;
}

// A template of megabytes goes straight from the shared text into the
// request, not through a tree of its own.
XelisRpcTransport::ParamsWriter template_params(const pow::Shared<std::string>& block_template) {
  return [block_template](std::string& out) {
    out.reserve(out.size() + block_template->size() + 32);
    out += R"({"template":)";
    append_json_string(out, *block_template);
    out += '}';
  };
}

XelisRpcTransport::ParamsWriter submit_params(
    const pow::Shared<std::string>& block_template,
    const std::array<std::uint8_t, kMinerWorkBytes>& work) {
  return [block_template, work_hex = to_hex(work.data(), work.size())](std::string& out) {
    out.reserve(out.size() + block_template->size() + work_hex.size() + 64);
    out += R"({"block_template":)";
    append_json_string(out, *block_template);
    out += R"(,"miner_work":")";
    out += work_hex;
    out += R"("})";
  };
}

constexpr std::string_view kSkippedMany = "Skipping Xelis RPC submits";
constexpr std::string_view kFailedMany = "Failed submitting Xelis block candidates";
constexpr std::string_view kKeptMany = "Xelis block candidates kept to send again";
constexpr std::string_view kRefusedMany = "Xelis block candidates rejected by node";
constexpr std::string_view kUnsentMany = "Xelis block candidates not delivered";
constexpr PendingLines kPendingLines{kLogTarget, "Xelis block candidate"};

// How a found block is named: in lines, and as the node's chain names it.
struct BlockNames {
  std::string hash;
  std::string id;
};

// None for a block that is no Xelis work.
std::optional<BlockNames> names_of(const pow::MiningBlock& block) {
  const auto* job = std::get_if<pow::PoolJob>(&block);
  if (!job || !job->xelis_job || !job->block_template) return std::nullopt;
  BlockNames names;
  names.id = xelis_block_hash(xelis_work_bytes(*job));
  names.hash = job->pow_hash_hex ? *job->pow_hash_hex : names.id;
  return names;
}

// Xelis templates build on the node's tips at their height: a block added on
// top of them raises the height of the next template.
PendingBlock pending_block(pow::MiningBlock block, BlockNames names) {
  std::string parent = std::get<pow::PoolJob>(block).job_id;
  return {std::move(block), std::move(parent), std::move(names.hash), std::move(names.id)};
}

// A block the node has: counted for a user's block, named by its hash and
// written as found through `line`. Every way a block is found ends here.
void count_found(pow::MiningBlock& block, const std::string& block_hash,
                 const NodeStatsHooks& stats, log::RepeatedLine& line) {
  count_found_block(block, block_hash, pow::Algorithm::Xelishash, stats, line,
                    std::chrono::steady_clock::now());
}

bool says_already_in_chain(std::string_view message) {
  return ascii_lower(message).find("already in chain") != std::string::npos;
}

// The submit task's lines a node can make it repeat for every block: in full
// once, then one line per period with a count; the rest when the task ends.
struct XelisSubmitLines {
  ~XelisSubmitLines() {
    const auto now = std::chrono::steady_clock::now();
    log::write_held(log::Level::Warn, kLogTarget, kSkippedMany, skipped.drain(now));
    log::write_held(log::Level::Warn, kLogTarget, kFailedMany, failed.drain(now));
    log::write_held(log::Level::Warn, kLogTarget, kKeptMany, kept.drain(now));
    log::write_held(log::Level::Warn, kLogTarget, kRefusedMany, refused.drain(now));
    pow::write_held_found_blocks(found.drain(now));
  }
  log::RepeatedLine skipped{log::kRepeatPeriod};
  log::RepeatedLine failed{log::kRepeatPeriod};
  log::RepeatedLine kept{log::kRepeatPeriod};
  log::RepeatedLine refused{log::kRepeatPeriod};
  log::RepeatedLine found{log::kRepeatPeriod, pow::kFoundLinesPerPeriod};
};

// Kept out of the coroutine: g++ 12 mishandles format strings in coroutine frames.
void log_skipped(XelisSubmitLines& lines) {
  constexpr std::string_view kWhy = "Xelis RPC submit received non-Xelis work";
  log::write_repeated(lines.skipped, std::chrono::steady_clock::now(), log::Level::Warn, kLogTarget,
                      kSkippedMany, kWhy,
                      [&] { log::warn(kLogTarget, "Skipping Xelis RPC submit: {}", kWhy); });
}

// `block_hash` is empty when the block ran out of memory before it was named.
void log_failed(XelisSubmitLines& lines, const std::string& block_hash, const std::string& error) {
  const std::string named = block_hash.empty() ? std::string() : " " + block_hash;
  const std::string detail = block_hash.empty() ? error : block_hash + ": " + error;
  log::write_repeated(lines.failed, std::chrono::steady_clock::now(), log::Level::Warn, kLogTarget,
                      kFailedMany, detail, [&] {
                        log::warn(kLogTarget, "Failed submitting Xelis block candidate{}: {}",
                                  named, error);
                      });
}

// A block the node never answered on waits for its return; once the run
// ends, the store gives it up with its own line.
void keep_unanswered(pow::MiningBlock block, BlockNames names, const std::string& error,
                     PendingBlocks& pending, LoopClock::Instant now, XelisSubmitLines& lines) {
  if (!pending.closed()) {
    log::write_repeated(lines.kept, std::chrono::steady_clock::now(), log::Level::Warn, kLogTarget,
                        kKeptMany, fmt::format("{}: {}", names.hash, error), [&] {
                          log::warn(kLogTarget,
                                    "Failed submitting Xelis block candidate {}: {}; kept to send "
                                    "again once the node answers on the same tip",
                                    names.hash, error);
                        });
  }
  pending.keep(pending_block(std::move(block), std::move(names)), now, kPendingLines, error);
}

// `reason`: the node's error message, when it gave one.
void log_refused(XelisSubmitLines& lines, const std::string& block_hash,
                 const std::optional<std::string>& reason) {
  const std::string detail = reason ? fmt::format("{} ({})", block_hash, *reason) : block_hash;
  log::write_repeated(
      lines.refused, std::chrono::steady_clock::now(), log::Level::Warn, kLogTarget, kRefusedMany,
      detail, [&] { log::warn(kLogTarget, "Xelis block candidate rejected by node: {}", detail); });
}

// The node has the block: its template now builds on it.
void taken(pow::MiningBlock& block, const std::string& block_hash, bool answered_again,
           const XelisClientOptions& options, XelisSubmitLines& lines) {
  if (options.wake) options.wake->request();
  count_found(block, block_hash, options.stats, lines.found);
  // The node's verdict itself only at debug level.
  if (answered_again) {
    log::debug(kLogTarget,
               "Xelis block candidate {} already in chain: an earlier submission reached the node",
               block_hash);
  } else {
    log::debug(kLogTarget, "Xelis block candidate accepted by node");
  }
}

// Judges the node's verdict on one block, which the pending store may have
// sent again (`resent`).
void judge(pow::MiningBlock block, BlockNames names, const XelisSubmitOutcome& outcome,
           PendingBlocks::Resent resent, const XelisClientOptions& options,
           XelisSubmitLines& lines) {
  const auto& verdict = outcome.verdict;
  const auto clock = options.clock ? options.clock : steady_loop_clock();
  // Sent once more after the node's tip left it: unless the node has it,
  // the store gives it up with the node's answer.
  const auto give_up = [&](std::string_view answer) {
    options.pending_blocks->give_up(names.hash, tip_left_reason(answer), clock->now(),
                                    kPendingLines);
  };
  if (verdict) {
    if (verdict->is_boolean() && !verdict->get<bool>()) {
      if (resent.tip_left) {
        give_up("false");
      } else {
        log_refused(lines, names.hash, std::nullopt);
      }
      return;
    }
    taken(block, names.hash, false, options, lines);
    return;
  }
  if (outcome.already_in_chain && resent.sent_before) {
    taken(block, names.hash, true, options, lines);
    return;
  }
  if (!outcome.answered && options.pending_blocks) {
    keep_unanswered(std::move(block), std::move(names), peer_text(verdict.error().message),
                    *options.pending_blocks, clock->now(), lines);
    return;
  }
  if (resent.tip_left) {
    give_up(outcome.refusal ? *outcome.refusal : peer_text(verdict.error().message));
  } else if (outcome.refusal) {
    log_refused(lines, names.hash, outcome.refusal);
  } else {
    log_failed(lines, names.hash, peer_text(verdict.error().message));
  }
}

// One found block: sent and judged. `block_hash` gets its line name as soon
// as it has one. Throws what the steps throw.
asio::awaitable<void> submit_one(const XelisSubmitCall& submit, pow::MiningBlock block,
                                 const XelisClientOptions& options, XelisSubmitLines& lines,
                                 std::string& block_hash) {
  auto names = names_of(block);
  if (!names) {
    log_skipped(lines);
    co_return;
  }
  block_hash = names->hash;
  const auto& job = std::get<pow::PoolJob>(block);
  auto params = submit_params(job.block_template, xelis_work_bytes(job));
  PendingBlocks* pending = options.pending_blocks.get();
  if (!pending) {
    auto calling = submit(std::move(params));
    const XelisSubmitOutcome outcome = co_await std::move(calling);
    judge(std::move(block), std::move(*names), outcome, {}, options, lines);
    co_return;
  }

  auto closing = pending->begin_close_wait();  // begun before `closed` is read
  const auto clock = options.clock ? options.clock : steady_loop_clock();
  // Named at a stop while the node has it.
  const auto in_flight = pending->submitting(names->hash, kPendingLines);
  if (pending->closed()) {
    pending->keep_unsent(pending_block(std::move(block), std::move(*names)), clock->now(),
                         kPendingLines);
    co_return;
  }
  auto calling = submit(std::move(params));
  auto answering = unless_notified(std::move(calling), closing);
  const auto outcome = co_await std::move(answering);
  if (!outcome) {
    // The run ended first: the close named the block; the store keeps its
    // word on it.
    pending->keep(pending_block(std::move(block), std::move(*names)), clock->now(), kPendingLines,
                  "the run ended");
    co_return;
  }
  const auto resent = outcome->answered ? pending->answered(names->hash) : PendingBlocks::Resent{};
  judge(std::move(block), std::move(*names), *outcome, resent, options, lines);
}

asio::awaitable<XelisSubmitOutcome> submit_block(std::shared_ptr<XelisRpcTransport> transport,
                                                 XelisRpcTransport::ParamsWriter params) {
  auto calling = transport->call_written("submit_block", std::move(params));
  auto verdict = co_await std::move(calling);
  const auto& message = transport->error_message();
  const bool in_chain = !verdict && message && says_already_in_chain(*message);
  std::optional<std::string> refusal;
  if (!verdict && transport->answered() && message) {
    // The message as the node wrote it, between its quotes.
    const auto error = raw_json_member(transport->last_reply(), "error");
    const auto raw = error ? raw_json_member(*error, "message") : std::nullopt;
    refusal =
        raw && raw->size() >= 2 ? peer_text(raw->substr(1, raw->size() - 2)) : peer_text(*message);
  }
  co_return XelisSubmitOutcome{std::move(verdict), transport->answered(), in_chain,
                               std::move(refusal)};
}

}  // namespace

XelisSubmitCall xelis_submit_call(std::shared_ptr<XelisRpcTransport> transport) {
  return [transport = std::move(transport)](XelisRpcTransport::ParamsWriter params) {
    return submit_block(transport, std::move(params));
  };
}

asio::awaitable<void> xelis_submit_task(XelisSubmitCall submit, Receiver<pow::MiningBlock> found,
                                        XelisClientOptions options, bool devfee_session) {
  std::optional<PendingBlocks::TaskLife> life;  // a stop waits for its end
  if (options.pending_blocks) life.emplace(options.pending_blocks->submit_task());
  XelisSubmitLines lines;  // writes what it holds back however the task ends
  SubmitQueue queue(found, options.pending_blocks.get(), devfee_session);
  bool closed = false;
  try {
    for (;;) {
      auto next = queue.next(nullptr, closed);
      auto block = co_await std::move(next);
      if (!block) co_return;
      std::string block_hash;
      auto submitting =
          ran_out_of_memory(submit_one(submit, std::move(*block), options, lines, block_hash));
      if (co_await std::move(submitting))
        log_failed(lines, block_hash, "not enough memory to submit it");
    }
  } catch (const boost::system::system_error& e) {
    // Cancelled as the run time shuts down; anything else is the task's failure.
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

Expected<XelisRpcUrl> parse_xelis_rpc_url(std::string_view url) {
  std::string_view text = trim(url);
  if (text.starts_with("rpc://")) text.remove_prefix(6);
  XelisRpcUrl out;
  std::string_view host_port = text;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    host_port = text.substr(0, slash);
    std::string_view rest = text.substr(slash + 1);
    if (!trim(rest).empty()) {
      while (rest.starts_with('/')) rest.remove_prefix(1);
      out.path.assign(1, '/');
      out.path.append(rest);
    }
  }
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return make_error(
        "Xelis RPC URL must include an explicit port, for example "
        "rpc://127.0.0.1:8080{}",
        out.path);
  }
  const auto port = parse_decimal_port(host_port.substr(colon + 1));
  if (!port) return make_error("Invalid Xelis RPC port in '{}'", url);
  out.port = *port;
  out.host = std::string(trim(host_port.substr(0, colon)));
  if (out.host.empty()) return Error{"Xelis RPC URL host cannot be empty"};
  return out;
}

Expected<BigUint> parse_decimal_biguint(std::string_view text) {
  for (;;) {
    text = trim(text);
    if (text.empty()) return Error{"Xelis difficulty cannot be empty"};
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) break;
    text = text.substr(0, dot);
  }
  const auto invalid = [&] { return make_error("Invalid Xelis difficulty '{}'", peer_text(text)); };
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return invalid();
  if (digits.size() > kMaxDifficultyDigits)
    return make_error("Xelis difficulty has more than {} digits", kMaxDifficultyDigits);
  BigUint value = 0;
  for (const char c : digits) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + (c - '0');
  }
  return value;
}

Expected<BigUint> parse_xelis_difficulty(const json* value,
                                         std::optional<std::string_view> number_text) {
  if (!value) return Error{"Xelis template is missing difficulty"};
  if (value->is_string()) return parse_decimal_biguint(value->get_ref<const std::string&>());
  if (value->is_number()) {
    // A literal written with an exponent is read through its JSON form.
    if (number_text && number_text->find_first_of("eE") == std::string_view::npos)
      return parse_decimal_biguint(*number_text);
    return parse_decimal_biguint(value->dump());
  }
  return make_error("Unsupported Xelis difficulty value: {}", compact(*value));
}

Expected<pow::U256> xelis_target(const BigUint& difficulty) {
  if (difficulty == 0) return Error{"Xelis difficulty must not be zero"};
  const BigUint max = (BigUint(1) << 256) - 1;
  BigUint quotient = max / difficulty;
  pow::U256 target;
  for (auto& limb : target.limbs) {
    limb = static_cast<std::uint64_t>(quotient & 0xFFFFFFFFFFFFFFFFULL);
    quotient >>= 64;
  }
  return target;
}

std::array<std::uint8_t, kMinerWorkBytes> xelis_work_bytes(const pow::PoolJob& job) {
  std::array<std::uint8_t, kMinerWorkBytes> work{};
  std::copy(job.pre_pow_hash.begin(), job.pre_pow_hash.end(), work.begin());
  write_be64(job.timestamp, work.data() + 32);
  write_be64(job.nonce, work.data() + 40);
  if (job.xelis_job) std::copy(job.xelis_job->begin(), job.xelis_job->end(), work.begin() + 48);
  return work;
}

std::string xelis_block_hash(const std::array<std::uint8_t, kMinerWorkBytes>& work) {
  std::array<std::uint8_t, 32> digest{};
  crypto::Blake3Hasher hasher;
  hasher.update(work.data(), work.size());
  hasher.finalize(digest.data(), digest.size());
  return to_hex(digest.data(), digest.size());
}

std::vector<std::string> xelis_template_tips(std::string_view template_hex) {
  // Version, height, timestamp, nonce and extra nonce come before the tips
  // count; a tip and a transaction hash are 32 bytes each.
  constexpr std::size_t kTipsCountAt = 1 + 8 + 8 + 8 + 32;
  constexpr std::size_t kHash = 32;
  constexpr std::size_t kMinerKey = 32;
  const auto byte_at = [&](std::size_t at) -> std::optional<std::uint8_t> {
    if (2 * at + 2 > template_hex.size()) return std::nullopt;
    std::uint8_t byte = 0;
    if (decode_hex_into(template_hex.substr(2 * at, 2), &byte)) return std::nullopt;
    return byte;
  };
  const auto tips = byte_at(kTipsCountAt);
  if (!tips) return {};
  const std::size_t transactions_at = kTipsCountAt + 1 + *tips * kHash;
  const auto high = byte_at(transactions_at);
  const auto low = byte_at(transactions_at + 1);
  if (!high || !low) return {};
  const std::size_t transactions = (std::size_t{*high} << 8) | *low;
  const std::size_t size = transactions_at + 2 + transactions * kHash + kMinerKey;
  if (template_hex.size() != 2 * size) return {};
  std::vector<std::string> out;
  std::array<std::uint8_t, kHash> tip{};
  for (std::size_t i = 0; i < *tips; ++i) {
    const std::size_t at = kTipsCountAt + 1 + i * kHash;
    if (decode_hex_into(template_hex.substr(2 * at, 2 * kHash), tip.data())) return {};
    out.push_back(to_hex(tip.data(), tip.size()));
  }
  return out;
}

XelisRpcClient::XelisRpcClient(asio::any_io_executor executor, XelisRpcUrl url,
                               std::string pay_address, JobCounter job_counter, bool devfee_session,
                               XelisClientOptions options)
    : transport_(std::move(executor), std::move(url), options.limits),
      pay_address_(std::move(pay_address)),
      job_counter_(job_counter ? std::move(job_counter)
                               : std::make_shared<std::atomic<std::uint16_t>>(0)),
      devfee_session_(devfee_session),
      options_(std::move(options)),
      found_line_(log::kRepeatPeriod, pow::kFoundLinesPerPeriod) {
  if (!options_.clock) options_.clock = steady_loop_clock();
  if (!options_.wake) options_.wake = std::make_shared<FetchWake>();
}

XelisRpcClient::~XelisRpcClient() {
  pow::write_held_found_blocks(found_line_.drain(std::chrono::steady_clock::now()));
}

MiningClient::UndeliveredBlocks XelisRpcClient::undelivered_blocks() {
  auto unsent = std::make_shared<UndeliveredLine>(kPendingLines, kUnsentMany);
  return [pending = options_.pending_blocks, clock = options_.clock,
          unsent = std::move(unsent)](pow::MiningBlock block) {
    auto names = names_of(block);
    if (!pending || !names) {
      unsent->write(names ? names->hash : "(no Xelis work)");
      return;
    }
    pending->keep_unsent(pending_block(std::move(block), std::move(*names)), clock->now(),
                         kPendingLines);
  };
}

asio::awaitable<Status> XelisRpcClient::register_client() {
  co_return ok_status();
}

asio::awaitable<Status> XelisRpcClient::startup_sync(miner::Miner& miner) {
  co_return co_await fetch_xelis_job(miner, true);
}

asio::awaitable<Status> XelisRpcClient::listen(miner::Miner& miner) {
  for (;;) {
    auto fetched = co_await fetch_xelis_job(miner, true);
    if (!fetched) co_return fetched;
    co_await options_.wake->sleep(*options_.clock, options_.poll_interval);
  }
}

Sender<pow::MiningBlock> XelisRpcClient::submit_sender() {
  return found_share_sender_;
}

bool XelisRpcClient::set_pay_address(std::string address) {
  if (address == pay_address_) return false;
  pay_address_ = std::move(address);
  forget_work();
  return true;
}

void XelisRpcClient::forget_work() {
  last_miner_work_.reset();
  last_job_.reset();
}

asio::awaitable<Status> XelisRpcClient::fetch_xelis_job(miner::Miner& miner, bool hand_over) {
  auto template_result =
      co_await transport_.call("get_block_template", one_member("address", pay_address_));
  if (!template_result) co_return std::move(template_result).error();
  auto template_text = take_text_member(*template_result, "template");
  if (!template_text) co_return Error{"Xelis get_block_template result is missing template"};
  std::string algorithm = text_member(*template_result, "algorithm").value_or("xel/v3");
  auto difficulty = difficulty_of(*template_result, transport_.last_reply());
  if (!difficulty) co_return std::move(difficulty).error();
  std::uint64_t height = height_of(*template_result).value_or(0);

  // One text from here on: the request is written from it, the job shares it.
  const pow::Shared<std::string> shared_template(std::move(*template_text));
  auto work_params = template_params(shared_template);
  auto asking = transport_.call_written("get_miner_work", std::move(work_params));
  auto work_result = co_await std::move(asking);
  if (!work_result) co_return std::move(work_result).error();
  auto miner_work = text_member(*work_result, "miner_work");
  if (!miner_work) co_return Error{"Xelis get_miner_work result is missing miner_work"};
  if (auto named = text_member(*work_result, "algorithm")) algorithm = std::move(*named);
  if (work_result->contains("difficulty")) {
    difficulty = difficulty_of(*work_result, transport_.last_reply());
    if (!difficulty) co_return std::move(difficulty).error();
  }
  if (auto h = height_of(*work_result)) height = *h;

  auto work = decode_miner_work(*miner_work);
  if (!work) co_return std::move(work).error();
  if (options_.pending_blocks) {
    // Kept blocks the template builds on are in the node's chain: found.
    const std::string parent = std::to_string(height);
    const auto tips = xelis_template_tips(*shared_template);
    auto in_chain = options_.pending_blocks->saw_tip(devfee_session_, NodeTip{parent, tips},
                                                     options_.clock->now());
    for (auto& kept : in_chain) count_found(kept.block, kept.hash, options_.stats, found_line_);
  }
  if (last_miner_work_ == *miner_work) co_return ok_status();

  const double network = std::strtod(difficulty->str().c_str(), nullptr);
  if (std::isfinite(network) && network > 0) {
    options_.stats.pool_difficulty(network);
    if (!difficulty_logged_ && !devfee_session_) {
      log::info(kLogTarget, "Network difficulty is {:.4f}", network);
      difficulty_logged_ = true;
    }
  }
  advance_job_counter(*job_counter_);
  if (algorithm != "xel/v3" && algorithm != "xel/3") {
    co_return make_error("Unsupported XelisHash RPC algorithm '{}'; only xel/v3 is supported",
                         peer_text(algorithm));
  }
  auto target = xelis_target(*difficulty);
  if (!target) co_return std::move(target).error();

  pow::PoolJob job = xelis_job(*work, height, shared_template, *target);
  job.devfee = devfee_session_;
  last_miner_work_ = std::move(*miner_work);
  last_job_ = job;
  if (!hand_over) co_return ok_status();
  co_return miner::process_block(miner, pow::MiningBlock{std::move(job)});
}

asio::awaitable<Expected<std::unique_ptr<XelisRpcClient>>> connect_xelis_rpc(
    XelisRpcUrl url, std::string pay_address, JobCounter job_counter, bool devfee_session,
    XelisClientOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  options.stats.mining_mode(kMiningModeNode);
  if (!options.clock) options.clock = steady_loop_clock();
  if (!options.wake) options.wake = std::make_shared<FetchWake>();
  auto [sender, receiver] = make_channel<pow::MiningBlock>(1);
  // Its own strand and a connection for each block: the task's calls race
  // their time limits in parallel groups.
  const auto strand = asio::make_strand(executor);
  auto transport =
      std::make_shared<XelisRpcTransport>(strand, url, options.limits, XelisConnection::PerCall);
  auto submit = xelis_submit_task(xelis_submit_call(std::move(transport)), std::move(receiver),
                                  options, devfee_session);
  log::info(kLogTarget, "Connected to Xelis RPC node {}",
            escape_control(fmt::format("rpc://{}:{}{}", url.host, url.port, url.path)));
  auto client =
      std::make_unique<XelisRpcClient>(executor, std::move(url), std::move(pay_address),
                                       std::move(job_counter), devfee_session, std::move(options));
  client->found_share_sender_ = std::move(sender);
  asio::co_spawn(strand, std::move(submit),
                 log::ReportFailure(kLogTarget, "Xelis block submission", client->task_fault()));
  co_return client;
}

}  // namespace drovik::client::xelis_rpc

#include "client/stratum/client.h"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/job_counter.h"
#include "client/stratum/log_target.h"
#include "common/as_tuple.h"
#include "common/cancellation.h"
#include "common/lookup_error.h"
#include "common/peer_text.h"
#include "common/receive_or.h"
#include "common/text.h"
#include "crypto/blake3.h"
#include "log/client_lines.h"
#include "log/log.h"
#include "log/task_failure.h"
#include "miner/intake.h"
#include "miner/process_flags.h"
#include "platform/tcp_keepalive.h"
#include "pow/hoohash.h"
#include "pow/share_times.h"

namespace drovik::stratum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using pow::Algorithm;

constexpr std::uint64_t kDuplicateLimit = 50;
constexpr std::string_view kChannelClosed = "channel closed";
constexpr std::string_view kConnectionClosed = "Stratum connection closed";

std::uint64_t whole_ms(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::int64_t whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The pool's job id of a notify of any dialect; empty when it has none
// (the dialect's reader refuses that notify).
std::string_view notify_job_id(const MiningNotify& notify) {
  if (const auto* generic = std::get_if<MiningNotifyGeneric>(&notify.params)) {
    const JsonValue& params = generic->params;
    if (!params.is_array() || params.empty() || !params[0].is_string()) return {};
    return params[0].get_ref<const std::string&>();
  }
  if (const auto* pearl = std::get_if<MiningNotifyPearl>(&notify.params)) {
    return pearl->params.job_id;
  }
  if (const auto* simple = std::get_if<MiningNotifySimple>(&notify.params)) return simple->job_id;
  return std::get<MiningNotifyShort>(notify.params).job_id;
}

std::string job_text(std::string_view job_id) {
  return job_id.empty() ? std::string("?") : peer_text(job_id, 256);
}

std::uint64_t sodium_random() {
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return value;
}

asio::awaitable<void> timer_sleep(Clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(kTuple);
}

bool uses_compact_pearl(const SessionCore& core) {
  return core.algorithm == Algorithm::Pearl && core.pool_label == kMakerPoolLabel;
}

std::string hex16(std::uint64_t value) {
  return fmt::format("{:016x}", value);
}

// "host:port" or "[v6]:port" for the resolver.
std::pair<std::string, std::string> resolver_parts(std::string_view host_port) {
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = host_port.substr(close + 1);
      if (rest.starts_with(':')) rest.remove_prefix(1);
      return {std::string(host_port.substr(1, close - 1)), std::string(rest)};
    }
  }
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return {std::string(host_port), ""};
  return {std::string(host_port.substr(0, colon)), std::string(host_port.substr(colon + 1))};
}

// One connection attempt; the error text of the last address tried.
asio::awaitable<std::optional<std::string>> try_connect(tcp::socket& socket,
                                                        std::string_view host_port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto [host, port] = resolver_parts(host_port);
  auto [ec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (auto failed = lookup_error_text(ec, results.empty()); !failed.empty()) co_return failed;
  std::string last_error;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [connect_ec] = co_await socket.async_connect(entry.endpoint(), kTuple);
    if (!connect_ec) co_return std::nullopt;
    last_error = connect_ec.message();
  }
  co_return last_error;
}

asio::awaitable<void> share_submit_task(std::shared_ptr<SessionCore> core,
                                        Receiver<pow::MiningBlock> found,
                                        Sender<StratumLine> outgoing) {
  SeenShares seen;
  for (;;) {
    auto [ec, block] = co_await found.async_receive(kTuple);
    if (ec || !block) co_return;
    auto line = prepare_submit(*core, seen, *block);
    if (!line) continue;
    const std::uint32_t id = *line->id;
    const bool devfee = pow::is_devfee(*block);
    // Before the send: the pool's answer may come before this task resumes.
    core->note_answer_due(core->timing.network_now());
    StratumLine submit = std::move(*line);
    auto [send_ec, back] = co_await outgoing.async_send(std::move(submit), kTuple);
    if (send_ec) {
      core->pending->take(id);
      co_return;
    }
    if (back) {
      // A share found while the session closes meets a closed connection.
      if (core->stopping.load()) {
        log::debug(kLogTarget, "Share for worker {} dropped: the session is closing", core->worker);
      } else {
        log::warn(kLogTarget, "Failed to send share for worker {}: {}", core->worker,
                  kChannelClosed);
      }
      core->pending->take(id);
      co_return;
    }
    if (devfee) core->stats->submitted_dev.fetch_add(1);
  }
}

// Every `count_check_period` the counts of repeated lines that are due;
// every `watcher_period` of those waits the shares the pool never answered.
asio::awaitable<void> share_timeout_watcher(std::shared_ptr<SessionCore> core) {
  const auto sleep = core->timing.sleep;
  const auto period = core->timing.watcher_period;
  const auto tick = std::min(period, core->timing.count_check_period);
  Clock::duration since_scan{};
  for (;;) {
    auto wait = sleep(tick);
    co_await std::move(wait);
    if (co_await cancellation_requested()) co_return;
    const auto now = core->timing.now();
    core->write_held_counts(now, false);
    since_scan += tick;
    if (since_scan < period) continue;
    since_scan = {};
    report_unanswered_shares(*core, now);
  }
}

// Only a plain "no" refuses; a null says nothing either way.
bool is_refusal(const StratumResult& result) {
  if (const auto* plain = std::get_if<PlainResult>(&result)) {
    return plain->accepted.has_value() && !*plain->accepted;
  }
  if (const auto* eth = std::get_if<EthResult>(&result)) return !eth->accepted;
  if (const auto* share = std::get_if<ShareResult>(&result)) return !share->accepted;
  return false;
}

std::array<std::uint8_t, 32> words_to_bytes(const std::array<std::uint64_t, 4>& words) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t b = 0; b < 8; ++b)
      out[8 * w + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
  }
  return out;
}

std::string words_hex(const std::array<std::uint8_t, 32>& bytes) {
  return to_hex(bytes.data(), bytes.size());
}

bool same_job_base(const pow::PoolJob& a, const pow::PoolJob& b) {
  return a.devfee == b.devfee && a.job_id == b.job_id && a.nonce_mask == b.nonce_mask &&
         a.nonce_fixed == b.nonce_fixed;
}

bool same_xelis_job(const std::optional<pow::MiningBlock>& current, const pow::PoolJob& job) {
  if (!current) return false;
  const auto* a = std::get_if<pow::PoolJob>(&*current);
  if (a == nullptr || !a->xelis_job || !job.xelis_job) return false;
  return same_job_base(*a, job) && a->pre_pow_hash == job.pre_pow_hash &&
         a->timestamp == job.timestamp && *a->xelis_job == *job.xelis_job;
}

bool same_capstash_job(const std::optional<pow::MiningBlock>& current, const pow::PoolJob& job) {
  if (!current) return false;
  const auto* a = std::get_if<pow::PoolJob>(&*current);
  if (a == nullptr || !a->capstash_work || !job.capstash_work) return false;
  return same_job_base(*a, job) &&
         a->capstash_work->header_prefix == job.capstash_work->header_prefix &&
         a->capstash_work->extranonce2 == job.capstash_work->extranonce2 &&
         a->capstash_work->ntime == job.capstash_work->ntime;
}

// How the count line of each `RepeatedWarn` begins, before " for worker ...".
constexpr std::array<std::string_view, static_cast<std::size_t>(RepeatedWarn::Count)>
    kRepeatedWhat = {
        "Result responses with no ID",
        "Error responses with no ID",
        "Unexpected results",
        "Unexpected commands",
        "Error answers for no pending share",
        "Unsupported mining.notify formats",
        "Invalid difficulties",
        "Difficulties too large",
        "CapStash shares missing extranonce2/ntime context",
        "Failed shares",
        "XelisHash v3 subscribe answers",
        "Simple mining.notify jobs",
        "Jobs received before pool difficulty",
        "Pearl challenges (legacy)",
        "Stale shares",
        "Duplicate shares",
        "Low difficulty shares",
};

bool is_share_answer(RepeatedWarn kind) {
  return kind == RepeatedWarn::FailedShare || kind >= RepeatedWarn::StaleShare;
}

template <std::size_t... Kind>
RepeatedWarnLines repeated_warn_lines(std::index_sequence<Kind...>) {
  return {log::RepeatedLine(log::kRepeatPeriod, is_share_answer(static_cast<RepeatedWarn>(Kind))
                                                    ? kShareAnswerLinesPerPeriod
                                                    : 1)...};
}

void write_repeated_count(const SessionCore& core, RepeatedWarn kind,
                          const std::optional<log::RepeatedLine::Held>& held) {
  if (!held) return;
  const auto level = kind >= RepeatedWarn::XelisSubscribed ? log::Level::Info : log::Level::Warn;
  log::write_held(
      level, kLogTarget,
      fmt::format("{} for worker {}", kRepeatedWhat[static_cast<std::size_t>(kind)], core.worker),
      held);
}

void write_new_diffs_count(const SessionCore& core,
                           const std::optional<log::RepeatedLine::Held>& held) {
  if (!held) return;
  log::write_held(log::Level::Info, kLogTarget, fmt::format("New diffs by {}", core.pool_label),
                  held);
}

// The INFO line of a difficulty that changes the session's, as its line
// allows; `value` as the pool sent it.
void note_new_difficulty(SessionCore& core, double value) {
  const std::string shown = fmt::format("{}", value);
  const auto verdict = core.new_diffs.record(core.timing.now(), shown);
  if (verdict.full) log::info(kLogTarget, "New diff by {} {}", core.pool_label, shown);
  write_new_diffs_count(core, verdict.summary);
}

// The difficulty a pool's value sets, capped at 1e9 and narrowed to a
// float; none for a value that sets none (zero or less, or one that narrows
// to zero).
std::optional<float> narrowed_difficulty(double value) {
  if (value <= 0) return std::nullopt;
  const float narrowed = static_cast<float>(std::min(value, 1e9));
  if (narrowed == 0) return std::nullopt;
  return narrowed;
}

// Records one occurrence of `kind` with its `detail` (fit to show) and writes
// what it asks for: its own line (`write_full()`) or the count of those held
// back. True when the line was written in full.
template <typename WriteFull>
bool note_repeated(SessionCore& core, RepeatedWarn kind, std::string_view detail,
                   WriteFull&& write_full) {
  auto& line = core.repeated_warns[static_cast<std::size_t>(kind)];
  const auto verdict = line.record(core.timing.now(), detail);
  if (verdict.full) std::forward<WriteFull>(write_full)();
  write_repeated_count(core, kind, verdict.summary);
  return verdict.full;
}

// The same for a detail that costs: `detail()` (which owns what it reads)
// builds it only when a line shows it, `write_full(shown)` gets it for the
// line in full. A pool repeats a costly text as fast as a cheap one.
template <typename Detail, typename WriteFull>
bool note_repeated_built(SessionCore& core, RepeatedWarn kind, Detail detail,
                         WriteFull&& write_full) {
  auto& line = core.repeated_warns[static_cast<std::size_t>(kind)];
  const auto verdict = line.record(core.timing.now(), log::RepeatedLine::Detail(detail));
  if (verdict.full) std::forward<WriteFull>(write_full)(detail());
  write_repeated_count(core, kind, verdict.summary);
  return verdict.full;
}

// Kept out of the coroutines: g++ 12 mishandles format strings in coroutine frames.
void warn_unexpected_command(SessionCore& core, const StratumCommand& command) {
  note_repeated_built(
      core, RepeatedWarn::UnexpectedCommand, [command] { return debug_text(command); },
      [&](const std::string& shown) {
        log::warn(kLogTarget, "Unexpected command: {} for worker {}", shown, core.worker);
      });
}

}  // namespace

// --- timing, seen shares, core ---

RepeatedWarnLines make_repeated_warn_lines() {
  return repeated_warn_lines(std::make_index_sequence<static_cast<std::size_t>(RepeatedWarn::Count)>{});
}

StratumTiming StratumTiming::with_defaults() const {
  StratumTiming t = *this;
  if (!t.now) t.now = [] { return Clock::now(); };
  if (!t.network_now) t.network_now = [] { return Clock::now(); };
  if (!t.sleep) t.sleep = timer_sleep;
  if (!t.random) t.random = sodium_random;
  return t;
}

bool SeenShares::insert(const std::string& key, std::uint64_t nonce) {
  // Most lookups hit the key in use, which stands last.
  auto it = std::find_if(keys_.rbegin(), keys_.rend(), [&](const Key& k) { return k.text == key; });
  if (it == keys_.rend()) {
    if (keys_.size() >= kMaxKeys) {
      live_ -= keys_.front().nonces.size();
      keys_.pop_front();
    }
    keys_.push_back(Key{key, next_serial_++, {}});
  } else if (it != keys_.rbegin()) {
    std::rotate(std::prev(it.base()), it.base(), keys_.end());
  }
  Key& current = keys_.back();
  if (current.nonces.contains(nonce)) return false;
  if (pairs_.size() >= kMaxNonces) forget_oldest_pair();
  current.nonces.insert(nonce);
  pairs_.emplace_back(current.serial, nonce);
  ++live_;
  return true;
}

void SeenShares::forget_oldest_pair() {
  const auto [serial, nonce] = pairs_.front();
  pairs_.pop_front();
  const auto key = std::find_if(keys_.begin(), keys_.end(),
                                [serial = serial](const Key& k) { return k.serial == serial; });
  if (key != keys_.end() && key->nonces.erase(nonce) != 0) --live_;
}

double SessionCore::session_difficulty() const {
  return std::bit_cast<double>(session_difficulty_bits.load());
}

void SessionCore::set_session_difficulty(double value) {
  session_difficulty_bits.exchange(std::bit_cast<std::uint64_t>(value));
}

void SessionCore::write_held_counts(Clock::time_point now, bool all) {
  const auto take = [&](log::RepeatedLine& line) { return all ? line.drain(now) : line.due(now); };
  for (std::size_t kind = 0; kind < repeated_warns.size(); ++kind) {
    write_repeated_count(*this, static_cast<RepeatedWarn>(kind), take(repeated_warns[kind]));
  }
  write_new_diffs_count(*this, take(new_diffs));
}

bool SessionCore::capstash_job_known(const std::string& job_id) {
  std::lock_guard lock(capstash_ids_mutex);
  return capstash_job_ids.contains(job_id);
}

void SessionCore::note_answer_due(Clock::time_point at) {
  std::lock_guard lock(share_wait_mutex_);
  if (!unanswered_since_) unanswered_since_ = at;
}

void SessionCore::note_share_answered() {
  std::lock_guard lock(share_wait_mutex_);
  unanswered_since_.reset();
}

std::optional<Clock::time_point> SessionCore::shares_unanswered_since() {
  std::lock_guard lock(share_wait_mutex_);
  return unanswered_since_;
}

void RecentJobIds::insert(const std::string& id) {
  if (ids_.contains(id)) {
    const auto it = std::find(order_.begin(), order_.end(), id);
    order_.erase(it);
    order_.push_back(id);
    return;
  }
  while (!order_.empty() && (order_.size() >= kMaxIds || bytes_ + id.size() > kMaxBytes)) {
    bytes_ -= order_.front().size();
    ids_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(id);
  ids_.insert(id);
  bytes_ += id.size();
}

void RecentJobIds::clear() {
  order_.clear();
  ids_.clear();
  bytes_ = 0;
}

// --- share submission ---

ShareKey share_key(const SessionCore& core, const pow::PoolJob& share) {
  if (core.algorithm == Algorithm::Pearl) {
    if (uses_compact_pearl(core)) {
      return {fmt::format("{}:compact:{}", base_job_id(share.job_id), kPearlCompactProfile),
              share.nonce};
    }
    if (share.pearl_proof) {
      crypto::Blake3Hasher hasher;
      hasher.update(reinterpret_cast<const std::uint8_t*>(share.pearl_proof->data()),
                    share.pearl_proof->size());
      std::array<std::uint8_t, 32> digest{};
      hasher.finalize(digest.data(), digest.size());
      return {fmt::format("{}:proof:{}", base_job_id(share.job_id), words_hex(digest)), 0};
    }
  }
  if (core.algorithm == Algorithm::Capstash && share.capstash_work) {
    return {fmt::format("{}:{}:{}", share.job_id, share.capstash_work->extranonce2,
                        share.capstash_work->ntime),
            share.nonce};
  }
  return {share.job_id, share.nonce};
}

std::optional<MiningSubmit> submit_params(const SessionCore& core, const pow::PoolJob& share) {
  const std::string address_name = build_address_name(core.algorithm, core.address, core.worker);
  switch (core.algorithm) {
    case Algorithm::Pearl:
      if (uses_compact_pearl(core)) {
        return MiningSubmit{MiningSubmitPearlCompact{
            pearl_compact_share(share.job_id, share.nonce, miner::latest_hashrate())}};
      }
      if (!share.pearl_proof) return std::nullopt;
      return MiningSubmit{MiningSubmitPearl{
          pearl_plain_share(share.job_id, *share.pearl_proof, miner::latest_hashrate())}};
    case Algorithm::Capstash:
      if (!share.capstash_work) return std::nullopt;
      return MiningSubmit{MiningSubmitLong{
          {address_name, share.job_id, share.capstash_work->extranonce2, share.capstash_work->ntime,
           fmt::format("{:08x}", share.nonce & 0xffffffffULL)}}};
    case Algorithm::Hoohash: {
      std::string pow_hash;
      if (share.pow_hash_hex) {
        pow_hash = *share.pow_hash_hex;
      } else {
        const auto hash =
            pow::hoohash_from_pre_pow_hash(share.pre_pow_hash, share.timestamp, share.nonce);
        pow_hash = to_hex(hash.data(), hash.size());
      }
      return MiningSubmit{
          MiningSubmitWithPowHash{{address_name, share.job_id, hex16(share.nonce), pow_hash}}};
    }
    default:
      return MiningSubmit{MiningSubmitShort{{address_name, share.job_id, hex16(share.nonce)}}};
  }
}

namespace {

// The first pause in full; later ones within the period of the last line
// only counted.
void note_pause(SessionCore& core, Clock::time_point now) {
  auto& lines = core.hold_back_lines;
  lines.shown = !lines.last_line ||
                (lines.pauses == 0 && now - *lines.last_line >= core.timing.hold_back_line_period);
  if (!lines.shown) {
    ++lines.pauses;
    return;
  }
  lines.last_line = now;
  log::warn(kLogTarget, "Holding back shares for worker {}: {} sent shares await the pool's answer",
            core.worker, PendingShares::kMaxEntries);
}

void note_resume(SessionCore& core, std::uint64_t held, Clock::time_point now) {
  auto& lines = core.hold_back_lines;
  const std::uint64_t timed_out = core.timed_out_while_holding.exchange(0);
  if (lines.shown) {
    lines.last_line = now;
    if (timed_out == 0) {
      log::info(kLogTarget,
                "Sending shares again for worker {}: {} held back while answers were due",
                core.worker, held);
    } else {
      log::info(kLogTarget,
                "Sending shares again for worker {} after {} unanswered shares timed out: {} "
                "held back meanwhile",
                core.worker, timed_out, held);
    }
    return;
  }
  lines.held += held;
  lines.timed_out += timed_out;
  const auto since = now - *lines.last_line;
  if (since < core.timing.hold_back_line_period) return;
  std::string expired;
  if (lines.timed_out != 0) {
    expired = fmt::format(", {} unanswered shares timed out", lines.timed_out);
  }
  log::info(kLogTarget,
            "Sending shares again for worker {}: {} more pauses in the last {} s, {} shares held "
            "back while answers were due{}",
            core.worker, lines.pauses, whole_seconds(since), lines.held, expired);
  lines = HoldBackLines{now, false, 0, 0, 0};
}

}  // namespace

bool make_room_for_share(SessionCore& core) {
  // A closing session has already counted what it held back.
  const bool stopping = core.stopping.load();
  // Once holding back, until half the bound is free: resuming at each answer
  // would pause again at the next share.
  const std::size_t pending = core.pending->size();
  const bool holding = core.held_back.load() != 0;
  if (pending >= PendingShares::kMaxEntries ||
      (holding && pending > PendingShares::kMaxEntries / 2)) {
    if (stopping) {
      log::debug(kLogTarget, "Share for worker {} dropped: the session is closing", core.worker);
      return false;
    }
    // Nothing goes out while paused: a pool that answers nothing meanwhile
    // must still meet the answer deadline.
    core.note_answer_due(core.timing.network_now());
    // Held back, not queued: the pool cannot take more than it answers.
    core.held_back_total.fetch_add(1);
    if (core.held_back.fetch_add(1) == 0) note_pause(core, core.timing.now());
    return false;
  }
  if (stopping) return true;
  if (const std::uint64_t held = core.held_back.exchange(0); held != 0) {
    note_resume(core, held, core.timing.now());
  }
  return true;
}

std::optional<StratumLine> prepare_submit(SessionCore& core, SeenShares& seen,
                                          const pow::MiningBlock& block) {
  const auto* share = std::get_if<pow::PoolJob>(&block);
  if (share == nullptr) return std::nullopt;
  const bool labelled = !share->worker_label.empty();
  const std::string label =
      labelled ? client::share_label_text(share->worker_label, share->devfee) : std::string();
  const auto key = share_key(core, *share);
  if (!seen.insert(key.key, key.nonce)) return std::nullopt;

  const double d = core.session_difficulty();
  const bool known = std::isfinite(d) && d > 0;
  if (core.algorithm == Algorithm::Xelishash && !known) {
    if (labelled) {
      log::debug(kLogTarget, "{} job #{}: Dropped locally (missing pool difficulty)", label,
                 job_text(share->job_id));
    }
    return std::nullopt;
  }
  if (std::isfinite(share->difficulty) && share->difficulty > 0 && known && d > share->difficulty) {
    if (labelled) {
      log::debug(kLogTarget, "{} job #{} (diff {:.4f}): Dropped locally (below pool diff {:.4f})",
                 label, job_text(share->job_id), share->difficulty, d);
    }
    return std::nullopt;
  }
  if (core.algorithm == Algorithm::Capstash && !core.capstash_job_known(share->job_id)) {
    if (labelled) {
      log::debug(kLogTarget, "{} job #{}: Dropped locally (stale CapStash job)", label,
                 job_text(share->job_id));
    }
    return std::nullopt;
  }
  if (core.algorithm == Algorithm::Pearl && !share->pearl_proof && !uses_compact_pearl(core)) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      log::warn(kLogTarget, "Pearl share candidate dropped locally: missing canonical plain_proof");
    }
    return std::nullopt;
  }
  if (core.algorithm == Algorithm::Capstash && !share->capstash_work) {
    // Dropped, not fatal: a task that ended would leave the workers' sends
    // failing for the rest of the connection.
    note_repeated(core, RepeatedWarn::CapstashContextMissing, "", [&] {
      log::warn(kLogTarget, "CapStash share is missing extranonce2/ntime context for worker {}",
                core.worker);
    });
    return std::nullopt;
  }
  auto params = submit_params(core, *share);
  if (!params) return std::nullopt;
  if (!make_room_for_share(core)) return std::nullopt;

  const std::uint32_t id = core.take_request_id();
  PendingShare pending;
  pending.job_id = share->job_id;
  pending.share = block;
  if (uses_compact_pearl(core)) std::get<pow::PoolJob>(pending.share).pearl_proof.reset();
  pending.queued_at = core.timing.now();
  // The submit task is the only one to add entries: the room found stays.
  if (!core.pending->insert(id, std::move(pending))) return std::nullopt;
  pow::record_share_time();
  return StratumLine{id, StratumCommand{std::move(*params)}, std::nullopt};
}

// --- watcher and diagnostics ---

void report_unanswered_shares(SessionCore& core, Clock::time_point now) {
  const auto timeout = core.timing.share_timeout;
  const auto ids = core.pending->older_than(now, timeout);
  // A pool that stopped answering leaves thousands at once.
  const bool counted = ids.size() > kShownTimeouts;
  std::uint64_t taken = 0;
  for (const std::uint32_t id : ids) {
    auto pending = core.pending->take(id);
    if (!pending) continue;  // answered meanwhile
    ++taken;
    const auto* share = std::get_if<pow::PoolJob>(&pending->share);
    if (share == nullptr) continue;
    if (share->worker_label.empty()) {
      if (!counted) {
        log::warn(kLogTarget, "Share timeout: no pool response within {}s", whole_seconds(timeout));
      }
      continue;
    }
    core.stats->add_rejected_for(share->worker_label);
    if (counted) continue;
    log::print_share_result(
        log::share_head(
            share->worker_label, share->devfee, pending->job_id,
            shown_share_difficulty(core.algorithm, pending->share, core.session_difficulty())),
        log::share_verdict(log::ShareVerdict::NotAnswered, whole_ms(pending->sent(), now)));
  }
  if (counted && taken != 0) {
    log::warn(kLogTarget, "Share timeout: {} shares for worker {} had no pool response within {}s",
              taken, core.worker, whole_seconds(timeout));
  }
  if (core.held_back.load() != 0) core.timed_out_while_holding.fetch_add(taken);
}

std::uint64_t log_rtt_trace(std::uint32_t id, const PendingShare& pending,
                            Clock::time_point received_at, std::string_view status,
                            Clock::time_point now) {
  const auto sent = pending.sent();
  const std::uint64_t socket_response = whole_ms(sent, received_at);
  if (std::getenv("DROVIK_STRATUM_RTT_TRACE") != nullptr) {
    log::info(kLogTarget,
              "Stratum RTT trace id={} job={} status={} queue_to_send={} ms socket_response={} "
              "ms handle_delay={} ms total={} ms",
              id, peer_text(pending.job_id, 256), status, whole_ms(pending.queued_at, sent),
              socket_response, whole_ms(received_at, now), whole_ms(pending.queued_at, now));
  }
  return socket_response;
}

void log_hoohash_share_diag(Algorithm algorithm, client::GlobalShareStats& stats,
                            std::string_view worker, std::string_view job,
                            std::optional<double> pool_diff, std::optional<double> share_diff,
                            Clock::time_point now) {
  if (algorithm != Algorithm::Hoohash) return;
  if (std::getenv("DROVIK_HOOHASH_SHARE_DIAG") == nullptr) return;
  const auto usable = [](std::optional<double> v) {
    return v && std::isfinite(*v) && *v > 0 ? *v : 0.0;
  };
  const double pool = usable(pool_diff);
  const double share = usable(share_diff);
  auto& diag = stats.hoohash_diag;
  std::lock_guard lock(diag.mutex);
  ++diag.accepted;
  diag.pool_diff_sum += pool;
  diag.share_diff_sum += share;
  diag.samples.push_back({now, pool, share});
  while (!diag.samples.empty() && now - diag.samples.front().at > std::chrono::seconds(600)) {
    diag.samples.pop_front();
  }
  double window_pool = -0.0;
  double window_share = -0.0;
  for (const auto& s : diag.samples) {
    window_pool += s.pool_diff;
    window_share += s.share_diff;
  }
  const double scale = 4294967296.0 / 600000000.0;
  if (diag.accepted <= 10 || diag.accepted % 25 == 0) {
    log::info(kLogTarget,
              "HOOHASH SHARE DIAG accepted={} worker={} job={} pool_diff={:.4f} share_diff={:.4f} "
              "window_shares={} window_pool_diff_sum={:.4f} window_share_diff_sum={:.4f} "
              "window_effective={:.2f} MH window_found={:.2f} MH lifetime_pool_diff_sum={:.4f} "
              "lifetime_share_diff_sum={:.4f}",
              diag.accepted, worker, peer_text(job, 256), pool, share, diag.samples.size(),
              window_pool, window_share, window_pool * scale, window_share * scale,
              diag.pool_diff_sum, diag.share_diff_sum);
  }
}

// --- the client ---

StratumClient::StratumClient(StratumConnectOptions options, ServerText server, StratumIo io,
                             std::shared_ptr<PendingShares> pending, asio::any_io_executor executor)
    : host_port_(std::move(server.host_port)),
      password_(std::move(options.password)),
      quiet_(options.quiet),
      job_number_(std::move(options.job_number)),
      io_(std::move(io)),
      strand_(asio::make_strand(executor)),
      submit_stop_(std::make_shared<asio::cancellation_signal>()),
      watcher_stop_(std::make_shared<asio::cancellation_signal>()) {
  // Before the pool can answer: its texts may echo the password.
  add_process_secrets(password_secrets(password_));
  core_ = std::make_shared<SessionCore>();
  core_->algorithm = options.algorithm;
  core_->worker = std::move(server.worker);
  core_->address = std::move(options.address);
  core_->pool_label = stratum::pool_label(host_port_);
  core_->timing = options.timing.with_defaults();
  last_heard_ = core_->timing.network_now();
  core_->stats = client::global_share_stats();
  // One map per session: request ids are only unique within a connection.
  core_->pending = std::move(pending);
  core_->stats->track_pending(core_->pending);
  if (!job_number_) {
    job_number_ = std::make_shared<std::atomic<std::uint16_t>>(
        static_cast<std::uint16_t>(core_->timing.random() % 10000));
  }
  extranonce2_counter_ = core_->timing.random();
  // hoohash searches the whole nonce until the pool fixes part of it.
  nonce_mask_ = core_->algorithm == Algorithm::Capstash ? 0xffffffffULL : ~0ULL;

  auto [found_tx, found_rx] = make_channel<pow::MiningBlock>(kStratumChannelCapacity);
  found_share_sender_ = std::move(found_tx);
  // The IO thread's failure ends the session as the tasks' do.
  if (io_.fault) io_.fault->forward_to(task_fault());
  // Each task's completion handler keeps its signal alive: a signal must
  // outlive the operation whose slot it feeds.
  asio::co_spawn(
      strand_, share_timeout_watcher(core_),
      asio::bind_cancellation_slot(
          watcher_stop_->slot(),
          log::ReportFailure(kLogTarget,
                             fmt::format("Share time-out watcher for worker {}", core_->worker),
                             task_fault(), watcher_stop_)));
  asio::co_spawn(strand_, share_submit_task(core_, std::move(found_rx), io_.outgoing),
                 asio::bind_cancellation_slot(
                     submit_stop_->slot(),
                     log::ReportFailure(
                         kLogTarget, fmt::format("Share submission for worker {}", core_->worker),
                         task_fault(), submit_stop_)));
}

StratumClient::~StratumClient() {
  core_->stopping.store(true);
  // The shares the pool never answered go with the session; the held-back
  // count is the session's, also of pauses that ended. The pause's own count
  // is taken so that the submit task writes no resume line after this one.
  const std::size_t unanswered = core_->pending->size();
  core_->held_back.exchange(0);
  const std::uint64_t held = core_->held_back_total.load();
  const auto level = quiet_ ? log::Level::Debug : log::Level::Info;
  if (held != 0) {
    log::emit(level, kLogTarget,
              "Session for worker {} ended with {} shares unanswered, {} held back", core_->worker,
              unanswered, held);
  } else if (unanswered != 0) {
    log::emit(level, kLogTarget, "Session for worker {} ended with {} shares unanswered",
              core_->worker, unanswered);
  }
  core_->write_held_counts(core_->timing.now(), true);
  // The signals are emitted on the tasks' strand; they outlive the client.
  asio::post(strand_, [submit = submit_stop_, watcher = watcher_stop_] {
    submit->emit(asio::cancellation_type::terminal);
    watcher->emit(asio::cancellation_type::terminal);
  });
  // `io_` goes with the members: its IO thread is cancelled and joined.
}

Sender<pow::MiningBlock> StratumClient::submit_sender() {
  return found_share_sender_;
}

void StratumClient::advance_job_number() {
  client::advance_job_counter(*job_number_);
}

void StratumClient::note_capstash_forward(miner::Miner& miner) {
  if (core_->algorithm != Algorithm::Capstash) return;
  capstash_hashes_at_forward_ = miner.hash_counter ? miner.hash_counter->load() : 0;
}

pow::PoolJob StratumClient::new_job(std::string job_id) const {
  pow::PoolJob job;
  job.job_id = std::move(job_id);
  job.nonce = nonce_fixed_;
  job.target = pool_target_;
  job.nonce_mask = nonce_mask_;
  job.nonce_fixed = nonce_fixed_;
  job.devfee = quiet_;
  return job;
}

asio::awaitable<Status> StratumClient::queue_request(std::string method, StratumCommand command,
                                                     std::string_view failure_text) {
  const std::uint32_t id = core_->take_request_id();
  pending_requests_[id] = method;
  // Named, not a temporary: g++ 12 mishandles temporaries in co_await operands.
  StratumLine line{id, std::move(command), std::nullopt};
  auto [ec, back] = co_await io_.outgoing.async_send(std::move(line), kTuple);
  if (ec || back) {
    pending_requests_.erase(id);
    if (ec) co_return Error{ec.message()};
    log::warn(kLogTarget, "Failed to send {} command for worker {}: {}", failure_text,
              core_->worker, kChannelClosed);
    co_return Error{std::string(kChannelClosed)};
  }
  co_return ok_status();
}

asio::awaitable<Status> StratumClient::register_client() {
  const auto algorithm = core_->algorithm;
  const std::string& worker = core_->worker;
  const std::string address_name = build_address_name(algorithm, core_->address, worker);
  const bool maker_pool = core_->pool_label == kMakerPoolLabel;
  if (algorithm == Algorithm::Pearl && !quiet_) {
    miner::pearl_compact_submit_active.store(maker_pool);
    if (maker_pool) log::info(kLogTarget, "Pearl compact submit active for worker {}", worker);
  }
  if (worker == kDefaultWorker && algorithm != Algorithm::Capstash) {
    log::warn(kLogTarget,
              "Using default worker name for {}. Consider specifying a unique worker name (e.g., "
              "pool_address/worker1) to avoid nonce collisions.",
              address_name);
  }
  if (!quiet_) {
    if (algorithm == Algorithm::Pearl) {
      log::info(kLogTarget, "Subscribing/authorizing worker {} ({})", worker, core_->address);
    } else {
      log::info(kLogTarget, "Subscribing worker {} ({})", worker, address_name);
    }
  }
  registered_at_ = core_->timing.network_now();
  if (algorithm != Algorithm::Pearl || maker_pool) {
    MiningSubscribe params;
    if (algorithm == Algorithm::Xelishash) {
      params = MiningSubscribeXelis{std::string(kAgent), {"xel/v3"}};
    } else if (algorithm == Algorithm::Capstash) {
      params = MiningSubscribeDefault{std::string(kAgent)};
    } else {
      params = MiningSubscribeOptions{std::string(kAgent), address_name};
    }
    std::string method = "subscribe";
    StratumCommand command{Subscribe{std::move(params)}};
    auto sent = co_await queue_request(std::move(method), std::move(command), "subscribe");
    if (!sent) co_return sent;
  }
  const std::string password = password_.value_or("x");
  std::vector<std::string> values;
  if (algorithm == Algorithm::Xelishash) {
    values = {core_->address, worker, password};
  } else if (algorithm == Algorithm::Pearl) {
    values = {address_name};
  } else {
    values = {address_name, password};
  }
  log::debug(kLogTarget, "Sending authorize request for worker {} with address_name: {}", worker,
             address_name);
  std::string method = "authorize";
  StratumCommand command{Authorize{AuthorizePositional{std::move(values)}}};
  co_return co_await queue_request(std::move(method), std::move(command), "authorize");
}

Status StratumClient::forward_current(miner::Miner& miner) {
  DROVIK_TRY_STATUS(miner::process_block(miner, pow::clone_mining_block(*current_job_)));
  job_forwarded_ = true;
  note_capstash_forward(miner);
  return {};
}

asio::awaitable<Status> StratumClient::forward_startup_job(miner::Miner& miner, bool forward_job,
                                                           bool publish_difficulty) {
  for (;;) {
    auto next = io_.incoming.receive_for(Clock::duration::zero());
    if (next.status == RecvStatus::Timeout) break;
    if (next.status == RecvStatus::Closed) co_return Error{std::string(kConnectionClosed)};
    if (auto* error = std::get_if<StratumCodecError>(&*next.item)) {
      co_return Error{error->display()};
    }
    ReceivedLine line = std::move(std::get<ReceivedLine>(*next.item));
    auto handled = co_await handle_stratum_line(std::move(line), miner, false);
    if (!handled) co_return handled;
  }
  const double difficulty = core_->session_difficulty();
  if (publish_difficulty && difficulty != 0) core_->stats->set_pool_difficulty(difficulty);
  if (forward_job) {
    if (current_job_) {
      if (job_waits_for_difficulty_ || notify_before_difficulty_) {
        log::debug(kLogTarget,
                   "Deferring startup job for worker {} until pool difficulty is available",
                   core_->worker);
        co_return ok_status();
      }
      co_return forward_current(miner);
    }
    log::debug(kLogTarget,
               "No startup stratum job available yet for worker {}; waiting for first notify",
               core_->worker);
  }
  co_return ok_status();
}

RecvResult<StratumIncoming> StratumClient::take_incoming() {
  return io_.incoming.poll();
}

asio::awaitable<Status> StratumClient::poll_session_once(miner::Miner& miner, bool active) {
  auto next = take_incoming();
  if (next.status == RecvStatus::Closed) co_return Error{std::string(kConnectionClosed)};
  if (next.status == RecvStatus::Timeout) {
    if (Status late = check_deadlines(core_->timing.network_now()); !late) co_return late;
  }
  if (next.status == RecvStatus::Item) {
    if (auto* error = std::get_if<StratumCodecError>(&*next.item)) {
      co_return Error{error->display()};
    }
    auto handled =
        co_await handle_stratum_line(std::move(std::get<ReceivedLine>(*next.item)), miner, active);
    if (!handled) co_return handled;
    if (Status late = check_deadlines(core_->timing.network_now()); !late) co_return late;
  }
  co_return roll_capstash_extranonce2(miner, active);
}

asio::awaitable<Status> StratumClient::send_line(StratumLine line) {
  auto [ec, back] = co_await io_.outgoing.async_send(std::move(line), kTuple);
  if (ec) co_return Error{ec.message()};
  if (back) co_return Error{std::string(kChannelClosed)};
  co_return ok_status();
}

Status StratumClient::forward_current_job(miner::Miner& miner) {
  if (!current_job_) return {};
  return forward_current(miner);
}

asio::awaitable<Status> StratumClient::startup_sync(miner::Miner& miner) {
  co_return co_await forward_startup_job(miner, true, true);
}

asio::awaitable<Status> StratumClient::listen(miner::Miner& miner) {
  log::info(kLogTarget, "Waiting for stratum messages for worker {}", core_->worker);
  const bool capstash = core_->algorithm == Algorithm::Capstash;
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    std::optional<StratumIncoming> item;
    {
      // The next line, the next network deadline or (CapStash) the poll
      // period, whichever comes first: the roll check must run within the
      // period while the pool is silent.
      auto executor = co_await asio::this_coro::executor;
      Clock::duration wait = next_deadline() - core_->timing.network_now();
      // Shares sent during the wait bring their deadline with them.
      wait = std::min(wait, core_->timing.share_answer_limit / 4);
      if (capstash) wait = std::min(wait, core_->timing.capstash_poll);
      asio::steady_timer timer(executor, wait);
      auto expiry = timer.async_wait(asio::deferred);
      auto raced = co_await receive_or(io_.incoming, std::move(expiry));
      if (!raced.received) {
        // Read without a co_await: awaiting anything once cancelled throws.
        if (cancel_state.cancelled() != asio::cancellation_type::none)
          co_return Error{"Stratum session cancelled"};
        if (Status late = check_deadlines(core_->timing.network_now()); !late) co_return late;
        if (auto rolled = roll_capstash_extranonce2(miner, true); !rolled) co_return rolled;
        continue;
      }
      item = std::move(*raced.received);
    }
    if (!item) {
      log::warn(kLogTarget, "Stratum connection closed for worker {}", core_->worker);
      co_return Error{std::string(kConnectionClosed)};
    }
    if (auto* error = std::get_if<StratumCodecError>(&*item)) {
      log::warn(kLogTarget, "Stratum stream error for worker {}: {}", core_->worker,
                error->display());
      co_return Error{error->display()};
    }
    auto& line = std::get<ReceivedLine>(*item);
    if (log::enabled(log::Level::Debug)) {
      log::debug(kLogTarget, "Received StratumLine: {}", debug_text(line.line));
    }
    auto handled = co_await handle_stratum_line(std::move(line), miner, true);
    if (!handled) co_return handled;
    // A pool that keeps sending lines never lets the timer win.
    if (Status late = check_deadlines(core_->timing.network_now()); !late) co_return late;
    if (auto rolled = roll_capstash_extranonce2(miner, true); !rolled) co_return rolled;
  }
}

asio::awaitable<Status> StratumClient::handle_stratum_line(ReceivedLine received,
                                                           miner::Miner& miner, bool active) {
  // Every line of a pool passes here: its text is built only to be written.
  if (log::enabled(log::Level::Debug)) {
    log::debug(kLogTarget, "Raw StratumLine message: {}", debug_text(received.line));
  }
  last_heard_ = std::max(last_heard_, received.received_at);
  if (const auto* command = received.line.command()) {
    co_return co_await handle_command(*command, miner, active);
  }
  if (const auto* unknown = received.line.unknown_notification()) {
    note_unknown_method(unknown->method, false);
    co_return ok_status();
  }
  if (const auto* request = received.line.unknown_request()) {
    note_unknown_method(request->method, true);
    co_return refuse_unknown_request(*request, received.line.jsonrpc);
  }
  co_return handle_answer(received.line, received.received_at);
}

void StratumClient::note_unknown_method(std::string_view method, bool request) {
  // The method shown cut and escaped; a pool inventing ever new names gets
  // one WARN for each of the first few only.
  std::string shown = peer_text(method, kMaxShownMethodBytes);
  const std::string_view kind = request ? "request" : "notification";
  const bool known =
      std::find(warned_methods_.begin(), warned_methods_.end(), shown) != warned_methods_.end();
  if (known || warned_methods_.size() >= kMaxWarnedMethods) {
    log::debug(kLogTarget, "{} pool {} {} for worker {}", request ? "Refused" : "Skipped", kind,
               shown, core_->worker);
    return;
  }
  log::warn(kLogTarget, "{} pool {} {} for worker {}: unknown method",
            request ? "Refusing" : "Skipping", kind, shown, core_->worker);
  warned_methods_.push_back(std::move(shown));
}

Status StratumClient::refuse_unknown_request(const UnknownRequest& request,
                                             const std::optional<std::string>& jsonrpc) {
  // Never waits: a pool that sends requests but reads nothing must not stall
  // the handling of its lines. Its answers are dropped while the queue is
  // full, and once the connection's IO has ended: why it ended comes next
  // on `incoming`, and that first cause ends the session.
  auto sent = io_.outgoing.try_send(method_not_found(request, jsonrpc));
  if (sent.status != TrySendStatus::Sent) {
    log::debug(kLogTarget, "Answer to pool request {} dropped for worker {}: {}",
               peer_text(request.method, kMaxShownMethodBytes), core_->worker,
               sent.status == TrySendStatus::Full ? "send queue full" : kChannelClosed);
  }
  return {};
}

asio::awaitable<Status> StratumClient::handle_command(const StratumCommand& command,
                                                      miner::Miner& miner, bool active) {
  if (const auto* notify = std::get_if<MiningNotify>(&command)) {
    co_return handle_notify(*notify, miner, active);
  }
  if (const auto* difficulty = std::get_if<MiningSetDifficulty>(&command)) {
    co_return handle_difficulty(difficulty->difficulty, miner, active);
  }
  if (const auto* extranonce = std::get_if<SetExtranonce>(&command)) {
    if (const auto* plain = std::get_if<SetExtranoncePlain>(&extranonce->params)) {
      co_return apply_extranonce(plain->extranonce, plain->size);
    }
    const std::string& text = std::visit(
        [](const auto& p) -> const std::string& { return p.extranonce; }, extranonce->params);
    co_return apply_extranonce(text, static_cast<std::uint32_t>(text.size() / 2));
  }
  if (std::holds_alternative<MiningPing>(command)) {
    const std::uint32_t id = core_->take_request_id();
    StratumLine pong{id, StratumCommand{MiningPong{}}, std::string("2.0")};
    auto [ec, back] = co_await io_.outgoing.async_send(std::move(pong), kTuple);
    if (ec) co_return Error{ec.message()};
    // As for any answer to a pool request: the IO side's own end reason
    // follows on `incoming`.
    if (back) {
      log::debug(kLogTarget, "Answer to pool ping dropped for worker {}: {}", core_->worker,
                 kChannelClosed);
    }
    co_return ok_status();
  }
  if (std::holds_alternative<MiningPong>(command)) co_return ok_status();
  if (const auto* challenge = std::get_if<PearlChallenge>(&command)) {
    co_return handle_pearl_challenge(challenge->params, miner, active);
  }
  warn_unexpected_command(*core_, command);
  co_return ok_status();
}

Status StratumClient::hand_over(miner::Miner& miner, pow::PoolJob job, bool active) {
  current_job_ = pow::MiningBlock{std::move(job)};
  job_forwarded_ = false;
  if (!active) return {};
  return forward_current(miner);
}

Status StratumClient::handle_notify(const MiningNotify& notify, miner::Miner& miner, bool active) {
  const std::string& worker = core_->worker;
  // A job id is copied into every share and kept for the duplicate filter and
  // the stale check: a longer one refuses the job, and the session goes on
  // with the job it has.
  if (const auto job_id = notify_job_id(notify); job_id.size() > kMaxJobIdBytes) {
    if (!job_id_refused_) {
      log::warn(kLogTarget, "Job id of {} bytes exceeds {} bytes for worker {}: job refused",
                job_id.size(), kMaxJobIdBytes, worker);
    } else {
      log::debug(kLogTarget, "Job id of {} bytes exceeds {} bytes for worker {}: job refused",
                 job_id.size(), kMaxJobIdBytes, worker);
    }
    job_id_refused_ = true;
    return {};
  }
  if (const auto* shortform = std::get_if<MiningNotifyShort>(&notify.params)) {
    const auto& h = shortform->header_hash;
    log::debug(kLogTarget,
               "Processing MiningNotifyShort: job_id={}, header_hash={:016x}{:016x}{:016x}{:016x}, "
               "timestamp={}",
               peer_text(shortform->job_id, 256), h[0], h[1], h[2], h[3], shortform->timestamp);
    advance_job_number();
    auto job = new_job(shortform->job_id);
    job.pre_pow_hash = words_to_bytes(h);
    job.timestamp = shortform->timestamp;
    return hand_over(miner, std::move(job), active);
  }
  if (const auto* simple = std::get_if<MiningNotifySimple>(&notify.params)) {
    note_repeated_built(
        *core_, RepeatedWarn::SimpleNotify,
        [job_id = simple->job_id, hash = simple->header_hash] {
          return fmt::format("job_id={}, hash={}", peer_text(job_id, 256), peer_text(hash, 256));
        },
        [&](const std::string& shown) {
          log::info(kLogTarget, "Received mining.notify (simple): {} for worker {}", shown, worker);
        });
    advance_job_number();
    const std::string_view text = simple->header_hash;
    if (text.size() != 80)
      return make_error("Invalid hash length: {}, expected 80 hex chars", text.size());
    auto hash = decode_hex(text.substr(0, 64));
    if (!hash) return make_error("Failed to decode hash: {}", hash.error().message);
    if (hash->size() != 32)
      return make_error("Invalid hash length: {}, expected 32 bytes", hash->size());
    std::uint64_t timestamp = 0;
    const std::string_view stamp = text.substr(64);
    if (core_->algorithm == Algorithm::Cryptix) {
      auto bytes = decode_hex(stamp);
      if (!bytes) return make_error("Failed to decode timestamp: {}", bytes.error().message);
      if (bytes->size() != 8)
        return make_error("Invalid timestamp length: {}, expected 8 bytes", bytes->size());
      for (int i = 7; i >= 0; --i)
        timestamp = (timestamp << 8) | (*bytes)[static_cast<std::size_t>(i)];
    } else {
      auto parsed = parse_hex_u64(stamp);
      if (!parsed) return make_error("Failed to parse timestamp: {}", parsed.error().message);
      timestamp = *parsed;
    }
    auto job = new_job(simple->job_id);
    std::memcpy(job.pre_pow_hash.data(), hash->data(), 32);
    job.timestamp = timestamp;
    log::debug(kLogTarget, "Processing job: job_id={}, header_hash={}, timestamp={}",
               peer_text(simple->job_id, 256), words_hex(job.pre_pow_hash), timestamp);
    return hand_over(miner, std::move(job), active);
  }
  if (const auto* pearl = std::get_if<MiningNotifyPearl>(&notify.params)) {
    return handle_pearl_notify(pearl->params, miner, active);
  }
  const auto& params = std::get<MiningNotifyGeneric>(notify.params).params;
  if (core_->algorithm == Algorithm::Xelishash) return handle_xelis_notify(params, miner, active);
  if (core_->algorithm == Algorithm::Capstash) return handle_capstash_notify(params, miner, active);
  note_repeated_built(
      *core_, RepeatedWarn::UnsupportedNotify,
      [params] { return peer_text(compact_json(params), kPeerTextBytes); },
      [&](const std::string& shown) {
        log::warn(kLogTarget, "Received unsupported mining.notify format for worker {}: {}", worker,
                  shown);
      });
  return {};
}

Status StratumClient::handle_xelis_notify(const JsonValue& params, miner::Miner& miner,
                                          bool active) {
  if (!params.is_array()) return Error{"Invalid XelisHash mining.notify params: expected array"};
  if (params.size() < 5) return Error{"Invalid XelisHash mining.notify params: expected 5 values"};
  if (!params[0].is_string()) return Error{"Invalid XelisHash job id"};
  if (!params[1].is_string()) return Error{"Invalid XelisHash timestamp"};
  if (!params[2].is_string()) return Error{"Invalid XelisHash header work hash"};
  if (!params[3].is_string()) return Error{"Invalid XelisHash algorithm"};
  const auto algorithm = params[3].get<std::string>();
  if (algorithm != "xel/v3" && algorithm != "xel/3") {
    return make_error("Unsupported XelisHash job algorithm '{}'; only xel/v3 is supported",
                      peer_text(algorithm, 256));
  }
  const bool clean = params[4].is_boolean() && params[4].get<bool>();
  auto strip_all = [](std::string_view text) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    return text;
  };
  const auto hash_text = params[2].get<std::string>();
  auto hash = decode_hex(strip_all(hash_text));
  if (!hash) return std::move(hash).error();
  if (hash->size() != 32) {
    return make_error("XelisHash header work hash must be 32 bytes, got {}", hash->size());
  }
  const auto stamp_text = params[1].get<std::string>();
  const auto stamp_digits = strip_all(stamp_text);
  auto timestamp = parse_hex_u64(stamp_digits);
  if (!timestamp || stamp_digits.empty()) {
    return make_error(
        "Invalid XelisHash timestamp '{}': {}", peer_text(stamp_digits, 256),
        timestamp ? "cannot parse integer from empty string" : timestamp.error().message);
  }
  if (!xelis_extranonce_) return Error{"XelisHash notify received before extranonce"};
  if (!xelis_pool_key_) return Error{"XelisHash notify received before pool public key"};
  advance_job_number();
  auto job = new_job(params[0].get<std::string>());
  std::memcpy(job.pre_pow_hash.data(), hash->data(), 32);
  job.timestamp = *timestamp;
  std::array<std::uint8_t, 64> xelis{};
  std::memcpy(xelis.data(), xelis_extranonce_->data(), 32);
  std::memcpy(xelis.data() + 32, xelis_pool_key_->data(), 32);
  job.xelis_job = xelis;
  const bool repeat = !clean && job_forwarded_ && same_xelis_job(current_job_, job);
  return take_job(miner, std::move(job), repeat, active, job_waits_for_difficulty_, "XelisHash");
}

Status StratumClient::handle_capstash_notify(const JsonValue& params, miner::Miner& miner,
                                             bool active) {
  if (!params.is_array()) return Error{"Invalid CapStash mining.notify params: expected array"};
  if (params.size() < 9) return Error{"Invalid CapStash mining.notify params: expected 9 values"};
  CapStashNotify notify;
  const auto text_at = [&](std::size_t i, std::string& out, std::string_view error) -> Status {
    if (!params[i].is_string()) return Error{std::string(error)};
    out = params[i].get<std::string>();
    return {};
  };
  DROVIK_TRY_STATUS(text_at(0, notify.job_id, "Invalid CapStash job id"));
  DROVIK_TRY_STATUS(text_at(1, notify.prev_hash, "Invalid CapStash previous block hash"));
  DROVIK_TRY_STATUS(text_at(2, notify.coinbase1, "Invalid CapStash coinbase1"));
  DROVIK_TRY_STATUS(text_at(3, notify.coinbase2, "Invalid CapStash coinbase2"));
  if (!params[4].is_array()) return Error{"Invalid CapStash merkle branch"};
  for (const auto& entry : params[4]) {
    if (!entry.is_string()) return Error{"Invalid CapStash merkle branch entry"};
    notify.merkle_branch.push_back(entry.get<std::string>());
  }
  DROVIK_TRY_STATUS(text_at(5, notify.version, "Invalid CapStash block version"));
  DROVIK_TRY_STATUS(text_at(6, notify.nbits, "Invalid CapStash nbits"));
  DROVIK_TRY_STATUS(text_at(7, notify.ntime, "Invalid CapStash ntime"));
  notify.clean_jobs = params[8].is_boolean() && params[8].get<bool>();
  capstash_template_ = notify;

  auto job = build_capstash_job(notify);
  if (!job) return std::move(job).error();
  {
    std::lock_guard lock(core_->capstash_ids_mutex);
    if (notify.clean_jobs) core_->capstash_job_ids.clear();
    core_->capstash_job_ids.insert(notify.job_id);
  }
  const bool repeat = !notify.clean_jobs && job_forwarded_ && same_capstash_job(current_job_, *job);
  return take_job(miner, std::move(*job), repeat, active, notify_before_difficulty_, "CapStash");
}

Status StratumClient::take_job(miner::Miner& miner, pow::PoolJob job, bool repeat, bool active,
                               bool& waits_for_difficulty, std::string_view dialect) {
  const std::string job_id = job.job_id;
  current_job_ = pow::MiningBlock{std::move(job)};
  if (repeat) {
    if (!active) return {};
    log::debug(kLogTarget, "Ignoring duplicate {} notify for already-forwarded job", dialect);
    return miner::send_target_update(miner, pool_target_);
  }
  job_forwarded_ = false;
  if (core_->session_difficulty() != 0) {
    waits_for_difficulty = false;
    if (active) return forward_current(miner);
    return {};
  }
  waits_for_difficulty = true;
  if (active) {
    // The pool's first difficulty ends the wait and writes the count.
    note_repeated_built(
        *core_, RepeatedWarn::JobBeforeDifficulty,
        [dialect = std::string(dialect), job_id] {
          return fmt::format("{} job {}", dialect, job_text(job_id));
        },
        [&](const std::string&) {
          log::info(kLogTarget,
                    "{} job received before pool difficulty; waiting for "
                    "mining.set_difficulty before starting job",
                    dialect);
        });
  }
  return {};
}

Status StratumClient::handle_pearl_notify(const PearlNotifyParams& params, miner::Miner& miner,
                                          bool active) {
  auto fields = pearl_job_fields(params);
  if (!fields) return std::move(fields).error();
  core_->set_session_difficulty(fields->difficulty);
  if (active) core_->stats->set_pool_difficulty(fields->difficulty);
  auto job = new_job(params.job_id);
  std::memcpy(job.pre_pow_hash.data(), fields->header.data(), 32);
  job.timestamp = 0;
  job.difficulty = fields->difficulty;
  job.target = pow::u256_from_be_chunks(fields->target);
  job.pearl_header = fields->header;
  if (!active) return {};
  return miner::process_block(miner, pow::MiningBlock{std::move(job)});
}

Status StratumClient::handle_pearl_challenge(const PearlChallengeParams& params,
                                             miner::Miner& miner, bool active) {
  auto seed = decode_hex(params.seed);
  if (!seed) return make_error("pearl seed hex: {}", seed.error().message);
  if (seed->size() < 32) {
    return make_error("pearl seed: expected at least 32 bytes, got {}", seed->size());
  }
  const std::string head = params.seed.substr(0, 16);  // hex, so plain ASCII
  const std::string shown = fmt::format("seed={}.. difficulty={}", head, params.difficulty);
  note_repeated(*core_, RepeatedWarn::PearlChallenge, shown,
                [&] { log::info(kLogTarget, "Pearl challenge (legacy): {}", shown); });
  const double difficulty = params.difficulty == 0 ? 1.0 : static_cast<double>(params.difficulty);
  core_->set_session_difficulty(difficulty);
  if (active) core_->stats->set_pool_difficulty(difficulty);
  auto job = new_job(fmt::format("pearl-{}", head));
  std::memcpy(job.pre_pow_hash.data(), seed->data(), 32);
  job.timestamp = 0;
  job.difficulty = difficulty;
  job.target = pearl_challenge_target(params.difficulty);
  if (!active) return {};
  return miner::process_block(miner, pow::MiningBlock{std::move(job)});
}

Status StratumClient::apply_pool_difficulty(double difficulty, bool active) {
  const std::string& worker = core_->worker;
  const auto refuse = [&] {
    const std::string shown = fmt::format("{}", difficulty);
    note_repeated(*core_, RepeatedWarn::InvalidDifficulty, shown, [&] {
      log::warn(kLogTarget,
                "Received invalid difficulty {} for worker {}, keeping the previous difficulty",
                shown, worker);
    });
    return Status{};
  };
  const auto set = narrowed_difficulty(difficulty);
  if (!set) return refuse();
  if (difficulty > 1e9) {
    const std::string shown = fmt::format("{}", difficulty);
    note_repeated(*core_, RepeatedWarn::LargeDifficulty, shown, [&] {
      log::warn(kLogTarget, "Difficulty {} too large for worker {}, capping at 1e9", shown, worker);
    });
  }
  const float narrowed = *set;
  auto target = pool_target_for(core_->algorithm, narrowed, host_port_);
  if (!target) return std::move(target).error();
  pool_target_ = *target;
  core_->set_session_difficulty(narrowed);
  if (active) core_->stats->set_pool_difficulty(narrowed);
  std::string_view rule = "Set difficulty";
  if (core_->algorithm == Algorithm::Cryptix) rule = "Set Cryptix difficulty";
  if (core_->algorithm == Algorithm::Xelishash) rule = "Set XelisHash difficulty";
  if (core_->algorithm == Algorithm::Pearl) rule = "Set Pearl difficulty";
  log::debug(kLogTarget, "{}: {} -> target_pool={} for worker {}", rule, narrowed,
             u256_debug(pool_target_), worker);
  return {};
}

Status StratumClient::handle_difficulty(double value, miner::Miner& miner, bool active) {
  if (active) {
    // A refused value leaves the difficulty as it is, and the one last shown
    // sent again is no change: neither is a new difficulty. One set while
    // the session stood by is shown once it mines.
    const auto set = narrowed_difficulty(value);
    if (set && set != shown_difficulty_) {
      shown_difficulty_ = set;
      note_new_difficulty(*core_, value);
    }
  } else {
    log::debug(kLogTarget, "Standby diff update by {} {} (worker {})", core_->pool_label, value,
               core_->worker);
  }
  DROVIK_TRY_STATUS(apply_pool_difficulty(value, active));
  const auto algorithm = core_->algorithm;
  auto* job = current_job_ ? std::get_if<pow::PoolJob>(&*current_job_) : nullptr;
  if (job == nullptr) return {};
  switch (algorithm) {
    case Algorithm::Pearl:
    case Algorithm::Cryptix:
      job->target = pool_target_;
      if (active) return miner::send_target_update(miner, pool_target_);
      return {};
    case Algorithm::Xelishash:
    case Algorithm::Capstash: {
      job->target = pool_target_;
      bool& waits =
          algorithm == Algorithm::Xelishash ? job_waits_for_difficulty_ : notify_before_difficulty_;
      if (waits) {
        waits = false;
        write_repeated_count(
            *core_, RepeatedWarn::JobBeforeDifficulty,
            core_->repeated_warns[static_cast<std::size_t>(RepeatedWarn::JobBeforeDifficulty)]
                .drain(core_->timing.now()));
        if (active) return forward_current(miner);
        return {};
      }
      if (!active) return {};
      if (job_forwarded_) return miner::send_target_update(miner, pool_target_);
      return forward_current(miner);
    }
    default:
      return {};
  }
}

Status StratumClient::apply_extranonce(std::string_view text, std::uint32_t size) {
  text = strip_0x(text);
  extranonce1_ = std::string(text);
  auto space = nonce_space_for(core_->algorithm, text, size, core_->worker);
  if (!space) return std::move(space).error();
  nonce_fixed_ = space->nonce_fixed;
  nonce_mask_ = space->nonce_mask;
  if (space->xelis_extranonce) xelis_extranonce_ = space->xelis_extranonce;
  if (space->extranonce2_size) extranonce2_size_ = *space->extranonce2_size;
  log::debug(kLogTarget, "Extranonce set: nonce_fixed={:016x}, nonce_mask={:016x} for worker {}",
             nonce_fixed_, nonce_mask_, core_->worker);
  return {};
}

Expected<pow::PoolJob> StratumClient::build_capstash_job(const CapStashNotify& notify) {
  if (!extranonce1_) return Error{"CapStash notify received before subscription extranonce"};
  std::string extranonce2;
  if (extranonce2_size_ != 0) {
    const std::uint64_t r = core_->timing.random() ^ extranonce2_counter_;
    ++extranonce2_counter_;
    extranonce2 = extranonce2_text(r, extranonce2_size_);
  }
  auto prefix = capstash_header_prefix(notify, *extranonce1_, extranonce2);
  if (!prefix) return std::move(prefix).error();
  advance_job_number();
  auto job = new_job(notify.job_id);
  pow::CapstashWork work;
  work.extranonce2 = std::move(extranonce2);
  work.ntime = std::string(strip_0x(notify.ntime));
  work.header_prefix = *prefix;
  job.timestamp = parse_capstash_u32("CapStash ntime", notify.ntime).value_or(0);
  job.capstash_work = std::move(work);
  return job;
}

Status StratumClient::roll_capstash_extranonce2(miner::Miner& miner, bool active) {
  if (core_->algorithm != Algorithm::Capstash || !active || !job_forwarded_ ||
      notify_before_difficulty_ || !capstash_template_) {
    return {};
  }
  const std::uint64_t counter = miner.hash_counter ? miner.hash_counter->load() : 0;
  const std::uint64_t done =
      counter > capstash_hashes_at_forward_ ? counter - capstash_hashes_at_forward_ : 0;
  if (done < core_->timing.capstash_roll_hashes) return {};
  const CapStashNotify notify = *capstash_template_;
  auto job = build_capstash_job(notify);
  if (!job) return std::move(job).error();
  const std::string extranonce2 = job->capstash_work->extranonce2;
  current_job_ = pow::MiningBlock{std::move(*job)};
  job_forwarded_ = false;
  DROVIK_TRY_STATUS(forward_current(miner));
  log::debug(kLogTarget,
             "Rolled CapStash extranonce2 for job {} after {} hashes; new extranonce2={}",
             peer_text(notify.job_id, 256), done, extranonce2);
  return {};
}

// --- network deadlines ---

namespace {

std::string limit_text(Clock::duration limit) {
  if (limit >= std::chrono::seconds(1)) {
    return fmt::format("{} seconds",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

}  // namespace

Status StratumClient::check_deadlines(Clock::time_point now) {
  const auto& timing = core_->timing;
  if (registered_at_ && now - *registered_at_ >= timing.answer_limit) {
    for (const auto& [id, method] : pending_requests_) {
      if (method != "subscribe" && method != "authorize") continue;
      const std::string limit = limit_text(timing.answer_limit);
      log::warn(kLogTarget, "Pool did not answer {} within {} for worker {}", method, limit,
                core_->worker);
      return make_error("No {} answer within {}", method, limit);
    }
    registered_at_.reset();  // all answered
  }
  if (now - last_heard_ >= timing.silence_limit) {
    const std::string limit = limit_text(timing.silence_limit);
    log::warn(kLogTarget, "Pool sent nothing for {} for worker {}", limit, core_->worker);
    return make_error("Stratum connection silent for {}", limit);
  }
  if (const auto since = core_->shares_unanswered_since();
      since && now - *since >= timing.share_answer_limit) {
    const std::string limit = limit_text(timing.share_answer_limit);
    log::warn(kLogTarget, "Pool answered no share for {} for worker {}", limit, core_->worker);
    return make_error("No share answered within {}", limit);
  }
  return {};
}

Clock::time_point StratumClient::next_deadline() const {
  Clock::time_point at = last_heard_ + core_->timing.silence_limit;
  if (registered_at_) at = std::min(at, *registered_at_ + core_->timing.answer_limit);
  if (const auto since = core_->shares_unanswered_since()) {
    at = std::min(at, *since + core_->timing.share_answer_limit);
  }
  return at;
}

// --- answers ---

Status StratumClient::handle_answer(const StratumLine& line, Clock::time_point received_at) {
  const std::string& worker = core_->worker;
  if (const auto* result = line.result()) {
    if (!line.id) {
      note_repeated_built(
          *core_, RepeatedWarn::ResultWithoutId,
          [result = *result] { return fmt::format("result={}", debug_text(result)); },
          [&](const std::string& shown) {
            log::warn(kLogTarget, "Result response with no ID: {} for worker {}", shown, worker);
          });
      return {};
    }
    return handle_result(*line.id, *result, received_at);
  }
  const auto* error = line.error();
  if (error == nullptr) return {};
  if (!line.id) {
    note_repeated_built(
        *core_, RepeatedWarn::ErrorWithoutId,
        [error = *error] {
          return fmt::format("code={}, message={}", debug_text(error.code),
                             loggable_message(error));
        },
        [&](const std::string& shown) {
          log::warn(kLogTarget, "Error response with no ID: {} for worker {}", shown, worker);
        });
    return {};
  }
  return handle_error(*line.id, *error, received_at);
}

Status StratumClient::handle_result(std::uint32_t id, const StratumResult& result,
                                    Clock::time_point received_at) {
  const std::string& worker = core_->worker;
  // A XelisHash subscribe answer is taken as the answer to the subscribe,
  // and on a XelisHash session for any id too: pools answer its subscribe
  // with ids of their own.
  bool xelis_subscribe_answer = core_->algorithm == Algorithm::Xelishash;
  if (const auto it = pending_requests_.find(id); it != pending_requests_.end()) {
    const std::string method = it->second;
    pending_requests_.erase(it);
    const bool is_subscribe_shape = std::holds_alternative<SubscribeXelisResult>(result) ||
                                    std::holds_alternative<SubscribeResult>(result);
    if (method == "subscribe" || method == "authorize") {
      // Mining on after a refusal would only earn rejected shares.
      if (is_refusal(result)) {
        log::warn(kLogTarget, "Stratum {} request refused for worker {}: {}", method, worker,
                  debug_text(result));
        return make_error("Pool refused {} for worker {}", method, worker);
      }
      if (const auto* plain = std::get_if<PlainResult>(&result); plain && !plain->accepted) {
        log::warn(kLogTarget, "Unexpected result: {} for worker {}", debug_text(result), worker);
        return {};
      }
      if (method == "subscribe") {
        if (const auto* eth = std::get_if<EthResult>(&result)) {
          log::info(kLogTarget, "Subscribed to {} for worker {}", peer_text(eth->text, 256),
                    worker);
          return {};
        }
      }
    }
    if (method != "subscribe" || !is_subscribe_shape) return {};
    xelis_subscribe_answer = true;
  }
  if (const auto* plain = std::get_if<PlainResult>(&result)) {
    if (plain->accepted) return share_verdict(id, *plain->accepted, received_at);
  } else if (const auto* eth = std::get_if<EthResult>(&result)) {
    return share_verdict(id, eth->accepted, received_at);
  } else if (const auto* share = std::get_if<ShareResult>(&result)) {
    return share_verdict(id, share->accepted, received_at);
  } else if (const auto* xelis = std::get_if<SubscribeXelisResult>(&result);
             xelis && xelis_subscribe_answer) {
    note_repeated_built(
        *core_, RepeatedWarn::XelisSubscribed,
        [session = xelis->session, size = xelis->extranonce_size] {
          return fmt::format("session={}, extranonce_size={}", peer_text(session, 256), size);
        },
        [&](const std::string& shown) {
          log::info(kLogTarget, "Subscribed to XelisHash v3: {} for worker {}", shown, worker);
        });
    std::string_view key_text = xelis->public_key;
    while (key_text.starts_with("0x")) key_text.remove_prefix(2);
    auto key = decode_hex(key_text);
    if (!key) return std::move(key).error();
    if (key->size() != 32) {
      return make_error("XelisHash pool public key must be 32 bytes, got {}", key->size());
    }
    std::array<std::uint8_t, 32> pool_key{};
    std::memcpy(pool_key.data(), key->data(), 32);
    xelis_pool_key_ = pool_key;
    return apply_extranonce(xelis->extranonce, xelis->extranonce_size);
  } else if (const auto* subscribe = std::get_if<SubscribeResult>(&result)) {
    log::debug(kLogTarget,
               "Stratum subscribe accepted for worker {}: subscriptions={}, extranonce={}, "
               "nonce_size={}",
               worker, debug_quoted_list(subscribe->subscriptions),
               peer_text(subscribe->extranonce, 256), subscribe->extranonce_size);
    return apply_extranonce(subscribe->extranonce, subscribe->extranonce_size);
  }
  note_repeated_built(
      *core_, RepeatedWarn::UnexpectedResult, [result] { return debug_text(result); },
      [&](const std::string& shown) {
        log::warn(kLogTarget, "Unexpected result: {} for worker {}", shown, worker);
      });
  return {};
}

Status StratumClient::share_verdict(std::uint32_t id, bool accepted,
                                    Clock::time_point received_at) {
  auto pending = core_->pending->take(id);
  // Only an answer to a share still awaited counts: stray ids would
  // otherwise keep a pool that answers no share alive.
  if (!pending) return {};
  core_->note_share_answered();
  const auto now = core_->timing.now();
  const auto rtt =
      log_rtt_trace(id, *pending, received_at, accepted ? "accepted" : "rejected", now);
  const auto* share = std::get_if<pow::PoolJob>(&pending->share);
  const bool labelled = share != nullptr && !share->worker_label.empty();
  const double session = core_->session_difficulty();
  auto& stats = *core_->stats;
  const auto head = [&] {
    return log::share_head(share->worker_label, share->devfee, pending->job_id,
                           shown_share_difficulty(core_->algorithm, pending->share, session));
  };
  if (!accepted) {
    if (labelled) {
      log::print_share_result(head(), log::share_verdict(log::ShareVerdict::Rejected, rtt));
      stats.add_rejected_for(share->worker_label);
    }
    return {};
  }
  stats.accepted.fetch_add(1);
  stats.record_share_difficulty(std::isfinite(session) && session > 0, session, now);
  duplicate_streak_ = 0;
  pow::record_share_time();
  if (labelled) {
    log::print_share_result(head(), log::share_verdict(log::ShareVerdict::Accepted, rtt));
    const auto positive = [](double v) -> std::optional<double> {
      if (std::isfinite(v) && v > 0) return v;
      return std::nullopt;
    };
    log_hoohash_share_diag(core_->algorithm, stats, share->worker_label, pending->job_id,
                           positive(session), positive(share->difficulty), now);
    stats.add_accepted_for(share->worker_label);
  }
  return {};
}

Status StratumClient::handle_error(std::uint32_t id, const StratumError& error,
                                   Clock::time_point received_at) {
  const std::string& worker = core_->worker;
  // Built once, and only for a line that shows it.
  std::optional<std::string> shown_message;
  const auto message = [&]() -> const std::string& {
    if (!shown_message) shown_message = loggable_message(error);
    return *shown_message;
  };
  std::string job_id;
  // An answer for no pending share is still counted; its lines, which a pool
  // can repeat at will, only while its WARN is written in full.
  bool shown = true;
  bool for_share = false;
  if (auto pending = core_->pending->take(id)) {
    for_share = true;
    core_->note_share_answered();
    const auto now = core_->timing.now();
    const auto rtt = log_rtt_trace(id, *pending, received_at, "rejected_error", now);
    const auto* share = std::get_if<pow::PoolJob>(&pending->share);
    if (share != nullptr && !share->worker_label.empty()) {
      log::print_share_result(
          log::share_head(share->worker_label, share->devfee, pending->job_id,
                          shown_share_difficulty(core_->algorithm, pending->share,
                                                 core_->session_difficulty())),
          log::share_verdict(log::ShareVerdict::Rejected, rtt));
      core_->stats->add_rejected_for(share->worker_label);
    }
    job_id = peer_text(pending->job_id, 256);
  } else if (const auto it = pending_requests_.find(id); it != pending_requests_.end()) {
    const std::string method = it->second;
    pending_requests_.erase(it);
    log::warn(kLogTarget, "Stratum {} request failed for worker {}: code={}, message={}", method,
              worker, debug_text(error.code), message());
    if (error.code == StratumErrorCode::Unauthorized ||
        error.code == StratumErrorCode::NotSubscribed || method == "authorize") {
      return Error{message()};
    }
    return {};
  } else {
    shown = note_repeated_built(
        *core_, RepeatedWarn::StrayError,
        [id, error] {
          return fmt::format("id={}, code={}, message={}", id, debug_text(error.code),
                             loggable_message(error));
        },
        [&](const std::string&) {
          log::warn(kLogTarget, "No pending share for id={} for worker {}", id, worker);
        });
  }

  // The lines of a share's verdict: the first few of a period in full, the
  // rest counted, since a pool may answer every share so. `detail()` owns
  // what it reads.
  const auto tell = [&](RepeatedWarn kind, auto detail, auto write) {
    if (!for_share) {
      if (shown) write();
      return;
    }
    note_repeated_built(*core_, kind, std::move(detail), [&](const std::string&) { write(); });
  };
  const auto tell_stale = [&] {
    core_->stats->stale.fetch_add(1);
    tell(
        RepeatedWarn::StaleShare, [job_id] { return fmt::format("job_id={}", job_id); },
        [&] {
          log::info(kLogTarget, "Stale share detected (Job id: {}) for worker {}", job_id, worker);
        });
  };
  auto& stats = *core_->stats;
  switch (error.code) {
    case StratumErrorCode::Unknown:
      if (core_->algorithm == Algorithm::Capstash && ascii_lower(trim(error.message)) == "stale") {
        tell_stale();
        return {};
      }
      tell(
          RepeatedWarn::FailedShare,
          [job_id, error] {
            return fmt::format("job_id={}, code={}, message={}", job_id, debug_text(error.code),
                               loggable_message(error));
          },
          [&] {
            log::warn(kLogTarget, "Got error code {}: {} for worker {}", debug_text(error.code),
                      message(), worker);
            if (!job_id.empty()) {
              log::warn(kLogTarget, "Failed share (Job id: {}) for worker {}: {}", job_id, worker,
                        message());
            }
          });
      return {};
    case StratumErrorCode::JobNotFound:
      tell_stale();
      return {};
    case StratumErrorCode::DuplicateShare: {
      stats.duplicate.fetch_add(1);
      const std::uint64_t n = ++duplicate_streak_;
      tell(
          RepeatedWarn::DuplicateShare,
          [job_id, n] { return fmt::format("job_id={}, count={}", job_id, n); },
          [&] {
            log::info(kLogTarget, "Duplicate share detected (Job id: {}) for worker {}, count={}",
                      job_id, worker, n);
          });
      if (n <= kDuplicateLimit) return {};
      log::warn(kLogTarget,
                "Excessive duplicate shares ({}) for worker {}. Disconnecting to request new "
                "extranonce.",
                n, worker);
      return Error{"Excessive duplicate shares, disconnecting"};
    }
    case StratumErrorCode::LowDifficultyShare:
      stats.low_diff.fetch_add(1);
      tell(
          RepeatedWarn::LowDifficultyShare, [job_id] { return fmt::format("job_id={}", job_id); },
          [&] {
            log::info(kLogTarget, "Low difficulty share detected (Job id: {}) for worker {}",
                      job_id, worker);
          });
      return {};
    case StratumErrorCode::Unauthorized:
    case StratumErrorCode::NotSubscribed:
      log::warn(kLogTarget, "Got error code {}: {} for worker {}", debug_text(error.code),
                message(), worker);
      return Error{message()};
  }
  return {};
}

// --- connecting ---

asio::awaitable<Expected<std::unique_ptr<StratumClient>>> connect_stratum(
    StratumConnectOptions options) {
  options.timing = options.timing.with_defaults();
  ServerText server = split_server_text(options.server);
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  for (int failures = 0;;) {
    if (!options.quiet) {
      log::info(kLogTarget, "Connecting to {} (worker: {}, password: {}, attempt {}/{})",
                server.host_port, server.worker, options.password ? "true" : "false", failures + 1,
                options.max_attempts);
    }
    std::optional<std::string> failed;
    if (options.attempt_limit > Clock::duration::zero()) {
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (try_connect(socket, server.host_port) ||
                             options.timing.sleep(options.attempt_limit));
      if (raced.index() == 0) {
        failed = std::get<0>(std::move(raced));
      } else {
        boost::system::error_code ignored;
        socket.close(ignored);
        failed = "connection timed out";
      }
      if (co_await cancellation_requested()) co_return Error{"Stratum connect cancelled"};
    } else {
      failed = co_await try_connect(socket, server.host_port);
    }
    if (!failed) break;
    ++failures;
    if (failures >= options.max_attempts) {
      if (options.max_attempts == 1) co_return Error{*failed};
      co_return make_error("Failed to connect after {} retries: {}", options.max_attempts, *failed);
    }
    const int wait = 5 << failures;
    log::warn(kLogTarget, "Connection failed for worker {}: {}. Retrying in {} seconds...",
              server.worker, *failed, wait);
    auto pause = options.timing.sleep(std::chrono::seconds(wait));
    co_await std::move(pause);
    if (co_await cancellation_requested()) co_return Error{"Stratum connect cancelled"};
  }
  if (Status kept = platform::enable_tcp_keepalive(socket.native_handle()); !kept) {
    log::warn(kLogTarget, "Failed to enable TCP keepalive for stratum connection: {}",
              kept.error().message);
  }
  if (options.algorithm == Algorithm::Capstash) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
      log::warn(kLogTarget, "Failed to enable TCP_NODELAY for CapStash stratum connection: {}",
                ec.message());
    }
  }
  client::global_share_stats()->mining_mode.store(client::MiningMode::Stratum);
  auto pending = std::make_shared<PendingShares>();
  auto io = start_stratum_io(std::move(socket), server.worker, pending, options.timing.network_now);
  if (!io) co_return std::move(io).error();
  co_return std::make_unique<StratumClient>(std::move(options), std::move(server), std::move(*io),
                                            std::move(pending), executor);
}

asio::awaitable<Expected<std::unique_ptr<client::MiningClient>>> connect_stratum_client(
    std::string url_rest, std::string address, std::optional<std::string> password,
    std::shared_ptr<std::atomic<std::uint16_t>> template_counter, bool quiet) {
  StratumConnectOptions options;
  options.server = std::move(url_rest);
  options.address = std::move(address);
  options.password = std::move(password);
  options.job_number = std::move(template_counter);
  options.quiet = quiet;
  auto client = co_await connect_stratum(std::move(options));
  if (!client) co_return std::move(client).error();
  co_return std::unique_ptr<client::MiningClient>(std::move(*client));
}

}  // namespace drovik::stratum

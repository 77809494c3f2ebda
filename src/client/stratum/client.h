// The stratum pool session: `connect_stratum` connects (with back-off),
// starts the connection's IO thread and the session's two tasks (share
// submission and the watcher of share time-outs and of the counts of
// repeated lines that are due) and returns a `StratumClient`, which
// the client loop drives through the `MiningClient` operations.
//
// Ownership: the client owns its IO thread and its tasks; destroying it
// stops both tasks and ends and joins the IO thread at once, also while one
// of its operations is pending. The four operations run on the client loop's
// task, one at a time, on the session's strand; the tasks run on a strand of
// the executor given at construction. The tasks meet the session only
// through `SessionCore` (atomics and short lock sections) and the two channels.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/mining_client.h"
#include "client/share_stats.h"
#include "client/stratum/io_loop.h"
#include "client/stratum/rules.h"
#include "log/repeated_line.h"
#include "pow/algorithm.h"

namespace drovik::stratum {

using Clock = std::chrono::steady_clock;

// The waits, clocks and random source of a session; tests inject their own.
struct StratumTiming {
  std::function<Clock::time_point()> now;
  // Waits the given time; must honour asio cancellation.
  std::function<boost::asio::awaitable<void>(Clock::duration)> sleep;
  std::function<std::uint64_t()> random;
  Clock::duration watcher_period = std::chrono::seconds(60);
  Clock::duration share_timeout = std::chrono::seconds(60);
  Clock::duration capstash_poll = std::chrono::milliseconds(50);
  std::uint64_t capstash_roll_hashes = 3ULL << 30;
  // A pool that leaves subscribe or authorize unanswered this long, or sends
  // no line at all for `silence_limit`, ends the session so that the loop
  // reconnects. Both watch the network, so they run on `network_now`
  // whatever `now` is.
  Clock::duration answer_limit = std::chrono::seconds(30);
  Clock::duration silence_limit = std::chrono::minutes(5);
  // Shares sent and none answered for this long end the session too: a pool
  // that keeps sending jobs but no verdicts would be mined for nothing.
  Clock::duration share_answer_limit = std::chrono::minutes(2);
  // The clock of those three limits and of the connection's line stamps;
  // the steady clock when empty. Tests pass one they move by hand, so that a
  // pool thread slowed by load cannot miss a limit; the session still wakes
  // on real timers, at most a limit apart, to read it.
  std::function<Clock::time_point()> network_now;
  // A pool that answers a little slower than shares come pauses and resumes
  // sending again and again: past the first pause, at most one line per
  // period counts them (on `now`).
  Clock::duration hold_back_line_period = std::chrono::seconds(30);
  // How often the watcher writes the counts of repeated lines that are due
  // (on `sleep`), so that a burst that stops is told of soon after its
  // period even when nothing more comes.
  Clock::duration count_check_period = std::chrono::seconds(1);

  // Fills every empty member with the real clock, timer and random source.
  StratumTiming with_defaults() const;
};

struct StratumConnectOptions {
  std::string server;  // "host:port[/worker]"
  std::string address;
  std::optional<std::string> password;
  std::shared_ptr<std::atomic<std::uint16_t>> job_number;  // a new random one when null
  bool quiet = false;                                      // dev-fee standby session
  int max_attempts = 5;
  // Limit of one attempt (name resolution and connect); zero for none.
  Clock::duration attempt_limit = Clock::duration::zero();
  pow::Algorithm algorithm = pow::current_algorithm();
  StratumTiming timing;
};

// Remembers which (share key, nonce) pairs a connection already submitted:
// the last `kMaxNonces` pairs, of the `kMaxKeys` keys most recently used. A
// pair is forgotten once `kMaxNonces` newer pairs came after it, or when its
// key is used least recently of more than `kMaxKeys`; within that window
// every repeat is caught. Bounded by entries so that a share flood cannot
// grow it. Used by the submit task only.
class SeenShares {
 public:
  static constexpr std::size_t kMaxKeys = 32;
  static constexpr std::size_t kMaxNonces = std::size_t{1} << 16;

  // False when the pair was seen before.
  bool insert(const std::string& key, std::uint64_t nonce);
  std::size_t key_count() const { return keys_.size(); }
  std::size_t nonce_count() const { return live_; }

 private:
  struct Key {
    std::string text;
    std::uint64_t serial = 0;
    std::unordered_set<std::uint64_t> nonces;
  };
  void forget_oldest_pair();

  std::deque<Key> keys_;  // least recently used first
  // (key serial, nonce), oldest first; pairs of forgotten keys stay until
  // their turn and are then skipped.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> pairs_;
  std::uint64_t next_serial_ = 0;
  std::size_t live_ = 0;
};

// Longest job id taken from a pool; a job with a longer one is refused (one
// WARN per connection) and the session goes on.
inline constexpr std::size_t kMaxJobIdBytes = 256;

// The CapStash job ids announced since the last clean-jobs notify, bounded
// because a pool that never sets clean-jobs would otherwise grow it forever:
// the `kMaxIds` most recent ids within `kMaxBytes` of id text, the oldest
// forgotten first. Not thread-safe.
class RecentJobIds {
 public:
  static constexpr std::size_t kMaxIds = 256;
  static constexpr std::size_t kMaxBytes = 32 * 1024;

  // Adds `id`, or makes it the most recent when already there.
  void insert(const std::string& id);
  bool contains(const std::string& id) const { return ids_.contains(id); }
  void clear();
  std::size_t size() const { return order_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::deque<std::string> order_;  // oldest first
  std::unordered_set<std::string> ids_;
  std::size_t bytes_ = 0;
};

// The pauses at the pending bound not yet shown; the submit task only.
struct HoldBackLines {
  std::optional<Clock::time_point> last_line;  // the last pause or resume line
  bool shown = false;                          // the current pause had its line
  std::uint64_t pauses = 0;
  std::uint64_t held = 0;
  std::uint64_t timed_out = 0;
};

// The lines a pool can repeat at will with the lines it sends, or the hash
// rate with its shares: each kind in full the first time (the pool's
// verdicts on shares: the first few of a period), then at most one line per
// period with the count (on `timing.now`), written at the next of its kind
// or by the watcher once due. WARN lines up to `FailedShare`, INFO lines
// from `XelisSubscribed` on.
enum class RepeatedWarn : std::size_t {
  ResultWithoutId,
  ErrorWithoutId,
  UnexpectedResult,
  UnexpectedCommand,
  StrayError,
  UnsupportedNotify,
  InvalidDifficulty,
  LargeDifficulty,
  CapstashContextMissing,
  FailedShare,  // a pending share refused with an error of no known code
  XelisSubscribed,
  SimpleNotify,
  JobBeforeDifficulty,
  PearlChallenge,
  StaleShare,
  DuplicateShare,
  LowDifficultyShare,
  Count
};
using RepeatedWarnLines =
    std::array<log::RepeatedLine, static_cast<std::size_t>(RepeatedWarn::Count)>;
RepeatedWarnLines make_repeated_warn_lines();

// A pool's new difficulties shown in a period: each change of one that
// retargets every few seconds, the rest of a flood counted.
inline constexpr std::uint32_t kNewDiffLinesPerPeriod = 10;
// The pool's verdicts on shares shown in a period: a refusal now and then is
// shown each time, a pool refusing every share counted.
inline constexpr std::uint32_t kShareAnswerLinesPerPeriod = 5;

// What the session shares with its submit task and time-out watcher.
struct SessionCore {
  pow::Algorithm algorithm = pow::Algorithm::Memhash;
  std::string worker;
  std::string address;
  std::string pool_label;
  StratumTiming timing;
  std::shared_ptr<client::GlobalShareStats> stats;
  std::shared_ptr<PendingShares> pending = std::make_shared<PendingShares>();
  std::atomic<std::uint32_t> next_request_id{0};
  std::atomic<std::uint64_t> session_difficulty_bits{0};
  std::mutex capstash_ids_mutex;
  RecentJobIds capstash_job_ids;
  // Set once the client is being destroyed: a share that then cannot go out
  // is no fault worth a warning.
  std::atomic<bool> stopping{false};
  // Shares not sent because `pending` was full, since it last had room.
  std::atomic<std::uint64_t> held_back{0};
  // All shares held back by the session, for its end line.
  std::atomic<std::uint64_t> held_back_total{0};
  // Shares the watcher gave up on while others were held back: the room
  // they left was no answer.
  std::atomic<std::uint64_t> timed_out_while_holding{0};
  HoldBackLines hold_back_lines;
  RepeatedWarnLines repeated_warns = make_repeated_warn_lines();
  // The INFO line of each new difficulty of the active session.
  log::RepeatedLine new_diffs{log::kRepeatPeriod, kNewDiffLinesPerPeriod};

  std::uint32_t take_request_id() { return next_request_id.fetch_add(1); }
  double session_difficulty() const;
  void set_session_difficulty(double value);
  bool capstash_job_known(const std::string& job_id);
  // Writes the counts of the repeated lines held back at `now`: those due,
  // or (`all`, at the session's end) every one.
  void write_held_counts(Clock::time_point now, bool all);

  // The pool's share answers, on the steady clock: when the first share
  // sent, or held back at the pending bound, after the pool last answered a
  // pending share went out (nothing when none has). A pause with no answer
  // counts as waiting for one. An answer for no pending share leaves it.
  void note_answer_due(Clock::time_point at);
  void note_share_answered();
  std::optional<Clock::time_point> shares_unanswered_since();

 private:
  std::mutex share_wait_mutex_;
  std::optional<Clock::time_point> unanswered_since_;
};

// The mining.submit line of a share (nullopt with a log line when the share
// cannot be sent), and its share key and nonce for the duplicate filter.
struct ShareKey {
  std::string key;
  std::uint64_t nonce = 0;
};
ShareKey share_key(const SessionCore& core, const pow::PoolJob& share);
std::optional<MiningSubmit> submit_params(const SessionCore& core, const pow::PoolJob& share);

// False, counting the share as held back, once `core.pending` is full and
// until half of it is free again: the first share held back logs a warning,
// the first one sent after them the count. Past the first pause, pauses
// within `timing.hold_back_line_period` of the last such line are counted
// in one line at the first resume after the period.
bool make_room_for_share(SessionCore& core);

// The submit task's work on one share: drop rules, pending record and the
// line to queue (nullopt when dropped or held back).
std::optional<StratumLine> prepare_submit(SessionCore& core, SeenShares& seen,
                                          const pow::MiningBlock& block);

// One scan of the time-out watcher at `now`: a line for each share it gives
// up on, or one line counting them when they are more than
// `kShownTimeouts`.
inline constexpr std::size_t kShownTimeouts = 3;
void report_unanswered_shares(SessionCore& core, Clock::time_point now);

// Round trip of an answered share in whole milliseconds; logs the trace
// when DROVIK_STRATUM_RTT_TRACE is present.
std::uint64_t log_rtt_trace(std::uint32_t id, const PendingShare& pending,
                            Clock::time_point received_at, std::string_view status,
                            Clock::time_point now);

void log_hoohash_share_diag(pow::Algorithm algorithm, client::GlobalShareStats& stats,
                            std::string_view worker, std::string_view job,
                            std::optional<double> pool_diff, std::optional<double> share_diff,
                            Clock::time_point now);

class StratumClient final : public client::MiningClient {
 public:
  // Use `connect_stratum`.
  StratumClient(StratumConnectOptions options, ServerText server, StratumIo io,
                std::shared_ptr<PendingShares> pending, boost::asio::any_io_executor executor);
  ~StratumClient() override;
  StratumClient(const StratumClient&) = delete;
  StratumClient& operator=(const StratumClient&) = delete;

  boost::asio::awaitable<Status> register_client() override;
  boost::asio::awaitable<Status> startup_sync(miner::Miner& miner) override;
  boost::asio::awaitable<Status> listen(miner::Miner& miner) override;
  Sender<pow::MiningBlock> submit_sender() override;

  // The dev-fee wrapper's start-up step; `startup_sync` is (true, true).
  boost::asio::awaitable<Status> forward_startup_job(miner::Miner& miner, bool forward_job,
                                                     bool publish_difficulty);
  // One incoming line; `active` when this session's jobs go to the miner.
  boost::asio::awaitable<Status> handle_stratum_line(ReceivedLine line, miner::Miner& miner,
                                                     bool active);
  Status roll_capstash_extranonce2(miner::Miner& miner, bool active);

  // Handles at most one line that has already arrived (never waits), then
  // the CapStash roll. "Stratum connection closed" once the stream ended.
  boost::asio::awaitable<Status> poll_session_once(miner::Miner& miner, bool active);
  // The next incoming item if one is already there, without waiting.
  RecvResult<StratumIncoming> take_incoming();
  // Queues one line for the pool, waiting while the queue is full.
  boost::asio::awaitable<Status> send_line(StratumLine line);
  // Requests whose answers the line handler should recognise by id.
  void expect_answer(std::uint32_t id, std::string method) {
    pending_requests_[id] = std::move(method);
  }
  void forget_answer(std::uint32_t id) { pending_requests_.erase(id); }
  bool expects_answer(std::uint32_t id) const { return pending_requests_.contains(id); }
  // Hands a copy of `current_job` to the miner (nothing without one).
  Status forward_current_job(miner::Miner& miner);
  bool job_forwarded() const { return job_forwarded_; }
  // A job held back until the pool's first difficulty.
  bool job_waits_for_difficulty() const {
    return job_waits_for_difficulty_ || notify_before_difficulty_;
  }

  // Read-only views for the dev-fee wrapper and tests.
  const std::string& worker() const { return core_->worker; }
  const std::string& host_port() const { return host_port_; }
  const std::string& pool_label() const { return core_->pool_label; }
  const pow::U256& pool_target() const { return pool_target_; }
  double session_difficulty() const { return core_->session_difficulty(); }
  std::uint64_t nonce_mask() const { return nonce_mask_; }
  std::uint64_t nonce_fixed() const { return nonce_fixed_; }
  const std::optional<pow::MiningBlock>& current_job() const { return current_job_; }
  const std::shared_ptr<SessionCore>& core() const { return core_; }

  // Session steps, public for table tests.
  Status apply_pool_difficulty(double difficulty, bool active);
  Status apply_extranonce(std::string_view text, std::uint32_t size);
  Expected<pow::PoolJob> build_capstash_job(const CapStashNotify& notify);

 private:
  boost::asio::awaitable<Status> handle_command(const StratumCommand& command, miner::Miner& miner,
                                                bool active);
  // Logs a notification or request of an unknown method: WARN the first time
  // per method.
  void note_unknown_method(std::string_view method, bool request);
  // Answers a request of an unknown method "Method not found"; never waits.
  Status refuse_unknown_request(const UnknownRequest& request,
                                const std::optional<std::string>& jsonrpc);
  Status handle_answer(const StratumLine& line, Clock::time_point received_at);
  Status handle_result(std::uint32_t id, const StratumResult& result,
                       Clock::time_point received_at);
  Status handle_error(std::uint32_t id, const StratumError& error, Clock::time_point received_at);
  Status share_verdict(std::uint32_t id, bool accepted, Clock::time_point received_at);
  Status hand_over(miner::Miner& miner, pow::PoolJob job, bool active);
  Status forward_current(miner::Miner& miner);
  Status handle_difficulty(double value, miner::Miner& miner, bool active);
  Status handle_notify(const MiningNotify& notify, miner::Miner& miner, bool active);
  Status handle_xelis_notify(const JsonValue& params, miner::Miner& miner, bool active);
  Status handle_capstash_notify(const JsonValue& params, miner::Miner& miner, bool active);
  // The common end of XelisHash and CapStash jobs: a repeat of the job the
  // workers hold only refreshes their target; a new job waits for the
  // session's first difficulty.
  Status take_job(miner::Miner& miner, pow::PoolJob job, bool repeat, bool active,
                  bool& waits_for_difficulty, std::string_view dialect);
  Status handle_pearl_notify(const PearlNotifyParams& params, miner::Miner& miner, bool active);
  Status handle_pearl_challenge(const PearlChallengeParams& params, miner::Miner& miner,
                                bool active);
  boost::asio::awaitable<Status> queue_request(std::string method, StratumCommand command,
                                               std::string_view failure_text);
  pow::PoolJob new_job(std::string job_id) const;
  void advance_job_number();
  void note_capstash_forward(miner::Miner& miner);
  // The error, with its WARN line, once an answer or the pool's next line
  // is overdue at `now`; `next_deadline` is when that may next happen.
  Status check_deadlines(Clock::time_point now);
  Clock::time_point next_deadline() const;

  std::shared_ptr<SessionCore> core_;
  std::string host_port_;
  std::optional<std::string> password_;
  bool quiet_ = false;
  std::shared_ptr<std::atomic<std::uint16_t>> job_number_;
  StratumIo io_;
  Sender<pow::MiningBlock> found_share_sender_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> submit_stop_;
  std::shared_ptr<boost::asio::cancellation_signal> watcher_stop_;

  static constexpr std::size_t kMaxShownMethodBytes = 64;
  static constexpr std::size_t kMaxWarnedMethods = 32;

  std::map<std::uint32_t, std::string> pending_requests_;
  std::vector<std::string> warned_methods_;         // unknown methods, as shown
  Clock::time_point last_heard_;                    // the latest line's arrival
  std::optional<Clock::time_point> registered_at_;  // subscribe/authorize sent, not all answered
  std::uint64_t duplicate_streak_ = 0;
  std::optional<pow::MiningBlock> current_job_;
  bool job_forwarded_ = false;
  bool job_id_refused_ = false;  // a job refused for its id's length was logged
  bool job_waits_for_difficulty_ = false;
  bool notify_before_difficulty_ = false;
  pow::U256 pool_target_{};
  // The difficulty of the last "New diff" line, counted ones included.
  std::optional<float> shown_difficulty_;
  std::uint64_t nonce_mask_ = ~0ULL;
  std::uint64_t nonce_fixed_ = 0;
  std::optional<std::string> extranonce1_;
  std::uint32_t extranonce2_size_ = 0;
  std::uint64_t extranonce2_counter_ = 0;
  std::optional<CapStashNotify> capstash_template_;
  std::uint64_t capstash_hashes_at_forward_ = 0;
  std::optional<std::array<std::uint8_t, 32>> xelis_extranonce_;
  std::optional<std::array<std::uint8_t, 32>> xelis_pool_key_;
};

// Connects with at most 5 attempts, 10/20/40/80 seconds apart. Runs on the
// caller's executor, where the session's tasks are started too.
boost::asio::awaitable<Expected<std::unique_ptr<StratumClient>>> connect_stratum(
    StratumConnectOptions options);

// The factory the session dispatch calls for "stratum+tcp": the URL after
// the scheme, the mining address ("" when none), --pass, the shared job
// counter and the standby flag.
boost::asio::awaitable<Expected<std::unique_ptr<client::MiningClient>>> connect_stratum_client(
    std::string url_rest, std::string address, std::optional<std::string> password,
    std::shared_ptr<std::atomic<std::uint16_t>> template_counter, bool quiet);

}  // namespace drovik::stratum

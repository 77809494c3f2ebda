/*
 * Runs a Stratum session for the user and keeps a second, standby session ready for dev fee
 * windows. `connect_stratum_with_devfee` builds the client and two helper tasks on one strand: one
 * forwards found shares, the other finds, connects and registers standbys. The client is driven by
 * a single task through `register_client`, `startup_sync` and then `listen`. It talks to the
 * keeper through a request and an outcome channel, one request at a time. `listen` polls both
 * sessions, while the schedule says which of them may hand jobs to the miner.
 */
#include "client/devfee_standby.h"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

#include "client/share_stats.h"
#include "common/as_tuple.h"
#include "common/cancellation.h"
#include "common/text.h"
#include "log/client_lines.h"
#include "log/log.h"
#include "log/task_failure.h"
#include "miner/intake.h"

namespace drovik::client {

namespace asio = boost::asio;
using stratum::StratumClient;

namespace {

constexpr std::string_view kTarget = "drovik::client::stratum";
constexpr std::uint16_t kDefaultPoolPort = 6969;
constexpr auto kPassPause = std::chrono::milliseconds(5);
// Measured from the last re-check or standby failure, not from the last successful connect.
constexpr auto kRecheckEvery = std::chrono::seconds(300);
constexpr auto kAttestationWait = std::chrono::seconds(2);
// One limit for the whole probe: the name lookup and all connect attempts together.
constexpr auto kProbeLimit = std::chrono::seconds(1);
constexpr std::string_view kProgramName = "drovik";
constexpr std::string_view kProgramVersion = "1.0.91";
// Dev fee pools are a third party: they never see the user's password.
constexpr std::string_view kStandbyPassword = "x";
// Counts failures in a row while there is no standby: the first three each ask for a refresh at
// once, the fourth waits for the timed re-check.
constexpr int kWarmupRetries = 3;
constexpr std::string_view kNoWorkableStandby = "No workable devfee standby candidate available";

// Draws 16 random bytes from libsodium and prints them as 32 hex digits, zero-padded so that the
// length never varies. Each attestation request gets a fresh one, and the same text goes into the
// verification of the answer.
std::string client_nonce() {
  std::uint64_t values[2] = {0, 0};
  randombytes_buf(values, sizeof values);
  return fmt::format("{:016x}{:016x}", values[0], values[1]);
}

// A repeated entry keeps its first place, which matters because the lists are tried in order.
void add_once(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

}  // namespace

// --- share routes and forwarding ---

asio::awaitable<void> devfee_share_forward_task(Receiver<pow::MiningBlock> found,
                                                std::shared_ptr<ShareRoutes> routes) {
  ClosedRouteWarning closed(kTarget, "Submit dispatch failed");
  for (;;) {
    // With `kTuple` a cancelled wait comes back in `ec` instead of being thrown, so stopping the
    // client ends this task with a normal return and not as a reported failure.
    auto [ec, block] = co_await found.async_receive(kTuple);
    if (ec || !block) co_return;
    // The route is looked up anew for each block, so a standby installed in the meantime gets the
    // next one without this task being told.
    auto sender = routes->route(pow::is_devfee(*block));
    if (!sender) {
      log::debug(kTarget, "Dropping dev-session share because dev submit channel is unavailable");
      continue;
    }
    auto [send_ec, back] = co_await sender->async_send(std::move(*block), kTuple);
    if (send_ec) co_return;  // cancelled with the client
    // A block handed back means the target channel is closed. The loop goes on, since the other
    // session's route may still work and a later standby can replace this one.
    if (back) closed.note();
  }
}

// --- candidates ---

PoolWorker split_pool_worker(std::string_view text) {
  // Splits at the first slash, so "host:3333/rig/a" gives the worker "rig/a". Without a slash the
  // default worker is filled in; with a trailing slash the worker is empty.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return {std::string(text), std::string(stratum::kDefaultWorker)};
  }
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

// "host:3333" gives 3333; no port, or text with other characters than digits, gives the default.
// At most five digits are let through, so `stoul` cannot overflow, and "host:70000" passes that
// test but falls back for being above 65535.
std::uint16_t user_pool_port(std::string_view pool_address) {
  const auto colon = pool_address.find(':');
  if (colon == std::string_view::npos) return kDefaultPoolPort;
  const std::string_view digits = pool_address.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || !all_digits(digits)) return kDefaultPoolPort;
  const unsigned long value = std::stoul(std::string(digits));
  return value > 0xffff ? kDefaultPoolPort : static_cast<std::uint16_t>(value);
}

namespace {

// Adds the port only where the entry names none: with port 3333, "host" becomes "host:3333" while
// "host:4000" stays. Within brackets the colons belong to the address, so there only "]:" marks a
// port.
std::string with_port(std::string_view host, std::uint16_t port) {
  if (host.starts_with('[')) {
    if (host.find("]:") != std::string_view::npos) return std::string(host);
    return fmt::format("{}:{}", host, port);
  }
  const auto colon = host.find(':');
  if (colon != std::string_view::npos && colon + 1 < host.size() &&
      all_digits(host.substr(colon + 1))) {
    return std::string(host);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace

// Brings each entry into the form "host:port/worker", filling gaps from the user's port and the
// dev fee worker, and drops blanks and repeats. With port 3333 and worker "w", the entries " a ",
// "a:3333/w" and "b/r" give "a:3333/w" and "b:3333/r".
std::vector<std::string> standby_candidates(std::span<const std::string> devfee_pools,
                                            std::uint16_t user_port,
                                            std::string_view devfee_worker) {
  std::vector<std::string> out;
  for (const std::string& raw : devfee_pools) {
    const std::string_view entry = trim(raw);
    if (entry.empty()) continue;
    std::string_view host = entry;
    std::string_view worker = devfee_worker;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
      // A trailing "/" alone names no worker: the entry is read without it,
      // rather than as a host whose worker would begin with ":".
      host = trim(entry.substr(0, slash));
      const std::string_view after = trim(entry.substr(slash + 1));
      if (!after.empty()) worker = after;
      if (host.empty()) continue;
    }
    // Compared after filling in, so two spellings of one target count once, while the same pool
    // with two workers stays two candidates.
    add_once(out, fmt::format("{}/{}", with_port(host, user_port), worker));
  }
  return out;
}

// Times a plain TCP connect to the pool, without any Stratum traffic, and gives nothing when no
// connection stands within the limit. `clock` is held by reference and must outlive the probe.
asio::awaitable<std::optional<LoopClock::Duration>> probe_pool_latency(std::string candidate,
                                                                       LoopClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const std::string pool = split_pool_worker(candidate).pool;
  const auto started = clock.now();
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::ip::tcp::resolver resolver(executor);
  auto connect = [&]() -> asio::awaitable<bool> {
    std::string host = pool;
    std::string port;
    if (pool.starts_with('[')) {
      const auto close = pool.find(']');
      // The resolver wants the host without its brackets. For "[abc]:4000" `close` is 4, so the
      // host is the 3 characters from index 1 and the port starts at index 6.
      host = pool.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && pool.compare(close + 1, 1, ":") == 0)
        port = pool.substr(close + 2);
    } else if (const auto colon = pool.rfind(':'); colon != std::string::npos) {
      host = pool.substr(0, colon);
      port = pool.substr(colon + 1);
    }
    auto [ec, results] = co_await resolver.async_resolve(host, port, kTuple);
    if (ec) co_return false;
    for (const auto& entry : results) {
      boost::system::error_code ignored;
      // Connecting opens a closed socket for the endpoint's own protocol, so closing it first lets
      // an IPv4 attempt follow a failed IPv6 one.
      socket.close(ignored);
      auto [connect_ec] = co_await socket.async_connect(entry.endpoint(), kTuple);
      if (!connect_ec) co_return true;
    }
    co_return false;
  };
  // Whichever finishes first cancels the other. Index 0 means `connect` ended within the limit,
  // and its bool still has to say whether a connection stood; a pool that refuses every endpoint
  // thus ends the race early.
  auto raced = co_await (connect() || clock.sleep(kProbeLimit));
  boost::system::error_code ignored;
  socket.close(ignored);
  if (raced.index() != 0 || !std::get<0>(raced)) co_return std::nullopt;
  // The time covers the lookup and any endpoints that failed before, not just the last handshake.
  co_return clock.now() - started;
}

asio::awaitable<std::optional<std::string>> fastest_standby_candidate(
    std::vector<std::string> candidates, PoolProbe probe) {
  std::optional<std::string> best;
  std::optional<LoopClock::Duration> best_time;
  // Candidates are probed one after another, so with the default probe a list of five dead pools
  // takes about five seconds. This runs in the keeper task, where it does not hold up mining.
  for (std::string& candidate : candidates) {
    auto time = co_await probe(candidate);
    if (!time) continue;
    // The strict comparison lets the earlier entry win a tie: 40, 25 and 25 ms pick the second
    // candidate.
    if (!best_time || *time < *best_time) {
      best_time = time;
      best = std::move(candidate);
    }
  }
  co_return best;
}

// --- the standby keeper ---

enum class StandbyTask { First, Refresh, Replace };

// The present pool and address travel as copies, because the keeper runs on its own strand and
// must not read the client's fields. Both are empty when there is no standby.
struct StandbyRequest {
  StandbyTask task = StandbyTask::First;
  std::string address;
  std::optional<std::string> standby_pool;
  std::optional<std::string> standby_address;
};

// Without a session, `unchanged` decides what follows: when set, the client carries on as it is;
// when not, the search came up empty, which drops the standby after a Replace and ends the client
// after a Refresh.
struct StandbyOutcome {
  StandbyTask task = StandbyTask::First;
  std::unique_ptr<StratumClient> session;  // connected and registered; null when none
  std::string pool;
  std::string address;
  bool unchanged = false;  // nothing to do: the standby stays as it is
};

// What the keeper task works with; fixed for the client's life.
struct KeeperContext {
  std::vector<std::string> candidates;
  // The user's own pool with the dev fee worker, the last resort of every search.
  std::string user_standby_text;
  std::shared_ptr<std::atomic<std::uint16_t>> job_number;
  pow::Algorithm algorithm = pow::Algorithm::Memhash;
  stratum::StratumTiming timing;
  PoolProbe probe;
  std::chrono::nanoseconds connect_limit{};

  asio::awaitable<Expected<std::unique_ptr<StratumClient>>> connect_standby(
      const std::string& candidate, const std::string& address) const {
    stratum::StratumConnectOptions options;
    options.server = candidate;
    options.address = address;
    options.password = std::string(kStandbyPassword);
    options.job_number = job_number;
    options.quiet = true;
    options.algorithm = algorithm;
    options.timing = timing;
    // One try, bounded: the user connection's back-off would hold the
    // window (and every other candidate) for minutes.
    options.max_attempts = 1;
    options.attempt_limit = std::chrono::duration_cast<stratum::Clock::duration>(connect_limit);
    co_return co_await stratum::connect_stratum(std::move(options));
  }

  // Subscribe and authorize; the first lines are handled when `listen`
  // installs the session.
  static asio::awaitable<Status> warm(StratumClient& session) {
    Status registered = co_await session.register_client();
    if (registered) log::debug(kTarget, "Devfee standby is warm on {}", session.pool_label());
    co_return registered;
  }

  asio::awaitable<std::optional<std::string>> fastest() const {
    // The list is passed by value, since the search moves strings out of its vector; this one has
    // to stay whole for the next request.
    co_return co_await fastest_standby_candidate(candidates, probe);
  }

  // One candidate: connected and registered, or none with the WARN lines.
  asio::awaitable<std::unique_ptr<StratumClient>> try_candidate(const std::string& candidate,
                                                                const std::string& address,
                                                                std::string_view where) const {
    auto connected = co_await connect_standby(candidate, address);
    if (!connected) {
      log::warn(kTarget, "Devfee standby reconnect failed on {}{}: {}", where, candidate,
                connected.error().message);
      co_return nullptr;
    }
    std::unique_ptr<StratumClient> session = std::move(*connected);
    if (Status warmed = co_await warm(*session); !warmed) {
      log::warn(kTarget, "Devfee standby warmup failed on {}{}: {}", where, candidate,
                warmed.error().message);
      co_return nullptr;
    }
    co_return session;
  }

  // Looks for a better standby: the fastest candidate first, then the user's pool. A target equal
  // to the present standby ends the search as unchanged; if both connects fail, the outcome stays
  // empty and `take_keeper_outcome` shuts down.
  asio::awaitable<StandbyOutcome> refresh(const StandbyRequest& request) const {
    StandbyOutcome out{StandbyTask::Refresh, nullptr, "", request.address, false};
    // The address counts as well as the pool. Once a window has moved the selection on, a standby
    // on the right pool but for the previous address no longer matches, and a new session is made
    // for the next window.
    const auto same = [&](const std::string& pool) {
      return request.standby_pool == pool && request.standby_address == request.address;
    };
    if (auto best = co_await fastest()) {
      if (same(*best)) {
        out.unchanged = true;
        co_return out;
      }
      if (auto session = co_await try_candidate(*best, request.address, "")) {
        log::info(kTarget, "Devfee standby restored on {}", *best);
        out.session = std::move(session);
        out.pool = *best;
        co_return out;
      }
    }
    // Tested before connecting, so a standby already on the user's pool is not replaced by its
    // twin.
    if (same(user_standby_text)) {
      out.unchanged = true;
      co_return out;
    }
    if (auto session = co_await try_candidate(user_standby_text, request.address, "user pool ")) {
      log::info(kTarget, "Devfee standby connected on user pool {}", user_standby_text);
      out.session = std::move(session);
      out.pool = user_standby_text;
    }
    co_return out;
  }

  // Brings up the first standby from at most two targets, the fastest candidate and the user's
  // pool. A failed connect moves on to the next target, while a failed registration hands over to
  // `refresh`, which probes again.
  asio::awaitable<StandbyOutcome> first(const StandbyRequest& request) const {
    std::vector<std::string> tries;
    if (auto best = co_await fastest()) add_once(tries, *best);
    add_once(tries, user_standby_text);
    for (const std::string& candidate : tries) {
      auto connected = co_await connect_standby(candidate, request.address);
      if (!connected) {
        log::warn(kTarget, "Devfee standby failed on {}: {}", candidate, connected.error().message);
        continue;
      }
      log::info(kTarget, "Devfee standby connected on {}", candidate);
      std::unique_ptr<StratumClient> session = std::move(*connected);
      if (Status warmed = co_await warm(*session); !warmed) {
        log::warn(kTarget, "Devfee standby register failed: {}. Falling back to user pool standby.",
                  warmed.error().message);
        // The failed session is let go before the new search, which may pick the same pool again.
        session.reset();
        // The outcome then carries the Refresh task, so the client judges it by the rules for a
        // refresh.
        co_return co_await refresh(request);
      }
      co_return StandbyOutcome{StandbyTask::First, std::move(session), candidate, request.address,
                               false};
    }
    log::warn(kTarget, "No devfee standby pool available. Continuing without devfee session.");
    // Marked unchanged on purpose: a start without a standby is no reason to stop, and the timed
    // re-check asks again later.
    co_return StandbyOutcome{StandbyTask::First, nullptr, "", request.address, true};
  }

  // Connects for a newly selected address. The present pool goes first because it is usually just
  // the address that differs, then the fastest candidate, then the user's pool; `add_once` keeps a
  // pool that fills two of these roles from being tried twice.
  asio::awaitable<StandbyOutcome> replace(const StandbyRequest& request) const {
    std::vector<std::string> tries;
    if (request.standby_pool) add_once(tries, *request.standby_pool);
    if (auto best = co_await fastest()) add_once(tries, *best);
    add_once(tries, user_standby_text);
    for (const std::string& candidate : tries) {
      if (auto session = co_await try_candidate(candidate, request.address, "")) {
        co_return StandbyOutcome{StandbyTask::Replace, std::move(session), candidate,
                                 request.address, false};
      }
    }
    // Not marked unchanged, so the client drops the standby of the old address but mines on.
    co_return StandbyOutcome{StandbyTask::Replace, nullptr, "", request.address, false};
  }
};

// The client's ends of both channels, with the stop signal and the strand of the helper tasks. It
// is held by shared pointer so that the stop posted by the destructor can still use it after the
// client has gone.
struct StandbyKeeper {
  Sender<StandbyRequest> requests;
  Receiver<StandbyOutcome> outcomes;
  std::shared_ptr<asio::cancellation_signal> stop = std::make_shared<asio::cancellation_signal>();
  asio::strand<asio::any_io_executor> strand;

  explicit StandbyKeeper(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
};

namespace {

// Serves requests strictly one at a time and sends one outcome for each. It ends when the client's
// end of a channel closes or the stop signal fires.
asio::awaitable<void> standby_keeper_task(std::shared_ptr<const KeeperContext> context,
                                          Receiver<StandbyRequest> requests,
                                          Sender<StandbyOutcome> outcomes) {
  for (;;) {
    auto [ec, request] = co_await requests.async_receive(kTuple);
    if (ec || !request) co_return;
    StandbyOutcome outcome;
    switch (request->task) {
      case StandbyTask::First:
        outcome = co_await context->first(*request);
        break;
      case StandbyTask::Refresh:
        outcome = co_await context->refresh(*request);
        break;
      case StandbyTask::Replace:
        outcome = co_await context->replace(*request);
        break;
    }
    // Checked before the send, so an outcome that was finished during a stop is not delivered.
    if (co_await cancellation_requested()) co_return;
    auto [send_ec, back] = co_await outcomes.async_send(std::move(outcome), kTuple);
    if (send_ec || back) co_return;
  }
}

// Puts the sessions on the loop's clock, so one clock drives both. The lambdas hold the clock by
// shared pointer, but the sleep coroutine reads it from the lambda object, so the timing must
// outlive any sleep in progress.
stratum::StratumTiming timing_on(const std::shared_ptr<LoopClock>& clock) {
  stratum::StratumTiming timing;
  timing.now = [clock] { return clock->now(); };
  timing.sleep = [clock](stratum::Clock::duration d) -> asio::awaitable<void> {
    co_await clock->sleep(std::chrono::duration_cast<LoopClock::Duration>(d));
  };
  return timing.with_defaults();
}

}  // namespace

// --- the client ---

DevfeeStandbyClient::DevfeeStandbyClient(DevfeeStratumSettings settings, DevfeeEnvironment env,
                                         std::unique_ptr<StratumClient> user,
                                         std::string devfee_worker,
                                         std::vector<std::string> candidates)
    : env_(std::move(env)),
      clock_(env_.clock),
      algorithm_name_(pow::algorithm_name(*env_.algorithm)),
      devfee_addresses_(std::move(settings.devfee_addresses)),
      devfee_worker_(std::move(devfee_worker)),
      candidates_(std::move(candidates)),
      fee_exempt_domains_(std::move(settings.fee_exempt_domains)),
      user_standby_text_(fmt::format("{}/{}", user->host_port(), devfee_worker_)),
      // Credit, debt and the first window carry over reconnects.
      schedule_(env_.schedules->take(algorithm_name_, settings.devfee_percent, clock_->now())),
      recheck_at_(clock_->now() + kRecheckEvery),
      user_(std::move(user)),
      forward_stop_(std::make_shared<asio::cancellation_signal>()) {}

DevfeeStandbyClient::~DevfeeStandbyClient() {
  // An exempt connection never moved the schedule: for it, the whole turn is
  // a pause, so it neither earns credit nor brings the first window nearer.
  env_.schedules->keep(algorithm_name_, schedule_,
                       standby_disabled_ ? schedule_.last_tick : clock_->now());
  // Null until the client is fully set up; before that there are no tasks to stop.
  if (keeper_) {
    // A cancellation signal is not thread-safe, so both are emitted on the strand where the tasks
    // run. The handler takes shared pointers and never touches the client, which is gone by the
    // time it runs.
    asio::post(keeper_->strand, [keeper = keeper_, forward = forward_stop_] {
      keeper->stop->emit(asio::cancellation_type::terminal);
      forward->emit(asio::cancellation_type::terminal);
    });
  }
}

// The miner keeps this one sender through all windows and standby changes; the forwarding task
// sorts the blocks by their mark.
Sender<pow::MiningBlock> DevfeeStandbyClient::submit_sender() {
  return found_share_sender_;
}

const std::string& DevfeeStandbyClient::selected_address() const {
  // The address of the coming window, as the index moves on when a window starts. The list must
  // not be empty, or the remainder would divide by zero; `connect_stratum_with_devfee` refuses an
  // empty one.
  return devfee_addresses_[address_index_ % devfee_addresses_.size()];
}

// Registers the user's session alone; standbys are registered by the keeper, which gets its first
// request in `startup_sync`.
asio::awaitable<Status> DevfeeStandbyClient::register_client() {
  Status registered = co_await user_->register_client();
  if (!registered) co_return registered;
  schedule_.record_switch(on_devfee_, false, now());
  co_return ok_status();
}

// Asks the pool to prove that it is exempt from the fee, reading the session's incoming lines
// until the answer with the request's id arrives. True grants the exemption. A refusal, an odd
// answer, a failed check or a timeout gives false and the session goes on with the fee; a lost
// connection, a bad line or a cancellation is an error that ends it.
asio::awaitable<Expected<bool>> DevfeeStandbyClient::request_pool_attestation(miner::Miner& miner) {
  const std::string& host = user_->host_port();
  const std::string nonce = client_nonce();
  const std::uint32_t id = user_->core()->take_request_id();
  stratum::StratumLine request{id,
                               stratum::StratumCommand{stratum::Attest{
                                   nonce, std::string(kProgramName), std::string(kProgramVersion)}},
                               std::string("2.0")};
  if (Status sent = co_await user_->send_line(std::move(request)); !sent) co_return sent.error();

  const auto deadline = now() + kAttestationWait;
  for (;;) {
    const auto t = now();
    if (t >= deadline) {
      log::warn(kTarget, "drovik attestation timed out on {}", host);
      co_return false;
    }
    auto next = user_->take_incoming();
    if (next.status == RecvStatus::Closed) {
      co_return Error{"Stratum connection closed while waiting for drovik attestation"};
    }
    if (next.status == RecvStatus::Timeout) {
      // Never sleeps past the deadline: with 2 ms left it pauses 2 ms, not 5.
      co_await clock_->sleep(std::min<LoopClock::Duration>(kPassPause, deadline - t));
      if (co_await cancellation_requested()) co_return Error{"Stratum session cancelled"};
      continue;
    }
    if (auto* error = std::get_if<stratum::StratumCodecError>(&*next.item)) {
      co_return Error{error->display()};
    }
    auto& received = std::get<stratum::ReceivedLine>(*next.item);
    // Jobs and difficulty changes can arrive ahead of the answer. They are handled as usual so
    // that none is lost, but with hand-over off.
    if (received.line.id != id) {
      Status handled = co_await user_->handle_stratum_line(std::move(received), miner, false);
      if (!handled) co_return handled.error();
      continue;
    }
    const auto& line = received.line;
    if (const auto* error = line.error()) {
      log::debug(kTarget, "drovik attestation rejected by pool {}: {}", host,
                 stratum::debug_text(*error));
      co_return false;
    }
    const auto* result = line.result();
    // One null covers two cases, an answer without a result and a result of another type.
    const auto* attestation =
        result != nullptr ? std::get_if<stratum::VeskaAttestation>(result) : nullptr;
    if (attestation == nullptr) {
      log::warn(kTarget, "Unexpected drovik attestation response from {}: {}", host,
                stratum::debug_text(line.payload));
      co_return false;
    }
    // The answer is checked against the host and the nonce of this very request, so one given for
    // another host or an earlier request should not pass.
    Status verified = verify_pool_attestation(*attestation, host, nonce, fee_exempt_domains_,
                                              *env_.trust, env_.wall_clock);
    if (!verified) {
      log::warn(kTarget, "drovik attestation rejected on {}: {}", host, verified.error().message);
      co_return false;
    }
    log::info(kTarget, "Devfee exemption active: attested drovik endpoint {}", host);
    co_return true;
  }
}

// The user's first job goes to the miner before anything else, so the workers are busy during the
// attestation wait of up to two seconds. The standby is asked for last, once it is known whether
// one is needed.
asio::awaitable<Status> DevfeeStandbyClient::startup_sync(miner::Miner& miner) {
  Status synced = co_await user_->forward_startup_job(miner, true, true);
  if (!synced) co_return synced;
  bool exempt = false;
  if (is_fee_exempt_host(user_->host_port(), fee_exempt_domains_, env_.trust->home_pool_domain)) {
    auto attested = co_await request_pool_attestation(miner);
    if (!attested) co_return std::move(attested).error();
    exempt = *attested;
  }
  // Lines handled during the attestation wait kept their jobs from the miner.
  if (!user_->job_forwarded() && !user_->job_waits_for_difficulty() && user_->current_job()) {
    if (Status forwarded = user_->forward_current_job(miner); !forwarded) co_return forwarded;
  }
  if (exempt) {
    // From here on the schedule no longer ticks, refreshes are not asked for and a session from
    // the keeper is turned away.
    standby_disabled_ = true;
    drop_standby();
    co_return ok_status();
  }
  // Not waited for: mining starts now, and `listen` picks the outcome up when it is there.
  ask_keeper(StandbyRequest{StandbyTask::First, selected_address(), std::nullopt, std::nullopt});
  co_return ok_status();
}

// A request made while another is under way is dropped, not queued; a due window or the re-check
// asks again. With one request and one outcome at a time, a capacity of 1 is enough for both
// channels.
void DevfeeStandbyClient::ask_keeper(StandbyRequest request) {
  if (keeper_busy_ || !keeper_) return;
  auto sent = keeper_->requests.try_send(std::move(request));
  keeper_busy_ = sent.status == TrySendStatus::Sent;
}

void DevfeeStandbyClient::ask_refresh() {
  if (standby_disabled_ || devfee_addresses_.empty()) return;
  ask_keeper(
      StandbyRequest{StandbyTask::Refresh, selected_address(), standby_pool_, standby_address_});
}

// Pool and address must go along with the session: left set, they could make a refresh answer
// "unchanged" while there is no standby at all. Clearing the route makes the forwarding task drop
// late dev fee shares.
void DevfeeStandbyClient::drop_standby() {
  standby_.reset();
  standby_pool_.reset();
  standby_address_.reset();
  if (share_routes_) share_routes_->set_devfee(std::nullopt);
}

Status DevfeeStandbyClient::install_standby(std::unique_ptr<StratumClient> session,
                                            std::string pool, std::string address) {
  // The route is turned to the new session first and the old session is destroyed by the last
  // assignment, so shares are not routed to a session that has already gone.
  share_routes_->set_devfee(session->submit_sender());
  session->task_fault()->forward_to(task_fault());
  // The suggestion is made once per standby, and this is a new one.
  suggest_difficulty_sent_ = false;
  standby_pool_ = std::move(pool);
  standby_address_ = std::move(address);
  standby_ = std::move(session);
  return {};
}

Status DevfeeStandbyClient::no_workable_standby() {
  drop_standby();
  log::error(kTarget, "{}. Exiting.", kNoWorkableStandby);
  // An orderly end: the loop closes the miner and plug-ins before main returns.
  if (env_.shutdown) env_.shutdown->begin_shutdown(1);
  return Error{std::string(kNoWorkableStandby)};
}

// Takes the keeper's answer if there is one and never waits for it, as it runs in each pass of
// `listen`. A session gets its first lines handled and is then installed; an empty outcome is
// ignored, costs the standby or ends the client, depending on its task and `unchanged`.
asio::awaitable<Status> DevfeeStandbyClient::take_keeper_outcome(miner::Miner& miner) {
  if (!keeper_busy_) co_return ok_status();
  auto next = keeper_->outcomes.poll();
  if (next.status == RecvStatus::Timeout) co_return ok_status();
  // Cleared before the outcome is judged, because `ask_refresh` below would be ignored while the
  // keeper counts as busy.
  keeper_busy_ = false;
  if (next.status == RecvStatus::Closed) co_return ok_status();
  StandbyOutcome outcome = std::move(*next.item);
  if (outcome.session) {
    if (standby_disabled_) co_return ok_status();  // the pool proved exempt meanwhile
    // Its first lines: jobs and difficulty are kept, the miner's work stays.
    Status warmed = co_await outcome.session->forward_startup_job(miner, false, false);
    if (!warmed) {
      if (outcome.task == StandbyTask::First) {
        log::warn(kTarget, "Devfee standby startup sync failed: {}. Disabling devfee standby.",
                  warmed.error().message);
        recheck_at_ = now() + kRecheckEvery;
      } else {
        log::warn(kTarget, "Devfee standby warmup failed on {}: {}", outcome.pool,
                  warmed.error().message);
      }
      // The old standby stays. Without one, look again at once, but only a
      // few times in a row: a pool that takes connections and drops them
      // must not be hammered; the 300 s re-check tries again after that.
      if (!standby_ && ++failed_warmups_ <= kWarmupRetries) ask_refresh();
      co_return ok_status();
    }
    failed_warmups_ = 0;
    // This cannot swap a session out in the middle of a window: requests go out while the user's
    // side is active, and no window starts until the keeper has answered.
    co_return install_standby(std::move(outcome.session), std::move(outcome.pool),
                              std::move(outcome.address));
  }
  if (outcome.unchanged) co_return ok_status();
  if (outcome.task == StandbyTask::Replace) {
    drop_standby();
    log::warn(kTarget, "No devfee standby available for the selected devfee address");
    co_return ok_status();
  }
  // Left for a refresh that found nothing: `first` marks its own empty outcome unchanged, and an
  // empty replace was dealt with above.
  co_return no_workable_standby();
}

// Tells a standby in the home pool domain which difficulty the user's session works at, so that
// the window need not start from the pool's own choice. Other pools get no such line.
asio::awaitable<void> DevfeeStandbyClient::suggest_difficulty_once() {
  if (suggest_difficulty_sent_ || !standby_) co_return;
  if (!in_home_pool_domain(host_without_port(standby_->host_port()),
                           env_.trust->home_pool_domain)) {
    co_return;
  }
  const double session = user_->session_difficulty();
  // A session difficulty of 0 is sent as 1.
  const float difficulty = session == 0 ? 1.0f : static_cast<float>(session);
  const std::uint32_t id = standby_->core()->take_request_id();
  // Noted before the send, so the answer finds its entry however soon it comes; a failed send
  // takes the entry back.
  standby_->expect_answer(id, "suggest_difficulty");
  stratum::StratumLine line{
      id, stratum::StratumCommand{stratum::MiningSuggestDifficulty{difficulty}}, std::nullopt};
  if (Status sent = co_await standby_->send_line(std::move(line)); !sent) {
    standby_->forget_answer(id);
    log::warn(kTarget, "Failed sending one-time devfee mining.suggest_difficulty: {}",
              sent.error().message);
  }
  // Set after a failed send too: there is one attempt per standby.
  suggest_difficulty_sent_ = true;
}

// Hands over the target session's job first and records the switch last, so a failed hand-over
// leaves the schedule as it was. Returning ok does not mean that the side has changed: without a
// fitting standby the call just sends a request.
asio::awaitable<Status> DevfeeStandbyClient::switch_devfee_session(miner::Miner& miner,
                                                                   bool to_devfee) {
  if (to_devfee == on_devfee_) co_return ok_status();
  if (!to_devfee) {
    if (Status handed = user_->forward_current_job(miner); !handed) co_return handed;
    log::print_devfee_banner(log::kDevfeeStopBanner);
  } else {
    if (devfee_addresses_.empty()) co_return ok_status();
    // An address left over from the previous window counts as no standby, as its shares would be
    // credited to the wrong address.
    if (!standby_ || standby_address_ != selected_address()) {
      // The keeper brings one up; the window stays due until it is here.
      ask_keeper(StandbyRequest{StandbyTask::Replace, selected_address(), standby_pool_,
                                standby_address_});
      co_return ok_status();
    }
    co_await suggest_difficulty_once();
    if (Status handed = standby_->forward_current_job(miner); !handed) co_return handed;
    log::print_devfee_banner(log::kDevfeeStartBanner);
    // Remembered so that `listen` can tell whether a dev fee share has been submitted since this
    // window began.
    devfee_shares_at_start_ = global_share_stats()->submitted_dev.load();
    // Moved at the start of the window, so the next search already prepares the following address.
    // With two addresses the index goes 0, 1, 0; with one it stays 0 and the same standby serves
    // every window.
    address_index_ = (address_index_ + 1) % devfee_addresses_.size();
  }
  schedule_.record_switch(on_devfee_, to_devfee, now());
  co_return ok_status();
}

// One pass credits the time, takes a keeper outcome, sees to the re-check, switches sides when
// due, polls each session once and pauses 5 ms. Both sessions are touched by this task alone,
// which is why they need no lock here.
asio::awaitable<Status> DevfeeStandbyClient::listen(miner::Miner& miner) {
  for (;;) {
    // Read once, so the credit and the tests for a due window see the same instant.
    const auto t = now();
    if (!standby_disabled_) schedule_.tick(on_devfee_, t);
    if (Status taken = co_await take_keeper_outcome(miner); !taken) co_return taken;
    if (t >= recheck_at_) {
      recheck_at_ = t + kRecheckEvery;
      // A re-check that falls within a window is skipped, not put off: the time has already moved
      // on, so the next one comes 300 s later.
      if (!on_devfee_) ask_refresh();
    }
    // A standby that the keeper is about to replace never starts a window.
    if (standby_ && !keeper_busy_) {
      Status switched;
      if (!on_devfee_ && schedule_.devfee_due(t)) {
        switched = co_await switch_devfee_session(miner, true);
      } else if (on_devfee_ &&
                 schedule_.stratum_window_may_end(
                     t, global_share_stats()->submitted_dev.load() > devfee_shares_at_start_)) {
        switched = co_await switch_devfee_session(miner, false);
      }
      if (!switched) co_return switched;
    }
    // The user's session is read during a window as well, so its newest job is at hand when the
    // miner comes back; the flag just holds back the hand-over.
    if (Status polled = co_await user_->poll_session_once(miner, !on_devfee_); !polled) {
      co_return make_error("User stratum session failed: {}", polled.error().message);
    }
    if (standby_) {
      if (Status polled = co_await standby_->poll_session_once(miner, on_devfee_); !polled) {
        log::warn(kTarget, "Devfee standby session failed: {}. Falling back to user pool standby.",
                  polled.error().message);
        // The way back has to come before the drop. Without a standby the switching block above is
        // skipped, so `on_devfee_` would stay true and the miner would get no more of the user's
        // jobs.
        if (on_devfee_) {
          if (Status back = co_await switch_devfee_session(miner, false); !back) co_return back;
        }
        drop_standby();
        ask_refresh();
        // A search was just asked for, so the timed one starts counting afresh.
        recheck_at_ = now() + kRecheckEvery;
      }
    }
    co_await clock_->sleep(kPassPause);
    if (co_await cancellation_requested()) co_return Error{"Stratum session cancelled"};
  }
}

// --- construction ---

asio::awaitable<Expected<std::unique_ptr<DevfeeStandbyClient>>> connect_stratum_with_devfee(
    DevfeeStratumSettings settings, DevfeeEnvironment env) {
  if (!env.clock) env.clock = steady_loop_clock();
  if (!env.schedules) env.schedules = &DevfeeSchedules::process();
  if (!env.algorithm) env.algorithm = pow::current_algorithm();
  if (!env.trust) env.trust = builtin_attestation_trust();
  if (!env.wall_clock) env.wall_clock = [] { return std::chrono::system_clock::now(); };
  if (!env.probe) {
    // The clock is filled in above because this probe captures it; the shared pointer keeps it
    // alive while the probe refers to it.
    env.probe = [clock = env.clock](std::string candidate) {
      return probe_pool_latency(std::move(candidate), *clock);
    };
  }

  const PoolWorker user_pool = split_pool_worker(settings.server);
  const std::string_view url_worker = trim(user_pool.worker);
  // The slash is tested for because `split_pool_worker` fills in a default worker, which must not
  // pass for the user's choice. "host:3333/rig" gives "rig"; "host:3333" and "host:3333/" take the
  // configured dev fee worker.
  std::string devfee_worker = settings.server.find('/') != std::string::npos && !url_worker.empty()
                                  ? std::string(url_worker)
                                  : std::string(trim(settings.devfee_worker));
  if (devfee_worker.empty()) co_return Error{"Devfee worker must not be empty"};
  if (settings.devfee_addresses.empty()) co_return Error{"Devfee address list must not be empty"};
  // Dev fee pools listed without a port are tried on the port of the user's pool.
  const std::uint16_t port = user_pool_port(user_pool.pool);

  stratum::StratumConnectOptions user_options;
  user_options.server = settings.server;
  user_options.address = settings.address;
  user_options.password = settings.password;
  user_options.job_number = settings.job_number;
  user_options.algorithm = *env.algorithm;
  user_options.timing = timing_on(env.clock);
  auto user = co_await stratum::connect_stratum(std::move(user_options));
  if (!user) co_return std::move(user).error();

  if (!settings.job_number) {
    // Without the process's counter the client's sessions still share one.
    settings.job_number = std::make_shared<std::atomic<std::uint16_t>>(
        static_cast<std::uint16_t>(randombytes_uniform(10000)));
  }
  auto candidates = standby_candidates(settings.devfee_pools, port, devfee_worker);
  auto context = std::make_shared<KeeperContext>();
  context->candidates = candidates;
  context->user_standby_text = fmt::format("{}/{}", (*user)->host_port(), devfee_worker);
  context->job_number = settings.job_number;
  context->algorithm = *env.algorithm;
  context->timing = timing_on(env.clock);
  context->probe = env.probe;
  context->connect_limit = env.standby_connect_limit;

  // Taken now, as the session moves into the client in the next statement.
  auto user_sender = (*user)->submit_sender();
  auto client =
      std::make_unique<DevfeeStandbyClient>(std::move(settings), std::move(env), std::move(*user),
                                            std::move(devfee_worker), std::move(candidates));
  auto executor = co_await asio::this_coro::executor;
  auto [found_tx, found_rx] = make_channel<pow::MiningBlock>(stratum::kStratumChannelCapacity);
  client->found_share_sender_ = std::move(found_tx);
  client->share_routes_ = std::make_shared<ShareRoutes>(std::move(user_sender));
  client->keeper_ = std::make_shared<StandbyKeeper>(executor);
  auto [request_tx, request_rx] = make_channel<StandbyRequest>(1);
  auto [outcome_tx, outcome_rx] = make_channel<StandbyOutcome>(1);
  client->keeper_->requests = std::move(request_tx);
  client->keeper_->outcomes = std::move(outcome_rx);
  auto& keeper = *client->keeper_;
  // The user's session ends the turn on its tasks' failures as on its own;
  // so do the standby sessions once installed, and the tasks here.
  client->user_->task_fault()->forward_to(client->task_fault());
  // The task is given the shared routes and its channel end but not the client, so it can outlast
  // the client until the posted stop reaches it.
  asio::co_spawn(keeper.strand,
                 devfee_share_forward_task(std::move(found_rx), client->share_routes_),
                 asio::bind_cancellation_slot(
                     client->forward_stop_->slot(),
                     log::ReportFailure(kTarget, "Devfee share forwarding", client->task_fault(),
                                        client->forward_stop_)));
  // Sits idle until `startup_sync` sends the first request. It shares the strand with the
  // forwarding task, so the destructor can stop both from one handler.
  asio::co_spawn(
      keeper.strand,
      standby_keeper_task(std::move(context), std::move(request_rx), std::move(outcome_tx)),
      asio::bind_cancellation_slot(
          keeper.stop->slot(),
          log::ReportFailure(kTarget, "Devfee standby keeper", client->task_fault(), keeper.stop)));
  co_return client;
}

}  // namespace drovik::client

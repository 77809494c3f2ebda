// The stratum client with the dev fee: the user's pool session plus a warm
// standby session authorized with a dev fee address, and the time-credit
// schedule that hands the miner the standby's job in short windows.
//
// Ownership and threads: the client owns both sessions, a share forward task
// (routes each found share to the session whose job it was) and a standby
// keeper task (connects, registers and replaces standby sessions, so that no
// connect ever holds up the user's session). `listen` installs what the
// keeper hands back between its passes. Destroying the client cancels both
// tasks; it is safe while an operation is pending. The keeper and `listen`
// meet only through channels, the forward task and the client only through
// `ShareRoutes`.
//
// Errors: construction fails when the user session cannot connect or the
// plan lacks a worker or an address. When no standby can be found at all
// the client logs an ERROR, asks the process for an orderly shutdown with
// exit code 1 and ends its turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/devfee_attestation.h"
#include "client/devfee_schedule.h"
#include "client/mining_client.h"
#include "client/share_routes.h"
#include "client/stratum/client.h"
#include "common/channel.h"
#include "common/loop_clock.h"
#include "common/shutdown.h"

namespace drovik::client {

// Routes each found share by its devfee mark until the channel has no sender.
boost::asio::awaitable<void> devfee_share_forward_task(Receiver<pow::MiningBlock> found,
                                                       std::shared_ptr<ShareRoutes> routes);

// "pool/worker": the text before the first "/" and after it;
// "default_worker" without a "/".
struct PoolWorker {
  std::string pool;
  std::string worker;
  friend bool operator==(const PoolWorker&, const PoolWorker&) = default;
};
PoolWorker split_pool_worker(std::string_view text);

// The port of "host:port", 6969 when missing or unreadable.
std::uint16_t user_pool_port(std::string_view pool_address);

// The dev fee pools as "host:port/worker" texts, without duplicates, in
// order. Entries without a port get `user_port`, without a worker
// `devfee_worker`; empty entries and empty hosts are skipped.
std::vector<std::string> standby_candidates(std::span<const std::string> devfee_pools,
                                            std::uint16_t user_port,
                                            std::string_view devfee_worker);

// How long a TCP connect to a candidate's pool took, none on failure.
using PoolProbe =
    std::function<boost::asio::awaitable<std::optional<LoopClock::Duration>>(std::string)>;

// Connects to the candidate's pool address with a limit of one second on
// `clock` and closes the connection at once.
boost::asio::awaitable<std::optional<LoopClock::Duration>> probe_pool_latency(std::string candidate,
                                                                              LoopClock& clock);

// The candidate with the shortest probe time (the earlier one on a tie).
boost::asio::awaitable<std::optional<std::string>> fastest_standby_candidate(
    std::vector<std::string> candidates, PoolProbe probe);

// What the client takes from outside; tests inject their own.
struct DevfeeEnvironment {
  std::shared_ptr<LoopClock> clock;          // null: the steady clock
  std::shared_ptr<ShutdownSignal> shutdown;  // null: only the turn ends
  DevfeeSchedules* schedules = nullptr;      // null: the process-wide ones
  std::optional<pow::Algorithm> algorithm;   // none: the selected one
  PoolProbe probe;                           // empty: `probe_pool_latency`
  std::optional<AttestationTrust> trust;     // none: the build's
  WallClock wall_clock;                      // empty: the system clock
  std::chrono::nanoseconds standby_connect_limit = std::chrono::seconds(10);
};

// Everything the dispatch knows about the connection.
struct DevfeeStratumSettings {
  std::string server;   // "host:port[/worker]"
  std::string address;  // the user's mining address, "" when none
  std::vector<std::string> devfee_addresses;
  std::string devfee_worker;
  std::vector<std::string> fee_exempt_domains;
  std::vector<std::string> devfee_pools;
  std::optional<std::string> password;  // the user's; never sent to dev fee pools
  std::shared_ptr<std::atomic<std::uint16_t>> job_number;
  float devfee_percent = 0;
};

// A standby session the keeper made ready, or why it could not.
struct StandbyOutcome;
struct StandbyRequest;
struct StandbyKeeper;

class DevfeeStandbyClient final : public MiningClient {
 public:
  // Use `connect_stratum_with_devfee`.
  DevfeeStandbyClient(DevfeeStratumSettings settings, DevfeeEnvironment env,
                      std::unique_ptr<stratum::StratumClient> user, std::string devfee_worker,
                      std::vector<std::string> candidates);
  ~DevfeeStandbyClient() override;
  DevfeeStandbyClient(const DevfeeStandbyClient&) = delete;
  DevfeeStandbyClient& operator=(const DevfeeStandbyClient&) = delete;

  boost::asio::awaitable<Status> register_client() override;
  boost::asio::awaitable<Status> startup_sync(miner::Miner& miner) override;
  boost::asio::awaitable<Status> listen(miner::Miner& miner) override;
  Sender<pow::MiningBlock> submit_sender() override;

  // Begins (`to_devfee`) or ends a dev fee window with the standby ready.
  boost::asio::awaitable<Status> switch_devfee_session(miner::Miner& miner, bool to_devfee);

  // Views for tests; read on the client's task only.
  const std::string& devfee_worker() const { return devfee_worker_; }
  const std::vector<std::string>& candidates() const { return candidates_; }
  const std::string& user_standby_text() const { return user_standby_text_; }
  const std::optional<std::string>& standby_pool() const { return standby_pool_; }
  const std::optional<std::string>& standby_address() const { return standby_address_; }
  bool has_standby() const { return standby_ != nullptr; }
  bool standby_disabled() const { return standby_disabled_; }
  bool on_devfee() const { return on_devfee_; }
  std::uint64_t address_index() const { return address_index_; }
  const DevfeeSchedule& schedule() const { return schedule_; }

 private:
  LoopClock::Instant now() const { return clock_->now(); }
  const std::string& selected_address() const;
  boost::asio::awaitable<Expected<bool>> request_pool_attestation(miner::Miner& miner);
  boost::asio::awaitable<void> suggest_difficulty_once();
  // Hands the keeper a request unless one is running.
  void ask_keeper(StandbyRequest request);
  void ask_refresh();
  // Installs or drops what the keeper handed back; an error ends `listen`.
  boost::asio::awaitable<Status> take_keeper_outcome(miner::Miner& miner);
  Status install_standby(std::unique_ptr<stratum::StratumClient> session, std::string pool,
                         std::string address);
  void drop_standby();
  Status no_workable_standby();

  DevfeeEnvironment env_;
  std::shared_ptr<LoopClock> clock_;
  std::string algorithm_name_;
  std::vector<std::string> devfee_addresses_;
  std::uint64_t address_index_ = 0;
  std::string devfee_worker_;
  std::vector<std::string> candidates_;
  std::vector<std::string> fee_exempt_domains_;
  std::string user_standby_text_;
  std::optional<std::string> standby_address_;
  std::optional<std::string> standby_pool_;
  DevfeeSchedule schedule_;
  LoopClock::Instant recheck_at_;
  std::unique_ptr<stratum::StratumClient> user_;
  Sender<pow::MiningBlock> found_share_sender_;
  std::shared_ptr<ShareRoutes> share_routes_;
  std::shared_ptr<boost::asio::cancellation_signal> forward_stop_;
  std::shared_ptr<StandbyKeeper> keeper_;
  std::unique_ptr<stratum::StratumClient> standby_;
  std::uint64_t devfee_shares_at_start_ = 0;
  bool on_devfee_ = false;
  bool standby_disabled_ = false;
  bool suggest_difficulty_sent_ = false;
  bool keeper_busy_ = false;
  int failed_warmups_ = 0;  // new standbys lost before their first pass, in a row

  friend boost::asio::awaitable<Expected<std::unique_ptr<DevfeeStandbyClient>>>
  connect_stratum_with_devfee(DevfeeStratumSettings settings, DevfeeEnvironment env);
};

// Connects the user session and builds the client; the standby follows in
// the background once `startup_sync` knows the pool is not fee exempt.
boost::asio::awaitable<Expected<std::unique_ptr<DevfeeStandbyClient>>> connect_stratum_with_devfee(
    DevfeeStratumSettings settings, DevfeeEnvironment env = {});

}  // namespace drovik::client

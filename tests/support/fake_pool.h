// A stratum pool for tests: listens on 127.0.0.1 (ephemeral port), records
// every line it receives with its arrival time, answers subscribe, authorize
// and submit by id as scripted, and checks submitted shares with its own
// code (CapStash: its own coinbase, merkle and header code with OpenSSL's
// SHA-256 and Whirlpool; memhash: the known-answer-tested memhash).
//
// All methods are thread-safe; the pool runs on its own thread and is
// stopped and joined by the destructor.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/patience.h"

namespace drovik::test {

using Json = nlohmann::json;
using PoolClock = std::chrono::steady_clock;

// How the pool answers shares.
enum class ShareAnswer { Accept, Reject, Null, Error, Never, Late };

// A CapStash job the pool announces and later checks shares against.
struct CapstashPoolJob {
  std::string job_id = "j1";
  std::string prev_hash = std::string(64, '0');  // 32 bytes hex, as sent
  std::string coinbase1 = "01000000010000";
  std::string coinbase2 = "ffffffff0100";
  std::vector<std::string> merkle_branch;
  std::string version = "20000000";
  std::string nbits = "1d00ffff";
  std::string ntime = "6553f100";
  bool clean_jobs = true;
};

struct FakePoolScript {
  // Closes every connection as soon as it is accepted.
  bool refuse_connections = false;
  // Stops listening once this many connections were accepted (0: never).
  // Only connects made after that are refused: one made before the pool's
  // thread accepted the last allowed connection waits in the listen backlog,
  // looks connected to the client, and is reset when the pool stops
  // listening. A test that needs the refusal waits for connection_count().
  std::size_t max_connections = 0;
  // Accepts nothing until release_accepts(): connects wait in the listen
  // backlog (read at construction).
  bool hold_accepts = false;
  // Result of mining.subscribe; null sends no answer.
  Json subscribe_result =
      Json::array({Json::array({Json::array({"mining.notify", "1"})}), "aabbccdd", 4});
  Json authorize_result = true;
  bool answer_authorize = true;
  // Lines sent right after the authorize answer.
  std::vector<std::string> after_authorize;
  ShareAnswer share_answer = ShareAnswer::Accept;
  // Answers only every Nth share the pool reads (of all connections); the
  // others get no answer.
  std::uint64_t answer_one_in = 1;
  int error_code = 23;
  std::string error_message = "Low difficulty share";
  std::chrono::milliseconds late_by{0};
};

struct PoolLine {
  std::size_t connection = 0;
  std::string text;
  Json json;  // null when the text is no JSON
  PoolClock::time_point at;
  // When the pool had handled it: its answer, if any, handed to the socket.
  PoolClock::time_point handled_at;
};

struct ShareCounts {
  std::uint64_t submitted = 0;
  std::uint64_t valid = 0;
  std::uint64_t invalid = 0;
  std::uint64_t duplicate = 0;  // valid but already seen
};

class FakePool {
 public:
  explicit FakePool(FakePoolScript script = {});
  ~FakePool();
  FakePool(const FakePool&) = delete;
  FakePool& operator=(const FakePool&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host_port() const;

  // Sends raw text ("\n" appended) on the newest connection, or on `connection`.
  void send(std::string text, std::optional<std::size_t> connection = std::nullopt);
  void close_connections();
  void close_connection(std::size_t connection);
  void set_script(FakePoolScript script);
  // Starts accepting, in arrival order, when the script held accepts.
  void release_accepts();

  // CapStash shares are checked against the announced jobs at `difficulty`
  // (share target 0x1fffe * 2^208 / difficulty, difficulty a power of two).
  void announce_capstash(const CapstashPoolJob& job);
  // Serves `job` at `difficulty` right after every authorize answer, on top
  // of `script` (its after_authorize lines go first), and checks shares against it.
  void serve_capstash(const CapstashPoolJob& job, double difficulty, FakePoolScript script = {});
  // Remembers the job (and the difficulty) for checking without sending,
  // for scripts that send the lines themselves.
  void register_capstash(const CapstashPoolJob& job);
  void set_capstash_check_difficulty(double difficulty);
  static std::string difficulty_line(double difficulty);
  std::string capstash_notify_line(const CapstashPoolJob& job) const;
  void set_capstash_difficulty(double difficulty);
  // memhash shares are recomputed against jobs registered here.
  void register_memhash_job(std::string job_id, std::array<std::uint8_t, 32> pre_pow_hash,
                            std::uint64_t timestamp, std::array<std::uint64_t, 4> target);

  std::vector<PoolLine> lines() const;
  std::vector<PoolLine> requests(std::string_view method) const;
  std::size_t connection_count() const;
  ShareCounts shares() const;
  // Whether every line written so far was handed to the sockets; false also
  // when the pool's thread did not answer within the tests' patience.
  bool all_written() const;

  // Polls `done` every millisecond until it holds or `timeout` passes (by
  // default a limit only a hang reaches).
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = drovik::testing::kPatience) const;
  // Polls `done` every millisecond while shares keep coming (each one is
  // mining done, however slowly a loaded machine gives it): false when no
  // share came for `limit` (a hang, or a miner that stopped finding) or
  // `budget` shares came without `done`.
  bool wait_while_mining(const std::function<bool()>& done, std::uint64_t budget = 10000,
                         std::chrono::milliseconds limit = drovik::testing::kPatience) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// The pool's own CapStash header (80 bytes with the nonce) and its hash, read
// as four little-endian limbs, least significant first.
std::array<std::uint8_t, 76> pool_capstash_prefix(const CapstashPoolJob& job,
                                                  const std::string& extranonce1,
                                                  const std::string& extranonce2);
std::array<std::uint64_t, 4> pool_capstash_hash(const std::array<std::uint8_t, 76>& prefix,
                                                std::uint32_t nonce);

}  // namespace drovik::test

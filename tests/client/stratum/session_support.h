// A stratum session over in-memory channels (no socket), on a run time of
// its own threads, for tests that feed pool lines and read what the session
// sends.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "client/stratum/client.h"
#include "client/stratum/codec.h"
#include "miner/intake.h"
#include "miner/miner.h"
#include "support/run_time.h"

namespace drovik::stratum::test {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using drovik::testing::kPatience;
using drovik::testing::RunTime;

// A session connected to `host_port` (worker rig1), or null with a failure.
inline std::unique_ptr<StratumClient> connect_to(RunTime& runtime, const std::string& host_port,
                                                 pow::Algorithm algorithm,
                                                 std::string address = "addr",
                                                 StratumTiming timing = {}) {
  StratumConnectOptions options;
  options.server = host_port + "/rig1";
  options.address = std::move(address);
  options.algorithm = algorithm;
  options.timing = std::move(timing);
  auto connected = runtime.run(connect_stratum(std::move(options)));
  if (!connected) {
    ADD_FAILURE() << connected.error().message;
    return nullptr;
  }
  return std::move(*connected);
}

// Lines reach the client's queue when the socket reader gets to them, which
// takes long on a loaded machine: runs the start-up step until it has taken
// the pool's job.
inline void sync_until_job(RunTime& runtime, StratumClient& client, miner::Miner& miner) {
  Status synced;
  const bool job = drovik::testing::eventually([&] {
    synced = runtime.run(client.startup_sync(miner));
    return !synced || client.current_job();
  });
  ASSERT_TRUE(synced) << synced.error().message;
  ASSERT_TRUE(job) << "no job from the pool";
}

struct ChannelSession {
  explicit ChannelSession(pow::Algorithm algorithm,
                          std::string server = "pool.example.com:3333/rig1",
                          std::string address = "addr", std::optional<std::string> password = "pw",
                          StratumTiming timing = {}, unsigned threads = 1)
      : runtime(threads) {
    auto [out_tx, out_rx] = make_channel<StratumLine>(kStratumChannelCapacity);
    auto [in_tx, in_rx] = make_channel<StratumIncoming>(kStratumChannelCapacity);
    pool_out = std::move(out_rx);
    pool_in = std::move(in_tx);
    StratumIo io;
    io.incoming = std::move(in_rx);
    io.outgoing = std::move(out_tx);
    StratumConnectOptions options;
    options.server = server;
    options.address = std::move(address);
    options.password = std::move(password);
    options.algorithm = algorithm;
    options.timing = std::move(timing);
    options.job_number = job_number;
    pending = std::make_shared<PendingShares>();
    client = std::make_unique<StratumClient>(std::move(options), split_server_text(server),
                                             std::move(io), pending, runtime.executor());
    miner::MinerConfig config;  // no workers: the tests read the command cell
    miner.emplace(miner::create_miner(make_channel<pow::MiningBlock>(1).first, std::move(config)));
    commands.emplace(miner->command_cell.new_receiver());
    commands->receive();  // the initial Pause
  }
  ~ChannelSession() {
    client.reset();
    if (miner) miner::close_miner(std::move(*miner));
  }

  // Feeds one pool line as the IO thread would.
  Status feed(std::string_view json, bool active = true) {
    auto line = read_stratum_line(json);
    EXPECT_TRUE(line) << json;
    if (!line) return Error{"unreadable test line"};
    return runtime.run(
        client->handle_stratum_line(ReceivedLine{*line, Clock::now()}, *miner, active));
  }

  // Feeds one pool line through the codec, as the IO thread reads it: lines
  // of methods no dialect knows too. A line the codec refuses is an error.
  Status feed_wire(std::string_view text, bool active = true) {
    auto parsed = parse_stratum_line(text, false);
    if (auto* failed = std::get_if<StratumCodecError>(&parsed)) return Error{failed->text};
    return runtime.run(client->handle_stratum_line(
        ReceivedLine{std::get<StratumLine>(std::move(parsed)), Clock::now()}, *miner, active));
  }

  // A CapStash session's start: the subscribe answer (extranonce2 of 4
  // bytes), difficulty 1 and job "c1".
  Status feed_capstash_job() {
    if (auto fed = feed(R"({"id":0,"result":[[["mining.notify","1"]],"aabbccdd",4],"error":null})");
        !fed)
      return fed;
    if (auto fed = feed(R"({"id":null,"method":"mining.set_difficulty","params":[1]})"); !fed)
      return fed;
    return feed(R"({"id":null,"method":"mining.notify","params":["c1",")" + std::string(64, '0') +
                R"(","0100","ff00",[],"20000000","1d00ffff","6553f100",true]})");
  }

  // The next line the session queued for the pool.
  std::optional<StratumLine> sent(std::chrono::milliseconds wait = kPatience) {
    auto r = pool_out.receive_for(wait);
    return r.status == RecvStatus::Item ? std::move(r.item) : std::nullopt;
  }

  // The job of the latest NewWork published to the workers, if any.
  std::optional<pow::PoolJob> published_job() {
    std::optional<pow::PoolJob> job;
    for (;;) {
      auto checked = commands->check();
      if (checked.status != miner::WorkerCommandReceiver::CheckStatus::Command) return job;
      if (auto* work = std::get_if<miner::NewWork>(&*checked.command)) {
        if (const auto* pool_job = std::get_if<pow::PoolJob>(work->state->block.get())) {
          job = *pool_job;
        }
      }
      if (auto* target = std::get_if<miner::Target>(&*checked.command))
        last_target = target->target;
    }
  }

  RunTime runtime;
  std::shared_ptr<std::atomic<std::uint16_t>> job_number =
      std::make_shared<std::atomic<std::uint16_t>>(0);
  Receiver<StratumLine> pool_out;
  Sender<StratumIncoming> pool_in;
  std::shared_ptr<PendingShares> pending;
  std::unique_ptr<StratumClient> client;
  std::optional<miner::Miner> miner;
  std::optional<miner::WorkerCommandReceiver> commands;
  std::optional<pow::U256> last_target;
};

}  // namespace drovik::stratum::test

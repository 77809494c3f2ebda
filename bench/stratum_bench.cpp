// Stratum session latency over loopback with the fake pool:
// - a mining.notify line written by the pool until its NewWork is in the
//   workers' command cell;
// - a found share handed to `submit_sender` until the pool has read its
//   mining.submit line.
// Each reports the median and 99th percentile in microseconds.
// - 100 id-less error answers of 6 KiB that the session holds back (only the
//   first is written), then a mining.notify, until its NewWork: plain words
//   or percent escapes nested 16 levels deep, with a password set. A line
//   held back should cost what reading it costs, whatever its text.
//   build/bench/stratum_bench
#include <benchmark/benchmark.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "client/stratum/client.h"
#include "common/peer_text.h"
#include "miner/intake.h"
#include "stratum_session.h"
#include "support/fake_pool.h"

namespace {

using namespace drovik;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One connected, listening memhash session against a fake pool.
struct Rig {
  Rig() {
    thread = std::thread([this] { context.run(); });
    client =
        asio::co_spawn(context,
                       bench::connect_session(pool.host_port() + "/bench", pow::Algorithm::Memhash),
                       asio::use_future)
            .get();
    miner.emplace(
        miner::create_miner(make_channel<pow::MiningBlock>(1).first, miner::MinerConfig{}));
    commands.emplace(miner->command_cell.new_receiver());
    (void)asio::co_spawn(context, bench::registered(*client), asio::use_future).get();
    pool.wait_until([&] { return pool.requests("mining.authorize").size() == 1; });
    pool.send(R"({"id":null,"method":"mining.set_difficulty","params":[1]})");
    asio::co_spawn(
        context, client->listen(*miner),
        asio::bind_cancellation_slot(stop->slot(), [keep = stop](std::exception_ptr, Status) {}));
  }
  ~Rig() {
    asio::post(context, [s = stop] { s->emit(asio::cancellation_type::terminal); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.reset();
    miner::close_miner(std::move(*miner));
    guard.reset();
    thread.join();
  }

  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread;
  test::FakePool pool;
  std::unique_ptr<stratum::StratumClient> client;
  std::optional<miner::Miner> miner;
  std::optional<miner::WorkerCommandReceiver> commands;
  std::shared_ptr<asio::cancellation_signal> stop = std::make_shared<asio::cancellation_signal>();
};

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_NotifyToNewWork(benchmark::State& state) {
  Rig rig;
  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string job_id = "b" + std::to_string(++n);
    const auto start = Clock::now();
    rig.pool.send(R"({"id":null,"method":"mining.notify","params":[")" + job_id + R"(",[1,2,3,)" +
                  std::to_string(n) + "],5]}");
    for (bool seen = false; !seen;) {
      auto checked = rig.commands->check();
      if (checked.status != miner::WorkerCommandReceiver::CheckStatus::Command) continue;
      if (auto* work = std::get_if<miner::NewWork>(&*checked.command)) {
        const auto* job = std::get_if<pow::PoolJob>(work->state->block.get());
        seen = job != nullptr && job->job_id == job_id;
      }
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
  }
  report(state, micros);
}
BENCHMARK(BM_NotifyToNewWork)->UseManualTime()->Iterations(2000);

void BM_ShareToSubmitLine(benchmark::State& state) {
  Rig rig;
  auto sender = rig.client->submit_sender();
  std::vector<double> micros;
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    pow::PoolJob share;
    share.job_id = "s";
    // No worker label: the pool's verdicts print no line.
    share.nonce = ++nonce;
    const auto start = Clock::now();
    sender.send(pow::MiningBlock{std::move(share)});
    while (rig.pool.shares().submitted < nonce) std::this_thread::yield();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
  }
  report(state, micros);
}
BENCHMARK(BM_ShareToSubmitLine)->UseManualTime()->Iterations(2000);

// 6 KiB of `piece` over and over.
std::string six_kib_of(std::string_view piece) {
  std::string out;
  while (out.size() + piece.size() <= 6 * 1024) out += piece;
  return out;
}

void BM_HeldBackErrorLines(benchmark::State& state) {
  constexpr int kLines = 100;
  forget_process_secrets();
  add_process_secrets(password_secrets(R"(Tq8Zp\nvLw9)"));
  Rig rig;
  std::string nest = "%";  // "A" percent-encoded 16 times over
  for (int i = 0; i < 15; ++i) nest += "25";
  nest += "41";
  const std::string message = state.range(0) == 0
                                  ? six_kib_of("share rejected: low difficulty share of job 6f1a ")
                                  : six_kib_of(nest);
  std::string lines;
  for (int i = 0; i < kLines; ++i) {
    lines += R"({"id":null,"result":null,"error":[20,")" + message + R"(",null]})";
    if (i + 1 < kLines) lines += "\n";
  }
  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string job_id = "e" + std::to_string(++n);
    const auto start = Clock::now();
    rig.pool.send(lines);
    rig.pool.send(R"({"id":null,"method":"mining.notify","params":[")" + job_id + R"(",[1,2,3,)" +
                  std::to_string(n) + "],5]}");
    for (bool seen = false; !seen;) {
      auto checked = rig.commands->check();
      if (checked.status != miner::WorkerCommandReceiver::CheckStatus::Command) continue;
      if (auto* work = std::get_if<miner::NewWork>(&*checked.command)) {
        const auto* job = std::get_if<pow::PoolJob>(work->state->block.get());
        seen = job != nullptr && job->job_id == job_id;
      }
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6 / kLines);
  }
  report(state, micros);
  forget_process_secrets();
}
BENCHMARK(BM_HeldBackErrorLines)
    ->ArgName("plain0_nest1")
    ->DenseRange(0, 1)
    ->UseManualTime()
    ->Iterations(100);

}  // namespace

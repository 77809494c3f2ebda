// The monitoring API's cost to mining: capstash CPU workers on every core,
// first alone and then while 4 keep-alive clients poll the ten routes at 50
// requests/s in total and a writer replaces the report 10 times a second.
// Counters: hashes/s alone and under load, their ratio (goal ≥ 0.98), failed
// requests, and the median and 99th-percentile request latency.
//   build/bench/api_load_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "api/router.h"
#include "api/server.h"
#include "api/state.h"
#include "miner/intake.h"
#include "miner/miner.h"
#include "pow/capstash.h"

namespace {

using namespace drovik;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
constexpr double kRequestsPerSecond = 50.0;
constexpr auto kReportEvery = std::chrono::milliseconds(100);
constexpr auto kSpan = std::chrono::seconds(3);

pow::PoolJob bench_job() {
  pow::PoolJob job;
  job.job_id = "bench";
  pow::CapstashWork work;
  for (std::size_t i = 0; i < work.header_prefix.size(); ++i)
    work.header_prefix[i] = static_cast<std::uint8_t>(i * 7 + 3);
  job.capstash_work = work;
  job.nonce_mask = 0xFFFFFFFF;  // target 0: no share interrupts the loop
  return job;
}

api::StatsReport bench_report(std::uint64_t generation, std::size_t workers) {
  api::StatsReport report;
  report.has_report = true;
  report.difficulty = 0.5;
  report.updated_at = generation;
  report.total_hashrate_hs = 1e6 + static_cast<double>(generation);
  for (std::size_t i = 0; i < workers; ++i) {
    api::DeviceReport device;
    device.index = i;
    device.worker_id = "bench CPU " + std::to_string(i);
    device.backend = "cpu";
    device.name = "CPU";
    device.bus_id = "cpu";
    device.hashrate_hs = 1e6 / static_cast<double>(workers);
    report.devices.push_back(std::move(device));
  }
  return report;
}

// The real server on 127.0.0.1 port 0 on its own thread, stopped on destruction.
class BenchServer {
 public:
  explicit BenchServer(std::shared_ptr<api::ApiState> state) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor listener(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = listener.local_endpoint().port();
    served_ = asio::co_spawn(
        io_, api::serve_api(std::move(listener), api::ApiRouterState{std::nullopt, state}, stop_),
        asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BenchServer() {
    stop_->begin_shutdown();
    served_.wait_for(std::chrono::seconds(10));
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<ShutdownSignal> stop_ = std::make_shared<ShutdownSignal>();
  std::future<Status> served_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

struct LoadResult {
  std::vector<double> latencies_ms;
  std::uint64_t failed = 0;
};

// One keep-alive client: its share of the request rate, cycling the routes.
void poll_routes(int client, std::uint16_t port, const std::atomic<bool>& stop, LoadResult& out,
                 std::mutex& out_mutex) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char* data, size_t size, size_t count, void* sink) -> size_t {
        static_cast<std::string*>(sink)->append(data, size * count);
        return size * count;
      });
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(kClients / kRequestsPerSecond));
  LoadResult local;
  auto next = Clock::now() + period * client / kClients;  // spread the clients
  std::size_t route = static_cast<std::size_t>(client);
  while (!stop) {
    std::this_thread::sleep_until(next);
    next += period;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) +
                            std::string(api::kApiRoutes[route++ % std::size(api::kApiRoutes)].path);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    body.clear();
    const auto start = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200 || body.empty()) ++local.failed;
    local.latencies_ms.push_back(ms);
  }
  curl_easy_cleanup(curl);
  std::lock_guard lock(out_mutex);
  out.failed += local.failed;
  out.latencies_ms.insert(out.latencies_ms.end(), local.latencies_ms.begin(),
                          local.latencies_ms.end());
}

double hash_rate_over(miner::Miner& m, Clock::duration span) {
  const auto before = m.hash_counter->load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(m.hash_counter->load() - before) / elapsed;
}

// Each iteration measures the workers alone, then under load, so that a
// change in the machine's load hits both alike.
void BM_HashRateUnderApiLoad(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  miner::MinerConfig config;
  config.algorithm = pow::Algorithm::Capstash;
  config.cpu_worker_count = workers;
  auto [sender, receiver] = make_channel<pow::MiningBlock>(100);
  auto m = miner::create_miner(std::move(sender), std::move(config));
  m.node_synced = true;
  if (!miner::process_block(m, pow::MiningBlock(bench_job()))) state.SkipWithError("intake");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every worker is hashing

  auto api_state = api::new_api_state(api::ApiInfo{"bench", "bench", "1.0.91", "1.0.91", "capstash",
                                                   "stratum", "stratum://127.0.0.1:1"});
  BenchServer server(api_state);

  double alone = 0, loaded = 0;
  LoadResult load;
  std::mutex load_mutex;
  for (auto _ : state) {
    alone += hash_rate_over(m, kSpan);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (std::uint64_t generation = 1; !stop; ++generation) {
        api_state->store_report(bench_report(generation, workers));
        std::this_thread::sleep_for(kReportEvery);
      }
    });
    for (int c = 0; c < kClients; ++c)
      threads.emplace_back([&, c] { poll_routes(c, server.port(), stop, load, load_mutex); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // clients connected
    loaded += hash_rate_over(m, kSpan);
    stop = true;
    for (auto& t : threads) t.join();
  }
  miner::close_miner(std::move(m));

  const double n = static_cast<double>(state.iterations());
  std::sort(load.latencies_ms.begin(), load.latencies_ms.end());
  const auto& lat = load.latencies_ms;
  state.counters["hashes/s_alone"] = alone / n;
  state.counters["hashes/s_loaded"] = loaded / n;
  state.counters["ratio"] = loaded / alone;
  state.counters["requests"] = static_cast<double>(lat.size());
  state.counters["failed"] = static_cast<double>(load.failed);
  state.counters["median_ms"] = lat.empty() ? 0.0 : lat[lat.size() / 2];
  state.counters["p99_ms"] = lat.empty() ? 0.0 : lat[lat.size() * 99 / 100];
}
BENCHMARK(BM_HashRateUnderApiLoad)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

// A capstash stratum session under a steady share flood over loopback: shares
// handed to `submit_sender` at a fixed rate for a fixed time, the fake pool
// (in a child process, so that its records do not count in this process's
// memory) answering every one. The session runs as the program runs it: on a
// strand of an io_context with one thread per processor and one more, the
// answers written to a file through the console writer.
//
// Per share, in microseconds (median and 99th percentile):
// - submit_*: found (handed to the sender) until the pool read the
//   mining.submit line;
// - answer_*: the pool handed its answer to the socket until drovik wrote
//   the share's result line;
// - pool_*: the pool's own handling (read until answered);
// - shown_ms_*: the round trip drovik prints (" Accepted N ms").
// Memory: the resident set and the heap in use when the flood starts and at
// its end, and the shares still pending at the end. The second run adds one
// hashing CPU worker per processor, as the program mines.
//
// BM_ThreadWakeup is the yardstick for the figures above: on the same
// machine at the same moment, how long one handler posted to an idle
// io_context thread waits to run. A share's trip holds two or three such
// wake-ups each way.
//   build/bench/share_flood_bench
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "client/stratum/client.h"
#include "log/console.h"
#include "miner/intake.h"
#include "platform/thread.h"
#include "stratum_session.h"
#include "support/fake_pool.h"

namespace {

using namespace drovik;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSharesPerSecond = 2000;
constexpr auto kFloodTime = 30s;

std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Bytes handed out by malloc and not yet freed, over every arena.
double heap_in_use_mb() {
  const auto info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the pool saw of one share, in the order it read them.
struct PoolRecord {
  std::int64_t read_at = 0;
  std::int64_t answered_at = 0;
  std::uint32_t nonce = 0;
};

// The fake pool in a child process: announces one capstash job and accepts
// every share. Reports its port, then, once the parent closes `control`, its
// records of the mining.submit lines.
class PoolProcess {
 public:
  PoolProcess() {
    int control[2];
    int data[2];
    if (::pipe(control) != 0 || ::pipe(data) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(data[0]);
      serve(control[0], data[1]);
      ::_exit(0);
    }
    ::close(control[0]);
    ::close(data[1]);
    control_ = control[1];
    data_ = data[0];
    if (!read_all(data_, &port_, sizeof port_)) port_ = 0;
  }
  ~PoolProcess() {
    if (control_ >= 0) ::close(control_);
    if (data_ >= 0) ::close(data_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  std::uint16_t port() const { return port_; }

  std::vector<PoolRecord> finish() {
    ::close(control_);
    control_ = -1;
    std::uint64_t count = 0;
    std::vector<PoolRecord> records;
    if (!read_all(data_, &count, sizeof count)) return records;
    records.resize(count);
    if (!read_all(data_, records.data(), count * sizeof(PoolRecord))) records.clear();
    return records;
  }

 private:
  static void serve(int control, int data) {
    test::CapstashPoolJob job;
    job.merkle_branch = {std::string(64, 'd')};
    test::FakePool pool;
    test::FakePoolScript script;
    script.after_authorize = {test::FakePool::difficulty_line(1), pool.capstash_notify_line(job)};
    pool.set_script(script);
    pool.register_capstash(job);
    // Every share meets this target.
    pool.set_capstash_check_difficulty(std::ldexp(1.0, -40));
    const std::uint16_t port = pool.port();
    write_all(data, &port, sizeof port);
    char byte = 0;
    while (::read(control, &byte, 1) > 0) {
    }
    std::vector<PoolRecord> records;
    for (const auto& line : pool.requests("mining.submit")) {
      const auto& params = line.json["params"];
      records.push_back(
          {ticks(line.at), ticks(line.handled_at),
           static_cast<std::uint32_t>(std::stoul(params[4].get<std::string>(), nullptr, 16))});
    }
    const std::uint64_t count = records.size();
    write_all(data, &count, sizeof count);
    write_all(data, records.data(), records.size() * sizeof(PoolRecord));
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int data_ = -1;
  std::uint16_t port_ = 0;
};

// The console as the program has it with its output in a file: one write and
// one flush per line. Notes when each accepted share's line was written.
class TimedConsole final : public log::ConsoleSink {
 public:
  explicit TimedConsole(std::size_t expected) : file_(std::tmpfile()) {
    // Filled in up front, so that the flood adds no pages of ours.
    accepted_.resize(expected);
    previous_ = log::testing::replace_console_sink(this);
  }
  ~TimedConsole() override {
    log::testing::replace_console_sink(previous_);
    if (file_ != nullptr) std::fclose(file_);
  }

  void write(log::ConsoleStream, std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) std::fwrite(text.data(), 1, text.size(), file_);
    const auto at = text.find(" Accepted ");
    if (at != std::string_view::npos && count_ < accepted_.size()) {
      accepted_[count_++] = {ticks(Clock::now()),
                             std::strtoull(text.data() + at + 10, nullptr, 10)};
    }
  }
  void flush(log::ConsoleStream) override {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) std::fflush(file_);
  }

  struct Line {
    std::int64_t written_at = 0;
    std::uint64_t shown_ms = 0;
  };
  std::vector<Line> accepted() const {
    std::lock_guard lock(mutex_);
    return {accepted_.begin(), accepted_.begin() + static_cast<std::ptrdiff_t>(count_)};
  }
  std::size_t accepted_count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  log::ConsoleSink* previous_ = nullptr;
  std::FILE* file_;
  mutable std::mutex mutex_;
  std::vector<Line> accepted_;
  std::size_t count_ = 0;
};

// The first capstash job the session hands to the workers.
std::optional<pow::PoolJob> first_job(miner::WorkerCommandReceiver& commands) {
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    auto checked = commands.check();
    if (checked.status != miner::WorkerCommandReceiver::CheckStatus::Command) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (auto* work = std::get_if<miner::NewWork>(&*checked.command)) {
      if (const auto* job = std::get_if<pow::PoolJob>(work->state->block.get())) return *job;
    }
  }
  return std::nullopt;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * p))];
}

void BM_CapstashShareFlood(benchmark::State& state) {
  const bool hashing = state.range(0) != 0;
  const std::size_t total = kSharesPerSecond * static_cast<std::size_t>(kFloodTime.count());
  PoolProcess pool;
  if (pool.port() == 0) {
    state.SkipWithError("the pool process did not start");
    return;
  }
  TimedConsole console(total);

  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> threads(platform::usable_cpu_count() + 1);
  for (auto& t : threads) t = std::thread([&] { context.run(); });
  auto strand = asio::make_strand(context);
  auto client = asio::co_spawn(strand,
                               bench::connect_session(fmt::format("127.0.0.1:{}/rig1", pool.port()),
                                                      pow::Algorithm::Capstash),
                               asio::use_future)
                    .get();
  miner::MinerConfig config;
  if (hashing) {
    // Real workers on every processor; at the session's difficulty they find
    // nothing in the time the flood runs.
    config.algorithm = pow::Algorithm::Capstash;
    config.cpu_worker_count = platform::usable_cpu_count();
  }
  std::optional<miner::Miner> miner;
  miner.emplace(miner::create_miner(make_channel<pow::MiningBlock>(1).first, std::move(config)));
  std::optional<miner::WorkerCommandReceiver> commands(miner->command_cell.new_receiver());
  auto stop = std::make_shared<asio::cancellation_signal>();
  std::optional<pow::PoolJob> job;
  if (client && asio::co_spawn(strand, bench::registered(*client), asio::use_future).get()) {
    asio::co_spawn(
        strand, client->listen(*miner),
        asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr, Status) {}));
    job = first_job(*commands);
  }

  std::vector<std::int64_t> found_at(total);
  double rss_start = 0;
  double rss_max = 0;
  double rss_end = 0;
  double heap_start = 0;
  double heap_end = 0;
  std::size_t pending_end = 0;
  for (auto _ : state) {
    if (!job) {
      state.SkipWithError("no capstash job reached the workers");
      break;
    }
    auto sender = client->submit_sender();
    rss_start = resident_mb();
    rss_max = rss_start;
    heap_start = heap_in_use_mb();
    const auto start = Clock::now();
    const auto period = std::chrono::nanoseconds(1'000'000'000 / kSharesPerSecond);
    for (std::size_t i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + period * static_cast<long>(i));
      pow::PoolJob share = *job;
      share.nonce = i;
      share.worker_label = "CPU #0";
      found_at[i] = ticks(Clock::now());
      sender.send(pow::MiningBlock{std::move(share)});
      if (i % kSharesPerSecond == 0) rss_max = std::max(rss_max, resident_mb());
    }
    const auto end = Clock::now() + 10s;
    while (console.accepted_count() < total && Clock::now() < end) std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    rss_end = resident_mb();
    heap_end = heap_in_use_mb();
    pending_end = client::global_share_stats()->pending_count();
    rss_max = std::max(rss_max, rss_end);
  }

  asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
  std::this_thread::sleep_for(50ms);
  client.reset();
  commands.reset();
  miner::close_miner(std::move(*miner));
  guard.reset();
  for (auto& t : threads) t.join();

  const auto records = pool.finish();
  const auto lines = console.accepted();
  std::vector<double> submit;
  std::vector<double> answer;
  std::vector<double> own;
  std::vector<double> shown;
  for (std::size_t k = 0; k < records.size() && k < lines.size(); ++k) {
    const auto& r = records[k];
    if (r.nonce >= total) continue;
    submit.push_back(static_cast<double>(r.read_at - found_at[r.nonce]) / 1e3);
    own.push_back(static_cast<double>(r.answered_at - r.read_at) / 1e3);
    answer.push_back(static_cast<double>(lines[k].written_at - r.answered_at) / 1e3);
    shown.push_back(static_cast<double>(lines[k].shown_ms));
  }
  state.counters["shares"] = static_cast<double>(total);
  state.counters["answered"] = static_cast<double>(lines.size());
  state.counters["submit_median_us"] = percentile(submit, 0.5);
  state.counters["submit_p99_us"] = percentile(submit, 0.99);
  state.counters["answer_median_us"] = percentile(answer, 0.5);
  state.counters["answer_p99_us"] = percentile(answer, 0.99);
  state.counters["pool_median_us"] = percentile(own, 0.5);
  state.counters["pool_p99_us"] = percentile(own, 0.99);
  state.counters["shown_ms_median"] = percentile(shown, 0.5);
  state.counters["shown_ms_p99"] = percentile(shown, 0.99);
  state.counters["rss_start_MB"] = rss_start;
  state.counters["rss_max_MB"] = rss_max;
  state.counters["rss_end_MB"] = rss_end;
  state.counters["heap_start_MB"] = heap_start;
  state.counters["heap_end_MB"] = heap_end;
  state.counters["pending_end"] = static_cast<double>(pending_end);
}
BENCHMARK(BM_CapstashShareFlood)
    ->ArgName("hashing")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_ThreadWakeup(benchmark::State& state) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  std::vector<double> waits;
  waits.reserve(20'000);
  std::mutex mutex;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < 20'000; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(500) * i);
      const auto posted = Clock::now();
      asio::post(context, [&, posted] {
        const std::chrono::duration<double, std::micro> wait = Clock::now() - posted;
        std::lock_guard lock(mutex);
        waits.push_back(wait.count());
      });
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  guard.reset();
  runner.join();
  state.counters["wakeup_median_us"] = percentile(waits, 0.5);
  state.counters["wakeup_p99_us"] = percentile(waits, 0.99);
}
BENCHMARK(BM_ThreadWakeup)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

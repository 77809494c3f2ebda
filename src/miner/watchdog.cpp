#include "miner/watchdog.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "log/log.h"
#include "log/task_failure.h"
#include "miner/found_share.h"
#include "miner/log_target.h"
#include "platform/hwmon.h"

namespace drovik::miner {
namespace {

namespace asio = boost::asio;

constexpr std::uint32_t kNoLabelIndex = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// A tick this late moves the schedule instead of firing a burst of ticks.
constexpr auto kLateTick = std::chrono::milliseconds(5);
// How often the miner's counts held back are looked at, between ticks too,
// so that each is written when it is due.
constexpr auto kCountCheck = std::chrono::seconds(1);

// Whether the failure to start NVML was told: the library is the process's,
// while a watchdog starts with every connection.
std::atomic<bool> nvml_failure_told{false};

std::string value_text(std::optional<std::uint64_t> value, std::string_view unit) {
  return value ? fmt::format("{} {}", *value, unit) : std::string("N/A");
}

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::uint64_t whole_seconds(std::chrono::nanoseconds duration) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

Expected<std::unique_ptr<NvmlSession>> NvmlSession::start(const std::string& library) {
  auto nvml = platform::Nvml::open(library);
  if (!nvml) return std::move(nvml).error();
  DROVIK_TRY_STATUS(nvml->init());
  return std::unique_ptr<NvmlSession>(new NvmlSession(std::move(*nvml)));
}

NvmlSession::~NvmlSession() {
  (void)nvml_.shutdown();
}

std::optional<std::string> NvmlSession::bus_number(std::uint32_t index) {
  const auto device = nvml_.device_by_index(index);
  if (!device) return std::nullopt;
  const auto bus_id = nvml_.pci_bus_id(*device);
  if (!bus_id) return std::nullopt;
  return devices::normalize_pci_bus_number(*bus_id);
}

std::optional<NvmlSession::Texts> NvmlSession::telemetry(std::uint32_t index) {
  const auto device = nvml_.device_by_index(index);
  if (!device) return std::nullopt;
  Texts texts;
  if (const auto t = nvml_.temperature(*device)) texts.temp = fmt::format("{} C", *t);
  if (const auto f = nvml_.fan_speed(*device, 0)) texts.fan = fmt::format("{} %", *f);
  if (const auto p = nvml_.power_usage(*device)) {
    texts.power = fmt::format("{:.0f} W", std::round(static_cast<double>(*p) / 1000.0));
  }
  return texts;
}

std::unique_ptr<NvmlSession> start_nvml_for_watchdog(const std::string& library) {
  auto session = NvmlSession::start(library);
  if (!session) {
    if (!nvml_failure_told.exchange(true)) {
      log::warn(kLogTarget,
                "NVML init failed; NVIDIA telemetry/OC will be unavailable in this runtime, so "
                "Temp/Fan/Power may show as N/A. AMD sysfs fallback will still be used when "
                "possible: {}",
                session.error().message);
    }
    return nullptr;
  }
  log::debug(kLogTarget, "NVML initialized, GPU monitoring active");
  return std::move(*session);
}

void forget_nvml_failure() {
  nvml_failure_told.store(false);
}

WorkerLabel read_worker_label(std::string_view label) {
  WorkerLabel out;
  const auto space = label.find(' ');
  if (space == std::string_view::npos) {
    out.rest = label;
  } else {
    out.first_word = label.substr(0, space);
    out.rest = label.substr(space + 1);
  }
  std::string_view digits = out.first_word;
  while (digits.starts_with('#')) digits.remove_prefix(1);
  if (const auto n = read_unsigned(digits, kNoLabelIndex)) {
    out.number = static_cast<std::uint32_t>(*n);
  }
  out.cpu = label.find(" CPU") != std::string_view::npos;
  out.opencl = label.find("[OpenCL]") != std::string_view::npos;
  const std::string lower = ascii_lower(label);
  out.amd_like = lower.find("amd") != std::string::npos ||
                 lower.find("radeon") != std::string::npos ||
                 lower.find("gfx") != std::string::npos;
  return out;
}

std::uint32_t label_index(std::string_view label) {
  return read_worker_label(label).number.value_or(kNoLabelIndex);
}

StatusRow describe_worker(std::string_view label, const std::vector<devices::GpuRecord>& gpus,
                          NvmlSession* nvml, const std::filesystem::path& sysfs_root,
                          std::optional<devices::GpuBackend> backend) {
  const WorkerLabel parts = read_worker_label(label);
  StatusRow row;
  if (parts.cpu) {
    row.index = parts.number.value_or(0);
    row.name = "CPU";
    row.backend = "cpu";
  } else {
    // The loaded back end says what the label can only suggest: an OpenCL
    // back end may drive an NVIDIA card under its plain name.
    const bool opencl = backend ? *backend == devices::GpuBackend::Opencl : parts.opencl;
    const bool by_position = opencl || parts.amd_like;
    const devices::GpuRecord* record = nullptr;
    std::size_t position = 0;
    if (parts.number) {
      for (std::size_t i = 0; i < gpus.size() && !record; ++i) {
        const bool match = by_position ? i == *parts.number : gpus[i].cuda_index == *parts.number;
        if (match) {
          record = &gpus[i];
          position = i;
        }
      }
    }
    row.index = record ? position : parts.number.value_or(0);
    row.name = record ? record->name : std::string(parts.rest);
    if (record && record->bus_id != "N/A") {
      row.bus_id = record->bus_id;
    } else if (parts.number && !parts.amd_like && nvml) {
      row.bus_id = nvml->bus_number(*parts.number).value_or("N/A");
    }
    if (record && record->vendor == devices::GpuVendor::Amd) {
      const auto readings = platform::read_pci_hwmon(sysfs_root, record->pci_address);
      row.temp = value_text(readings.temp_c, "C");
      row.fan = value_text(readings.fan_percent, "%");
      row.power = value_text(readings.power_w, "W");
    } else if (nvml && !parts.amd_like) {
      std::optional<std::uint32_t> device;
      if (record && record->nvml_index) {
        device = record->nvml_index;
      } else if (!opencl) {
        device = parts.number;
      }
      if (device) {
        if (const auto texts = nvml->telemetry(*device)) {
          row.temp = texts->temp;
          row.fan = texts->fan;
          row.power = texts->power;
        }
      }
    }
    using devices::GpuBackend;
    row.backend = devices::backend_text(
        backend.value_or(by_position ? GpuBackend::Opencl : GpuBackend::Cuda));
  }
  row.worker_id =
      parts.first_word.empty() ? fmt::format("#{}", row.index) : std::string(parts.first_word);
  return row;
}

api::StatsReport make_stats_report(const std::vector<StatusRow>& rows, const ShareStatsView* shares,
                                   std::chrono::system_clock::time_point system_now,
                                   std::chrono::steady_clock::duration uptime) {
  api::StatsReport report;
  for (const auto& row : rows) {
    api::DeviceReport device;
    device.label = row.label;
    device.index = row.index;
    device.worker_id = row.worker_id;
    device.backend = row.backend;
    device.name = row.name;
    device.bus_id = row.bus_id;
    device.hashrate_hs = row.rate_value * unit_factor(row.rate_unit);
    device.temp_c = leading_number(row.temp, kU64Max);
    device.fan_percent = leading_number(row.fan, kU64Max);
    device.power_w = leading_number(row.power, kU64Max);
    device.accepted = row.accepted;
    device.rejected = row.failed;
    device.failed = row.gave_up;
    report.total_hashrate_hs += device.hashrate_hs;
    report.shares.rejected += device.rejected;
    report.devices.push_back(std::move(device));
  }
  if (shares) {
    const double difficulty = shares->pool_difficulty();
    if (std::bit_cast<std::uint64_t>(difficulty) != 0) report.difficulty = difficulty;
    report.effective_hashrate_hs = shares->effective_hashrate();
    report.shares.accepted = shares->accepted();
    report.shares.stale = shares->stale();
    report.shares.low_diff = shares->low_diff();
    report.shares.duplicate = shares->duplicate();
    report.shares.pending = shares->pending();
    report.shares.submitted_dev = shares->submitted_dev();
  }
  report.updated_at = whole_seconds(system_now.time_since_epoch());
  report.uptime_at_report = whole_seconds(uptime);
  report.has_report = true;
  return report;
}

WatchdogTick::WatchdogTick(WatchdogInputs inputs, WatchdogSettings settings,
                           std::unique_ptr<NvmlSession> nvml)
    : inputs_(std::move(inputs)), settings_(std::move(settings)), nvml_(std::move(nvml)) {}

void WatchdogTick::baseline(std::chrono::steady_clock::time_point instant) {
  previous_instant_ = instant;
  previous_total_ = 0;
  hashes_seen_ = false;
  prev_counts_.clear();
}

std::vector<StatusRow> WatchdogTick::build_rows(double elapsed, const ShareStatsView* shares) {
  struct Entry {
    std::string label;
    std::uint64_t count = 0;
    bool failed = false;
    std::optional<devices::GpuBackend> backend;
  };
  std::vector<Entry> snapshot;
  if (inputs_.worker_registry) {
    const auto& registry = *inputs_.worker_registry;
    std::lock_guard lock(inputs_.worker_registry->mutex);
    for (const auto& [label, counter] : registry.counters) {
      const auto backend = registry.backends.find(label);
      snapshot.push_back(
          {label, counter ? counter->load() : 0, registry.failed.contains(label),
           backend == registry.backends.end() ? std::nullopt : std::optional(backend->second)});
    }
  }
  std::stable_sort(snapshot.begin(), snapshot.end(), [](const auto& a, const auto& b) {
    return label_index(a.label) < label_index(b.label);
  });

  const auto gpus = snapshot.empty() ? std::vector<devices::GpuRecord>{} : settings_.mining_gpus();
  std::vector<StatusRow> rows;
  rows.reserve(snapshot.size());
  for (const auto& [label, count, failed, backend] : snapshot) {
    StatusRow row = describe_worker(label, gpus, nvml_.get(), settings_.sysfs_root, backend);
    row.label = label;
    const auto previous = prev_counts_.find(label);
    const std::uint64_t before = previous == prev_counts_.end() ? 0 : previous->second;
    // A worker that gave up hashes nothing now, whatever it did before.
    const ScaledRate rate = scale_hashrate(
        failed ? 0.0 : static_cast<double>(count > before ? count - before : 0) / elapsed);
    row.rate_value = rate.value;
    row.rate_unit = std::string(rate.unit);
    row.gave_up = failed;
    // Workers file their shares under their whole label.
    if (shares) {
      row.accepted = shares->found_by(label);
      row.failed = shares->rejected_by(label);
    }
    rows.push_back(std::move(row));
    prev_counts_[label] = count;
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const StatusRow& a, const StatusRow& b) { return a.index < b.index; });
  return rows;
}

void WatchdogTick::store(const std::vector<StatusRow>& rows, const ShareStatsView* shares) {
  if (!inputs_.api_state) return;
  const auto now = settings_.steady_now();
  inputs_.api_state->store_report(make_stats_report(
      rows, shares, settings_.system_now(),
      now > inputs_.api_state->started ? now - inputs_.api_state->started
                                       : std::chrono::steady_clock::duration::zero()));
}

std::vector<StatusRow> WatchdogTick::report(std::chrono::steady_clock::time_point instant) {
  const double elapsed = seconds_between(previous_instant_, instant);
  log::debug(kLogTarget, "Logging hashrate, duration: {}s", elapsed);

  const std::uint64_t total = inputs_.hash_counter ? inputs_.hash_counter->load() : 0;
  const std::uint64_t delta = total > previous_total_ ? total - previous_total_ : 0;
  if (total != 0) hashes_seen_ = true;
  const ScaledRate total_rate = scale_hashrate(static_cast<double>(delta) / elapsed);

  const auto shares = settings_.share_stats ? settings_.share_stats() : nullptr;
  auto rows = build_rows(elapsed, shares.get());
  double rate_sum = 0.0;
  for (const auto& row : rows) rate_sum += row.rate_value;
  store(rows, shares.get());

  if (total <= previous_total_ && hashes_seen_) {
    log::warn(kLogTarget,
              "No hashes computed in the last {:.2f}s. Check if node is synced or reduce "
              "workload.",
              elapsed);
    const bool cpu_only = std::all_of(rows.begin(), rows.end(),
                                      [](const StatusRow& row) { return row.backend == "cpu"; });
    const char* plural = rows.size() == 1 ? "" : "s";
    if (!rows.empty() && rate_sum == 0.0 && cpu_only) {
      log::warn(kLogTarget, "CPU workers ({} thread{}) stalled. Check system load.", rows.size(),
                plural);
    } else if (!rows.empty() && rate_sum == 0.0) {
      log::warn(kLogTarget,
                "GPU workers ({} device{}) stalled. Check GPU drivers or workload settings.",
                rows.size(), plural);
    }
  } else if (!rows.empty()) {
    print_status_table(rows, shares.get());
  } else {
    const ScaledRate effective = scale_hashrate(shares ? shares->effective_hashrate() : 0.0);
    log::info(kLogTarget, "Hardware hashrate: {:.2f} {} : Effective (Pool) hashrate: {:.2f} {}",
              total_rate.value, total_rate.unit, effective.value, effective.unit);
  }

  previous_total_ = total;
  previous_instant_ = instant;
  return rows;
}

void WatchdogTick::write_due_counts() {
  if (inputs_.found_shares) report_due_finds(*inputs_.found_shares);
  if (inputs_.miner_lines) inputs_.miner_lines->write_held(false);
}

bool WatchdogTick::report_gave_up() {
  const auto shares = settings_.share_stats ? settings_.share_stats() : nullptr;
  // Failed rows carry no rate, so the period does not matter.
  const auto rows = build_rows(1.0, shares.get());
  const bool all_gave_up =
      !rows.empty() &&
      std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.gave_up; });
  if (!all_gave_up) return false;
  store(rows, shares.get());
  print_status_table(rows, shares.get());
  return true;
}

asio::awaitable<void> watchdog_task(WatchdogInputs inputs, WatchdogSettings settings) {
  const auto period = settings.period;
  const auto count_check = std::min<std::chrono::steady_clock::duration>(period, kCountCheck);
  WatchdogTick tick(std::move(inputs), settings, start_nvml_for_watchdog(settings.nvml_library));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  auto wake = deadline;
  bool first = true;
  for (;;) {
    timer.expires_at(wake);
    const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (ec || state.cancelled() != asio::cancellation_type::none) {
      // The miner closes. When its workers all gave up, no tick comes until
      // the next miner's first: leave their rows on show meanwhile.
      tick.report_gave_up();
      co_return;
    }
    if (wake >= deadline) {
      if (first) {
        tick.baseline(deadline);
        first = false;
      } else {
        tick.report(deadline);
      }
      const auto now = std::chrono::steady_clock::now();
      deadline = (now > deadline + kLateTick ? now : deadline) + period;
    }
    tick.write_due_counts();
    wake = std::min(deadline, std::chrono::steady_clock::now() + count_check);
  }
}

WatchdogStarter make_watchdog_starter(asio::any_io_executor executor, WatchdogSettings settings) {
  return [executor, settings](const WatchdogInputs& inputs) {
    auto strand = asio::make_strand(executor);
    // Kept alive by the task's completion handler, so a cancel after the
    // handle is gone still finds it.
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        strand, watchdog_task(inputs, settings),
        asio::bind_cancellation_slot(
            signal->slot(), log::ReportFailure(kLogTarget, "Watchdog task", nullptr, signal)));
    WatchdogHandle handle;
    handle.cancel = [strand, signal] {
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
    return handle;
  };
}

}  // namespace drovik::miner

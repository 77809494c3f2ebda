#include "api/documents.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "api/json_writer.h"

namespace drovik::api {
namespace {

using Keys = JsonWriter::Keys;

void hashrate_triple(JsonWriter& w, double hashrate_hs) {
  const double r = round2(hashrate_hs);
  w.begin_array().num(r).num(r).num(r).end_array();
}

void reading_or_zero(JsonWriter& w, const std::optional<std::uint64_t>& reading) {
  w.uint(reading.value_or(0));
}

// One array of a per-device value.
template <typename Write>
void per_device(JsonWriter& w, std::string_view name, const StatsSnapshot& snap, Write write) {
  w.key(name).begin_array();
  for (const DeviceReport& device : snap.devices) write(device);
  w.end_array();
}

}  // namespace

double round2(double hashrate) {
  if (!std::isfinite(hashrate)) return 0.0;
  return std::round(hashrate * 100.0) / 100.0;
}

std::uint64_t hs_to_khs(double hashrate_hs) {
  const double khs = std::round(hashrate_hs / 1000.0);
  if (!(khs > 0.0)) return 0;  // NaN, negative and zero
  if (khs >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(khs);
}

BackendGroup backend_group(const std::string& backend) {
  if (backend == "opencl") return BackendGroup::opencl;
  // CPU workers have no GPU back end; filing them under CUDA would report
  // CUDA enabled on a CPU-only run.
  if (backend == "cpu") return BackendGroup::none;
  return BackendGroup::cuda;
}

std::string stats_document(const StatsSnapshot& snap) {
  JsonWriter w;
  w.begin_object();
  w.key("miner").str(snap.miner);
  w.key("api").str(snap.api);
  w.key("version").str(snap.version);
  w.key("package_version").str(snap.package_version);
  w.key("api_id").str(snap.api_id);
  w.key("worker_id").str(snap.worker_id);
  w.key("algo").str(snap.algo);
  w.key("mode").str(snap.mode);
  w.key("url").str(snap.url);
  w.key("uptime_sec").uint(snap.uptime_sec);
  w.key("snapshot_age_sec").uint(snap.snapshot_age_sec);
  w.key("has_report").boolean(snap.has_report);
  w.key("total_hashrate_hs").num(snap.total_hashrate_hs);
  w.key("effective_hashrate_hs").num(snap.effective_hashrate_hs);
  w.key("difficulty").num(snap.difficulty);
  const ShareCounts& s = snap.shares;
  w.key("shares").begin_object();
  w.key("accepted").uint(s.accepted);
  w.key("rejected").uint(s.rejected);
  w.key("stale").uint(s.stale);
  w.key("low_diff").uint(s.low_diff);
  w.key("duplicate").uint(s.duplicate);
  w.key("pending").uint(s.pending);
  w.key("submitted_dev").uint(s.submitted_dev);
  w.end_object();
  per_device(w, "devices", snap, [&](const DeviceReport& d) {
    w.begin_object();
    w.key("index").uint(d.index);
    w.key("worker_id").str(d.worker_id);
    w.key("backend").str(d.backend);
    w.key("name").str(d.name);
    w.key("bus_id").str(d.bus_id);
    // No rate at all for a failed device, so it does not read as an idle one.
    if (d.failed) {
      w.key("hashrate_hs").null();
    } else {
      w.key("hashrate_hs").num(d.hashrate_hs);
    }
    w.key("temp_c").uint(d.temp_c);
    w.key("fan_percent").uint(d.fan_percent);
    w.key("power_w").uint(d.power_w);
    w.key("accepted").uint(d.accepted);
    w.key("rejected").uint(d.rejected);
    w.end_object();
  });
  w.end_object();
  return w.take();
}

std::string health_document(const StatsSnapshot& snap) {
  JsonWriter w;
  w.begin_object(Keys::sorted);
  w.key("algo").str(snap.algo);
  w.key("has_report").boolean(snap.has_report);
  w.key("miner").str(snap.miner);
  w.key("ok").boolean(true);
  w.key("snapshot_age_sec").uint(snap.snapshot_age_sec);
  w.key("uptime_sec").uint(snap.uptime_sec);
  w.key("version").str(snap.version);
  w.end_object();
  return w.take();
}

std::string summary_document(const StatsSnapshot& snap) {
  JsonWriter w;
  w.begin_object(Keys::sorted);
  w.key("algo").str(snap.algo);
  w.key("connection").begin_object(Keys::sorted);
  w.key("error_log").begin_array().end_array();
  w.key("failures").uint(0);
  w.key("ping").uint(0);
  w.key("pool").str(snap.url);
  w.key("uptime").uint(snap.uptime_sec);
  w.end_object();
  w.key("donate_level").uint(0);
  w.key("hashrate").begin_object(Keys::sorted);
  w.key("highest").num(round2(snap.total_hashrate_hs));
  per_device(w, "threads", snap, [&](const DeviceReport& d) { hashrate_triple(w, d.hashrate_hs); });
  w.key("total");
  hashrate_triple(w, snap.total_hashrate_hs);
  w.end_object();
  w.key("id").str(snap.api_id);
  w.key("kind").str("gpu");
  w.key("results").begin_object(Keys::sorted);
  w.key("avg_time").uint(0);
  w.key("diff_current").num(snap.difficulty.value_or(0.0));
  w.key("error_log").begin_array().end_array();
  w.key("hashes_total").uint(0);
  w.key("shares_good").uint(snap.shares.accepted);
  w.key("shares_rejected").uint(snap.shares.rejected);
  w.key("shares_total").uint(snap.shares.accepted + snap.shares.rejected);
  w.end_object();
  w.key("ua").str("drovik/" + snap.version);
  w.key("uptime").uint(snap.uptime_sec);
  w.key("version").str(snap.version);
  w.key("worker_id").str(snap.worker_id);
  w.end_object();
  return w.take();
}

std::string threads_document(const StatsSnapshot& snap) {
  JsonWriter w;
  w.begin_object(Keys::sorted);
  per_device(w, "threads", snap, [&](const DeviceReport& d) {
    w.begin_object(Keys::sorted);
    w.key("affine_to_cpu").uint(d.index);
    w.key("algo").str(snap.algo);
    w.key("hashrate");
    hashrate_triple(w, d.hashrate_hs);
    w.key("type").str(d.backend);
    w.end_object();
  });
  w.end_object();
  return w.take();
}

std::string backends_document(const StatsSnapshot& snap) {
  JsonWriter w;
  w.begin_object(Keys::sorted);
  w.key("backends").begin_array();
  for (const auto& [group, type] :
       {std::pair{BackendGroup::cuda, "cuda"}, std::pair{BackendGroup::opencl, "opencl"}}) {
    // Raw rates are summed first; rounding applies once to the sum.
    double sum = 0.0;
    bool enabled = false;
    for (const DeviceReport& d : snap.devices) {
      if (backend_group(d.backend) != group) continue;
      sum += d.hashrate_hs;
      enabled = true;
    }
    w.begin_object(Keys::sorted);
    w.key("enabled").boolean(enabled);
    w.key("hashrate");
    hashrate_triple(w, sum);
    w.key("threads").begin_array();
    for (const DeviceReport& d : snap.devices) {
      if (backend_group(d.backend) != group) continue;
      w.begin_object(Keys::sorted);
      w.key("bus_id").str(d.bus_id);
      w.key("hashrate");
      hashrate_triple(w, d.hashrate_hs);
      w.key("health").begin_object(Keys::sorted);
      w.key("fan_speed");
      reading_or_zero(w, d.fan_percent);
      w.key("power");
      reading_or_zero(w, d.power_w);
      w.key("temperature");
      reading_or_zero(w, d.temp_c);
      w.end_object();
      w.key("index").uint(d.index);
      w.key("name").str(d.name);
      w.end_object();
    }
    w.end_array();
    w.key("type").str(type);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string hiveos_document(const StatsSnapshot& snap) {
  JsonWriter w;
  w.begin_object();
  per_device(w, "hs", snap, [&](const DeviceReport& d) { w.uint(hs_to_khs(d.hashrate_hs)); });
  w.key("total_khs").uint(hs_to_khs(snap.total_hashrate_hs));
  w.key("hs_units").str("khs");
  w.key("algo").str(snap.algo);
  w.key("ver").str(snap.package_version);
  per_device(w, "bus_numbers", snap, [&](const DeviceReport& d) { w.str(d.bus_id); });
  per_device(w, "fan", snap, [&](const DeviceReport& d) { reading_or_zero(w, d.fan_percent); });
  per_device(w, "temp", snap, [&](const DeviceReport& d) { reading_or_zero(w, d.temp_c); });
  per_device(w, "power", snap, [&](const DeviceReport& d) { reading_or_zero(w, d.power_w); });
  w.key("uptime").uint(snap.uptime_sec);
  w.key("ar").begin_array().uint(snap.shares.accepted).uint(snap.shares.rejected).end_array();
  w.end_object();
  return w.take();
}

std::string mmpos_document(const StatsSnapshot& snap) {
  JsonWriter w;
  w.begin_object();
  per_device(w, "busid", snap, [&](const DeviceReport& d) { w.str(d.bus_id); });
  per_device(w, "hash", snap,
             [&](const DeviceReport& d) { w.num(round2(d.hashrate_hs / 1'000'000.0)); });
  per_device(w, "temp", snap, [&](const DeviceReport& d) { reading_or_zero(w, d.temp_c); });
  per_device(w, "watt", snap, [&](const DeviceReport& d) { reading_or_zero(w, d.power_w); });
  w.key("units").str("mhs");
  w.key("shares").begin_object();
  per_device(w, "accepted", snap, [&](const DeviceReport& d) { w.uint(d.accepted); });
  per_device(w, "rejected", snap, [&](const DeviceReport& d) { w.uint(d.rejected); });
  per_device(w, "invalid", snap, [&](const DeviceReport&) { w.uint(0); });
  w.end_object();
  w.key("air")
      .begin_array()
      .str(std::to_string(snap.shares.accepted))
      .str("0")
      .str(std::to_string(snap.shares.rejected))
      .end_array();
  w.key("miner_name").str("drovik");
  w.key("miner_version").str(snap.package_version);
  w.end_object();
  return w.take();
}

}  // namespace drovik::api

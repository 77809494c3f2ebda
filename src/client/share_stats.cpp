#include "client/share_stats.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

namespace drovik::client {
namespace {

std::mutex g_instance_mutex;
std::shared_ptr<GlobalShareStats> g_instance;

void bump(std::map<std::string, std::uint64_t, std::less<>>& map, std::string_view label) {
  const auto it = map.find(label);
  if (it == map.end()) {
    map.emplace(std::string(label), 1);
  } else {
    ++it->second;
  }
}

std::uint64_t count_of(const std::map<std::string, std::uint64_t, std::less<>>& map,
                       std::string_view label) {
  const auto it = map.find(label);
  return it == map.end() ? 0 : it->second;
}

double window_scale(pow::Algorithm algorithm) {
  switch (algorithm) {
    case pow::Algorithm::Capstash:
      return 2147483648.0;
    case pow::Algorithm::Xelishash:
      return 1.0;
    default:
      return 4294967296.0;
  }
}

}  // namespace

double GlobalShareStats::pool_difficulty() const {
  return std::bit_cast<double>(pool_difficulty_bits_.load());
}

void GlobalShareStats::set_pool_difficulty(double difficulty) {
  pool_difficulty_bits_.exchange(std::bit_cast<std::uint64_t>(difficulty));
}

void GlobalShareStats::add_accepted_for(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  bump(accepted_by_label_, label);
}

void GlobalShareStats::add_rejected_for(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  bump(rejected_by_label_, label);
}

std::uint64_t GlobalShareStats::accepted_for(std::string_view label) const {
  std::lock_guard lock(labels_mutex_);
  return count_of(accepted_by_label_, label);
}

std::uint64_t GlobalShareStats::rejected_for(std::string_view label) const {
  std::lock_guard lock(labels_mutex_);
  return count_of(rejected_by_label_, label);
}

std::map<std::string, std::uint64_t> GlobalShareStats::accepted_by_label() const {
  std::lock_guard lock(labels_mutex_);
  return {accepted_by_label_.begin(), accepted_by_label_.end()};
}

std::map<std::string, std::uint64_t> GlobalShareStats::rejected_by_label() const {
  std::lock_guard lock(labels_mutex_);
  return {rejected_by_label_.begin(), rejected_by_label_.end()};
}

void GlobalShareStats::record_share_difficulty(bool record, double difficulty,
                                               Clock::time_point now) {
  if (!record || !std::isfinite(difficulty) || !(difficulty > 0)) return;
  std::lock_guard lock(window_mutex_);
  if (window_.size() >= kMaxWindowEntries) drop_expired(now);
  if (window_.size() >= kExactSamples) {
    WindowSpan& back = window_.back();
    const bool same_second = now >= back.first && now - back.first < std::chrono::seconds(1);
    if (same_second || window_.size() >= kMaxWindowEntries) {
      back.last = std::max(back.last, now);
      back.sum += difficulty;
      return;
    }
  }
  window_.push_back({now, now, difficulty});
}

void GlobalShareStats::drop_expired(Clock::time_point now) {
  while (!window_.empty()) {
    const auto at = window_.front().last;
    const auto age = at > now ? Clock::duration::zero() : now - at;
    if (age <= kWindow) break;
    window_.pop_front();
  }
}

double GlobalShareStats::effective_hashrate(pow::Algorithm algorithm, Clock::time_point now) {
  std::lock_guard lock(window_mutex_);
  drop_expired(now);
  if (window_.empty()) return 0.0;
  double sum = -0.0;
  for (const auto& span : window_) sum += span.sum;
  const double rate = sum * window_scale(algorithm) / 600.0;
  return std::fabs(rate) < 0x1p-52 ? 0.0 : rate;
}

std::size_t GlobalShareStats::window_entries() {
  std::lock_guard lock(window_mutex_);
  return window_.size();
}

void GlobalShareStats::record_found_share(std::string_view label) {
  accepted.fetch_add(1);
  const double difficulty = pool_difficulty();
  record_share_difficulty(difficulty != 0, difficulty);
  add_accepted_for(label);
}

void GlobalShareStats::track_pending(const std::shared_ptr<stratum::PendingShares>& pending) {
  std::lock_guard lock(pending_mutex_);
  std::erase_if(pending_maps_, [](const auto& weak) { return weak.expired(); });
  pending_maps_.push_back(pending);
}

std::size_t GlobalShareStats::pending_count() {
  std::vector<std::shared_ptr<stratum::PendingShares>> live;
  {
    std::lock_guard lock(pending_mutex_);
    for (const auto& weak : pending_maps_) {
      if (auto map = weak.lock()) live.push_back(std::move(map));
    }
  }
  std::size_t total = 0;
  for (const auto& map : live) total += map->size();
  return total;
}

std::shared_ptr<GlobalShareStats> global_share_stats() {
  std::lock_guard lock(g_instance_mutex);
  if (!g_instance) g_instance = std::make_shared<GlobalShareStats>();
  return g_instance;
}

std::shared_ptr<GlobalShareStats> existing_share_stats() {
  std::lock_guard lock(g_instance_mutex);
  return g_instance;
}

std::string share_label_text(std::string_view label, bool devfee) {
  const std::string_view kind = label.find("CPU") != std::string_view::npos ? "CPU" : "GPU";
  return fmt::format("{} {} {}", kind, label, devfee ? "devfee share" : "share");
}

}  // namespace drovik::client

/*
 * Works out how long the answer to a refused token is to be held back, and gathers counts for a
 * log line. It neither waits nor logs: callers pass in the time and get back a delay or a line.
 * The longer of two waits wins, one doubling with each refusal of a peer, the other taken from a
 * process-wide schedule. Public methods of the class take the mutex and the private helpers expect
 * it to be held, as they share the peer table, the schedule and the counters.
 */
#include "api/refusal_brake.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace drovik::api {

namespace ip = boost::asio::ip;

ip::address peer_key(const ip::address& address) {
  if (address.is_v4()) return address;
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Clearing the lower eight bytes gives 2001:db8:1:2::5 and 2001:db8:1:2::9 the same key. The
  // address rebuilt from bytes alone carries no scope id either.
  std::fill(bytes.begin() + 8, bytes.end(), static_cast<unsigned char>(0));
  return ip::address_v6(bytes);
}

std::string peer_key_text(const ip::address& key) {
  if (key.is_v4()) return key.to_string();
  return key.to_string() + "/64";
}

RefusalBrake::Refusal RefusalBrake::refused(const ip::address& key, BrakeClock::time_point now) {
  std::lock_guard lock(mutex_);
  Peer* peer = find_or_make_room(key, now);
  if (peer != nullptr) {
    // This test has to come before last_refusal is overwritten, or the gap would always be zero.
    // Only the run of refusals restarts; since_report goes on counting for the next report.
    if (peer->refusals > 0 && now - peer->last_refusal >= limits_.forget) peer->refusals = 0;
    ++peer->refusals;
    ++peer->since_report;
    peer->last_refusal = now;
  } else {
    ++unreported_homeless_;
  }
  ++unreported_;
  // The budget is drawn on in any case, so that a slow peer still slows the rest.
  const BrakeClock::duration own = peer_delay(peer);
  const BrakeClock::duration delay = std::max(own, budget_delay(now));
  latest_delay_ = delay;
  Refusal refusal{delay, std::nullopt};
  // The report comes after the counters and latest_delay_ are updated, so its line includes this
  // refusal.
  if (report_due(now)) refusal.report = report_line(now);
  return refusal;
}

std::optional<std::string> RefusalBrake::closed_at_accept(BrakeClock::time_point now) {
  std::lock_guard lock(mutex_);
  ++unreported_closed_;
  if (!report_due(now)) return std::nullopt;
  return report_line(now);
}

std::optional<std::string> RefusalBrake::flush(BrakeClock::time_point now) {
  std::lock_guard lock(mutex_);
  // Without this test an idle timer tick would produce an empty report and push back the next real
  // one.
  if (unreported_ == 0 && unreported_closed_ == 0) return std::nullopt;
  if (!report_due(now)) return std::nullopt;
  return report_line(now);
}

std::size_t RefusalBrake::remembered() {
  std::lock_guard lock(mutex_);
  // Peers past their forget time still count until a sweep, which happens only when the table is
  // full.
  return peers_.size();
}

RefusalBrake::Peer* RefusalBrake::find_or_make_room(const ip::address& key,
                                                    BrakeClock::time_point now) {
  if (const auto it = peers_.find(key); it != peers_.end()) return &it->second;
  if (peers_.size() >= limits_.max_peers) {
    // Sweeping is a pass over the whole table: not more than once a second.
    if (!last_sweep_ || now - *last_sweep_ >= std::chrono::seconds(1)) {
      last_sweep_ = now;
      std::erase_if(peers_, [&](const auto& entry) {
        return now - entry.second.last_refusal >= limits_.forget;
      });
    }
    if (peers_.size() >= limits_.max_peers) return nullptr;
  }
  // A new entry starts with zero refusals, which the caller raises to one. The pointer is used
  // only while the lock is held, so no sweep can invalidate it meanwhile.
  return &peers_[key];
}

BrakeClock::duration RefusalBrake::peer_delay(const Peer* peer) const {
  if (peer == nullptr) return limits_.delay_cap;
  BrakeClock::duration delay = limits_.delay;
  // With the default limits the waits run 100, 200, 400 ms and so on to 3.2 s, then 5 s from the
  // seventh refusal. Stopping at the cap keeps the doubling from overflowing, and the zero test
  // ends a loop that could never reach the cap.
  for (std::uint64_t i = 1; i < peer->refusals && delay > BrakeClock::duration::zero() &&
                            delay < limits_.delay_cap;
       ++i) {
    delay *= 2;
  }
  return std::min(delay, limits_.delay_cap);
}

BrakeClock::duration RefusalBrake::budget_delay(BrakeClock::time_point now) {
  // An idle budget lets `budget_burst` refusals through at once, no more.
  const auto burst = limits_.budget_spacing * static_cast<std::int64_t>(limits_.budget_burst);
  // With the defaults idle is now minus 9 s. Of refusals arriving together after a quiet spell,
  // the first takes that slot, the tenth takes now and waits nothing, and the eleventh waits 1 s.
  const BrakeClock::time_point idle = now - burst + limits_.budget_spacing;
  const BrakeClock::time_point next = budget_next_ ? std::max(*budget_next_, idle) : idle;
  budget_next_ = next + limits_.budget_spacing;
  return std::max(next - now, BrakeClock::duration::zero());
}

bool RefusalBrake::report_due(BrakeClock::time_point now) const {
  return !reported_at_ || now - *reported_at_ >= limits_.report_every;
}

std::string RefusalBrake::report_line(BrakeClock::time_point now) {
  reported_at_ = now;
  // Taken and cleared before the branch, because both kinds of line report it.
  const auto closed = std::exchange(unreported_closed_, 0);
  if (unreported_ == 0) {
    return fmt::format(
        "Closed {} API connection(s) at accept since the last report: every slot was busy", closed);
  }
  std::uint64_t peers = 0;
  const ip::address* busiest = nullptr;
  std::uint64_t most = 0;
  for (auto& [key, peer] : peers_) {
    if (peer.since_report == 0) continue;
    ++peers;
    // On a tie the peer that comes first in key order is named.
    if (peer.since_report > most) {
      most = peer.since_report;
      busiest = &key;
    }
    peer.since_report = 0;
  }
  std::string line = fmt::format(
      "Refused {} API request(s) with a missing or invalid bearer token since the last report, "
      "from {} peer(s)",
      unreported_, peers);
  if (busiest != nullptr) line += fmt::format(", most from {} ({})", peer_key_text(*busiest), most);
  if (unreported_homeless_ > 0) {
    line += fmt::format(", {} from peers too many to remember", unreported_homeless_);
  }
  line += fmt::format("; the latest answer waits {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(latest_delay_).count());
  if (closed > 0) {
    line += fmt::format("; {} connection(s) closed at accept: every slot was busy", closed);
  }
  unreported_ = 0;
  unreported_homeless_ = 0;
  return line;
}

}  // namespace drovik::api

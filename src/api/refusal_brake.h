// The brake on guessing the monitoring API's bearer token: every refused
// token's answer is held back, longer the more one peer guesses and longer
// the more the whole process is refusing, so that neither one address nor
// many addresses in turn can guess quickly.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace drovik::api {

using BrakeClock = std::chrono::steady_clock;

struct RefusalLimits {
  // A peer's first refusal waits `delay`, each further one twice as long as
  // the one before, up to `delay_cap`; a peer with no refusal for `forget`
  // starts afresh.
  BrakeClock::duration delay = std::chrono::milliseconds(100);
  BrakeClock::duration delay_cap = std::chrono::seconds(5);
  BrakeClock::duration forget = std::chrono::minutes(10);
  // Over the whole process: `budget_burst` refusals are answered at the
  // peer's own pace, beyond it one every `budget_spacing`, in order of
  // arrival, whatever peers they come from. That wait has no cap: with each
  // held answer keeping its connection slot, it grows to a spacing per slot,
  // and that is what holds every slot together to one guess a spacing.
  std::size_t budget_burst = 10;
  BrakeClock::duration budget_spacing = std::chrono::seconds(1);
  // Peers remembered at most; one refused in the last `forget` is never
  // dropped to make room (a peer that finds no room waits `delay_cap`).
  std::size_t max_peers = 4096;
  // At most one WARN line per this, for all peers together.
  BrakeClock::duration report_every = std::chrono::minutes(1);
};

// What a peer is known by: an IPv4 address (also when it arrives mapped into
// IPv6), or the /64 network of an IPv6 address, which one host commonly owns whole.
boost::asio::ip::address peer_key(const boost::asio::ip::address& address);

// "192.0.2.7", "2001:db8:1:2::/64".
std::string peer_key_text(const boost::asio::ip::address& key);

class RefusalBrake {
 public:
  struct Refusal {
    BrakeClock::duration delay;         // how long the 401 waits
    std::optional<std::string> report;  // a WARN line to log, at most one per `report_every`
  };

  explicit RefusalBrake(RefusalLimits limits) : limits_(limits) {}

  // Records a refused token from `key` (a `peer_key`) at `now`. Thread-safe.
  Refusal refused(const boost::asio::ip::address& key, BrakeClock::time_point now);

  // Records a connection closed at accept because every slot was busy; the
  // WARN line to log now, if one is due. Thread-safe.
  std::optional<std::string> closed_at_accept(BrakeClock::time_point now);

  // The WARN line for what is still unreported, once `report_every` has
  // passed since the last one; called from a timer, so that a burst is
  // reported even when nothing follows it. Thread-safe.
  std::optional<std::string> flush(BrakeClock::time_point now);

  std::size_t remembered();

 private:
  struct Peer {
    std::uint64_t refusals = 0;  // in a row, none older than `forget`
    std::uint64_t since_report = 0;
    BrakeClock::time_point last_refusal{};
  };

  Peer* find_or_make_room(const boost::asio::ip::address& key, BrakeClock::time_point now);
  BrakeClock::duration peer_delay(const Peer* peer) const;
  BrakeClock::duration budget_delay(BrakeClock::time_point now);
  bool report_due(BrakeClock::time_point now) const;
  std::string report_line(BrakeClock::time_point now);

  const RefusalLimits limits_;
  std::mutex mutex_;
  std::map<boost::asio::ip::address, Peer> peers_;
  std::optional<BrakeClock::time_point> last_sweep_;
  // Process-wide. The budget is a schedule: refusal k after the budget was
  // last idle may be answered `budget_spacing` × (k − `budget_burst`) later.
  std::optional<BrakeClock::time_point> budget_next_;
  std::optional<BrakeClock::time_point> reported_at_;
  std::uint64_t unreported_ = 0;
  std::uint64_t unreported_homeless_ = 0;  // from peers that found no room
  std::uint64_t unreported_closed_ = 0;    // connections closed at accept
  BrakeClock::duration latest_delay_{};
};

}  // namespace drovik::api

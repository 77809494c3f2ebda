// The brake on wrong bearer tokens, driven by a clock the test moves.
#include "api/refusal_brake.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drovik::api {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(PeerKey, IPv4AsItIsMappedAsIPv4AndIPv6ByItsSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& [address, key] : cases) {
    EXPECT_EQ(key, peer_key_text(peer_key(ip::make_address(address)))) << address;
  }
  EXPECT_EQ(peer_key(ip::make_address("2001:db8::1")), peer_key(ip::make_address("2001:db8::2")));
  EXPECT_EQ(peer_key(ip::make_address("10.0.0.1")), peer_key(ip::make_address("::ffff:10.0.0.1")));
  EXPECT_NE(peer_key(ip::make_address("10.0.0.1")), peer_key(ip::make_address("10.0.0.2")));
}

RefusalLimits limits() {
  RefusalLimits l;
  l.delay = 100ms;
  l.delay_cap = 5s;
  l.forget = 10min;
  l.budget_burst = 10;
  l.budget_spacing = 1s;
  l.max_peers = 64;
  l.report_every = 1min;
  return l;
}

ip::address v4(unsigned n) {
  return ip::make_address_v4(0x7f000000u + n);  // 127.0.0.n and on
}

// Refusals at given moments from given peers, and the delay each waits.
TEST(RefusalBrake, DelaysPerPeerAndForTheWholeProcess) {
  struct Step {
    unsigned peer;
    BrakeClock::duration at;  // since the start
    BrakeClock::duration delay;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"one peer doubles up to the cap",
       {{1, 0s, 100ms},
        {1, 1s, 200ms},
        {1, 2s, 400ms},
        {1, 3s, 800ms},
        {1, 4s, 1600ms},
        {1, 5s, 3200ms},
        {1, 6s, 5s},
        {1, 7s, 5s}}},
      {"a peer quiet for the forget time starts afresh",
       {{1, 0s, 100ms}, {1, 1s, 200ms}, {1, 11min, 100ms}}},
      {"a burst from other peers does not slow one another",
       {{1, 0s, 100ms}, {2, 0s, 100ms}, {3, 0s, 100ms}}},
  };
  // `count` peers in turn from `first`, all at `at`, on an idle budget: past
  // the burst, every refusal waits one spacing more.
  const auto rotating = [](unsigned first, unsigned count, BrakeClock::duration at) {
    std::vector<Step> steps;
    for (unsigned i = 0; i < count; ++i) {
      steps.push_back({first + i, at, i < 10 ? BrakeClock::duration(100ms) : (i - 9) * 1s});
    }
    return steps;
  };
  Case rotation{"rotating addresses wait on the process-wide budget", rotating(100, 16, 0s)};
  // The budget refills one refusal a spacing: 9 s on, three pass at the peer's
  // pace again and the fourth waits.
  for (unsigned i = 0; i < 3; ++i) rotation.steps.push_back({200 + i, 9s, 100ms});
  rotation.steps.push_back({203, 9s, 1s});
  cases.push_back(rotation);
  Case refill{"an idle budget is whole again", rotating(300, 12, 0s)};
  for (const Step& later : rotating(400, 11, 1h)) refill.steps.push_back(later);
  cases.push_back(refill);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefusalBrake brake(limits());
    const BrakeClock::time_point start{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(ms(std::chrono::duration_cast<ms>(s.delay)),
                std::chrono::duration_cast<ms>(brake.refused(v4(s.peer), start + s.at).delay))
          << "step " << i;
    }
  }
}

// A flood on every connection slot (64, and the four kept for monitors), each
// from an address of its own and asking again the moment its answer comes:
// the refusals are answered one a second, which is what bounds guessing, and
// each waits at most a second for every slot. That wait is well past the 5 s
// a single peer waits at most; capped at 5 s it would let the slots guess
// about 13 times a second.
TEST(RefusalBrake, AFloodOnEverySlotIsAnsweredOneASecondWithinASecondASlot) {
  constexpr unsigned kSlots = 68;
  const RefusalLimits l = limits();
  RefusalBrake brake(l);
  const BrakeClock::time_point start{};
  const BrakeClock::duration span = 10min;
  std::multimap<BrakeClock::time_point, unsigned> answers;  // when, which slot
  for (unsigned slot = 0; slot < kSlots; ++slot) {
    answers.emplace(start + brake.refused(v4(slot + 1), start).delay, slot);
  }
  std::size_t answered = 0;
  BrakeClock::duration longest{};
  while (answers.begin()->first < start + span) {
    const auto [at, slot] = *answers.begin();
    answers.erase(answers.begin());
    ++answered;
    const BrakeClock::duration wait = brake.refused(v4(slot + 1), at).delay;
    longest = std::max(longest, wait);
    answers.emplace(at + wait, slot);
  }
  EXPECT_LE(answered, l.budget_burst + static_cast<std::size_t>(span / l.budget_spacing));
  EXPECT_GE(answered, static_cast<std::size_t>(span / l.budget_spacing) - kSlots);
  EXPECT_LE(longest, kSlots * l.budget_spacing);
  EXPECT_GT(longest, l.delay_cap);
}

// A full table keeps the peers refused lately: a guesser's own entry is never
// dropped for room, and a peer that finds none waits the cap.
TEST(RefusalBrake, AFullTableKeepsRecentRefusers) {
  RefusalLimits l = limits();
  l.budget_spacing = 0s;  // the per-peer part alone
  RefusalBrake brake(l);
  const BrakeClock::time_point start{};
  for (int i = 0; i < 7; ++i) (void)brake.refused(v4(1), start);
  EXPECT_EQ(5s, brake.refused(v4(1), start).delay);
  for (unsigned i = 0; i < 500; ++i) {
    const auto delay = brake.refused(v4(1000 + i), start + 1s + i * 1ms).delay;
    if (i < l.max_peers - 1) {
      EXPECT_EQ(100ms, delay) << i;
    } else {
      EXPECT_EQ(5s, delay) << i;  // no room: treated as the worst
    }
  }
  EXPECT_EQ(l.max_peers, brake.remembered());
  EXPECT_EQ(5s, brake.refused(v4(1), start + 2s).delay);
  // Entries quiet for the forget time make room again.
  EXPECT_EQ(100ms, brake.refused(v4(9999), start + 12min).delay);
  EXPECT_EQ(1u, brake.remembered());
}

// One WARN line a minute for all peers together, with the counts and the busiest peer.
TEST(RefusalBrake, OneReportAMinuteWithCountsAndTheBusiestPeer) {
  RefusalLimits l = limits();
  l.budget_spacing = 0s;
  l.max_peers = 8;
  RefusalBrake brake(l);
  const BrakeClock::time_point start{};
  std::vector<std::string> reports;
  const auto refuse = [&](const ip::address& peer, BrakeClock::duration at) {
    auto r = brake.refused(peer, start + at);
    if (r.report) reports.push_back(*r.report);
  };
  refuse(v4(1), 0s);
  for (unsigned i = 0; i < 5; ++i) refuse(v4(10 + i), 1s);
  for (int i = 0; i < 3; ++i) refuse(peer_key(ip::make_address("2001:db8::5")), 2s);
  refuse(peer_key(ip::make_address("2001:db8::6")), 3s);     // the same /64
  for (unsigned i = 0; i < 3; ++i) refuse(v4(20 + i), 59s);  // one finds room, two do not
  refuse(v4(1), 61s);
  refuse(v4(1), 62s);
  refuse(v4(1), 121s);
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ(
      "Refused 1 API request(s) with a missing or invalid bearer token since the last report, "
      "from 1 peer(s), most from 127.0.0.1 (1); the latest answer waits 100 ms",
      reports[0]);
  EXPECT_EQ(
      "Refused 13 API request(s) with a missing or invalid bearer token since the last report, "
      "from 8 peer(s), most from 2001:db8::/64 (4), 2 from peers too many to remember; the "
      "latest answer waits 200 ms",
      reports[1]);
  EXPECT_EQ(
      "Refused 2 API request(s) with a missing or invalid bearer token since the last report, "
      "from 1 peer(s), most from 127.0.0.1 (2); the latest answer waits 800 ms",
      reports[2]);
}

// What a burst left unreported is told by the timer's flush once a report is
// due, with the connections closed at accept counted in; nothing is told twice.
TEST(RefusalBrake, TheTimerReportsABurstThatNothingFollows) {
  enum Kind { kRefused, kClosed, kFlush };
  struct Step {
    Kind kind;
    BrakeClock::duration at;
    std::string report;  // empty: none
    unsigned peer = 1;
  };
  const std::string refused =
      "API request(s) with a missing or invalid bearer token since the "
      "last report, from ";
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a burst from rotating peers",
       {{kRefused, 0s,
         "Refused 1 " + refused +
             "1 peer(s), most from 127.0.0.1 (1); the latest "
             "answer waits 100 ms"},
        {kRefused, 1s, "", 2},
        {kRefused, 2s, "", 3},
        {kRefused, 3s, "", 4},
        {kFlush, 30s, ""},
        {kFlush, 59s, ""},
        {kFlush, 60s,
         "Refused 3 " + refused +
             "3 peer(s), most from 127.0.0.2 (1); the latest "
             "answer waits 100 ms"},
        {kFlush, 125s, ""}}},
      {"connections closed at accept alone",
       {{kClosed, 0s,
         "Closed 1 API connection(s) at accept since the last report: every slot was busy"},
        {kClosed, 10s, ""},
        {kClosed, 20s, ""},
        {kFlush, 65s,
         "Closed 2 API connection(s) at accept since the last report: every slot was busy"},
        {kFlush, 200s, ""}}},
      {"refusals and closed connections together",
       {{kFlush, 0s, ""},
        {kRefused, 5s,
         "Refused 1 " + refused +
             "1 peer(s), most from 127.0.0.1 (1); the latest "
             "answer waits 100 ms"},
        {kClosed, 6s, ""},
        {kClosed, 7s, ""},
        {kRefused, 8s, "", 1},
        {kFlush, 64s, ""},
        {kFlush, 66s,
         "Refused 1 " + refused +
             "1 peer(s), most from 127.0.0.1 (1); the latest "
             "answer waits 200 ms; 2 connection(s) closed at "
             "accept: every slot was busy"}}},
      {"a refusal that finds a report due is told at once, not again by the timer",
       {{kRefused, 0s,
         "Refused 1 " + refused +
             "1 peer(s), most from 127.0.0.1 (1); the latest "
             "answer waits 100 ms"},
        {kRefused, 70s,
         "Refused 1 " + refused +
             "1 peer(s), most from 127.0.0.1 (1); the latest "
             "answer waits 200 ms"},
        {kFlush, 140s, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefusalBrake brake(limits());
    const BrakeClock::time_point start{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      std::optional<std::string> report;
      if (s.kind == kRefused) report = brake.refused(v4(s.peer), start + s.at).report;
      if (s.kind == kClosed) report = brake.closed_at_accept(start + s.at);
      if (s.kind == kFlush) report = brake.flush(start + s.at);
      EXPECT_EQ(s.report, report.value_or("")) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace drovik::api

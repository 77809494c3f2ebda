// Which connection gives its slot up to a newcomer over the limits.
#include "api/connection_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace drovik::api {
namespace {

// The key stands for the peer: connections with equal keys count against the same per-peer limit.
struct FakeConnection {
  char key;
};

enum class Op { Admit, Trusted, Busy, Waiting, Remove };  // Trusted: admit as trusted

// `id` names a connection within its case. A refused id may be tried again, which makes a new
// object under the same number.
struct Step {
  Op op;
  int id;
  char key = 'a';  // for Admit
  int expect = 0;  // for Admit, Trusted: -1 refused, 0 admitted, n admitted in place of n
};

// `reserved` comes last with a default, so cases without a reserve can leave it out.
struct Case {
  const char* what;
  std::size_t max_connections;
  std::size_t max_per_peer;
  std::vector<Step> steps;
  std::size_t reserved = 0;
};

// Each case replays its steps on a new table. A connection counts as waiting from its admission
// until a Busy step. In the second case 1 turns busy and waits again, which puts it behind 2 and
// 3, so newcomers 4, 5 and 6 displace 2, 3 and 1. In the third case a Waiting step on a connection
// already waiting does not move it back.
TEST(ConnectionTable, TheLongestWaitingConnectionMakesRoom) {
  const Case cases[] = {
      {"every slot busy: the newcomer is refused, a waiting one makes room",
       2,
       16,
       {{Op::Admit, 1, 'a'},
        {Op::Admit, 2, 'b'},
        {Op::Busy, 1},
        {Op::Busy, 2},
        {Op::Admit, 3, 'c', -1},
        {Op::Waiting, 2},
        {Op::Admit, 3, 'c', 2}}},
      {"the one waiting longest goes first",
       3,
       16,
       {{Op::Admit, 1, 'a'},
        {Op::Admit, 2, 'b'},
        {Op::Admit, 3, 'c'},
        {Op::Busy, 1},
        {Op::Waiting, 1},  // waits again, now the newest
        {Op::Admit, 4, 'd', 2},
        {Op::Admit, 5, 'e', 3},
        {Op::Admit, 6, 'f', 1}}},
      {"a wait begun earlier keeps its place",
       2,
       16,
       {{Op::Admit, 1, 'a'}, {Op::Admit, 2, 'b'}, {Op::Waiting, 1}, {Op::Admit, 3, 'c', 1}}},
      {"a full peer gives up only its own slots",
       64,
       2,
       {{Op::Admit, 1, 'a'},
        {Op::Admit, 2, 'b'},
        {Op::Admit, 3, 'a'},
        {Op::Admit, 4, 'a', 1},
        {Op::Busy, 3},
        {Op::Busy, 4},
        {Op::Admit, 5, 'a', -1},  // 2 waits, but it is another peer's
        {Op::Admit, 6, 'b'}}},
      {"a closed connection frees its slot",
       2,
       16,
       {{Op::Admit, 1, 'a'},
        {Op::Admit, 2, 'b'},
        {Op::Busy, 1},
        {Op::Busy, 2},
        {Op::Remove, 1},
        {Op::Admit, 3, 'c'}}},
      {"the reserve takes trusted newcomers only, and only they make room in it",
       2,
       16,
       {{Op::Admit, 1, 'a'},
        {Op::Admit, 2, 'b'},
        {Op::Busy, 1},
        {Op::Busy, 2},
        {Op::Admit, 3, 'c', -1},
        {Op::Trusted, 3, 'c'},
        {Op::Admit, 4, 'd', -1},  // 3 waits for its head, but in the reserve
        {Op::Trusted, 4, 'c', 3},
        {Op::Busy, 4},
        {Op::Trusted, 5, 'c', -1},
        {Op::Remove, 1},
        {Op::Admit, 6, 'd'}},  // a table slot, with the reserve still taken
       1},
      {"a trusted newcomer takes a table slot first and is not held to the per-peer limit",
       64,
       1,
       {{Op::Admit, 1, 'a'}, {Op::Busy, 1}, {Op::Admit, 2, 'a', -1}, {Op::Trusted, 2, 'a'}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionTable<FakeConnection> table(c.max_connections, c.max_per_peer, c.reserved);
    // Keeps evicted and removed connections alive, so that their addresses are not reused by later
    // ones and `ids` still names the right connection.
    std::map<int, std::shared_ptr<FakeConnection>> made;
    std::map<const FakeConnection*, int> ids;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      switch (s.op) {
        case Op::Admit:
        case Op::Trusted: {
          auto conn = std::make_shared<FakeConnection>(FakeConnection{s.key});
          made[s.id] = conn;
          // Recorded before `admit`, so whichever connection the table hands back can be looked up
          // by address.
          ids[conn.get()] = s.id;
          std::shared_ptr<FakeConnection> evicted;
          const bool admitted = table.admit(conn, evicted, s.op == Op::Trusted);
          // Both 0 and a positive `expect` mean admitted; only -1 means refused.
          EXPECT_EQ(s.expect >= 0, admitted);
          // For -1 and 0 alike nothing may be evicted, so a refusal that still pushes a connection
          // out fails here.
          EXPECT_EQ(s.expect > 0 ? s.expect : 0, evicted ? ids[evicted.get()] : 0);
          break;
        }
        case Op::Busy:
        case Op::Waiting:
          // True starts a wait and false ends it. `at` throws for an id that no earlier step has
          // made, which exposes a mistyped case.
          table.yielding(made.at(s.id).get(), s.op == Op::Waiting);
          break;
        case Op::Remove:
          table.remove(made.at(s.id).get());
          break;
      }
    }
  }
}

}  // namespace
}  // namespace drovik::api

// The scheme, algorithm and plan rules of the session dispatch, with the plan
// lookup and the connectors replaced: no network.
#include "client/dispatch.h"
#include "client/devfee_session.h"

#include <gtest/gtest.h>

#include "client/grpc/transport.h"
#include "client/stratum/session_support.h"
#include "support/eventually.h"
#include "support/fake_grpc_node.h"

namespace drovik::client {
namespace {

using namespace std::chrono_literals;

// Runs the session dispatch with DispatchHooks standing in for its surroundings. One test calls
// only choose_mining_client and compares the choice, flattened to a line by describe, with a table
// of URLs, algorithms and plans. Another passes fake connector coroutines to connect_mining_client
// and checks which of them ran. The last leaves the connector hooks unset and opens two sessions
// in turn on a fake gRPC node. The plan built here feeds them all, and its percent decides whether
// a dev fee choice can come out.
DevfeePlan plan(float percent, float solo = 0) {
  DevfeePlan p;
  p.devfee_percent = percent;
  p.devfee_solo_percent = solo;
  p.devfee_addresses = {"ridaz:devone"};
  p.devfee_worker = "plan-worker";
  return p;
}

// Rows fill the fields by position, so a new field belongs at the end with a default; most rows
// leave out worker and plan_fails.
struct Case {
  std::string url;
  std::string algorithm;
  std::optional<DevfeePlan> plan;  // none: the table has no entry
  std::string expected;            // "kind endpoint [devfee worker]" or the error
  // The exact number of plan_for calls. 0 shows that the URL or algorithm was refused before the
  // table was asked.
  int plan_lookups;
  std::optional<std::string> worker = std::nullopt;
  bool plan_fails = false;
};

std::string describe(const ClientChoice& c) {
  // Indexed by the integer value of the kind, so the names must stay in the enumerators' order,
  // and a new kind needs an entry or the read runs past the array.
  static const char* kinds[] = {"stratum", "grpc", "xelis", "capstash"};
  std::string text = std::string(kinds[static_cast<int>(c.kind)]) + " " + c.endpoint;
  // The worker is appended even when it is empty, which is why the expected texts of grpc and
  // capstash end in "devfee " with a trailing space.
  if (c.plan) text += " devfee " + c.devfee_worker;
  return text;
}

TEST(SessionDispatch, SchemeAlgorithmAndPlan) {
  const Case cases[] = {
      {"grpc://127.0.0.1:7110", "memhash", std::nullopt, "grpc http://127.0.0.1:7110", 1},
      {"127.0.0.1:7110", "memhash", std::nullopt, "grpc http://127.0.0.1:7110", 1},
      {"127.0.0.1:7110", "memhash", plan(2), "grpc http://127.0.0.1:7110 devfee ", 1},
      {"GRPC://127.0.0.1:7110", "memhash", plan(2), "Unsupported mining connection scheme 'GRPC'",
       0},
      {"://x", "memhash", plan(2), "Unsupported mining connection scheme ''", 0},
      {"a://b://c", "memhash", plan(2), "Unsupported mining connection scheme 'a'", 0},
      {"Stratum+tcp://h:1", "memhash", plan(2),
       "Unsupported mining connection scheme 'Stratum+tcp'", 0},
      // The algorithm is checked before the URL and before the table.
      {"rpc://127.0.0.1:8080", "memhash", plan(2),
       "rpc:// direct-node mining is currently supported only for XelisHash or CapStash", 0,
       std::nullopt, true},
      {"rpc://", "hoohash", plan(2),
       "rpc:// direct-node mining is currently supported only for XelisHash or CapStash", 0},
      {"rpc://bad", "xelishash", plan(2), "bad xelis url", 0},
      {"rpc://127.0.0.1:8080", "xelishash", std::nullopt, "xelis rpc://127.0.0.1:8080", 1},
      {"rpc://127.0.0.1:8080", "capstash", plan(2), "capstash rpc://127.0.0.1:8080 devfee ", 1},
      {"rpc://bad", "capstash", plan(2), "bad capstash settings", 0},
      {"stratum+tcp://h:1/w", "memhash", std::nullopt, "stratum h:1/w", 1},
      {"stratum+tcp://h:1/w", "memhash", plan(2), "stratum h:1/w devfee plan-worker", 1},
      {"stratum+tcp://h:1", "memhash", plan(2), "stratum h:1 devfee plan-worker", 1, "   "},
      {"stratum+tcp://h:1", "memhash", plan(2), "stratum h:1 devfee rig", 1, "  rig  "},
      // Percent 0 is no dev fee, whatever the node percent.
      {"stratum+tcp://h:1", "memhash", plan(0, 5), "stratum h:1", 1},
      {"grpc://h:1", "memhash", plan(0, 5), "grpc http://h:1", 1},
      {"stratum+tcp://h:1", "memhash", plan(2), "table unreadable", 1, std::nullopt, true},
  };
  for (const Case& c : cases) {
    int lookups = 0;
    DispatchHooks hooks;
    hooks.selected_algorithm = [&] { return c.algorithm; };
    hooks.plan_for = [&](std::string_view) -> Expected<std::optional<DevfeePlan>> {
      // Counted before the failure is returned, so the row with the unreadable table still expects
      // one lookup.
      ++lookups;
      if (c.plan_fails) return Error{"table unreadable"};
      return c.plan;
    };
    // Refuses a single URL. Its row expects 0 lookups, which pins this check ahead of the plan
    // lookup.
    hooks.check_xelis_url = [](std::string_view url) -> Status {
      if (url == "rpc://bad") return Error{"bad xelis url"};
      return {};
    };
    hooks.check_capstash_settings = [](const cli::CliOptions& o) -> Status {
      if (o.resolved_url == "rpc://bad") return Error{"bad capstash settings"};
      return {};
    };
    cli::CliOptions options;
    options.resolved_url = c.url;
    options.worker = c.worker;
    // The hooks pass through with_defaults first; texts such as "bad xelis url" come out only if
    // it keeps the hooks already set.
    auto choice = choose_mining_client(options, hooks.with_defaults());
    EXPECT_EQ(choice ? describe(*choice) : choice.error().message, c.expected) << c.url;
    EXPECT_EQ(lookups, c.plan_lookups) << c.url;
  }
}

TEST(SessionDispatch, NodeWrappersUseTheSoloPercentWhenSet) {
  // A solo percent of 0 counts as unset, so plan(2, 0) gives the general 2, while plan(2, 3) gives
  // 3.
  EXPECT_EQ(2.0f, node_devfee_percent(plan(2, 0)));
  EXPECT_EQ(3.0f, node_devfee_percent(plan(2, 3)));
}

// The chosen connector gets the address as a text (empty when none) and the
// shared job counter.
TEST(SessionDispatch, EachChoiceReachesItsConnector) {
  struct Row {
    std::string url;
    std::string algorithm;
    bool devfee;
    std::string connector;
  };
  const Row rows[] = {
      {"stratum+tcp://h:1", "memhash", false, "stratum"},
      {"stratum+tcp://h:1", "memhash", true, "stratum devfee"},
      {"grpc://h:1", "memhash", false, "grpc"},
      {"grpc://h:1", "memhash", true, "grpc devfee"},
      {"rpc://h:1", "xelishash", false, "xelis"},
      {"rpc://h:1", "xelishash", true, "xelis devfee"},
      {"rpc://h:1", "capstash", false, "capstash"},
      {"rpc://h:1", "capstash", true, "capstash devfee"},
  };
  stratum::test::RunTime runtime;
  // Compared as a pointer in the connectors, so a copy of the counter with an equal value would
  // fail the test.
  auto counter = std::make_shared<std::atomic<std::uint16_t>>(0);
  for (const Row& r : rows) {
    std::string called;
    const auto connector = [&](std::string name) {
      // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame,
      // so the hook holding it must live until the run is over. The name is copied because the
      // outer parameter is gone by then.
      return [&called, name, counter](const ClientChoice& choice, const cli::CliOptions&,
                                      JobNumber given) -> boost::asio::awaitable<ClientResult> {
        called = name;
        EXPECT_EQ("", choice.address);
        EXPECT_EQ(counter, given);
        // An error ends the run without a client to build, and its text shows below that the
        // connector's own result came back.
        co_return Error{"connected"};
      };
    };
    DispatchHooks hooks;
    hooks.selected_algorithm = [&] { return r.algorithm; };
    hooks.plan_for = [&](std::string_view) -> Expected<std::optional<DevfeePlan>> {
      return r.devfee ? std::optional(plan(2)) : std::nullopt;
    };
    // Accepts any settings, so the capstash rows reach their connectors with options that hold
    // only a URL.
    hooks.check_capstash_settings = [](const cli::CliOptions&) -> Status { return {}; };
    hooks.connect_stratum = connector("stratum");
    hooks.connect_stratum_with_devfee = connector("stratum devfee");
    hooks.connect_grpc = connector("grpc");
    hooks.connect_grpc_with_devfee = connector("grpc devfee");
    hooks.connect_xelis_rpc = connector("xelis");
    hooks.connect_xelis_rpc_with_devfee = connector("xelis devfee");
    hooks.connect_capstash_rpc = connector("capstash");
    hooks.connect_capstash_rpc_with_devfee = connector("capstash devfee");
    cli::CliOptions options;
    options.resolved_url = r.url;
    auto client = runtime.run(connect_mining_client(options, counter, hooks));
    ASSERT_FALSE(client);
    EXPECT_EQ("connected", client.error().message);
    // Starts empty for each row, so a dispatch that reached no connector fails here too.
    EXPECT_EQ(r.connector, called) << r.url;
  }
}

// The real gRPC node dev fee wrapper through the dispatch, on several
// threads: at every session end the wrapper keeps its schedule under the
// algorithm's name, which must still be its own (an address sanitizer build
// sees a read of freed memory otherwise).
TEST(SessionDispatch, NodeDevfeeSessionEndsCleanly) {
  // Declared before the run time, so it is destroyed after it and the node outlasts the threads
  // that talk to it.
  testing::FakeGrpcNode node;
  stratum::test::RunTime runtime(4);
  auto counter = std::make_shared<std::atomic<std::uint16_t>>(0);
  DispatchHooks hooks;
  hooks.selected_algorithm = [] { return std::string("memhash"); };
  hooks.plan_for = [](std::string_view) -> Expected<std::optional<DevfeePlan>> {
    // The percent must be above 0: with 0 the dispatch drops the plan and the dev fee wrapper
    // would not run.
    DevfeePlan p = plan(1.0f);
    p.devfee_addresses = {"vecnod:qdev"};
    return std::optional<DevfeePlan>(std::move(p));
  };
  cli::CliOptions options;
  options.resolved_url = "grpc://127.0.0.1:" + std::to_string(node.port());
  options.mining_address = "vecnod:qpay";
  // The second session starts after the first has ended, with the same options, hooks and job
  // counter.
  for (int session = 0; session < 2; ++session) {
    auto client = runtime.run(connect_mining_client(options, counter, hooks));
    ASSERT_TRUE(client) << client.error().message;
    // Lets go of the client while the run time's threads and the node are still there for the
    // session's end.
    client->reset();
  }
  // Calls may finish on other threads after the reset, so the count gets time to fall. The result
  // of the wait is not used; the check after it reports the number left.
  drovik::testing::eventually([] { return grpc::live_node_calls() == 0; });
  EXPECT_EQ(0, grpc::live_node_calls());
}

// The node clients still to come fail with an error that names them.
}  // namespace
}  // namespace drovik::client

// The real program against the fake node: a copy of drovik beside the CPU test
// back end mines a template until the node receives a block.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "plugins/module_folder.h"
#include "pow/header_hash.h"
#include "pow/memhash.h"
#include "pow/u256.h"
#include "support/drovik_binary.h"
#include "support/fake_grpc_node.h"
#include "support/node_header.h"
#include "support/run_time.h"
#include "support/silent_listener.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using ::protowire::VecnodMessage;

TEST(GrpcBinary, MinesTheNodeTemplateUntilABlockArrives) {
  auto header = testing::vector_header_h1();
  header.set_bits(0x1f7fffff);  // about one hash in 512 meets it
  header.set_nonce(0);
  testing::FakeGrpcNode node;
  node.set_responder(testing::synced_node(pow::block_with_header(header)));

  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend();
  const platform::SpawnOptions options = test::backend_run_options();
  auto child = platform::ChildProcess::spawn(
      {program.string(), "--cuda-disable", "--algo", "memhash", "--url",
       "grpc://127.0.0.1:" + std::to_string(node.port()), "--user", "ridaz:qpayaddress"},
      options);
  ASSERT_TRUE(child) << child.error().message;

  auto submitted = node.wait_for(
      [](const VecnodMessage& m) { return m.has_submit_block_request(); }, testing::kPatience);
  auto out = testing::stop_child(*child, SIGTERM);
  ASSERT_TRUE(submitted) << (out ? out->out + out->err : std::string());
  EXPECT_TRUE(testing::ended_with(0, out));

  const auto received = node.received();
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(VecnodMessage::kGetInfoRequest, received[0].payload_case());
  // The user's session and, with this build's node dev fee, a dev fee session
  // on the same node ask for templates for their own addresses.
  std::set<std::string> pay_addresses;
  for (const auto& m : received) {
    if (m.has_get_block_template_request()) {
      pay_addresses.insert(m.get_block_template_request().pay_address());
    }
  }
  EXPECT_TRUE(pay_addresses.contains("ridaz:qpayaddress"));
  EXPECT_TRUE(pay_addresses.contains("ridaz:devfeetestaddressone"));

  const auto& found = submitted->submit_block_request().block().header();
  const auto pre = pow::pre_pow_hash(found, pow::Algorithm::Memhash);
  ASSERT_TRUE(pre);
  const auto prefix =
      pow::blake3_prefix_state(pow::make_pow_prefix(pre->data(), found.timestamp()));
  const auto hash = pow::mem_hash(prefix, found.timestamp(), found.nonce());
  EXPECT_TRUE(pow::meets_target(pow::u256_from_le_bytes(hash.data()),
                                pow::compact_bits_to_target(found.bits())));
  EXPECT_EQ("", submitted->submit_block_request().pow_hash());
}

// Ctrl-C just after the session connected, again and again: the node's call
// ends before the run time goes, so every run exits cleanly. The session's
// first template request comes once its workers are ready (a request while
// they start ends the run at once, with 130).
TEST(GrpcBinary, InterruptRightAfterConnectingEndsCleanly) {
  testing::FakeGrpcNode node;
  node.set_responder(testing::synced_node(pow::block_with_header(testing::vector_header_h1())));
  const auto template_requests = [&node] {
    std::size_t n = 0;
    for (const auto& m : node.received()) {
      n += m.has_get_block_template_request() &&
           m.get_block_template_request().pay_address() == "ridaz:qpayaddress";
    }
    return n;
  };
  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend();
  const platform::SpawnOptions options = test::backend_run_options();
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const auto seen = template_requests();
    auto child = platform::ChildProcess::spawn(
        {program.string(), "--cuda-disable", "--algo", "memhash", "--url",
         "grpc://127.0.0.1:" + std::to_string(node.port()), "--user", "ridaz:qpayaddress"},
        options);
    ASSERT_TRUE(child) << child.error().message;
    const bool connected = testing::eventually([&] { return template_requests() > seen; });
    auto out = testing::stop_child(*child, SIGINT);
    ASSERT_TRUE(connected) << (out ? out->out + out->err : std::string());
    ASSERT_TRUE(testing::ended_with(0, out));
  }
}

// Ctrl-C while the program waits on a node that accepts TCP and never speaks
// HTTP/2 (a half-open or wrong-protocol node, a proxy that black-holes): one
// press at a different point of the connect wait in each run, and every run
// exits cleanly (gRPC aborted the program when the connect's state watch was
// still due). The runs overlap, each with a listener of its own.
TEST(GrpcBinary, InterruptDuringTheConnectToASilentNodeEndsCleanly) {
  constexpr int kRuns = 12;
  constexpr auto kStep = 500ms;  // the presses spread over the first 5.5 s of the 20 s wait
  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend();
  const platform::SpawnOptions options = test::backend_run_options();
  struct Run {
    testing::SilentListener node;
    bool connecting = false;
    std::optional<Expected<platform::ChildOutput>> out;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(std::make_unique<Run>());
  std::vector<std::thread> presses;
  for (int i = 0; i < kRuns; ++i) {
    presses.emplace_back([&, i] {
      Run& run = *runs[i];
      auto child = platform::ChildProcess::spawn(
          {program.string(), "--cuda-disable", "--algo", "memhash", "--url",
           "grpc://127.0.0.1:" + std::to_string(run.node.port()), "--user", "ridaz:qpayaddress"},
          options);
      if (!child) {
        run.out = child.error();
        return;
      }
      // Its connect has reached the node: the wait for HTTP/2 has begun.
      run.connecting = testing::eventually([&] { return run.node.accepted() > 0; });
      std::this_thread::sleep_for(i * kStep);
      run.out = testing::stop_child(*child, SIGINT);
    });
  }
  for (auto& t : presses) t.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(::testing::Message() << "press " << i * kStep.count() << " ms after connecting");
    const auto& out = *runs[i]->out;
    EXPECT_TRUE(runs[i]->connecting) << (out ? out->out + out->err : out.error().message);
    EXPECT_TRUE(testing::ended_with(0, out));
  }
}

}  // namespace
}  // namespace drovik

// The real program against the fake node: a copy of drovik beside the CPU test
// back end mines a template until the node receives a block.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "plugins/module_folder.h"
#include "pow/found_block.h"
#include "pow/header_hash.h"
#include "pow/memhash.h"
#include "pow/u256.h"
#include "support/drovik_binary.h"
#include "support/fake_grpc_node.h"
#include "support/flooded_run.h"
#include "support/node_header.h"
#include "support/raw_http2_node.h"
#include "support/run_time.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/wire_records.h"

namespace drovik {
namespace {

using testing::lines_with;

using namespace std::chrono_literals;
using ::protowire::VecnodMessage;

// A synced node whose template about one hash in 512 meets.
testing::FakeGrpcNode::Responder easy_template_node() {
  auto header = testing::vector_header_h1();
  header.set_bits(0x1f7fffff);
  header.set_nonce(0);
  return testing::synced_node(pow::block_with_header(header));
}

TEST(GrpcBinary, MinesTheNodeTemplateUntilABlockArrives) {
  testing::FakeGrpcNode node;
  node.set_responder(easy_template_node());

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

// Under an address-space limit of 512 MiB (prlimit --as) the session mines
// until its block reaches the node, and one Ctrl-C ends the program with 0.
// The program reserved 2 GB (threads' stacks, malloc's arenas): under 512
// MiB gRPC could not start its threads and no call ever opened; under 1 GiB
// libprotobuf's first message ran out of memory where no exception can
// pass, aborting the program.
TEST(GrpcBinary, MinesUnderAnAddressLimitOf512MiB) {
  if (!testing::kAddressLimitsHold) GTEST_SKIP() << "a sanitizer's shadow memory";
  testing::FakeGrpcNode node;
  node.set_responder(easy_template_node());
  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend();
  auto child = platform::ChildProcess::spawn(
      testing::under_address_limit(
          512u << 20,
          {program.string(), "--cuda-disable", "--algo", "memhash", "--url",
           "grpc://127.0.0.1:" + std::to_string(node.port()), "--user", "ridaz:qpayaddress"}),
      test::backend_run_options());
  ASSERT_TRUE(child) << child.error().message;

  auto submitted = node.wait_for(
      [](const VecnodMessage& m) { return m.has_submit_block_request(); }, testing::kPatience);
  testing::record_address_space(child->id());
  auto out = testing::stop_child(*child, SIGINT);
  ASSERT_TRUE(submitted) << (out ? out->out + out->err : std::string());
  EXPECT_TRUE(testing::ended_with(0, out));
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

// drovik from `program` mining memhash on the node at `port`, its output in a
// log file the test reads while it runs.
class NodeRun {
 public:
  NodeRun(const std::filesystem::path& program, std::uint16_t port) {
    auto child = testing::spawn_logged(
        program,
        {"--cuda-disable", "--algo", "memhash", "--url", "grpc://127.0.0.1:" + std::to_string(port),
         "--user", "ridaz:qpayaddress"},
        log_file_, test::backend_run_options());
    if (child) {
      child_.emplace(std::move(*child));
    } else {
      ADD_FAILURE() << child.error().message;
    }
  }

  bool running() const { return child_.has_value(); }
  int pid() const { return child_->id(); }
  std::string output() const { return testing::strip_styles(testing::file_text(log_file_)); }
  bool logged(std::string_view text) const {
    return testing::eventually([&] { return output().find(text) != std::string::npos; });
  }
  // Whether `count` sessions have ended with an ERROR line: the program is
  // then in its pause before the next. A stop while a session starts its GPU
  // workers ends the program at once (130), so a clean stop waits for this.
  bool sessions_ended(std::size_t count) const {
    return testing::eventually([&] { return lines_with(output(), "[ERROR]") >= count; });
  }
  // One Ctrl-C; the output. The run must end by itself with exit code 0.
  std::string stop() {
    auto status = testing::stop_child(*child_, SIGINT);
    std::string out = output();
    if (status) {
      EXPECT_TRUE(testing::ended_with(0, status->status, out));
    } else {
      ADD_FAILURE() << status.error().message;
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path log_file_ = dir_ / "drovik.log";
  std::optional<platform::ChildProcess> child_;
};

// A node that answers every template request with `body` (kept by the
// caller), and the first request with it too when `also_first`, or else as
// a node does.
testing::FakeGrpcNode::Responder raw_templates(const std::string& body, bool also_first = false) {
  return [&body, also_first](const VecnodMessage& in) {
    std::vector<testing::NodeReply> out;
    if (in.has_get_info_request()) {
      if (also_first) {
        out.push_back(testing::RawBody{body});
      } else {
        VecnodMessage answer;
        answer.mutable_get_info_response();
        out.push_back(answer);
      }
    } else if (in.has_get_block_template_request()) {
      out.push_back(testing::RawBody{body});
    }
    return out;
  };
}

// Runs `run(i)` for each i below `count`, all at once, each on a thread of
// its own.
void run_overlapping(std::size_t count, const std::function<void(std::size_t)>& run) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(run, i);
  for (auto& t : threads) t.join();
}

// Answers no gRPC library sends, from a node or anything in its path: each
// ends the session with an ERROR line, the program connects again after its
// wait, and one Ctrl-C ends it cleanly. The library aborted the program on
// the first two; on the last two the session waited for ever, mining nothing.
// The runs overlap, each with a node of its own.
TEST(GrpcBinary, AnswersWithoutAStatusAreAnErrorLineAndAReconnect) {
  using Answer = testing::RawHttp2Node::Answer;
  // Whether the opening or the session meets the answer depends on timing,
  // and the line's start with it.
  const std::string no_status = R"(status: Unknown, message: \"No status received\"")";
  const std::string ended =
      R"(status: Unavailable, message: \"the node ended its stream without a status\"")";
  struct Row {
    const char* label;
    Answer answer;
    std::string line;
  };
  const Row rows[] = {
      {"trailers without a status", Answer::TrailersWithoutStatus, no_status},
      {"headers alone without a status", Answer::HeadersOnlyWithoutStatus, no_status},
      {"message cut by the end of the stream", Answer::CutMessage, ended},
      {"empty end of the stream", Answer::EmptyEndOfStream, ended},
  };
  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend();
  struct Result {
    bool reconnected = false;
    std::string output;
  };
  std::vector<Result> results(std::size(rows));
  run_overlapping(std::size(rows), [&](std::size_t i) {
    testing::RawHttp2Node node(rows[i].answer);
    NodeRun run(program, node.port());
    if (!run.running()) return;
    results[i].reconnected = run.sessions_ended(2) && node.accepted() >= 2;
    results[i].output = run.stop();
  });
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].label);
    const std::string& out = results[i].output;
    EXPECT_TRUE(results[i].reconnected) << out;
    // One line per session that met the answer, and no other.
    EXPECT_GE(lines_with(out, rows[i].line), 2u) << out;
    EXPECT_EQ(lines_with(out, rows[i].line), lines_with(out, "[ERROR]")) << out;
    EXPECT_GE(lines_with(out, "Client connection closed, attempting to reconnect"), 1u) << out;
  }
}

// `templates`' answers, and after each message `notify` picks a new
// template notification, which makes the session ask again.
testing::FakeGrpcNode::Responder notifying(testing::FakeGrpcNode::Responder templates,
                                           std::function<bool(const VecnodMessage&)> notify) {
  return [templates = std::move(templates), notify = std::move(notify)](const VecnodMessage& in) {
    auto replies = templates(in);
    if (notify(in)) {
      VecnodMessage notification;
      notification.mutable_new_block_template_notification();
      replies.push_back(notification);
    }
    return replies;
  };
}

// A node that flips out of and back into sync with every template for a
// burst, then stays synced on a template no hash meets: past the first few
// "Node is not synced" lines the flips are counted, and the count is
// written once it is due while the program mines on, without another flip or
// the miner's close. The dev fee session's templates stay synced.
TEST(GrpcBinary, TheCountOfANodeFlippingItsSyncIsWrittenWhenDue) {
  auto header = testing::vector_header_h1();
  header.set_bits(0x03000001);  // target 1: no block comes in between
  header.set_nonce(0);
  constexpr int kFlips = 40;
  constexpr std::string_view kUser = "ridaz:qpayaddress";
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto templates = testing::node_with_templates([header, answers, kUser](const std::string& to) {
    auto next = header;
    if (to != kUser) return testing::template_response(pow::block_with_header(next), true);
    const int n = ++*answers;
    next.set_timestamp(header.timestamp() + n);
    if (n <= 2 * kFlips && n % 2 == 0) return testing::template_response(std::nullopt, false);
    return testing::template_response(pow::block_with_header(next), true);
  });
  testing::FakeGrpcNode node;
  node.set_responder(notifying(templates, [answers, kUser](const VecnodMessage& in) {
    return in.has_get_block_template_request() &&
           in.get_block_template_request().pay_address() == kUser && answers->load() < 2 * kFlips;
  }));
  test::ModuleFolder folder;
  NodeRun run(folder.add_drovik_with_cpu_backend(), node.port());
  ASSERT_TRUE(run.running());
  constexpr std::string_view kCounted = "Node is not synced: ";
  const bool counted = testing::eventually_progressing(
      [&] { return run.output().find(kCounted) != std::string::npos; },
      [&] { return static_cast<std::uint64_t>(answers->load()); });
  const std::string out = run.stop();
  ASSERT_TRUE(counted) << out;
  EXPECT_GE(answers->load(), 2 * kFlips);
  const auto count_at = out.find(kCounted);
  EXPECT_EQ(std::string::npos, out.substr(0, count_at).find("Closing miner")) << out;
  EXPECT_EQ(5u, lines_with(out.substr(0, count_at),
                           "Node is not synced, skipping current template")) << out;
  EXPECT_EQ(1u, lines_with(out, kCounted)) << out;
}

// A node that takes every block of an easy template and answers each with a
// newer one, for a burst, then sends only a template no hash meets: past the
// first few "Block found" lines of the burst the blocks are counted, and the
// count is written once it is due while the program mines on, without
// another block or the miner's close.
TEST(GrpcBinary, TheCountOfABurstOfBlocksIsWrittenWhenDue) {
  auto header = testing::vector_header_h1();
  header.set_bits(0x1f7fffff);  // about one hash in 512 meets it
  header.set_nonce(0);
  constexpr int kBurst = 20;
  auto submits = std::make_shared<std::atomic<int>>(0);
  auto templates = testing::node_with_templates([header, submits](const std::string&) {
    auto next = header;
    next.set_timestamp(header.timestamp() + submits->load() + 1);
    if (submits->load() >= kBurst) next.set_bits(0x03000001);  // target 1
    return testing::template_response(pow::block_with_header(next), true);
  });
  testing::FakeGrpcNode node;
  node.set_responder(notifying(templates, [submits](const VecnodMessage& in) {
    return in.has_submit_block_request() && ++*submits < kBurst;
  }));
  test::ModuleFolder folder;
  NodeRun run(folder.add_drovik_with_cpu_backend(), node.port());
  ASSERT_TRUE(run.running());
  // Each block is progress: only a run that stood still for the patience
  // gives up.
  const bool counted = testing::eventually_progressing(
      [&] { return run.output().find("Blocks found: ") != std::string::npos; },
      [&] { return static_cast<std::uint64_t>(submits->load()); });
  const std::string out = run.stop();
  ASSERT_TRUE(counted) << out;
  EXPECT_GE(submits->load(), kBurst);
  const auto count_at = out.find("Blocks found: ");
  EXPECT_EQ(std::string::npos, out.substr(0, count_at).find("Closing miner")) << out;
  EXPECT_GE(lines_with(out.substr(0, count_at), "Block found: "), pow::kFoundLinesPerPeriod) << out;
}

// Templates of two million empty elements, each about 4 MB, under the 4 MiB
// message limit: every element became an object of 100-200 bytes, and the
// program grew by gigabytes with no line while it mined on. Each is refused
// with one line naming its bound, and the program connects again, stays
// small and ends cleanly on Ctrl-C. The runs overlap, each with a node of its
// own.
TEST(GrpcBinary, TemplatesOfMillionsOfEmptyElementsAreRefusedWithALine) {
  using namespace std::string_literals;
  using testing::delimited;
  using testing::repeated;
  constexpr std::size_t kElements = 2'000'000;
  const auto template_of = [](const std::string& block) {
    return delimited("\xF2\x3E"s, delimited("\x1A"s, block));  // GetBlockTemplateResponse.block
  };
  struct Row {
    const char* label;
    std::string body;
    std::string bound;
  };
  const Row rows[] = {
      {"transactions", template_of(repeated("\x12\x00"s, kElements)),
       "RpcBlock.transactions: GetBlockTemplateResponseMessage.block: VecnodMessage.payload: "
       "more than 10000 elements"},
      {"header parents", template_of(delimited("\x0A"s, repeated("\x62\x00"s, kElements))),
       "RpcBlockHeader.parents: RpcBlock.header: GetBlockTemplateResponseMessage.block: "
       "VecnodMessage.payload: more than 256 elements"},
      {"inputs", template_of(delimited("\x12"s, repeated("\x12\x00"s, kElements))),
       "RpcTransaction.inputs: RpcBlock.transactions: GetBlockTemplateResponseMessage.block: "
       "VecnodMessage.payload: more than 25000 elements"},
      {"unknown fields under the block", template_of(repeated("\x78\x00"s, kElements)),
       "GetBlockTemplateResponseMessage.block: VecnodMessage.payload: more than 4096 unknown "
       "fields"},
  };
  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend();
  struct Result {
    bool reconnected = false;
    std::optional<std::uint64_t> peak_kb;
    std::string output;
  };
  std::vector<Result> results(std::size(rows));
  run_overlapping(std::size(rows), [&](std::size_t i) {
    testing::FakeGrpcNode node;
    node.set_responder(raw_templates(rows[i].body));
    NodeRun run(program, node.port());
    if (!run.running()) return;
    // Every session of a turn (the user's, the dev fee's) opens a call of
    // its own: a call after the first turn's is a reconnect.
    const bool refused = run.logged(rows[i].bound);
    const int first_turn = node.calls();
    results[i].reconnected = refused && run.sessions_ended(2) && node.calls() > first_turn;
    results[i].peak_kb = testing::peak_rss_kb(run.pid());
    results[i].output = run.stop();
  });
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].label);
    const std::string& out = results[i].output;
    EXPECT_TRUE(results[i].reconnected) << out;
    EXPECT_GE(lines_with(out, rows[i].bound), 1u) << out;
    // Each line naming the bound is an ERROR (the user's session) or a WARN
    // (the dev fee session, dropped on its own).
    EXPECT_EQ(lines_with(out, rows[i].bound),
              lines_with(out, "[ERROR]") + lines_with(out, "[WARN]"))
        << out;
    ASSERT_TRUE(results[i].peak_kb);
    if (!testing::kAddressSanitizer) {
      EXPECT_LT(*results[i].peak_kb, 200u * 1024)
          << "peak resident memory " << *results[i].peak_kb << " kB";
    }
  }
}

// A node message 63 bytes over the 4 MiB bound, as the answer to the first
// request and to a template request: the session ends at once with an ERROR
// line naming the bound (the dev fee session's is a WARN line).
TEST(GrpcBinary, AMessageJustOverTheBoundIsALineNamingTheBound) {
  const std::string body(4194304 + 63, '\0');
  const std::string line =
      "Error, decoded message length too large: found 4194367 bytes, the limit is: 4194304 "
      "bytes";
  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend();
  for (const bool first_answer : {true, false}) {
    SCOPED_TRACE(first_answer ? "the first answer" : "a template");
    testing::FakeGrpcNode node;
    node.set_responder(raw_templates(body, first_answer));
    NodeRun run(program, node.port());
    ASSERT_TRUE(run.running());
    const bool refused = run.logged(line);
    const std::string out = run.stop();
    EXPECT_TRUE(refused) << out;
    for (const auto& error : testing::lines_holding(out, "[ERROR]"))
      EXPECT_NE(std::string::npos, error.find(line)) << error;
  }
}

// A node whose template is 4 MB (within the 4 MiB message bound), new at
// every answer, whose bits every hash meets, and that answers each block
// with a new template: each block found shares its template's block until
// its submission is written. The program stays within the resident memory
// bound, its blocks reach the node whole, and one SIGINT ends it with 0;
// under an address-space limit of 512 MiB as well.
class GrpcBinaryLargeTemplates : public ::testing::TestWithParam<std::optional<std::uint64_t>> {};

TEST_P(GrpcBinaryLargeTemplates, EveryHashABlockStaysSmallAndEndsCleanly) {
  const auto address_space = GetParam();
  if (address_space && !testing::kAddressLimitsHold)
    GTEST_SKIP() << "a sanitizer's shadow memory";
  constexpr int kTransactions = 100;
  constexpr std::size_t kPayload = 41'000;
  testing::FloodCounts counts;
  testing::FakeGrpcNode node;
  node.keep_submitted_transactions(false);
  const auto templates = testing::node_with_templates([&](const std::string&) {
    auto header = testing::vector_header_h1();
    header.set_bits(0x207fffff);  // every hash meets it
    header.set_timestamp(header.timestamp() + ++counts.templates);
    auto block = pow::block_with_header(header);
    for (int i = 0; i < kTransactions; ++i)
      block.add_transactions()->set_payload(std::string(kPayload, 'a'));
    return testing::template_response(block, true);
  });
  // Each block is answered with a new template.
  node.set_responder([&](const VecnodMessage& in) -> std::vector<testing::NodeReply> {
    if (!in.has_submit_block_request()) return templates(in);
    const auto& submitted = in.submit_block_request().block();
    const bool whole = submitted.transactions_size() == kTransactions &&
                       submitted.transactions(kTransactions - 1).payload().size() == kPayload;
    ++(whole ? counts.blocks : counts.cut_blocks);
    VecnodMessage answer;
    answer.mutable_submit_block_response();
    VecnodMessage next;
    next.mutable_new_block_template_notification();
    return {answer, next};
  });

  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend();
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto child = testing::spawn_limited(
      program,
      {"--cuda-disable", "--algo", "memhash", "--url",
       "grpc://127.0.0.1:" + std::to_string(node.port()), "--user", "ridaz:qpayaddress"},
      log_file, test::backend_run_options(), address_space);
  ASSERT_TRUE(child) << child.error().message;
  testing::expect_flood_handled(*child, log_file, counts, 8, 8);
}

INSTANTIATE_TEST_SUITE_P(Limits, GrpcBinaryLargeTemplates,
                         ::testing::Values(std::nullopt, std::uint64_t{512} << 20),
                         [](const ::testing::TestParamInfo<std::optional<std::uint64_t>>& info) {
                           return std::string(info.param ? "AddressSpaceOf512MiB" : "NoLimit");
                         });

}  // namespace
}  // namespace drovik

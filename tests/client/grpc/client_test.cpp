#include "client/grpc/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <set>

#include "common/text.h"
#include "miner/intake.h"
#include "miner/miner.h"
#include "pow/found_block.h"
#include "pow/header_hash.h"
#include "pow/hoohash.h"
#include "support/capture_logger.h"
#include "support/fake_grpc_node.h"
#include "support/node_header.h"
#include "support/published_job.h"
#include "support/raw_http2_node.h"
#include "support/run_task.h"
#include "support/run_time.h"
#include "support/tcp_keepalive_probe.h"

namespace drovik::client::grpc {
namespace {

namespace asio = boost::asio;
using ::protowire::VecnodMessage;
using testing::FakeGrpcNode;
using testing::NodeReply;
using testing::run_task;
using namespace std::chrono_literals;

pow::RpcBlock node_block() {
  return pow::block_with_header(testing::vector_header_h1());
}

VecnodMessage payload_of(VecnodMessage::PayloadCase which) {
  VecnodMessage m;
  const auto* field = VecnodMessage::descriptor()->FindFieldByNumber(which);
  m.GetReflection()->MutableMessage(&m, field);
  return m;
}

struct Recorded {
  std::vector<int> modes;
  std::vector<double> difficulties;
  int accepted = 0;
  std::vector<std::string> finders;  // the label of each counted block
};

struct GrpcFixture : ::testing::Test {
  GrpcFixture() {
    miner::MinerConfig config;
    config.start_watchdog = [](const miner::WatchdogInputs&) { return miner::WatchdogHandle{}; };
    miner.emplace(miner::create_miner(make_channel<pow::MiningBlock>(1).first, std::move(config)));
    receiver.emplace(miner->command_cell.new_receiver());
    receiver->check();  // the initial Pause
  }
  ~GrpcFixture() override {
    client.reset();
    // gRPC's threads complete our waits on this io_context until the call is gone.
    EXPECT_TRUE(testing::run_io_until(io, [] { return live_node_calls() == 0; }));
    io.restart();
    io.run_for(10ms);
  }

  GrpcClientOptions options() {
    GrpcClientOptions o;
    o.listen_interval = 1ms;
    o.stream.connect_timeout = connect_timeout;
    o.stream.header_timeout = header_timeout;
    o.network_now = [this] { return now; };
    o.stats.set_mining_mode = [this](std::uint8_t m) { recorded.modes.push_back(m); };
    o.stats.set_pool_difficulty = [this](double d) { recorded.difficulties.push_back(d); };
    o.stats.record_found_share = [this](std::string_view label) {
      ++recorded.accepted;
      recorded.finders.emplace_back(label);
    };
    o.pending_blocks = pending;
    o.answer_wait = answer_wait;
    return o;
  }

  Expected<std::unique_ptr<GrpcClient>> connect(std::string url, bool mine_when_not_synced = false,
                                                bool devfee = false) {
    auto result = run_task(io, connect_grpc_client(url, "vecnod:qpay", counter,
                                                   mine_when_not_synced, devfee, options()));
    if (!result) return Error{"connect timed out"};
    return std::move(*result);
  }

  void connect_ok(bool mine_when_not_synced = false, bool devfee = false) {
    auto c = connect(node.url(), mine_when_not_synced, devfee);
    ASSERT_TRUE(c) << c.error().message;
    client = std::move(*c);
  }

  // Runs receive steps until `done` holds or a step fails; the failure, if any.
  std::optional<Error> step_until(const std::function<bool()>& done,
                                  std::chrono::milliseconds limit = drovik::testing::kPatience) {
    auto result = run_task(
        io,
        [&]() -> asio::awaitable<Status> {
          while (!done()) {
            auto step = co_await client->listen_receive(*miner, true);
            if (!step) co_return step;
            co_await testing::sleep_for(1ms);
          }
          co_return ok_status();
        }(),
        limit);
    if (!result) return Error{"steps timed out"};
    if (!*result) return result->error();
    return std::nullopt;
  }

  // Runs the io_context (which writes to the node) until `cond` holds.
  bool run_until(const std::function<bool()>& cond,
                 std::chrono::milliseconds limit = drovik::testing::kPatience) {
    return testing::run_io_until(io, cond, limit);
  }

  // The records of the commands published since the last look: a NewWork's
  // block, or null for a Pause.
  std::vector<std::shared_ptr<const pow::MiningBlock>> handed_over() {
    std::vector<std::shared_ptr<const pow::MiningBlock>> records;
    for (auto got = receiver->check();
         got.status == miner::WorkerCommandReceiver::CheckStatus::Command;
         got = receiver->check()) {
      const auto* work = std::get_if<miner::NewWork>(&*got.command);
      records.push_back(work ? work->state->block : nullptr);
    }
    return records;
  }

  int publications() {
    int n = 0;
    while (receiver->check().status == miner::WorkerCommandReceiver::CheckStatus::Command) ++n;
    return n;
  }

  // The nonces of the blocks submitted on the `call`-th call.
  std::vector<std::uint64_t> submitted_nonces(int call) const {
    std::vector<std::uint64_t> nonces;
    for (const auto& m : node.received_on(call))
      if (m.has_submit_block_request())
        nonces.push_back(m.submit_block_request().block().header().nonce());
    return nonces;
  }

  testing::CaptureLogger logger;
  asio::io_context io;
  FakeGrpcNode node;
  JobCounter counter = std::make_shared<std::atomic<std::uint16_t>>(9999);
  Recorded recorded;
  // The connect's and the response headers' limits; a case that waits one
  // out sets it short.
  std::chrono::milliseconds connect_timeout = drovik::testing::kPatience;
  std::chrono::milliseconds header_timeout = drovik::testing::kPatience;
  // The clock of the node's silence, moved by hand (the session's task runs
  // on this thread).
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  std::optional<miner::Miner> miner;
  std::optional<miner::WorkerCommandReceiver> receiver;
  std::shared_ptr<PendingBlocks> pending;  // null: none kept
  std::chrono::steady_clock::duration answer_wait = GrpcClientOptions{}.answer_wait;
  std::unique_ptr<GrpcClient> client;
};

TEST_F(GrpcFixture, GreetingThenNotificationAndTemplateRequest) {
  node.set_responder(testing::synced_node(node_block()));
  connect_ok();
  EXPECT_EQ(std::vector<int>{kMiningModeNode}, recorded.modes);
  ASSERT_FALSE(step_until([&] { return client->template_answered(); }));
  const auto got = node.received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(VecnodMessage::kGetInfoRequest, got[0].payload_case());
  EXPECT_EQ(VecnodMessage::kNotifyNewBlockTemplateRequest, got[1].payload_case());
  ASSERT_EQ(VecnodMessage::kGetBlockTemplateRequest, got[2].payload_case());
  EXPECT_EQ("vecnod:qpay", got[2].get_block_template_request().pay_address());
  EXPECT_EQ("1.0.91", got[2].get_block_template_request().extra_data());
  EXPECT_EQ(0, counter->load());  // 9999 wraps to 0
  EXPECT_TRUE(
      logger.contains(log::Level::Info, "Registered for new template notifications for miner"));
}

struct TemplateCase {
  const char* name;
  bool has_block;
  bool synced;
  bool mine_when_not_synced;
  const char* error;     // nullptr: none
  bool expect_template;  // stored and handed over
  bool expect_answered;
  const char* failure;     // the step's error, nullptr: none
  const char* error_line;  // an ERROR line, nullptr: none
};

class TemplateTable : public GrpcFixture, public ::testing::WithParamInterface<TemplateCase> {};

TEST_P(TemplateTable, StateHandOverAndLines) {
  const auto& c = GetParam();
  node.set_responder([&c](const VecnodMessage& in) -> std::vector<NodeReply> {
    if (in.payload_case() != VecnodMessage::kGetBlockTemplateRequest) return {};
    return {testing::template_response(
        c.has_block ? std::optional(node_block()) : std::nullopt, c.synced,
        c.error ? std::optional<std::string>(c.error) : std::nullopt)};
  });
  connect_ok(c.mine_when_not_synced);
  ASSERT_TRUE(node.push({payload_of(VecnodMessage::kGetInfoResponse)}));
  auto failure = step_until([&] {
    return client->template_answered() ||
           logger.contains(log::Level::Error, "No block and No Error!");
  });
  if (c.failure) {
    ASSERT_TRUE(failure);
    EXPECT_EQ(c.failure, failure->message);
  } else {
    EXPECT_FALSE(failure) << (failure ? failure->message : "");
  }
  EXPECT_EQ(c.expect_template, (client->current_template() != nullptr));
  EXPECT_EQ(c.expect_answered, client->template_answered());
  if (c.error_line) {
    EXPECT_TRUE(logger.contains(log::Level::Error, c.error_line));
  }
  // Handed over: NewWork for a template, Pause for the not-synced state. The
  // workers share the client's one record of the template, no copy.
  const auto handed = handed_over();
  ASSERT_EQ(c.expect_answered ? 1u : 0u, handed.size());
  if (c.expect_answered) {
    EXPECT_EQ(client->current_template(), handed[0]);
  }
  if (c.expect_template) {
    EXPECT_TRUE(logger.contains(log::Level::Info, "Network difficulty is "));
    ASSERT_EQ(1u, recorded.difficulties.size());
    EXPECT_EQ(pow::compact_bits_to_difficulty(0x1e7fffff), recorded.difficulties[0]);
  } else {
    EXPECT_TRUE(recorded.difficulties.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grpc, TemplateTable,
    ::testing::Values(
        TemplateCase{"Synced", true, true, false, nullptr, true, true, nullptr, nullptr},
        TemplateCase{"NotSynced", true, false, false, nullptr, false, true, nullptr, nullptr},
        TemplateCase{"MineWhenNotSynced", true, false, true, nullptr, true, true, nullptr, nullptr},
        TemplateCase{"NoBlockNotSynced", false, false, false, nullptr, false, true, nullptr,
                     nullptr},
        TemplateCase{"NoBlockNoError", false, true, false, nullptr, false, false, nullptr,
                     "No block and No Error!"},
        TemplateCase{"Error", true, true, false, "busy\n", false, false,
                     "GetTemplate returned with an error: RpcError { message: \"busy\\n\" }",
                     nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GrpcFixture, StartupSyncHandsThreeWaitingMessagesOverOnce) {
  connect_ok();
  ASSERT_TRUE(node.push({payload_of(VecnodMessage::kNotifyNewBlockTemplateResponse),
                         testing::template_response(node_block(), true),
                         payload_of(VecnodMessage::kNewBlockTemplateNotification)}));
  ASSERT_TRUE(run_until([&] { return !node.received().empty(); }));
  // All three are waiting now: written, and read off the connection.
  ASSERT_TRUE(testing::eventually(
      [&] { return node.all_sent() && drovik::test::tcp_all_read_by_client(node.port()); }));
  auto synced = run_task(io, client->startup_sync(*miner));
  ASSERT_TRUE(synced && *synced);
  EXPECT_TRUE(client->current_template());
  EXPECT_EQ(1, publications());
  // The notification asked for a template once more.
  EXPECT_TRUE(run_until([&] {
    return node
        .wait_for([](const VecnodMessage& m) { return m.has_get_block_template_request(); }, 0ms)
        .has_value();
  }));
  // Published when the template came and once more at the step's end.
  EXPECT_EQ(2u, recorded.difficulties.size());
}

TEST_F(GrpcFixture, StartupSyncBeforeAnyAnswerHandsNothingOver) {
  node.set_mode(FakeGrpcNode::Mode::Answer);
  connect_ok();
  auto synced = run_task(io, client->startup_sync(*miner));
  ASSERT_TRUE(synced && *synced);
  EXPECT_EQ(0, publications());
}

TEST_F(GrpcFixture, InvalidUriLeavesMiningModeAndRefusedCallSetsIt) {
  auto bad = connect("http://ho st:1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(recorded.modes.empty());

  node.set_mode(FakeGrpcNode::Mode::Unimplemented);
  auto refused = connect(node.url());
  ASSERT_FALSE(refused);
  EXPECT_EQ("status: Unimplemented, message: \"unknown method\"", refused.error().message);
  EXPECT_EQ(std::vector<int>{kMiningModeNode}, recorded.modes);
}

TEST_F(GrpcFixture, NoNodeFailsAtOnce) {
  int port;
  {
    FakeGrpcNode gone;
    port = gone.port();
  }
  // At once: a connect that waited for its limit would meet the patience first.
  connect_timeout = 10 * drovik::testing::kPatience;
  auto failed = connect("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(failed);
  EXPECT_NE(std::string::npos, failed.error().message.find("Unavailable"))
      << failed.error().message;
  EXPECT_TRUE(recorded.modes.empty());
}

TEST_F(GrpcFixture, SilentNodeTimesOutWaitingForHeaders) {
  node.set_mode(FakeGrpcNode::Mode::Silent);
  header_timeout = 2s;
  auto silent = connect(node.url());
  ASSERT_FALSE(silent);
  EXPECT_EQ(fmt::format("gRPC response headers from 127.0.0.1:{} timed out after 2 s", node.port()),
            silent.error().message);
}

// A node that falls silent with its stream open: it is asked for a template
// once it has sent nothing for a while, and a node that still sends nothing
// ends the session at the silence limit, so that the loop reconnects. On a
// clock the test moves.
TEST_F(GrpcFixture, ASilentNodeIsAskedForATemplateAndThenLeft) {
  auto templates_sent = std::make_shared<std::atomic<int>>(0);
  node.set_responder(testing::node_with_templates([templates_sent](const std::string&) {
    auto header = testing::vector_header_h1();
    header.set_timestamp(header.timestamp() + ++*templates_sent);
    return testing::template_response(pow::block_with_header(header), true);
  }));
  const auto template_requests = [this] {
    std::size_t n = 0;
    for (const auto& m : node.received()) n += m.has_get_block_template_request();
    return n;
  };
  // The template the session holds, by its answer's number.
  const auto held = [this] {
    if (!client->current_template()) return std::int64_t{0};
    return std::get<pow::Template>(*client->current_template()).block->header().timestamp() -
           testing::vector_header_h1().timestamp();
  };
  connect_ok();
  ASSERT_FALSE(step_until([&] { return held() == 1; }));
  ASSERT_EQ(1u, template_requests());

  // A node that answers the request is alive: the session goes on.
  now += 30s;
  ASSERT_FALSE(step_until([&] { return held() == 2; }));
  EXPECT_EQ(2u, template_requests());

  node.set_responder([](const VecnodMessage&) { return std::vector<NodeReply>{}; });
  now += 29s;
  ASSERT_FALSE(step_until([&] { return true; }));
  EXPECT_EQ(2u, template_requests());
  now += 1s;
  ASSERT_FALSE(step_until([&] { return template_requests() == 3; }));
  now += 89s;
  ASSERT_FALSE(step_until([&] { return true; }));
  now += 1s;
  auto failure = step_until([] { return false; });
  ASSERT_TRUE(failure);
  EXPECT_EQ("gRPC node sent nothing for 120 s", failure->message);
}

// The same limit on a stream whose node sent its response headers and then
// nothing at all.
TEST_F(GrpcFixture, AStreamSilentFromTheStartEndsAtTheSilenceLimit) {
  testing::RawHttp2Node silent(testing::RawHttp2Node::Answer::HeadersThenSilence);
  auto c = connect(silent.url());
  ASSERT_TRUE(c) << c.error().message;
  client = std::move(*c);
  now += 119s;
  ASSERT_FALSE(step_until([&] { return true; }));
  now += 1s;
  auto failure = step_until([] { return false; });
  ASSERT_TRUE(failure);
  EXPECT_EQ("gRPC node sent nothing for 120 s", failure->message);
}

struct EndCase {
  const char* name;
  std::vector<NodeReply> replies;
  std::string error;
};

class StreamEnds : public GrpcFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamEnds, MessagesBeforeTheEndAreHandledFirst) {
  connect_ok();
  std::vector<NodeReply> replies{testing::template_response(node_block(), true)};
  for (const auto& r : GetParam().replies) replies.push_back(r);
  ASSERT_TRUE(node.push(replies));
  auto failure = step_until([] { return false; });
  ASSERT_TRUE(failure);
  EXPECT_EQ(GetParam().error, failure->message);
  EXPECT_TRUE(client->current_template());
}

INSTANTIATE_TEST_SUITE_P(
    Grpc, StreamEnds,
    ::testing::Values(
        EndCase{"NormalEnd", {testing::FinishCall{::grpc::Status::OK}}, "ridaz stream closed"},
        EndCase{"ErrorStatus",
                {testing::FinishCall{::grpc::Status(::grpc::StatusCode::INTERNAL, "gone")}},
                "status: Internal, message: \"gone\""},
        EndCase{"Garbled",
                {testing::RawBody{"\xff\xff\xff\xff"}},
                "status: Internal, message: \"failed to decode Protobuf message: invalid varint\""},
        EndCase{"FiveMegabytes",
                {testing::RawBody{std::string(5000000, '\0')}},
                "status: OutOfRange, message: \"Error, decoded message length too large: found "
                "5000000 bytes, the limit is: 4194304 bytes\""},
        EndCase{"JustOverTheBound",
                {testing::RawBody{std::string(4194304 + 63, '\0')}},
                "status: OutOfRange, message: \"Error, decoded message length too large: found "
                "4194367 bytes, the limit is: 4194304 bytes\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GrpcFixture, PayloadlessMessageIsSkippedWithAWarning) {
  connect_ok();
  ASSERT_TRUE(node.push({VecnodMessage{}, testing::template_response(node_block(), true)}));
  ASSERT_FALSE(step_until([&] { return client->template_answered(); }));
  EXPECT_TRUE(logger.contains(log::Level::Warn, "ridaz message payload is empty"));
}

// The node's other answers: logged, or (a block answer with an error) the
// end of the stream's handling; the client never asked for them itself.
TEST_F(GrpcFixture, OtherNodeAnswers) {
  struct Case {
    const char* name;
    VecnodMessage message;
    std::optional<std::string> failure;
    log::Level level;
    std::string line;  // a prefix of the line logged at `level`
  };
  const auto with_error = [](VecnodMessage::PayloadCase which, const char* text) {
    VecnodMessage m = payload_of(which);
    const auto* field = VecnodMessage::descriptor()->FindFieldByNumber(which);
    auto* inner = m.GetReflection()->MutableMessage(&m, field);
    auto* error = static_cast<::protowire::RpcError*>(inner->GetReflection()->MutableMessage(
        inner, inner->GetDescriptor()->FindFieldByName("error")));
    error->set_message(text);
    return m;
  };
  VecnodMessage network;
  network.mutable_get_current_network_response()->set_current_network("mainnet");
  const std::string echo = "Authorization: Basic eDp5\r\nHost " + std::string(2000, 'x');
  const Case cases[] = {
      {"block answer", payload_of(VecnodMessage::kGetBlockResponse), std::nullopt, log::Level::Info,
       "Get block response: "},
      {"template registration refused",
       with_error(VecnodMessage::kNotifyNewBlockTemplateResponse, "not allowed"), std::nullopt,
       log::Level::Error,
       "Failed registering for new template notifications: RpcError { message: \"not allowed\" }"},
      // A node's error text is bounded and an echoed Authorization value
      // blanked. (A second refusal of a kind within 30 s is only counted.)
      {"block registration refused at length",
       with_error(VecnodMessage::kNotifyBlockAddedResponse, echo.c_str()), std::nullopt,
       log::Level::Error,
       "Failed registering for block notifications: RpcError { message: "
       "\"Authorization: ***\\r\\nHost " +
           std::string(464, 'x') + "\xE2\x80\xA6"},
      {"block registration", payload_of(VecnodMessage::kNotifyBlockAddedResponse), std::nullopt,
       log::Level::Info,
       "Registered for block notifications (upgrade your Vecnod for better experience)"},
      {"unknown", network, std::nullopt, log::Level::Info,
       "got unknown msg: GetCurrentNetworkResponse("},
      // Last: it ends the stream's handling.
      {"block answer with an error", with_error(VecnodMessage::kGetBlockResponse, "no such block"),
       "no such block", log::Level::Error, ""},
  };
  connect_ok();
  for (const auto& c : cases) {
    logger.clear();
    // A template answer behind it tells when the message was handled.
    ASSERT_TRUE(node.push({c.message, testing::template_response(node_block(), true)})) << c.name;
    recorded.difficulties.clear();
    auto failure = step_until([&] { return !recorded.difficulties.empty(); });
    if (c.failure) {
      ASSERT_TRUE(failure) << c.name;
      EXPECT_EQ(*c.failure, failure->message) << c.name;
      EXPECT_TRUE(recorded.difficulties.empty()) << c.name;  // the template behind it waits
      continue;
    }
    ASSERT_FALSE(failure) << c.name << ": " << failure->message;
    bool found = false;
    for (const auto& l : logger.lines()) {
      if (l.level == c.level && l.message.starts_with(c.line)) found = true;
    }
    EXPECT_TRUE(found) << c.name;
    if (c.name == std::string("unknown")) {
      EXPECT_TRUE(logger.contains(log::Level::Info, "mainnet")) << c.name;
    }
  }
}

// An error in the greeting's answer changes nothing: registration and a
// template request follow.
TEST_F(GrpcFixture, GreetingAnsweredWithAnErrorStillRegisters) {
  node.set_responder([](const VecnodMessage& in) -> std::vector<NodeReply> {
    if (!in.has_get_info_request()) return {};
    VecnodMessage out;
    out.mutable_get_info_response()->mutable_error()->set_message("not ready");
    return {out};
  });
  connect_ok();
  ASSERT_FALSE(step_until([&] { return node.received().size() >= 3; }));
  const auto got = node.received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(VecnodMessage::kGetInfoRequest, got[0].payload_case());
  EXPECT_EQ(VecnodMessage::kNotifyNewBlockTemplateRequest, got[1].payload_case());
  EXPECT_EQ(VecnodMessage::kGetBlockTemplateRequest, got[2].payload_case());
}

// A block still waiting for the submit task when the client goes is never
// submitted, and later sends into the channel fail.
TEST_F(GrpcFixture, DroppedClientSubmitsNoWaitingBlock) {
  connect_ok();
  auto sender = client->submit_sender();
  ASSERT_FALSE(sender.send(pow::Template{node_block(), false}));
  client.reset();
  run_until([] { return false; }, 300ms);
  for (const auto& m : node.received()) EXPECT_FALSE(m.has_submit_block_request());
  EXPECT_EQ(TrySendStatus::Closed,
            sender.try_send(pow::MiningBlock{pow::Template{node_block(), false}}).status);
}

TEST_F(GrpcFixture, FoundBlockIsForwardedWithoutHoohashProof) {
  connect_ok();
  auto found = node_block();
  found.mutable_header()->set_nonce(42);
  auto sender = client->submit_sender();
  ASSERT_FALSE(sender.send(pow::Template{found, false}));
  std::optional<VecnodMessage> submitted;
  ASSERT_TRUE(run_until([&] {
    submitted =
        node.wait_for([](const VecnodMessage& m) { return m.has_submit_block_request(); }, 0ms);
    return submitted.has_value();
  }));
  const auto& request = submitted->submit_block_request();
  EXPECT_FALSE(request.allow_non_daa_blocks());
  EXPECT_EQ("", request.pow_hash());
  EXPECT_EQ(42u, request.block().header().nonce());
}

// A block whose verdict never came (the stream broke right after it went out)
// waits for the node: the next session sends it again, on the block's
// parents and once more on other parents. A dev fee block waits only for the
// dev fee session.
TEST_F(GrpcFixture, ABlockWithoutAVerdictIsSentAgainByTheNextSessionOnItsParents) {
  pow::RpcBlock moved_on = node_block();
  moved_on.mutable_header()->mutable_parents(0)->set_parent_hashes(0, testing::repeat_hex("77"));
  const struct {
    const char* name;
    pow::RpcBlock back_with;
  } cases[] = {{"same parents", node_block()}, {"other parents", moved_on}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    pow::RpcBlock current = node_block();
    bool break_on_submit = true;
    const auto answer = testing::node_with_templates([&](const std::string&) {
      std::lock_guard lock(mutex);
      return testing::template_response(current, true);
    });
    node.set_responder([&, answer](const VecnodMessage& in) -> std::vector<NodeReply> {
      {
        std::lock_guard lock(mutex);
        if (in.has_submit_block_request() && std::exchange(break_on_submit, false))
          return {testing::FinishCall{::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "gone")}};
      }
      return answer(in);
    });
    pending = std::make_shared<PendingBlocks>();
    connect_ok();
    ASSERT_FALSE(step_until([&] { return client->current_template() != nullptr; }));
    auto found = node_block();
    found.mutable_header()->set_nonce(42);
    ASSERT_FALSE(client->submit_sender().send(pow::Template{found, false}));
    auto dev_found = node_block();
    dev_found.mutable_header()->set_nonce(43);
    pending->keep({pow::Template{dev_found, true}, template_parents(dev_found), "dev", ""}, now,
                  {"test", "block"}, "gone");
    ASSERT_TRUE(step_until([] { return false; }));  // the stream ends
    client.reset();
    EXPECT_EQ(2u, pending->size());

    {
      std::lock_guard lock(mutex);
      current = c.back_with;
    }
    connect_ok();
    ASSERT_FALSE(step_until([&] { return client->current_template() != nullptr; }));
    const int second = node.calls();
    // On other parents too: the node may have taken it and built on beyond
    // it. Here it takes it now.
    ASSERT_FALSE(step_until([&] { return recorded.accepted == 1; }));
    EXPECT_EQ(std::vector<std::uint64_t>{42}, submitted_nonces(second));
    // The dev fee block is no block of this session.
    EXPECT_EQ(1u, pending->size());
    client.reset();
    // The end of the run: the dev fee block is given up once the submit
    // task, which holds the store too, has ended.
    const std::weak_ptr<PendingBlocks> store = pending;
    pending.reset();
    ASSERT_TRUE(run_until([&] { return store.expired(); }));
    EXPECT_TRUE(
        logger.contains(log::Level::Warn, "dev given up: the run ended before the node answered"));
    recorded.accepted = 0;
    logger.clear();
  }
}

// A found block of the node's template, by its nonce.
pow::Template found_block(std::uint64_t nonce, bool devfee = false) {
  auto block = node_block();
  block.mutable_header()->set_nonce(nonce);
  pow::Template found{std::move(block), devfee};
  found.worker_label = "#1 Test GPU";
  return found;
}

VecnodMessage verdict(std::optional<std::string> error, ::protowire::RejectReason reason) {
  VecnodMessage out;
  auto* response = out.mutable_submit_block_response();
  response->set_reject_reason(reason);
  if (error) response->mutable_error()->set_message(*error);
  return out;
}

// Sessions with a store of blocks on a node whose templates build on `tip`
// and that answers each submission with `on_submit` (nothing: it never
// answers).
struct KeptBlocks : GrpcFixture {
  KeptBlocks() {
    pending = std::make_shared<PendingBlocks>();
    auto templates = testing::node_with_templates([this](const std::string&) {
      std::lock_guard lock(mutex);
      return testing::template_response(tip, true);
    });
    node.set_responder([this, templates](const VecnodMessage& in) -> std::vector<NodeReply> {
      if (!in.has_submit_block_request()) return templates(in);
      std::lock_guard lock(mutex);
      return on_submit ? on_submit(in) : std::vector<NodeReply>{};
    });
  }
  ~KeptBlocks() override { node.set_responder(nullptr); }

  void set_tip(pow::RpcBlock block) {
    std::lock_guard lock(mutex);
    tip = std::move(block);
  }
  void answer_submissions(std::vector<NodeReply> replies) {
    std::lock_guard lock(mutex);
    on_submit = [replies](const VecnodMessage&) { return replies; };
  }

  void connect_to_template() {
    connect_ok();
    ASSERT_FALSE(step_until([&] { return client->current_template() != nullptr; }));
  }

  // A session whose node takes `found` and ends the stream before its
  // answer: the block waits in the store.
  void cut_after(const pow::Template& found) {
    answer_submissions({testing::FinishCall{::grpc::Status::OK}});
    connect_to_template();
    ASSERT_FALSE(client->submit_sender().send(found));
    ASSERT_TRUE(step_until([] { return false; }));
    client.reset();
    ASSERT_EQ(1u, pending->size());
  }

  std::size_t lines_holding(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : logger.lines()) n += line.message.find(text) != std::string::npos;
    return n;
  }

  std::mutex mutex;
  pow::RpcBlock tip = node_block();
  std::function<std::vector<NodeReply>(const VecnodMessage&)> on_submit;
};

constexpr const char* kDuplicate =
    "Block rejected. Reason: ErrDuplicateBlock: block 5a already exists";

// The node's verdict on a block the store hands out again after a session
// ended before its answer: "already exists" means the first submission
// reached the node, so the block is found; any other refusal stays one. The
// same words to a block's first submission are a refusal. A block whose tip
// the node left meanwhile goes once more: unless the node has it, any
// answer gives it up with that answer in the line. The store forgets the
// block whatever the verdict.
struct SentAgainCase {
  const char* name;
  bool cut_before;  // the block's first submission lost its answer
  std::optional<std::string> error;
  ::protowire::RejectReason reason;
  bool counted;
  bool tip_left = false;  // the node's next tip builds on another block
};

class SentAgain : public KeptBlocks, public ::testing::WithParamInterface<SentAgainCase> {};

TEST_P(SentAgain, AlreadyExistsIsFoundOnlyForABlockWhoseAnswerWasLost) {
  const auto& c = GetParam();
  const auto found = found_block(42);
  if (c.cut_before) {
    ASSERT_NO_FATAL_FAILURE(cut_after(found));
  }
  if (c.tip_left) {
    auto moved = node_block();
    auto* parents = moved.mutable_header()->mutable_parents(0);
    parents->clear_parent_hashes();
    parents->add_parent_hashes(testing::repeat_hex("77"));
    set_tip(moved);
  }
  answer_submissions({verdict(c.error, c.reason)});
  connect_to_template();
  if (!c.cut_before) {
    ASSERT_FALSE(client->submit_sender().send(found));
  }
  ASSERT_FALSE(step_until([&] {
    return recorded.accepted > 0 || logger.contains(log::Level::Warn, "Failed submitting block") ||
           logger.contains(log::Level::Warn, "given up");
  }));
  EXPECT_EQ(std::vector<std::uint64_t>{42}, submitted_nonces(node.calls()));
  if (c.counted) {
    EXPECT_EQ(std::vector<std::string>{"#1 Test GPU"}, recorded.finders);
    EXPECT_EQ(0u, lines_holding("Failed submitting block"));
    EXPECT_EQ(0u, lines_holding("given up"));
  } else if (c.tip_left) {
    EXPECT_EQ(0, recorded.accepted);
    EXPECT_EQ(0u, lines_holding("Failed submitting block"));
    EXPECT_TRUE(logger.contains(log::Level::Warn,
                                "block " + found_block_id(found) +
                                    " given up: the node now builds on another block; sent once "
                                    "more, the node answered: RpcError { message: \"" +
                                    *c.error + "\" }"));
  } else {
    EXPECT_EQ(0, recorded.accepted);
    EXPECT_EQ(1u, lines_holding("Failed submitting block"));
  }
  EXPECT_FALSE(pending->answered(found_block_id(found)).sent_before);
  EXPECT_EQ(0u, pending->size());
}

INSTANTIATE_TEST_SUITE_P(
    Grpc, SentAgain,
    ::testing::Values(
        SentAgainCase{"AlreadyExists", true, kDuplicate, ::protowire::BlockInvalid, true},
        SentAgainCase{"AlreadyExistsInCapitals", true, "BLOCK ALREADY EXISTS", ::protowire::None,
                      true},
        SentAgainCase{"Accepted", true, std::nullopt, ::protowire::None, true},
        SentAgainCase{"OtherError", true, "bad pow", ::protowire::BlockInvalid, false},
        SentAgainCase{"Invalid", true, std::nullopt, ::protowire::BlockInvalid, false},
        SentAgainCase{"AlreadyExistsAtTheFirstSubmission", false, kDuplicate,
                      ::protowire::BlockInvalid, false},
        SentAgainCase{"TipLeftAlreadyExists", true, kDuplicate, ::protowire::BlockInvalid, true,
                      true},
        SentAgainCase{"TipLeftOtherError", true, "bad pow", ::protowire::BlockInvalid, false,
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

// The node's tip moved onto a kept block (its template names the block among
// its direct parents): the node has it, so it is found, once, and never sent
// again or given up. A dev fee block the tip builds on is no user's block.
TEST_F(KeptBlocks, ATemplateBuiltOnAKeptBlockCountsItOnce) {
  const auto found = found_block(42);
  ASSERT_NO_FATAL_FAILURE(cut_after(found));
  const auto devfee = found_block(43, true);
  const std::string devfee_id = found_block_id(devfee);
  pending->keep({devfee, template_parents(*devfee.block), devfee_id, devfee_id}, now,
                {"test", "block"}, "gone");
  auto moved = node_block();
  auto* parents = moved.mutable_header()->mutable_parents(0);
  parents->clear_parent_hashes();
  parents->add_parent_hashes(testing::repeat_hex("77"));
  parents->add_parent_hashes(found_block_id(found));
  parents->add_parent_hashes(devfee_id);
  set_tip(moved);
  answer_submissions({verdict(std::nullopt, ::protowire::None)});
  connect_to_template();
  EXPECT_EQ(std::vector<std::string>{"#1 Test GPU"}, recorded.finders);
  EXPECT_EQ(0u, pending->size());

  // A newer template on that tip counts nothing more.
  const auto seen = recorded.difficulties.size();
  ASSERT_TRUE(node.push({testing::template_response(moved, true)}));
  ASSERT_FALSE(step_until([&] { return recorded.difficulties.size() > seen; }));
  EXPECT_EQ(1, recorded.accepted);
  EXPECT_TRUE(submitted_nonces(node.calls()).empty());
  EXPECT_EQ(0u, lines_holding("given up"));
}

// A node that answers no submission: only the newest submissions keep their
// block for sending again; an older one still awaits its answer and is named
// at a stop, and only once its stream is gone without an answer is its
// block given up, with a line. An answer that comes late still counts it.
TEST_F(KeptBlocks, OnlyTheNewestUnansweredSubmissionsKeepTheirBlocks) {
  for (const bool late_answers : {true, false}) {
    SCOPED_TRACE(late_answers ? "answered late" : "never answered");
    pending = std::make_shared<PendingBlocks>();
    logger.clear();
    answer_wait = 0s;  // kept as the client goes
    connect_to_template();
    const int call = node.calls();
    constexpr std::size_t kSent = SubmitMarks::kKeptBlocks + 1;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kSent; ++i) {
      const auto found = found_block(100 + i);
      names.push_back("block " + found_block_id(found));
      ASSERT_FALSE(client->submit_sender().send(found));
      ASSERT_TRUE(run_until([&] { return submitted_nonces(call).size() == i + 1; }));
    }
    EXPECT_EQ(0u, lines_holding("given up"));
    EXPECT_EQ(names, pending->under_way());
    if (late_answers) {
      std::vector<NodeReply> verdicts(kSent, verdict(std::nullopt, ::protowire::None));
      ASSERT_TRUE(node.push_to(call, verdicts));
      ASSERT_FALSE(step_until([&] { return recorded.accepted == static_cast<int>(kSent); }));
      EXPECT_TRUE(pending->under_way().empty());
      client.reset();
      EXPECT_EQ(0u, pending->size());
      EXPECT_EQ(0u, lines_holding("given up"));
      continue;
    }
    client.reset();
    EXPECT_EQ(SubmitMarks::kKeptBlocks, pending->size());
    EXPECT_TRUE(pending->under_way().empty());
    EXPECT_EQ(1u, lines_holding("given up"));
    EXPECT_TRUE(logger.contains(
        log::Level::Warn, names[0] + " given up: no answer came on the node's stream, and with "
                                     "more than 4 submissions awaiting their answers no copy "
                                     "was kept"));
  }
}

// A client dropped while its submission awaits the node's answer (a stop, a
// session's end) leaves its stream open for it: an answer that comes then
// still counts the block; a store that closes first (the stop's wait is
// over) ends the wait, and the block is given up once, by the close.
TEST_F(KeptBlocks, ADroppedClientsSubmissionStillGetsItsAnswer) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "the store closes");
    pending = std::make_shared<PendingBlocks>();
    logger.clear();
    connect_to_template();
    const int call = node.calls();
    const auto found = found_block(42);
    const std::string name = "block " + found_block_id(found);
    ASSERT_FALSE(client->submit_sender().send(found));
    ASSERT_TRUE(run_until([&] { return submitted_nonces(call).size() == 1; }));
    client.reset();
    // The submit task ends; what awaits the answer lives on.
    ASSERT_TRUE(run_until([&] { return pending->submit_tasks() == 1; }));
    EXPECT_EQ(std::vector<std::string>{name}, pending->under_way());
    if (answered) {
      ASSERT_TRUE(node.push_to(call, {verdict(std::nullopt, ::protowire::None)}));
      ASSERT_TRUE(run_until([&] { return pending->submit_tasks() == 0; }));
      EXPECT_EQ(std::vector<std::string>{"#1 Test GPU"}, recorded.finders);
    } else {
      pending->close(now);
      ASSERT_TRUE(run_until([&] { return pending->submit_tasks() == 0; }));
      EXPECT_EQ(0, recorded.accepted);
      EXPECT_EQ(1u, lines_holding(name));
      EXPECT_TRUE(logger.contains(log::Level::Warn,
                                  name + " given up: the run ended before the node answered"));
    }
    EXPECT_TRUE(pending->under_way().empty());
    EXPECT_EQ(0u, pending->size());
    EXPECT_TRUE(run_until([] { return live_node_calls() == 0; }));
    recorded = {};
  }
}

// The stop closes the store while a submission waits for the node's answer:
// the close names it once, the submit task waits for it no longer, gives up
// every block it takes from then on without sending it, and lives until the
// client goes, so that the stop can wait for its end.
TEST_F(KeptBlocks, AfterTheStoresCloseTheSubmitTaskSendsNothingMore) {
  connect_to_template();
  EXPECT_EQ(1u, pending->submit_tasks());
  const auto waiting = found_block(42);
  const std::string waiting_name = "block " + found_block_id(waiting);
  ASSERT_FALSE(client->submit_sender().send(waiting));
  ASSERT_TRUE(run_until([&] { return submitted_nonces(1).size() == 1; }));
  EXPECT_EQ(std::vector<std::string>{waiting_name}, pending->under_way());

  pending->close(now);
  ASSERT_TRUE(run_until([&] { return pending->under_way().empty(); }));
  const auto late = found_block(43);
  const std::string late_line =
      "block " + found_block_id(late) + " given up: the run ended before the node took it";
  ASSERT_FALSE(client->submit_sender().send(late));
  ASSERT_TRUE(run_until([&] { return logger.contains(log::Level::Warn, late_line); }));
  EXPECT_EQ(1u, lines_holding(waiting_name));
  EXPECT_TRUE(logger.contains(log::Level::Warn,
                              waiting_name + " given up: the run ended before the node answered"));
  EXPECT_EQ(std::vector<std::uint64_t>{42}, submitted_nonces(1));
  EXPECT_EQ(1u, pending->submit_tasks());
  client.reset();
  EXPECT_TRUE(run_until([&] { return pending->submit_tasks() == 0; }));
}

// A block the miner's close left unsent waits in the store, also when it
// comes after its client is gone, and the next session on its parents sends
// it.
TEST_F(KeptBlocks, ABlockTheMinersCloseLeftUnsentIsSentByTheNextSession) {
  answer_submissions({verdict(std::nullopt, ::protowire::None)});
  connect_to_template();
  auto undelivered = client->undelivered_blocks();
  ASSERT_TRUE(undelivered);
  client.reset();
  undelivered(found_block(42));
  EXPECT_EQ(1u, pending->size());
  connect_to_template();
  ASSERT_FALSE(step_until([&] { return recorded.accepted == 1; }));
  EXPECT_EQ(std::vector<std::uint64_t>{42}, submitted_nonces(node.calls()));
  EXPECT_EQ(0u, lines_holding("not delivered"));
}

// Without a store such blocks are named, the first few in full and the rest
// counted in one line once nothing holds the function any more.
TEST_F(GrpcFixture, WithoutAStoreBlocksLeftUnsentAreNamedThenCounted) {
  connect_ok();
  auto undelivered = client->undelivered_blocks();
  ASSERT_TRUE(undelivered);
  client.reset();
  logger.clear();
  constexpr std::size_t kBlocks = pow::kFoundLinesPerPeriod + 2;
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const auto found = found_block(i);
    hashes.push_back(found_block_id(found));
    undelivered(found);
  }
  const auto warnings = [&] {
    std::vector<std::string> texts;
    for (const auto& line : logger.lines())
      if (line.level == log::Level::Warn) texts.push_back(line.message);
    return texts;
  };
  std::vector<std::string> named;
  for (std::size_t i = 0; i < pow::kFoundLinesPerPeriod; ++i)
    named.push_back("block " + hashes[i] + " not delivered: the session ended before it was sent");
  EXPECT_EQ(named, warnings());
  undelivered = nullptr;
  const auto lines = warnings();
  ASSERT_EQ(named.size() + 1, lines.size());
  EXPECT_TRUE(lines.back().starts_with("Blocks not delivered: 2 more in the last "))
      << lines.back();
  EXPECT_TRUE(lines.back().ends_with("; the last: " + hashes.back())) << lines.back();
}

TEST(GrpcSubmitRequest, HoohashProofIsTheHashOfTheFoundNonce) {
  auto block = pow::block_with_header(testing::vector_header_h1());
  const auto& header = block.header();
  const auto pre = pow::pre_pow_hash(header, pow::Algorithm::Hoohash);
  ASSERT_TRUE(pre);
  const auto hash = pow::hoohash_from_pre_pow_hash(*pre, header.timestamp(), header.nonce());
  auto request = submit_request_for(pow::Template{block, false}, true).submit_block_request();
  EXPECT_EQ(to_hex(hash.data(), hash.size()), request.pow_hash());
  EXPECT_FALSE(request.allow_non_daa_blocks());

  block.mutable_header()->set_timestamp(-1);
  EXPECT_EQ(
      "", submit_request_for(pow::Template{block, false}, true).submit_block_request().pow_hash());
}

struct VerdictCase {
  const char* name;
  bool devfee;
  std::optional<std::string> error;
  int reason;
  const char* warning;  // nullptr: accepted
  int counted;
};

class Verdicts : public GrpcFixture, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdicts, OnlyAnAcceptedUserBlockCounts) {
  const auto& c = GetParam();
  node.set_responder([&c](const VecnodMessage& in) -> std::vector<NodeReply> {
    if (!in.has_submit_block_request()) return {};
    VecnodMessage out;
    auto* r = out.mutable_submit_block_response();
    r->set_reject_reason(static_cast<::protowire::RejectReason>(c.reason));
    if (c.error) r->mutable_error()->set_message(*c.error);
    // A template behind the verdict tells when the verdict was handled.
    return {out, testing::template_response(node_block(), true)};
  });
  connect_ok(false, c.devfee);
  auto sender = client->submit_sender();
  pow::Template found{node_block(), c.devfee};
  found.worker_label = "#2 Test GPU";
  ASSERT_FALSE(sender.send(std::move(found)));
  ASSERT_FALSE(step_until([&] { return client->template_answered(); }));
  if (c.warning) {
    EXPECT_TRUE(logger.contains(log::Level::Warn, c.warning));
  } else {
    EXPECT_FALSE(logger.contains(log::Level::Warn, "Failed submitting block"));
  }
  EXPECT_EQ(c.counted, recorded.accepted);
  // Counted under the finder's whole label.
  EXPECT_EQ(std::vector<std::string>(c.counted, "#2 Test GPU"), recorded.finders);
}

INSTANTIATE_TEST_SUITE_P(
    Grpc, Verdicts,
    ::testing::Values(
        VerdictCase{"Accepted", false, std::nullopt, 0, nullptr, 1},
        VerdictCase{"AcceptedDevfee", true, std::nullopt, 0, nullptr, 0},
        VerdictCase{"Invalid", false, std::nullopt, 1, "Failed submitting block: BlockInvalid", 0},
        VerdictCase{"InIbd", false, std::nullopt, 2, "Failed submitting block: IsInIbd", 0},
        VerdictCase{"Error", false, "bad pow", 0,
                    "Failed submitting block: RpcError { message: \"bad pow\" }", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A node that refuses every block and sends empty messages and refusals of
// registrations never asked for beside: each line once in full, the rest
// counted in one line when the client goes.
TEST_F(GrpcFixture, RepeatedNodeLinesAreCountedNotRepeated) {
  constexpr int kBlocks = 5;
  std::atomic<int> submits{0};
  node.set_responder([&submits](const VecnodMessage& in) -> std::vector<NodeReply> {
    if (!in.has_submit_block_request()) return {};
    VecnodMessage refusal;
    refusal.mutable_submit_block_response()->set_reject_reason(::protowire::BlockInvalid);
    VecnodMessage template_registration;
    template_registration.mutable_notify_new_block_template_response()
        ->mutable_error()
        ->set_message("no templates");
    VecnodMessage block_registration;
    block_registration.mutable_notify_block_added_response()->mutable_error()->set_message(
        "no blocks");
    std::vector<NodeReply> replies = {refusal, VecnodMessage{}, template_registration,
                                      block_registration};
    // A template behind the last verdict tells when every verdict was handled.
    if (++submits == kBlocks) replies.push_back(testing::template_response(node_block(), true));
    return replies;
  });
  connect_ok();
  logger.clear();  // the fixture's miner has its own lines
  auto sender = client->submit_sender();
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_FALSE(sender.send(pow::Template{node_block(), false}));
    ASSERT_TRUE(run_until([&] { return submits == i + 1; }));  // room for the next
  }
  ASSERT_FALSE(step_until([&] { return client->template_answered(); }));
  // Each line with its level: "W " or "E ".
  const auto warns = [&] {
    std::vector<std::string> texts;
    for (const auto& line : logger.lines()) {
      if (line.level == log::Level::Warn) texts.push_back("W " + line.message);
      if (line.level == log::Level::Error) texts.push_back("E " + line.message);
    }
    return texts;
  };
  EXPECT_EQ(warns(),
            (std::vector<std::string>{
                "W Failed submitting block: BlockInvalid", "W ridaz message payload is empty",
                "E Failed registering for new template notifications: RpcError { message: \"no "
                "templates\" }",
                "E Failed registering for block notifications: RpcError { message: \"no blocks\" "
                "}"}));
  logger.clear();
  client.reset();
  const auto summaries = warns();
  ASSERT_EQ(4u, summaries.size());
  EXPECT_TRUE(summaries[0].starts_with("W Failed submitting blocks: 4 more in the last "))
      << summaries[0];
  EXPECT_TRUE(summaries[0].ends_with("s; the last: BlockInvalid")) << summaries[0];
  EXPECT_TRUE(
      summaries[1].starts_with("W ridaz messages with an empty payload: 4 more in the last "))
      << summaries[1];
  EXPECT_TRUE(summaries[2].starts_with(
      "E Failed registering for new template notifications: 4 more in the last "))
      << summaries[2];
  EXPECT_TRUE(summaries[2].ends_with("s; the last: RpcError { message: \"no templates\" }"))
      << summaries[2];
  EXPECT_TRUE(
      summaries[3].starts_with("E Failed registering for block notifications: 4 more in the last "))
      << summaries[3];
}

// A node repeating answers and messages that the client only tells of:
// each line once in full, the rest counted in one line when the client goes.
TEST_F(GrpcFixture, RepeatedNodeNoticesAreCountedNotRepeated) {
  constexpr int kRepeats = 50;
  VecnodMessage network;
  network.mutable_get_current_network_response()->set_current_network("mainnet");
  const VecnodMessage kinds[] = {payload_of(VecnodMessage::kNotifyNewBlockTemplateResponse),
                                 payload_of(VecnodMessage::kNotifyBlockAddedResponse),
                                 payload_of(VecnodMessage::kGetBlockResponse), network};
  std::vector<NodeReply> replies;
  for (int i = 0; i < kRepeats; ++i)
    replies.insert(replies.end(), std::begin(kinds), std::end(kinds));
  // A template behind them tells when every one was handled.
  replies.push_back(testing::template_response(node_block(), true));
  connect_ok();
  logger.clear();  // the fixture's miner has its own lines
  ASSERT_TRUE(node.push(std::move(replies)));
  ASSERT_FALSE(step_until([&] { return client->template_answered(); }));
  const auto infos = [&] {
    std::vector<std::string> texts;
    for (const auto& line : logger.lines()) {
      if (line.level == log::Level::Info && line.target == "drovik::client::grpc")
        texts.push_back(line.message);
    }
    logger.clear();
    return texts;
  };
  const auto shown = infos();
  ASSERT_EQ(5u, shown.size()) << ::testing::PrintToString(shown);
  EXPECT_EQ("Registered for new template notifications for miner", shown[0]);
  EXPECT_EQ("Registered for block notifications (upgrade your Vecnod for better experience)",
            shown[1]);
  EXPECT_TRUE(shown[2].starts_with("Get block response: ")) << shown[2];
  EXPECT_TRUE(shown[3].starts_with("got unknown msg: GetCurrentNetworkResponse(")) << shown[3];
  EXPECT_TRUE(shown[4].starts_with("Network difficulty is ")) << shown[4];
  client.reset();
  const auto counted = infos();
  ASSERT_EQ(4u, counted.size()) << ::testing::PrintToString(counted);
  const char* heads[] = {"Registrations for new template notifications confirmed again: ",
                         "Registrations for block notifications confirmed again: ",
                         "Get block responses: ", "Unknown node messages: "};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(
        counted[i].starts_with(fmt::format("{}{} more in the last ", heads[i], kRepeats - 1)))
        << counted[i];
  }
  EXPECT_NE(std::string::npos, counted[3].find("; the last: GetCurrentNetworkResponse("))
      << counted[3];
}

// The session on a strand of a run time with four threads, as the program
// runs it: its listen, the node's answers, template notifications and the
// submits race for it. Each block is submitted and counted once, each
// notification brings one template request, and the workers end on the
// latest template.
TEST(GrpcFourThreads, ListenAndSubmit) {
  testing::CaptureLogger logger;
  FakeGrpcNode node;
  std::atomic<int> served{0};
  node.set_responder(testing::node_with_templates([&served](const std::string&) {
    auto header = testing::vector_header_h1();
    header.set_timestamp(1000 + ++served);
    return testing::template_response(pow::block_with_header(header), true);
  }));
  testing::RunTime runtime(4);
  miner::MinerConfig config;
  config.start_watchdog = [](const miner::WatchdogInputs&) { return miner::WatchdogHandle{}; };
  auto miner = miner::create_miner(make_channel<pow::MiningBlock>(1).first, std::move(config));
  auto jobs = miner.command_cell.new_receiver();
  std::int64_t latest_job = 0;  // the timestamp of the workers' latest template
  const auto take_jobs = [&] {
    if (auto job = testing::latest_published<pow::Template>(jobs))
      latest_job = job->block->header().timestamp();
    return latest_job;
  };
  std::atomic<int> counted{0};
  GrpcClientOptions options;
  options.listen_interval = 1ms;
  options.stream.connect_timeout = drovik::testing::kPatience;
  options.stream.header_timeout = drovik::testing::kPatience;
  options.stats.record_found_share = [&counted](std::string_view) { ++counted; };
  auto counter = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto connected = runtime.run(
      connect_grpc_client(node.url(), "vecnod:qpay", counter, false, false, std::move(options)));
  ASSERT_TRUE(connected) << connected.error().message;
  auto client = std::move(*connected);
  constexpr int kBlocks = 40;
  constexpr int kNotifications = 10;
  {
    testing::Listening listening(runtime, client->listen(miner));
    ASSERT_TRUE(testing::eventually([&] { return take_jobs() == 1001; }));
    auto sender = client->submit_sender();
    for (int i = 0; i < kBlocks; ++i) {
      auto block = node_block();
      block.mutable_header()->set_nonce(i);
      ASSERT_FALSE(sender.send(pow::Template{block, false}));
      if (i % (kBlocks / kNotifications) == 0) {
        ASSERT_TRUE(node.push({payload_of(VecnodMessage::kNewBlockTemplateNotification)}));
      }
    }
    ASSERT_TRUE(testing::eventually([&] {
      return counted == kBlocks && take_jobs() == 1001 + kNotifications;
    })) << counted
        << " counted, latest job " << latest_job;
    (void)listening.stop();
  }
  EXPECT_EQ(kBlocks, counted.load());
  EXPECT_EQ(1 + kNotifications, served.load());
  std::set<std::uint64_t> nonces;
  int submits = 0;
  for (const auto& m : node.received()) {
    if (!m.has_submit_block_request()) continue;
    ++submits;
    nonces.insert(m.submit_block_request().block().header().nonce());
  }
  EXPECT_EQ(kBlocks, submits);
  EXPECT_EQ(static_cast<std::size_t>(kBlocks), nonces.size());
  client.reset();
  EXPECT_TRUE(testing::eventually([] { return live_node_calls() == 0; }));
  miner::close_miner(std::move(miner));
}

TEST(GrpcJobCounter, RunsThroughZeroToNineThousandNineHundredNinetyNine) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 1}, {9998, 9999}, {9999, 0}, {65535, 0}};
  for (auto [from, to] : cases) {
    std::atomic<std::uint16_t> counter{from};
    advance_job_counter(counter);
    EXPECT_EQ(to, counter.load()) << from;
  }
}

}  // namespace
}  // namespace drovik::client::grpc

#include "client/stratum/io_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/capture_logger.h"
#include "support/patience.h"

namespace drovik::stratum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using drovik::testing::kPatience;

// A fake pool on 127.0.0.1 driven by blocking calls from the test thread,
// and the session's ends of one connection to it.
class StratumIoLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context_);
    // Socket buffers of a fixed, small size (loopback's grow to megabytes): a
    // loop that stops reading blocks the pool after a few thousand lines,
    // which the test then reads back one by one.
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(128 * 1024));
    client.connect(acceptor.local_endpoint());
    pool_ = acceptor.accept();
    pool_.set_option(tcp::no_delay(true));
    pool_.set_option(asio::socket_base::send_buffer_size(128 * 1024));
    pending_ = std::make_shared<PendingShares>();
    auto io = start_stratum_io(std::move(client), "w1", pending_);
    ASSERT_TRUE(io) << io.error().message;
    io_ = std::move(*io);
  }

  void pool_send(std::string_view bytes) { asio::write(pool_, asio::buffer(bytes)); }

  std::string pool_read_line() {
    asio::read_until(pool_, pool_input_, '\n');
    std::istream in(&pool_input_);
    std::string line;
    std::getline(in, line);
    return line;
  }

  // True when the loop has closed its side of the socket.
  bool pool_sees_close() {
    char byte;
    boost::system::error_code ec;
    pool_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  StratumIncoming next() {
    auto r = io_.incoming.receive_for(kPatience);
    EXPECT_EQ(r.status, RecvStatus::Item);
    if (r.status != RecvStatus::Item) return StratumCodecError::json_parse("nothing received");
    return std::move(*r.item);
  }

  StratumLine next_line() {
    auto item = next();
    if (auto* e = std::get_if<StratumCodecError>(&item)) {
      ADD_FAILURE() << "error: " << e->display();
      return {};
    }
    const auto& received = std::get<ReceivedLine>(item);
    EXPECT_NE(received.received_at, std::chrono::steady_clock::time_point{});
    return received.line;
  }

  void expect_closed() {
    EXPECT_EQ(io_.incoming.receive_for(kPatience).status, RecvStatus::Closed);
  }

  asio::io_context context_;
  tcp::socket pool_{context_};
  asio::streambuf pool_input_;
  std::shared_ptr<PendingShares> pending_;
  StratumIo io_;
};

TEST_F(StratumIoLoopTest, ExchangesLinesBothWaysAcrossSegments) {
  // One line in three segments, then three lines in one.
  pool_send(R"({"id":1,"res)");
  std::this_thread::sleep_for(20ms);
  pool_send(R"(ult":tr)");
  std::this_thread::sleep_for(20ms);
  pool_send("ue}\n");
  pool_send(
      "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[0.5]}\r\n"
      "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"j\",[1,2,3,4],5]}\n"
      "{\"id\":2,\"result\":false}\n");
  EXPECT_EQ(debug_text(next_line()),
            "StratumLine { id: Some(1), payload: StratumResult { result: Plain(Some(true)) }, "
            "jsonrpc: None }");
  EXPECT_EQ(debug_text(next_line()),
            "StratumLine { id: None, payload: StratumCommand(MiningSetDifficulty((0.5,))), "
            "jsonrpc: None }");
  EXPECT_TRUE(std::holds_alternative<StratumCommand>(next_line().payload));
  EXPECT_EQ(next_line().id, 2u);

  ASSERT_FALSE(io_.outgoing.send(StratumLine{3, StratumCommand{MiningPong{}}, std::string("2.0")}));
  ASSERT_FALSE(io_.outgoing.send(
      StratumLine{4, StratumCommand{Subscribe{MiningSubscribeOptions{"drovik/1.0.91", "addr"}}},
                  std::nullopt}));
  EXPECT_EQ(pool_read_line(), R"({"id":3,"method":"mining.pong","params":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(pool_read_line(),
            R"({"id":4,"method":"mining.subscribe","params":["drovik/1.0.91","addr"]})");
}

TEST_F(StratumIoLoopTest, DifficultyReachesTheSessionAsSent) {
  pool_send(
      "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[0]}\n"
      "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[-2.5]}\n");
  EXPECT_EQ(debug_text(next_line()),
            "StratumLine { id: None, payload: StratumCommand(MiningSetDifficulty((0.0,))), "
            "jsonrpc: None }");
  EXPECT_EQ(debug_text(next_line()),
            "StratumLine { id: None, payload: StratumCommand(MiningSetDifficulty((-2.5,))), "
            "jsonrpc: None }");
}

TEST_F(StratumIoLoopTest, RunsOnAThreadNamedAfterTheWorker) {
  pool_send("{\"id\":1,\"result\":true}\n");
  EXPECT_EQ(next_line().id, 1u);  // the thread is running
  bool found = false;
  std::string seen;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "stratum-io-w1";
    seen += name + ";";
  }
  EXPECT_TRUE(found) << seen;
}

TEST_F(StratumIoLoopTest, PoolCloseDeliversTheRestThenCloses) {
  pool_send("{\"id\":1,\"result\":true}\n{\"id\":2,\"result\":true}");
  pool_.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(next_line().id, 1u);
  EXPECT_EQ(next_line().id, 2u);
  expect_closed();
  EXPECT_TRUE(pool_sees_close());
  // The session's later sends fail: the loop has dropped the receiving end.
  EXPECT_TRUE(io_.outgoing.send(StratumLine{5, StratumCommand{MiningPong{}}, std::nullopt}));
}

TEST_F(StratumIoLoopTest, SessionCloseEndsTheConnection) {
  pool_send("{\"id\":1,\"result\":true}\n");
  EXPECT_EQ(next_line().id, 1u);
  io_.outgoing.close();
  expect_closed();
  EXPECT_TRUE(pool_sees_close());
}

TEST_F(StratumIoLoopTest, SessionDroppingItsReceiverEndsTheLoop) {
  testing::CaptureLogger log;
  io_.incoming.close();
  pool_send("{\"id\":1,\"result\":true}\n");
  EXPECT_TRUE(pool_sees_close());
  EXPECT_TRUE(log.contains(log::Level::Debug, "Stratum receiver channel closed for worker w1"));
}

TEST_F(StratumIoLoopTest, FailedSendIsLoggedAndClosesTheConnection) {
  testing::CaptureLogger log;
  // Text that is not UTF-8 cannot be written as JSON: the writer gives up.
  ASSERT_FALSE(io_.outgoing.send(
      StratumLine{1, StratumCommand{MiningSubmit{MiningSubmitShort{{"w", "\xff", "n"}}}}, {}}));
  expect_closed();
  EXPECT_TRUE(pool_sees_close());
  EXPECT_TRUE(
      log.contains(log::Level::Warn, "Stratum sink closed for worker w1: JSON parse error: "));
}

TEST_F(StratumIoLoopTest, DecodeErrorIsDeliveredOnceAndNothingAfterIt) {
  pool_send("{\"id\":1,\"result\":true}\n{\"id\":2,\"result\":\n{\"id\":3,\"result\":true}\n");
  EXPECT_EQ(next_line().id, 1u);
  auto item = next();
  ASSERT_TRUE(std::holds_alternative<StratumCodecError>(item));
  EXPECT_EQ(std::get<StratumCodecError>(item).kind, StratumCodecErrorKind::JsonParseError);
  expect_closed();
  EXPECT_TRUE(pool_sees_close());
}

TEST_F(StratumIoLoopTest, OversizeLineIsRefused) {
  const std::string chunk(64 * 1024, 'x');
  boost::system::error_code ec;
  for (std::size_t sent = 0; sent <= kMaxLineBytes && !ec; sent += chunk.size()) {
    asio::write(pool_, asio::buffer(chunk), ec);  // the loop may already have closed
  }
  auto item = next();
  ASSERT_TRUE(std::holds_alternative<StratumCodecError>(item));
  EXPECT_EQ(std::get<StratumCodecError>(item).kind, StratumCodecErrorKind::LineTooLong);
  expect_closed();
}

TEST_F(StratumIoLoopTest, SubmitLinesAreStampedWhenTaken) {
  pending_->insert(5, {});
  pending_->insert(6, {});
  const auto before = std::chrono::steady_clock::now();
  ASSERT_FALSE(io_.outgoing.send(StratumLine{
      5, StratumCommand{MiningSubmit{MiningSubmitShort{{"w", "j", "0x01"}}}}, std::nullopt}));
  ASSERT_FALSE(io_.outgoing.send(
      StratumLine{6, StratumCommand{Authorize{AuthorizePositional{{"w", "x"}}}}, std::nullopt}));
  ASSERT_FALSE(io_.outgoing.send(StratumLine{
      7, StratumCommand{MiningSubmit{MiningSubmitShort{{"w", "j", "0x02"}}}}, std::nullopt}));
  EXPECT_EQ(pool_read_line(), R"({"id":5,"method":"mining.submit","params":["w","j","0x01"]})");
  EXPECT_EQ(pool_read_line(), R"({"id":6,"method":"mining.authorize","params":["w","x"]})");
  EXPECT_EQ(pool_read_line(), R"({"id":7,"method":"mining.submit","params":["w","j","0x02"]})");
  const auto stamped = pending_->get(5);
  ASSERT_TRUE(stamped && stamped->sent_at);
  EXPECT_GE(*stamped->sent_at, before);
  EXPECT_FALSE(pending_->get(6)->sent_at);
  EXPECT_FALSE(pending_->get(7));
}

TEST_F(StratumIoLoopTest, FullIncomingChannelPausesReadingButNotWriting) {
  // Nobody takes lines: once the channel is full the loop stops reading, the
  // socket buffers fill and the pool can write no more.
  pool_.non_blocking(true);
  const std::string line = "{\"id\":7,\"result\":true}\n";
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += line;
  std::size_t written = 0;
  bool blocked = false;
  for (int idle = 0; written < (256u << 20) && idle < 50;) {
    boost::system::error_code ec;
    const std::size_t n = pool_.write_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block) {
      ++idle;  // give the loop a chance to read before calling it paused
      std::this_thread::sleep_for(10ms);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    idle = 0;
    written += n;
    // Every write is whole lines or ends inside the next one.
    chunk = chunk.substr(n % line.size()) + chunk.substr(0, n % line.size());
  }
  blocked = written < (256u << 20);
  EXPECT_TRUE(blocked) << written << " bytes accepted without reading pausing";
  pool_.non_blocking(false);

  ASSERT_FALSE(io_.outgoing.send(StratumLine{1000, StratumCommand{MiningPong{}}, std::nullopt}));
  EXPECT_EQ(pool_read_line(), R"({"id":1000,"method":"mining.pong","params":null})");
  // Reading goes on once lines are taken, and none was lost.
  const std::size_t lines = written / line.size();
  for (std::size_t i = 0; i < lines; ++i) ASSERT_EQ(next_line().id, 7u) << i;
}

TEST(StratumIoLoop, AttachFailureDeliversOneIo) {
  testing::CaptureLogger log;
  auto [out_tx, out_rx] = make_channel<StratumLine>(kStratumChannelCapacity);
  auto [in_tx, in_rx] = make_channel<StratumIncoming>(kStratumChannelCapacity);
  stratum_io_thread_main(DetachedSocket(tcp::v4(), -1), "w1", std::move(out_rx), std::move(in_tx),
                         nullptr);
  auto first = in_rx.receive_for(kPatience);
  ASSERT_EQ(first.status, RecvStatus::Item);
  EXPECT_EQ(std::get<StratumCodecError>(*first.item), StratumCodecError::io());
  EXPECT_EQ(in_rx.receive_for(kPatience).status, RecvStatus::Closed);
  EXPECT_TRUE(log.contains(log::Level::Warn,
                           "Failed to attach stratum socket to IO runtime for worker w1: "));
}

TEST(StratumIoLoop, DroppingTheHandleStopsASilentConnection) {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  tcp::socket pool = acceptor.accept();
  {
    auto io = start_stratum_io(std::move(client), "w1", nullptr);
    ASSERT_TRUE(io);
    // The session keeps its sender; the pool says nothing. Destroying the
    // handle must not hang.
    Sender<StratumLine> kept = io->outgoing;
    io->thread = StratumIoThread();
  }
  char byte;
  boost::system::error_code ec;
  pool.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace drovik::stratum

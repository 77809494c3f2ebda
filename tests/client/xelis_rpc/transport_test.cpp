#include "client/xelis_rpc/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <string>
#include <vector>

#include "support/run_task.h"
#include "support/tcp_keepalive_probe.h"

namespace drovik::client::xelis_rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Frame {
  int opcode = -1;
  bool masked = false;
  std::string payload;
};

// An unmasked server frame; `code` forces the length code (else the shortest).
std::string server_frame(int opcode, std::string_view payload, int code = -1) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t size = payload.size();
  if (code < 0) code = size <= 125 ? static_cast<int>(size) : size <= 0xFFFF ? 126 : 127;
  out.push_back(static_cast<char>(code));
  const int width = code == 126 ? 2 : code == 127 ? 8 : 0;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  out += payload;
  return out;
}

Frame parse_frame(std::string_view bytes) {
  Frame f;
  f.opcode = static_cast<unsigned char>(bytes[0]) & 0x0F;
  f.masked = (static_cast<unsigned char>(bytes[1]) & 0x80) != 0;
  std::uint64_t size = static_cast<unsigned char>(bytes[1]) & 0x7F;
  std::size_t pos = 2;
  const std::size_t width = size == 126 ? 2 : size == 127 ? 8 : 0;
  if (width) {
    size = 0;
    for (std::size_t i = 0; i < width; ++i)
      size = (size << 8) | static_cast<unsigned char>(bytes[pos + i]);
    pos += width;
  }
  std::string key(bytes.substr(pos, f.masked ? 4 : 0));
  pos += key.size();
  f.payload = std::string(bytes.substr(pos, size));
  for (std::size_t i = 0; i < f.payload.size() && f.masked; ++i) f.payload[i] ^= key[i % 4];
  return f;
}

asio::awaitable<Frame> read_frame(tcp::socket& s) {
  std::string bytes(2, '\0');
  co_await asio::async_read(s, asio::buffer(bytes), kTuple);
  std::size_t more = (static_cast<unsigned char>(bytes[1]) & 0x80) ? 4 : 0;
  const int code = static_cast<unsigned char>(bytes[1]) & 0x7F;
  std::string ext(code == 126 ? 2 : code == 127 ? 8 : 0, '\0');
  if (!ext.empty()) co_await asio::async_read(s, asio::buffer(ext), kTuple);
  bytes += ext;
  std::uint64_t size = code;
  if (!ext.empty()) {
    size = 0;
    for (char c : ext) size = (size << 8) | static_cast<unsigned char>(c);
  }
  std::string rest(more + size, '\0');
  co_await asio::async_read(s, asio::buffer(rest), kTuple);
  co_return parse_frame(bytes + rest);
}

std::string reply_text(std::string_view result_json) {
  return std::string(R"({"id":"1","jsonrpc":"2.0","result":)") + std::string(result_json) + "}";
}

// A raw TCP peer: each accepted connection reads the upgrade head and then
// runs the next script, which answers it however the test likes.
struct Peer {
  using Script = std::function<asio::awaitable<void>(Peer&, tcp::socket&, std::string key)>;
  explicit Peer(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  tcp::acceptor acceptor;
  std::vector<Script> scripts;
  std::vector<tcp::socket> kept;
  std::vector<Frame> received;
  int connections = 0;

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> serve() {
    for (auto& script : scripts) {
      auto [err, socket] = co_await acceptor.async_accept(kTuple);
      if (err) co_return;
      ++connections;
      asio::streambuf head;
      auto [rerr, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", kTuple);
      if (rerr) co_return;
      std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
      const auto at = text.find("Sec-WebSocket-Key: ");
      const std::string key = text.substr(at + 19, 24);
      kept.push_back(std::move(socket));
      co_await script(*this, kept.back(), key);
    }
  }
};

asio::awaitable<void> send(tcp::socket& s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), kTuple);
}

std::string good_head(std::string_view key, std::string_view header = "Sec-WebSocket-Accept") {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n{}: "
      "{}\r\n\r\n",
      header, websocket_accept_key(key));
}

// Upgrades, reads one request, then sends `frames`.
Peer::Script answer(std::vector<std::string> frames) {
  return [frames](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
    co_await send(s, good_head(key));
    p.received.push_back(co_await read_frame(s));
    for (const auto& f : frames) co_await send(s, f);
  };
}

Peer::Script answer_with_pong_check(std::vector<std::string> frames) {
  return [frames](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
    co_await answer(frames)(p, s, key);
    p.received.push_back(co_await read_frame(s));  // the pong
  };
}

struct CallLog {
  std::vector<Expected<nlohmann::json>> results;
  std::vector<bool> connected_after;
};

// Limits only a hung call reaches: no outcome waits on time unless its test
// sets a short limit as the thing it checks.
constexpr XelisRpcLimits kPatient{drovik::testing::kPatience, drovik::testing::kPatience};

// Runs `calls` calls of "get_info" against the peer, bounded by a wall clock
// that only a hung call reaches.
CallLog run_calls(Peer& peer, asio::io_context& io, int calls, XelisRpcLimits limits = kPatient,
                  std::string method = "get_info") {
  CallLog run;
  XelisRpcTransport transport(io.get_executor(), XelisRpcUrl{"127.0.0.1", "/json_rpc", peer.port()},
                              limits);
  asio::co_spawn(io, peer.serve(), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < calls; ++i) {
          run.results.push_back(co_await transport.call(method, nlohmann::json::object()));
          run.connected_after.push_back(transport.connected());
        }
        io.stop();
      },
      asio::detached);
  io.run_for(drovik::testing::kPatience);  // the calls stop it
  return run;
}

TEST(XelisRpcFrames, LengthCodesAndMasking) {
  struct Case {
    std::size_t size;
    int code;
    std::size_t header;
  };
  for (const Case c : {Case{0, 0, 6}, Case{125, 125, 6}, Case{126, 126, 8}, Case{65535, 126, 8},
                       Case{65536, 127, 14}}) {
    const std::string payload(c.size, 'x');
    const std::string frame = write_websocket_frame(1, payload);
    ASSERT_EQ(frame.size(), c.header + c.size) << c.size;
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0x80 | c.code) << c.size;
    const Frame parsed = parse_frame(frame);
    EXPECT_TRUE(parsed.masked);
    EXPECT_EQ(parsed.payload, payload) << c.size;
  }
}

TEST(XelisRpcFrames, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(XelisRpcFrames, ResultMember) {
  EXPECT_EQ(json_rpc_result(nlohmann::json::parse(R"({"result":null})")), nlohmann::json(nullptr));
  EXPECT_FALSE(json_rpc_result(nlohmann::json::parse(R"({"id":1})")).has_value());
  EXPECT_FALSE(json_rpc_result(nlohmann::json::parse("[1]")).has_value());
}

TEST(XelisRpcTransport, RequestsAreNumberedAndReuseTheConnection) {
  asio::io_context io;
  Peer peer(io);
  peer.scripts.push_back([](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
    co_await send(s, good_head(key, "sec-websocket-accept"));
    for (int i = 0; i < 2; ++i) {
      p.received.push_back(co_await read_frame(s));
      co_await send(s, server_frame(1, reply_text(std::to_string(i))));
    }
  });
  const CallLog run = run_calls(peer, io, 2);
  ASSERT_EQ(run.results.size(), 2u);
  EXPECT_EQ(*run.results[0], 0);
  EXPECT_EQ(*run.results[1], 1);
  EXPECT_EQ(peer.connections, 1);
  ASSERT_EQ(peer.received.size(), 2u);
  EXPECT_TRUE(peer.received[0].masked);
  EXPECT_EQ(peer.received[0].opcode, 1);
  EXPECT_EQ(peer.received[0].payload,
            R"({"id":"1","jsonrpc":"2.0","method":"get_info","params":{}})");
  EXPECT_EQ(peer.received[1].payload,
            R"({"id":"2","jsonrpc":"2.0","method":"get_info","params":{}})");
}

// The node's connection has TCP keepalive on, checked while it is open.
TEST(XelisRpcTransport, TheConnectionHasKeepaliveOn) {
  asio::io_context io;
  Peer peer(io);
  auto keepalive = std::make_shared<bool>(false);
  peer.scripts.push_back(
      [keepalive](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
        co_await send(s, good_head(key));
        p.received.push_back(co_await read_frame(s));
        *keepalive = drovik::test::keepalive_timer_running(p.port());
        co_await send(s, server_frame(1, reply_text("0")));
      });
  const CallLog run = run_calls(peer, io, 1);
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_TRUE(*keepalive);
}

TEST(XelisRpcTransport, RefusedUpgrades) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> head;
    std::string error;
  };
  const std::string wrong_accept =
      "Xelis RPC websocket handshake failed: Sec-WebSocket-Accept missing or wrong";
  const std::vector<Case> cases = {
      {"no accept key",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n\r\n");
       },
       wrong_accept},
      {"wrong accept key", [](const std::string&) { return good_head("AAAAAAAAAAAAAAAAAAAAAA=="); },
       wrong_accept},
      {"HTTP/1.0 101 without accept key",
       [](const std::string&) { return std::string("HTTP/1.0 101 Switching\r\n\r\n"); },
       wrong_accept},
      {"not 101", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nX: y\r\n\r\n"); },
       "Xelis RPC websocket handshake failed: HTTP/1.1 200 OK\\r"},
      // The status line is peer text: escaped, bounded, an echoed secret blanked.
      {"long status line",
       [](const std::string&) { return "HTTP/1.1 400 " + std::string(1000, 'b') + "\x1b\r\n\r\n"; },
       "Xelis RPC websocket handshake failed: HTTP/1.1 400 " + std::string(499, 'b') +
           "\xE2\x80\xA6"},
      {"echoed authorization",
       [](const std::string&) {
         return std::string("HTTP/1.1 407 Authorization: Basic eDp5\r\n\r\n");
       },
       "Xelis RPC websocket handshake failed: HTTP/1.1 407 Authorization: ***\\r"},
      {"head too large",
       [](const std::string&) {
         return "HTTP/1.1 101 x\r\nX: " + std::string(kMaxHandshakeHead, 'a');
       },
       "Xelis RPC websocket handshake response is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    for (int i = 0; i < 2; ++i) {  // the call tries twice
      peer.scripts.push_back([&c](Peer&, tcp::socket& s, std::string key) -> asio::awaitable<void> {
        co_await send(s, c.head(key));
      });
    }
    const CallLog run = run_calls(peer, io, 1);
    ASSERT_EQ(run.results.size(), 1u);
    ASSERT_FALSE(run.results[0]);
    EXPECT_EQ(run.results[0].error().message, c.error);
    EXPECT_FALSE(run.connected_after[0]);
    EXPECT_EQ(peer.connections, 2);
  }
}

TEST(XelisRpcTransport, AcceptedUpgrades) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> head;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0",
       [](const std::string& key) {
         return "HTTP/1.0 101 Switching\r\nSec-WebSocket-Accept: " + websocket_accept_key(key) +
                "\r\n\r\n";
       }},
      {"blank line ends at the last allowed byte",
       [](const std::string& key) {
         std::string head =
             "HTTP/1.1 101 x\r\nSEC-WEBSOCKET-ACCEPT:" + websocket_accept_key(key) + "\r\nX: ";
         head += std::string(kMaxHandshakeHead + 1 - head.size() - 4, 'a');
         return head + "\r\n\r\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    peer.scripts.push_back([&c](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
      co_await send(s, c.head(key));
      p.received.push_back(co_await read_frame(s));
      co_await send(s, server_frame(1, reply_text("1")));
    });
    const CallLog run = run_calls(peer, io, 1);
    ASSERT_EQ(run.results.size(), 1u);
    ASSERT_TRUE(run.results[0]) << run.results[0].error().message;
    EXPECT_EQ(*run.results[0], 1);
  }
}

TEST(XelisRpcTransport, RepliesOfEveryLengthCodeAndSkippedFrames) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::size_t reply_size;
    int code;
  };
  const std::vector<Case> cases = {
      {"125", {}, 125, 125},
      {"126", {}, 126, 126},
      {"65535", {}, 65535, 126},
      {"65536", {}, 65536, 127},
      {"a short reply under length code 127", {}, 100, 127},
      {"pong, continuation and opcode 3 first",
       {server_frame(10, "p"), server_frame(0, "c"), server_frame(3, "three")},
       200,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A JSON string result padded to the wanted frame size.
    const std::string shell = reply_text(R"("")");
    const std::string result = std::string(c.reply_size - shell.size(), 'r');
    const std::string text = reply_text("\"" + result + "\"");
    ASSERT_EQ(text.size(), c.reply_size);
    std::vector<std::string> frames = c.before;
    frames.push_back(server_frame(1, text, c.code));
    asio::io_context io;
    Peer peer(io);
    peer.scripts.push_back(answer(frames));
    const CallLog run = run_calls(peer, io, 1);
    ASSERT_EQ(run.results.size(), 1u);
    ASSERT_TRUE(run.results[0]) << run.results[0].error().message;
    EXPECT_EQ(*run.results[0], result);
    EXPECT_TRUE(run.connected_after[0]);
  }
}

TEST(XelisRpcTransport, MaskedReplyIsUnmasked) {
  const std::string text = reply_text(R"("masked")");
  std::string frame = server_frame(1, text);
  frame[1] = static_cast<char>(frame[1] | 0x80);
  const std::string key = "\x12\x34\x56\x78";
  std::string body = text;
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  frame = frame.substr(0, 2) + key + body;
  asio::io_context io;
  Peer peer(io);
  peer.scripts.push_back(answer({frame}));
  const CallLog run = run_calls(peer, io, 1);
  ASSERT_EQ(run.results.size(), 1u);
  ASSERT_TRUE(run.results[0]) << run.results[0].error().message;
  EXPECT_EQ(*run.results[0], "masked");
}

TEST(XelisRpcTransport, PingIsAnsweredWithItsPayload) {
  asio::io_context io;
  Peer peer(io);
  peer.scripts.push_back(
      answer_with_pong_check({server_frame(9, "are you there"), server_frame(1, reply_text("7"))}));
  // The pong comes before the reply is read; the second frame the peer reads is it.
  const CallLog run = run_calls(peer, io, 1);
  ASSERT_EQ(run.results.size(), 1u);
  ASSERT_TRUE(run.results[0]);
  EXPECT_EQ(*run.results[0], 7);
  ASSERT_TRUE(drovik::testing::run_io_until(io, [&] { return peer.received.size() >= 2; }));
  ASSERT_EQ(peer.received.size(), 2u);
  EXPECT_EQ(peer.received[1].opcode, 10);
  EXPECT_TRUE(peer.received[1].masked);
  EXPECT_EQ(peer.received[1].payload, "are you there");
}

// Each failure drops the connection, so the next call connects anew.
TEST(XelisRpcTransport, BrokenRepliesDropTheConnection) {
  struct Case {
    const char* name;
    std::string frame;
    std::string error;
  };
  std::string oversize = server_frame(1, "", 127);
  oversize.resize(2);
  for (int i = 7; i >= 0; --i)
    oversize.push_back(static_cast<char>(((kMaxWebsocketFrame + 1) >> (8 * i)) & 0xFF));
  const std::vector<Case> cases = {
      {"oversize frame", oversize, "Xelis RPC websocket frame is too large"},
      {"close frame", server_frame(8, ""), "Xelis RPC websocket closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    peer.scripts.push_back(answer({c.frame}));
    peer.scripts.push_back(answer({server_frame(1, reply_text("true"))}));
    const CallLog run = run_calls(peer, io, 2);
    ASSERT_EQ(run.results.size(), 2u);
    ASSERT_FALSE(run.results[0]);
    EXPECT_EQ(run.results[0].error().message, c.error);
    EXPECT_FALSE(run.connected_after[0]);
    ASSERT_TRUE(run.results[1]) << run.results[1].error().message;
    EXPECT_EQ(*run.results[1], true);
    EXPECT_EQ(peer.connections, 2);
  }
}

TEST(XelisRpcTransport, ReplyFaults) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"not utf-8", "\xff", "Xelis RPC websocket response is not UTF-8: "},
      {"not json", "{", "Invalid Xelis RPC JSON response for get_info: "},
      {"error member", R"({"error":{"code":-1,"message":"no"}})",
       R"(Xelis RPC get_info error: {"code":-1,"message":"no"})"},
      {"echoing error member",
       R"({"error":{"message":"Authorization: Basic eDp5\r\nHost: h", "data":")" +
           std::string(5000, 'd') + R"("}})",
       R"(Xelis RPC get_info error: {"message":"Authorization: ***\r\nHost: h", "data":")" +
           std::string(512 - 52, 'd') + "\xE2\x80\xA6"},
      {"echoed authorization", R"({"error":{"message":"Authorization: Basic eDp5\r\nHost"}})",
       R"(Xelis RPC get_info error: {"message":"Authorization: ***\r\nHost"})"},
      {"no result", R"({"id":"1"})", "Xelis RPC get_info response is missing result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    peer.scripts.push_back(answer({server_frame(1, c.payload)}));
    const CallLog run = run_calls(peer, io, 1);
    ASSERT_EQ(run.results.size(), 1u);
    ASSERT_FALSE(run.results[0]);
    EXPECT_TRUE(run.results[0].error().message.starts_with(c.error_start))
        << run.results[0].error().message;
    EXPECT_TRUE(run.connected_after[0]);  // the frame was read whole
  }
}

// A node that closed the idle connection never saw a block written into it.
TEST(XelisRpcTransport, BlockWrittenIntoAClosedConnectionIsSentAgain) {
  struct Case {
    const char* method;
    bool close_frame;  // the node said goodbye before closing
    bool resent;
    const char* error;
  };
  for (const Case c : {Case{"submit_block", false, true, ""}, Case{"submit_block", true, true, ""},
                       Case{"get_info", false, false, "early eof"},
                       Case{"get_info", true, false, "Xelis RPC websocket closed"}}) {
    SCOPED_TRACE(std::string(c.method) + (c.close_frame ? " close frame" : ""));
    asio::io_context io;
    Peer peer(io);
    peer.scripts.push_back([c](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
      co_await send(s, good_head(key));
      p.received.push_back(co_await read_frame(s));
      co_await send(s, server_frame(1, reply_text("true")));
      if (c.close_frame) co_await send(s, server_frame(8, ""));
      p.received.push_back(co_await read_frame(s));
      s.close();
    });
    peer.scripts.push_back(answer({server_frame(1, reply_text("false"))}));
    const CallLog run = run_calls(peer, io, 2, kPatient, c.method);
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_EQ(*run.results[0], true);
    if (c.resent) {
      ASSERT_TRUE(run.results[1]) << run.results[1].error().message;
      EXPECT_EQ(*run.results[1], false);
      ASSERT_EQ(peer.received.size(), 3u);
      EXPECT_EQ(peer.received[2].payload, peer.received[1].payload);
      EXPECT_EQ(peer.connections, 2);
    } else {
      ASSERT_FALSE(run.results[1]);
      EXPECT_EQ(run.results[1].error().message, c.error);
      EXPECT_FALSE(run.connected_after[1]);
      EXPECT_EQ(peer.connections, 1);
    }
  }
}

// The call's limit is what this checks: the node reads the request and never
// answers. A late reply would be taken for the next call's, so the
// connection goes.
TEST(XelisRpcTransport, SilentNodeTimesOutAndTheConnectionIsDropped) {
  asio::io_context io;
  Peer peer(io);
  peer.scripts.push_back(answer({}));
  const CallLog run = run_calls(peer, io, 1, {drovik::testing::kPatience, 300ms});
  ASSERT_EQ(run.results.size(), 1u);
  ASSERT_FALSE(run.results[0]);
  EXPECT_EQ(run.results[0].error().message, "Xelis RPC get_info timed out after 0.3 s");
  EXPECT_FALSE(run.connected_after[0]);
}

TEST(XelisRpcTransport, SilentUpgradeTimesOut) {
  asio::io_context io;
  Peer peer(io);
  for (int i = 0; i < 2; ++i) {
    peer.scripts.push_back(
        [](Peer&, tcp::socket&, std::string) -> asio::awaitable<void> { co_return; });
  }
  const CallLog run = run_calls(peer, io, 1, {200ms, drovik::testing::kPatience});
  ASSERT_EQ(run.results.size(), 1u);
  ASSERT_FALSE(run.results[0]);
  EXPECT_EQ(run.results[0].error().message, "Xelis RPC get_info timed out after 0.2 s");
  EXPECT_FALSE(run.connected_after[0]);
}

}  // namespace
}  // namespace drovik::client::xelis_rpc

/*
 * Drives the Xelis JSON-RPC transport over a loopback socket against a scripted peer that speaks
 * raw websocket bytes. Helpers build server frames by hand and parse what the client sends, so
 * broken heads, odd lengths and fragments can be produced at will. A test queues one script per
 * connection it expects, makes its calls, usually through run_calls, and then compares two
 * records: the CallLog with results and connection state, and the peer with its received frames
 * and connection count. Peer and transport share one io_context, so nothing here runs in parallel.
 */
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
#include <new>
#include <string>
#include <vector>

#include "support/capture_logger.h"
#include "support/run_task.h"
#include "support/tcp_keepalive_probe.h"

namespace drovik::client::xelis_rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
// Makes a failed operation return its error code beside the result instead of throwing, so a
// client that hangs up does not throw out of a peer script.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// payload holds the bytes after unmasking; masked remembers that they came with a key.
struct Frame {
  int opcode = -1;
  bool masked = false;
  std::string payload;
};

// An unmasked server frame; `code` forces the length code (else the shortest).
std::string server_frame(int opcode, std::string_view payload, int code = -1) {
  // The top bit is FIN, set here for a message that ends with this frame: a text frame, opcode 1,
  // starts with 0x81.
  std::string out(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t size = payload.size();
  // A length up to 125 is its own code, 126 announces a two-byte length and 127 an eight-byte one.
  // So 125 bytes give code 125, 126 bytes give 126 and 65536 bytes give 127.
  if (code < 0) code = size <= 125 ? static_cast<int>(size) : size <= 0xFFFF ? 126 : 127;
  out.push_back(static_cast<char>(code));
  const int width = code == 126 ? 2 : code == 127 ? 8 : 0;
  // Writes the length with its high byte first: 300 is 0x012C, so under code 126 the bytes are 01
  // and 2C. Codes up to 125 have width 0 and skip the loop.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  out += payload;
  return out;
}

// The same frame with FIN clear: a fragment that more frames continue.
std::string fragment(int opcode, std::string_view payload) {
  std::string out = server_frame(opcode, payload);
  // Clears the top bit and keeps the opcode: 0x81 becomes 0x01.
  out[0] = static_cast<char>(out[0] & 0x7F);
  return out;
}

// `text` as a text frame and continuations of at most `piece` bytes each,
// `between` written after every fragment but the last.
std::string fragmented(std::string_view text, std::size_t piece, std::string_view between = {}) {
  std::string out;
  // The test for at == 0 lets an empty text still give one frame. piece must be above zero, or at
  // would not move. Ten bytes with piece 4 give frames of 4, 4 and 2 bytes, the first with opcode
  // 1, the others with opcode 0, and just the last with FIN.
  for (std::size_t at = 0; at < text.size() || at == 0; at += piece) {
    const bool last = at + piece >= text.size();
    const int opcode = at == 0 ? 1 : 0;
    const std::string_view part = text.substr(at, piece);
    out += last ? server_frame(opcode, part) : fragment(opcode, part) + std::string(between);
  }
  return out;
}

// Works on one complete frame and does not look at FIN. The caller must pass the head and the
// whole payload, as read_frame does, because the fields are read by position without a length
// check.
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
  // Without the mask bit the key is empty, so pos stays where the payload starts. The loop below
  // tests f.masked before its body, which keeps key[i % 4] from being read on an empty key.
  std::string key(bytes.substr(pos, f.masked ? 4 : 0));
  pos += key.size();
  f.payload = std::string(bytes.substr(pos, size));
  for (std::size_t i = 0; i < f.payload.size() && f.masked; ++i) f.payload[i] ^= key[i % 4];
  return f;
}

// Reads the two fixed bytes, then the longer length if there is one, then key and payload, asking
// for exact sizes so that no byte of the next frame is taken. Read errors are not reported: if the
// client closed before sending anything, the zero-filled buffer gives an unmasked, empty frame
// with opcode 0.
asio::awaitable<Frame> read_frame(tcp::socket& s) {
  std::string bytes(2, '\0');
  co_await asio::async_read(s, asio::buffer(bytes), kTuple);
  std::size_t more = (static_cast<unsigned char>(bytes[1]) & 0x80) ? 4 : 0;
  const int code = static_cast<unsigned char>(bytes[1]) & 0x7F;
  std::string ext(code == 126 ? 2 : code == 127 ? 8 : 0, '\0');
  if (!ext.empty()) co_await asio::async_read(s, asio::buffer(ext), kTuple);
  bytes += ext;
  // The code itself is the size up to 125; for 126 and 127 it is replaced by the number in the two
  // or eight bytes just read.
  std::uint64_t size = code;
  if (!ext.empty()) {
    size = 0;
    for (char c : ext) size = (size << 8) | static_cast<unsigned char>(c);
  }
  std::string rest(more + size, '\0');
  co_await asio::async_read(s, asio::buffer(rest), kTuple);
  co_return parse_frame(bytes + rest);
}

// The reply to request `id` (a transport numbers its calls from 1).
std::string reply_text(std::string_view result_json, int id = 1) {
  // The id is written as a JSON string. result_json goes in as it stands, so a string result has
  // to bring its own quotes.
  return fmt::format(R"({{"id":"{}","jsonrpc":"2.0","result":{}}})", id, result_json);
}

// A raw TCP peer: each accepted connection reads the upgrade head and then
// runs the next script, which answers it however the test likes.
struct Peer {
  using Script = std::function<asio::awaitable<void>(Peer&, tcp::socket&, std::string key)>;
  // Port 0 lets the system choose a free port, which port() reads back. The acceptor already
  // listens once it is built, so a client may connect before serve runs.
  explicit Peer(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  tcp::acceptor acceptor;
  std::vector<Script> scripts;
  // Sockets stay here after their script has ended, because destroying one would close the
  // connection and the client would see an end of file instead of silence. A script gets a
  // reference into this vector; that holds because serve waits for the script before it adds the
  // next socket.
  std::vector<tcp::socket> kept;
  std::vector<Frame> received;
  int connections = 0;

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> serve() {
    // Scripts must be queued before serve starts, since adding one during the loop could move the
    // vector under it. A connection beyond the last script is not accepted or counted, so a test
    // that wants to catch one queues a spare script.
    for (auto& script : scripts) {
      auto [err, socket] = co_await acceptor.async_accept(kTuple);
      if (err) co_return;
      ++connections;
      asio::streambuf head;
      auto [rerr, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", kTuple);
      if (rerr) co_return;
      // n counts the bytes through the blank line; the buffer may hold more, so the text is cut
      // there.
      std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
      const auto at = text.find("Sec-WebSocket-Key: ");
      // The header name with its colon and blank is 19 characters long, and a websocket key is 16
      // bytes in base64, which makes 24 characters.
      const std::string key = text.substr(at + 19, 24);
      kept.push_back(std::move(socket));
      co_await script(*this, kept.back(), key);
    }
  }
};

// Takes the bytes by value so that they live in the coroutine until the write is done. A write
// error is dropped: some tests expect the client to leave while the peer is still sending.
asio::awaitable<void> send(tcp::socket& s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), kTuple);
}

// The header name can be given in another case, to check that the client finds it whatever its
// capitals.
std::string good_head(std::string_view key, std::string_view header = "Sec-WebSocket-Accept") {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n{}: "
      "{}\r\n\r\n",
      header, websocket_accept_key(key));
}

// An upgrade head of `size` bytes, blank line included.
std::string head_of_size(std::string_view key, std::size_t size) {
  // The filler takes what is left after the fixed text and the closing four bytes. Line, header
  // and accept key come to 70 bytes here, so size 100 gives 26 fillers. A size below 74 would wrap
  // the unsigned subtraction. The accept header is in capitals and has no blank after its colon,
  // which the client has to take too.
  std::string head =
      "HTTP/1.1 101 x\r\nSEC-WEBSOCKET-ACCEPT:" + websocket_accept_key(key) + "\r\nX: ";
  head += std::string(size - head.size() - 4, 'a');
  return head + "\r\n\r\n";
}

// Upgrades, reads one request, then sends `frames`.
Peer::Script answer(std::vector<std::string> frames) {
  // Captures the frames by value because the script runs long after this function has returned.
  return [frames](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
    co_await send(s, good_head(key));
    // Waits for the request first, so the frames sent afterwards are read while a call is pending.
    p.received.push_back(co_await read_frame(s));
    for (const auto& f : frames) co_await send(s, f);
  };
}

Peer::Script answer_with_pong_check(std::vector<std::string> frames) {
  return [frames](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
    // The inner script is a temporary whose closure holds the frames. It lives until the end of
    // this statement, which covers the whole await.
    co_await answer(frames)(p, s, key);
    p.received.push_back(co_await read_frame(s));  // the pong
  };
}

// The three vectors run in parallel: entry i belongs to call i, with the state read right after
// that call returned. A hung call leaves them short, which is why tests check the size before they
// index.
struct CallLog {
  std::vector<Expected<nlohmann::json>> results;
  std::vector<bool> connected_after;
  std::vector<bool> answered_after;
};

// Limits only a hung call reaches: no outcome waits on time unless its test
// sets a short limit as the thing it checks.
constexpr XelisRpcLimits kPatient{drovik::testing::kPatience, drovik::testing::kPatience};

// Runs `calls` calls of "get_info" against the peer, bounded by a wall clock
// that only a hung call reaches.
CallLog run_calls(Peer& peer, asio::io_context& io, int calls, XelisRpcLimits limits = kPatient,
                  std::string method = "get_info", XelisConnection use = XelisConnection::Kept) {
  // The transport is local to this function, so its connection and its closing log lines are done
  // with when run_calls returns. The peer and the io_context belong to the test and can be run
  // further.
  CallLog run;
  XelisRpcTransport transport(io.get_executor(), XelisRpcUrl{"127.0.0.1", "/json_rpc", peer.port()},
                              limits, use);
  asio::co_spawn(io, peer.serve(), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < calls; ++i) {
          run.results.push_back(co_await transport.call(method, nlohmann::json::object()));
          run.connected_after.push_back(transport.connected());
          run.answered_after.push_back(transport.answered());
        }
        // Ends run_for as soon as the calls are over. Handlers of the peer may still be waiting
        // then, so a test that needs them must run io again.
        io.stop();
      },
      asio::detached);
  io.run_for(drovik::testing::kPatience);  // the calls stop it
  return run;
}

// Checks both sides of each change of length code. The client's header is two bytes, the longer
// length if needed and a four-byte mask key: 2 + 0 + 4 = 6 for 125 bytes, 2 + 2 + 4 = 8 for 126
// and 2 + 8 + 4 = 14 for 65536.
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

// good_head uses the same function as the client, so a mistake in it would cancel out in the other
// tests. This fixed pair ties it to the standard.
TEST(XelisRpcFrames, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A result that is null is still a result and differs from a missing one. A value that is not an
// object has no members, so it gives an empty answer too.
TEST(XelisRpcFrames, ResultMember) {
  EXPECT_EQ(json_rpc_result(nlohmann::json::parse(R"({"result":null})")), nlohmann::json(nullptr));
  EXPECT_FALSE(json_rpc_result(nlohmann::json::parse(R"({"id":1})")).has_value());
  EXPECT_FALSE(json_rpc_result(nlohmann::json::parse("[1]")).has_value());
}

// The peer has one script that answers two requests, so a client that opened a new connection for
// the second call would get no answer. The payloads are compared as text, which also fixes the
// order of the members.
TEST(XelisRpcTransport, RequestsAreNumberedAndReuseTheConnection) {
  asio::io_context io;
  Peer peer(io);
  peer.scripts.push_back([](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
    co_await send(s, good_head(key, "sec-websocket-accept"));
    for (int i = 0; i < 2; ++i) {
      p.received.push_back(co_await read_frame(s));
      // The answers are 0 and 1 under ids 1 and 2, so a swapped reply would show.
      co_await send(s, server_frame(1, reply_text(std::to_string(i), i + 1)));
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
  // Set by the script while the client still waits for its reply. After run_calls the transport is
  // gone and there would be no connection left to look at.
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

// The call fails with the handshake's own message, and the peer counts two connections because a
// failed upgrade is tried once more.
TEST(XelisRpcTransport, RefusedUpgrades) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> head;
    std::string error;
  };
  const std::string wrong_accept =
      "Xelis RPC websocket handshake failed: Sec-WebSocket-Accept missing or wrong";
  // Error texts quote the status line up to its line feed, so the carriage return shows as an
  // escaped \r. The long line is cut at 512 characters: "HTTP/1.1 400 " is 13, 499 letters follow,
  // and then comes an ellipsis in UTF-8.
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
         // No blank line follows, so a client that just searched for the end of the head would
         // wait until its time limit; it has to stop by size.
         return "HTTP/1.1 101 x\r\nX: " + std::string(kMaxHandshakeHead, 'a');
       },
       "Xelis RPC websocket handshake response is too large"},
      // Read in one piece with a frame behind it: the bound still holds.
      {"blank line ends a byte past the bound",
       [](const std::string& key) {
         // One byte more than the largest head that AcceptedUpgrades lets through, so the two
         // tests fix the bound from both sides.
         return head_of_size(key, kMaxHandshakeHead + 2) + server_frame(1, reply_text("1"));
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

// The counterpart of RefusedUpgrades. The HTTP/1.0 head has neither an Upgrade nor a Connection
// header, so code 101 and the right accept key are enough for the client.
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
       [](const std::string& key) { return head_of_size(key, kMaxHandshakeHead + 1); }},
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

// The upgrade head is read in chunks, not a byte at a time; the bytes after
// its blank line, in the same segment, are read as the first frame.
TEST(XelisRpcTransport, TheUpgradeHeadIsReadInChunks) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> head;
    std::size_t pieces;  // the head is written in this many parts
  };
  const std::vector<Case> cases = {
      {"short head", [](const std::string& key) { return good_head(key); }, 1},
      {"head of the largest size",
       [](const std::string& key) { return head_of_size(key, kMaxHandshakeHead + 1); }, 1},
      {"head written in small parts", [](const std::string& key) { return good_head(key); }, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    peer.scripts.push_back([&c](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
      // A ping right behind the blank line, answered once the request is out.
      const std::string bytes = c.head(key) + server_frame(9, "right behind");
      // The added one rounds up, which keeps the number of writes within pieces and the step above
      // zero. The usual head with the ping is 129 + 14 = 143 bytes: 40 pieces give 4 bytes a write
      // and 36 writes, while 1 piece gives a single write.
      const std::size_t part = bytes.size() / c.pieces + 1;
      for (std::size_t at = 0; at < bytes.size(); at += part)
        co_await send(s, bytes.substr(at, part));
      // Two reads: the request comes first, then the pong to the ping that was already waiting
      // behind the head.
      p.received.push_back(co_await read_frame(s));
      p.received.push_back(co_await read_frame(s));
      co_await send(s, server_frame(1, reply_text("1")));
    });
    // Built by hand instead of through run_calls because the test has to step the io_context
    // itself to count handlers.
    XelisRpcTransport transport(io.get_executor(),
                                XelisRpcUrl{"127.0.0.1", "/json_rpc", peer.port()}, kPatient);
    asio::co_spawn(io, peer.serve(), asio::detached);
    std::optional<Expected<nlohmann::json>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await transport.call("get_info", nlohmann::json::object());
        },
        asio::detached);
    // Each completed read resumes the call once: count the handlers run.
    std::size_t steps = 0;
    while (!result && io.run_one_for(drovik::testing::kPatience) > 0) ++steps;
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().message;
    EXPECT_EQ(**result, 1);
    ASSERT_EQ(peer.received.size(), 2u);
    EXPECT_EQ(peer.received[1].opcode, 10);
    EXPECT_EQ(peer.received[1].payload, "right behind");
    // The split head needs many writes and reads by design, so its count says nothing. Even the
    // short head has 129 bytes, so reading it byte by byte would pass 100 handlers.
    if (c.pieces == 1) {
      EXPECT_LT(steps, 100u);  // a byte at a time took more than the head's size
    }
  }
}

// Sizes stand on both sides of each change of length code. The forced code 127 on 100 bytes checks
// that the client reads the length by its code and does not insist on the shortest form. In the
// last case a pong and a frame of an unassigned opcode come first and must be passed over.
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
      {"pong and opcode 3 first", {server_frame(10, "p"), server_frame(3, "three")}, 200, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A JSON string result padded to the wanted frame size.
    const std::string shell = reply_text(R"("")");
    // The shell with an empty result is 38 bytes long, so a reply of 125 bytes needs 87 letters.
    // reply_size must not be below 38.
    const std::string result = std::string(c.reply_size - shell.size(), 'r');
    const std::string text = reply_text("\"" + result + "\"");
    // Guards the test itself: with a wrong size the case would no longer sit at the edge it is
    // named for.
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

// The standard has servers send unmasked frames, but the client follows the mask bit and decodes
// this one.
TEST(XelisRpcTransport, MaskedReplyIsUnmasked) {
  const std::string text = reply_text(R"("masked")");
  std::string frame = server_frame(1, text);
  // The text is 44 bytes long, so the head is just two bytes: the mask bit goes into the second
  // one, and the key and the masked body can be put right behind them. A text above 125 bytes
  // would need a longer head.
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
  // The call may finish and stop io before the peer has read the pong. The bytes are on the way
  // and the peer's socket is still open, so running io further lets that read end.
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
  // A frame head that announces `size` bytes under length code 127.
  const auto announcing = [](int opcode, std::uint64_t size) {
    // Takes the first two bytes of an empty frame under code 127 and puts its own size in place of
    // the zeros. No payload follows, so the client has to refuse on the announced size alone.
    std::string head = server_frame(opcode, "", 127).substr(0, 2);
    for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return head;
  };
  std::string pushes;
  // Just as many notifications as the client will skip in one call, with no reply behind them, so
  // the call must end by its count and not by its time limit.
  for (std::size_t i = 0; i < kMaxSkippedMessages; ++i)
    pushes += server_frame(1, R"({"jsonrpc":"2.0","method":"new_block","params":{}})");
  // In the case of fragments too large together, both are within the frame bound: 2 bytes plus
  // kMaxWebsocketFrame - 1 make one byte too many, which shows that the sum is checked as well.
  const std::vector<Case> cases = {
      {"oversize frame", announcing(1, kMaxWebsocketFrame + 1),
       "Xelis RPC websocket frame is too large"},
      {"close frame", server_frame(8, ""), "Xelis RPC websocket closed"},
      {"continuation without a message", server_frame(0, "c"),
       "Xelis RPC websocket continuation frame without a message to continue"},
      {"a message inside another", fragment(1, "{") + server_frame(1, "{}"),
       "Xelis RPC websocket message started before the last one ended"},
      {"fragments past the bound together",
       fragment(1, "ab") + announcing(0, kMaxWebsocketFrame - 1),
       "Xelis RPC websocket message is too large"},
      {"nothing but pushed messages", pushes,
       "Xelis RPC reply not found: 1000 messages from the node answer no pending request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    peer.scripts.push_back(answer({c.frame}));
    // The reply carries id 2 because the numbers go on when the transport connects again. The
    // failed call itself is not repeated: the second connection belongs to the second call.
    peer.scripts.push_back(answer({server_frame(1, reply_text("true", 2))}));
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

// With "0," and 65536 times, plus the last 0 that the caller adds, an array gets 65537 items, one
// more than the reader takes.
std::string repeated_text(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Unlike the cases in BrokenRepliesDropTheConnection, the fault lies in the message and not in the
// framing. The next frame would start at a known place, so the connection is kept.
TEST(XelisRpcTransport, ReplyFaults) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error_start;
  };
  // Secrets are blanked before the error text is cut: the text up to the data takes 52 characters
  // with the stars in it, and 460 more letters make 512. The nested case starts with 16 characters
  // and one open object. The 63 brackets up to column 79 reach 64 levels, so the one at column 80
  // is too many.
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
      // An answer past the reader's budget, whatever member it stands in.
      {"nested past the bound", R"({"result":1,"x":)" + std::string(1'000'000, '['),
       "Invalid Xelis RPC JSON response for get_info: more than 64 levels of nesting at line 1 "
       "column 80"},
      {"items past the bound", R"({"result":[)" + repeated_text("0,", 65'536) + "0]}",
       "Invalid Xelis RPC JSON response for get_info: more than 65536 items in one array or "
       "object at line 1 column 131085"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    peer.scripts.push_back(answer({server_frame(1, c.payload)}));
    const CallLog run = run_calls(peer, io, 1);
    ASSERT_EQ(run.results.size(), 1u);
    ASSERT_FALSE(run.results[0]);
    // Compares just the start, because the parser's own words follow in some of the cases.
    EXPECT_TRUE(run.results[0].error().message.starts_with(c.error_start))
        << run.results[0].error().message;
    EXPECT_TRUE(run.connected_after[0]);  // the frame was read whole
  }
}

// A node may read a request and close before it answers (a restart, a
// proxy that cuts the connection): the request is never sent again, a block
// no more than a fetch, since the node may hold it already. The call fails
// unanswered.
TEST(XelisRpcTransport, ARequestLeftUnansweredIsNotSentAgain) {
  struct Case {
    const char* method;
    bool close_frame;  // the node said goodbye before closing
    const char* error;
  };
  // Both methods are tried with both ways of closing, to show that the rule does not depend on the
  // method.
  for (const Case c : {Case{"submit_block", false, "early eof"},
                       Case{"submit_block", true, "Xelis RPC websocket closed"},
                       Case{"get_info", false, "early eof"},
                       Case{"get_info", true, "Xelis RPC websocket closed"}}) {
    SCOPED_TRACE(std::string(c.method) + (c.close_frame ? " close frame" : ""));
    asio::io_context io;
    Peer peer(io);
    peer.scripts.push_back([c](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
      co_await send(s, good_head(key));
      p.received.push_back(co_await read_frame(s));
      // The first call succeeds, so the second goes out on a kept connection, where a client might
      // be tempted to connect again and repeat the request.
      co_await send(s, server_frame(1, reply_text("true")));
      p.received.push_back(co_await read_frame(s));
      if (c.close_frame) co_await send(s, server_frame(8, ""));
      s.close();
    });
    // Where a request sent again would go.
    peer.scripts.push_back(answer({server_frame(1, reply_text("false", 2))}));
    const CallLog run = run_calls(peer, io, 2, kPatient, c.method);
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_EQ(*run.results[0], true);
    ASSERT_FALSE(run.results[1]);
    EXPECT_EQ(run.results[1].error().message, c.error);
    EXPECT_FALSE(run.answered_after[1]);
    EXPECT_FALSE(run.connected_after[1]);
    // One connection means the spare script did not run, and two received frames mean that each
    // call was written once.
    EXPECT_EQ(peer.connections, 1);
    EXPECT_EQ(peer.received.size(), 2u);
  }
}

// The submit task's transport: every call on a connection of its own, closed
// once the call is over. A call whose connection goes before its answer
// fails unanswered and is not sent again; the next call opens another.
TEST(XelisRpcTransport, OneConnectionPerCall) {
  asio::io_context io;
  Peer peer(io);
  // Becomes true if the peer's read ends with an orderly end of file. A reset or a stray byte
  // would leave it false.
  bool first_closed_by_client = false;
  peer.scripts.push_back([&](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
    co_await send(s, good_head(key));
    p.received.push_back(co_await read_frame(s));
    co_await send(s, server_frame(1, reply_text("true", 1)));
    char byte = 0;
    // Waits for the client to close. serve does not accept again before this script ends, so a
    // transport that kept its first connection open would leave the second call hanging.
    auto [err, n] = co_await asio::async_read(s, asio::buffer(&byte, 1), kTuple);
    first_closed_by_client = err == asio::error::eof;
  });
  peer.scripts.push_back([](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
    co_await send(s, good_head(key));
    p.received.push_back(co_await read_frame(s));
    s.close();  // read, never answered
  });
  // The third call gets id 3: the failed second call used up its number although no answer came.
  peer.scripts.push_back(answer({server_frame(1, reply_text("false", 3))}));
  const CallLog run = run_calls(peer, io, 3, kPatient, "submit_block", XelisConnection::PerCall);
  ASSERT_EQ(run.results.size(), 3u);
  EXPECT_EQ(*run.results[0], true);
  ASSERT_FALSE(run.results[1]);
  EXPECT_EQ(run.results[1].error().message, "early eof");
  EXPECT_EQ(*run.results[2], false);
  EXPECT_EQ(run.answered_after, (std::vector<bool>{true, false, true}));
  // Not connected after the successful calls either, since the connection goes with the call.
  EXPECT_EQ(run.connected_after, (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(first_closed_by_client);
  EXPECT_EQ(peer.connections, 3);
  ASSERT_EQ(peer.received.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(nlohmann::json::parse(peer.received[i].payload)["id"], std::to_string(i + 1));
  }
}

// A message in fragments, with control frames between them, is read as the
// fragments joined.
TEST(XelisRpcTransport, FragmentedRepliesAreJoined) {
  const std::string text = reply_text(R"({"template":"t","height":7})");
  struct Case {
    const char* name;
    std::string frames;
    // How many pongs the client owes: one for each ping in frames.
    std::size_t pings;
  };
  // The text is 63 bytes long. Half of it plus one is 32, which gives fragments of 32 and 31
  // bytes; without the added one there would be a third of 1 byte. Single bytes give 63 fragments
  // with 62 pings between them. The binary case shows that a reply need not be a text message.
  const std::vector<Case> cases = {
      {"two fragments", fragmented(text, text.size() / 2 + 1), 0},
      {"a byte a fragment, a ping after each", fragmented(text, 1, server_frame(9, "p")),
       text.size() - 1},
      {"pong and opcode 3 between",
       fragmented(text, 8, server_frame(10, "q") + server_frame(3, "x")), 0},
      {"empty first fragment", fragment(1, "") + server_frame(0, text), 0},
      {"binary", fragment(2, text.substr(0, 5)) + server_frame(0, text.substr(5)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    peer.scripts.push_back([&c](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
      const std::vector<std::string> frames = {c.frames};
      // Kept in a variable so that the closure with the frames outlives the await.
      const Peer::Script script = answer(frames);
      co_await script(p, s, key);
      // The script has stored the request as entry 0, so the pongs follow from entry 1.
      for (std::size_t i = 0; i < c.pings; ++i) p.received.push_back(co_await read_frame(s));
    });
    const CallLog run = run_calls(peer, io, 1);
    ASSERT_EQ(run.results.size(), 1u);
    ASSERT_TRUE(run.results[0]) << run.results[0].error().message;
    EXPECT_EQ(*run.results[0], nlohmann::json::parse(R"({"template":"t","height":7})"));
    EXPECT_TRUE(run.connected_after[0]);
    // The reply may end the call before the peer has read the last pongs, so io runs on until they
    // are in.
    ASSERT_TRUE(
        drovik::testing::run_io_until(io, [&] { return peer.received.size() == 1 + c.pings; }));
    for (std::size_t i = 1; i < peer.received.size(); ++i) {
      EXPECT_EQ(peer.received[i].opcode, 10);
      EXPECT_EQ(peer.received[i].payload, "p");
    }
  }
}

// The reply is the message with the request's id; a message for someone
// else (another id, or a notification: a method and no id) is skipped.
TEST(XelisRpcTransport, MessagesForOthersAreSkipped) {
  struct Case {
    const char* name;
    std::string before;                    // the message ahead of reply_text("5")
    std::optional<nlohmann::json> result;  // nullopt: the call fails with `error`
    std::string error;
  };
  // Where the message is skipped, the result is 5 from the reply behind it. The id counts wherever
  // it stands in the outer object, and a number 1 matches the string "1", while an id inside the
  // result does not count. A message with neither id nor method is taken as the answer, even if it
  // is a bare array that then fails for want of a result.
  const std::vector<Case> cases = {
      {"notification", R"({"jsonrpc":"2.0","method":"new_block","params":{"height":8}})", 5, ""},
      {"notification with a null id", R"({"id":null,"method":"event","params":[]})", 5, ""},
      {"another string id", R"({"id":"77","jsonrpc":"2.0","result":{"event":"x"}})", 5, ""},
      {"another number id", R"({"id":99,"result":true})", 5, ""},
      {"the id after the result", R"({"result":[1,2],"jsonrpc":"2.0","id":"2"})", 5, ""},
      {"an id that is an object", R"({"id":{"n":1},"result":0})", 5, ""},
      {"our id written as a number", R"({"id":1,"result":4})", 4, ""},
      {"our id after a nested result", R"({"result":{"a":[{"id":"9"}]},"id":"1"})",
       nlohmann::json::parse(R"({"a":[{"id":"9"}]})"), ""},
      // One request at a time: an answer that could not name it is ours.
      {"an error without id", R"({"id":null,"error":{"code":-32700,"message":"Parse error"}})",
       std::nullopt, R"(Xelis RPC get_info error: {"code":-32700,"message":"Parse error"})"},
      {"a result without id", R"({"result":4})", 4, ""},
      {"no object", "[4]", std::nullopt, "Xelis RPC get_info response is missing result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    peer.scripts.push_back(answer({server_frame(1, c.before), server_frame(1, reply_text("5"))}));
    const CallLog run = run_calls(peer, io, 1);
    ASSERT_EQ(run.results.size(), 1u);
    if (c.result) {
      ASSERT_TRUE(run.results[0]) << run.results[0].error().message;
      EXPECT_EQ(*run.results[0], *c.result);
    } else {
      ASSERT_FALSE(run.results[0]);
      EXPECT_EQ(run.results[0].error().message, c.error);
    }
    // Holds for the failed cases too: an error answer is a complete message and leaves the
    // connection usable.
    EXPECT_TRUE(run.connected_after[0]);
  }
}

// A node that pushes messages before every answer is read on: the first
// skipped message has a line, the rest a count.
TEST(XelisRpcTransport, SkippedMessagesGiveOneLineAndACount) {
  // Must exist before the transport does, so that the lines written while it closes are caught as
  // well.
  drovik::testing::CaptureLogger logs;
  const std::string in_pieces = R"({"id":12345678901234567890,"result":null})";
  // The message has 41 bytes, so pieces of 10 give five fragments with a ping after four of them:
  // (41 - 1) / 10 = 4.
  const std::size_t pings = (in_pieces.size() - 1) / 10;  // one after each piece but the last
  // The last id is an escape character, "[31m" and 100 letters. The log keeps its first 64
  // characters, 1 + 4 + 59 letters, before it writes the dots. It comes last so that the summary
  // names it.
  const std::vector<std::string> pushes = {
      server_frame(1, R"({"jsonrpc":"2.0","method":"new_block","params":{"height":8}})"),
      server_frame(1, R"({"id":"77","jsonrpc":"2.0","result":{"event":"x"}})"),
      fragmented(in_pieces, 10, server_frame(9, "p")),
      server_frame(1, R"({"id":"\u001b[31m)" + std::string(100, 'x') + R"(","result":1})"),
  };
  constexpr int kCalls = 3;
  asio::io_context io;
  Peer peer(io);
  peer.scripts.push_back([&](Peer& p, tcp::socket& s, std::string key) -> asio::awaitable<void> {
    co_await send(s, good_head(key));
    for (int i = 1; i <= kCalls; ++i) {
      p.received.push_back(co_await read_frame(s));
      for (const auto& push : pushes) co_await send(s, push);
      co_await send(s, server_frame(1, reply_text(std::to_string(i), i)));
      // The pongs must be taken off the socket here, or the next turn would read one of them as
      // the request.
      for (std::size_t pong = 0; pong < pings; ++pong) co_await read_frame(s);
    }
  });
  const CallLog run = run_calls(peer, io, kCalls);  // its transport ends with it
  ASSERT_EQ(run.results.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(run.results[i]) << run.results[i].error().message;
    EXPECT_EQ(*run.results[i], i + 1);
  }
  EXPECT_EQ(peer.connections, 1);

  std::vector<std::string> full;
  std::uint64_t counted = 0;
  std::string last;
  for (const auto& line : logs.lines()) {
    if (line.message.starts_with("Skipping a Xelis RPC message")) full.push_back(line.message);
    // Adds up the counts of as many summary lines as there are, so the test does not depend on
    // when the transport writes them.
    const std::string summary = "Skipped Xelis RPC messages that answer no pending request: ";
    if (line.message.starts_with(summary)) {
      EXPECT_EQ(line.level, log::Level::Warn);
      counted += std::stoull(line.message.substr(summary.size()));
      last = line.message.substr(line.message.find("; the last: "));
    }
  }
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(
      full[0],
      R"(Skipping a Xelis RPC message that answers no pending request (no id, method "new_block"))");
  // Three calls with four pushes make 12 skipped messages; the first has its own line, which
  // leaves 11.
  EXPECT_EQ(counted, kCalls * pushes.size() - 1);
  // A peer's text is escaped and cut short.
  EXPECT_EQ(last, R"(; the last: id "\x1b[31m)" + std::string(59, 'x') + R"(...")");
}

// A request that cannot get its memory is never sent and counts as
// unanswered, so that its block may go again; the next call goes out as
// usual.
TEST(XelisRpcTransport, ARequestWithoutMemoryIsNotSentAndCountsAsUnanswered) {
  asio::io_context io;
  Peer peer(io);
  // Answers id 2 because the failed first call still uses up id 1. There is one script, so the
  // second call has to succeed on the first connection the peer accepts.
  peer.scripts.push_back(answer({server_frame(1, reply_text("true", 2))}));
  XelisRpcTransport transport(io.get_executor(), XelisRpcUrl{"127.0.0.1", "/json_rpc", peer.port()},
                              kPatient);
  std::vector<Expected<nlohmann::json>> results;
  std::vector<bool> answered;
  asio::co_spawn(io, peer.serve(), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // call_written lets the writer add the params to the request text, so throwing here stands
        // for memory running out while the request is being built.
        XelisRpcTransport::ParamsWriter no_memory = [](std::string&) { throw std::bad_alloc(); };
        results.push_back(co_await transport.call_written("submit_block", std::move(no_memory)));
        answered.push_back(transport.answered());
        XelisRpcTransport::ParamsWriter params = [](std::string& out) { out += "{}"; };
        results.push_back(co_await transport.call_written("submit_block", std::move(params)));
        answered.push_back(transport.answered());
        io.stop();
      },
      asio::detached);
  io.run_for(drovik::testing::kPatience);  // the calls stop it
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().message, "Xelis RPC submit_block request could not get memory");
  ASSERT_TRUE(results[1]) << results[1].error().message;
  EXPECT_EQ(*results[1], true);
  EXPECT_EQ(answered, (std::vector<bool>{false, true}));
  // One frame in all: the first request did not reach the peer, not even in part.
  ASSERT_EQ(peer.received.size(), 1u);
  EXPECT_EQ(peer.received[0].payload,
            R"({"id":"2","jsonrpc":"2.0","method":"submit_block","params":{}})");
}

// The call's limit is what this checks: the node reads the request and never
// answers. A late reply would be taken for the next call's, so the
// connection goes.
TEST(XelisRpcTransport, SilentNodeTimesOutAndTheConnectionIsDropped) {
  asio::io_context io;
  Peer peer(io);
  // Reads the request and sends nothing. The peer keeps the socket open after the script, so the
  // client meets silence and not a closed connection.
  peer.scripts.push_back(answer({}));
  // The second limit bounds the wait for the answer. The first one, for the upgrade, stays long so
  // that it cannot be the one that fires.
  const CallLog run = run_calls(peer, io, 1, {drovik::testing::kPatience, 300ms});
  ASSERT_EQ(run.results.size(), 1u);
  ASSERT_FALSE(run.results[0]);
  EXPECT_EQ(run.results[0].error().message, "Xelis RPC get_info timed out after 0.3 s");
  EXPECT_FALSE(run.connected_after[0]);
}

// The peer accepts and reads the head but does not answer it. Here the first limit is the short
// one, and the message names its 0.2 s although the call's own limit is far longer.
TEST(XelisRpcTransport, SilentUpgradeTimesOut) {
  asio::io_context io;
  Peer peer(io);
  // Two scripts, so that a second attempt at the upgrade would meet the same silence.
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

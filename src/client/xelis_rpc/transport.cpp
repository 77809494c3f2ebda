#include "client/xelis_rpc/transport.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <variant>

#include "client/xelis_rpc/log_target.h"
#include "common/as_tuple.h"
#include "common/peer_text.h"
#include "common/task_fault.h"
#include "common/text.h"
#include "json/bounded_json.h"
#include "log/log.h"
#include "platform/tcp_keepalive.h"

namespace drovik::client::xelis_rpc {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kWebsocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64_of(const unsigned char* data, std::size_t size) {
  return base64(std::string_view(reinterpret_cast<const char*>(data), size));
}

void random_bytes(unsigned char* out, std::size_t size) {
  // A mask or key drawn from a weak source would let a proxy be poisoned.
  DROVIK_CHECK(RAND_bytes(out, static_cast<int>(size)) == 1);
}

Error io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error{"early eof"};
  return Error{ec.message()};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of header `name` (any case) in an HTTP head, if present.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const std::size_t start = pos + 1;
    const std::size_t end = head.find('\n', start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(trim_spaces(line.substr(0, colon))) == name) {
      return trim_spaces(line.substr(colon + 1));
    }
    pos = end;
  }
  return std::nullopt;
}

std::string utf8_fault(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = decode_utf8(text.substr(pos));
    if (!c) break;
    pos += c->size;
  }
  return fmt::format("invalid utf-8 sequence from index {}", pos);
}

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(kTuple);
}

// `work`, or the time-out text when `limit` passes first (which cancels `work`).
template <typename T>
asio::awaitable<Expected<T>> bounded(asio::awaitable<Expected<T>> work,
                                     std::chrono::milliseconds limit, std::string_view method) {
  auto outcome = co_await (caught(std::move(work)) || sleep_for(limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return make_error("Xelis RPC {} timed out after {} s", method, seconds_text(limit));
}

}  // namespace

std::string write_websocket_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t size = payload.size();
  if (size <= 125) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    frame.push_back(static_cast<char>(0xFE));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  std::array<unsigned char, 4> key{};
  random_bytes(key.data(), key.size());
  frame.append(reinterpret_cast<const char*>(key.data()), key.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]));
  }
  return frame;
}

std::string websocket_accept_key(std::string_view key) {
  std::string input(key);
  input += kWebsocketGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return base64_of(digest.data(), digest.size());
}

XelisRpcTransport::XelisRpcTransport(asio::any_io_executor executor, XelisRpcUrl url,
                                     XelisRpcLimits limits)
    : executor_(std::move(executor)), url_(std::move(url)), limits_(limits) {}

void XelisRpcTransport::drop_connection() {
  if (connection_) {
    boost::system::error_code ignored;
    connection_->close(ignored);
  }
  connection_.reset();
}

asio::awaitable<Status> XelisRpcTransport::handshake() {
  if (connection_) co_return ok_status();
  tcp::resolver resolver(executor_);
  auto [rerr, endpoints] =
      co_await resolver.async_resolve(url_.host, std::to_string(url_.port), kTuple);
  if (rerr) co_return io_error(rerr);
  tcp::socket socket(executor_);
  auto [cerr, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cerr) co_return io_error(cerr);
  if (Status kept = platform::enable_tcp_keepalive(socket.native_handle()); !kept) {
    log::warn(kLogTarget, "Failed to enable TCP keepalive for Xelis node connection: {}",
              kept.error().message);
  }

  std::array<unsigned char, 16> raw_key{};
  random_bytes(raw_key.data(), raw_key.size());
  const std::string key = base64_of(raw_key.data(), raw_key.size());
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
      url_.path, url_.host, url_.port, key);
  auto [werr, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (werr) co_return io_error(werr);

  // Byte by byte, so a frame right behind the head stays unread.
  std::string head;
  head.reserve(1024);
  for (;;) {
    char byte = 0;
    auto [err, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), kTuple);
    if (err) co_return io_error(err);
    head.push_back(byte);
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
    if (head.size() > kMaxHandshakeHead)
      co_return Error{"Xelis RPC websocket handshake response is too large"};
  }
  const bool upgraded = head.starts_with("HTTP/1.1 101") || head.starts_with("HTTP/1.0 101");
  if (!upgraded) {
    co_return make_error("Xelis RPC websocket handshake failed: {}",
                         peer_text(head.substr(0, head.find('\n'))));
  }
  // A peer that does not prove it read our key is not a WebSocket server.
  const auto accept = header_value(head, "sec-websocket-accept");
  if (!accept || *accept != websocket_accept_key(key)) {
    co_return Error{"Xelis RPC websocket handshake failed: Sec-WebSocket-Accept missing or wrong"};
  }
  connection_.emplace(std::move(socket));
  co_return ok_status();
}

asio::awaitable<Status> XelisRpcTransport::send_request(const std::string& text) {
  auto shaken = co_await handshake();
  if (!shaken) co_return std::move(shaken).error();
  if (!connection_) co_return Error{"Xelis RPC websocket is not connected"};
  const std::string frame = write_websocket_frame(1, text);
  auto [err, n] = co_await asio::async_write(*connection_, asio::buffer(frame), kTuple);
  if (err) co_return io_error(err);
  co_return ok_status();
}

asio::awaitable<Expected<std::string>> XelisRpcTransport::read_reply() {
  reply_bytes_seen_ = false;
  for (;;) {
    if (!connection_) co_return Error{"Xelis RPC websocket is not connected"};
    auto& socket = *connection_;
    const bool first_frame = !reply_bytes_seen_;
    std::array<unsigned char, 8> head{};
    auto [e1, n1] = co_await asio::async_read(socket, asio::buffer(head.data(), 2), kTuple);
    if (n1 > 0) reply_bytes_seen_ = true;
    if (e1) co_return io_error(e1);
    const std::uint8_t opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    std::uint64_t size = head[1] & 0x7F;
    if (size == 126 || size == 127) {
      const std::size_t width = size == 126 ? 2 : 8;
      auto [e2, n2] = co_await asio::async_read(socket, asio::buffer(head.data(), width), kTuple);
      if (e2) co_return io_error(e2);
      size = 0;
      for (std::size_t i = 0; i < width; ++i) size = (size << 8) | head[i];
      if (size > kMaxWebsocketFrame) co_return Error{"Xelis RPC websocket frame is too large"};
    }
    std::array<unsigned char, 4> key{};
    if (masked) {
      auto [e3, n3] = co_await asio::async_read(socket, asio::buffer(key), kTuple);
      if (e3) co_return io_error(e3);
    }
    std::string payload(static_cast<std::size_t>(size), '\0');
    if (size > 0) {
      auto [e4, n4] = co_await asio::async_read(socket, asio::buffer(payload), kTuple);
      if (e4) co_return io_error(e4);
    }
    if (masked) {
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    switch (opcode) {
      case 1:
      case 2:
        co_return payload;
      case 8:
        // A close that is the first frame after our request was sent before
        // the node read it: the request never arrived.
        if (first_frame) reply_bytes_seen_ = false;
        co_return Error{"Xelis RPC websocket closed"};
      case 9: {
        const std::string pong = write_websocket_frame(10, payload);
        auto [e5, n5] = co_await asio::async_write(socket, asio::buffer(pong), kTuple);
        if (e5) co_return io_error(e5);
        break;
      }
      case 10:
        break;
      default:
        log::debug(kLogTarget, "Ignoring Xelis RPC websocket frame opcode {}", opcode);
        break;
    }
  }
}

asio::awaitable<Status> XelisRpcTransport::resend(const std::string& method,
                                                  const std::string& text) {
  drop_connection();
  auto sent = co_await bounded(send_request(text), limits_.connect, method);
  if (!sent) drop_connection();
  co_return sent;
}

asio::awaitable<Expected<nlohmann::json>> XelisRpcTransport::call_unbounded(
    const std::string& method, const std::string& text) {
  bool reused = connection_.has_value();
  auto sent = co_await bounded(send_request(text), limits_.connect, method);
  if (!sent) {
    // The node may have closed an idle connection: one fresh connection.
    auto resent = co_await resend(method, text);
    if (!resent) co_return std::move(resent).error();
    reused = false;
  }
  auto reply = co_await read_reply();
  if (!reply && reused && !reply_bytes_seen_ && method == "submit_block") {
    // The write went into a connection the node had already closed while
    // idle; the block never arrived, so it goes out once more.
    auto resent = co_await resend(method, text);
    if (!resent) co_return std::move(resent).error();
    reply = co_await read_reply();
  }
  if (!reply) {
    // Nothing more on this stream can be trusted to line up with a request.
    drop_connection();
    co_return std::move(reply).error();
  }
  if (!valid_utf8(*reply)) {
    co_return make_error("Xelis RPC websocket response is not UTF-8: {}", utf8_fault(*reply));
  }
  // A node's answers are small (an info, a header template, a verdict): read
  // within a budget far above them, whatever the frame holds.
  static constexpr drovik::json::JsonBudget kReplyBudget{.max_depth = drovik::json::kMaxJsonDepth,
                                                         .max_values = 262'144,
                                                         .max_items = 65'536,
                                                         .max_string_bytes = kMaxWebsocketFrame};
  auto parsed = drovik::json::parse_bounded_json(*reply, kReplyBudget);
  if (!parsed) {
    co_return make_error("Invalid Xelis RPC JSON response for {}: {}", method,
                         parsed.error().message);
  }
  nlohmann::json value = std::move(*parsed);
  last_reply_ = std::move(*reply);
  if (value.is_object()) {
    const auto error = value.find("error");
    if (error != value.end() && !error->is_null()) {
      const std::string_view raw = last_reply_;
      co_return make_error("Xelis RPC {} error: {}", method,
                           peer_text(client::raw_json_member(raw, "error").value_or(raw)));
    }
  }
  auto result = json_rpc_result(std::move(value));
  if (!result) co_return make_error("Xelis RPC {} response is missing result", method);
  co_return std::move(*result);
}

asio::awaitable<Expected<nlohmann::json>> XelisRpcTransport::call(std::string method,
                                                                  nlohmann::json params) {
  ++request_counter_;
  const nlohmann::json request = {{"id", std::to_string(request_counter_)},
                                  {"jsonrpc", "2.0"},
                                  {"method", method},
                                  {"params", std::move(params)}};
  const std::string text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto outcome = co_await (caught(call_unbounded(method, text)) || sleep_for(limits_.call));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // A late reply would be taken for the next call's: start afresh.
  drop_connection();
  co_return make_error("Xelis RPC {} timed out after {} s", method, seconds_text(limits_.call));
}

}  // namespace drovik::client::xelis_rpc

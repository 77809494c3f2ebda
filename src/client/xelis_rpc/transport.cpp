/*
 * Runs JSON-RPC calls over a WebSocket client connection built directly on a TCP socket. A call
 * takes a fresh id, is written as JSON text, masked into one frame and sent, with the connection
 * opened first if there is none. Incoming bytes pass through a read-ahead buffer, are joined into
 * messages and scanned for the id until one counts as the reply, which is then parsed into a
 * result or an error. Connection, buffer and reply state are shared by the calls of one transport,
 * so these must run one after another. A failed send, a failed read or a time-out drops the
 * connection, since its stream may no longer match the next request.
 */
#include "client/xelis_rpc/transport.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <new>
#include <variant>

#include "client/xelis_rpc/log_target.h"
#include "common/as_tuple.h"
#include "common/peer_text.h"
#include "common/task_fault.h"
#include "common/text.h"
#include "json/bounded_json.h"
#include "json/sax_parse.h"
#include "log/log.h"
#include "log/repeated_line.h"
#include "platform/tcp_keepalive.h"

namespace drovik::client::xelis_rpc {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Fixed by the WebSocket protocol: both ends append it to the key before hashing, so any change
// here makes the accept check in handshake() fail.
constexpr std::string_view kWebsocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64_of(const unsigned char* data, std::size_t size) {
  return base64(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Callers ask for 4 bytes (a frame mask) or 16 (a handshake key), so the narrowing to int loses
// nothing.
void random_bytes(unsigned char* out, std::size_t size) {
  // A mask or key drawn from a weak source would let a proxy be poisoned.
  DROVIK_CHECK(RAND_bytes(out, static_cast<int>(size)) == 1);
}

// The end of the stream gets a fixed text that does not vary with the platform; other errors carry
// the system's own message.
Error io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error{"early eof"};
  return Error{ec.message()};
}

// Folds ASCII letters by hand, so the result does not depend on the locale; bytes outside A to Z
// pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Header lines are split at '\n' alone, so the '\r' of each line end is still there and has to
  // go before values are compared.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of header `name` (any case) in an HTTP head, if present.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  // Starting after the first '\n' passes over the status line. `name` must be given in lower case,
  // as just the header's side is folded. The first match wins, and the view returned points into
  // `head`.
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
  // Steps over whole characters until one fails to decode, so `pos` ends on the first bad byte:
  // for "ab" followed by 0xFF the index is 2.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = decode_utf8(text.substr(pos));
    if (!c) break;
    pos += c->size;
  }
  return fmt::format("invalid utf-8 sequence from index {}", pos);
}

// The general format drops trailing zeros: 1500 ms reads "1.5" and 10000 ms reads "10".
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // When the work wins the race, this wait is cancelled; the tuple form takes that as an error
  // code instead of an exception.
  co_await timer.async_wait(kTuple);
}

// `work`, or the time-out text when `limit` passes first (which cancels `work`).
template <typename T>
asio::awaitable<Expected<T>> bounded(asio::awaitable<Expected<T>> work,
                                     std::chrono::milliseconds limit, std::string_view method) {
  // The first side to finish cancels the other, and the variant's index tells which it was. An
  // Expected holding an error is still a finished `work`, so index 0 covers failures as well as
  // successes.
  auto outcome = co_await (caught(std::move(work)) || sleep_for(limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return make_error("Xelis RPC {} timed out after {} s", method, seconds_text(limit));
}

// One read asks for this much: a whole upgrade head or many small frames.
constexpr std::size_t kReadChunk = 16'384;
// Deeper than any answer a node gives: the scan for "id" stops there.
constexpr std::size_t kMaxScanDepth = 64;
// How much of a skipped message's id or method the line shows.
constexpr std::size_t kShownIdBytes = 64;

constexpr std::string_view kSkippedMessages =
    "Skipped Xelis RPC messages that answer no pending request";

// What a message's top-level "id" and "method" say about whom it answers,
// read without building it: the scan stops as soon as that is known.
class MessageAddress final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps a view, so the id's string must outlive the scan.
  explicit MessageAddress(std::string_view id) : want_(id) {}

  // Not a reply: it carries another id, or it is a notification (a method
  // and no id). Anything else, unreadable text included, is the reply; its
  // faults are reported when it is read as one.
  bool other() const { return id_ == Seen::Other || (id_ != Seen::Ours && method_); }
  // How the line names a skipped message.
  std::string describe() const {
    if (id_ == Seen::Other) return fmt::format("id {}", shown_id_);
    return method_shown_.empty() ? std::string("no id")
                                 : fmt::format("no id, method {}", method_shown_);
  }

  bool null() override { return value(Kind::Null, {}); }
  bool boolean(bool b) override { return value(Kind::Other, b ? "true" : "false"); }
  // Negative integers come here. Request ids are unsigned counters, so such an id cannot be ours
  // and is not compared.
  bool number_integer(number_integer_t n) override { return value(Kind::Other, std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override {
    return value(Kind::Number, std::to_string(n));
  }
  // A float is not compared either: an id written as 7.0 counts as another id even when ours is
  // "7".
  bool number_float(number_float_t, const string_t& text) override {
    return value(Kind::Other, text);
  }
  bool string(string_t& text) override { return value(Kind::String, text); }
  bool binary(binary_t&) override { return value(Kind::Other, "binary"); }
  // Only an object carries an id or a method: any other value is taken as
  // the reply.
  bool start_object(std::size_t) override {
    // The top-level object itself is no member value, so it just opens depth 1; objects inside it
    // are judged as values first.
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return open(Kind::Other, "{...}");
  }
  bool start_array(std::size_t) override {
    // Stopping here leaves no id and no method seen, so other() is false and the message goes to
    // the full parser as the reply.
    if (depth_ == 0) return false;
    return open(Kind::Other, "[...]");
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // Keys deeper down are ignored. In {"result":{"id":"5"},"id":"7"} the inner "id" is passed
    // over and "7" decides.
    if (depth_ == 1)
      member_ = name == "id" ? Member::Id : name == "method" ? Member::Method : Member::Other;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Seen { None, Ours, Other };
  enum class Member { Other, Id, Method };
  enum class Kind { Null, String, Number, Other };

  // A value at `depth_` (a container's is told as it opens).
  bool value(Kind kind, std::string_view text) {
    // A bare value at the top level ends the scan with nothing seen, which makes it the reply.
    if (depth_ == 0) return false;
    if (depth_ != 1) return true;
    // A null id counts as no id. An error with "id":null and no method is therefore taken as the
    // reply, while a null id beside a method marks a notification.
    if (member_ == Member::Id && id_ == Seen::None && kind != Kind::Null) {
      // A node may write the id back as a number.
      id_ = (kind == Kind::String || kind == Kind::Number) && text == want_ ? Seen::Ours
                                                                            : Seen::Other;
      shown_id_ = kind == Kind::String ? quoted(text) : std::string(text.substr(0, kShownIdBytes));
      return false;  // known now
    }
    // A method does not end the scan, because an id may still follow: {"method":"x","id":"7"} is
    // the reply to request 7.
    if (member_ == Member::Method && !method_) {
      method_ = true;
      method_shown_ =
          kind == Kind::String ? quoted(text) : std::string(text.substr(0, kShownIdBytes));
    }
    member_ = Member::Other;
    return true;
  }
  bool open(Kind kind, std::string_view text) {
    // The container is judged at its parent's depth, before `depth_` grows; that way an object or
    // array given as the id is seen as another id.
    if (!value(kind, text)) return false;
    // Going past the depth bound stops the scan with what is known so far. If neither id nor
    // method has been seen by then, the message is taken as the reply.
    return ++depth_ <= kMaxScanDepth;
  }
  bool close() {
    --depth_;
    return true;
  }
  static std::string quoted(std::string_view text) {
    std::string shown(text.substr(0, kShownIdBytes));
    if (text.size() > kShownIdBytes) shown += "...";
    return "\"" + shown + "\"";
  }

  std::string_view want_;
  std::size_t depth_ = 0;
  Member member_ = Member::Other;
  Seen id_ = Seen::None;
  bool method_ = false;
  std::string shown_id_;
  std::string method_shown_;
};

// Kept out of the coroutine: g++ 12 mishandles format strings in coroutine frames.
void log_skipped_message(log::RepeatedLine& line, const std::string& detail) {
  log::write_repeated(line, std::chrono::steady_clock::now(), log::Level::Warn, kLogTarget,
                      kSkippedMessages, detail, [&] {
                        log::warn(kLogTarget,
                                  "Skipping a Xelis RPC message that answers no pending request "
                                  "({})",
                                  detail);
                      });
}

}  // namespace

std::string write_websocket_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask key.
  frame.reserve(payload.size() + 14);
  // The high bit marks the final fragment: a message is sent as one frame, however long it is.
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t size = payload.size();
  // Lengths up to 125 fit in the second byte beside the mask bit; 126 and 127 in that place
  // announce a wider length field.
  if (size <= 125) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    // This is the mask bit with 126: two length bytes follow, high byte first. A payload of 300
    // bytes gives 0x01 0x2C.
    frame.push_back(static_cast<char>(0xFE));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xFF));
  } else {
    // This is the mask bit with 127: eight length bytes follow, highest first.
    frame.push_back(static_cast<char>(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  // The protocol requires a client to mask its frames, with a fresh key for each one.
  std::array<unsigned char, 4> key{};
  random_bytes(key.data(), key.size());
  frame.append(reinterpret_cast<const char*>(key.data()), key.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]));
  }
  return frame;
}

// Hashes the key in the base64 form that was sent, not its raw 16 bytes. The 20-byte digest
// becomes 28 characters of base64.
std::string websocket_accept_key(std::string_view key) {
  std::string input(key);
  input += kWebsocketGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return base64_of(digest.data(), digest.size());
}

// Opens nothing: the connection is made by the first request sent.
XelisRpcTransport::XelisRpcTransport(asio::any_io_executor executor, XelisRpcUrl url,
                                     XelisRpcLimits limits, XelisConnection use)
    : executor_(std::move(executor)), url_(std::move(url)), limits_(limits), use_(use) {}

// Skipped messages that were counted but not yet logged would otherwise vanish with the transport.
XelisRpcTransport::~XelisRpcTransport() {
  log::write_held(log::Level::Warn, kLogTarget, kSkippedMessages,
                  skipped_.drain(std::chrono::steady_clock::now()));
}

// May be called with no connection open. A close error is of no use, since the socket is discarded
// either way.
void XelisRpcTransport::drop_connection() {
  if (connection_) {
    boost::system::error_code ignored;
    connection_->close(ignored);
  }
  connection_.reset();
  // Bytes left from the old stream would otherwise be read as frame headers of the next
  // connection.
  read_ahead_.clear();
  read_ahead_at_ = 0;
}

asio::awaitable<Status> XelisRpcTransport::handshake() {
  // A connection that is already open is reused, so send_request() can call this before each
  // frame.
  if (connection_) co_return ok_status();
  tcp::resolver resolver(executor_);
  auto [rerr, endpoints] =
      co_await resolver.async_resolve(url_.host, std::to_string(url_.port), kTuple);
  if (rerr) co_return io_error(rerr);
  // The socket stays local until the upgrade is proven. An early return closes it and leaves
  // `connection_` empty, so no half-open stream is ever used for frames.
  tcp::socket socket(executor_);
  auto [cerr, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cerr) co_return io_error(cerr);
  // Keepalive is a help, not a condition: without it the connection is still used.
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

  // In chunks; what follows the blank line is the first frame's, kept for
  // the frame reader. The blank line must end within the bound.
  std::string head;
  std::size_t head_size = 0;
  for (;;) {
    const std::size_t had = head.size();
    head.resize(had + kReadChunk);
    auto [err, n] =
        co_await socket.async_read_some(asio::buffer(head.data() + had, kReadChunk), kTuple);
    // Cut back to what arrived before the error check and the search, so the zero filling of the
    // chunk is not taken for peer bytes.
    head.resize(had + n);
    if (err) co_return io_error(err);
    // The bound applies to the head alone: frame bytes that came in the same chunk may run past
    // it.
    const std::string_view allowed = std::string_view(head).substr(0, kMaxHandshakeHead + 1);
    // Steps back three bytes, because the four-byte blank line may be split between reads. If the
    // first 100 bytes end in "\r\n\r", the search resumes at 97 and finds it once the last '\n'
    // arrives.
    const std::size_t end = allowed.find("\r\n\r\n", had < 3 ? 0 : had - 3);
    if (end != std::string_view::npos) {
      head_size = end + 4;
      break;
    }
    if (head.size() > kMaxHandshakeHead)
      co_return Error{"Xelis RPC websocket handshake response is too large"};
  }
  // Must be copied before the head is cut, or the start of the first frame is lost and the reader
  // falls out of step.
  std::string after_head = head.substr(head_size);
  head.resize(head_size);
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
  // Set last, after all checks, because a filled `connection_` is what the other methods take as a
  // finished handshake.
  connection_.emplace(std::move(socket));
  read_ahead_ = std::move(after_head);
  read_ahead_at_ = 0;
  co_return ok_status();
}

// Connects if needed, then writes, so the time limit its caller sets covers both. The frame is a
// local that lives until the write ends, as asio does not copy the buffer.
asio::awaitable<Status> XelisRpcTransport::send_request(const std::string& text) {
  auto shaken = co_await handshake();
  if (!shaken) co_return std::move(shaken).error();
  if (!connection_) co_return Error{"Xelis RPC websocket is not connected"};
  const std::string frame = write_websocket_frame(1, text);
  auto [err, n] = co_await asio::async_write(*connection_, asio::buffer(frame), kTuple);
  if (err) co_return io_error(err);
  co_return ok_status();
}

// Fills `out` with exactly `size` bytes or fails, taking first what earlier reads left over. After
// a failure part of `out` may be written, and the caller gives the connection up.
asio::awaitable<Status> XelisRpcTransport::read_exact(char* out, std::size_t size) {
  const std::size_t kept = std::min(size, read_ahead_.size() - read_ahead_at_);
  std::copy_n(read_ahead_.data() + read_ahead_at_, kept, out);
  read_ahead_at_ += kept;
  out += kept;
  size -= kept;
  // Small frames that arrived together are served from here without touching the socket.
  if (size == 0) co_return ok_status();
  if (!connection_) co_return Error{"Xelis RPC websocket is not connected"};
  // Bytes still wanted mean the read-ahead is used up, so reading past it keeps the order. With
  // 500 bytes held and 20,000 asked, 500 are copied and 19,500 go straight to `out`.
  if (size >= kReadChunk) {
    // A large payload goes straight where it belongs.
    auto [err, n] = co_await asio::async_read(*connection_, asio::buffer(out, size), kTuple);
    if (err) co_return io_error(err);
    co_return ok_status();
  }
  // Whatever has arrived, up to a chunk: the next frame headers come with it.
  read_ahead_.resize(kReadChunk);
  // Returns once the missing bytes are there and keeps any surplus. If 2 are wanted and 300
  // arrive, the other 298 wait for the next calls.
  auto [err, n] =
      co_await asio::async_read(*connection_, asio::buffer(read_ahead_.data(), kReadChunk),
                                asio::transfer_at_least(size), kTuple);
  // Cut to the bytes received, even on an error, so the filling is not counted as data.
  read_ahead_.resize(n);
  read_ahead_at_ = 0;
  if (err) co_return io_error(err);
  std::copy_n(read_ahead_.data(), size, out);
  read_ahead_at_ = size;
  co_return ok_status();
}

// Each pass reads one frame. Data frames gather in `message` until the final fragment, control
// frames are handled at once, and the loop ends with the reply or an error. It has no time limit
// of its own; call_written() sets one.
asio::awaitable<Expected<std::string>> XelisRpcTransport::read_reply(const std::string& id) {
  std::string message;  // the data frames of a message so far
  bool in_message = false;
  std::size_t skipped = 0;
  for (;;) {
    if (!connection_) co_return Error{"Xelis RPC websocket is not connected"};
    // Holds the two fixed bytes first and is then reused for the extended length, which takes up
    // to eight.
    std::array<unsigned char, 8> head{};
    auto got = co_await read_exact(reinterpret_cast<char*>(head.data()), 2);
    if (!got) co_return std::move(got).error();
    const bool fin = (head[0] & 0x80) != 0;
    const std::uint8_t opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    std::uint64_t size = head[1] & 0x7F;
    // 126 and 127 are markers, not lengths: the real one follows in 2 or 8 bytes, high byte first.
    // 0x01 0x2C builds up as 1, then 256 + 44 = 300.
    if (size == 126 || size == 127) {
      const std::size_t width = size == 126 ? 2 : 8;
      auto wide = co_await read_exact(reinterpret_cast<char*>(head.data()), width);
      if (!wide) co_return std::move(wide).error();
      size = 0;
      for (std::size_t i = 0; i < width; ++i) size = (size << 8) | head[i];
      // Checked before any buffer is sized, so a huge announced length costs no memory.
      if (size > kMaxWebsocketFrame) co_return Error{"Xelis RPC websocket frame is too large"};
    }
    std::array<unsigned char, 4> key{};
    if (masked) {
      auto keyed = co_await read_exact(reinterpret_cast<char*>(key.data()), key.size());
      if (!keyed) co_return std::move(keyed).error();
    }
    // Text, binary and continuation frames make up a message; control frames
    // may come between its fragments.
    const bool data = opcode <= 2;
    if (data) {
      if (opcode == 0 && !in_message)
        co_return Error{"Xelis RPC websocket continuation frame without a message to continue"};
      if (opcode != 0 && in_message)
        co_return Error{"Xelis RPC websocket message started before the last one ended"};
      // Bounds the sum over all fragments. Written as a subtraction it cannot overflow: this same
      // check keeps `message` within the limit, so the right side does not go below zero.
      if (size > kMaxWebsocketFrame - message.size())
        co_return Error{"Xelis RPC websocket message is too large"};
    }
    // Control payloads get their own buffer, so a ping between two fragments does not end up
    // inside the message.
    std::string payload;
    std::string& into = data ? message : payload;
    const std::size_t at = into.size();
    into.resize(at + static_cast<std::size_t>(size));
    if (size > 0) {
      auto read = co_await read_exact(into.data() + at, static_cast<std::size_t>(size));
      if (!read) co_return std::move(read).error();
    }
    if (masked) {
      // The mask restarts with each frame, so the key is indexed from the frame's start and not
      // from `at`.
      for (std::size_t i = 0; i < size; ++i)
        into[at + i] = static_cast<char>(into[at + i] ^ key[i % 4]);
    }
    if (data) {
      // A fragment that is not final goes back for more; the id is looked for once the message is
      // whole.
      in_message = !fin;
      if (in_message) continue;
      MessageAddress address(id);
      drovik::json::sax_parse_json(message, address);
      if (!address.other()) co_return std::move(message);
      log_skipped_message(skipped_, peer_text(address.describe()));
      // Ends a call whose node keeps sending unrelated messages. The count is per call, and the
      // error makes the caller drop the connection.
      if (++skipped >= kMaxSkippedMessages) {
        co_return make_error(
            "Xelis RPC reply not found: {} messages from the node answer no pending request",
            skipped);
      }
      message.clear();
      continue;
    }
    switch (opcode) {
      case 8:
        co_return Error{"Xelis RPC websocket closed"};
      case 9: {
        // The protocol wants a ping's payload sent back unchanged in the pong.
        const std::string pong = write_websocket_frame(10, payload);
        auto [e5, n5] = co_await asio::async_write(*connection_, asio::buffer(pong), kTuple);
        if (e5) co_return io_error(e5);
        break;
      }
      // No pings are sent from here, so a pong needs no action.
      case 10:
        break;
      default:
        log::debug(kLogTarget, "Ignoring Xelis RPC websocket frame opcode {}", opcode);
        break;
    }
  }
}

// The time limit on the whole exchange is set by call_written(); here just the connect and send
// step has its own. The arguments are references and must outlive the coroutine.
asio::awaitable<Expected<nlohmann::json>> XelisRpcTransport::call_unbounded(
    const std::string& method, const std::string& id, const std::string& text) {
  // Whatever an earlier call left open is not reused in this mode.
  if (use_ == XelisConnection::PerCall) drop_connection();
  auto sent = co_await bounded(send_request(text), limits_.connect, method);
  // Any failed send on a kept connection is tried once more, time-outs included, so this step may
  // take twice the connect limit within the call limit. The same text and id go out again.
  if (!sent && use_ == XelisConnection::Kept) {
    // The node may have closed an idle connection: one fresh connection.
    drop_connection();
    sent = co_await bounded(send_request(text), limits_.connect, method);
  }
  if (!sent) {
    drop_connection();
    co_return std::move(sent).error();
  }
  auto reply = co_await read_reply(id);
  if (!reply) {
    // Nothing more on this stream can be trusted to line up with a request.
    drop_connection();
    co_return std::move(reply).error();
  }
  // Set before the reply is checked: bad UTF-8, bad JSON or an error member still means the node
  // answered. These failures keep the connection, since the message was read whole and the stream
  // is in step.
  answered_ = true;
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
  // The raw text is kept so that an error can be quoted as the node wrote it. It is moved after
  // parsing, which still needs it.
  last_reply_ = std::move(*reply);
  if (value.is_object()) {
    const auto error = value.find("error");
    // Some nodes write "error":null beside a good result, so a null counts as no error.
    if (error != value.end() && !error->is_null()) {
      if (error->is_object()) {
        const auto message = error->find("message");
        // The message can be moved out of the tree because this branch returns without using
        // `value` again.
        if (message != error->end() && message->is_string())
          error_message_ = std::move(message->get_ref<std::string&>());
      }
      // If the error member cannot be cut out of the text, the whole reply is shown instead.
      const std::string_view raw = last_reply_;
      co_return make_error("Xelis RPC {} error: {}", method,
                           peer_text(client::raw_json_member(raw, "error").value_or(raw)));
    }
  }
  auto result = json_rpc_result(std::move(value));
  if (!result) co_return make_error("Xelis RPC {} response is missing result", method);
  co_return std::move(*result);
}

namespace {

// The request text; false when it cannot get its memory (a template of
// megabytes may not). Members in the order a JSON tree would write them: id,
// jsonrpc, method, params.
bool write_request(std::string& text, const std::string& id, const std::string& method,
                   const XelisRpcTransport::ParamsWriter& write_params) {
  try {
    // The id goes in unescaped because it is made of decimal digits; the method goes through the
    // JSON string writer. `write_params` has to append exactly one JSON value, or the text is no
    // longer valid.
    text = R"({"id":")" + id + R"(","jsonrpc":"2.0","method":)";
    append_json_string(text, method);
    text += R"(,"params":)";
    write_params(text);
    text += '}';
    return true;
  } catch (const std::bad_alloc&) {
    // Swapping with an empty string gives the partly built buffer back at once, which clear() need
    // not do while memory is short.
    std::string().swap(text);
    return false;
  }
}

}  // namespace

asio::awaitable<Expected<nlohmann::json>> XelisRpcTransport::call(std::string method,
                                                                  nlohmann::json params) {
  ParamsWriter write_params = [params = std::move(params)](std::string& out) {
    // Invalid UTF-8 in a string is replaced; in its default mode dump() would throw on it.
    out += params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  auto calling = call_written(std::move(method), std::move(write_params));
  co_return co_await std::move(calling);
}

asio::awaitable<Expected<nlohmann::json>> XelisRpcTransport::call_written(
    std::string method, ParamsWriter write_params) {
  // A new id for each call lets read_reply() tell this reply from one to an earlier request on a
  // kept connection.
  ++request_counter_;
  // Cleared before anything can fail, so the flag and the error message describe this call and not
  // the last one.
  answered_ = false;
  error_message_.reset();
  const std::string id = std::to_string(request_counter_);
  std::string text;
  if (!write_request(text, id, method, write_params)) {
    // Never sent, so not answered: the caller may send it again.
    co_return make_error("Xelis RPC {} request could not get memory", method);
  }
  // `id`, `text` and `method` are passed by reference and live in this frame. The race resumes
  // once both sides have ended, so the cancelled side does not outlive them.
  auto outcome = co_await (caught(call_unbounded(method, id, text)) || sleep_for(limits_.call));
  // A burst of skipped messages that stopped is still told of.
  log::write_held(log::Level::Warn, kLogTarget, kSkippedMessages,
                  skipped_.due(std::chrono::steady_clock::now()));
  // Comes before the outcome is looked at, so that success, failure and time-out alike leave no
  // connection behind in this mode.
  if (use_ == XelisConnection::PerCall) drop_connection();
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // A late reply would be taken for the next call's: start afresh.
  drop_connection();
  co_return make_error("Xelis RPC {} timed out after {} s", method, seconds_text(limits_.call));
}

}  // namespace drovik::client::xelis_rpc

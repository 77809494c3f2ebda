// JSON-RPC 2.0 over a minimal RFC 6455 WebSocket client (plain TCP, one
// request at a time). A fragmented message is joined; a message whose "id"
// is not the pending request's (a node's own notifications, answers to
// someone else) is skipped and counted, so the first message that carries
// the request's id, or no id and no method (an answer to a request the node
// could not read), is its reply.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/json_rpc/json_rpc.h"
#include "common/status.h"
#include "log/repeated_line.h"

namespace drovik::client::xelis_rpc {

struct XelisRpcUrl {
  std::string host;
  std::string path = "/json_rpc";
  std::uint16_t port = 0;
};

// How a transport uses its connection.
enum class XelisConnection {
  // Kept from call to call; a request whose write fails (the node closed the
  // idle connection) goes once more on a fresh one.
  Kept,
  // A fresh one for each call, closed after it, and no request is ever sent
  // twice: whether a block that got no answer goes again is its caller's to
  // decide.
  PerCall,
};

// A silent node must not stall the fetch loop or the submit task.
struct XelisRpcLimits {
  std::chrono::milliseconds connect{10'000};  // TCP connect plus upgrade
  std::chrono::milliseconds call{15'000};     // one whole call
};

// Bounds a frame and also a message joined from fragments.
inline constexpr std::uint64_t kMaxWebsocketFrame = 16'777'216;
inline constexpr std::size_t kMaxHandshakeHead = 16'384;
// Messages skipped while one call waits for its reply; past it the call
// fails and the connection goes.
inline constexpr std::size_t kMaxSkippedMessages = 1'000;

// The whole masked client frame for `payload`.
std::string write_websocket_frame(std::uint8_t opcode, std::string_view payload);

// Base64(SHA-1(key + the RFC 6455 GUID)).
std::string websocket_accept_key(std::string_view key);

// One user at a time (a call is awaited to its end before the next). Writes
// the count of skipped messages still held back when destroyed.
class XelisRpcTransport {
 public:
  XelisRpcTransport(boost::asio::any_io_executor executor, XelisRpcUrl url,
                    XelisRpcLimits limits = {}, XelisConnection use = XelisConnection::Kept);
  ~XelisRpcTransport();

  // The "result" member of the reply to `method` (null included).
  boost::asio::awaitable<Expected<nlohmann::json>> call(std::string method, nlohmann::json params);
  // Appends a request's params, JSON text, to the request being written.
  using ParamsWriter = std::function<void(std::string& out)>;
  // The same with params written straight into the request (a template of
  // megabytes is not copied into a tree first); `write_params` runs before
  // the call first waits. A request that cannot get its memory is not sent:
  // "Xelis RPC {method} request could not get memory".
  boost::asio::awaitable<Expected<nlohmann::json>> call_written(std::string method,
                                                                ParamsWriter write_params);

  std::uint64_t request_counter() const { return request_counter_; }
  // The text of the last reply the node sent (JSON numbers as it wrote them).
  const std::string& last_reply() const { return last_reply_; }
  bool connected() const { return connection_.has_value(); }
  // Whether the node sent a reply to the last call, even one that failed it:
  // a request it never answered may be sent again.
  bool answered() const { return answered_; }
  // The "message" text of the error the node answered the last call with,
  // when it gave one.
  const std::optional<std::string>& error_message() const { return error_message_; }

 private:
  boost::asio::awaitable<Status> handshake();
  boost::asio::awaitable<Status> send_request(const std::string& text);
  // `size` bytes of the connection: those already read first.
  boost::asio::awaitable<Status> read_exact(char* out, std::size_t size);
  // The message that answers request `id`, fragments joined.
  boost::asio::awaitable<Expected<std::string>> read_reply(const std::string& id);
  boost::asio::awaitable<Expected<nlohmann::json>> call_unbounded(const std::string& method,
                                                                  const std::string& id,
                                                                  const std::string& text);
  void drop_connection();

  boost::asio::any_io_executor executor_;
  XelisRpcUrl url_;
  XelisRpcLimits limits_;
  XelisConnection use_;
  std::optional<boost::asio::ip::tcp::socket> connection_;
  // Bytes read from `connection_` past what has been taken: the upgrade and
  // the frame headers are read in chunks, not a byte at a time.
  std::string read_ahead_;
  std::size_t read_ahead_at_ = 0;
  std::uint64_t request_counter_ = 0;
  std::string last_reply_;
  bool answered_ = false;
  std::optional<std::string> error_message_;
  log::RepeatedLine skipped_;  // messages that answered no pending request
};

}  // namespace drovik::client::xelis_rpc

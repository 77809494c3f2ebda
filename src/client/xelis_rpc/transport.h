// JSON-RPC 2.0 over a minimal RFC 6455 WebSocket client (plain TCP, one
// request at a time, the first data frame after a request is its reply).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/json_rpc/json_rpc.h"
#include "common/status.h"

namespace drovik::client::xelis_rpc {

struct XelisRpcUrl {
  std::string host;
  std::string path = "/json_rpc";
  std::uint16_t port = 0;
};

// A silent node must not stall the fetch loop or the submit task.
struct XelisRpcLimits {
  std::chrono::milliseconds connect{10'000};  // TCP connect plus upgrade
  std::chrono::milliseconds call{15'000};     // one whole call
};

inline constexpr std::uint64_t kMaxWebsocketFrame = 16'777'216;
inline constexpr std::size_t kMaxHandshakeHead = 16'384;

// The whole masked client frame for `payload`.
std::string write_websocket_frame(std::uint8_t opcode, std::string_view payload);

// Base64(SHA-1(key + the RFC 6455 GUID)).
std::string websocket_accept_key(std::string_view key);

class XelisRpcTransport {
 public:
  XelisRpcTransport(boost::asio::any_io_executor executor, XelisRpcUrl url,
                    XelisRpcLimits limits = {});

  // The "result" member of the reply to `method` (null included).
  boost::asio::awaitable<Expected<nlohmann::json>> call(std::string method, nlohmann::json params);

  std::uint64_t request_counter() const { return request_counter_; }
  // The text of the last reply the node sent (JSON numbers as it wrote them).
  const std::string& last_reply() const { return last_reply_; }
  bool connected() const { return connection_.has_value(); }

 private:
  boost::asio::awaitable<Status> handshake();
  boost::asio::awaitable<Status> send_request(const std::string& text);
  boost::asio::awaitable<Expected<std::string>> read_reply();
  // Sends `text` on a new connection.
  boost::asio::awaitable<Status> resend(const std::string& method, const std::string& text);
  boost::asio::awaitable<Expected<nlohmann::json>> call_unbounded(const std::string& method,
                                                                  const std::string& text);
  void drop_connection();

  boost::asio::any_io_executor executor_;
  XelisRpcUrl url_;
  XelisRpcLimits limits_;
  std::optional<boost::asio::ip::tcp::socket> connection_;
  std::uint64_t request_counter_ = 0;
  std::string last_reply_;
  bool reply_bytes_seen_ = false;
};

}  // namespace drovik::client::xelis_rpc

// The node's message stream on gRPC++: one bidirectional call of
// "/protowire.RPC/MessageStream" over plain-text HTTP/2, carried as raw byte
// buffers so that every body goes through our own strict decoder.
//
// `open_node_stream` connects, starts the call and waits for the node's
// response headers (each step time-limited) without blocking the caller's
// threads. The stream writes what it takes from the outbound channel, in
// order, and ends the request side when every sender of that channel is gone.
// Received messages wait in a small bounded queue; the next read starts only
// when there is room, so HTTP/2 flow control holds back a flooding node.
//
// Thread-safety: `try_read` is for the one owning task; gRPC's threads feed
// the queue under a lock. Destroying the stream cancels the call and returns
// at once; the call's own state lives until gRPC reports it done, and counts
// as outstanding work of the executor that opened it until then, so that its
// run time (an io_context's run, a thread pool's join) waits for its end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/channel.h"
#include "common/status.h"
#include "common/task_fault.h"
#include "protowire/vecnod.h"

namespace drovik::client::grpc {

inline constexpr std::size_t kReceiveLimit = 4194304;
inline constexpr std::size_t kTransportReceiveLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kReceiveQueue = 8;

struct StreamOptions {
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds header_timeout{20000};
  // How long the call may stay open once the node has ended its side without
  // a status (a cut message, an empty end of stream): then it is cancelled
  // and fails. A status normally follows the end at once.
  std::chrono::milliseconds end_wait{5000};
  // Called once the connection is up, before the call starts.
  std::function<void()> on_connected;
};

// "status: Internal, message: \"...\"" (the message escaped and bounded).
std::string format_grpc_status(const protowire::GrpcStatus& status);

// "http://host:port" -> "host:port"; fails for anything that is not an
// http URI with a host.
Expected<std::string> grpc_target_from_url(const std::string& url);

struct StreamEnd {};  // the node ended the call normally
using ReadResult = std::variant<std::monostate /* nothing waiting */, ::protowire::VecnodMessage,
                                StreamEnd, protowire::GrpcStatus>;

class CallState;

class NodeStream {
 public:
  NodeStream(std::shared_ptr<CallState> call, std::shared_ptr<TaskFault> fault);
  ~NodeStream();
  NodeStream(const NodeStream&) = delete;
  NodeStream& operator=(const NodeStream&) = delete;

  // Never waits: a message, the end, an error status, or nothing yet. The end
  // or an error comes only after every message received before it.
  ReadResult try_read();
  // Fails when an exception ends the task that writes the requests (logged
  // at ERROR there).
  const std::shared_ptr<TaskFault>& task_fault() const { return fault_; }

 private:
  std::shared_ptr<CallState> call_;
  std::shared_ptr<TaskFault> fault_;
};

// Calls whose state gRPC has not yet released (for orderly shutdown in tests).
int live_node_calls();

// Tests only: runs on gRPC's thread right after a call's end was posted to
// its owner's run time, before that thread lets go of the run time.
void set_call_end_hook(void (*hook)());

// Connects to `url`, starts the call with `outbound` as its request stream
// and waits for the response headers. Errors: the invalid-URI text, the
// transport's connection or status text, or "gRPC {step} to {target} timed
// out after {} s".
boost::asio::awaitable<Expected<std::unique_ptr<NodeStream>>> open_node_stream(
    std::string url, Receiver<::protowire::VecnodMessage> outbound, StreamOptions options = {});

}  // namespace drovik::client::grpc

// A node on 127.0.0.1 that speaks HTTP/2 by hand, frame by frame, so that it
// can answer a gRPC call in ways a gRPC library never would: trailers without
// a status, a stream ended inside a message, junk after its SETTINGS.
//
// Every connection gets the server's SETTINGS at once; the client's SETTINGS
// and PINGs are acknowledged, everything else it sends is read and dropped.
// Each call (a HEADERS frame from the client) gets the one scripted answer.
// Connections stay open until the client closes them or the node goes.
// The counters may be read from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace drovik::testing {

class RawHttp2Node {
 public:
  enum class Answer {
    // Response headers, then trailers that end the stream with no grpc-status.
    TrailersWithoutStatus,
    // One HEADERS frame that ends the stream, with no grpc-status.
    HeadersOnlyWithoutStatus,
    // Response headers, then a DATA frame ending the stream inside a message.
    CutMessage,
    // Response headers, then an empty DATA frame ending the stream.
    EmptyEndOfStream,
    // Response headers, then nothing: the stream stays open and silent.
    HeadersThenSilence,
    // No answer to the call at all: no headers, the stream stays open.
    Silence,
    // The server's SETTINGS and then bytes that are no HTTP/2 frame.
    JunkAfterSettings,
  };

  explicit RawHttp2Node(Answer answer);
  ~RawHttp2Node();
  RawHttp2Node(const RawHttp2Node&) = delete;
  RawHttp2Node& operator=(const RawHttp2Node&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Calls (request HEADERS frames) seen so far.
  int calls() const { return calls_.load(); }

 private:
  void accept_next();
  boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  const Answer answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const std::uint16_t port_;
  std::list<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets_;  // on the node's thread
  std::atomic<int> accepted_{0};
  std::atomic<int> calls_{0};
  std::thread thread_;
};

}  // namespace drovik::testing

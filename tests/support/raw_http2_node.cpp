#include "support/raw_http2_node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>
#include <vector>

namespace drovik::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kSettings = 0x4,
  kPing = 0x6,
};
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;

void put_frame(std::string& out, FrameType type, std::uint8_t flags, std::uint32_t stream,
               std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(stream >> 24 & 0x7f));
  out.push_back(static_cast<char>(stream >> 16));
  out.push_back(static_cast<char>(stream >> 8));
  out.push_back(static_cast<char>(stream));
  out.append(payload);
}

// One header field as a literal without indexing and with a new name, no
// Huffman coding: the simplest form every decoder takes. Names and values
// stay under 127 bytes, so each length is one byte.
void put_literal(std::string& block, std::string_view name, std::string_view value) {
  block.push_back('\0');
  block.push_back(static_cast<char>(name.size()));
  block.append(name);
  block.push_back(static_cast<char>(value.size()));
  block.append(value);
}

std::string response_headers() {
  std::string block;
  put_literal(block, ":status", "200");
  put_literal(block, "content-type", "application/grpc");
  return block;
}

// What the node sends on `stream` once the client's call arrives.
std::string answer_for(RawHttp2Node::Answer answer, std::uint32_t stream) {
  using Answer = RawHttp2Node::Answer;
  std::string out;
  switch (answer) {
    case Answer::TrailersWithoutStatus: {
      put_frame(out, kHeaders, kEndHeaders, stream, response_headers());
      std::string trailers;
      put_literal(trailers, "x-note", "no status here");
      put_frame(out, kHeaders, kEndHeaders | kEndStream, stream, trailers);
      break;
    }
    case Answer::HeadersOnlyWithoutStatus:
      put_frame(out, kHeaders, kEndHeaders | kEndStream, stream, response_headers());
      break;
    case Answer::CutMessage: {
      put_frame(out, kHeaders, kEndHeaders, stream, response_headers());
      // A message announcing 100 bytes, of which 10 come.
      std::string body = {'\0', '\0', '\0', '\0', 100};
      body.append(10, 'x');
      put_frame(out, kData, kEndStream, stream, body);
      break;
    }
    case Answer::EmptyEndOfStream:
      put_frame(out, kHeaders, kEndHeaders, stream, response_headers());
      put_frame(out, kData, kEndStream, stream, "");
      break;
    case Answer::HeadersThenSilence:
      put_frame(out, kHeaders, kEndHeaders, stream, response_headers());
      break;
    case Answer::Silence:
    case Answer::JunkAfterSettings:
      break;
  }
  return out;
}

}  // namespace

RawHttp2Node::RawHttp2Node(Answer answer)
    : answer_(answer),
      acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
      port_(acceptor_.local_endpoint().port()) {
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

RawHttp2Node::~RawHttp2Node() {
  asio::post(io_, [this] {
    acceptor_.close();
    for (auto& weak : sockets_) {
      if (auto socket = weak.lock()) {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    }
  });
  thread_.join();
}

void RawHttp2Node::accept_next() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;  // closed
    auto socket = std::make_shared<tcp::socket>(std::move(s));
    sockets_.push_back(socket);
    ++accepted_;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    accept_next();
  });
}

asio::awaitable<void> RawHttp2Node::serve(std::shared_ptr<tcp::socket> socket) {
  try {
    std::string preface(kClientPreface.size(), '\0');
    co_await asio::async_read(*socket, asio::buffer(preface), asio::use_awaitable);
    if (preface != kClientPreface) co_return;
    std::string greeting;
    put_frame(greeting, kSettings, 0, 0, "");
    if (answer_ == Answer::JunkAfterSettings) greeting += "this is no HTTP/2 frame\r\n\r\n";
    co_await asio::async_write(*socket, asio::buffer(greeting), asio::use_awaitable);
    for (;;) {
      std::array<std::uint8_t, 9> head{};
      co_await asio::async_read(*socket, asio::buffer(head), asio::use_awaitable);
      const std::size_t length = std::size_t{head[0]} << 16 | std::size_t{head[1]} << 8 | head[2];
      const std::uint8_t type = head[3];
      const std::uint8_t flags = head[4];
      const std::uint32_t stream = (std::uint32_t{head[5]} & 0x7f) << 24 |
                                   std::uint32_t{head[6]} << 16 | std::uint32_t{head[7]} << 8 |
                                   head[8];
      std::string payload(length, '\0');
      co_await asio::async_read(*socket, asio::buffer(payload), asio::use_awaitable);
      std::string reply;
      if (type == kSettings && (flags & kAck) == 0) {
        put_frame(reply, kSettings, kAck, 0, "");
      } else if (type == kPing && (flags & kAck) == 0) {
        put_frame(reply, kPing, kAck, 0, payload);
      } else if (type == kHeaders) {
        ++calls_;
        reply = answer_for(answer_, stream);
      }
      if (!reply.empty())
        co_await asio::async_write(*socket, asio::buffer(reply), asio::use_awaitable);
    }
  } catch (const boost::system::system_error&) {
    // The client closed the connection, or the node goes.
  }
}

}  // namespace drovik::testing

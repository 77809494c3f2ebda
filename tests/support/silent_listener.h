// A TCP listener on 127.0.0.1 that accepts every connection and never sends
// a byte: a half-open or wrong-protocol peer, or a proxy that black-holes.
// The accepted sockets stay open until the listener goes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <thread>

namespace drovik::testing {

class SilentListener {
 public:
  SilentListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentListener() {
    boost::asio::post(io_, [this] {
      acceptor_.close();
      sockets_.clear();
    });
    thread_.join();
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;  // closed
      sockets_.push_back(std::move(s));
      ++accepted_;
      accept_next();
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::list<boost::asio::ip::tcp::socket> sockets_;  // on the listener's thread
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace drovik::testing

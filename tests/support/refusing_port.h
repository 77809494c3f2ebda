// A port on 127.0.0.1 that refuses every connect for as long as this object
// lives: the socket is bound but never listens, so no other test's listener
// can be given the port meanwhile (a port freed and assumed to stay free can).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace drovik::testing {

class RefusingPort {
 public:
  RefusingPort() {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
};

}  // namespace drovik::testing

// A loopback TCP connection as /proc/net/tcp shows it: whether the kernel
// runs its keepalive timer (on an established socket with nothing in flight
// the timer column "tr" is 2 only while keepalive is on), whether its
// receiver has read what arrived.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "support/eventually.h"

namespace drovik::test {

// The queues ("tx:rx", in hex), timer and local port of the established
// loopback connection whose remote port is `remote_port` and, unless 0, whose local
// port is `local_port` (empty when there is none).
struct TcpRow {
  std::string queues;
  std::string timer;
  std::uint16_t local_port = 0;
};
inline TcpRow tcp_row(std::uint16_t remote_port, std::uint16_t local_port = 0) {
  const auto port_of = [](const std::string& address) {
    return static_cast<std::uint16_t>(
        std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  // IPv6 sockets (gRPC's) reach 127.0.0.1 as ::ffff:127.0.0.1.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer;
      fields >> slot >> local >> remote >> state >> queues >> timer;
      if (state != "01" || port_of(remote) != remote_port) continue;
      if (local_port != 0 && port_of(local) != local_port) continue;
      return {queues, timer, port_of(local)};
    }
  }
  return {};
}

inline std::string tcp_timer_column(std::uint16_t remote_port) {
  const std::string timer = tcp_row(remote_port).timer;
  return timer.substr(0, timer.find(':'));
}

// Whether every byte the end on `writer_port` wrote to `reader_port` was
// acknowledged and then read by the reader.
inline bool tcp_all_read(std::uint16_t writer_port, std::uint16_t reader_port) {
  const std::string writer_side = tcp_row(reader_port, writer_port).queues;
  const std::string reader_side = tcp_row(writer_port, reader_port).queues;
  return writer_side.starts_with("00000000:") && reader_side.ends_with(":00000000");
}

// Whether nothing a server on `server_port` wrote is left unread by its one
// client: read, or the client closed the connection (as a reader does once
// it met what ends the connection).
inline bool tcp_all_read_by_client(std::uint16_t server_port) {
  const TcpRow client = tcp_row(server_port);
  return client.local_port == 0 || tcp_all_read(server_port, client.local_port);
}

// Polls until the timer runs: a loopback acknowledgement may still be due.
inline bool keepalive_timer_running(std::uint16_t remote_port) {
  return drovik::testing::eventually([&] { return tcp_timer_column(remote_port) == "02"; });
}

}  // namespace drovik::test

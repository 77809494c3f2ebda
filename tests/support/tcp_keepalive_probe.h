// A loopback TCP connection as /proc/net/tcp shows it: whether the kernel
// runs its keepalive timer (on an established socket with nothing in flight
// the timer column "tr" is 2 only while keepalive is on), whether its
// receiver has read what arrived.
//
// A connection is known by the ports of both of its ends, on loopback
// addresses (127.0.0.0/8). A test that knows only its server's port finds the
// clients whose connection shows at both ends, so a socket that merely shares
// a port number never counts.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace drovik::test {

// One established socket: its queues ("tx:rx", in hex) and timer, and its
// two ends.
struct TcpRow {
  std::string queues;
  std::string timer;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
};

// The established sockets between two loopback ends (IPv6 sockets, gRPC's,
// reach 127.0.0.1 as ::ffff:127.0.0.1).
inline std::vector<TcpRow> loopback_tcp_rows() {
  // 127.0.0.1:8080 is "0100007F:1F90" in the IPv4 table and
  // "0000000000000000FFFF00000100007F:1F90" in the IPv6 one: the port, or
  // nothing when the address is no loopback one.
  const auto loopback_port = [](const std::string& end) -> std::uint16_t {
    const auto colon = end.find(':');
    if (colon == std::string::npos) return 0;
    std::string address = end.substr(0, colon);
    if (address.size() == 32 && address.starts_with("0000000000000000FFFF0000")) {
      address = address.substr(24);
    }
    if (address.size() != 8 || !address.ends_with("7F")) return 0;
    return static_cast<std::uint16_t>(std::stoul(end.substr(colon + 1), nullptr, 16));
  };
  std::vector<TcpRow> rows;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer;
      fields >> slot >> local >> remote >> state >> queues >> timer;
      if (state != "01") continue;
      const std::uint16_t local_port = loopback_port(local);
      const std::uint16_t remote_port = loopback_port(remote);
      if (local_port == 0 || remote_port == 0) continue;
      rows.push_back({queues, timer, local_port, remote_port});
    }
  }
  return rows;
}

// The socket on port `from_port` connected to port `to_port` (empty when
// there is none).
inline TcpRow tcp_row(std::uint16_t from_port, std::uint16_t to_port) {
  for (auto& row : loopback_tcp_rows()) {
    if (row.local_port == from_port && row.remote_port == to_port) return row;
  }
  return {};
}

// The client ports of the connections to the server on `server_port` that
// show at both ends.
inline std::vector<std::uint16_t> tcp_client_ports(std::uint16_t server_port) {
  const auto rows = loopback_tcp_rows();
  std::vector<std::uint16_t> clients;
  for (const auto& client : rows) {
    if (client.remote_port != server_port) continue;
    for (const auto& server : rows) {
      if (server.local_port == server_port && server.remote_port == client.local_port) {
        clients.push_back(client.local_port);
        break;
      }
    }
  }
  return clients;
}

// The timer column of the client end of the one connection to the server on
// `server_port` ("" unless there is exactly one).
inline std::string tcp_timer_column(std::uint16_t server_port) {
  const auto clients = tcp_client_ports(server_port);
  if (clients.size() != 1) return "";
  const std::string timer = tcp_row(clients.front(), server_port).timer;
  return timer.substr(0, timer.find(':'));
}

// Whether every byte the end on `writer_port` wrote to `reader_port` was
// acknowledged and then read by the reader.
inline bool tcp_all_read(std::uint16_t writer_port, std::uint16_t reader_port) {
  const std::string writer_side = tcp_row(writer_port, reader_port).queues;
  const std::string reader_side = tcp_row(reader_port, writer_port).queues;
  return writer_side.starts_with("00000000:") && reader_side.ends_with(":00000000");
}

// Whether nothing a server on `server_port` wrote is left unread by its
// clients: read, or the client closed the connection (as a reader does once
// it met what ends the connection).
inline bool tcp_all_read_by_client(std::uint16_t server_port) {
  for (const std::uint16_t client : tcp_client_ports(server_port)) {
    if (!tcp_all_read(server_port, client)) return false;
  }
  return true;
}

// Polls until the timer runs: a loopback acknowledgement may still be due.
inline bool keepalive_timer_running(std::uint16_t server_port) {
  return drovik::testing::eventually([&] { return tcp_timer_column(server_port) == "02"; });
}

}  // namespace drovik::test

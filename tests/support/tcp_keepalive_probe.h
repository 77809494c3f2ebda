// Whether the kernel runs the keepalive timer of a loopback TCP connection,
// read from /proc/net/tcp: on an established socket with nothing in flight
// the timer column "tr" is 2 only while keepalive is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/patience.h"

namespace drovik::test {

// The timer column of the established IPv4 connection whose remote port is
// `remote_port` ("" when there is none).
inline std::string tcp_timer_column(std::uint16_t remote_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", remote_port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (state == "01" && remote.ends_with(wanted)) return timer.substr(0, timer.find(':'));
  }
  return "";
}

// Polls until the timer runs: a loopback acknowledgement may still be due.
inline bool keepalive_timer_running(std::uint16_t remote_port) {
  const auto give_up = std::chrono::steady_clock::now() + drovik::testing::kPatience;
  for (;;) {
    if (tcp_timer_column(remote_port) == "02") return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace drovik::test

// TCP keepalive for long-lived pool and node connections: a peer that
// vanished without a word (a dropped route, a rebooted box) is noticed within
// about two minutes instead of the system default of more than two hours.
#pragma once

#include "common/status.h"

namespace drovik::platform {

inline constexpr int kKeepaliveIdleSeconds = 60;      // quiet time before the first probe
inline constexpr int kKeepaliveIntervalSeconds = 10;  // between unanswered probes
inline constexpr int kKeepaliveProbes = 6;            // unanswered probes that end it

// Turns keepalive on for a connected TCP socket with the timings above; the
// system's text of the first option refused.
Status enable_tcp_keepalive(int socket);

}  // namespace drovik::platform

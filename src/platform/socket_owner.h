// Who owns the other end of a TCP connection that comes from this host.
//
// Any local process can bind any 127.x.y.z address, so on loopback an address
// tells nothing about who connected; the user id the kernel recorded for the
// peer's socket cannot be chosen by an unprivileged process.
#pragma once

#include <cstdint>
#include <optional>

#include "common/status.h"

namespace drovik::platform {

// The user id owning the peer's socket of the connected TCP socket `socket`,
// asked of the kernel's socket table (sock_diag); nullopt when the peer's
// socket is not on this host (in this network namespace). Errors carry the
// failing step and the system's text. Thread-safe; does not block.
Expected<std::optional<std::uint32_t>> local_peer_owner(int socket);

}  // namespace drovik::platform

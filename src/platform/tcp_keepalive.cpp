#include "platform/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace drovik::platform {

Status enable_tcp_keepalive(int socket) {
  const struct {
    int level;
    int name;
    int value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, kKeepaliveIdleSeconds},
      {IPPROTO_TCP, TCP_KEEPINTVL, kKeepaliveIntervalSeconds},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes},
  };
  for (const auto& o : options) {
    if (::setsockopt(socket, o.level, o.name, &o.value, sizeof o.value) != 0) {
      return Error{std::generic_category().message(errno)};
    }
  }
  return {};
}

}  // namespace drovik::platform

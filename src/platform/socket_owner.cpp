#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace drovik::platform {
namespace {

Error system_error(const char* step, int code) {
  return Error{std::string(step) + ": " + std::generic_category().message(code)};
}

// The address bytes and port (network order) of an IPv4 or IPv6 address; a
// v4-mapped IPv6 address as IPv4, since the peer's own socket is IPv4 then.
struct End {
  int family = AF_UNSPEC;
  std::uint32_t address[4] = {};
  std::uint16_t port = 0;
};

End end_of(const sockaddr_storage& s) {
  End e;
  if (s.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
    e.family = AF_INET;
    std::memcpy(e.address, &v4.sin_addr, 4);
    e.port = v4.sin_port;
  } else if (s.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
    e.port = v6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(e.address, v6.sin6_addr.s6_addr + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.address, &v6.sin6_addr, 16);
    }
  }
  return e;
}

}  // namespace

Expected<std::optional<std::uint32_t>> local_peer_owner(int socket) {
  sockaddr_storage self{};
  sockaddr_storage peer{};
  socklen_t length = sizeof self;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    return system_error("getsockname", errno);
  }
  length = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return system_error("getpeername", errno);
  }
  const End ours = end_of(self);
  const End theirs = end_of(peer);
  if (ours.family == AF_UNSPEC || ours.family != theirs.family)
    return std::optional<std::uint32_t>();

  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return system_error("sock_diag socket", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{diag};

  // The peer's socket: its local end is our remote end and the other way round.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(ours.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = theirs.port;
  request.body.id.idiag_dport = ours.port;
  std::memcpy(request.body.id.idiag_src, theirs.address, sizeof theirs.address);
  std::memcpy(request.body.id.idiag_dst, ours.address, sizeof ours.address);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return system_error("sock_diag request", errno);
  }
  // The kernel answers an exact lookup before sendto returns.
  alignas(nlmsghdr) char reply[8192];
  const ssize_t got = ::recv(diag, reply, sizeof reply, MSG_DONTWAIT);
  if (got < 0) return system_error("sock_diag reply", errno);
  auto left = static_cast<unsigned>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (code == ENOENT) return std::optional<std::uint32_t>();
      return system_error("sock_diag", code);
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::optional<std::uint32_t>(
          static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid);
    }
  }
  return Error{"sock_diag: no answer"};
}

}  // namespace drovik::platform

#include "sys/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace bureau::sys {

namespace {

namespace ip = boost::asio::ip;

// An address as the kernel files the socket: an IPv4-mapped IPv6 address is the IPv4 one, since
// the client that connected to it from IPv4 has an IPv4 socket.
ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// The address in the kernel's layout: IPv4 in the first word, IPv6 in all four, network order.
void put(const ip::address& a, __be32 (&to)[4]) {
  std::memset(to, 0, sizeof to);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(to, b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(to, b.data(), b.size());
  }
}

// An address in the kernel's layout, as `plain` gives it; the unspecified address for an unknown
// family.
ip::address addressOf(std::uint8_t family, const __be32 (&from)[4]) {
  if (family == AF_INET) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), from, b.size());
    return ip::address_v4(b);
  }
  if (family == AF_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), from, b.size());
    return plain(ip::address_v6(b));
  }
  return {};
}

// Closes the netlink socket on every way out.
struct socketGuard {
  int fd;
  ~socketGuard() { ::close(fd); }
};

}  // namespace

std::uint32_t effectiveUser() { return ::geteuid(); }

std::optional<std::uint32_t> peerOwner(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
  const ip::address ours = plain(local.address()), theirs = plain(remote.address());
  if (ours.is_v4() != theirs.is_v4()) return std::nullopt;

  // One exact lookup of the other end's socket: its own address first, ours as its destination.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = theirs.is_v4() ? AF_INET : AF_INET6;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(remote.port());
  ask.req.id.idiag_dport = htons(local.port());
  put(theirs, ask.req.id.idiag_src);
  put(ours, ask.req.id.idiag_dst);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  socketGuard guard{fd};
  // The kernel answers while it takes the request; the limit only bounds a system that does not.
  const timeval limit{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do sent = ::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof ask)) return std::nullopt;

  // One answer: the socket's record, or an error (ENOENT when there is no such socket).
  alignas(nlmsghdr) std::array<char, 8192> reply;
  sockaddr_nl from{};
  socklen_t fromLen = sizeof from;
  ssize_t n;
  do n = ::recvfrom(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) || from.nl_pid != 0) return std::nullopt;
  nlmsghdr head;
  std::memcpy(&head, reply.data(), sizeof head);
  if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY || head.nlmsg_seq != ask.head.nlmsg_seq ||
      head.nlmsg_len > static_cast<std::size_t>(n) || head.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  inet_diag_msg found;
  std::memcpy(&found, reply.data() + NLMSG_HDRLEN, sizeof found);

  // The very connection asked for, and a socket that a process holds: a closing connection's
  // leftover (time-wait, a socket its process has closed) shows no owner, or root. A client's
  // IPv6 socket connected to an IPv4-mapped address answers an IPv4 lookup in its IPv6 form.
  const auto& id = found.id;
  if (id.idiag_sport != ask.req.id.idiag_sport || id.idiag_dport != ask.req.id.idiag_dport ||
      addressOf(found.idiag_family, id.idiag_src) != theirs || addressOf(found.idiag_family, id.idiag_dst) != ours ||
      found.idiag_inode == 0)
    return std::nullopt;
  return found.idiag_uid;
}

}  // namespace bureau::sys

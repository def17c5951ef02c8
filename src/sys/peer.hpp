// The account behind the other end of a TCP connection between two endpoints of this computer:
// the routes for this computer's own account (the diagnostic report, the media listing) serve a
// loopback caller only when its socket belongs to the launcher's user. Asked of the kernel
// (sock_diag netlink) at each call, for the calls that need it only; nothing is kept. Any thread:
// each call has its own netlink socket, and never waits more than a second for the kernel.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace bureau::sys {

// The user id that owns the socket at `remote`, connected to this computer's `local` (the two
// ends of one connection as the accepted socket sees them), or nothing when no such socket is
// held by a process right now: the connection is gone or closing, the other end is not on this
// computer, or the system cannot tell. An IPv4 client of a socket that also serves IPv6 may be
// given in its IPv4-mapped IPv6 form.
std::optional<std::uint32_t> peerOwner(const boost::asio::ip::tcp::endpoint& local,
                                       const boost::asio::ip::tcp::endpoint& remote);

// The launcher's effective user id.
std::uint32_t effectiveUser();

}  // namespace bureau::sys

// Which process listens on a TCP port, from the kernel's socket diagnostics (or /proc/net where
// they cannot be asked) and the process's descriptors in /proc: the worker pool raises a worker only once
// the port answers through the worker's own socket, not through another program that took the
// port first (a second installation starting at the same moment searches the same ports).
// Plain functions; any thread.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"

namespace bureau::sys {

enum class listenerOwner {
  process,  // `pid` holds a socket that listens on the port
  other,    // sockets listen on the port, none of them of `pid` (or `pid` has gone)
  unknown,  // /proc could not tell (not readable, or no listening socket found)
};

// Whether process `pid` holds a listening TCP socket (IPv4 or IPv6) on `port`.
listenerOwner listenerOf(int pid, tcpPort port);

class child;

// The readiness step of a child that serves a port (the database server, a PHP worker): the port
// takes a connection (sys/net.hpp's portOpen), `c` has not ended, and no socket of another
// process is the one listening. Any task.
boost::asio::awaitable<bool> childAnswers(const child& c, tcpPort port);

}  // namespace bureau::sys

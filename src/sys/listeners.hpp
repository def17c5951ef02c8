// Which process listens on a TCP port, from the kernel's socket diagnostics (or /proc/net where
// they cannot be asked) and the process's descriptors in /proc: the worker pool raises a worker only once
// the port answers through the worker's own socket, not through another program that took the
// port first (a second installation starting at the same moment searches the same ports).
// Plain functions; any thread.
#pragma once

#include <cstdint>

#include "core/config.hpp"

namespace bureau::sys {

enum class listenerOwner {
  process,  // `pid` holds a socket that listens on the port
  other,    // sockets listen on the port, none of them of `pid` (or `pid` has gone)
  unknown,  // /proc could not tell (not readable, or no listening socket found)
};

// Whether process `pid` holds a listening TCP socket (IPv4 or IPv6) on `port`.
listenerOwner listenerOf(int pid, tcpPort port);

}  // namespace bureau::sys

// The loopback TCP probes: whether something answers on a port (or greets on it), whether a port
// is free, and the search for free ports. Callers: the database start, supervision and stop, the worker pool.
// Nothing is shared: any task may call at any time. The awaitable runs on the caller's executor,
// which may be a multi-threaded io_context.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"

namespace bureau::sys {

// True when something accepts a TCP connection on 127.0.0.1:port within `limit`. A refused
// connection answers at once. Nothing is sent. Port 0 never answers.
boost::asio::awaitable<bool> portOpen(tcpPort port,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds(400));

// True when something accepts a TCP connection on 127.0.0.1:port and writes at least one byte on
// it within `limit` (a server that greets every new connection, as MariaDB does); the connection
// is then closed. Nothing is sent. Port 0 never answers.
boost::asio::awaitable<bool> portGreets(tcpPort port, std::chrono::milliseconds limit);

// True when this process can listen on 127.0.0.1:port right now; the port is not kept. Port 0 is
// never free (it would mean any port).
bool freePort(tcpPort port);

// The first free port from `first` upward, or nothing when none is left below 65536.
std::optional<tcpPort> freePortFrom(tcpPort first);

}  // namespace bureau::sys

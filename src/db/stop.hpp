// Stopping one server process of the launcher's own: the shutdown request through the admin tool,
// the wait for the port to close, then the kill. Used by stopDB (the shutdown sequence) and by
// spawnDB for a server that came up after the shutdown had begun. Any task; it touches only the
// settings, `sec.root` (read) and the process handle it is given.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"
#include "db/timings.hpp"
#include "sys/process.hpp"

namespace bureau {

boost::asio::awaitable<void> stopServer(launcher& l, std::shared_ptr<sys::child> proc, dbTimings t);

}  // namespace bureau

// The private database server: start (or reuse) at start-up, stop at shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/launcher.hpp"

namespace bureau {

// Starts the database server, or reuses one that already answers; fills `l.sec`.
boost::asio::awaitable<status> startDB(launcher& l);
// Stops the database server this launcher started; does nothing for a reused one.
boost::asio::awaitable<void> stopDB(launcher& l);

}  // namespace bureau

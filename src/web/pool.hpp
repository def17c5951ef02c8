// The pool of PHP workers behind the front dispatcher.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/launcher.hpp"

namespace bureau {

// Starts every worker and waits until all answer; fills `l.workers`.
boost::asio::awaitable<status> startPHP(launcher& l);
// Kills every worker; restarts nothing afterwards.
boost::asio::awaitable<void> stopPHP(launcher& l);

}  // namespace bureau

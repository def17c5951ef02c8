// The fiscal bridge supervisor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"

namespace bureau {

// Supervision loop, until `l.done`.
boost::asio::awaitable<void> pontWatch(launcher& l);
// Stops the bridge process, if any.
boost::asio::awaitable<void> stopPont(launcher& l);

}  // namespace bureau

// The shutdown sequence: run once, by its first caller (a start-up failure, the signal wait, the
// stop route or the idle watchdog); callers meanwhile wait until it has ended, later callers
// return at once. Installed in the launcher record as `stopSequence`.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"

namespace bureau {

boost::asio::awaitable<void> shutdownSequence(launcher& l, std::string why);

}  // namespace bureau

// The idle watchdog: stops the system once no window has shown a sign of life for the idle
// time-out. Not built yet: `watchdog` returns at once and never stops anything.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"

namespace bureau::web {

boost::asio::awaitable<void> watchdog(launcher& l, std::chrono::seconds inactif);

}  // namespace bureau::web

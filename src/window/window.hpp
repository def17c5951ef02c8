// The application window: a Chromium-family browser in application mode on the web port.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/launcher.hpp"

namespace bureau {

// Opens the window on `port`. The result says whether a dedicated browser process was started
// (rather than the address handed to the desktop's default browser).
boost::asio::awaitable<result<bool>> openWindow(launcher& l, std::int64_t port);

}  // namespace bureau

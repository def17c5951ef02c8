// The application window: a Chromium-family browser in application mode on the web port.
// Not built yet: `openWindow` opens nothing and says that no dedicated browser was started.
#pragma once

#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/launcher.hpp"

namespace bureau {

// The window as the launcher knows it, reached as the launcher's `win`: `browser` is for the
// window step (start-up task) to write and the diagnostic report to read, which may run while the
// step still chooses, both under `mu`. Until the window is built, it stays empty.
struct window {
  std::mutex mu;
  std::string browser;  // under mu: the program of the dedicated window's browser; empty when none
};

// Opens the window on `port`. The result says whether a dedicated browser process was started
// (rather than the address handed to the desktop's default browser).
boost::asio::awaitable<result<bool>> openWindow(launcher& l, tcpPort port);

}  // namespace bureau

// What the window shows when the start fails after it opened: the waiting page reloads every
// second, so the launcher, once its shutdown has closed the front server, answers on the same
// port, for a short while, every request with a page that holds the French message (served 503,
// never cached), then ends. Without it the window would show the browser's connection error.
//
// Caller: the start-up sequence, on a start failure, after the shutdown sequence and before the
// fatal message, only when it opened a window. Blocking, on the caller's thread; nothing shared.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace bureau::web {

// The page: the message's paragraphs (blank lines between them), HTML-escaped, and where the log is.
std::string failurePage(std::string_view message);

// How long the page is served: until `after` has passed since it was first served, and at most
// `limit` in all. The launcher keeps the defaults.
struct failTimings {
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  std::chrono::milliseconds after = std::chrono::seconds(3);
};

// Serves failurePage(message) on 127.0.0.1:port. Returns whether a window was served the page;
// false at once when the port cannot be taken.
bool serveFailure(tcpPort port, std::string_view message, failTimings t = {});

}  // namespace bureau::web

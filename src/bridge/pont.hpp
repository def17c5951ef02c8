// The fiscal bridge supervisor and its record.
// Not built yet: `pontWatch` and `stopPont` do nothing; the record stays empty (no process).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"

namespace bureau {

namespace sys {
class child;
}

// The supervisor's state, reached as the launcher's `pont`; `mu` guards every field. Written by
// the supervision loop and the bridge's exit watcher, read by `pontEtat` (the diagnostic report).
struct pontSecef {
  std::mutex mu;
  std::shared_ptr<sys::child> cmd;  // the running bridge process, or none
  std::string jeton;                // the add-on's token the running bridge was started with
  std::int64_t echecs = 0;          // failed starts and unexpected ends since the launcher started
  std::chrono::steady_clock::time_point attente{};  // no start is attempted before it
};

// Supervision loop, until `l.done`.
boost::asio::awaitable<void> pontWatch(launcher& l);
// Stops the bridge process, if any.
boost::asio::awaitable<void> stopPont(launcher& l);
// The bridge's state in one line, for the report: taken under the record's lock.
std::string pontEtat(launcher& l);

}  // namespace bureau

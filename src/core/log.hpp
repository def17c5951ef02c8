// The launcher's log: one line per event, "YYYY/MM/DD HH:MM:SS message", written to standard
// error and, once `logSetFile` has been called, to lanceur.log as well. Safe from any thread: a
// line is written whole, by one write per destination, under one lock.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bureau {

// Takes ownership of `fd` (the log file, opened for appending); -1 for standard error only.
void logSetFile(int fd);
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// The local date and time as the log prints it: "2026/12/16 06:33:44".
std::string localStamp();
// The local time of day: "06:33:44".
std::string localTimeOfDay();

}  // namespace bureau

namespace bureau {

// Writes "POS Tavelo : " + message to standard error and ends the process at once with status 1:
// no shutdown step runs, and nothing reaches the log file.
[[noreturn]] void fatal(std::string_view message);
// The warning to the user: the log line "AVERTISSEMENT : " + message.
void alert(std::string_view message);

}  // namespace bureau

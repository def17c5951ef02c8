// The launcher's log: one line per event, "YYYY/MM/DD HH:MM:SS message", written to standard
// error and, once `logSetFile` has been called, to lanceur.log as well. Safe from any thread: a
// line is written whole, by one write per destination, under one lock.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bureau {

// Takes ownership of `fd` (the log file, opened for appending); -1 for standard error only.
void logSetFile(int fd);

// Opens `path` (created 0600, or brought down to 0600) as the log file, kept below `limit` bytes:
// a file already past it at the start, and the file as soon as a line takes it past it while the
// launcher runs, is moved whole to `path`.1 (replacing the older one), and a new file begins with
// a line that says so. Nothing of the last two files is lost; the log never grows without bound.
// False when the file cannot be opened (the log then goes to standard error only).
//
// A line is cut to `lineLimit` bytes (at the start of a character, "…" after it), so that no
// request can make one line of its own a large part of the file. Each new file after a move
// begins with the banner of this start and the latest 20 incidents (lines of `logLine`): however
// the log is flooded, it keeps what a technician looks for first.
bool logOpen(const std::string& path, long long limit);
inline constexpr std::size_t lineLimit = 2000;
// An event: written, and kept among the latest incidents.
void logLine(std::string_view message);
// A line that tells of the ordinary course (a request among the first after the start): written
// only.
void logPassing(std::string_view message);
// The first line of a start, repeated at the head of every new file.
void logBanner(std::string_view message);

// A line that may come in floods (a refused request, a worker error): written unless `kind`
// already had ten lines in the last minute (a kind must come from a small set: a status, a
// method's name, a worker, never what a client chose); those held back are summed up by `logSummaries`, or
// by the next line of the same kind once its minute is over (core/flood.hpp).
void logSimilar(std::string_view kind, std::string_view message);
// Writes the summaries of the minutes that are over (every pending one when `all`, at the end).
// A task of the start-up calls it periodically, the shutdown once more with `all`.
void logSummaries(bool all = false);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// The local date and time as the log prints it: "2026/12/16 06:33:44".
std::string localStamp();
// The local time of day: "06:33:44".
std::string localTimeOfDay();
// The same of a given moment.
std::string localTimeOfDay(std::time_t t);

}  // namespace bureau

namespace bureau {

// Writes "POS Tavelo : " + message to standard error and ends the process at once with status 1:
// no shutdown step runs, and nothing reaches the log file.
[[noreturn]] void fatal(std::string_view message);
// The warning to the user: the log line "AVERTISSEMENT : " + message.
void alert(std::string_view message);

}  // namespace bureau

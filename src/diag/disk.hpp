// The free space of the disk that holds the shop's data (donnees/): the rule that calls it low,
// the watch that tells the log and the user, and the texts the report and the self-check show.
//
// `watchDisk` is one task of its own, spawned by the start-up sequence as soon as the log is
// open; it reads the space at once, then once per period, and ends at its first wake-up after
// the shutdown began. Its episode state (low, very low, unreadable) is private to it: the report
// and the self-check read the file system afresh, so they always show the space of the moment.
// The other functions are pure or read the file system only; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"
#include "sys/media.hpp"

namespace bureau {

// Below this, or below `diskLowShare` percent of the disk when that is smaller, the space is low.
inline constexpr std::uint64_t diskLowFloor = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t diskLowShare = 5;
// Below this the user is warned as well: sales are about to be refused.
inline constexpr std::uint64_t diskCriticalFloor = 100ull * 1024 * 1024;

// The watch's period; tests shorten it.
struct diskTimings {
  std::chrono::milliseconds period = std::chrono::minutes(1);
};

// Low: below 1 Go, or below 5 % of the disk when that is less (a small disk is not always low).
bool diskLow(const sys::space& s);

// "12,3 Go libres sur 50,0 Go"
std::string spaceText(const sys::space& s);

// The space of the data folder now, or none when it cannot be read.
std::optional<sys::space> dataSpace(const config& c);

// The self-check's line and verdict: "espace disque : 12,3 Go libres sur 50,0 Go dans /…/donnees",
// with the advice to free space when it is low; a failure when it cannot be read.
struct diskVerdict {
  bool ok;
  std::string message;
};
diskVerdict diskCheck(const config& c);

// Watches the data folder's space until the shutdown: one log line when it becomes low, one when
// it is back, a warning to the user when it falls below 100 Mo, one line when it cannot be read.
boost::asio::awaitable<void> watchDisk(launcher& l, diskTimings t = {});

}  // namespace bureau

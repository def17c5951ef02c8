// The shop's clock: the local time now, as localtime_r gives it in the process's time zone. The
// log's stamps and the dated names of files (backups, folders set aside, the ready marker) are
// made from it. Any thread.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace bureau {

// A date and time of the shop's clock (local time), to the second, as the backups' names hold it.
using localTime = std::chrono::local_seconds;

// `t` broken down (tm_gmtoff holds the offset from UTC).
std::tm localFields(std::time_t t);
// Now, broken down.
std::tm localFields();

// Now, to the second.
localTime localNow();

// `t` as the shop reads it: "05/01/2027 17:42:10", local time.
std::string shownTime(std::time_t t);

}  // namespace bureau

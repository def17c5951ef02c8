/*
 * Breaks a time down into its local fields with localtime_r, then either rebuilds them as a
 * `localTime` or formats them day first.
 */
#include "core/clock.hpp"

#include <fmt/format.h>

namespace bureau {

namespace chr = std::chrono;

std::tm localFields(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm localFields() { return localFields(std::time(nullptr)); }

localTime localNow() {
  const std::tm tm = localFields();
  // tm counts years from 1900 and months from 0: tm_year 127 with tm_mon 0 is January 2027.
  chr::year_month_day ymd{chr::year(tm.tm_year + 1900), chr::month(static_cast<unsigned>(tm.tm_mon + 1)),
                          chr::day(static_cast<unsigned>(tm.tm_mday))};
  return chr::local_days(ymd) + chr::hours(tm.tm_hour) + chr::minutes(tm.tm_min) + chr::seconds(tm.tm_sec);
}

std::string shownTime(std::time_t t) {
  const std::tm tm = localFields(t);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace bureau

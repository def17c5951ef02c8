/*
 * Builds each text in full before taking the one mutex, which guards the file descriptor and keeps
 * lines from mixing. A shared write loop then sends it to the file, if one is set, and to standard
 * error. Alerts take the path of ordinary lines, while the fatal exit writes to standard error
 * alone.
 */
#include "core/log.hpp"

#include <cerrno>
#include <ctime>
#include <mutex>

// The log is on the ground floor, below sys/: it makes its own two system calls.
#include <unistd.h>

namespace bureau {
namespace {

std::mutex logMu;
int logFd = -1;

void writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted call has written nothing, so it is repeated; any other error drops the rest
    // of the text without a report.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::tm localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

void logSetFile(int fd) {
  std::lock_guard lock(logMu);
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
}

void logLine(std::string_view message) {
  std::string line = localStamp();
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lock(logMu);
  if (logFd >= 0) writeAll(logFd, line);
  writeAll(2, line);
}

std::string localStamp() {
  std::tm tm = localNow();
  // tm counts years from 1900 and months from 0: 126 and 11 print as 2026/12.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string localTimeOfDay() {
  std::tm tm = localNow();
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}


void fatal(std::string_view message) {
  std::string text = "POS Tavelo : ";
  text += message;
  text += '\n';
  {
    std::lock_guard lock(logMu);
    writeAll(2, text);
  }
  ::_exit(1);
}

void alert(std::string_view message) { logf("AVERTISSEMENT : {}", message); }

}  // namespace bureau

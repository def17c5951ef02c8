#include "core/log.hpp"

#include <cerrno>
#include <ctime>
#include <mutex>

// The log is on the ground floor, below sys/: it makes its own system calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/clock.hpp"
#include "core/flood.hpp"

namespace bureau {
namespace {

std::mutex logMu;
int logFd = -1;
// The log file's name and size limit, when it is kept below one (logOpen); under logMu.
std::string logPath;
long long logLimit = 0;
long long logSize = 0;
// Floods of similar lines; its own lock.
floodGate floods;

void writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

int openLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

std::string stampedLine(std::string_view message);

// Moves the log file to its ".1" name and starts a new one; under logMu. A file that cannot be
// moved keeps growing: better a long log than none.
void moveLog() {
  const std::string old = logPath + ".1";
  if (::rename(logPath.c_str(), old.c_str()) != 0) return;
  int fd = openLog(logPath);
  if (fd < 0) return;  // the old descriptor goes on writing into the moved file
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
  const auto slash = logPath.rfind('/');
  const std::string name = logPath.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string limit = logLimit % (1024 * 1024) == 0 ? fmt::format("{} Mio", logLimit / (1024 * 1024))
                                                           : fmt::format("{} octets", logLimit);
  const std::string line =
      stampedLine(fmt::format("Journal : {} a dépassé {}, la suite est ici (le début est dans {}.1)", name, limit, name));
  writeAll(logFd, line);
  writeAll(2, line);
  logSize = static_cast<long long>(line.size());
}

std::string stampedLine(std::string_view message) {
  std::string line = localStamp();
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

}  // namespace

void logSetFile(int fd) {
  std::lock_guard lock(logMu);
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
  logPath.clear();
  logLimit = 0;
}

bool logOpen(const std::string& path, long long limit) {
  int fd = openLog(path);
  std::lock_guard lock(logMu);
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
  logPath = path;
  logLimit = limit;
  struct stat st {};
  logSize = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  if (fd >= 0 && logSize > limit) moveLog();
  return fd >= 0;
}

void logLine(std::string_view message) {
  const std::string line = stampedLine(message);
  std::lock_guard lock(logMu);
  if (logFd >= 0) {
    writeAll(logFd, line);
    logSize += static_cast<long long>(line.size());
    if (logLimit > 0 && logSize > logLimit) moveLog();
  }
  writeAll(2, line);
}

void logSimilar(std::string_view kind, std::string_view message) {
  std::vector<std::string> summaries;
  const bool write = floods.admit(kind, floodGate::clock::now(), localTimeOfDay(), summaries);
  for (const auto& s : summaries) logLine(s);
  if (write) logLine(message);
}

void logSummaries(bool all) {
  for (const auto& s : floods.due(floodGate::clock::now(), all)) logLine(s);
}

std::string localStamp() {
  std::tm tm = localFields();
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string localTimeOfDay() { return localTimeOfDay(std::time(nullptr)); }

std::string localTimeOfDay(std::time_t t) {
  const std::tm tm = localFields(t);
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

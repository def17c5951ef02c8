#include "core/log.hpp"

#include <cerrno>
#include <deque>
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
// What every new file repeats after a move, so that no flood can push it out of the log: the
// banner of this start and the latest incidents, as they were written; under logMu.
std::string bannerLine;
constexpr std::size_t incidentsKept = 20;
std::deque<std::string> incidents;

// A message cut to `lineLimit` bytes, at the start of a character, with "…" after it.
std::string_view cutMessage(std::string_view message, std::string& room) {
  if (message.size() <= lineLimit) return message;
  std::size_t end = lineLimit;
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
  room.assign(message.substr(0, end));
  room += "…";
  return room;
}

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

std::string stampedLine(std::string_view message) {
  std::string line = localStamp();
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

int openLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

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
  std::string kept = line;
  if (!bannerLine.empty() || !incidents.empty()) {
    kept += stampedLine("Journal : rappel du début de ce démarrage et des derniers événements :");
    kept += bannerLine;
    for (const auto& i : incidents) kept += i;
    kept += stampedLine("Journal : fin du rappel");
  }
  writeAll(logFd, kept);
  writeAll(2, line);
  logSize = static_cast<long long>(kept.size());
}

enum class lineKind { incident, passing, banner };

void writeLine(std::string_view message, lineKind kind) {
  std::string room;
  const std::string line = stampedLine(cutMessage(message, room));
  std::lock_guard lock(logMu);
  if (kind == lineKind::banner) bannerLine = line;
  if (kind == lineKind::incident) {
    incidents.push_back(line);
    if (incidents.size() > incidentsKept) incidents.pop_front();
  }
  if (logFd >= 0) {
    writeAll(logFd, line);
    logSize += static_cast<long long>(line.size());
    if (logLimit > 0 && logSize > logLimit) moveLog();
  }
  writeAll(2, line);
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

void logLine(std::string_view message) { writeLine(message, lineKind::incident); }

void logPassing(std::string_view message) { writeLine(message, lineKind::passing); }

void logBanner(std::string_view message) { writeLine(message, lineKind::banner); }

void logSimilar(std::string_view kind, std::string_view message) {
  std::vector<std::string> summaries;
  const bool write = floods.admit(kind, floodGate::clock::now(), localTimeOfDay(), summaries);
  for (const auto& s : summaries) writeLine(s, lineKind::passing);
  if (write) writeLine(message, lineKind::passing);
}

void logSummaries(bool all) {
  for (const auto& s : floods.due(floodGate::clock::now(), all)) writeLine(s, lineKind::passing);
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

#include "sys/procinfo.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace bureau::sys {

std::optional<std::string> linkTarget(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // A full buffer may mean a cut target: read again with more room.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

namespace {

// A file of /proc read whole, cut where it stands past `limit` bytes; nothing when it cannot be
// opened or read.
std::optional<std::string> readProc(const std::string& path, std::size_t limit = 65536) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > limit) break;
  }
  ::close(fd);
  return text;
}

long parseNumber(std::string_view s) {
  long v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return -1;
  return v;
}

// What /proc tells of a process: its group, whether it has ended, its real and effective user.
struct procFacts {
  long pgid = -1;
  bool ended = false;
  long realUid = -1;
  long effectiveUid = -1;
};

std::optional<procFacts> readFacts(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto stat = readProc(base + "/stat");
  auto status = readProc(base + "/status");
  if (!stat || !status) return std::nullopt;
  procFacts f;
  // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses; it ends at the
  // last ")".
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::string_view fields[3];
  for (auto& field : fields) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t end = rest.find(' ');
    if (end == std::string_view::npos) return std::nullopt;
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  f.ended = fields[0] == "Z" || fields[0] == "X";
  f.pgid = parseNumber(fields[2]);
  // "Uid:\treal\teffective\tsaved\tfilesystem"
  std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view uids = std::string_view(*status).substr(at + 5);
  uids = uids.substr(0, uids.find('\n'));
  long* want[] = {&f.realUid, &f.effectiveUid};
  for (long* v : want) {
    while (!uids.empty() && (uids.front() == '\t' || uids.front() == ' ')) uids.remove_prefix(1);
    std::size_t end = uids.find_first_of("\t ");
    *v = parseNumber(uids.substr(0, end));
    uids.remove_prefix(end == std::string_view::npos ? uids.size() : end);
  }
  return f;
}

// The process of the group `pgid` that runs as `uid` and has not ended.
bool leftover(const std::optional<procFacts>& f, long pgid, long uid) {
  return f && !f->ended && f->pgid == pgid && f->realUid == uid && f->effectiveUid == uid;
}

}  // namespace

bool processExists(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::optional<std::int64_t> residentBytes(int pid) {
  auto text = readProc("/proc/" + std::to_string(pid) + "/statm");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(space + 1);
  std::int64_t pages = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pages);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return pages * ::sysconf(_SC_PAGESIZE);
}

std::optional<std::vector<std::string>> processArguments(int pid) {
  if (pid <= 0) return std::nullopt;
  // A command line is at most a few pages; a longer one is cut where it stands.
  auto read = readProc("/proc/" + std::to_string(pid) + "/cmdline", 1u << 20);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return args;
}

std::string bootId() {
  auto text = readProc("/proc/sys/kernel/random/boot_id");
  if (!text) return "";
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

int killGroupLeftovers(int pgid) {
  if (pgid <= 1 || pgid == ::getpgrp()) return 0;
  const long uid = static_cast<long>(::geteuid());
  const int self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  std::vector<int> candidates;
  while (dirent* e = ::readdir(d)) {
    long pid = parseNumber(e->d_name);
    if (pid <= 1 || pid == self) continue;
    if (leftover(readFacts(static_cast<int>(pid)), pgid, uid)) candidates.push_back(static_cast<int>(pid));
  }
  ::closedir(d);

  int ended = 0;
  for (int pid : candidates) {
    // The handle names this very process from now on: checked again through /proc after it is
    // taken, the facts are those of the process the signal reaches, or the signal fails.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (fd < 0) continue;
    if (leftover(readFacts(pid), pgid, uid) && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0U) == 0)
      ++ended;
    ::close(fd);
  }
  return ended;
}

}  // namespace bureau::sys

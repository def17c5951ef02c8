#include "sys/posix_extra.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <malloc.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "sys/files.hpp"

namespace bureau::sys {

bool superuser() { return ::geteuid() == 0; }

std::string hostName() {
  // Zero-filled, with the last byte held back, so that a name cut short still ends in a null.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string userName() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(::geteuid());
}

createResult createExclusive(const std::string& path, std::string_view content, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    // Kept first, because building the message may change errno.
    int err = errno;
    return {std::unexpected(error(fmt::format("open {}: {}", path, std::strerror(err)))), err == EEXIST};
  }
  sys::writeAll(fd, content);
  sys::closeFd(fd);
  return {};
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void privateFiles() { ::umask(077); }

namespace {
std::atomic<std::uint64_t> inherited{0};
}

std::uint64_t raiseFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  const std::uint64_t before = lim.rlim_cur;
  if (lim.rlim_cur == lim.rlim_max) return before;
  // With a soft limit of 1024 and a hard one of 4096, this keeps 1024 and the call returns 4096.
  // It stays 0 when the two are already equal, and a child then keeps the limit it has.
  inherited = before;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    inherited = 0;
    return before;
  }
  return lim.rlim_cur;
}

std::uint64_t inheritedFileLimit() { return inherited.load(); }

std::uint64_t fileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return lim.rlim_cur;
}

status fillRandom(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop asks for
  // the rest.
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error(fmt::format("getrandom: {}", std::strerror(errno))));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

void limitMemoryArenas() { ::mallopt(M_ARENA_MAX, 2); }

std::size_t returnFreedMemory(std::size_t slack) {
  const struct mallinfo2 info = ::mallinfo2();
  const std::size_t held = info.fordblks;
  if (held > slack) ::malloc_trim(0);
  return held;
}

unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace bureau::sys

namespace bureau::sys {

status startConnect(int fd, tcpPort port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the usual outcome on a non-blocking socket, not a failure.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
    return fail(std::strerror(errno));
  return {};
}

bool quiet(int fd) {
  char c;
  // recv gives 0 when the peer has closed and 1 when a byte waits; only the would-block error
  // means an open, silent connection.
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace bureau::sys

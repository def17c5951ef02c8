#include "support/failwait.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> armed{0};
std::atomic<int> failed{0};
}  // namespace

namespace testutil {
void failNextWait(int err) { armed = err; }
int waitsFailed() { return failed; }
}  // namespace testutil

// In the same object as the functions above: a program links it, and so overrides the C
// library's waitid, only when it uses them.
extern "C" int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  if (int err = armed.exchange(0); err != 0) {
    ++failed;
    errno = err;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_waitid, type, id, info, options, nullptr));
}

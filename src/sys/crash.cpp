#include "sys/crash.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <typeinfo>

#include "sys/files.hpp"

// Everything below that a signal handler reaches is async-signal-safe: no allocation, no stdio,
// no lock; text is built in stack buffers and leaves by write(2). Only `crash` and the
// std::terminate handler, which run as ordinary code, allocate or lock (the exception's type
// name, the local time), before they join the common path.

namespace bureau::sys {
namespace {

using namespace std::chrono_literals;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;
// Room for the report itself on the alternate stack, sanitizer instrumentation included.
constexpr std::size_t kAltStackSize = 256 * 1024;
// How long another thread has to start writing its stack, then to finish it: a thread that
// blocks signals or is stuck must not hold the report up.
constexpr auto kAnswerLimit = 200ms;
constexpr auto kWriteLimit = 2s;
// How long a thread that crashes while another one reports waits for that report to end the
// process, before it ends it itself.
constexpr auto kOtherReportLimit = 30s;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<long>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

std::atomic<bool> installed{false};
std::atomic<int> reportFd{-1};
// Seconds east of UTC, taken outside any handler: localtime_r may lock and read files.
std::atomic<long> utcOffset{0};
// The real-time signal that asks a thread for its stack, fixed by crashInit.
std::atomic<int> stackSignal{0};
// The thread writing the report; 0 while none is.
std::atomic<pid_t> reporter{0};

// One thread at a time writes its stack. `stackTurn` holds that thread's id and the step of its
// turn: the reporter sets asked, the thread's handler takes the turn (asked -> writing) and hands
// it back (writing -> written). A reporter that gives up takes the turn back (asked -> idle), so
// a late answer writes nothing; the id in the value keeps a late thread from touching another
// thread's turn.
enum : std::uint64_t { idle, asked, writing, written };
std::atomic<std::uint64_t> stackTurn{idle};
std::uint64_t turnOf(pid_t tid, std::uint64_t step) { return std::uint64_t(tid) << 2 | step; }

// A line of the report, built without allocating; what does not fit is cut.
class line {
public:
  line& operator<<(std::string_view s) {
    std::size_t n = std::min(s.size(), sizeof buf_ - n_);
    std::memcpy(buf_ + n_, s.data(), n);
    n_ += n;
    return *this;
  }
  line& dec(std::uint64_t v, int width = 0) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) *this << "0";
    while (n > 0) *this << std::string_view(&digits[--n], 1);
    return *this;
  }
  line& hex(std::uintptr_t v) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % 16];
      v /= 16;
    } while (v != 0);
    *this << "0x";
    while (n > 0) *this << std::string_view(&digits[--n], 1);
    return *this;
  }
  std::string_view view() const { return {buf_, n_}; }
  std::size_t room() const { return sizeof buf_ - n_; }

private:
  char buf_[512];
  std::size_t n_ = 0;
};

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void emit(std::string_view text) {
  writeAll(2, text);
  if (int fd = reportFd.load(); fd >= 0) writeAll(fd, text);
}

// The innermost frames of the calling thread, one line each, to every destination.
void emitStack() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, 2);
  if (int fd = reportFd.load(); fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
}

void refreshUtcOffset() {
  ::tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) != nullptr) utcOffset.store(tm.tm_gmtoff);
}

// "2026/12/16 06:33:44 ", as the log writes it.
void addStamp(line& l) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::chrono::sys_seconds t{std::chrono::seconds(ts.tv_sec + utcOffset.load())};
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{t - day};
  l.dec(static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4) << "/";
  l.dec(static_cast<unsigned>(ymd.month()), 2) << "/";
  l.dec(static_cast<unsigned>(ymd.day()), 2) << " ";
  l.dec(static_cast<std::uint64_t>(hms.hours().count()), 2) << ":";
  l.dec(static_cast<std::uint64_t>(hms.minutes().count()), 2) << ":";
  l.dec(static_cast<std::uint64_t>(hms.seconds().count()), 2) << " ";
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Polls `done` every millisecond until it holds or `limit` has passed.
template <class Cond>
bool waitUntil(Cond done, std::chrono::nanoseconds limit) {
  std::int64_t end = monotonicNs() + limit.count();
  while (!done()) {
    if (monotonicNs() >= end) return false;
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

// Ends the process with `sig` as if no handler had been there; no second report is written.
[[noreturn]] void die(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), threadId(), sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::_exit(128 + sig);
}

// Makes the caller the one reporter. A crash inside the report ends the process at once; a
// second thread crashing meanwhile waits there (its stack shows in the report) for the first
// report to end the process.
void enter(int sig) {
  pid_t self = threadId();
  pid_t current = 0;
  if (reporter.compare_exchange_strong(current, self)) return;
  if (current == self) die(sig);
  waitUntil([] { return false; }, kOtherReportLimit);
  die(sig);
}

// Appends the thread's name, as /proc shows it, to `l`.
void addThreadName(line& l, pid_t tid) {
  line path;
  path << "/proc/self/task/";
  path.dec(static_cast<std::uint64_t>(tid)) << "/comm";
  char name[64];
  std::memcpy(name, path.view().data(), path.view().size());
  name[path.view().size()] = '\0';
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = ::read(fd, name, sizeof name);
  ::close(fd);
  if (n <= 0) return;
  std::string_view s(name, static_cast<std::size_t>(n));
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  l << s;
}

void emitThreadHeader(pid_t tid, bool crashing) {
  line l;
  l << "--- fil ";
  l.dec(static_cast<std::uint64_t>(tid)) << " (";
  addThreadName(l, tid);
  l << (crashing ? "), celui du plantage ---\n" : ") ---\n");
  emit(l.view());
}

// Asks thread `tid` for its stack and waits, within limits, until it has written it.
void emitOtherStack(pid_t tid) {
  emitThreadHeader(tid, false);
  stackTurn.store(turnOf(tid, asked));
  if (::syscall(SYS_tgkill, ::getpid(), tid, stackSignal.load()) != 0) {
    stackTurn.store(idle);
    emit("(le fil s'est terminé entre-temps)\n");
    return;
  }
  if (!waitUntil([tid] { return stackTurn.load() != turnOf(tid, asked); }, kAnswerLimit)) {
    std::uint64_t expected = turnOf(tid, asked);
    if (stackTurn.compare_exchange_strong(expected, idle)) {
      emit("(pas de réponse du fil : signaux bloqués ou fil arrêté)\n");
      return;
    }
  }
  if (!waitUntil([tid] { return stackTurn.load() == turnOf(tid, written); }, kWriteLimit))
    emit("(pile interrompue : le fil n'a pas fini de l'écrire)\n");
  stackTurn.store(idle);
}

// Every other thread of the process, as /proc/self/task lists them.
void emitOtherStacks(pid_t self) {
  if (!installed.load()) {
    emit("(piles des autres fils indisponibles : rapport non installé)\n");
    return;
  }
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    emit("(piles des autres fils indisponibles : /proc/self/task illisible)\n");
    return;
  }
  alignas(dirent64) char buf[2048];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long pos = 0; pos < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + pos);
      pos += entry->d_reclen;
      pid_t tid = 0;
      for (const char* c = entry->d_name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          tid = 0;  // "." and ".."
          break;
        }
        tid = tid * 10 + (*c - '0');
      }
      if (tid > 0 && tid != self) emitOtherStack(tid);
    }
  }
  ::close(dir);
}

// The whole report after its first line: the caller's stack first, then the others'.
void emitStacks() {
  pid_t self = threadId();
  emitThreadHeader(self, true);
  emitStack();
  emitOtherStacks(self);
  emit("--- fin du rapport de plantage ---\n");
}

void onStackRequest(int, siginfo_t*, void*) {
  int savedErrno = errno;
  pid_t self = threadId();
  std::uint64_t expected = turnOf(self, asked);
  if (stackTurn.compare_exchange_strong(expected, turnOf(self, writing))) {
    emitStack();
    expected = turnOf(self, writing);
    stackTurn.compare_exchange_strong(expected, turnOf(self, written));
  }
  errno = savedErrno;
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  enter(sig);
  line l;
  addStamp(l);
  l << "PLANTAGE : signal " << signalName(sig) << " (";
  l.dec(static_cast<std::uint64_t>(sig)) << ")";
  if (info != nullptr && info->si_code > 0 && sig != SIGABRT) {
    // Raised by the processor: si_addr is the faulting address, or instruction for SIGFPE/SIGILL.
    l << (sig == SIGSEGV || sig == SIGBUS ? ", adresse " : ", instruction ");
    l.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  } else if (info != nullptr && (info->si_code == SI_USER || info->si_code == SI_TKILL) &&
             info->si_pid != ::getpid()) {
    l << ", envoyé par le processus ";
    l.dec(static_cast<std::uint64_t>(info->si_pid));
  }
  l << "\n";
  emit(l.view());
  emitStacks();
  die(sig);
}

std::string typeName(const std::type_info* type) {
  if (type == nullptr) return "de type inconnu";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
  std::free(demangled);
  return name;
}

[[noreturn]] void onTerminate() {
  std::string what = "std::terminate sans exception en cours";
  try {
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        what = "exception non rattrapée " + typeName(&typeid(e)) + " : " + e.what();
      } catch (...) {
        what = "exception non rattrapée " + typeName(abi::__cxa_current_exception_type());
      }
    }
  } catch (...) {
    what = "exception non rattrapée (description impossible)";
  }
  crash(what);
}

// The main thread's alternate signal stack, with a guard page below it, so that a stack
// overflow can still be reported. A stack already in place (the sanitizers' own) is kept when
// it is large enough.
void installAltStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= kAltStackSize)
    return;
  std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  ::mprotect(mem, page, PROT_NONE);
  stack_t alt{};
  alt.ss_sp = static_cast<char*>(mem) + page;
  alt.ss_size = kAltStackSize;
  if (::sigaltstack(&alt, nullptr) != 0) ::munmap(mem, kAltStackSize + page);
}

}  // namespace

void crashThreadInit() { installAltStack(); }

void crashInit() {
  refreshUtcOffset();
  // The first backtrace loads the unwinder and allocates; later ones, in handlers, must not.
  void* warm[2];
  ::backtrace(warm, 2);
  installAltStack();

  // A real-time signal away from SIGRTMIN, which is the one libraries tend to take first.
  stackSignal.store(SIGRTMIN + 4);
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = onStackRequest;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  ::sigaction(stackSignal.load(), &sa, nullptr);

  // Set after the sanitizers' handlers, which give way to ours (handle_segv=1 and the like).
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);

  std::set_terminate(onTerminate);
  installed.store(true);
}

void crashSetFile(int fd) {
  refreshUtcOffset();
  int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  closeFd(reportFd.exchange(own));
}

void crash(std::string_view what) {
  enter(SIGABRT);
  refreshUtcOffset();  // not a signal handler: the exact local time is within reach
  line l;
  addStamp(l);
  l << "PLANTAGE : ";
  // Whole when it fits, so that no log line of a still running thread lands inside it.
  if (what.size() < l.room()) {
    l << what << "\n";
    emit(l.view());
  } else {
    emit(l.view());
    emit(what);
    emit("\n");
  }
  emitStacks();
  die(SIGABRT);
}

}  // namespace bureau::sys

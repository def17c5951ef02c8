// Platform side of the child processes: a spawner thread that forks, a pidfd per child watched by
// Asio, and the pipe of captured output.
//
// Why a spawner thread: Linux sends the parent-death signal when the *thread* that forked the
// child ends, not the process. Children forked from an io_context thread or a short-lived task
// thread would be killed whenever that thread ends; so every fork happens on one thread that is
// started once and never ends. Requests reach it under a mutex; the requester blocks until the
// program has been executed (or has failed to be), which the classic close-on-exec pipe tells.
#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/event.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"
#include "sys/posix_extra.hpp"

namespace bureau::sys {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long captured output may keep flowing once the process has ended: a grandchild that
// inherited the pipe would otherwise hold the wait forever.
constexpr auto captureGrace = 1s;

// glibc 2.36 declares these without C linkage in <sys/pidfd.h>; the system calls are plain.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U)); }

// ---- spawner ---------------------------------------------------------------------------------

// What went wrong in the child before exec; sent through the close-on-exec pipe.
enum stage : int { stageSetup = 1, stageDir = 2, stageExec = 3 };
struct childReport {
  int stage;
  int err;
};

// Everything the child needs, prepared before the fork: between fork and exec only
// async-signal-safe calls are allowed, so nothing is allocated there.
struct spawnRequest {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: stay where the launcher is
  int in = -1;                // becomes fd 0
  int out = -1;               // becomes fds 1 and 2
  bool newGroup = true;
  int deathSig = 0;
  pid_t parent = -1;
  int maxFd = 1024;
  rlim_t softFiles = 0;  // the soft limit of open descriptors to give back; 0: keep it

  // Filled by the spawner.
  bool done = false;
  pid_t pid = -1;
  int pidfd = -1;
  int stage = 0;
  int err = 0;
};

[[noreturn]] void childFail(int reportFd, int st, int err) noexcept {
  childReport rep{st, err};
  ssize_t n;
  do n = ::write(reportFd, &rep, sizeof rep);
  while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void childMain(const spawnRequest& r, int reportFd) noexcept {
  if (r.newGroup && ::setpgid(0, 0) != 0) childFail(reportFd, stageSetup, errno);
  if (r.deathSig != 0) {
    if (::prctl(PR_SET_PDEATHSIG, r.deathSig) != 0) childFail(reportFd, stageSetup, errno);
    // The launcher may have died between the fork and the prctl: nobody would signal us then.
    if (::getppid() != r.parent) ::_exit(127);
  }
  // The spawner thread blocks every signal, and the launcher ignores SIGPIPE; the program gets
  // the ordinary defaults.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  if (r.softFiles != 0) {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && r.softFiles < lim.rlim_cur) {
      lim.rlim_cur = r.softFiles;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
  }
  if (::dup2(r.in, 0) < 0 || ::dup2(r.out, 1) < 0 || ::dup2(r.out, 2) < 0) childFail(reportFd, stageSetup, errno);
  // Asio opens its sockets without close-on-exec: the front server's listening socket must not
  // end up held by the browser or a PHP worker after the launcher has gone.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < r.maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (r.dir != nullptr && ::chdir(r.dir) != 0) childFail(reportFd, stageDir, errno);
  ::execve(r.path, r.argv, r.envp);
  childFail(reportFd, stageExec, errno);
}

void closeQuietly(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// Forks and executes one request; runs on the spawner thread.
void spawnOne(spawnRequest& r) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    r.stage = stageSetup;
    r.err = errno;
    return;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    r.stage = stageSetup;
    r.err = errno;
    closeQuietly(report[0]);
    closeQuietly(report[1]);
    return;
  }
  if (pid == 0) childMain(r, report[1]);

  ::close(report[1]);
  // Taken before the child can have ended: nobody else reaps it, so the pid is still ours.
  int pidfd = pidfdOpen(pid);
  int pidfdErr = errno;
  childReport rep{};
  ssize_t n;
  do n = ::read(report[0], &rep, sizeof rep);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);

  if (n == static_cast<ssize_t>(sizeof rep) || pidfd < 0) {
    if (n != static_cast<ssize_t>(sizeof rep)) {
      // Executed, but it cannot be watched: do not leave it behind unsupervised.
      ::kill(pid, SIGKILL);
      rep = childReport{stageSetup, pidfdErr};
    }
    closeQuietly(pidfd);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.stage = rep.stage;
    r.err = rep.err;
    return;
  }
  r.pid = pid;
  r.pidfd = pidfd;
}

class spawner {
public:
  spawner() : owner_(::getpid()) {
    // The thread starts with every signal blocked: process signals (SIGINT, SIGTERM) go to the
    // launcher's other threads, and the fork never inherits a half-handled one.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // False when called in a forked copy of the launcher, where the spawner thread does not exist.
  bool usable() const { return owner_ == ::getpid(); }

  void submit(spawnRequest& r) {
    std::unique_lock lock(mu_);
    queue_.push_back(&r);
    work_.notify_one();
    finished_.wait(lock, [&] { return r.done; });
  }

private:
  [[noreturn]] void loop() {
    for (;;) {
      spawnRequest* r;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [this] { return !queue_.empty(); });
        r = queue_.front();
        queue_.pop_front();
      }
      spawnOne(*r);
      {
        std::lock_guard lock(mu_);
        r->done = true;
      }
      finished_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mu_;
  std::condition_variable work_, finished_;
  std::deque<spawnRequest*> queue_;
};

spawner& theSpawner() {
  // Never destroyed: its thread outlives static destruction at exit.
  static spawner* s = new spawner();
  return *s;
}

// ---- start helpers ---------------------------------------------------------------------------

error startError(const std::string& path, const std::string& reason) {
  return error(fmt::format("démarrage de {} impossible : {}", path, reason));
}

// A descriptor above the standard ones, so that the child's dup2 onto 0, 1 and 2 never
// overwrites one it still needs (the launcher may have been started with a standard fd closed).
int highFd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The program's path: as given when it holds a "/", else the first executable file of that name
// in the launcher's PATH.
std::optional<std::string> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  std::string_view path = (env != nullptr && *env != '\0') ? env : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    std::size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

// The inherited environment with the overrides applied: a later entry replaces an earlier one of
// the same name, in the earlier one's place.
std::vector<std::string> childEnv(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  auto nameOf = [](const std::string& kv) { return std::string_view(kv).substr(0, kv.find('=')); };
  auto put = [&](std::string kv) {
    for (auto& e : env)
      if (nameOf(e) == nameOf(kv)) {
        e = std::move(kv);
        return;
      }
    env.push_back(std::move(kv));
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const auto& kv : overrides) put(kv);
  return env;
}

}  // namespace

// ---- the child -------------------------------------------------------------------------------

struct child::impl {
  explicit impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), pidDesc(strand), timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  pid_t pid = -1;
  int pidfd = -1;                          // owned by pidDesc, open for the whole life of impl
  asio::posix::stream_descriptor pidDesc;  // on strand
  std::optional<asio::posix::stream_descriptor> pipe;  // captured output, on strand
  asio::steady_timer timer;                // on strand: wakes the watcher when the reader ends
  bool readerDone = true;                  // on strand
  bool cut = false;                        // on strand: the grace period is over
  std::string out;                         // on strand until `done`, then read-only
  exitResult res;                          // written before `done`
  std::atomic<bool> reaped{false};
  bool groupEndsWithIt = false;            // set before the watch starts
  event done;
};

namespace {

exitResult reap(child::impl& p) {
  exitResult r;
  siginfo_t si{};
  int rc;
  do rc = ::waitid(P_PIDFD, static_cast<id_t>(p.pidfd), &si, WEXITED);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Reaped by someone else (SIGCHLD ignored, a stray wait(-1)): the status is lost.
    r.code = -1;
  } else if (si.si_code == CLD_EXITED) {
    r.code = si.si_status;
  } else {
    r.sig = si.si_status;
    r.core = si.si_code == CLD_DUMPED;
  }
  p.reaped = true;
  return r;
}

asio::awaitable<void> readOutput(std::shared_ptr<child::impl> p) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await p->pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    p->out.append(buf.data(), n);
    if (p->cut) {
      // Cut after the grace period: keep what the ended process had already written, without
      // following a grandchild that keeps writing.
      boost::system::error_code rc;
      p->pipe->non_blocking(true, rc);
      for (int i = 0; i < 64 && !rc; ++i) {
        n = p->pipe->read_some(asio::buffer(buf), rc);
        p->out.append(buf.data(), n);
      }
      break;
    }
    if (ec) break;
  }
  p->readerDone = true;
  p->timer.cancel();
}

// Reaps the process as soon as it ends, lets the captured output finish, then raises `done`.
asio::awaitable<void> watch(std::shared_ptr<child::impl> p) {
  auto [ec] = co_await p->pidDesc.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return;  // the io_context is going away
  // Not reaped yet: the group's id cannot have been taken by another process.
  if (p->groupEndsWithIt) ::kill(-p->pid, SIGKILL);
  // A pidfd becomes readable only once the process has ended, so this does not block.
  p->res = reap(*p);

  if (p->pipe) {
    auto graceEnd = std::chrono::steady_clock::now() + captureGrace;
    while (!p->readerDone) {
      p->timer.expires_at(p->cut ? asio::steady_timer::time_point::max() : graceEnd);
      co_await p->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!p->readerDone && !p->cut && std::chrono::steady_clock::now() >= graceEnd) {
        p->cut = true;
        boost::system::error_code ignored;
        p->pipe->cancel(ignored);  // the pending read completes at once
      }
    }
    boost::system::error_code ignored;
    p->pipe->close(ignored);
  }
  p->done.set();
}

}  // namespace

result<std::shared_ptr<child>> child::start(const asio::any_io_executor& ex, const command& cmd) {
  spawner& sp = theSpawner();
  if (!sp.usable()) return std::unexpected(startError(cmd.path, "processus dupliqué sans exec"));

  std::optional<std::string> program = findProgram(cmd.path);
  if (!program) return std::unexpected(startError(cmd.path, std::strerror(ENOENT)));

  std::vector<std::string> argStrings;
  argStrings.reserve(cmd.args.size() + 1);
  argStrings.push_back(cmd.path);
  argStrings.insert(argStrings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = childEnv(cmd.env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child's descriptors, all close-on-exec here: only the dup2 in the child keeps them.
  const std::string inPath = cmd.inFile.empty() ? std::string("/dev/null") : cmd.inFile;
  int in = highFd(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in < 0) return std::unexpected(startError(cmd.path, fmt::format("{} : {}", inPath, std::strerror(errno))));
  int out = -1, readEnd = -1;
  switch (cmd.out) {
    case output::discard:
      out = highFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      break;
    case output::append:
      out = highFd(::open(cmd.outFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, cmd.outMode));
      break;
    case output::capture: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) == 0) {
        readEnd = fds[0];
        out = highFd(fds[1]);
      }
      break;
    }
  }
  if (out < 0) {
    int err = errno;
    ::close(in);
    closeQuietly(readEnd);
    std::string what = cmd.out == output::append ? cmd.outFile : std::string("sortie");
    return std::unexpected(startError(cmd.path, fmt::format("{} : {}", what, std::strerror(err))));
  }

  spawnRequest req;
  req.path = program->c_str();
  req.argv = argv.data();
  req.envp = envp.data();
  req.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  req.in = in;
  req.out = out;
  req.newGroup = cmd.newGroup;
  req.deathSig = cmd.onParentDeath == deathSignal::kill   ? SIGKILL
                 : cmd.onParentDeath == deathSignal::term ? SIGTERM
                                                          : 0;
  req.parent = ::getpid();
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    req.maxFd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536));
  req.softFiles = cmd.raisedFileLimit ? 0 : static_cast<rlim_t>(inheritedFileLimit());
  sp.submit(req);
  ::close(in);
  ::close(out);  // for captured output, the child's copy must be the last writer

  if (req.pidfd < 0) {
    closeQuietly(readEnd);
    std::string reason = std::strerror(req.err);
    if (req.stage == stageDir) reason = fmt::format("dossier de travail {} : {}", cmd.dir, reason);
    return std::unexpected(startError(cmd.path, reason));
  }

  auto p = std::make_shared<impl>(ex);
  p->pid = req.pid;
  p->pidfd = req.pidfd;
  p->groupEndsWithIt = cmd.newGroup && cmd.groupEndsWithIt;
  boost::system::error_code ec;
  p->pidDesc.assign(req.pidfd, ec);
  if (!ec && readEnd >= 0) {
    p->pipe.emplace(p->strand);
    p->pipe->assign(readEnd, ec);
    if (!ec) readEnd = -1;
    p->readerDone = false;
  }
  if (ec) {
    // Cannot be watched: end it rather than leave an unsupervised child.
    closeQuietly(readEnd);
    pidfdSignal(req.pidfd, SIGKILL);
    reap(*p);
    if (!p->pidDesc.is_open()) ::close(req.pidfd);
    return std::unexpected(startError(cmd.path, ec.message()));
  }
  if (p->pipe) asio::co_spawn(p->strand, readOutput(p), asio::detached);
  asio::co_spawn(p->strand, watch(p), asio::detached);
  return std::shared_ptr<child>(new child(std::move(p)));
}

child::~child() = default;

int child::pid() const { return impl_->pid; }

void child::kill() { signal(SIGKILL); }

void child::signal(int sig) {
  // Through the pidfd: once the process is reaped this fails with ESRCH instead of reaching
  // whatever process got the pid next.
  if (impl_->reaped) return;
  pidfdSignal(impl_->pidfd, sig);
}

void child::killGroup() {
  // While the leader is not reaped its pid cannot be reused, so neither can its group's id.
  if (impl_->reaped) return;
  ::kill(-impl_->pid, SIGKILL);
  pidfdSignal(impl_->pidfd, SIGKILL);
}

bool child::exited() const {
  if (impl_->reaped) return true;
  pollfd pfd{impl_->pidfd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

asio::awaitable<exitResult> child::wait() {
  std::shared_ptr<impl> p = impl_;
  co_await p->done.wait(asio::use_awaitable);
  co_return p->res;
}

std::string child::output() const {
  if (!impl_->done.isSet()) return {};
  return impl_->out;
}

void command::appendOutputTo(const std::string& file, unsigned mode) {
  auto fd = openAppend(file, mode);
  if (!fd) return;
  closeFd(*fd);
  out = output::append;
  outFile = file;
  outMode = mode;
}

asio::awaitable<runResult> combinedOutput(const asio::any_io_executor& ex, command cmd) {
  cmd.out = output::capture;
  auto c = child::start(ex, cmd);
  if (!c) co_return runResult{{}, std::unexpected(c.error())};
  exitResult end = co_await (*c)->wait();
  co_return runResult{(*c)->output(), end.err()};
}

asio::awaitable<runResult> runBounded(command cmd, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  cmd.out = output::capture;
  auto started = child::start(ex, cmd);
  if (!started) co_return runResult{{}, std::unexpected(started.error())};
  std::shared_ptr<child> proc = *started;

  // The timer lives on a strand of its own: its handler and the cancel below never run at once.
  struct deadline {
    explicit deadline(const asio::any_io_executor& ex) : timer(asio::make_strand(ex)) {}
    asio::steady_timer timer;
    std::atomic<bool> fired{false};
  };
  auto d = std::make_shared<deadline>(ex);
  d->timer.expires_after(limit);
  d->timer.async_wait([d, proc](boost::system::error_code ec) {
    if (ec) return;
    d->fired = true;
    proc->kill();
  });

  exitResult end = co_await proc->wait();
  asio::post(d->timer.get_executor(), [d] { d->timer.cancel(); });

  runResult r{proc->output(), end.err()};
  if (d->fired && end.sig != 0)
    r.err = std::unexpected(
        error(fmt::format("{} ne répond pas après {} : exécution arrêtée", cmd.path, formatDuration(limit))));
  co_return r;
}

asio::awaitable<cancellableRun> runCancellable(command cmd, std::chrono::milliseconds limit,
                                               const std::atomic<bool>& cancel, std::chrono::milliseconds poll) {
  auto ex = co_await asio::this_coro::executor;
  cmd.out = output::capture;
  cmd.newGroup = true;
  auto started = child::start(ex, cmd);
  if (!started) co_return cancellableRun{{}, std::unexpected(started.error()), cutBy::nothing};
  std::shared_ptr<child> proc = *started;

  // The watch lives on a strand of its own and ends with the process: it looks at the flag and
  // the clock between two pauses.
  struct watch {
    explicit watch(const asio::any_io_executor& ex) : timer(asio::make_strand(ex)) {}
    asio::steady_timer timer;
    std::atomic<cutBy> cut{cutBy::nothing};
  };
  auto w = std::make_shared<watch>(ex);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::co_spawn(
      w->timer.get_executor(),
      [w, proc, deadline, poll, &cancel]() -> asio::awaitable<void> {
        while (!proc->exited()) {
          if (cancel.load()) w->cut = cutBy::cancel;
          else if (std::chrono::steady_clock::now() >= deadline) w->cut = cutBy::limit;
          if (w->cut != cutBy::nothing) {
            proc->killGroup();
            co_return;
          }
          w->timer.expires_after(std::min<std::chrono::steady_clock::duration>(poll, deadline - std::chrono::steady_clock::now()));
          co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);

  exitResult end = co_await proc->wait();
  cancellableRun r{proc->output(), end.err(), end.sig != 0 ? w->cut.load() : cutBy::nothing};
  if (r.cut == cutBy::limit)
    r.err = std::unexpected(
        error(fmt::format("{} ne répond pas après {} : exécution arrêtée", cmd.path, formatDuration(limit))));
  co_return r;
}

// ---- texts -----------------------------------------------------------------------------------

std::string signalName(int sig) {
  static constexpr std::array<const char*, 32> names = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(names.size())) return names[static_cast<std::size_t>(sig)];
  return fmt::format("signal {}", sig);
}

std::string exitResult::text() const {
  std::string s = sig == 0 ? fmt::format("exit status {}", code) : "signal: " + signalName(sig);
  if (core) s += " (core dumped)";
  return s;
}

status exitResult::err() const {
  if (success()) return {};
  return std::unexpected(error(text()));
}

}  // namespace bureau::sys

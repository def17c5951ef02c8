// Child processes: the database server and its tools, the PHP workers, the fiscal bridge, the
// browser. A `child` is one started program; the subsystem that starts it owns it, and exactly one of
// its tasks awaits `wait()`. The platform code lives in process.cpp.
//
// Start: the program gets /dev/null (or `command::inFile`) as standard input, the launcher's environment plus the
// command's overrides, the soft limit of open descriptors the launcher inherited (before
// `raiseFileLimit`), its own process group unless told otherwise, and a signal that it receives
// when the launcher dies (even by SIGKILL). Its standard output and error are both discarded,
// appended to a file, or captured together in arrival order. `start` returns once the program has
// been executed, or with an error value when it could not be (missing program, not executable,
// missing working folder); that takes a few milliseconds of the calling thread, nothing more.
//
// End: the process is reaped as soon as it ends, whether anyone waits or not, by a task on the
// executor given to `start`; no thread ever blocks on it. `wait()` completes once the process has
// ended and, for captured output, once the output has reached its end (or, when a grandchild keeps
// the pipe open, one second after the end of the process).
//
// Thread safety: every member may be called from any thread, concurrently. `kill` and `signal`
// never reach another process, even after the child has been reaped and its pid reused. Dropping
// the last handle neither kills nor orphans the process: it is still reaped when it ends.
//
// Floor: sys/ sits on core/ (it uses core's error values and events) and under every subsystem;
// it includes no folder but core/. See README.md, Layout.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace bureau::sys {

// Where standard output and standard error go.
enum class output {
  discard,  // /dev/null
  append,   // appended to `command::outFile`
  capture,  // one text in arrival order: `child::output()`
};

// The signal the child receives when the launcher dies.
enum class deathSignal {
  kill,  // most children: they must not outlive the launcher
  term,  // the database server: it shuts down cleanly on SIGTERM
  none,  // the browser: the user's window stays
};

struct command {
  std::string path;                // program; without a "/", looked up in the launcher's PATH
  std::vector<std::string> args;   // arguments after the program name
  std::string dir;                 // working folder; empty: the launcher's own
  std::vector<std::string> env;    // "NAME=value" over the inherited environment; later wins
  // A file read as standard input (a script fed to a client); empty: /dev/null. One that cannot
  // be opened is a start error.
  std::string inFile;
  output out = output::discard;
  std::string outFile;             // for output::append: opened O_APPEND, created when missing
  unsigned outMode = 0644;         // mode of a created `outFile`
  bool newGroup = true;            // a process group of its own
  // With newGroup: when the program ends, whatever is still in its group (the programs it
  // started) is killed too, before the program is reaped, while the group's id is still its own.
  bool groupEndsWithIt = false;
  deathSignal onParentDeath = deathSignal::kill;
  // Whether the program keeps the launcher's raised limit of open descriptors. Programs get the
  // limit the launcher inherited (older ones fail with descriptors above 1024) unless they serve
  // many connections of their own, like the PHP workers.
  bool raisedFileLimit = false;

  // Output appended to `file` (created with `mode`) when it can be opened now; otherwise the
  // output goes nowhere: a log that cannot be written must not stop the program.
  void appendOutputTo(const std::string& file, unsigned mode);
};

// How a process ended, worded as the system prints it.
struct exitResult {
  int code = 0;       // the exit status when `sig` is 0; -1 when the status could not be read
  int sig = 0;        // the signal that ended the process, 0 when it exited
  bool core = false;  // a core dump was written

  bool success() const { return sig == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)"...
  std::string text() const;
  // The end as a run's outcome: "<nil>" on success, `text()` otherwise.
  std::string waitText() const { return success() ? "<nil>" : text(); }
  // The end as a run's outcome: nothing on success, an error whose text is `text()` otherwise.
  status err() const;
};

// The name of a signal as the system prints it after "signal: " ("killed", "terminated").
std::string signalName(int sig);

class child {
public:
  // Starts `cmd`; the end is watched on `ex`. Error: "démarrage de <path> impossible : <reason>".
  static result<std::shared_ptr<child>> start(const boost::asio::any_io_executor& ex, const command& cmd);

  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  int pid() const;
  // SIGKILL to the process itself (not its group). Does not wait; harmless once it has ended.
  void kill();
  // Any other signal, with the same guarantees.
  void signal(int sig);
  // SIGKILL to the process and every process of its group (a child started in a group of its
  // own: a script and the programs it runs). Does nothing once the process has been reaped, so
  // that the group id is still the child's own.
  void killGroup();
  // True once the process has ended (it may not have been reaped yet).
  bool exited() const;
  // The end of the process (and of its captured output). Awaitable from any executor, by any
  // number of waiters, before or after the end.
  boost::asio::awaitable<exitResult> wait();
  // The captured output; complete once `wait` has completed, empty before.
  std::string output() const;

  struct impl;

private:
  explicit child(std::shared_ptr<impl> p) : impl_(std::move(p)) {}
  std::shared_ptr<impl> impl_;
};

// A run whose output is captured, as the database client and the installer are run: starts
// `cmd` with output::capture and waits for its end. `err` is the start error or the end's.
struct runResult {
  std::string out;
  status err;
};
boost::asio::awaitable<runResult> combinedOutput(const boost::asio::any_io_executor& ex, command cmd);

// The same on the caller's executor, killing the program when it has not ended after `limit`: the
// error then says so in French, and the output holds what came before the kill. For the tools
// that talk to a server, which could otherwise wait on a silent peer for ever.
boost::asio::awaitable<runResult> runBounded(command cmd, std::chrono::milliseconds limit);

// A long run that the caller may call off: like runBounded, but the whole process group is killed,
// either after `limit` or as soon as `cancel` is seen set (it is looked at every `poll`). `cut`
// says which of the two ended the run, when one did.
enum class cutBy { nothing, limit, cancel };
struct cancellableRun {
  std::string out;
  status err;
  cutBy cut = cutBy::nothing;
};
boost::asio::awaitable<cancellableRun> runCancellable(command cmd, std::chrono::milliseconds limit,
                                                      const std::atomic<bool>& cancel,
                                                      std::chrono::milliseconds poll = std::chrono::milliseconds(200));

}  // namespace bureau::sys

// Test support: temporary folders, free loopback ports, running programs (the real launcher
// among them, started until ready and stopped in order) with captured output, a raw HTTP client
// to 127.0.0.1, condition waits with generous deadlines, and guards that give the environment
// and the log back as they found them. Used only by tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_paths.hpp"

namespace testutil {

using namespace std::chrono_literals;

// A fresh folder under TMPDIR (or /tmp), removed with everything in it when the object dies.
class tempDir {
public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
  std::string path_;
};

// A TCP port that nothing holds right now, outside the range of ephemeral ports, and not one this
// program or another test program running beside it was given: two draws made before either port
// is bound give two ports (each port is held until the program ends by an abstract Unix socket
// named after it).
int freePort();

// Whether the process has handlers for SIGINT and SIGTERM (the launcher arms them once ready;
// before that, either signal ends it at once).
bool catchesStopSignals(int pid);

// Accepts TCP connections on 127.0.0.1:port (the kernel completes them from its backlog) and
// never says a word: the peer a client waits on for ever, or a port another program holds.
// Throws when the port cannot be taken.
class silentListener {
public:
  explicit silentListener(int port);
  ~silentListener() { close(); }
  silentListener(const silentListener&) = delete;
  silentListener& operator=(const silentListener&) = delete;
  void close();

private:
  int fd_ = -1;
};

// Writes a file, creating missing folders.
void writeText(const std::string& path, const std::string& content);
std::string readText(const std::string& path);
bool fileExists(const std::string& path);
// Permission bits of a path, -1 when missing.
int fileMode(const std::string& path);

// Occurrences of `what` in `text` (overlapping ones counted).
int count(const std::string& text, const std::string& what);
// `text` as a regular expression that matches it alone.
std::string literal(const std::string& text);
// The lines of `text`, split at each line feed; the text after the last one is the last line
// (empty when the text ends with a line feed).
std::vector<std::string> splitLines(const std::string& text);

// Waits until `cond` holds, polling every 20 ms; false when `limit` passes first.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s);

// A program started by a test, its standard output and error captured to files. Killed (SIGKILL,
// with its process group) when the object dies, if it still runs.
class process {
public:
  struct options {
    std::vector<std::string> env;  // NAME=value added to (and overriding) the inherited environment
    std::string cwd;
  };
  process(const std::vector<std::string>& argv, const options& opts);
  explicit process(const std::vector<std::string>& argv) : process(argv, options{}) {}
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  int pid() const { return pid_; }
  // Waits for the end; the exit status, 128 + signal for a signal, nullopt when `limit` passes.
  std::optional<int> wait(std::chrono::milliseconds limit = 120s);
  bool running();
  void signal(int sig);
  std::string out() const;
  std::string err() const;

private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
  tempDir files_;
};

// The folder of the system's PHP extensions.
std::string phpExtensionDir();

// An installation folder for the launcher in a temporary folder, on free ports: the test
// application (tests/fixtures/app), and links to the system's MariaDB and PHP programs.
struct installation {
  installation();
  tempDir dir;
  int portWeb = freePort();
  int portBD = freePort();
  // Writes pos-tavelo.ini with the ports, two PHP workers unless `extra` sets their number, and
  // `extra` lines.
  void writeIni(const std::string& extra = "");
  std::string log() const;  // donnees/journaux/lanceur.log, empty when missing
  std::string root() const { return dir.path(); }
};

// Starts the launcher on an installation with extra arguments.
std::unique_ptr<process> startLanceur(const installation& inst, std::vector<std::string> args = {},
                                      const process::options& opts = {});

// Starts the launcher on an installation without a window and waits until its log says once more
// that it is ready ("Prêt : "). The launcher, running and ready; null when it ended first or did
// not come up within `limit`, with `failure` (when given) then holding what it wrote to standard
// error and MariaDB's own log (mariadb.err).
std::unique_ptr<process> startReady(const installation& inst, std::string* failure = nullptr,
                                    std::chrono::milliseconds limit = 180s);
// Stops a running launcher as the system does (SIGTERM, once its handlers are armed: before that,
// the signal would end it at once) and waits for its end: its exit status, nullopt when it did not
// end within `limit`.
std::optional<int> stopInOrder(process& proc, std::chrono::milliseconds limit = 180s);

// One HTTP/1.1 exchange with 127.0.0.1:port over a new connection ("Connection: close"), with
// "Host: 127.0.0.1:port" unless `headers` hold a Host of their own.
struct httpResponse {
  int status = 0;  // 0 when no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
httpResponse http(int port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& body = "", std::chrono::milliseconds limit = 10s);
// While one lives, the connections that `http` and `rawExchange` open on this thread leave from
// `source` (a loopback address such as "127.0.0.2": a caller that is not 127.0.0.1 or ::1).
class clientAddress {
public:
  explicit clientAddress(std::string source);
  ~clientAddress();
  clientAddress(const clientAddress&) = delete;
  clientAddress& operator=(const clientAddress&) = delete;

private:
  std::string previous_;
};
// Sends raw bytes and reads until the peer closes or `limit` passes.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds limit = 10s);

// Waits until the launcher answers its health route on `port`.
bool waitHealthy(int port, std::chrono::milliseconds limit = 60s);

}  // namespace testutil

namespace testutil {

// Processes (this one excepted) whose command line contains `text`; with `program`, only those
// whose process name (/proc/PID/comm: the file name the program was started as) is `program`.
std::vector<int> processesNaming(const std::string& text, const std::string& program = "");
// A copy of the program file `program` in the folder `folder`, executable, by its path. Counted by
// the path they were started as (`processesNaming`), the processes of that copy are those of this
// test alone, whatever other tests run the original meanwhile.
std::string programCopy(const std::string& program, const std::string& folder);
// The resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
long residentKiB(int pid);

// The system's Node.js, by its full path (found in PATH; /usr/bin/node when none is).
std::string nodeProgram();

// Sends the launcher's log lines to the file `path` as well (appended, created 0600) while it
// lives, and stops when it dies: an assertion that leaves the test early leaves no log setting
// behind for the next test.
class logTo {
public:
  explicit logTo(const std::string& path);
  ~logTo();
  logTo(const logTo&) = delete;
  logTo& operator=(const logTo&) = delete;
};

// Sets the environment variable `name` to `value` (removes it when `value` is nullopt) while it
// lives, and gives it back the value it had, or its absence, when it dies: an assertion that
// leaves the test early leaves no setting behind for the next test. The environment has no lock:
// make and destroy one only while no other thread of the program runs (or reads the environment,
// as a child's start does), that is before a test starts its threads and after it joined them.
class envVar {
public:
  envVar(std::string name, std::optional<std::string> value);
  ~envVar();
  envVar(const envVar&) = delete;
  envVar& operator=(const envVar&) = delete;

private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The temporary folder of this test program (TMPDIR, a folder of its own set before main and
// inherited by everything the program starts; /tmp when none could be made).
std::string temporaryFolder();

// A small file system of its own (tmpfs) mounted on the folder `where` (created when missing) for
// as long as the object lives, so that a test can fill a disk without filling the machine's.
// Mounting needs root: `mounted()` is false otherwise, and the test skips.
class smallDisk {
public:
  smallDisk(const std::string& where, std::uint64_t bytes);
  ~smallDisk();
  smallDisk(const smallDisk&) = delete;
  smallDisk& operator=(const smallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Bytes an ordinary writer may still add.
  std::uint64_t avail() const;
  // Replaces the file `name` on it by one that leaves only `left` bytes free (removing the file
  // frees the space again).
  void fillUpTo(std::uint64_t left, const std::string& name = "remplissage");
  void unmount();

private:
  std::string where_;
  bool mounted_ = false;
};

}  // namespace testutil

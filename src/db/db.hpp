// The private database server: start (or reuse) at start-up, supervision, restart and stop.
//
// Callers: the start-up sequence (startDB, on the start-up task, once per launch) and the
// shutdown sequence (stopDB, once, after `stopping` is raised). startDB leaves behind it either
// the tasks that supervise the launcher's own server (a server waiter, an exit watcher and a
// liveness probe per server process) or the port watch of a reused server; they run on `l.io`
// until the process ends. Their state is the `database` record below, reached as the launcher's
// `db`; they also read the launcher's `stopping`. `l.sec` is written by startDB before any server
// of ours exists, and only read afterwards.
//
// The overloads with a `dbTimings` are for tests, which shorten the waits; the launcher uses the
// defaults.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/event.hpp"
#include "core/launcher.hpp"
#include "db/timings.hpp"

namespace bureau {

namespace sys {
class child;
}

// The database server as the launcher knows it. Written by startDB and spawnDB (the start-up task
// and the restart procedure), by the server waiter (`dbAlive`) and by restartDB (`dbRestarts`,
// `dbRestarting`); read by the supervision tasks and the shutdown. `dbMu`
// guards `mysqld` and `ownDB` only, for a few statements; the rest is atomic.
struct database {
  std::mutex dbMu;
  std::shared_ptr<sys::child> mysqld;  // under dbMu: the launcher's own server process, if any
  bool ownDB = false;                  // under dbMu: the launcher has started a server itself
  std::atomic<bool> dbAlive{false};    // the launcher's own server process is running
  std::atomic<std::int32_t> dbRestarts{0};
  std::atomic<bool> dbRestarting{false};  // a restart procedure is under way
  // Written by the liveness probe of the launcher's own server: nanoseconds from the launcher's
  // `t0` to the server's last greeting, once a probe has gone unanswered; 0 while it answers.
  // Reset by the next probe that gets a greeting, or by the probe of the next server process.
  std::atomic<std::int64_t> dbSilentSince{0};
  // Liveness probes running (one per server process of ours, from its readiness to its end or
  // the shutdown): tests wait for it to fall back to zero before they conclude that none acted.
  std::atomic<int> dbProbes{0};
  // Looks the port watch of a reused server has taken (one per period, once the port has been
  // tried): tests wait for it to grow before they conclude that the watch saw nothing to report.
  std::atomic<int> dbWatchLooks{0};
  // Raised by startDB once `l.sec` holds this launch's secrets, before the server is created or
  // started (never when it fails before): what needs only the secrets (the workers) may start
  // then, beside the database's own start.
  event secretsKnown;
};

// How long the launcher's own server has not greeted a probe, once at least one probe has gone
// unanswered (through a kill and the restart that follows, until a server greets again); nothing
// while it answers, or when no probe of ours runs (a reused server is not probed). Any thread.
std::optional<std::chrono::nanoseconds> dbSilence(const launcher& l);

// The server process the launcher started itself (running, ended, or being replaced by a restart);
// nothing when it started none, or reuses a server it did not start, which is not its to save or
// stop. Any thread: a copy taken under dbMu.
std::shared_ptr<sys::child> ownServer(launcher& l);

// Starts the database server, creating the database first when needed, or reuses one that
// already answers with the stored password; fills `*l.sec`. A finished database is checked against
// the server's version first (upgrade.hpp): refused for an older server, upgraded after a backup,
// once the server answers, for a newer one. Every error text is meant for the user.
boost::asio::awaitable<status> startDB(launcher& l);
boost::asio::awaitable<status> startDB(launcher& l, dbTimings t);

// donnees/mysql/postavelo-prete, the ready marker: its presence means that a creation has
// finished. Written (replacing nothing: the creation writes it once) through a temporary file,
// flushed with its folder, so that a crash leaves no marker or a complete one.
std::string readyMarker(const config& c);
status writeReadyMarker(const config& c);

// Stops the database server this launcher started; does nothing for a reused one.
boost::asio::awaitable<void> stopDB(launcher& l);
boost::asio::awaitable<void> stopDB(launcher& l, dbTimings t);

// Starts the launcher's own server and waits until it answers; leaves its supervision running.
// When the shutdown has begun by the time it answers, stops it again.
boost::asio::awaitable<status> spawnDB(launcher& l, dbTimings t = {});

// Brings the server back after an unexpected stop: one procedure at a time, growing delays.
boost::asio::awaitable<void> restartDB(launcher& l, dbTimings t = {});

// Watches a server reused at launch and hands over to restartDB once it stops answering. It only
// sees a closed port: a reused server that hangs is not ours to kill, and is left as it is.
boost::asio::awaitable<void> watchDBPort(launcher& l, dbTimings t = {});

}  // namespace bureau

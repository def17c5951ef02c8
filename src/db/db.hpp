// The private database server: start (or reuse) at start-up, supervision, restart and stop.
//
// Callers: the start-up sequence (startDB, on the start-up task, once per launch) and the
// shutdown sequence (stopDB, once, after `stopping` is raised). startDB leaves behind it either
// the tasks that supervise the launcher's own server (a server waiter and an exit watcher per
// server process) or the port watch of a reused server; they run on `l.io` until the process
// ends. Shared state is the launcher's: `mysqld` and `ownDB` under `dbMu`, the atomic flags
// `dbAlive`, `dbRestarting`, `stopping` and the counter `dbRestarts`. `sec` is written by startDB
// before any server of ours exists, and only read afterwards.
//
// The overloads with a `dbTimings` are for tests, which shorten the waits; the launcher uses the
// defaults.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/launcher.hpp"
#include "db/timings.hpp"

namespace bureau {

// Starts the database server, creating the database first when needed, or reuses one that
// already answers with the stored password; fills `l.sec`. Every error text is meant for the user.
boost::asio::awaitable<status> startDB(launcher& l);
boost::asio::awaitable<status> startDB(launcher& l, dbTimings t);

// Stops the database server this launcher started; does nothing for a reused one.
boost::asio::awaitable<void> stopDB(launcher& l);
boost::asio::awaitable<void> stopDB(launcher& l, dbTimings t);

// Starts the launcher's own server and waits until it answers; leaves its supervision running.
// When the shutdown has begun by the time it answers, stops it again.
boost::asio::awaitable<status> spawnDB(launcher& l, dbTimings t = {});

// Brings the server back after an unexpected stop: one procedure at a time, growing delays.
boost::asio::awaitable<void> restartDB(launcher& l, dbTimings t = {});

// Watches a server reused at launch and hands over to restartDB once it stops answering.
boost::asio::awaitable<void> watchDBPort(launcher& l, dbTimings t = {});

}  // namespace bureau

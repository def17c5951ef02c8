// probeDB and dbSilence: the liveness probe of the launcher's own server, and its account for the
// diagnostic report.
//
// A process that is stopped or stuck keeps its listening socket: the system still accepts
// connections on the port (so `portOpen` answers), but nobody greets them, and every client waits.
// The probe therefore asks for the greeting, which MariaDB writes on each new connection before
// anything else, without logging in: no account, no password, no option file. A server busy with
// long queries on other connections still greets. Time is measured on the steady clock, which
// stands still while the computer sleeps: a pause of the computer is no silence of the server.
#include "db/liveness.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "sys/net.hpp"
#include "sys/supervision.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;
using steady = std::chrono::steady_clock;

namespace {

awaitable<void> probeLoop(launcher& l, std::shared_ptr<sys::child> proc, std::shared_ptr<event> ended, dbTimings t) {
  cutShort wait(co_await asio::this_coro::executor, *ended);
  sys::taskTurn turn(t.probes);
  // Held: a loop still waiting when the event loop is torn down is destroyed with it, possibly
  // after the launcher has let go of the record.
  const std::shared_ptr<database> held = l.db;
  database& db = *held;
  // The server has just answered its readiness wait: that is its first answer.
  steady::time_point lastAnswer = steady::now();
  bool silent = false;
  db.dbSilentSince = 0;
  for (;;) {
    // While the server is silent, the last probe is timed to give up when the limit is reached,
    // not up to a period later.
    auto pause = std::chrono::duration_cast<steady::duration>(t.probePeriod);
    if (silent)
      pause = std::clamp(lastAnswer + t.hangLimit - t.greetLimit - steady::now(), steady::duration::zero(), pause);
    if (co_await wait.pause(pause) || l.stopping) co_return;
    const bool answered = co_await sys::portGreets(l.c.portBD, t.greetLimit);
    // A server that has ended, or that the shutdown is stopping, is no longer this probe's.
    if (wait.raised() || proc->exited() || l.stopping) co_return;
    const steady::time_point now = steady::now();
    if (answered) {
      lastAnswer = now;
      silent = false;
      db.dbSilentSince = 0;
      continue;
    }
    if (!silent) {
      silent = true;
      db.dbSilentSince = std::max<std::int64_t>(1, std::chrono::nanoseconds(lastAnswer - l.t0).count());
    }
    const auto silence = now - lastAnswer;
    if (silence < t.hangLimit) continue;
    logf("MariaDB ne répond plus depuis {} : redémarrage",
         formatDuration(std::chrono::round<std::chrono::seconds>(silence)));
    // Its end reaches the exit watcher like any other: reported, then the restart procedure.
    proc->kill();
    co_return;
  }
}

}  // namespace

awaitable<void> probeDB(launcher& l, std::shared_ptr<sys::child> proc, std::shared_ptr<event> ended, dbTimings t) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(ex), probeLoop(l, std::move(proc), std::move(ended), t),
                          asio::use_awaitable);
}

std::optional<std::chrono::nanoseconds> dbSilence(const launcher& l) {
  const std::int64_t since = l.db->dbSilentSince;
  if (since == 0) return std::nullopt;
  return steady::now() - (l.t0 + std::chrono::nanoseconds(since));
}

}  // namespace bureau

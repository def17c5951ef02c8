// spawnDB: one server process of the launcher's own (ownServer), from its start to the end of its
// readiness wait, and the three tasks that outlive it: the server waiter (the only one that awaits
// the process), the exit watcher (which turns an unexpected end into a restart) and the liveness
// probe (liveness.cpp, which kills a server that has stopped greeting).
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/readiness.hpp"
#include "core/sleep.hpp"
#include "db/client.hpp"
#include "db/db.hpp"
#include "db/liveness.hpp"
#include "db/myini.hpp"
#include "db/stop.hpp"
#include "sys/files.hpp"
#include "sys/listeners.hpp"
#include "sys/net.hpp"
#include "sys/process.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The end of one server process, handed by its waiter to the readiness wait and the exit
// watcher: `res` is written once, before `ended` is raised.
struct dbExit {
  event ended;
  sys::exitResult res;
};

awaitable<void> serverWaiter(launcher& l, std::shared_ptr<sys::child> proc, std::shared_ptr<dbExit> end) {
  sys::exitResult r = co_await proc->wait();
  l.db->dbAlive = false;
  end->res = r;
  end->ended.set();
}

awaitable<void> exitWatcher(launcher& l, std::shared_ptr<dbExit> end, dbTimings t) {
  co_await end->ended.wait();
  if (l.stopping) co_return;
  logf("MariaDB s'est arrêtée de façon inattendue ({}) : redémarrage automatique", end->res.waitText());
  co_await restartDB(l, t);
}

// Whether the server started here answers on the port. Only an answer through a socket of this
// process counts: another program on the port (another MariaDB, which ours then cannot displace)
// must never receive what follows, such as the first password of a creation.
awaitable<bool> answers(launcher& l, std::shared_ptr<sys::child> proc) {
  const bool open = co_await sys::portOpen(l.c.portBD);
  co_return open && sys::listenerOf(proc->pid(), l.c.portBD) != sys::listenerOwner::other;
}

// Probes the port until the server answers, it ends, or the deadline passes: a few milliseconds
// apart at first, the pauses growing with the wait up to `readyPoll`. Runs on a strand, where the
// end of the process also lands: a pause ends at once then.
awaitable<status> readiness(launcher& l, std::shared_ptr<sys::child> proc, std::shared_ptr<dbExit> end, dbTimings t) {
  cutShort wait(co_await asio::this_coro::executor, end->ended);
  // Named before the co_await: g++ 12 destroys twice some temporaries made inside one.
  auto look = [&l, proc] { return answers(l, proc); };
  const probePace pace{.shortest = t.readyPollFirst, .longest = t.readyPoll};
  const probeEnd got = co_await probeUntil(look, t.readyLimit, pace, &wait);
  switch (got) {
    case probeEnd::ready:
      co_return status{};
    case probeEnd::cut:
      co_return fail(fmt::format("MariaDB s'est arrêtée au démarrage ({}) : voir donnees\\journaux\\mariadb.err",
                                 end->res.waitText()));
    case probeEnd::late:
    case probeEnd::stopped:
      break;
  }
  // The text names the launcher's own limit, derived from it: tests that shorten the wait see
  // what a shop would.
  co_return fail(fmt::format("MariaDB ne répond pas après {} secondes : voir donnees\\journaux\\mariadb.err",
                             std::chrono::duration_cast<std::chrono::seconds>(dbTimings{}.readyLimit).count()));
}

}  // namespace

awaitable<status> spawnDB(launcher& l, dbTimings t) {
  const config& c = l.c;
  sys::command cmd;
  cmd.path = c.mysqld;
  cmd.args = {"--defaults-file=" + myIni(c)};
  for (const auto& v : serverFileModes) cmd.env.emplace_back(v);
  cmd.onParentDeath = sys::deathSignal::term;  // a clean shutdown even when the launcher is killed
  cmd.appendOutputTo(sys::join(c.logs, "mariadb-console.log"), 0600);
  auto started = sys::child::start(l.io.get_executor(), cmd);
  if (!started) co_return fail(error::wrap("démarrage de MariaDB impossible : " + started.error().text(), started.error()));
  std::shared_ptr<sys::child> proc = *started;

  {
    std::lock_guard lock(l.db->dbMu);
    l.db->mysqld = proc;
    l.db->ownDB = true;
  }
  l.db->dbAlive = true;
  auto end = std::make_shared<dbExit>();
  asio::co_spawn(l.io, serverWaiter(l, proc, end), asio::detached);

  status ready = co_await asio::co_spawn(asio::make_strand(l.io), readiness(l, proc, end, t), asio::use_awaitable);
  // Past this point the shutdown may already have stopped what it found: a server that came up
  // after it began would outlive the launcher, so stop it here, as the shutdown would have.
  if (l.stopping && !proc->exited()) co_await stopServer(l, proc, t);
  if (!ready) co_return ready;  // a server that did not answer in time keeps running, unwatched
  asio::co_spawn(l.io, exitWatcher(l, end, t), asio::detached);
  // Probed only once it has answered: a long recovery at start is the readiness wait's to judge.
  if (!l.stopping) asio::co_spawn(l.io, probeDB(l, proc, std::shared_ptr<event>(end, &end->ended), t), asio::detached);
  co_return status{};
}

std::shared_ptr<sys::child> ownServer(launcher& l) {
  std::lock_guard lock(l.db->dbMu);
  return l.db->ownDB ? l.db->mysqld : nullptr;
}

}  // namespace bureau

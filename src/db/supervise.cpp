// restartDB and watchDBPort: bringing the database server back after an unexpected stop. Both run
// on the task that asked for them (an exit watcher of spawn.cpp, or the port watch started by
// startDB), which ends right after.
#include <mutex>

#include "core/log.hpp"
#include "core/sleep.hpp"
#include "db/client.hpp"
#include "db/db.hpp"
#include "sys/net.hpp"
#include "sys/supervision.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Clears `dbRestarting` on every way out of the procedure that set it. It holds the database
// record: a procedure still waiting when the event loop is torn down is destroyed with it.
struct restartTurn {
  std::shared_ptr<database> db;
  ~restartTurn() { db->dbRestarting = false; }
};

// One procedure's attempts: the growing delays, seven attempts, and the cap of restarts per launch
// on the record's count.
sys::restartPolicy procedure(const database& db, const dbTimings& t) {
  sys::restartRule r;
  r.delays.assign(t.restartDelays.begin(), t.restartDelays.end());
  r.attemptsPerRun = static_cast<int>(t.restartDelays.size());
  r.maxRestarts = maxDBRestarts;
  r.successEndsRun = true;
  return sys::restartPolicy(std::move(r), db.dbRestarts.load());
}

}  // namespace

awaitable<void> restartDB(launcher& l, dbTimings t) {
  // One procedure at a time: a request made while one runs is covered by it, not queued.
  bool idle = false;
  if (!l.db->dbRestarting.compare_exchange_strong(idle, true)) co_return;
  restartTurn turn{l.db};

  sys::restartPolicy policy = procedure(*l.db, t);
  for (auto next = policy.ended(std::chrono::milliseconds(0));; next = policy.failed()) {
    if (next.what == sys::restartPolicy::verdict::capped) {
      logf("MariaDB s'est arrêtée trop souvent ({} redémarrages) : plus de redémarrage automatique", maxDBRestarts);
      alert("La base de données de POS Tavelo s'arrête sans cesse.\n\nFermez POS Tavelo, redémarrez le PC, puis "
            "relancez-le. Rapport : donnees\\journaux\\diagnostic.txt");
      co_return;
    }
    if (next.what == sys::restartPolicy::verdict::giveUp) break;
    co_await sleepFor(next.delay);
    if (l.stopping || l.db->dbAlive) co_return;
    if (co_await sys::portOpen(l.c.portBD)) {
      logf("MariaDB répond de nouveau sur le port {}", l.c.portBD);
      co_return;
    }
    auto spawned = co_await spawnDB(l, t);
    if (spawned) {
      // A server that came up once the shutdown had begun has been stopped again: no restart.
      if (l.stopping) co_return;
      policy.restarted();
      int n = ++l.db->dbRestarts;
      logf("MariaDB redémarrée (essai {}, {} redémarrage(s) depuis le lancement)", next.attempt, n);
      co_return;
    }
    logf("Redémarrage de MariaDB, essai {} : {}", next.attempt, spawned.error().text());
  }
  logLine("MariaDB n'a pas pu redémarrer : voir donnees\\journaux\\mariadb.err ; fermez puis relancez POS Tavelo");
  alert("La base de données de POS Tavelo s'est arrêtée et n'a pas pu redémarrer.\n\nFermez POS Tavelo puis "
        "relancez-le. Rapport : donnees\\journaux\\diagnostic.txt");
}

awaitable<void> watchDBPort(launcher& l, dbTimings t) {
  int failed = 0;
  for (;;) {
    if (l.stopping) co_return;
    co_await sleepFor(t.watchPeriod);
    bool own;
    {
      std::lock_guard lock(l.db->dbMu);
      own = l.db->ownDB;
    }
    // A restart has given the launcher a server of its own: its exit watcher supervises it now.
    if (own || l.stopping) co_return;
    const bool open = co_await sys::portOpen(l.c.portBD);
    if (t.watchLooks) ++*t.watchLooks;
    if (open) {
      failed = 0;
      continue;
    }
    if (++failed >= maxWatchFailures) {
      logLine("MariaDB (déjà en marche au lancement) ne répond plus : redémarrage");
      co_await restartDB(l, t);
      co_return;
    }
  }
}

}  // namespace bureau

#include "web/pool.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/readiness.hpp"
#include "core/sleep.hpp"
#include "secrets/envfile.hpp"
#include "secrets/secrets.hpp"
#include "sys/files.hpp"
#include "sys/listeners.hpp"
#include "sys/net.hpp"
#include "sys/process.hpp"
#include "web/guard.hpp"
#include "web/phpini.hpp"

namespace bureau::web {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// One look of the readiness probe: true once the probe is over, the process's port answering
// (`alive` raised, the pool's wait woken) or the process ended.
awaitable<bool> settled(launcher& l, std::shared_ptr<worker> w, std::shared_ptr<sys::child> c) {
  // A process that has already ended is not the one answering.
  if (c->exited()) co_return true;
  const bool open = co_await sys::portOpen(w->port);
  if (!open) co_return false;
  if (c->exited()) co_return true;
  // Nor is one that does not hold the listening socket: another program took the port between
  // the search and PHP's start, and PHP, unable to listen, is about to end. Requests must not go
  // to that program meanwhile.
  if (sys::listenerOf(c->pid(), w->port) == sys::listenerOwner::other) co_return false;
  w->alive = true;
  l.pool->aliveBell.ring();
  co_return true;
}

// Raises `alive` once the process's port answers: probes a few milliseconds apart at first,
// growing with the wait up to `probePause`; gives up silently after `probeLimit`.
awaitable<void> probe(launcher& l, std::shared_ptr<worker> w, std::shared_ptr<sys::child> c, poolTimings t) {
  // Named before the co_await: g++ 12 destroys twice some temporaries made inside one.
  auto look = [&l, w, c] { return settled(l, w, c); };
  const probePace pace{.shortest = t.probePauseFirst, .longest = t.probePause};
  co_await probeUntil(look, t.probeLimit, pace, nullptr, &l.stopping);
}

// Counts an exit watcher of `w` as running from its start to the end of its coroutine, moved into it.
struct watcherTurn {
  std::shared_ptr<worker> w;
  explicit watcherTurn(std::shared_ptr<worker> of) : w(std::move(of)) { ++w->exitWatchers; }
  watcherTurn(watcherTurn&& o) noexcept = default;
  watcherTurn(const watcherTurn&) = delete;
  watcherTurn& operator=(const watcherTurn&) = delete;
  watcherTurn& operator=(watcherTurn&&) = delete;
  ~watcherTurn() {
    if (w) --w->exitWatchers;
  }
};

// Waits for the end of this process, then starts the next one on the same port.
awaitable<void> watchExit(launcher& l, std::shared_ptr<worker> w, std::shared_ptr<sys::child> c, poolTimings t,
                          watcherTurn) {
  auto end = co_await c->wait();
  w->alive = false;
  if (l.stopping) co_return;
  logf("Serveur PHP {} arrêté ({}) : redémarrage", w->port, end.waitText());
  co_await sleepFor(t.restartDelay);
  if (l.stopping) co_return;
  if (auto s = startWorker(l, w, t); !s) logf("Redémarrage du serveur PHP {} impossible : {}", w->port, s.error().text());
}

// Counts the live workers each time one comes alive (and every `readyPoll` besides, which sees a
// stop requested meanwhile), until all are or the limit passes. Runs on a strand (cutShort).
awaitable<status> allAlive(launcher& l, poolTimings t) {
  pool& p = *l.pool;
  const auto deadline = std::chrono::steady_clock::now() + t.readyLimit;
  status result = fail("les serveurs PHP ne répondent pas : voir donnees\\journaux\\php.log");
  while (std::chrono::steady_clock::now() < deadline) {
    // A stop requested meanwhile ends the wait: the workers are going anyway.
    if (l.stopping) {
      result = fail("arrêt demandé pendant le démarrage de PHP");
      break;
    }
    // Taken before the count: a worker that comes alive after it ends the pause below at once.
    const std::shared_ptr<event> round = p.aliveBell.round();
    std::int64_t up = 0;
    for (const auto& w : p.workers) up += w->alive ? 1 : 0;
    if (up == static_cast<std::int64_t>(p.workers.size())) {
      result = status{};
      break;
    }
    cutShort wake(co_await asio::this_coro::executor, *round);
    const auto left = deadline - std::chrono::steady_clock::now();
    co_await wake.pause(std::min<std::chrono::steady_clock::duration>(left, t.readyPoll));
  }
  // The pauses of rounds no worker rang are still registered with the current round: rung now,
  // they end while the loop runs, not with the pool.
  p.aliveBell.ring();
  co_return result;
}

}  // namespace

status startWorker(launcher& l, const std::shared_ptr<worker>& w, const poolTimings& t) {
  sys::command cmd;
  cmd.path = l.c.php;
  cmd.args = {"-c",
              l.c.phpIni,
              "-d",
              "extension_dir=" + sys::join(sys::dirName(l.c.phpIni), "ext"),
              "-d",
              "error_log=" + sys::join(l.c.logs, "php.log"),
              "-S",
              fmt::format("127.0.0.1:{}", w->port),
              "-t",
              sys::join(l.c.app, "public"),
              // The launcher's router: it checks the launcher token, then hands over to routeur.php.
              guardRouterPath(l.c)};
  cmd.dir = l.c.app;
  cmd.env = {"POS_BUREAU_JETON=" + l.jeton, "POS_BUREAU=1", "PHP_CLI_SERVER_WORKERS=1",
             fmt::format("POS_BUREAU_PORT={}", l.c.portWeb)};
  for (auto& v : appEnv(l.c, *l.sec)) cmd.env.push_back(std::move(v));
  cmd.out = sys::output::discard;
  cmd.newGroup = true;
  // Each connection the front server hands a worker is a descriptor of the worker's: it takes the
  // launcher's limit, not the 1024 of a desktop session.
  cmd.raisedFileLimit = true;
  auto started = sys::child::start(l.io.get_executor(), cmd);
  if (!started) return fail(started.error());
  auto c = *started;
  {
    std::lock_guard lock(w->mu);
    // The shutdown raises `stopping` before it kills the workers under this lock: a process
    // started once it is raised would escape it, so it goes at once.
    if (l.stopping) {
      c->kill();
      return status{};
    }
    w->cmd = c;
  }
  asio::co_spawn(l.io, probe(l, w, c, t), asio::detached);
  asio::co_spawn(l.io, watchExit(l, w, c, t, watcherTurn(w)), asio::detached);
  return status{};
}

awaitable<status> startPHP(launcher& l, poolTimings t) {
  if (!sys::exists(l.c.php)) co_return fail(fmt::format("PHP introuvable ({}) : réinstallez POS Tavelo", l.c.php));
  pool& p = *l.pool;
  if (auto s = writeGuardRouter(l.c); !s)
    co_return fail(error::wrap("démarrage de PHP impossible : " + s.error().text(), s.error()));
  // The largest body PHP accepts: the front server refuses larger ones before they reach a worker.
  const std::uint64_t maxBody = readPostMaxSize(l.c.phpIni);
  logf("Mémoire de PHP pour les envois en cours : {} en tout, {} par poste du réseau", sizeText(p.budget.limits().total),
       sizeText(p.budget.limits().perComputer));
  std::optional<tcpPort> candidate = t.firstPort;
  for (std::int64_t i = 0; i < l.c.workers; ++i) {
    if (candidate) candidate = sys::freePortFrom(*candidate);
    if (!candidate) co_return fail(fmt::format("démarrage de PHP impossible : aucun port libre à partir de {}", t.firstPort));
    auto w = std::make_shared<worker>(*candidate, l.jeton, maxBody, &p.budget);
    candidate = *candidate < 65535 ? std::optional<tcpPort>(*candidate + 1) : std::nullopt;
    if (auto s = startWorker(l, w, t); !s)
      co_return fail(error::wrap("démarrage de PHP impossible : " + s.error().text(), s.error()));
    std::lock_guard lock(p.workersMu);
    p.workers.push_back(std::move(w));
  }

  co_return co_await asio::co_spawn(asio::make_strand(l.io), allAlive(l, t), asio::use_awaitable);
}

std::int64_t inFlight(const pool& p) {
  std::int64_t n = 0;
  for (const auto& w : p.workers) n += w->busy.load();
  return n;
}

awaitable<void> stopPHP(launcher& l) {
  std::vector<std::shared_ptr<worker>> ws;
  {
    std::lock_guard list(l.pool->workersMu);
    ws = l.pool->workers;
  }
  for (const auto& w : ws) {
    std::lock_guard lock(w->mu);
    if (w->cmd) w->cmd->kill();
  }
  co_return;
}

}  // namespace bureau::web

#include "web/pool.hpp"

#include <algorithm>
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
#include "sys/procinfo.hpp"
#include "web/guard.hpp"
#include "web/phpini.hpp"

#ifndef BUREAU_RECYCLE_GROWTH_MIB
#define BUREAU_RECYCLE_GROWTH_MIB 32
#endif

namespace bureau::web {

namespace asio = boost::asio;
using asio::awaitable;

std::int64_t defaultRecycleGrowth() { return std::int64_t{BUREAU_RECYCLE_GROWTH_MIB} << 20; }

namespace {

using steady = std::chrono::steady_clock;

std::int64_t msSince(steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count();
}

std::string mebibytes(std::int64_t bytes) { return fmt::format("{:.1f} Mio", static_cast<double>(bytes) / (1 << 20)); }

// The restart rule of a worker: the first delay, doubled with each quick end in a row up to the
// cap; a stable run brings it back to the first.
sys::restartRule workerRule(const poolTimings& t) {
  sys::restartRule r;
  for (auto d = t.restartDelay; ; d *= 2) {
    if (d >= t.restartCap) {
      r.delays.push_back(t.restartCap);
      break;
    }
    r.delays.push_back(d);
  }
  r.stableRun = t.stableRun;
  r.crashLoopAfter = t.crashLoopAfter;
  return r;
}

status startProcess(launcher& l, const std::shared_ptr<worker>& w, const poolTimings& t, bool again);

// One look of the readiness probe: true once the probe is over, the process's port answering
// (`alive` raised, the pool's wait woken, the return of a restarted worker said) or the process
// ended.
awaitable<bool> settled(launcher& l, std::shared_ptr<worker> w, std::shared_ptr<sys::child> c, bool again,
                        steady::time_point started) {
  // A process that has ended is not the one answering, nor one that does not hold the listening
  // socket: another program took the port between the search and PHP's start, and PHP, unable to
  // listen, is about to end. Requests must not go to that program meanwhile.
  // Named before it is tested: with the await inside the condition, g++ 12's optimised build
  // resumed this frame at no point of its own.
  const bool answered = co_await sys::childAnswers(*c, w->port);
  if (!answered) co_return c->exited();
  w->baseBytes = 0;
  w->alive = true;
  w->draining = false;
  l.pool->aliveBell.ring();
  if (again)
    logSimilar(fmt::format("Serveur PHP {} de nouveau prêt", w->port),
               fmt::format("Serveur PHP {} de nouveau prêt ({} ms)", w->port, msSince(started)));
  co_return true;
}

// Raises `alive` once the process's port answers: probes a few milliseconds apart at first,
// growing with the wait up to `probePause`; gives up silently after `probeLimit`. A process that
// replaces an earlier one says that the worker is back, with the time it took from its start.
awaitable<void> probe(launcher& l, std::shared_ptr<worker> w, std::shared_ptr<sys::child> c, poolTimings t,
                      bool again, steady::time_point started) {
  // Named before the co_await: g++ 12 destroys twice some temporaries made inside one.
  auto look = [&l, w, c, again, started] { return settled(l, w, c, again, started); };
  const probePace pace{.shortest = t.probePauseFirst, .longest = t.probePause};
  co_await probeUntil(look, t.probeLimit, pace, nullptr, &l.stopping);
}

// A pause of the exit watcher that ends early once the launcher stops: a worker in a crash loop
// waits up to a minute, which must not hold the shutdown.
awaitable<void> pauseUnlessStopping(launcher& l, std::chrono::milliseconds d) {
  const auto until = steady::now() + d;
  while (!l.stopping && steady::now() < until)
    co_await sleepFor(std::min(std::chrono::milliseconds(250),
                               std::chrono::ceil<std::chrono::milliseconds>(until - steady::now())));
}

// Waits for the end of this process, then starts the next one on the same port: at once after a
// recycle, otherwise after the delay of the worker's restart policy.
awaitable<void> watchExit(launcher& l, std::shared_ptr<worker> w, std::shared_ptr<sys::child> c, poolTimings t,
                          steady::time_point started, sys::taskTurn) {
  auto end = co_await c->wait();
  w->alive = false;
  if (l.stopping) co_return;
  const auto ran = std::chrono::milliseconds(msSince(started));
  bool recycled = false;
  bool loopBegins = false;
  sys::restartPolicy::decision next;
  {
    std::lock_guard lock(w->mu);
    recycled = std::exchange(w->recycling, false);
    if (!recycled) {
      const bool before = w->policy->crashLoop();
      next = w->policy->ended(ran);
      loopBegins = !before && w->policy->crashLoop();
    }
    w->crashLoop = w->policy->crashLoop();
  }
  if (!recycled) {
    // A worker that keeps dying would write a line a second: these go through the flood brake.
    logSimilar(fmt::format("Serveur PHP {} arrêté", w->port),
               fmt::format("Serveur PHP {} arrêté ({}) : redémarrage", w->port, end.waitText()));
    if (loopBegins)
      logf("Serveur PHP {} : arrêts répétés, redémarrages espacés (jusqu'à {} s)", w->port,
           std::chrono::duration_cast<std::chrono::seconds>(poolTimings{}.restartCap).count());
    co_await pauseUnlessStopping(l, next.delay);
  }
  if (l.stopping) co_return;
  if (auto s = startProcess(l, w, t, true); !s) {
    w->draining = false;
    logf("Redémarrage du serveur PHP {} impossible : {}", w->port, s.error().text());
  }
}

// Starts one process for `w`; `again`: it replaces an earlier one.
status startProcess(launcher& l, const std::shared_ptr<worker>& w, const poolTimings& t, bool again) {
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
  const auto startedAt = steady::now();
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
    w->started = startedAt;
    if (!w->policy) w->policy.emplace(workerRule(t));
  }
  asio::co_spawn(l.io, probe(l, w, c, t, again, startedAt), asio::detached);
  asio::co_spawn(l.io, watchExit(l, w, c, t, startedAt, sys::taskTurn(t.watchers)), asio::detached);
  return status{};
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

// Replaces `w`'s process once no request is in flight on it (see pool.hpp); gives up, and lets
// the worker serve on, when the requests in flight outlast `drainLimit` or the launcher stops.
awaitable<void> recycle(launcher& l, std::shared_ptr<worker> w, std::int64_t grown, poolTimings t) {
  // Raised before `busy` is read: a request that the dispatcher counts on the worker after this
  // sees the mark and goes elsewhere, one counted before it is waited for.
  w->draining = true;
  const auto until = steady::now() + t.drainLimit;
  while (w->busy.load() > 0 && !l.stopping && steady::now() < until) co_await sleepFor(std::chrono::milliseconds(20));
  std::int64_t n = 0;
  {
    std::lock_guard lock(w->mu);
    if (w->busy.load() > 0 || l.stopping || !w->cmd || !w->alive) {
      w->draining = false;
      co_return;
    }
    n = ++w->recycles;
    w->recycling = true;
    w->cmd->kill();
  }
  logf("Serveur PHP {} renouvelé : mémoire accrue de {} depuis ses premières requêtes ({} renouvellement(s))", w->port,
       mebibytes(grown), n);
}

}  // namespace

status startWorker(launcher& l, const std::shared_ptr<worker>& w, const poolTimings& t) {
  return startProcess(l, w, t, false);
}

awaitable<void> recycleLook(launcher& l, poolTimings t) {
  std::vector<std::shared_ptr<worker>> ws;
  {
    std::lock_guard list(l.pool->workersMu);
    ws = l.pool->workers;
  }
  for (const auto& w : ws) {
    std::lock_guard lock(w->mu);
    if (!w->alive || !w->cmd) continue;
    const auto ran = steady::now() - w->started;
    // A worker that was looping and has now run for a stable while is no longer said to loop.
    if (w->crashLoop && ran >= t.stableRun) w->crashLoop = false;
    // Its memory once its first requests have loaded the application, which is no growth.
    if (w->baseBytes == 0 && ran >= t.recycleLook) w->baseBytes = sys::residentBytes(w->cmd->pid()).value_or(0);
  }
  // Never fewer live workers than all of them but one: only while every worker is alive.
  for (const auto& w : ws)
    if (!w->alive || w->draining) co_return;
  std::shared_ptr<worker> most;
  std::int64_t mostGrown = 0;
  for (const auto& w : ws) {
    std::shared_ptr<sys::child> c;
    {
      std::lock_guard lock(w->mu);
      c = w->cmd;
    }
    const std::int64_t base = w->baseBytes;
    if (!c || base <= 0) continue;
    const std::int64_t grown = sys::residentBytes(c->pid()).value_or(0) - base;
    if (grown > t.recycleGrowth && grown > mostGrown) {
      most = w;
      mostGrown = grown;
    }
  }
  if (most) co_await recycle(l, most, mostGrown, t);
}

namespace {

// The recycler: a look every `recycleLook`, until the launcher stops.
awaitable<void> recycler(launcher& l, poolTimings t) {
  while (!l.stopping) {
    co_await pauseUnlessStopping(l, t.recycleLook);
    if (l.stopping) co_return;
    co_await recycleLook(l, t);
  }
}

}  // namespace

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

  status ready = co_await asio::co_spawn(asio::make_strand(l.io), allAlive(l, t), asio::use_awaitable);
  if (ready) asio::co_spawn(l.io, recycler(l, t), asio::detached);
  co_return ready;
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

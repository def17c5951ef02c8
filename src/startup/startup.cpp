#include "startup/startup.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backups/offsite.hpp"
#include "backups/journalcopy.hpp"
#include "backups/schedule.hpp"
#include "bridge/pont.hpp"
#include "core/launcher.hpp"
#include "core/log.hpp"
#include "core/sleep.hpp"
#include "db/db.hpp"
#include "db/myini.hpp"
#include "diag/disk.hpp"
#include "diag/report.hpp"
#include "diag/selfcheck.hpp"
#include "secrets/envfile.hpp"
#include "secrets/identity.hpp"
#include "secrets/secrets.hpp"
#include "startup/autostart.hpp"
#include "startup/cmdline.hpp"
#include "startup/instance.hpp"
#include "startup/maintenance.hpp"
#include "startup/shutdown.hpp"
#include "startup/signals.hpp"
#include "sys/crash.hpp"
#include "sys/files.hpp"
#include "sys/logbound.hpp"
#include "sys/posix_extra.hpp"
#include "sys/random.hpp"
#include "tills/tills.hpp"
#include "web/dispatch.hpp"
#include "web/failpage.hpp"
#include "web/pool.hpp"
#include "web/loops.hpp"
#include "web/server.hpp"
#include "web/watchdog.hpp"
#include "window/window.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::int64_t logLimit = 5 * 1024 * 1024;

// After a step, a shutdown requested meanwhile (the stop route works from the front server's
// start) ends the start-up: nothing more is started, and the process ends once it has run. A
// step still in progress when the shutdown passed its own stop may have started a server since:
// it is stopped here, after the sequence.
awaitable<int> stopped(launcher& l) {
  co_await l.done.wait();
  co_await web::stopPHP(l);
  co_await stopDB(l);
  co_return 0;
}

// Floods of similar log lines are summed up once their minute is over, also when they stop; and
// the memory an episode of load made the launcher take goes back to the system once it is free.
awaitable<void> summariseFloods(launcher& l) {
  for (;;) {
    co_await sleepFor(std::chrono::seconds(10));
    if (l.stopping) co_return;
    logSummaries();
    (void)sys::returnFreedMemory(4 * 1024 * 1024);
  }
}

// The logs that the programs write themselves stay near the launcher's own limit; checked often,
// as a flood from the network can write megabytes a second.
awaitable<void> boundProgramLogs(launcher& l) {
  for (;;) {
    co_await sleepFor(std::chrono::seconds(2));
    if (l.stopping) co_return;
    for (const char* name : {"php.log", "mariadb.err", "pont-secef.log"}) {
      auto moved = sys::boundLog(sys::join(l.c.logs, name), static_cast<std::uint64_t>(logLimit));
      if (!moved) logSimilar(fmt::format("Journal {} non limité", name), "Journal : " + moved.error().text());
      else if (*moved)
        logSimilar(fmt::format("Journal {} déplacé", name),
                   fmt::format("Journal : {} a dépassé 5 Mio, son début est dans {}.1", name, name));
    }
  }
}

// The workers' start, run beside the database's: `result` is written once, before `done`.
struct workersStart {
  event done;
  status result = fail("serveurs PHP non démarrés");
};

awaitable<void> startWorkers(launcher& l, std::shared_ptr<workersStart> w) {
  co_await l.db->secretsKnown.wait();
  // Without secrets (the database start failed first) or once stopping, nothing starts.
  if (!l.sec->app.empty() && !l.stopping.load()) w->result = co_await web::startPHP(l);
  w->done.set();
}

// After a failed start: the shutdown has raised `stopping`, so the workers' start ends soon; a
// worker it started after the shutdown's own stop of the pool is stopped here.
awaitable<void> stopWorkers(launcher& l, workersStart& w) {
  co_await w.done.wait();
  co_await web::stopPHP(l);
}

// A secondary till: no database, no PHP, no fiscal bridge nor backups (the main till's); the
// window, the heartbeat and the idle stop stay its own.
awaitable<int> runSecondary(launcher& l, std::shared_ptr<asio::signal_set>& signals, bool dedicatedBrowser) {
  auto started = co_await tills::startSecondary(l);
  if (l.stopping.load()) co_return co_await stopped(l);
  if (!started) {
    logf("Démarrage impossible : {}", started.error().text());
    co_await l.stop("erreur caisse secondaire");
    fatal("POS Tavelo ne peut pas démarrer.\n\n" + started.error().text());
  }
  l.ready.store(true);
  if (l.stopping.load()) {
    l.ready.store(false);
    co_return co_await stopped(l);
  }
  web::announceReady(l);
  logf("Prêt : {} (caisse secondaire de {})", l.appURL(), l.c.principale);
  signals = captureSignals(l.io);
  asio::co_spawn(l.io, waitSignal(signals, [&l] { return l.stop("signal du système"); }), asio::detached);
  if (dedicatedBrowser) asio::co_spawn(l.io, web::watchdog(l, l.c.inactif), asio::detached);
  co_await l.done.wait();
  co_return 0;
}

awaitable<int> startup(launcher& l, std::shared_ptr<asio::signal_set>& signals) {
  const config& c = l.c;

  // Another launcher on this web port: open a window on it and leave it the job.
  if (co_await running(c.portWeb)) {
    if (c.fenetre) {
      auto w = openWindow(l);
      if (!w) fatal("Impossible d'ouvrir la fenêtre de POS Tavelo : " + w.error().text());
    }
    co_return 0;
  }

  // One launcher per installation folder, whatever its web port.
  if (auto held = holdFolder(c); !held) fatal(held.error().text());

  logBanner(fmt::format("=== POS Tavelo Bureau {} — dossier {} ({}/{}, réseau={})", version, c.root, "linux", "amd64", c.reseau));
  // Drawn at the first start on this computer: the folder of this installation's copies on media.
  if (auto id = ensureIdentity(c); !id) logLine(id.error().text());
  // A full disk refuses every sale: the shop is told from the start, and whenever it fills.
  asio::co_spawn(l.io, watchDisk(l), asio::detached);
  asio::co_spawn(l.io, summariseFloods(l), asio::detached);
  asio::co_spawn(l.io, boundProgramLogs(l), asio::detached);

  // A secondary till serves its own window only: the shop's network reaches the main till.
  const bool secondary = !c.principale.empty();
  auto acceptor = web::server::listen(l.io, c.reseau && !secondary, c.portWeb);
  if (!acceptor) {
    // Another launcher may have taken the port since the test above.
    if (co_await running(c.portWeb)) {
      if (c.fenetre) (void)openWindow(l);
      co_return 0;
    }
    fatal(fmt::format("Le port {} est déjà utilisé par un autre programme.\n\nChangez PORT_WEB dans le fichier "
                      "pos-tavelo.ini du dossier de POS Tavelo.",
                      c.portWeb));
  }

  // The stop token authorises the stop route; a failed write leaves the route comparing with
  // whatever the file holds. Replaced, never rewritten in place: it is 0600 whatever mode an
  // earlier file had.
  (void)sys::replaceFile(c.stopTokenFile(), sys::randomHex(24), 0600);

  l.srv = std::make_shared<web::server>(
      l.io, std::move(*acceptor), [&l](web::exchange& ex) { return web::ServeHTTP(l, ex); },
      web::limitsFor(sys::fileLimit()), l.webLoops);
  if (c.reseau && !secondary) tills::openGate(l);
  asio::co_spawn(
      l.srv->executor(),
      [&l]() -> awaitable<void> {
        auto served = co_await l.srv->serve();
        if (!served) logf("Répartiteur : {}", served.error().text());
      },
      asio::detached);

  // The window opens now, on the waiting page, while the rest starts.
  bool dedicatedBrowser = false, windowOpen = false;
  if (c.fenetre) {
    auto w = openWindow(l);
    if (!w) logf("Fenêtre : {}", w.error().text());
    else dedicatedBrowser = *w, windowOpen = true;
  }
  if (l.stopping.load()) co_return co_await stopped(l);

  if (secondary) co_return co_await runSecondary(l, signals, dedicatedBrowser);


  // The workers need only the secrets: they start as soon as the database start has chosen
  // them, while it creates or starts the server. Their result is taken in the usual order, after
  // the database's and the environment file's.
  auto workers = std::make_shared<workersStart>();
  asio::co_spawn(l.io, startWorkers(l, workers), asio::detached);
  // A start that fails: everything stopped (a worker started after the shutdown's own stop of the
  // pool too), the message in the window when there is one, then the end with it.
  auto failed = [&l, &windowOpen, workers](std::string reason, std::string message) -> awaitable<int> {
    co_await l.stop(std::move(reason));
    co_await stopWorkers(l, *workers);
    if (windowOpen && web::serveFailure(l.c.portWeb, message)) logLine("Démarrage impossible : message affiché dans la fenêtre");
    fatal(message);
    co_return 1;
  };
  auto db = co_await startDB(l);
  // A start that failed before choosing the secrets leaves the workers' task nothing to wait for.
  l.db->secretsKnown.set();
  if (l.stopping.load()) {
    co_await workers->done.wait();
    co_return co_await stopped(l);
  }
  if (!db) {
    std::string why = db.error().text();
    // A folder of another computer: the launcher's own way follows the message.
    if (db.error().is(errAutrePC)) why += "\n\n" + moveAdvice(c);
    // The reason goes to the log too: standard error is seen by nobody when the menu starts it.
    logf("Démarrage impossible : {}", why);
    co_return co_await failed("erreur base de données", "POS Tavelo ne peut pas démarrer sa base de données.\n\n" + why);
  }

  auto env = ensureEnv(c);
  if (l.stopping.load()) {
    co_await workers->done.wait();
    co_return co_await stopped(l);
  }
  if (!env) {
    logf("Démarrage impossible : app\\.env : {}", env.error().text());
    co_return co_await failed("erreur .env", "Impossible d'écrire la configuration (app\\.env) : " + env.error().text());
  }

  co_await workers->done.wait();
  const status php = workers->result;
  if (l.stopping.load()) co_return co_await stopped(l);
  if (!php) {
    logf("Démarrage impossible : {}", php.error().text());
    co_return co_await failed("erreur PHP", "POS Tavelo ne peut pas démarrer.\n\n" + php.error().text());
  }

  l.ready.store(true);
  // A stop request between the check above and this flag: the shutdown's clearing of `ready` may
  // have come first, so the flag is taken back here.
  if (l.stopping.load()) {
    l.ready.store(false);
    co_return co_await stopped(l);
  }
  web::announceReady(l);
  logf("Prêt : {} ({} serveurs PHP, base sur le port {}, réseau={})", l.appURL(), l.pool->workers.size(), c.portBD, c.reseau);

  asio::co_spawn(l.io, selfCheck(l), asio::detached);
  asio::co_spawn(l.io, pontWatch(l), asio::detached);
  asio::co_spawn(l.io, backupsWhileRunning(l, [](const config& c, std::string backup) -> awaitable<void> {
                   co_await verifyAndRecord(c, std::move(backup));
                 }), asio::detached);
  asio::co_spawn(l.io, journalCopyWhileRunning(l), asio::detached);
  signals = captureSignals(l.io);
  asio::co_spawn(l.io, waitSignal(signals, [&l] { return l.stop("signal du système"); }), asio::detached);
  if (dedicatedBrowser) asio::co_spawn(l.io, web::watchdog(l, c.inactif), asio::detached);

  co_await l.done.wait();
  co_return 0;
}

}  // namespace

void equip(launcher& l) {
  l.sec = std::make_shared<secrets>();
  l.db = std::make_shared<database>();
  l.pool = std::make_shared<web::pool>();
  l.front = std::make_shared<web::dispatcher>();
  l.win = std::make_shared<window>();
  l.pont = std::make_shared<pontSecef>();
  l.diag = std::make_shared<diagnostic>();
  l.tills = std::make_shared<tills::link>();
  l.front->report = [&l] { return report(l); };
}

int run(const std::vector<std::string>& args) {
  cmdline cl = parseCommandLine(args);
  if (cl.exitStatus >= 0) {
    sys::writeAll(2, cl.message);
    return cl.exitStatus;
  }
  // The autostart entry only: no installation folder is read, nothing starts.
  if (cl.opts.demarrageAuto != options::autostart::unset) {
    const char* command = std::getenv("POS_BUREAU_COMMANDE");
    return applyAutostart(cl.opts.demarrageAuto == options::autostart::on, command != nullptr ? command : "",
                          cl.opts.dossier);
  }

  std::string root = cl.opts.dossier.empty() ? sys::dirName(sys::executablePath()) : cl.opts.dossier;
  root = sys::absolute(root);
  config c = loadConfig(root);
  if (cl.opts.sansFenetre) c.fenetre = false;
  // Before anything is written: folders whose names the database configuration cannot hold.
  if (auto fits = iniPathsFit(c, std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : ""); !fits)
    fatal(fits.error().text());

  for (const std::string& dir : {c.data, c.logs, c.secretDir()}) {
    if (auto made = sys::makeDirs(dir, 0700); !made)
      fatal("Le dossier " + dir + " n'est pas accessible en écriture : " + made.error().text() +
            "\n\nInstallez POS Tavelo dans un dossier où votre compte Windows peut écrire (par défaut C:\\POS Tavelo).");
  }
  (void)logOpen(sys::join(c.logs, "lanceur.log"), logLimit);
  if (auto fd = sys::openAppend(sys::join(c.logs, "plantage.log"), 0600)) {
    sys::crashSetFile(*fd);
    sys::closeFd(*fd);
  }

  // Runs that look after the backups only, and end.
  if (cl.opts.verifierSauvegarde) return verifyCommand(c, cl.opts.sauvegarde);
  if (cl.opts.codeDeSecours) return recoveryCodeCommand(c);
  if (!cl.opts.restaurer.empty())
    return restoreCommand(c, cl.opts.restaurer, cl.opts.jusqua, cl.opts.sansJournal, cl.opts.forcer);
  // The commands of the shop's other tills, and end.
  if (cl.opts.nouvelleCaisse) return tills::newTillCommand(c);
  if (cl.opts.appairer) return tills::pairCommand(c);
  if (!cl.opts.retirerCaisse.empty()) return tills::retireCommand(c, cl.opts.retirerCaisse);

  asio::io_context io;
  if (cl.opts.arreter) {
    std::future<stopOutcome> outcome = asio::co_spawn(io, stopAndWait(c), asio::use_future);
    io.run();
    const stopOutcome o = outcome.get();
    if (!o.message.empty()) logLine(o.message);
    return o.status;
  }

  launcher l(c, io, sys::randomHex(24));
  equip(l);
  l.stopSequence = [&l](std::string why) { return shutdownSequence(l, std::move(why)); };
  // The web port's connections have loops of their own, one per processor the launcher may use
  // (2 to 4); the rest of the system shares `io`, whose work is light: two threads.
  const unsigned processors = sys::usableProcessors();
  const unsigned loopCount = std::clamp(processors, 2u, 4u);
  web::loops connectionLoops(loopCount, web::spinFor(processors, loopCount));
  l.webLoops = connectionLoops.contexts();
  std::shared_ptr<asio::signal_set> signals;
  auto work = asio::make_work_guard(io);
  std::future<int> result = asio::co_spawn(io, startup(l, signals), asio::use_future);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < 2; ++i)
    pool.emplace_back([&io] {
      // A stack overflow on this thread still leaves a crash report.
      sys::crashThreadInit();
      io.run();
    });
  int status = result.get();

  // Tasks still pending (idle waits, watchers) are dropped with the process rather than unwound:
  // the record they point to must outlive them.
  io.stop();
  for (auto& t : pool) t.join();
  connectionLoops.stop();
  leaveFolder(c);
  std::exit(status);
}

}  // namespace bureau

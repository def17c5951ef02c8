// startDB: the database at start-up. Chooses between reusing a server that already answers,
// starting ours on a finished database (upgrading it to a newer server), creating the database
// first, or refusing to go on.
// Runs on the start-up task only; everything it leaves running is in spawn.cpp and supervise.cpp.
#include <ctime>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/accounts.hpp"
#include "db/client.hpp"
#include "db/creation.hpp"
#include "db/db.hpp"
#include "db/myini.hpp"
#include "db/upgrade.hpp"
#include "secrets/secrets.hpp"
#include "sys/files.hpp"
#include "sys/media.hpp"
#include "sys/net.hpp"
#include "sys/posix_extra.hpp"
#include "sys/process.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::size_t installerTail = 1500;
// A creation needs the server's first files (about 100 Mo with its logs) and room for the first
// days of sales: below this it is refused before anything is written.
constexpr std::uint64_t creationSpace = 300ull * 1024 * 1024;

std::string dbFolder(const config& c) { return sys::join(c.data, "mysql"); }

// RFC 3339 to the second with the offset from UTC, "Z" for UTC itself.
std::string rfc3339(const std::tm& tm) {
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff / 60;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return s + fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
}

std::string tail(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

// A server or an installer that fails on a nearly full disk rarely says so (the server's error
// log may not even be written): the failure's first line names the space left.
status withSpaceLeft(const config& c, const status& failed) {
  auto space = sys::folderSpace(c.data);
  if (!space || space->avail >= creationSpace) return failed;
  std::string text = failed.error().text();
  text.insert(std::min(text.find('\n'), text.size()),
              fmt::format(" — il ne reste que {} libres dans {} : libérez de la place puis relancez POS Tavelo",
                          diskSizeText(space->avail), c.data));
  return fail(error::wrap(text, failed.error()));
}

std::string takenPort(tcpPort port) {
  return fmt::format("le port {} de la base de données est occupé par un autre programme : changez PORT_BD dans "
                     "pos-tavelo.ini",
                     port);
}

// The marker or the database folder cannot be examined (not "missing": missing is an answer).
// After one launch under another account (sudo), the data folder belongs to that account; taking
// the finished database for an unfinished one would set it aside and replace its passwords.
error unexamined(const config& c, const error& cause) {
  return error::wrap(fmt::format("impossible d'examiner la base de données dans {} ({}) : le dossier {} appartient "
                                 "sans doute à un autre compte (POS Tavelo lancé une fois avec sudo ou par un autre "
                                 "utilisateur). Rendez-le à votre compte, par exemple avec « sudo chown -R {} {} », "
                                 "puis relancez POS Tavelo. Rien n'a été modifié.",
                                 dbFolder(c), cause.text(), c.data, sys::userName(), c.data),
                     cause);
}

// Moves an unfinished creation out of the way so that a new one starts from an empty place, and
// makes the move durable before anything is created in its place.
awaitable<status> setAside(const config& c, const std::string& aside) {
  if (co_await sys::portOpen(c.portBD))
    co_return fail(fmt::format("une création de base inachevée est encore en cours d'utilisation (port {}) : "
                               "redémarrez le PC puis relancez POS Tavelo",
                               c.portBD));
  logf("Création de base inachevée trouvée : mise de côté dans {}, puis refaite", aside);
  std::error_code ec;
  std::filesystem::rename(dbFolder(c), aside, ec);
  if (ec) {
    error cause(fmt::format("rename {} {}: {}", dbFolder(c), aside, ec.message()));
    co_return fail(error::wrap("impossible de mettre de côté la base inachevée : " + cause.text(), cause));
  }
  if (auto synced = sys::syncDir(c.data); !synced)
    co_return fail(error::wrap("impossible de mettre de côté la base inachevée : " + synced.error().text(),
                               synced.error()));
  co_return status{};
}

// A server already answers on a finished database: ours from an earlier launch if the stored
// root password opens it, someone else's otherwise.
awaitable<status> reuse(launcher& l, dbTimings t) {
  const config& c = l.c;
  auto probe = co_await sql(c, "root", l.sec->root, "SELECT 1", t.clientLimit);
  if (!probe.err)
    co_return fail(error::wrap(takenPort(c.portBD), probe.err.error()));
  logf("MariaDB déjà démarrée sur le port {} : réutilisée", c.portBD);
  asio::co_spawn(l.io, watchDBPort(l, t), asio::detached);
  co_return status{};
}

}  // namespace

// The installer runs with the server's own temporary folder, bounded in time, and is killed (with
// the programs it started) as soon as the shutdown begins.
awaitable<status> install(launcher& l, dbTimings t, bool forRestore) {
  const config& c = l.c;
  if (forRestore) logf("Restauration : création de la base de données dans {}", dbFolder(c));
  else logf("Premier démarrage : création de la base de données dans {}", dbFolder(c));
  sys::command cmd;
  cmd.path = c.installDB;
  cmd.args = {"--no-defaults", "--datadir=" + dbFolder(c), "--auth-root-authentication-method=normal", "--skip-test-db",
              "--basedir=" + c.mariadbBasedir};
  cmd.env = {"TMPDIR=" + serverTmpDir(c)};
  for (const auto& v : serverFileModes) cmd.env.emplace_back(v);
  auto run = co_await sys::runCancellable(std::move(cmd), t.installLimit, l.stopping);
  if (run.cut == sys::cutBy::cancel) co_return fail("création de la base interrompue : POS Tavelo s'arrête");
  if (!run.err)
    co_return withSpaceLeft(
        c, fail(error::wrap(fmt::format("création de la base impossible : {}\n{}", run.err.error().text(),
                                        tail(run.out, installerTail)),
                            run.err.error())));
  co_return status{};
}

// The accounts and the database of a first creation, on the freshly started server.
awaitable<status> createAccounts(launcher& l, dbTimings t) {
  const config& c = l.c;
  auto root = co_await sql(c, "root", "", rootPasswordSQL(l.sec->root), t.clientLimit);
  if (!root.err)
    co_return fail(error::wrap(
        fmt::format("mot de passe administrateur de la base : {} {}", root.err.error().text(), root.out),
        root.err.error()));
  auto made = co_await sql(c, "root", l.sec->root, creationSQL(l.sec->app), t.clientLimit);
  if (!made.err)
    co_return fail(error::wrap(
        fmt::format("création de la base « vendix » impossible : {} {}", made.err.error().text(), made.out),
        made.err.error()));
  if (auto w = writeReadyMarker(c); !w) co_return w;
  logLine("Base « vendix » et compte de l'application créés");
  co_return status{};
}

awaitable<status> startDB(launcher& l) { co_return co_await startDB(l, dbTimings{}); }

std::string readyMarker(const config& c) { return sys::join(dbFolder(c), "postavelo-prete"); }

status writeReadyMarker(const config& c) { return sys::replaceFile(readyMarker(c), rfc3339(localFields()) + "\n", 0600); }

awaitable<status> startDB(launcher& l, dbTimings t) {
  const config& c = l.c;
  auto marker = sys::present(readyMarker(c));
  if (!marker) co_return fail(unexamined(c, marker.error()));
  const bool finished = *marker;

  // A creation on a disk without room fails half-way, in the installer's words: refused here,
  // before anything is written, in the shop's.
  if (!finished)
    if (auto space = sys::folderSpace(c.data); space && space->avail < creationSpace)
      co_return fail(fmt::format("espace disque insuffisant pour créer la base de données : {} libres dans {}, il en "
                                 "faut au moins {}. Libérez de la place puis relancez POS Tavelo. Rien n'a été écrit.",
                                 diskSizeText(space->avail), c.data, diskSizeText(creationSpace)));

  // A finished database made or last upgraded by a newer MariaDB than this computer's is refused
  // here, before anything is written; an older one is upgraded once the server answers.
  upgradePlan upgrade;
  if (finished) {
    auto plan = co_await checkUpgrade(c, t);
    if (!plan) co_return fail(plan.error());
    upgrade = std::move(*plan);
  }

  std::tm tm = localFields();
  const std::string aside =
      sys::join(c.data, fmt::format("mysql-inacheve-{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
  if (!finished) {
    auto folder = sys::present(dbFolder(c));
    if (!folder) co_return fail(unexamined(c, folder.error()));
    if (*folder) {
      if (auto s = co_await setAside(c, aside); !s) co_return s;
    } else if (co_await sys::portOpen(c.portBD)) {
      // A creation talks to the server on the port without a password at first: it must never
      // be another program's (another MariaDB would let itself be taken over).
      co_return fail(takenPort(c.portBD));
    }
  }

  auto sec = chooseSecrets(c, finished, aside + ".bd.dat");
  if (!sec) co_return fail(sec.error());
  *l.sec = std::move(*sec);
  l.db->secretsKnown.set();

  if (auto w = writeMyIni(c); !w) co_return w;

  // Only a finished database is ever reused: before a creation the port was probed above. A
  // server that the launcher did not start is not upgraded: the next start of its own does it.
  if (finished && co_await sys::portOpen(c.portBD)) {
    auto reused = co_await reuse(l, t);
    if (reused && upgrade.needed)
      logf("Mise à jour de la base vers MariaDB {} remise au prochain démarrage de MariaDB par POS Tavelo", upgrade.to);
    co_return reused;
  }

  if (!finished)
    if (auto s = co_await install(l, t); !s) co_return s;
  if (auto s = co_await spawnDB(l, t); !s) co_return withSpaceLeft(c, s);
  if (!finished) co_return co_await createAccounts(l, t);
  // A shutdown that began meanwhile has the server stopped: the upgrade waits for the next start.
  if (upgrade.needed && !l.stopping) co_return co_await upgradeDB(l, upgrade, t);
  co_return status{};
}

}  // namespace bureau

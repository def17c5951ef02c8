#include "db/restore.hpp"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/backupfile.hpp"
#include "db/creation.hpp"
#include "db/db.hpp"
#include "db/myini.hpp"
#include "db/verify.hpp"
#include "secrets/secrets.hpp"
#include "sys/files.hpp"
#include "sys/media.hpp"
#include "sys/net.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;
namespace chr = std::chrono;

namespace {

// The server's first files and its logs, as a first creation counts them.
constexpr std::uint64_t baseSpace = 300ull * 1024 * 1024;

std::string stamp() {
  const std::tm tm = localFields();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Removes the restore's working folder (the decompressed dump) on every way out.
struct removeTreeOnExit {
  std::string path;
  ~removeTreeOnExit() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Creates the new database with the current passwords, loads the dump and counts its rows.
awaitable<result<std::vector<tableRows>>> createAndLoad(launcher& l, const std::string& sqlFile, const dumpFacts& facts,
                                                        restoreTimings t) {
  const config& c = l.c;
  if (auto w = writeMyIni(c); !w) co_return std::unexpected(w.error());
  if (auto s = co_await install(l, t.db); !s) co_return std::unexpected(s.error());
  if (auto s = co_await spawnDB(l, t.db); !s) co_return std::unexpected(s.error());
  if (auto s = co_await createAccounts(l, t.db); !s) co_return std::unexpected(s.error());
  // The ready marker is taken back until the load has been checked.
  if (auto r = sys::removeFile(readyMarker(c)); !r) co_return std::unexpected(r.error());

  auto loaded = co_await loadDump(c, l.sec->root, sqlFile, t.loadLimit, l.stopping);
  if (loaded.late) co_return fail(fmt::format("le chargement n'a pas fini en {}", formatDuration(t.loadLimit)));
  if (!loaded.err) co_return std::unexpected(loaded.err.error());
  auto counted = co_await compareCounts(c, l.sec->root, facts, t.db.clientLimit);
  if (!counted) co_return std::unexpected(counted.error());
  if (auto w = writeReadyMarker(c); !w) co_return std::unexpected(w.error());
  co_return *counted;
}

}  // namespace

awaitable<result<restored>> restoreBackup(launcher& l, const std::string& backupPath, restoreTimings t) {
  const config& c = l.c;
  const std::string dbFolder = sys::join(c.data, "mysql");
  auto unchanged = [&](const std::string& why) {
    return fail(fmt::format("Restauration refusée : {} : {}. Rien n'a été modifié.", backupPath, why));
  };

  // Nothing may use the database while it is replaced: not this installation's launcher (the
  // caller holds its folder), nor any server on its port.
  if (co_await sys::portOpen(c.portBD))
    co_return unchanged(fmt::format("la base de données répond sur le port {} : arrêtez POS Tavelo (lanceur "
                                    "--arreter) puis recommencez",
                                    c.portBD));

  // The current sealed passwords: the new database gets the same ones.
  auto loaded = loadSecrets(c);
  if (!loaded) co_return unchanged("les mots de passe de la base sont illisibles : " + loaded.error().text());
  if (!loaded->complete)
    co_return unchanged("les mots de passe de la base manquent (donnees/secret/bd.dat) : démarrez POS Tavelo une "
                        "première fois avant de restaurer");

  // The whole backup is read and judged before anything moves.
  auto work = sys::makePrivateDir(c.data, "restauration-");
  if (!work) co_return unchanged("dossier de travail impossible : " + work.error().text());
  removeTreeOnExit cleanup{*work};
  const std::string sqlFile = sys::join(*work, "sauvegarde.sql");
  auto content = readBackup(backupPath, sqlFile, chr::steady_clock::now() + t.readLimit);
  if (!content) co_return unchanged(content.error().text());

  // The new database holds the dump's data again, with its indexes, beside the server's own
  // files: without that room the creation would fail after the set-aside.
  const std::uint64_t needed = baseSpace + 2 * static_cast<std::uint64_t>(content->sqlBytes);
  if (auto space = sys::folderSpace(c.data); space && space->avail < needed)
    co_return unchanged(fmt::format("espace disque insuffisant : {} libres dans {}, il en faut au moins {}. Libérez "
                                    "de la place puis recommencez",
                                    diskSizeText(space->avail), c.data, diskSizeText(needed)));

  auto there = sys::present(dbFolder);
  if (!there) co_return unchanged("impossible d'examiner " + dbFolder + " : " + there.error().text());
  restored out;
  out.file = backupPath;
  if (*there) {
    const std::string aside = sys::join(c.data, "mysql-avant-restauration-" + stamp());
    auto sealed = sys::readFile(secretFile(c));
    if (!sealed) co_return unchanged("lecture de " + secretFile(c) + " impossible : " + sealed.error().text());
    if (auto w = sys::replaceFile(aside + ".bd.dat", *sealed, 0600); !w)
      co_return unchanged("copie des mots de passe impossible : " + w.error().text());
    std::error_code ec;
    std::filesystem::rename(dbFolder, aside, ec);
    if (ec) {
      (void)sys::removeFile(aside + ".bd.dat");
      co_return unchanged(fmt::format("impossible de mettre de côté {} : {}", dbFolder, ec.message()));
    }
    out.aside = aside;
  }
  auto failedAfter = [&](const error& why) {
    std::string where =
        out.aside.empty()
            ? std::string("Il n'y avait pas d'ancienne base.")
            : fmt::format("L'ancienne base est intacte dans {} (ses mots de passe dans {}.bd.dat). Pour la remettre : "
                          "supprimez le dossier {} puis renommez {} en {}.",
                          out.aside, out.aside, dbFolder, out.aside, dbFolder);
    return fail(error::wrap(fmt::format("Restauration échouée : {} : {}.\n{}", backupPath, why.text(), where), why));
  };
  if (!out.aside.empty()) {
    // Durable before anything is created in its place.
    if (auto synced = sys::syncDir(c.data); !synced) co_return failedAfter(synced.error());
    logf("Restauration : l'ancienne base est mise de côté dans {}", out.aside);
  }

  logLine("Restauration : création d'une nouvelle base avec les mots de passe actuels, puis chargement de la "
          "sauvegarde");
  *l.sec = loaded->sec;
  auto made = co_await createAndLoad(l, sqlFile, content->facts, t);
  // The server of the restore is stopped in order, whatever happened.
  l.stopping = true;
  co_await stopDB(l, t.db);
  if (!made) co_return failedAfter(made.error());
  out.tables = made->size();
  for (const auto& tr : *made) out.rows += tr.rows;
  co_return out;
}

}  // namespace bureau

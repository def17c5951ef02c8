#include "startup/maintenance.hpp"

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/launcher.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/backupfile.hpp"
#include "db/restore.hpp"
#include "backups/schedule.hpp"
#include "db/verify.hpp"
#include "secrets/identity.hpp"
#include "startup/instance.hpp"
#include "startup/startup.hpp"
#include "sys/files.hpp"
#include "sys/random.hpp"

namespace bureau {

namespace asio = boost::asio;

namespace {

// Runs `task` on `io` with two threads (the child processes' ends are watched there too) and
// returns its outcome.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  auto work = asio::make_work_guard(io);
  std::future<T> outcome = asio::co_spawn(io, std::move(task), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  T r = outcome.get();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return r;
}

}  // namespace

int verifyCommand(const config& c, const std::string& file) {
  std::string path = file;
  if (path.empty()) {
    auto latest = latestBackup(c);
    if (!latest) {
      logf("Vérification de sauvegarde impossible : {}", latest.error().text());
      return 1;
    }
    path = *latest;
  } else {
    path = sys::absolute(path);
  }
  asio::io_context io;
  return runOn(io, verifyAndRecord(c, path)) ? 0 : 1;
}

int restoreCommand(const config& c, const std::string& file, bool force) {
  const std::string path = sys::absolute(file);
  // The launcher of this folder holds it for as long as it runs: none may run during a restore,
  // and none may start before it has ended.
  if (auto held = holdFolder(c); !held) {
    logf("Restauration refusée : {} : {}\nArrêtez POS Tavelo (lanceur --arreter) puis recommencez. Rien n'a été "
         "modifié.",
         path, held.error().text());
    return 1;
  }
  // A folder that never started gets its identity now: its first copies go under it.
  if (auto id = ensureIdentity(c); !id) logLine(id.error().text());
  asio::io_context io;
  launcher l(c, io, sys::randomHex(24));
  equip(l);
  restoreOptions o;
  o.force = force;
  auto r = runOn(io, restoreBackup(l, path, o));
  leaveFolder(c);
  if (!r) {
    logLine(r.error().text());
    return 1;
  }
  if (!r->found.empty()) {
    std::string list;
    for (const auto& f : r->found) list += "\n  " + f;
    logf("Sauvegardes trouvées dans {}, la plus récente en premier :{}\nRestaurée : {}", path, list, r->file);
  }
  std::string text = fmt::format("Restauration terminée : {}, {} depuis {}.",
                                 countText(static_cast<std::int64_t>(r->tables), "table"), countText(r->rows, "ligne"),
                                 r->file);
  if (!r->aside.empty())
    text += fmt::format(" L'ancienne base est gardée dans {} ({}), ses mots de passe dans {}.bd.dat : une fois la "
                        "caisse vérifiée, supprimez-les (rm -r '{}' '{}.bd.dat').",
                        r->aside, fileSizeText(r->asideBytes), r->aside, r->aside, r->aside);
  if (!r->oldSecrets.empty())
    text += fmt::format(" Le fichier des mots de passe de l'autre ordinateur est gardé dans {}.", r->oldSecrets);
  if (r->newPasswords) text += " Nouveaux mots de passe de la base, chiffrés pour cet ordinateur.";
  logLine(text);
  return 0;
}

}  // namespace bureau

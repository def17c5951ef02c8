#include "startup/shutdown.hpp"

#include "backups/followup.hpp"
#include "backups/journalcopy.hpp"
#include "backups/offsite.hpp"
#include "bridge/pont.hpp"
#include "core/log.hpp"
#include "db/backup.hpp"
#include "db/db.hpp"
#include "sys/files.hpp"
#include "web/pool.hpp"
#include "web/server.hpp"

namespace bureau {

using namespace std::chrono_literals;

boost::asio::awaitable<void> shutdownSequence(launcher& l, std::string why) {
  if (l.stopOnce.exchange(true)) {
    co_await l.done.wait();
    co_return;
  }
  logf("Arrêt ({})", why);
  l.stopping.store(true);
  l.ready.store(false);
  // The front server goes first, so that no request reaches a worker or the database while they
  // stop; the database goes last, since the workers and the bridge use it.
  if (l.srv) co_await l.srv->shutdown(3s);
  co_await stopPont(l);
  co_await web::stopPHP(l);
  // With nothing left writing to it, the database is saved before its server stops.
  const auto before = newestBackup(l.c);
  co_await backupAtStop(l);
  co_await stopDB(l);
  // The copy to the media waits for nothing that runs: it comes after the server's stop.
  if (auto made = newestBackup(l.c); made && (!before || made->path != before->path)) co_await copyToMedia(l.c, made->path);
  // The journal's last events (those the server wrote as it stopped) follow.
  co_await journalCatchUp(l.c, 10s);
  (void)sys::removeFile(l.c.stopTokenFile());
  logSummaries(true);
  logLine("Arrêt terminé");
  l.done.set();
}

}  // namespace bureau

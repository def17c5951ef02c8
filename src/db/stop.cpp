#include "db/stop.hpp"

#include <mutex>

#include "core/log.hpp"
#include "db/client.hpp"
#include "db/db.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<void> stopServer(launcher& l, std::shared_ptr<sys::child> proc, dbTimings t) {
  const config& c = l.c;
  // Without an option file no request is sent; the wait and the kill below stand in for it.
  if (auto file = credFile(c, "root", l.sec.root)) {
    sys::command admin;
    admin.path = c.admin;
    admin.args = {"--defaults-extra-file=" + file->path(), "shutdown"};
    (void)co_await runBounded(std::move(admin), t.clientLimit);
    file->remove();
  }
  for (int pauses = 0; pauses < stopPauses && co_await portOpen(c.portBD); ++pauses) co_await dbPause(t.stopPause);
  if (co_await portOpen(c.portBD)) {
    logLine("MariaDB ne s'arrête pas : arrêt forcé");
    proc->kill();
  }
}

awaitable<void> stopDB(launcher& l) { co_await stopDB(l, dbTimings{}); }

awaitable<void> stopDB(launcher& l, dbTimings t) {
  std::shared_ptr<sys::child> proc;
  bool own;
  {
    std::lock_guard lock(l.dbMu);
    proc = l.mysqld;
    own = l.ownDB;
  }
  // A server reused at launch is not ours: it keeps running after the launcher.
  if (!own || !proc) co_return;
  co_await stopServer(l, std::move(proc), t);
}

}  // namespace bureau

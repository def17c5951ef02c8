#include "db/stop.hpp"

#include "core/log.hpp"
#include "core/sleep.hpp"
#include "db/client.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"
#include "sys/net.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<void> stopServer(launcher& l, std::shared_ptr<sys::child> proc, dbTimings t) {
  const config& c = l.c;
  // Once our process has ended, whatever answers the port is another program: it gets no
  // shutdown request, and its port is not waited on.
  if (proc->exited()) co_return;
  // Without an option file no request is sent; the wait and the kill below stand in for it.
  // During a first creation the superuser has no password yet until its accounts are made: when
  // the server refuses the stored password, the request is made once more without one, rather
  // than waiting for the forced kill; and only while our process still runs.
  for (const std::string& password : {l.sec->root, std::string()}) {
    if (proc->exited()) co_return;
    auto file = credFile(c, "root", password);
    if (!file) break;
    sys::command admin;
    admin.path = c.admin;
    admin.args = {"--defaults-extra-file=" + file->path(), "shutdown"};
    auto run = co_await sys::runBounded(std::move(admin), t.clientLimit);
    file->remove();
    if (run.err || password.empty() || run.out.find("Access denied") == std::string::npos) break;
  }
  for (int pauses = 0; pauses < stopPauses && !proc->exited() && co_await sys::portOpen(c.portBD); ++pauses)
    co_await sleepFor(t.stopPause);
  if (!proc->exited() && co_await sys::portOpen(c.portBD)) {
    logLine("MariaDB ne s'arrête pas : arrêt forcé");
    proc->kill();
    co_return;
  }
  // The port closes before the server has finished writing its files: its end is awaited too
  // (within the same bound), so that a launcher started right after finds the data folder free.
  const auto limit = std::chrono::steady_clock::now() + stopPauses * t.stopPause;
  while (!proc->exited() && std::chrono::steady_clock::now() < limit)
    co_await sleepFor(std::min<std::chrono::milliseconds>(t.stopPause, std::chrono::milliseconds(50)));
}

awaitable<void> stopDB(launcher& l) { co_await stopDB(l, dbTimings{}); }

awaitable<void> stopDB(launcher& l, dbTimings t) {
  std::shared_ptr<sys::child> proc = ownServer(l);
  // A server reused at launch is not ours: it keeps running after the launcher.
  if (!proc) co_return;
  co_await stopServer(l, std::move(proc), t);
}

}  // namespace bureau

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
#include "db/backupfile.hpp"
#include "db/restore.hpp"
#include "backups/schedule.hpp"
#include "db/verify.hpp"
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

int restoreCommand(const config& c, const std::string& file) {
  const std::string path = sys::absolute(file);
  // The launcher of this folder holds it for as long as it runs: none may run during a restore,
  // and none may start before it has ended.
  if (auto held = holdFolder(c); !held) {
    logf("Restauration refusée : {} : {}\nArrêtez POS Tavelo (lanceur --arreter) puis recommencez. Rien n'a été "
         "modifié.",
         path, held.error().text());
    return 1;
  }
  asio::io_context io;
  launcher l(c, io, sys::randomHex(24));
  equip(l);
  auto r = runOn(io, restoreBackup(l, path));
  leaveFolder(c);
  if (!r) {
    logLine(r.error().text());
    return 1;
  }
  if (r->aside.empty())
    logf("Restauration terminée : {} tables, {} lignes depuis {}.", r->tables, r->rows, path);
  else
    logf("Restauration terminée : {} tables, {} lignes depuis {}. L'ancienne base est gardée dans {}.", r->tables,
         r->rows, path, r->aside);
  return 0;
}

}  // namespace bureau

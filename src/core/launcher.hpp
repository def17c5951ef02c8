// The launcher record: the one shared state of the running system.
//
// The entry makes it once and hands a reference to every subsystem; it lives until the process
// ends. `c`, `jeton`, `t0`, `done` and `io` are set before any task starts and never change;
// `srv` is set before the front server serves. Atomic fields are read and written from any task
// without a lock. Each lock guards only the fields listed with it and is never held with another
// one, nor across a co_await: `mu` guards `recent`, `check` and `browser` (the diagnostic route
// reads it while the window step may still write it), `dbMu` guards `mysqld` and `ownDB`,
// `workersMu` guards `workers` until `ready` is set.
// `workers` is complete before `ready` is first set and never changes afterwards: `ready`
// publishes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/config.hpp"
#include "core/event.hpp"

namespace bureau {

namespace sys {
class child;
}
namespace web {
class server;
}
struct worker;
struct pontSecef;

// Database passwords and application key; filled by the database start.
struct secrets {
  std::string root;  // password of the database superuser
  std::string app;   // password of the application's account
  std::string key;   // the application key
};

// The program's version, shown in the banner, the health line and the diagnostic report.
inline constexpr const char* version = BUREAU_VERSION;

struct launcher {
  launcher(const config& cfg, boost::asio::io_context& ctx);

  const config& c;
  secrets sec;
  std::shared_ptr<sys::child> mysqld;  // under dbMu
  bool ownDB = false;                  // under dbMu
  std::vector<std::shared_ptr<worker>> workers;
  std::mutex workersMu;  // orders the start-up's appends to `workers` with the shutdown's walk
  const std::string jeton;
  const std::chrono::steady_clock::time_point t0;
  std::atomic<std::int64_t> lastBeat{0};  // nanoseconds from t0 to the last sign of life
  std::atomic<bool> ready{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopOnce{false};  // taken by the first caller of `stop`
  event done;
  std::shared_ptr<web::server> srv;
  std::string browser;
  std::atomic<std::int64_t> nReq{0};
  std::mutex mu;
  std::deque<std::string> recent;  // under mu
  std::string check;               // under mu
  std::shared_ptr<pontSecef> pont;
  std::mutex dbMu;
  std::atomic<bool> dbAlive{false};
  std::atomic<std::int32_t> dbRestarts{0};
  std::atomic<bool> dbRestarting{false};

  boost::asio::io_context& io;
  // The front server's connection loops (web/loops.hpp), one thread each; set before any task
  // starts, empty where connections run on `io` (tests).
  std::vector<boost::asio::io_context*> webLoops;

  // The shutdown sequence, run once whoever calls first; later callers wait until it has ended.
  // Subsystems call this; the start-up module installs the sequence in `stopSequence`.
  boost::asio::awaitable<void> stop(std::string why);
  std::function<boost::asio::awaitable<void>(std::string)> stopSequence;

  // The application address on the loopback interface: "http://127.0.0.1:8740/".
  std::string appURL() const;
  // Time since the last sign of life.
  std::chrono::nanoseconds idle() const;

  // The diagnostic report, built afresh (defined with the diagnostics). Any task; never fails.
  std::string report();
  // The fiscal bridge's state in one line, for the report (defined with the bridge supervisor).
  std::string pontEtat();
};

}  // namespace bureau

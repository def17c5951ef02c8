// The launcher record: what every part of the running system shares.
//
// The entry makes it once and hands a reference to every subsystem; it lives until the process
// ends. `c`, `jeton`, `t0`, `done`, `io`, `webLoops` and the subsystem records below are set
// before any task starts and never change; `srv` is set before the front server serves. The
// atomic fields are read and written from any task without a lock.
//
// Each subsystem keeps its own state in a record defined in its own folder, with the lock that
// guards it and the account of who writes and who reads: the launcher only points to them, so
// that a change to one subsystem touches no other. A subsystem reaches another's record only
// where its folder may include the other's (the floors of README.md).
//
// Floor: core/ is the ground floor. It includes no other folder of src/ (sys/ sits on it and
// uses its error values and events); see README.md, Layout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/config.hpp"
#include "core/event.hpp"

namespace bureau {

namespace web {
class server;
struct pool;        // web/pool.hpp: the PHP workers
struct dispatcher;  // web/dispatch.hpp: the request log and the report route's builder
}  // namespace web
struct database;    // db/db.hpp: the private database server
struct secrets;     // secrets/secrets.hpp: the database passwords and the application key
struct window;      // window/window.hpp: the application window's browser
struct pontSecef;   // bridge/pont.hpp: the fiscal bridge supervisor
struct diagnostic;  // diag/selfcheck.hpp: the self-check's result
namespace tills {
struct link;        // tills/tills.hpp: the shop's other tills (the main till's port, or the way to it)
}

// The program's version, shown in the banner, the health line and the diagnostic report: the
// build's (core/version.cpp alone is compiled with it, so that a build of another version only
// compiles that file again).
extern const char* const version;

struct launcher {
  // `launcherToken` becomes `jeton`: 48 lower-case hexadecimal digits, drawn for this start.
  launcher(const config& cfg, boost::asio::io_context& ctx, std::string launcherToken);

  const config& c;
  // The launcher token: handed to the workers, required by the media route. Never authorises a
  // stop (the stop token of arret.jeton does) and never reaches the fiscal bridge (which has the
  // add-on's token of jeton.txt).
  const std::string jeton;
  const std::chrono::steady_clock::time_point t0;
  std::atomic<std::int64_t> lastBeat{0};  // nanoseconds from t0 to the last sign of life
  std::atomic<bool> ready{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopOnce{false};  // taken by the first caller of `stop`
  event done;
  std::shared_ptr<web::server> srv;

  boost::asio::io_context& io;
  // The front server's connection loops (web/loops.hpp), one thread each; set before any task
  // starts, empty where connections run on `io` (tests).
  std::vector<boost::asio::io_context*> webLoops;

  // The subsystems' records, made by `equip` (startup/) before any task starts; tests call it too.
  std::shared_ptr<secrets> sec;  // filled by the database start, read-only once the workers start
  std::shared_ptr<database> db;
  std::shared_ptr<web::pool> pool;
  std::shared_ptr<web::dispatcher> front;
  std::shared_ptr<window> win;
  std::shared_ptr<pontSecef> pont;
  std::shared_ptr<diagnostic> diag;
  std::shared_ptr<tills::link> tills;

  // The shutdown sequence, run once whoever calls first; later callers wait until it has ended.
  // Subsystems call this; the start-up module installs the sequence in `stopSequence`.
  boost::asio::awaitable<void> stop(std::string why);
  std::function<boost::asio::awaitable<void>(std::string)> stopSequence;

  // The application address on the loopback interface: "http://127.0.0.1:8740/".
  std::string appURL() const;
  // Time since the last sign of life.
  std::chrono::nanoseconds idle() const;
};

}  // namespace bureau

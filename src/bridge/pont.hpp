// The fiscal bridge supervisor: runs the fiscal add-on's Node.js program (serveur.js in the
// bridge folder) on 127.0.0.1:8760 once the add-on has written its token, starts it again with a
// new token, backs off when it keeps failing, leaves the port alone when another program holds it,
// and kills it at shutdown. The bridge runs in a process group of its own, and every kill takes
// the whole group (what serveur.js started goes with it); the group is noted in
// donnees/pont-secef.groupe while it runs, so that the next launcher ends what a killed one left.
//
// Tasks: the supervision loop `pontWatch` (one, started once the launcher is ready; its steps run
// one after the other), one exit watcher per started bridge process, the shutdown (`stopPont`)
// and the diagnostic report (`pontEtat`). All of them take the record's `mu` for a few statements
// and never across a wait: a step re-reads what it needs after each wait (the pause after a token
// change, the port probe), and tests `stopping` under `mu` right before a start, so that a step
// that overlaps the shutdown starts nothing that `stopPont` would miss.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"
#include "sys/supervision.hpp"

namespace bureau {

namespace sys {
class child;
}

// The supervisor's state, reached as the launcher's `pont`; `mu` guards every field.
struct pontSecef {
  std::mutex mu;
  std::shared_ptr<sys::child> cmd;  // the running bridge process, or none
  std::string jeton;                // the add-on's token the running bridge was started with
  // Failed starts and unexpected ends since the launcher started, and the back-off they earn
  // (made at the first failure, with the timings of the step that failed).
  std::optional<sys::restartPolicy> policy;
  std::chrono::steady_clock::time_point attente{};  // no start is attempted before it
  bool introuvable = false;  // serveur.js was found missing with a token, and the log said so
};

// The supervisor's waits. The launcher always runs with the defaults; tests shorten them through
// the code, never through a setting. The log lines always announce the launcher's own back-off.
struct pontTimings {
  std::chrono::milliseconds period = std::chrono::seconds(10);        // between two steps
  std::chrono::milliseconds tokenPause = std::chrono::seconds(1);     // after killing for a new token
  std::chrono::milliseconds probeLimit = std::chrono::milliseconds(500);
  std::chrono::milliseconds deferral = std::chrono::seconds(60);      // port held by another program
  std::chrono::milliseconds backoffStep = std::chrono::seconds(30);   // times min(failures, 6)
  // Exit watchers running, for a test that waits until none is left (empty in the launcher).
  sys::taskCount watchers;
};

// Supervision loop: first ends what a killed launcher left of its bridge (with a log line when
// there was something), then a step at once, then one every `period` until `l.done`.
boost::asio::awaitable<void> pontWatch(launcher& l, pontTimings t = {});
// One step of the supervision loop.
boost::asio::awaitable<void> pontTick(launcher& l, pontTimings t = {});
// Kills the bridge process, if any, with its whole process group (SIGKILL), without waiting.
boost::asio::awaitable<void> stopPont(launcher& l);
// The bridge's state in one line, for the report: taken under the record's lock.
std::string pontEtat(launcher& l);

// The browser name handed to the bridge: "chrome" when the `navigateur` setting is "chrome",
// else POS_BUREAU_PONT_NAVIGATEUR when set, else "msedge".
std::string pontNavigateur(const config& c);

}  // namespace bureau

// The pool of PHP workers behind the front dispatcher: one PHP built-in server per worker, each on
// its own loopback port from 18800 upward, each with its own reverse proxy. A worker serves only
// requests that carry the launcher token, which its proxy adds (web/guard.hpp), and its proxy
// refuses bodies beyond the installation's post_max_size (web/phpini.hpp).
//
// The pool's state is the `pool` record below, reached as the launcher's `pool`. The start-up
// task runs `startPHP` once; it fills `workers` (under `workersMu`) and waits until every worker
// answers, then leaves the recycler running. Each started process gets two tasks of its own on
// the launcher's executor: a readiness probe that raises `alive` once the port answers (rings
// `aliveBell`, which the start-up's wait listens to, and says so when the process is a restart),
// and an exit watcher that lowers it when the process ends and
// starts a new one on the same port after the delay the worker's restart policy gives (a second
// at first, growing while the worker keeps dying at once, back to a second after a stable run),
// until the launcher stops. `stopPHP` (the shutdown task) kills every process; a restart that
// races with it kills its own new process.
//
// The recycler (one task) replaces a worker whose resident memory has grown past
// `poolTimings::recycleGrowth` since its first requests (PHP's built-in server keeps a little of
// every request): only while every other worker is alive, one worker at a time; the worker is
// first marked `draining`, so that the dispatcher gives it no new request, and its process is
// ended only once it has none in flight; the new process takes the same port.
//
// `busy`, `alive`, `draining` and the counts are atomic and read without a lock by the dispatcher
// and the report; `cmd` and the restart state are only touched under `mu`. `workers` is complete
// before the launcher's `ready` is first set and never changes afterwards: `ready` publishes it,
// and readers that may come earlier (the report) copy it under `workersMu`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/launcher.hpp"
#include "core/readiness.hpp"
#include "sys/supervision.hpp"
#include "web/proxy.hpp"

namespace bureau::sys {
class child;
}

namespace bureau::web {

struct worker {
  // `maxBody`: the largest request body the worker takes (0: no limit), see web/proxy.hpp.
  // `budget`: PHP's memory for bodies in flight, shared by the pool's workers.
  worker(tcpPort p, const std::string& launcherToken, std::uint64_t maxBody = 0, bodyBudget* budget = nullptr)
      : port(p), proxy(p, launcherToken, maxBody, budget) {}

  const tcpPort port;
  std::atomic<std::int64_t> busy{0};
  std::atomic<bool> alive{false};
  // When the worker last refused a connection (its port closed, or no descriptor left), on the
  // steady clock in nanoseconds; 0 when never. For `refusalSpan` after it, the dispatcher passes
  // it over while another worker is alive, and the report says so.
  std::atomic<std::int64_t> refusedAt{0};
  static constexpr std::chrono::seconds refusalSpan{5};
  bool refusing(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
    const auto at = refusedAt.load(std::memory_order_relaxed);
    return at != 0 && now.time_since_epoch().count() - at < std::chrono::nanoseconds(refusalSpan).count();
  }
  // Being recycled: the dispatcher gives it no new request (web/dispatch.cpp).
  std::atomic<bool> draining{false};
  std::atomic<bool> crashLoop{false};   // it keeps dying at once (restart policy)
  std::atomic<std::int64_t> recycles{0};  // processes replaced for their memory
  // Resident bytes of the current process at the recycler's first look once it has run for a
  // `recycleLook` (its first requests have loaded the application by then); 0 until then.
  std::atomic<std::int64_t> baseBytes{0};
  const web::proxy proxy;
  std::mutex mu;
  std::shared_ptr<sys::child> cmd;  // under mu
  // Under mu: the restart policy (made at the first start), and whether the current process is
  // being replaced by the recycler (its end is then no failure and its successor starts at once).
  std::optional<sys::restartPolicy> policy;
  bool recycling = false;
  std::chrono::steady_clock::time_point started{};  // of the current process
};

struct pool {
  bodyBudget budget;  // PHP's memory for request bodies in flight, across the workers
  std::mutex workersMu;  // orders the start-up's appends to `workers` with the shutdown's walk
  std::vector<std::shared_ptr<worker>> workers;  // in the order they were started (ascending ports)
  // Rung by a readiness probe each time it raises a worker's `alive`: the start-up's wait counts
  // the live workers then, not on a period.
  bell aliveBell;
};

// 32 Mio: about a day of a busy till's growth, and a small part of a till's memory. (A build for
// the long-run benchmark may make it smaller, see CMakeLists.txt.)
std::int64_t defaultRecycleGrowth();

// The pool's waits and bounds; tests shorten them and move the first port.
struct poolTimings {
  tcpPort firstPort = 18800;
  // The start-up's wait for every worker: its limit, and the longest pause between two counts
  // (a worker that comes alive ends the pause at once).
  std::chrono::milliseconds readyLimit{30'000};
  std::chrono::milliseconds readyPoll{200};
  // Each process's readiness probe: how long it tries, and its pauses, from the first growing
  // with the wait to the longest (core/readiness.hpp).
  std::chrono::milliseconds probeLimit{30'000};
  std::chrono::milliseconds probePauseFirst{5};
  std::chrono::milliseconds probePause{200};
  // The first delay before a restart; it doubles with each quick end in a row, up to `restartCap`.
  std::chrono::milliseconds restartDelay{1000};
  std::chrono::milliseconds restartCap{60'000};
  // A process that ran this long before it ended was stable: the next restart waits the first delay.
  std::chrono::milliseconds stableRun{60'000};
  // Quick ends in a row after which the worker is said to be in a crash loop.
  int crashLoopAfter = 3;
  // Recycling: the growth of resident memory since readiness that replaces a process, how often
  // the recycler looks, and how long it waits for the requests in flight before it tries later.
  std::int64_t recycleGrowth = defaultRecycleGrowth();
  std::chrono::milliseconds recycleLook{30'000};
  std::chrono::milliseconds drainLimit{600'000};
  // Exit watchers running, for a test that waits until none is left (empty in the launcher).
  sys::taskCount watchers;
};

// Starts every worker and waits until all answer; then starts the recycler, which runs until
// `stopping`.
boost::asio::awaitable<status> startPHP(launcher& l, poolTimings t = {});
// Starts one PHP process for `w` with its probe and exit watcher.
status startWorker(launcher& l, const std::shared_ptr<worker>& w, const poolTimings& t = {});
// Requests in progress: the sum of the workers' `busy` counts, read without a lock. For tasks that
// run once `ready` has been set (`workers` no longer changes then).
std::int64_t inFlight(const pool& p);
// One look of the recycler: replaces at most one worker whose memory has grown past the bound
// (see above), notes the memory of those that have run for a `recycleLook`, and stops calling a
// crash loop one whose process has run for `stableRun`. For
// tests; the recycler calls it every `recycleLook`.
boost::asio::awaitable<void> recycleLook(launcher& l, poolTimings t);
// Kills every worker's process; nothing is restarted afterwards (`stopping` is already set).
boost::asio::awaitable<void> stopPHP(launcher& l);

}  // namespace bureau::web

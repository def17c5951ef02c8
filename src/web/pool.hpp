// The pool of PHP workers behind the front dispatcher: one PHP built-in server per worker, each on
// its own loopback port from 18800 upward, each with its own reverse proxy. A worker serves only
// requests that carry the launcher token, which its proxy adds (web/guard.hpp), and its proxy
// refuses bodies beyond the installation's post_max_size (web/phpini.hpp).
//
// The pool's state is the `pool` record below, reached as the launcher's `pool`. The start-up
// task runs `startPHP` once; it fills `workers` (under `workersMu`) and waits until every worker
// answers. Each started process gets two tasks of its own on the launcher's executor: a readiness
// probe that raises `alive` once the port answers (and rings `aliveBell`, which the start-up's
// wait listens to), and an exit watcher that lowers it when the process ends and starts a new one
// on the same port a second later, until the launcher stops.
// `stopPHP` (the shutdown task) kills every process; a restart that races with it kills its own
// new process. `busy` and `alive` are atomic and read without a lock by the dispatcher and the
// report; `cmd` is only touched under `mu`. `workers` is complete before the launcher's `ready`
// is first set and never changes afterwards: `ready` publishes it, and readers that may come
// earlier (the report) copy it under `workersMu`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/launcher.hpp"
#include "core/readiness.hpp"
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
  const web::proxy proxy;
  std::mutex mu;
  std::shared_ptr<sys::child> cmd;  // under mu
  // Exit watchers of this worker running (one per started process, counted from its start to the
  // end of the watcher, restart attempt included): tests wait for it to fall back to zero before
  // they conclude that no restart follows.
  std::atomic<int> exitWatchers{0};
};

struct pool {
  bodyBudget budget;  // PHP's memory for request bodies in flight, across the workers
  std::mutex workersMu;  // orders the start-up's appends to `workers` with the shutdown's walk
  std::vector<std::shared_ptr<worker>> workers;  // in the order they were started (ascending ports)
  // Rung by a readiness probe each time it raises a worker's `alive`: the start-up's wait counts
  // the live workers then, not on a period.
  bell aliveBell;
};

// The pool's waits; tests shorten them and move the first port.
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
  std::chrono::milliseconds restartDelay{1000};
};

// Starts every worker and waits until all answer.
boost::asio::awaitable<status> startPHP(launcher& l, poolTimings t = {});
// Starts one PHP process for `w` with its probe and exit watcher.
status startWorker(launcher& l, const std::shared_ptr<worker>& w, const poolTimings& t = {});
// Requests in progress: the sum of the workers' `busy` counts, read without a lock. For tasks that
// run once `ready` has been set (`workers` no longer changes then).
std::int64_t inFlight(const pool& p);
// Kills every worker's process; nothing is restarted afterwards (`stopping` is already set).
boost::asio::awaitable<void> stopPHP(launcher& l);

}  // namespace bureau::web

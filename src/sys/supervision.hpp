// What every supervisor of a child program shares: the decision to start it again after an end
// (`restartPolicy`, pure: no clock, no process, no log) and the count of running tasks that a test
// may hand to a supervisor to know when all of them have ended (`taskCount`, `taskTurn`).
//
// The database server, each PHP worker and the fiscal bridge each own one policy with their own
// rule: the database's growing delays per restart procedure and its cap of restarts per launch,
// the workers' delays that grow while a worker keeps dying at once and fall back after a stable
// run, the bridge's back-off that grows with every failure since the launch. A policy is used by
// one task at a time, or under its owner's lock: it has no lock of its own.
//
// Floor: sys/, on core/ only. See README.md, Layout.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace bureau::sys {

struct restartRule {
  // The delay before the n-th attempt of a run of attempts; the last one repeats.
  std::vector<std::chrono::milliseconds> delays;
  // Attempts of one run before it gives up (0: never gives up).
  int attemptsPerRun = 0;
  // Successful restarts allowed while the launcher runs (0: no cap).
  int maxRestarts = 0;
  // A success ends the run of attempts (the next end begins a new one at the first delay).
  bool successEndsRun = false;
  // A child that ran at least this long before it ended ends the run too (0: only a success).
  std::chrono::milliseconds stableRun{0};
  // Ends in a row, each after a shorter run than `stableRun`, that make a crash loop (0: never).
  int crashLoopAfter = 0;
};

class restartPolicy {
public:
  enum class verdict {
    restart,   // attempt again after `delay`
    giveUp,    // the run has used every attempt
    capped,    // the launch has used every restart
  };
  struct decision {
    verdict what = verdict::restart;
    std::chrono::milliseconds delay{0};
    int attempt = 0;  // its rank in the run, from 1
  };

  // `restartsSoFar`: the successful restarts already made, for a supervisor that keeps that count
  // itself and makes a policy per run.
  explicit restartPolicy(restartRule r, int restartsSoFar = 0) : rule_(std::move(r)), restarts_(restartsSoFar) {}

  // The child ended after running `ran` (zero for a start that failed): what to do next.
  decision ended(std::chrono::milliseconds ran);
  // An attempt of the run failed before the child ran: the next one, or the end of the run (after
  // which a later end begins a new run).
  decision failed();
  // The child is back (its restart counts toward the cap).
  void restarted();

  int restarts() const { return restarts_; }      // successful restarts since the launch
  int failures() const { return failures_; }      // every end and failed attempt since the launch
  int attemptsInRun() const { return attempts_; }
  // The child keeps dying at once: `crashLoopAfter` quick ends in a row, until a stable run.
  bool crashLoop() const { return rule_.crashLoopAfter > 0 && quickEnds_ >= rule_.crashLoopAfter; }

private:
  decision next();

  restartRule rule_;
  int restarts_ = 0;
  int failures_ = 0;
  int attempts_ = 0;
  int quickEnds_ = 0;
};

// A count of running tasks of one kind, shared by the supervisor's tasks and whoever watches it
// (a test, through the supervisor's timings). Each task holds a `taskTurn` for as long as it runs:
// the turn owns its share of the count, so a task destroyed with the event loop, after the
// supervisor and the test are gone, writes into no freed memory. Empty in the launcher: nobody
// counts. Any thread.
using taskCount = std::shared_ptr<std::atomic<int>>;

class taskTurn {
public:
  explicit taskTurn(taskCount c) : c_(std::move(c)) {
    if (c_) ++*c_;
  }
  taskTurn(taskTurn&& o) noexcept = default;
  taskTurn(const taskTurn&) = delete;
  taskTurn& operator=(const taskTurn&) = delete;
  taskTurn& operator=(taskTurn&&) = delete;
  ~taskTurn() {
    if (c_) --*c_;
  }

private:
  taskCount c_;
};

inline taskCount newTaskCount() { return std::make_shared<std::atomic<int>>(0); }

}  // namespace bureau::sys

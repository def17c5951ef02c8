// Event loops for the front server's connections: a few io_contexts, each run by one thread of
// its own. A connection lives on one loop from its accept to its end, so the requests it carries
// and the proxying they need never hand work to another thread: no strand, no wake-up of a
// second thread per request. The rest of the system keeps the launcher's shared io_context.
//
// A loop that has just run work may keep looking for more for a short while (`spin`) before it
// sleeps: the next event of a request (the worker's answer, its second half, the client's next
// request) most often comes within some tens of microseconds, and a thread woken from sleep
// takes longer than that to run again. It costs a processor that time after each burst of work,
// nothing on an idle shop and nothing under a load that never lets the loop sleep; `spinFor`
// gives it only where processors are to spare. Each loop keeps looking only while it pays
// (`spinScore`): where events come far apart (slow pages, a few connections at a time) it
// sleeps at once after work, and looks again now and then to see whether the traffic changed.
//
// Made and started by the start-up sequence before the front server serves; `stop` (or the
// destructor) stops the loops and joins their threads: tasks still pending on them are dropped
// unrun. `contexts` may be called from any thread; the loops outlive every connection on them.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace bureau::web {

// How long `count` loops spin on a computer of `processors`: 50 µs when at least two processors
// are there for each loop (the workers, the database and the window keep theirs), else none.
std::chrono::microseconds spinFor(unsigned processors, unsigned count);

// Whether a loop's spins pay: a spin that found work counts up by two, one that ran out counts
// down by one; while the count is below zero the loop sleeps at once after work, but spins one
// time in `probeEvery` to follow a change of traffic. Spinning goes on where at least a third of
// the spins find work (one till: the worker's compute between the client's quick turns).
class spinScore {
public:
  static constexpr int limit = 4;
  static constexpr unsigned probeEvery = 8;

  bool shouldSpin() {
    if (score_ >= 0) return true;
    if (++skipped_ < probeEvery) return false;
    skipped_ = 0;
    return true;
  }
  void found() { score_ = std::min(score_ + 2, limit); }
  void ranOut() { score_ = std::max(score_ - 1, -limit); }

private:
  int score_ = 0;
  unsigned skipped_ = 0;
};

class loops {
public:
  explicit loops(unsigned count, std::chrono::microseconds spin = {});
  ~loops();
  loops(const loops&) = delete;
  loops& operator=(const loops&) = delete;

  std::vector<boost::asio::io_context*> contexts() const;
  void stop();

private:
  using guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> ctx_;
  std::vector<guard> work_;
  std::vector<std::thread> threads_;
};

}  // namespace bureau::web

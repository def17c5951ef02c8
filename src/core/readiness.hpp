// Readiness waits: probing something that is about to answer (a server's port, a set of flags)
// so that its answer is noticed within a few milliseconds, without a long wait paying for a
// storm of probes.
//
// `probePace`: the pause between two probes, a share of the time already waited, between
// `shortest` and `longest`: a server that answers after 90 ms is seen within about 9 ms, one
// that takes seconds is probed `longest` apart. Pure.
// `probeUntil`: the loop itself, for any task; it runs on the caller's executor, which must be a
// strand when a `cutShort` is given (core/sleep.hpp). `bell`: wakes a wait each time what it
// waits for may have changed (a worker came alive). Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/event.hpp"
#include "core/sleep.hpp"

namespace bureau {

struct probePace {
  std::chrono::milliseconds shortest{5};
  std::chrono::milliseconds longest{300};
  int share = 10;  // the pause is the time waited divided by this

  std::chrono::steady_clock::duration pauseAfter(std::chrono::steady_clock::duration waited) const {
    const std::chrono::steady_clock::duration lo = shortest, hi = std::max(shortest, longest);
    return std::clamp(waited / std::max(share, 1), lo, hi);
  }
};

enum class probeEnd {
  ready,    // the probe answered
  cut,      // the event of the `cutShort` came
  stopped,  // the `stop` flag was raised
  late,     // a pause ended past the limit
};

// Calls `probe()` (returning `awaitable<bool>`) until it answers true. Between two probes it
// pauses as `pace` says, and ends early when `cut`'s event comes (also during a pause). Once a
// pause ends more than `limit` after the start, it ends with `late` without probing again: the
// last probe comes at most one pause before the limit, the answer at most one pause after it.
// `stop`, when given, is read before every probe.
template <class Probe>
boost::asio::awaitable<probeEnd> probeUntil(Probe probe, std::chrono::steady_clock::duration limit, probePace pace,
                                            cutShort* cut = nullptr, const std::atomic<bool>* stop = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (stop != nullptr && stop->load()) co_return probeEnd::stopped;
    if (cut != nullptr && cut->raised()) co_return probeEnd::cut;
    if (co_await probe()) co_return probeEnd::ready;
    const auto pause = pace.pauseAfter(std::chrono::steady_clock::now() - start);
    if (cut != nullptr) {
      if (co_await cut->pause(pause)) co_return probeEnd::cut;
    } else {
      co_await sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    }
    if (std::chrono::steady_clock::now() - start > limit) co_return probeEnd::late;
  }
}

// A wake-up rung any number of times. A waiter takes the current round, looks at what it waits
// for, then pauses on that round (a `cutShort` over it): a ring that came after `round()` ends
// that pause at once, so no change is missed between the look and the pause.
class bell {
public:
  std::shared_ptr<event> round() {
    std::lock_guard lock(mu_);
    return current_;
  }
  void ring() {
    std::shared_ptr<event> rung;
    {
      std::lock_guard lock(mu_);
      rung = std::exchange(current_, std::make_shared<event>());
    }
    rung->set();
  }

private:
  std::mutex mu_;
  std::shared_ptr<event> current_ = std::make_shared<event>();
};

}  // namespace bureau

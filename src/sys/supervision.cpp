/*
 * Keeps the counts from which a supervisor's next step is chosen. ended() and failed() both draw
 * on next(); restarted() must follow a success, or the cap never counts it.
 */
#include "sys/supervision.hpp"

#include <algorithm>

namespace bureau::sys {

restartPolicy::decision restartPolicy::next() {
  if (rule_.attemptsPerRun > 0 && attempts_ >= rule_.attemptsPerRun) {
    // The run is over: a later end begins a new one.
    const int made = attempts_;
    attempts_ = 0;
    return {verdict::giveUp, {}, made};
  }
  ++attempts_;
  // The last delay repeats: with delays of 1 s and 5 s, attempt 3 gives min(2, 1) = 1, so 5 s. An
  // empty list makes size() - 1 wrap, but the index is then unused.
  const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(attempts_ - 1), rule_.delays.size() - 1);
  return {verdict::restart, rule_.delays.empty() ? std::chrono::milliseconds(0) : rule_.delays[i], attempts_};
}

restartPolicy::decision restartPolicy::ended(std::chrono::milliseconds ran) {
  ++failures_;
  if (rule_.stableRun.count() > 0 && ran >= rule_.stableRun) {
    attempts_ = 0;
    quickEnds_ = 0;
  } else {
    ++quickEnds_;
  }
  if (rule_.maxRestarts > 0 && restarts_ >= rule_.maxRestarts) return {verdict::capped, {}, attempts_};
  return next();
}

restartPolicy::decision restartPolicy::failed() {
  ++failures_;
  return next();
}

void restartPolicy::restarted() {
  ++restarts_;
  if (rule_.successEndsRun) attempts_ = 0;
}

}  // namespace bureau::sys

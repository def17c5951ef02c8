// The restart decision shared by the supervisors, with the rules the database, a PHP worker and
// the fiscal bridge give it: each row is one end or failed attempt and what follows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/supervision.hpp"

using namespace bureau;
using namespace std::chrono_literals;
using sys::restartPolicy;
using verdict = restartPolicy::verdict;

namespace {

// What happens to the child, in order.
enum class step { ends, endsAfterStableRun, attemptFails, comesBack };

struct expected {
  step what;
  verdict v;         // for ends and failures
  long long delayMs;  // for a restart
  bool crashLoop;
};

struct scenario {
  const char* name;
  sys::restartRule rule;
  std::vector<expected> steps;
  int restarts;  // successful restarts in the end
};

sys::restartRule database() {
  sys::restartRule r;
  r.delays = {1s, 3s, 5s};
  r.attemptsPerRun = 3;
  r.maxRestarts = 2;
  r.successEndsRun = true;
  return r;
}

sys::restartRule worker() {
  sys::restartRule r;
  r.delays = {1s, 2s, 4s};
  r.stableRun = 60s;
  r.crashLoopAfter = 3;
  return r;
}

sys::restartRule bridge() {
  sys::restartRule r;
  r.delays = {30s, 60s, 90s};
  return r;
}

}  // namespace

TEST(RestartPolicy, DecidesAsEachSupervisorsRuleSays) {
  const scenario scenarios[] = {
      {"database: growing delays, a run ends by a success, the cap per launch",
       database(),
       {
           {step::ends, verdict::restart, 1000, false},
           {step::attemptFails, verdict::restart, 3000, false},
           {step::comesBack, verdict::restart, 0, false},
           {step::ends, verdict::restart, 1000, false},  // a new run starts at the first delay
           {step::attemptFails, verdict::restart, 3000, false},
           {step::attemptFails, verdict::restart, 5000, false},
           {step::attemptFails, verdict::giveUp, 0, false},
           {step::ends, verdict::restart, 1000, false},  // after giving up, a later end starts again
           {step::comesBack, verdict::restart, 0, false},
           {step::ends, verdict::capped, 0, false},
       },
       2},
      {"worker: doubling while it dies at once, a crash loop, back to the first after a stable run",
       worker(),
       {
           {step::ends, verdict::restart, 1000, false},
           {step::comesBack, verdict::restart, 0, false},
           {step::ends, verdict::restart, 2000, false},  // a success does not end the run
           {step::ends, verdict::restart, 4000, true},
           {step::ends, verdict::restart, 4000, true},   // the last delay repeats: never gives up
           {step::endsAfterStableRun, verdict::restart, 1000, false},
           {step::ends, verdict::restart, 2000, false},
       },
       1},
      {"bridge: every failure since the launch adds a step, up to the last",
       bridge(),
       {
           {step::attemptFails, verdict::restart, 30000, false},
           {step::ends, verdict::restart, 60000, false},
           {step::endsAfterStableRun, verdict::restart, 90000, false},  // no stable run in its rule
           {step::ends, verdict::restart, 90000, false},
       },
       0},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    restartPolicy p(sc.rule);
    int i = 0;
    for (const auto& e : sc.steps) {
      SCOPED_TRACE(i++);
      restartPolicy::decision d;
      switch (e.what) {
        case step::ends: d = p.ended(1s); break;
        case step::endsAfterStableRun: d = p.ended(2min); break;
        case step::attemptFails: d = p.failed(); break;
        case step::comesBack:
          p.restarted();
          continue;
      }
      EXPECT_EQ(d.what, e.v);
      if (e.v == verdict::restart) {
        EXPECT_EQ(d.delay.count(), e.delayMs);
      }
      EXPECT_EQ(p.crashLoop(), e.crashLoop);
    }
    EXPECT_EQ(p.restarts(), sc.restarts);
  }
}

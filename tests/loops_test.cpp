// The front server's connection loops and what sizes them: the processors this process may use,
// and loops that spin after work, which must still run everything posted to them and stop.
#include "web/loops.hpp"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string_view>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "sys/posix_extra.hpp"
#include "support/testutil.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ConnectionLoops, SizedByTheProcessorsThisProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(bureau::sys::usableProcessors(), static_cast<unsigned>(CPU_COUNT(&all)));
  // Confined to one processor (as a container or taskset would), this thread sees one.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned confined = bureau::sys::usableProcessors();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(confined, 1u);

  struct row {
    unsigned processors, loops;
    std::chrono::microseconds spin;
  } rows[] = {{2, 2, 0us}, {4, 4, 0us}, {7, 4, 0us}, {8, 4, 50us}, {15, 4, 50us}, {4, 2, 50us}};
  for (const auto& r : rows)
    EXPECT_EQ(bureau::web::spinFor(r.processors, r.loops), r.spin) << r.processors << " processors, " << r.loops << " loops";
}

// Spins whose outcomes follow `pattern` (f: found work, r: ran out) over `decisions` ends of work:
// how many of them spun.
int spinsOver(bureau::web::spinScore& score, std::string_view pattern, int decisions) {
  int spins = 0;
  for (int i = 0; i < decisions; ++i) {
    if (!score.shouldSpin()) continue;
    if (pattern[static_cast<std::size_t>(spins++) % pattern.size()] == 'f')
      score.found();
    else
      score.ranOut();
  }
  return spins;
}

TEST(ConnectionLoops, ALoopSpinsWhileEnoughOfItsSpinsFindWork) {
  using bureau::web::spinScore;
  struct row {
    std::string_view pattern;
    int least, most;  // spins out of 80 ends of work
  } rows[] = {
      {"f", 80, 80},    // busy: always
      {"frr", 80, 80},   // a third find work: the worker's compute between quick turns
      {"r", 10, 10},     // events far apart: the first end of work, then one in probeEvery
      {"frrrr", 10, 24}, // mostly in vain: little more than the probes
  };
  for (const auto& r : rows) {
    spinScore score;
    const int spins = spinsOver(score, r.pattern, 80);
    EXPECT_GE(spins, r.least) << r.pattern;
    EXPECT_LE(spins, r.most) << r.pattern;
  }
  // Traffic that turns busy again gets the spin back once a few probes have found work.
  spinScore score;
  spinsOver(score, "r", 200);
  int ends = 0;
  for (int inARow = 0; inARow < 20; ++ends) inARow = spinsOver(score, "f", 1) == 1 ? inARow + 1 : 0;
  EXPECT_LE(ends, static_cast<int>((spinScore::limit + 1) * spinScore::probeEvery) + 20);
}

TEST(ConnectionLoops, SpinningLoopsRunWhatIsPostedAndStop) {
  bureau::web::loops loops(2, 50us);
  const auto contexts = loops.contexts();
  std::atomic<int> ran{0};
  // Work comes in bursts with pauses longer than the spin between them: each loop sleeps and
  // wakes up again.
  for (int burst = 0; burst < 5; ++burst) {
    for (auto* ctx : contexts)
      for (int i = 0; i < 10; ++i) boost::asio::post(*ctx, [&ran] { ++ran; });
    const int want = (burst + 1) * 20;
    ASSERT_TRUE(testutil::waitFor([&] { return ran.load() == want; }, 10s)) << ran.load();
    std::this_thread::sleep_for(2ms);
  }
  auto stopped = std::async(std::launch::async, [&loops] { loops.stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "a spinning loop does not stop";
}

}  // namespace

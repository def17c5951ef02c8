// The brake on floods of similar log lines: ten of a kind per minute, then one summary per minute
// for as long as the flood lasts, every held line counted in a summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/flood.hpp"
#include "core/log.hpp"
#include "support/testutil.hpp"

using namespace bureau;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using clock = floodGate::clock;

struct gateRun {
  explicit gateRun(floodGate::limits l = {}) : gate(l) {}
  floodGate gate;
  clock::time_point t0 = clock::now();
  std::vector<std::string> summaries;
  // Offers `n` lines of `kind` at `at` after the start; how many were to be written.
  int offer(const std::string& kind, int n, clock::duration at, const std::string& since = "10:00:00") {
    int written = 0;
    for (int i = 0; i < n; ++i) written += gate.admit(kind, t0 + at, since, summaries) ? 1 : 0;
    return written;
  }
};

TEST(FloodGate, TenPerMinuteThenOneSummaryPerMinuteWhileTheFloodLasts) {
  gateRun r;
  const std::string kind = "Requête GET /ventes → 503";
  EXPECT_EQ(r.offer(kind, 25, 0s, "10:00:00"), 10);
  EXPECT_EQ(r.offer("Requête GET /stock → 502", 3, 5s), 3) << "another kind has its own ten";
  EXPECT_THAT(r.gate.due(r.t0 + 59s), IsEmpty()) << "the minute is not over";

  // The minute is over: one summary counts the 15 held lines; the flood goes on, so the next
  // minute writes none of its lines, only its summary.
  EXPECT_THAT(r.gate.due(r.t0 + 61s),
              ElementsAre("Requête GET /ventes → 503 … et 15 autres requêtes en erreur semblables depuis 10:00:00"));
  EXPECT_EQ(r.offer(kind, 30, 70s, "10:01:10"), 0);
  EXPECT_EQ(r.offer(kind, 1, 140s, "10:02:20"), 0) << "the second minute had more than ten: still flooding";
  EXPECT_THAT(r.summaries,
              ElementsAre("Requête GET /ventes → 503 … et 30 autres requêtes en erreur semblables depuis 10:01:10"))
      << "a line after its minute brings the summary itself";

  // A quiet minute ends the flood: the next lines are written again.
  EXPECT_THAT(r.gate.due(r.t0 + 201s),
              ElementsAre("Requête GET /ventes → 503 … et 1 autre requête en erreur semblable depuis 10:02:20"));
  EXPECT_EQ(r.offer(kind, 4, 300s), 4);
}

TEST(FloodGate, PendingCountsAreWrittenAtTheEndAndNewKindsCannotGrowTheTable) {
  gateRun r(floodGate::limits{.perWindow = 2, .window = 1min, .kinds = 3});
  for (int i = 0; i < 10; ++i) r.offer("Requête GET /p" + std::to_string(i) + " → 500", 1, 1s);
  EXPECT_EQ(r.offer("Requête GET /p0 → 500", 5, 2s), 1);
  // Kinds past the third share "(autres)": seven lines, two written.
  EXPECT_THAT(r.gate.due(r.t0 + 3s, true),
              ::testing::UnorderedElementsAre("Requête GET /p0 → 500 … et 4 autres requêtes en erreur semblables depuis 10:00:00",
                                              "(autres) … et 5 autres requêtes en erreur semblables depuis 10:00:00"));
  EXPECT_THAT(r.gate.due(r.t0 + 10min, true), IsEmpty()) << "each held line is summed up once";
}

// Through the log: a thousand refused requests of one kind add a dozen lines, not a thousand.
TEST(FloodGate, TheLogHoldsBackAFloodAndSumsItUpAtTheEnd) {
  testutil::tempDir dir;
  const std::string path = dir / "lanceur.log";
  ASSERT_TRUE(logOpen(path, 0));
  for (int i = 0; i < 1000; ++i)
    logSimilar("Requête GET /ventes → 503", fmt::format("Requête 127.0.0.1 GET /ventes → 503 (PHP 18800, {} ms)", i));
  logSummaries(true);
  logSetFile(-1);
  const std::string log = testutil::readText(path);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 11) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("(PHP 18800, 9 ms)\n"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("(PHP 18800, 10 ms)\n")));
  EXPECT_THAT(log, ::testing::HasSubstr(" Requête GET /ventes → 503 … et 990 autres requêtes en erreur semblables depuis "));
}

}  // namespace

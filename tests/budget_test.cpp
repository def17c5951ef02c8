// PHP's memory for request bodies in flight: sized on the computer's memory, shared so that one
// computer of the network, or the network as a whole, cannot take what this computer's own
// clients need, and given back as each request ends.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "web/budget.hpp"

using namespace bureau::web;

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

TEST(BodyBudget, IsAnEighthOfTheMemoryWithinBounds) {
  struct row {
    std::uint64_t memory, total;
  };
  // An eighth of 256 MiB is 32 MiB, raised to the floor of 64; an eighth of 4096 MiB is 512, kept
  // as it is; an eighth of 64 GiB is 8192 MiB, cut to 2048. A memory of zero gets the floor too.
  for (const auto& r : {row{0, 64 * mib}, row{256 * mib, 64 * mib}, row{4096 * mib, 512 * mib},
                        row{64 * 1024 * mib, 2048 * mib}}) {
    const auto f = bodyBudget::forMemory(r.memory);
    EXPECT_EQ(f.total, r.total) << r.memory;
    EXPECT_EQ(f.perComputer, r.total / 4) << r.memory;
    EXPECT_EQ(f.network, r.total - r.total / 4) << r.memory;
  }
}

TEST(BodyBudget, KeepsEachComputerToItsShareAndThisComputerItsReserve) {
  bodyBudget b({.total = 80 * mib, .perComputer = 20 * mib, .network = 60 * mib});

  SCOPED_TRACE("a declared body takes twice its length; one computer stops at its share");
  auto first = b.open("10.0.0.2", false);
  EXPECT_TRUE(first.cover(6 * mib, true));
  EXPECT_EQ(first.held(), 12 * mib);
  auto second = b.open("10.0.0.2", false);
  EXPECT_FALSE(second.cover(5 * mib, true)) << "one computer went past its share";
  EXPECT_EQ(second.held(), 0u);
  EXPECT_TRUE(second.cover(4 * mib, true));

  SCOPED_TRACE("a chunked body grows by steps of 1 MiB and stops where the share ends");
  auto chunked = b.open("10.0.0.3", false);
  // Counts only what was granted: the refused step ends the loop without being added. A chunked
  // body is charged double as well, so a share of 20 MiB stops at 10 MiB sent.
  std::uint64_t sent = 0;
  while (chunked.cover(sent + 64 * 1024, false)) sent += 64 * 1024;
  EXPECT_EQ(chunked.held(), 20 * mib);
  EXPECT_EQ(sent, 10 * mib);

  SCOPED_TRACE("the network together stops short of the whole; this computer still finds room");
  std::vector<bodyBudget::share> more;
  for (const char* from : {"10.0.0.4", "10.0.0.5", "10.0.0.6"}) {
    // The network already holds 40 MiB (12 + 8 + 20), so the first of these gets its 20 MiB and
    // the other two are refused, their results left unread.
    more.push_back(b.open(from, false));
    more.back().cover(10 * mib, true);
  }
  EXPECT_EQ(b.inUse(), 60 * mib);
  auto another = b.open("10.0.0.7", false);
  EXPECT_FALSE(another.cover(1, true));
  auto local = b.open("127.0.0.1", true);
  EXPECT_TRUE(local.cover(10 * mib, true));
  EXPECT_FALSE(b.open("127.0.0.1", true).cover(1, true)) << "past the whole budget, even this computer waits";

  SCOPED_TRACE("what ends gives its share back");
  more.clear();
  { auto gone = std::move(first); }
  EXPECT_EQ(b.inUse(), 20 * mib + 8 * mib + 20 * mib);
  // The network is back to 28 MiB, so 18 more fit under its 60; the total only reaches 66, which
  // leaves the peak at 80.
  EXPECT_TRUE(another.cover(9 * mib, true));
  EXPECT_EQ(b.peak(), 80 * mib);
}

}  // namespace

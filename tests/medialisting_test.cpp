// The media listing shared by the callers of the media route: a listing held on purpose (as a
// hung medium holds it) is the only one that runs, and everyone who came meanwhile gets its result.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/testutil.hpp"
#include "web/medialisting.hpp"

namespace asio = boost::asio;
using bureau::web::mediaListing;
using namespace std::chrono_literals;

namespace {

// Two event loops of one thread each, as the front server's connections run.
struct twoLoops {
  asio::io_context a{1}, b{1};
  std::thread ta, tb;
  twoLoops() {}
  void start() {
    ta = std::thread([this] { a.run(); });
    tb = std::thread([this] { b.run(); });
  }
  // Each loop ends once its callers have been resumed.
  void join() {
    ta.join();
    tb.join();
  }
};

}  // namespace

TEST(MediaListing, CallersThatComeWhileAListingRunsShareIt) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto runs = std::make_shared<std::atomic<int>>(0);
  mediaListing listing([runs, released](const std::string& given) {
    const int n = ++*runs;
    if (n == 1) released.wait();  // the first listing hangs until released
    return given + " " + std::to_string(n);
  });

  constexpr int callers = 6;
  twoLoops loops;
  std::vector<std::string> got(callers);
  std::atomic<int> done = 0;
  for (int i = 0; i < callers; ++i) {
    auto& loop = i % 2 == 0 ? loops.a : loops.b;
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          got[i] = co_await listing.body("liste");
          ++done;
        },
        asio::detached);
  }
  loops.start();
  EXPECT_TRUE(testutil::waitFor([&] { return listing.waiting() == callers; }));
  EXPECT_EQ(runs->load(), 1) << "one listing for every caller";
  release.set_value();
  loops.join();
  ASSERT_EQ(done.load(), callers);
  for (const auto& g : got) EXPECT_EQ(g, "liste 1");
  EXPECT_EQ(listing.waiting(), 0u);

  // Once it has ended, the next caller gets a listing of its own.
  asio::io_context later;
  std::string again;
  asio::co_spawn(later, [&]() -> asio::awaitable<void> { again = co_await listing.body("liste"); }, asio::detached);
  later.run();
  EXPECT_EQ(again, "liste 2");
  EXPECT_EQ(runs->load(), 2);
}

TEST(MediaListing, AListingThatFailsFailsForEachOfItsCallers) {
  std::promise<void> release;
  auto released = release.get_future().share();
  mediaListing listing([released](const std::string&) -> std::string {
    released.wait();
    throw std::runtime_error("support illisible");
  });
  twoLoops loops;
  std::atomic<int> failures = 0;
  for (auto* loop : {&loops.a, &loops.b}) {
    asio::co_spawn(
        *loop,
        [&]() -> asio::awaitable<void> {
          try {
            co_await listing.body("");
          } catch (const std::runtime_error& e) {
            if (std::string(e.what()) == "support illisible") ++failures;
          }
        },
        asio::detached);
  }
  loops.start();
  EXPECT_TRUE(testutil::waitFor([&] { return listing.waiting() == 2; }));
  release.set_value();
  loops.join();
  EXPECT_EQ(failures.load(), 2);
}

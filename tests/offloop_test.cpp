// Slow work taken off an event loop: the loop serves on while it runs, and the task that waits
// gets the result, or the exception, back on its own loop.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/testutil.hpp"
#include "web/offloop.hpp"

namespace asio = boost::asio;
using bureau::web::offLoop;
using namespace std::chrono_literals;

TEST(OffLoop, TheLoopServesOnWhileTheWorkBlocksAndTheResultComesBackOnIt) {
  asio::io_context io(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> otherServed = false;
  std::atomic<int> got = 0;
  std::atomic<bool> resumedOnLoop = false;
  std::string failure;
  std::atomic<bool> failed = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Named: see offLoop's note on lambdas within a co_await expression.
        auto slow = [released] {
          released.wait();
          return 42;
        };
        got = co_await offLoop(std::move(slow));
        resumedOnLoop = io.get_executor().running_in_this_thread();
        try {
          auto broken = []() -> int { throw std::runtime_error("support illisible"); };
          co_await offLoop(broken);
        } catch (const std::runtime_error& e) {
          failure = e.what();
        }
        failed = true;
      },
      asio::detached);
  std::thread loop([&] { io.run(); });

  // While the work waits, another task of the same loop is served.
  asio::post(io, [&] { otherServed = true; });
  EXPECT_TRUE(testutil::waitFor([&] { return otherServed.load(); }));
  EXPECT_EQ(got.load(), 0);

  release.set_value();
  EXPECT_TRUE(testutil::waitFor([&] { return failed.load(); }));
  loop.join();  // the loop ends once no work is left
  EXPECT_EQ(got.load(), 42);
  EXPECT_TRUE(resumedOnLoop.load());
  EXPECT_EQ(failure, "support illisible");
}

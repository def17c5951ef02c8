// A completion signal raised once: coroutines `co_await wait()`, plain threads `waitBlocking()`.
// Raising it twice is harmless. Thread-safe; waiters resume on their own executors.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bureau {

class event {
public:
  // The list is taken under the lock and posted after its release, so a resumed waiter can call
  // this event again without finding the mutex held. Later calls return early, so each handler is
  // posted once.
  void set() {
    std::vector<waiter> waiters;
    {
      std::lock_guard lock(mu_);
      if (set_) return;
      set_ = true;
      waiters.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& w : waiters) boost::asio::post(w.ex, std::move(w.handler));
  }

  bool isSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }

  // Testing `set_` and joining the list happen under one lock, the one `set` takes: a waiter
  // either sees the signal or is in the list `set` swaps out, so no wake-up is lost.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          // Read before the handler is moved away below.
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          std::unique_lock lock(mu_);
          if (set_) {
            lock.unlock();
            boost::asio::post(ex, std::move(handler));
            return;
          }
          waiters_.push_back(waiter{ex, boost::asio::any_completion_handler<void()>(std::move(handler))});
        },
        token);
  }

  // The predicate covers both a signal raised earlier and a spurious wake-up.
  void waitBlocking() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return set_; });
  }

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  struct waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> handler;
  };
  std::vector<waiter> waiters_;
};

}  // namespace bureau

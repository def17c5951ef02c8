// Pauses inside a coroutine. Any task.
//
// `sleepFor`: a timer on the coroutine's own executor.
// `cutShort`: the pauses of a loop that an event ends at once (the launcher's `done`, the end of
// a process). The loop runs on a strand and makes the object there; the event's handler lands on
// the same strand, so the flag and the timer are never touched by two threads at once. The
// handler keeps the state alive: the object may go before the event comes.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event.hpp"

namespace bureau {

inline boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

class cutShort {
public:
  // `strand`: the executor of the calling loop, a strand.
  cutShort(const boost::asio::any_io_executor& strand, event& e) : s_(std::make_shared<state>(strand)) {
    e.wait(boost::asio::bind_executor(strand, [s = s_] {
      s->raised = true;
      s->timer.cancel();
    }));
  }

  // True once the event has come.
  bool raised() const { return s_->raised; }

  // Waits for `d`, or less when the event comes (at once when it came before); true when it came.
  boost::asio::awaitable<bool> pause(std::chrono::steady_clock::duration d) {
    if (s_->raised) co_return true;
    s_->timer.expires_after(d);
    co_await s_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return s_->raised;
  }

private:
  struct state {
    explicit state(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool raised = false;
  };
  std::shared_ptr<state> s_;
};

}  // namespace bureau

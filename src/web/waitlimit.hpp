// The clock of one front-server connection: the time limit of its current wait (for a request
// header, a body read or an answer write that moves nothing, a refusal going out), and a call due
// a while after the request went on (the reverse proxy's look at a client that may have gone).
//
// One timer serves both, for the whole life of the connection. It is moved earlier when a moment
// asked comes before the one it is set for, and otherwise only when it fires: clearing them costs
// nothing, and setting them costs a look at the clock while the timer is set for an earlier
// moment. A busy connection's timer thus fires about once per shortest delay asked instead of
// being set and cancelled for each request; on a quiet one, a request may cost a move, a firing
// and a setting for the next limit. When the limit passes during a wait, the connection is
// closed, which ends the wait.
//
// Made by the server for each connection; used on the connection's executor only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bureau::web {

class waitLimit {
public:
  using clock = std::chrono::steady_clock;

  waitLimit(boost::asio::ip::tcp::socket& s, const boost::asio::any_io_executor& exec);
  // The session stops the limit on its executor; this only covers a session that never ran.
  ~waitLimit() { stop(); }
  waitLimit(const waitLimit&) = delete;
  waitLimit& operator=(const waitLimit&) = delete;

  // The current wait may last `d`; past it, the connection is closed.
  void after(clock::duration d);
  // The current wait has no limit.
  void never();

  // `due` runs once, on the connection's executor, once `d` has passed, unless `unwatch` or
  // `stop` comes first. A new call replaces the one waiting.
  void watchAfter(clock::duration d, std::function<void()> due);
  void unwatch();

  // For good: the connection is about to go. Nothing is called after this.
  void stop();

private:
  struct state {
    state(boost::asio::ip::tcp::socket& s, const boost::asio::any_io_executor& exec) : socket(&s), timer(exec) {}
    boost::asio::ip::tcp::socket* socket;  // none once the connection is gone
    boost::asio::steady_timer timer;
    clock::time_point limit = clock::time_point::max();
    clock::time_point watchAt = clock::time_point::max();
    std::function<void()> due;
    bool timing = false;
  };
  // Moves the timer to `at` when it is not set for an earlier moment.
  static void wake(const std::shared_ptr<state>& st, clock::time_point at);
  // The handler holds the state: it may run after the connection has gone.
  static void arm(const std::shared_ptr<state>& st, clock::time_point at);
  std::shared_ptr<state> st_;
};

}  // namespace bureau::web

#include "web/waitlimit.hpp"

#include <algorithm>

namespace bureau::web {

waitLimit::waitLimit(boost::asio::ip::tcp::socket& s, const boost::asio::any_io_executor& exec)
    : st_(std::make_shared<state>(s, exec)) {}

void waitLimit::after(clock::duration d) {
  st_->limit = clock::now() + d;
  wake(st_, st_->limit);
}

void waitLimit::never() { st_->limit = clock::time_point::max(); }

void waitLimit::watchAfter(clock::duration d, std::function<void()> due) {
  if (st_->socket == nullptr) return;
  st_->watchAt = clock::now() + d;
  st_->due = std::move(due);
  wake(st_, st_->watchAt);
}

void waitLimit::unwatch() {
  st_->watchAt = clock::time_point::max();
  st_->due = nullptr;
}

void waitLimit::stop() {
  if (st_->socket == nullptr) return;
  st_->socket = nullptr;
  st_->due = nullptr;
  st_->timer.cancel();
}

void waitLimit::wake(const std::shared_ptr<state>& st, clock::time_point at) {
  // The timer is moved earlier, never later: a later moment waits for it to fire.
  if (!st->timing || at < st->timer.expiry()) arm(st, at);
}

void waitLimit::arm(const std::shared_ptr<state>& st, clock::time_point at) {
  st->timing = true;
  st->timer.expires_at(at);  // a wait still pending is cancelled
  st->timer.async_wait([st](boost::system::error_code ec) {
    // Cancelled: a newer wait, or none, is the timer's now.
    if (ec) return;
    st->timing = false;
    if (st->socket == nullptr) return;
    const auto now = clock::now();
    if (st->watchAt <= now) {
      st->watchAt = clock::time_point::max();
      auto due = std::move(st->due);
      st->due = nullptr;
      if (due) due();
      if (st->socket == nullptr) return;
    }
    if (st->limit <= now) {
      st->limit = clock::time_point::max();
      boost::system::error_code ignored;
      st->socket->close(ignored);
    }
    // `due` may have set the timer for a new look already: the limit may still come first.
    const auto next = std::min(st->limit, st->watchAt);
    if (next != clock::time_point::max()) wake(st, next);
  });
}

}  // namespace bureau::web

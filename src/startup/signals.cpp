/*
 * Waits for termination signals inside a coroutine, so that the action runs as ordinary code and
 * not in a signal handler.
 */
#include "startup/signals.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bureau {

namespace asio = boost::asio;

std::shared_ptr<asio::signal_set> captureSignals(asio::io_context& io) {
  return std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
}

asio::awaitable<void> waitSignal(std::shared_ptr<asio::signal_set> signals, std::function<asio::awaitable<void>()> action) {
  // Errors come back as values, so a cancelled wait ends the coroutine without an exception.
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto [ec, n] = co_await signals->async_wait(tuple);
  if (ec) co_return;
  co_await action();
  for (;;) {
    auto [again, m] = co_await signals->async_wait(tuple);
    if (again) co_return;
  }
}

}  // namespace bureau

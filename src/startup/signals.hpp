// The signal wait: the first SIGINT or SIGTERM runs the shutdown; later ones are captured and
// ignored, so they cannot cut the shutdown short.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace bureau {

// Captures SIGINT and SIGTERM from now on (the default effect is gone once this returns).
std::shared_ptr<boost::asio::signal_set> captureSignals(boost::asio::io_context& io);

// Waits for the first captured signal, runs `action` once, then keeps swallowing signals.
boost::asio::awaitable<void> waitSignal(std::shared_ptr<boost::asio::signal_set> signals,
                                        std::function<boost::asio::awaitable<void>()> action);

}  // namespace bureau

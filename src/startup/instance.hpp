// Talking to another launcher on the same web port: the single-instance test and the stop
// request client. Both only ever reach 127.0.0.1.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"

namespace bureau {

// Whether a launcher answers on `port`: its health route's body begins with "POS Tavelo Bureau"
// (the status is not examined). Any failure, or 1.5 s without an answer, gives false.
boost::asio::awaitable<bool> running(tcpPort port);

// Sends the stop request with the token of arret.jeton to the launcher on the web port, within
// 5 seconds. Prints, logs and examines nothing: a failure is ignored.
boost::asio::awaitable<void> stopRequest(const config& c);

}  // namespace bureau

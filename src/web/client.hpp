// A small HTTP/1.1 client for the launcher's own calls to 127.0.0.1: the single-instance test
// and the stop request. One exchange per connection, bounded in time and in what it reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"

namespace bureau::web {

struct clientAnswer {
  int status = 0;
  std::string body;  // at most `maxBody` bytes of the body
};

// Sends `method target` to 127.0.0.1:port and reads the answer's header and the first `maxBody`
// bytes of its body; the whole exchange is bounded by `limit`.
boost::asio::awaitable<result<clientAnswer>> fetch(tcpPort port, std::string_view method, std::string_view target,
                                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                                   std::chrono::milliseconds limit, std::size_t maxBody);

}  // namespace bureau::web

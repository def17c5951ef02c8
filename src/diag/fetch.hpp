// The self-check's HTTP client: GET requests to the launcher's own address, as a window would
// make them, with redirects followed under the self-check's policy (only 127.0.0.1, at most 7).
//
// One client per self-check, used by the self-check's task only (not thread-safe). Each fetch is
// bounded as a whole by the client's time limit: connection, every redirect, the headers and the
// body. A response's header block is bounded (64 KiB), and so is what a fetch keeps of a body
// whatever its framing (length, chunks or the end of the connection). Every connection serves one
// request and is closed before the fetch returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace bureau {

struct fetched {
  int status = 0;          // the final response's status
  std::string body;        // the body bytes kept
  std::size_t bytes = 0;   // the body bytes read (kept or not)
};

class checkClient {
public:
  explicit checkClient(std::chrono::milliseconds limit) : limit_(limit) {}

  // GET `url` ("http://127.0.0.1:8740/"), following redirects. Keeps the first `keep` bytes of
  // the final body; reads no further than that unless `toEnd`, which reads the rest and drops
  // it. An error while reading the body is not one: the bytes read until then count. Errors:
  // connection, time limit, header block, a refused or unreadable redirect; their text ends with
  // the cause (for a refused redirect, the policy's message).
  boost::asio::awaitable<result<fetched>> get(std::string url, std::size_t keep, bool toEnd);

  // The full address of every redirect target the client was asked to follow, in order, over all
  // the fetches of this client (refused targets included).
  const std::vector<std::string>& chain() const { return chain_; }

private:
  std::chrono::milliseconds limit_;
  std::vector<std::string> chain_;
};

}  // namespace bureau

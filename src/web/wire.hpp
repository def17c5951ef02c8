// Pieces of HTTP/1.1 on the wire that the front server, the reverse proxy and the launcher's own
// clients (the self-check's and the one of the single-instance test and the stop request) share:
// the bound of a header block, writing a header value, a request's header block, reading a body
// through a parser in caller-sized pieces, and writing bytes whole. Pure or per-call; any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "web/waitlimit.hpp"

namespace bureau::web {

// The largest header block read: of a request by the front server (beyond it, 431), and of an
// answer by the self-check client.
inline constexpr std::size_t headerLimit = 64 * 1024;

// A header value never ends the line it stands on: a line break in it becomes a blank.
inline void appendFieldValue(std::string& out, std::string_view v) {
  for (char ch : v) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
}

// The bound on a write's waits: each wait for the connection to take more bytes that moves none
// for `progress` closes it (see waitLimit). None by default.
struct writeLimit {
  waitLimit* limit = nullptr;
  std::chrono::milliseconds progress{0};
};

// Writes all of `buffers` to `s` (a socket, or a stream with its own time limit), counting in
// `sent` the bytes that went, failure or not: the one way bytes are written whole on the request
// path. On a socket in non-blocking mode, what the socket takes at once (most requests and
// answers) goes straight away, with no trip through the event loop; only a rest waits for the
// socket to take it, each wait under `limit`.
template <class Stream, class ConstBufferSequence>
boost::asio::awaitable<boost::system::error_code> writeAll(Stream& s, const ConstBufferSequence& buffers,
                                                           std::size_t& sent, writeLimit limit = {}) {
  boost::system::error_code ec;
  sent = 0;
  boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    if (s.non_blocking()) {
      sent = s.write_some(rest, ec);
      if (ec == boost::asio::error::would_block) ec = {};
      rest.consume(sent);
    }
  }
  while (!ec && boost::asio::buffer_size(rest) > 0) {
    if (limit.limit != nullptr) limit.limit->after(limit.progress);
    auto [wec, n] = co_await s.async_write_some(rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (limit.limit != nullptr) limit.limit->never();
    ec = wec;
    sent += n;
    rest.consume(n);
  }
  co_return ec;
}

// The header block of a request without a body: the request line and the fields as given, in
// order, and the blank line. No piece ends the line it stands on (see appendFieldValue), the
// method, the target and the names included.
inline std::string requestBlock(std::string_view method, std::string_view target,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  appendFieldValue(out, method);
  out += ' ';
  appendFieldValue(out, target);
  out += " HTTP/1.1\r\n";
  for (const auto& [name, value] : fields) {
    appendFieldValue(out, name);
    out += ": ";
    appendFieldValue(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Reads the next body bytes of a `buffer_body` parser's message into `into`: the count placed, 0
// once the body has ended, or the read's error.
template <class Stream, class DynamicBuffer, class Parser>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readBodySome(
    Stream& s, DynamicBuffer& b, Parser& p, boost::asio::mutable_buffer into) {
  namespace http = boost::beast::http;
  auto& body = p.get().body();
  while (!p.is_done()) {
    body.data = into.data();
    body.size = into.size();
    auto [ec, n] = co_await http::async_read_some(s, b, p, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::pair{ec, std::size_t{0}};
    if (std::size_t got = into.size() - body.size; got > 0) co_return std::pair{ec, got};
  }
  co_return std::pair{boost::system::error_code{}, std::size_t{0}};
}

}  // namespace bureau::web

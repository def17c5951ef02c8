// Pieces of HTTP/1.1 on the wire that the front server, the reverse proxy and the self-check
// client share: the bound of a header block, writing a header value, reading a body through a
// parser in caller-sized pieces, and writing bytes whole. Pure or per-call; any task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace bureau::web {

// The largest header block read: of a request by the front server (beyond it, 431), and of an
// answer by the self-check client.
inline constexpr std::size_t headerLimit = 64 * 1024;

// A header value never ends the line it stands on: a line break in it becomes a blank.
inline void appendFieldValue(std::string& out, std::string_view v) {
  for (char ch : v) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
}

// Writes all of `buffers` to `s`, a socket in non-blocking mode, counting in `sent` the bytes that
// went, failure or not. What the socket takes at once (most requests to a worker) goes straight
// away, with no trip through the event loop; only a rest waits for the socket to take it.
template <class ConstBufferSequence>
boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::ip::tcp::socket& s,
                                                           const ConstBufferSequence& buffers, std::size_t& sent) {
  boost::system::error_code ec;
  sent = s.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block) ec = {};
  if (ec || sent == boost::asio::buffer_size(buffers)) co_return ec;
  boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
  rest.consume(sent);
  auto [wec, n] = co_await boost::asio::async_write(s, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  sent += n;
  co_return wec;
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

// Pieces of HTTP/1.1 on the wire that the front server and the reverse proxy both need: writing a
// header value, and reading a body through a parser in caller-sized pieces. Pure or per-call; any
// task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace bureau::web {

// A header value never ends the line it stands on: a line break in it becomes a blank.
inline void appendFieldValue(std::string& out, std::string_view v) {
  for (char ch : v) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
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

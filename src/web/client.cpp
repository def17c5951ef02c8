/*
 * Runs one exchange over a fresh loopback connection as a coroutine: connect, write the request,
 * read the header, then read the body straight into the answer's string until it ends or maxBody
 * is reached. Errors up to the header come back through fail; after that the caller gets the
 * status with whatever body arrived.
 */
#include "web/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include "web/wire.hpp"

namespace bureau::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

asio::awaitable<result<clientAnswer>> fetch(tcpPort port, std::string_view method, std::string_view target,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::chrono::milliseconds limit, std::size_t maxBody) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once and not renewed, so connecting and reading draw on the same limit.
  stream.expires_after(limit);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  auto [cec] = co_await stream.async_connect(ep, tuple);
  if (cec) co_return fail(cec.message());

  std::vector<std::pair<std::string, std::string>> fields{{"Host", fmt::format("127.0.0.1:{}", port)},
                                                          {"Connection", "close"}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  if (method == "POST") fields.emplace_back("Content-Length", "0");
  const std::string request = requestBlock(method, target, fields);
  std::size_t sent = 0;
  if (auto wec = co_await writeAll(stream, asio::buffer(request), sent)) co_return fail(wec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Beast's default limit would fail an answer with a very large body, though the loop below stops
  // at maxBody anyway.
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tuple);
  if (hec) co_return fail(hec.message());
  clientAnswer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  answer.body.resize(maxBody);
  std::size_t got = 0;
  while (!parser.is_done() && got < maxBody) {
    parser.get().body().data = answer.body.data() + got;
    parser.get().body().size = maxBody - got;
    auto [rec, rn] = co_await http::async_read_some(stream, buffer, parser, tuple);
    // The parser leaves in size the room it did not fill: with maxBody 4096 and 1000 bytes read,
    // size is 3096 and got 1000.
    got = maxBody - parser.get().body().size;
    // This error only says that the room given is used up; the loop's condition decides whether to
    // go on.
    if (rec == http::error::need_buffer) continue;
    if (rec) break;
  }
  answer.body.resize(got);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return answer;
}

}  // namespace bureau::web

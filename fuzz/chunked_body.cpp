// Fuzz target: a request body as the front server reads it. The first input byte chooses how the
// bytes arrive (pieces of 1 to 4096 bytes, or all at once) and how small the handler's buffer is
// (1 to 16 bytes); the rest is the request. After a header that the server accepts, the body is
// read the way the handlers read it (readBodySome of web/wire.hpp, on Beast's parser with the
// server's limits), piece by piece, until its end or an error. Every read makes progress, places
// no more than asked, and a body never holds more bytes than the request did; a whole body with a
// length has exactly that length.
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "fuzzing.hpp"
#include "web/framing.hpp"
#include "web/wire.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The front server's limits (web/server.cpp).
constexpr std::size_t headerLimit = 64 * 1024;
constexpr std::size_t bufferLimit = headerLimit + 64 * 1024;

constexpr std::size_t pieceSizes[16] = {0, 1, 2, 3, 5, 7, 8, 13, 16, 31, 64, 100, 512, 1024, 1500, 4096};

asio::awaitable<void> readRequest(beast::test::stream& stream, std::size_t requestSize, std::size_t into,
                                  bool& finished) {
  beast::flat_buffer buffer(bufferLimit);
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(headerLimit);
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  finished = true;
  if (ec || bureau::web::framingRefusal(parser.get()) != 0) co_return;

  std::string piece(into, '\0');
  std::uint64_t total = 0;
  // Each read places at least a byte or ends the body: never more reads than bytes, plus the end.
  for (std::size_t reads = 0;; ++reads) {
    FUZZ_CHECK(reads <= requestSize + 1);
    auto [rec, got] = co_await bureau::web::readBodySome(stream, buffer, parser, asio::buffer(piece));
    FUZZ_CHECK(got <= into);
    FUZZ_CHECK(buffer.size() <= bufferLimit);
    if (rec) {
      FUZZ_CHECK(got == 0);
      co_return;
    }
    if (got == 0) break;
    total += got;
    FUZZ_CHECK(total <= requestSize);
  }
  FUZZ_CHECK(parser.is_done());
  if (auto length = parser.content_length(); length && !parser.chunked()) FUZZ_CHECK(total == *length);
  if (!parser.content_length() && !parser.chunked()) FUZZ_CHECK(total == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieces = pieceSizes[data[0] >> 4];
  const std::size_t into = 1 + (data[0] & 0x0F);
  const std::string_view request = fuzz::text(data + 1, size - 1);

  asio::io_context io;
  beast::test::stream stream(io, request);
  if (pieces != 0) stream.read_size(pieces);
  stream.close_remote();  // the client sends nothing more
  bool finished = false;
  asio::co_spawn(io, readRequest(stream, request.size(), into, finished), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  FUZZ_CHECK(finished);
  return 0;
}

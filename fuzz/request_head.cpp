// Fuzz target: a request head as the front server reads it (Beast's parser with the server's
// limits: 64 KiB of header, no body limit), then what it goes through before a worker sees it:
// the framing check, the Host check and, for a head that passes them, the head rewritten for the
// worker. The rewritten head must read back as one sound request whose launcher-owned fields are
// the launcher's alone.
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "fuzzing.hpp"
#include "web/framing.hpp"
#include "web/host.hpp"
#include "web/rewrite.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using bureau::web::hostVerdict;

// The front server's limits (web/server.cpp).
constexpr std::size_t headerLimit = 64 * 1024;
constexpr std::size_t bufferLimit = headerLimit + 64 * 1024;

constexpr std::string_view client = "192.0.2.7";
constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr bureau::tcpPort workerPort = 18801;

// The Host verdicts of one value are those host.hpp states: local mode and the routes for this
// computer share the loopback rule, which the application in network mode widens.
void checkHostRules(std::string_view host) {
  using bureau::web::checkHost;
  const hostVerdict local = checkHost(host, false, false, "caisse-1");
  FUZZ_CHECK(checkHost(host, false, true, "caisse-1") == local);
  FUZZ_CHECK(checkHost(host, true, true, "caisse-1") == local);
  const hostVerdict network = checkHost(host, true, false, "caisse-1");
  FUZZ_CHECK((network == hostVerdict::malformed) == (local == hostVerdict::malformed));
  if (local == hostVerdict::served) FUZZ_CHECK(network == hostVerdict::served);
}

// The head for the worker reads back as a whole request head whose framing passes, with the
// launcher's own fields once each and nothing of a connection's own but what the launcher set.
void checkRewritten(const std::string& out, bool chunked, std::optional<std::uint64_t> length,
                    std::string_view upgrade) {
  http::request_parser<http::empty_body> back;
  back.header_limit(static_cast<std::uint32_t>(out.size()));
  // Only the head is read back: whatever length it declares, no body limit applies here.
  back.body_limit(boost::none);
  back.eager(false);
  beast::error_code ec;
  const std::size_t used = back.put(asio::buffer(out), ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(back.is_header_done());
  FUZZ_CHECK(used == out.size());
  const auto& req = back.get();
  FUZZ_CHECK(bureau::web::framingRefusal(req) == 0);
  FUZZ_CHECK(req.version() == 11);

  int ip = 0, jeton = 0, forwardedFor = 0;
  for (const auto& f : req) {
    std::string_view name = f.name_string();
    std::string_view value = f.value();
    if (name == "X-Bureau-Ip") {
      ++ip;
      FUZZ_CHECK(value == client);
    } else if (name == "X-Bureau-Jeton") {
      ++jeton;
      FUZZ_CHECK(value == token);
    } else if (name == "X-Forwarded-For") {
      ++forwardedFor;
      FUZZ_CHECK(value == client);
    } else {
      FUZZ_CHECK(!bureau::web::launcherOwned(name));
    }
    switch (f.name()) {
      case http::field::transfer_encoding:
        FUZZ_CHECK(chunked && value == "chunked");
        break;
      case http::field::content_length:
        FUZZ_CHECK(!chunked && length && value == std::to_string(*length));
        break;
      case http::field::connection:
        FUZZ_CHECK(!upgrade.empty() && value == "Upgrade");
        break;
      case http::field::upgrade:
        FUZZ_CHECK(!upgrade.empty());
        break;
      case http::field::expect:
        fuzz::broken("Expect passed on to the worker", __FILE__, __LINE__);
      default:
        FUZZ_CHECK(!bureau::web::hopByHop(f.name()));
    }
  }
  FUZZ_CHECK(ip == 1 && jeton == 1 && forwardedFor == 1);
  FUZZ_CHECK(req.count(http::field::transfer_encoding) == (chunked ? 1u : 0u));
  FUZZ_CHECK(req.count(http::field::content_length) == (!chunked && length ? 1u : 0u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  beast::test::stream stream(io, fuzz::text(data, size));
  stream.close_remote();  // the client sends nothing more
  beast::flat_buffer buffer(bufferLimit);
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(headerLimit);
  parser.body_limit(boost::none);
  beast::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) return 0;
  const auto& req = parser.get();
  FUZZ_CHECK(buffer.size() <= bufferLimit);

  const unsigned refusal = bureau::web::framingRefusal(req);
  FUZZ_CHECK(refusal == 0 || refusal == 400 || refusal == 501);
  auto host = req[http::field::host];
  checkHostRules({host.data(), host.size()});
  if (refusal != 0 || bureau::web::checkHost({host.data(), host.size()}, true, false, "caisse-1") != hostVerdict::served)
    return 0;

  // As the reverse proxy makes it (web/proxy.cpp).
  const bool chunked = parser.chunked();
  std::optional<std::uint64_t> length;
  if (auto n = parser.content_length()) length = *n;
  const std::string_view upgrade = bureau::web::upgradeOf(req);
  const std::string out = bureau::web::requestHead(req, client, token, workerPort, chunked, length, upgrade);
  checkRewritten(out, chunked, length, upgrade);
  return 0;
}

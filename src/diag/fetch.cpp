/*
 * Fetches an http address given as an IPv4 literal and follows its redirects by hand.
 * checkClient::get owns the loop: it spawns exchanger::run once per address, resolves the Location
 * that comes back and records it in chain_ before deciding whether to go on. Every request opens
 * its own connection, and they all share one deadline. An HTTP error status is an ordinary result;
 * failures are French texts that begin with the address concerned.
 */
#include "diag/fetch.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include "core/text.hpp"
#include "web/wire.hpp"

namespace bureau {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {

using web::headerLimit;
// What the connection may hold at once beyond the body pieces handed to the parser: a header
// block, or a chunk's header line however long it claims to be.
constexpr std::size_t bufferLimit = headerLimit + 16 * 1024;
// The most one read may deliver; the body grows by at most this much at a time, whatever `keep`
// allows.
constexpr std::size_t piece = 64 * 1024;
constexpr int maxRequests = 8;  // requests of one fetch: the first and 7 redirects

// Other 3xx codes, such as 304, are returned to the caller as final answers.
bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request on its own connection.
struct answer {
  int status = 0;
  std::optional<std::string> location;  // a redirect's target as sent; its body is not read
  std::string body;
  // Counts dropped bytes as well as kept ones, so it can exceed body.size().
  std::size_t bytes = 0;
};

class exchanger {
public:
  // The deadline is what stops the work; the limit only serves to word the time-out message.
  exchanger(clock_type::time_point deadline, std::chrono::milliseconds limit) : deadline_(deadline), limit_(limit) {}

  // The reason of a failed step, for the user.
  std::string why(const beast::error_code& ec) const {
    if (ec == beast::error::timeout) return fmt::format("pas de réponse complète en {}", formatDuration(limit_));
    if (ec == asio::error::connection_refused) return "connexion refusée";
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return fmt::format("en-têtes de la réponse trop longs (plus de {} Kio)", headerLimit / 1024);
    if (ec == http::error::end_of_stream || ec == asio::error::eof)
      return "connexion fermée avant la réponse";
    return ec.message();
  }

  // Returns an error only until a final header block has been read; after that there is always an
  // answer. `u` is held by reference and must outlive the awaitable.
  asio::awaitable<result<answer>> run(const urls::url& u, std::size_t keep, bool toEnd) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    std::string where(u.buffer());
    if (u.scheme_id() != urls::scheme::http)
      co_return fail(fmt::format("{} : protocole non pris en charge ({})", where, std::string(u.scheme())));
    // No name is ever resolved: even "localhost" is refused here.
    if (u.host_type() != urls::host_type::ipv4)
      co_return fail(fmt::format("{} : adresse non prise en charge ({})", where, std::string(u.encoded_host())));
    tcp::endpoint ep(asio::ip::address_v4(u.host_ipv4_address().to_uint()),
                     u.has_port() ? u.port_number() : std::uint16_t{80});

    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // The time is absolute, so setting it again before each step never extends it: a server that
    // trickles bytes still runs into the same deadline.
    stream.expires_at(deadline_);
    auto [cec] = co_await stream.async_connect(ep, tuple);
    if (cec) co_return fail(fmt::format("{} : {}", where, why(cec)));

    const std::string target = u.encoded_target().empty() ? std::string("/") : std::string(u.encoded_target());
    const std::string request =
        web::requestBlock("GET", target, {{"Host", std::string(u.encoded_host_and_port())}, {"Connection", "close"}});
    stream.expires_at(deadline_);
    std::size_t sent = 0;
    if (auto wec = co_await web::writeAll(stream, asio::buffer(request), sent))
      co_return fail(fmt::format("{} : {}", where, why(wec)));

    // Declared outside the loop because a read may bring in bytes past the header block; they
    // belong to the next answer or to the body.
    beast::flat_buffer buffer(bufferLimit);
    std::optional<http::response_parser<http::buffer_body>> parser;
    // Interim answers (1xx but 101) come before the real one.
    for (;;) {
      // A parser handles a single message, so each interim answer needs a new one, with its limits
      // set again.
      parser.emplace();
      parser->header_limit(headerLimit);
      // Beast's default limit would turn a long body into an error; here `keep` and the piece size
      // bound the memory instead.
      parser->body_limit(boost::none);
      stream.expires_at(deadline_);
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, *parser, tuple);
      if (hec) co_return fail(fmt::format("{} : {}", where, why(hec)));
      unsigned code = parser->get().result_int();
      if (code < 100 || code >= 200 || code == 101) break;
    }

    answer a;
    a.status = static_cast<int>(parser->get().result_int());
    // A redirect without a Location falls through and is read like any other answer, with
    // `location` left empty.
    if (isRedirect(parser->get().result_int())) {
      auto loc = parser->get().find(http::field::location);
      if (loc != parser->get().end()) {
        a.location = std::string(loc->value());
        co_return a;
      }
    }

    // The body, in pieces: kept up to `keep`, then read into a scratch piece and dropped, or left.
    std::string scratch;
    // With `keep` at 100000 and full reads, the rooms are 65536, then 34464; after that the rest
    // goes to the scratch piece when `toEnd` is set, or the loop stops.
    while (!parser->is_done()) {
      char* into;
      std::size_t room;
      const std::size_t before = a.body.size();
      if (before < keep) {
        room = std::min(keep - before, piece);
        a.body.resize(before + room);
        into = a.body.data() + before;
      } else if (toEnd) {
        scratch.resize(piece);
        into = scratch.data();
        room = piece;
      } else {
        break;
      }
      parser->get().body().data = into;
      parser->get().body().size = room;
      stream.expires_at(deadline_);
      auto [rec, rn] = co_await http::async_read_some(stream, buffer, *parser, tuple);
      // The parser lowers the size to the room left unused, so the difference is what this read
      // delivered.
      const std::size_t got = room - parser->get().body().size;
      // Cuts the unfilled end, which resize had zeroed, so that the body holds received bytes
      // only.
      if (before < keep) a.body.resize(before + got);
      a.bytes += got;
      // The piece is full but the body goes on: this is a request for more room, not a failure.
      if (rec == http::error::need_buffer) continue;
      if (rec) break;  // the bytes read until then count
    }
    // The answer is already complete for the caller, so a failed shutdown changes nothing.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return a;
  }

private:
  clock_type::time_point deadline_;
  std::chrono::milliseconds limit_;
};

}  // namespace

asio::awaitable<result<fetched>> checkClient::get(std::string address, std::size_t keep, bool toEnd) {
  auto parsed = urls::parse_uri(address);
  if (!parsed) co_return fail(fmt::format("{} : adresse illisible", address));
  urls::url current(*parsed);
  // The deadline is set once, before the loop, so redirects share the limit instead of each
  // getting a new one.
  exchanger ex(clock_type::now() + limit_, limit_);
  // The stream's time-out and the exchange's steps run on one strand: the io_context may have
  // several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);

  for (int made = 0;;) {
    // The awaitable does nothing until it is spawned; `ex` and `current` live in this frame, which
    // waits for it to end.
    auto step = ex.run(current, keep, toEnd);
    auto one = co_await asio::co_spawn(strand, std::move(step), asio::use_awaitable);
    if (!one) co_return fail(one.error());
    ++made;
    if (!one->location) co_return fetched{one->status, std::move(one->body), one->bytes};

    // Where the redirect leads, resolved against the address that sent it.
    auto ref = urls::parse_uri_reference(*one->location);
    urls::url next(current);
    if (!ref || !next.resolve(*ref))
      co_return fail(fmt::format("{} : adresse de redirection illisible ({})", std::string(current.buffer()),
                                 oneLogLine(*one->location)));
    next.remove_fragment();
    std::string nextText(next.buffer());
    // Recorded before the checks below, so a target that is then refused is in the chain too.
    chain_.push_back(nextText);
    // Only the host is compared: a redirect to another port is followed, while another scheme
    // passes here and is refused by run.
    if (next.encoded_host() != "127.0.0.1")
      co_return fail(fmt::format(
          "{} : redirection vers une autre adresse ({}) : vérifiez APP_BASE_URL dans app\\.env", nextText, nextText));
    // Reached when the eighth answer is still a redirect; its target is recorded but not
    // requested.
    if (made >= maxRequests) co_return fail(fmt::format("{} : trop de redirections", nextText));
    current = std::move(next);
  }
}

}  // namespace bureau

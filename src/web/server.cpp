#include "web/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "core/text.hpp"

namespace bureau::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;
constexpr auto tuple = asio::as_tuple(use_awaitable);

namespace {

constexpr std::size_t headerLimit = 64 * 1024;
// What the server reads and throws away of a body the handler left unread before it reuses the
// connection; a longer rest closes the connection instead.
constexpr std::size_t drainLimit = 256 * 1024;

std::string statusLine(int code) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code)));
  return fmt::format("HTTP/1.1 {} {}\r\n", code, std::string_view(reason.data(), reason.size()));
}

std::string serializeHeader(int code, const http::fields& fields) {
  std::string out = statusLine(code);
  for (const auto& f : fields) {
    out.append(f.name_string().data(), f.name_string().size());
    out += ": ";
    out.append(f.value().data(), f.value().size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The answer to a request that could not be read; the connection is closed after it.
std::string refusal(int code) {
  std::string text = fmt::format("{} {}\n", code, std::string_view(http::obsolete_reason(http::int_to_status(code))));
  return statusLine(code) + fmt::format(
                                "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                                text.size(), text);
}

bool transientAcceptError(const boost::system::error_code& ec) {
  using namespace boost::asio::error;
  return ec == no_descriptors || ec == no_buffer_space || ec == no_memory || ec == connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// exchange

exchange::exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                   const tcp::endpoint& peer)
    : stream_(stream), buffer_(buffer), parser_(parser), peer_(peer) {
  std::string_view t = target();
  auto u = boost::urls::parse_uri_reference(t);
  if (u) path_ = u->path();
  else path_ = std::string(t.substr(0, t.find('?')));
}

std::string exchange::peerHost() const {
  auto a = peer_.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

bool exchange::isLocal() const {
  std::string h = peerHost();
  return h == "127.0.0.1" || h == "::1";
}

asio::awaitable<result<std::size_t>> exchange::readBody(asio::mutable_buffer into) {
  if (parser_.is_done() || into.size() == 0) co_return 0;
  if (!continueSent_ && !headerWritten() && request().version() >= 11 &&
      iequals(request()[http::field::expect], "100-continue")) {
    continueSent_ = true;
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(cont), tuple);
    if (ec) {
      broken_ = true;
      co_return fail(ec.message());
    }
  }
  auto& body = parser_.get().body();
  while (!parser_.is_done()) {
    body.data = into.data();
    body.size = into.size();
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      broken_ = true;
      co_return fail(ec.message());
    }
    std::size_t got = into.size() - body.size;
    if (got > 0) co_return got;
  }
  co_return 0;
}

asio::awaitable<status> exchange::writeHeader(int code) {
  if (headerWritten()) co_return status{};
  status_ = code;
  const bool noBody = code == 204 || code == 304 || (code >= 100 && code < 200);
  headOnly_ = noBody || request().method() == http::verb::head;
  closeAfter_ = closeAfter_ || !parser_.keep_alive();
  if (!noBody && header_.find(http::field::content_length) == header_.end() &&
      header_.find(http::field::transfer_encoding) == header_.end()) {
    if (request().method() == http::verb::head) {
      // No body follows; the client learns nothing of its framing.
    } else if (request().version() >= 11) {
      chunked_ = true;
      header_.set(http::field::transfer_encoding, "chunked");
    } else {
      closeAfter_ = true;
    }
  }
  if (closeAfter_) header_.set(http::field::connection, "close");
  else if (request().version() < 11) header_.set(http::field::connection, "keep-alive");
  std::string head = serializeHeader(code, header_);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head), tuple);
  if (ec) {
    broken_ = true;
    co_return fail(ec.message());
  }
  co_return status{};
}

asio::awaitable<status> exchange::write(std::string_view bytes) {
  if (!headerWritten()) {
    auto s = co_await writeHeader(200);
    if (!s) co_return s;
  }
  if (headOnly_ || bytes.empty()) co_return status{};
  boost::system::error_code ec;
  if (chunked_) {
    auto size = fmt::format("{:x}\r\n", bytes.size());
    std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(bytes), asio::buffer("\r\n", 2)};
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_, parts, tuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(bytes), tuple);
  }
  if (ec) {
    broken_ = true;
    co_return fail(ec.message());
  }
  co_return status{};
}

asio::awaitable<status> exchange::reply(int code, std::string_view contentType, std::string_view body) {
  if (headerWritten()) co_return fail("réponse déjà commencée");
  if (!contentType.empty()) header_.set(http::field::content_type, contentType);
  header_.set(http::field::content_length, std::to_string(body.size()));
  status_ = code;
  headOnly_ = request().method() == http::verb::head || code == 204 || code == 304;
  if (code == 204 || code == 304) header_.erase(http::field::content_length);
  closeAfter_ = closeAfter_ || !parser_.keep_alive();
  if (closeAfter_) header_.set(http::field::connection, "close");
  else if (request().version() < 11) header_.set(http::field::connection, "keep-alive");
  std::string out = serializeHeader(code, header_);
  if (!headOnly_) out.append(body);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), tuple);
  if (ec) {
    broken_ = true;
    co_return fail(ec.message());
  }
  co_return status{};
}

asio::awaitable<status> exchange::finish() {
  if (!headerWritten()) {
    header_.set(http::field::content_length, "0");
    co_return co_await writeHeader(200);
  }
  if (chunked_ && !broken_) {
    chunked_ = false;
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer("0\r\n\r\n", 5), tuple);
    if (ec) {
      broken_ = true;
      co_return fail(ec.message());
    }
  }
  co_return status{};
}

bool exchange::keepAlive() const { return !closeAfter_ && !broken_ && parser_.keep_alive(); }

// ----------------------------------------------------------------------------------------------
// server

struct server::conn {
  conn(asio::strand<asio::io_context::executor_type> s, tcp::socket sock, tcp::endpoint p, std::uint64_t i)
      : strand(s), stream(std::move(sock)), peer(p), id(i) {}
  asio::strand<asio::io_context::executor_type> strand;
  beast::tcp_stream stream;
  tcp::endpoint peer;
  std::uint64_t id;
  bool idle = true;  // waiting for the next request; touched on the strand only
};

result<tcp::acceptor> server::listen(asio::io_context& io, bool everywhere, std::uint16_t port) {
  auto attempt = [&](const asio::ip::address& addr, bool dual) -> result<tcp::acceptor> {
    tcp::acceptor a(asio::make_strand(io));
    tcp::endpoint ep(addr, port);
    boost::system::error_code ec;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && dual) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::string text = fmt::format("listen tcp {}:{}: {}", addr.to_string(), port, ec.message());
      return fail(text);
    }
    return a;
  };
  if (!everywhere) return attempt(asio::ip::make_address_v4("127.0.0.1"), false);
  auto dual = attempt(asio::ip::address_v6::any(), true);
  if (dual) return dual;
  auto v4 = attempt(asio::ip::address_v4::any(), false);
  return v4 ? std::move(v4) : std::move(dual);
}

server::server(asio::io_context& io, tcp::acceptor acceptor, handler h, std::chrono::milliseconds headerTimeout)
    : io_(io), acceptor_(std::move(acceptor)), handler_(std::move(h)), headerTimeout_(headerTimeout) {
  boost::system::error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
}

asio::awaitable<status> server::serve() {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto strand = asio::make_strand(io_);
    auto [ec, sock] = co_await acceptor_.async_accept(strand, tuple);
    if (ec) {
      {
        std::lock_guard lock(mu_);
        if (closing_) co_return status{};
      }
      if (transientAcceptError(ec)) {
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        asio::steady_timer t(co_await asio::this_coro::executor, backoff);
        co_await t.async_wait(tuple);
        continue;
      }
      co_return fail(ec.message());
    }
    backoff = {};
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto peer = sock.remote_endpoint(ignored);
    std::shared_ptr<conn> c;
    {
      std::lock_guard lock(mu_);
      if (closing_) co_return status{};
      c = std::make_shared<conn>(strand, std::move(sock), peer, nextId_++);
      conns_[c->id] = c;
    }
    asio::co_spawn(strand, session(c), asio::detached);
  }
}

asio::awaitable<void> server::session(std::shared_ptr<conn> c) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  auto& stream = c->stream;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(boost::none);  // bodies are streamed by the handler, never held whole
    {
      std::lock_guard lock(mu_);
      if (closing_) break;
    }
    c->idle = true;
    stream.expires_after(headerTimeout_);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple);
    c->idle = false;
    if (ec) {
      std::string answer;
      if (ec == http::error::header_limit) answer = refusal(431);
      else if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message)
        answer = refusal(400);
      if (!answer.empty()) {
        stream.expires_after(std::chrono::seconds(5));
        co_await asio::async_write(stream, asio::buffer(answer), tuple);
      }
      break;
    }
    stream.expires_never();

    exchange ex(stream, buffer, parser, c->peer);
    bool failed = false;
    try {
      co_await handler_(ex);
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) {
      if (!ex.headerWritten()) co_await ex.reply(500, "text/plain; charset=utf-8", "500 Internal Server Error\n");
      break;
    }
    auto done = co_await ex.finish();
    if (!done || !ex.keepAlive()) break;

    // Whatever the handler left of the body is read and dropped, within reason.
    std::size_t drained = 0;
    static thread_local char sink[16 * 1024];
    while (!parser.is_done() && drained <= drainLimit) {
      auto got = co_await ex.readBody(asio::buffer(sink));
      if (!got || *got == 0) break;
      drained += *got;
    }
    if (!parser.is_done()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  forget(c->id);
}

void server::forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
}

asio::awaitable<void> server::shutdown(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<conn>> open;
  {
    std::lock_guard lock(mu_);
    if (closing_) co_return;
    closing_ = true;
    for (auto& [id, c] : conns_) open.push_back(c);
  }
  asio::post(acceptor_.get_executor(), [self] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
  // Idle connections are closed now; busy ones end after their current answer.
  for (auto& c : open)
    asio::post(c->strand, [c] {
      if (c->idle) c->stream.cancel();
    });
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) co_return;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(tuple);
  }
}

}  // namespace bureau::web

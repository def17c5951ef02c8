#include "web/server.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <tuple>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/pct_string_view.hpp>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"
#include "web/framing.hpp"
#include "web/waitlimit.hpp"
#include "web/wire.hpp"

namespace bureau::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;
using namespace std::chrono_literals;
constexpr auto tuple = asio::as_tuple(use_awaitable);

namespace {

// The read buffer of a connection never grows beyond this: the parser bounds the header block,
// but not a chunk-size line or a trailer, which would otherwise grow the buffer without end.
constexpr std::size_t bufferLimit = headerLimit + 64 * 1024;
// What a connection's buffer may take without asking: browsers' headers fit well within it. A
// larger one takes room from the server's total for large headers (`serverLimits::largeHeaders`).
constexpr std::size_t ordinaryBuffer = 16 * 1024;
// Refused clients whose answer may be going out at once; past it, a refused client is closed.
constexpr int turnAwayLimit = 64;
// What the server reads and throws away of a body the handler left unread before it reuses the
// connection; a longer rest closes the connection instead.
constexpr std::size_t drainLimit = 256 * 1024;
constexpr std::size_t sinkSize = 16 * 1024;
// After a refusal, or an answer given before the body was read, the client may still be sending:
// closing at once would reset the connection and could destroy the answer in flight. The server
// closes its sending side and reads what comes for a short while first.
constexpr auto lingerTime = 2s;
constexpr std::size_t lingerLimit = 1024 * 1024;
// Refusals closer together than this belong to one episode of saturation, logged once.
constexpr auto episodeGap = 30s;

// The host part of a peer's address; an IPv4 client of a dual-stack socket by its IPv4 address.
std::string hostOf(const tcp::endpoint& peer) {
  auto a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

std::string computerOf(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec || !a.is_v6() || a.to_v6().is_v4_mapped()) return host;
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

namespace {

std::string reasonOf(int code) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code)));
  if (reason == "<unknown-status>") return fmt::format("status code {}", code);
  return std::string(reason.data(), reason.size());
}

std::string serializeHeader(int code, const http::fields& fields) {
  const std::string reason = reasonOf(code);
  // Sized once: the block is the answer's first write, and growing it field by field would cost
  // an allocation and a copy each time it doubles.
  std::size_t size = 9 + 4 + reason.size() + 2 + 2;
  for (const auto& f : fields) size += f.name_string().size() + 2 + f.value().size() + 2;
  std::string out;
  out.reserve(size);
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", code, reason);
  for (const auto& f : fields) {
    out.append(f.name_string().data(), f.name_string().size());
    out += ": ";
    appendFieldValue(out, f.value());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool parseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_version).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Answers a request that could not be read; the connection is closed after it. True when the
// answer went out.
asio::awaitable<bool> refuse(tcp::socket& s, waitLimit& limit, int code) {
  std::string text = fmt::format("{} {}\n", code, reasonOf(code));
  std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      code, reasonOf(code), text.size(), text);
  // The client may not be reading; a refusal is not worth waiting long for: one bound for the
  // whole write.
  limit.after(lingerTime);
  std::size_t sent = 0;
  auto ec = co_await writeAll(s, asio::buffer(answer), sent);
  limit.never();
  co_return !ec;
}

// The path of a request target, percent-decoded; nothing when an escape is malformed. The rest
// of the target is taken as the client sent it (browsers leave "[", "|" and the like unescaped).
std::optional<std::string> targetPath(std::string_view t) {
  std::string_view p = t.substr(0, t.find('?'));
  if (p == "*") return std::string(p);
  if (!p.starts_with('/')) {
    auto scheme = p.find("://");
    if (scheme == std::string_view::npos) return std::string();  // an authority (CONNECT)
    auto slash = p.find('/', scheme + 3);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
  }
  auto pct = boost::urls::make_pct_string_view(p);
  if (!pct) return std::nullopt;
  return pct->decode();
}

bool hasToken(std::string_view list, std::string_view token) {
  for (auto t : http::token_list(list))
    if (iequals(std::string_view(t.data(), t.size()), token)) return true;
  return false;
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

bool loopbackHost(const std::string& host) { return host == "127.0.0.1" || host == "::1"; }

// The answer of a client refused past a cap: short, and the same for all.
constexpr std::string_view busyText = "POS Tavelo est très sollicité : réessayez dans un instant.\n";
const std::string busyAnswer = fmt::format(
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 2\r\n"
    "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
    busyText.size(), busyText);

asio::awaitable<void> lingeringClose(tcp::socket& s, waitLimit& limit) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  limit.after(lingerTime);
  std::vector<char> sink(sinkSize);
  for (std::size_t seen = 0; seen < lingerLimit;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), tuple);
    if (ec) break;
    seen += n;
  }
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// exchange

exchange::exchange(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                   const tcp::endpoint& peer, const std::string& peerHost)
    : socket_(socket), buffer_(buffer), parser_(parser), peer_(peer), peerHost_(peerHost) {
  auto p = targetPath(target());
  targetValid_ = p.has_value();
  path_ = p ? std::move(*p) : std::string(target().substr(0, target().find('?')));
}

bool exchange::isLocal() const { return loopbackHost(peerHost_); }

void exchange::watchAfter(std::chrono::milliseconds d, std::function<void()> due) {
  if (limit_) limit_->watchAfter(d, std::move(due));
}

void exchange::unwatch() {
  if (limit_) limit_->unwatch();
}

asio::awaitable<status> exchange::send(std::string_view bytes) {
  return send({asio::buffer(bytes), {}, {}, {}, {}, {}});
}

asio::awaitable<status> exchange::send(std::array<asio::const_buffer, 6> parts) {
  // What the socket takes at once goes straight away; the rest waits for the client, which must
  // take some of it within the progress limit each time.
  std::size_t sent = 0;
  auto ec = co_await writeAll(socket_, parts, sent, {limit_, progress_});
  if (ec) {
    broken_ = true;
    co_return fail(ec.message());
  }
  co_return status{};
}

asio::awaitable<result<std::size_t>> exchange::readBody(asio::mutable_buffer into) {
  if (parser_.is_done() || into.size() == 0) co_return 0;
  if (!continueSent_ && !headerWritten() && request().version() >= 11 &&
      iequals(request()[http::field::expect], "100-continue")) {
    continueSent_ = true;
    auto sent = co_await send("HTTP/1.1 100 Continue\r\n\r\n");
    if (!sent) co_return fail(sent.error());
  }
  if (limit_) limit_->after(progress_);
  auto [ec, got] = co_await readBodySome(socket_, buffer_, parser_, into);
  if (limit_) limit_->never();
  if (ec) {
    broken_ = true;
    bodyRefused_ = parseError(ec);
    co_return fail(ec.message());
  }
  co_return got;
}

result<std::string> exchange::startAnswer(int code) {
  if (code < 100 || code > 999) return fail(fmt::format("code d'état invalide : {}", code));
  status_ = code;
  const bool noBody = code < 200 || code == 204 || code == 304;
  const bool head = request().method() == http::verb::head;
  headOnly_ = noBody || head;
  // An answer that starts once shutdown has begun tells the client the connection ends.
  closeAfter_ = closeAfter_ || !parser_.keep_alive() || code == 101 ||
                hasToken(header_[http::field::connection], "close") || (serverClosing_ && serverClosing_->load());
  if (!parser_.is_done()) {
    // A client that waits for "100 Continue" before sending its body will not send it now; a
    // long rest is not worth draining.
    auto left = parser_.content_length_remaining();
    if ((iequals(request()[http::field::expect], "100-continue") && !continueSent_) || (left && *left > drainLimit))
      closeAfter_ = true;
  }

  header_.erase(http::field::transfer_encoding);
  if (code < 200 || code == 204) header_.erase(http::field::content_length);
  remaining_.reset();
  if (auto cl = header_.find(http::field::content_length); cl != header_.end()) {
    std::uint64_t n = 0;
    std::string_view v = cl->value();
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) header_.erase(cl);
    else if (!headOnly_) remaining_ = n;
  }
  if (!noBody && !head && header_.find(http::field::content_length) == header_.end()) {
    if (request().version() >= 11) {
      chunked_ = true;
      header_.set(http::field::transfer_encoding, "chunked");
    } else {
      closeAfter_ = true;
    }
  }
  if (code != 101) {
    if (closeAfter_) header_.set(http::field::connection, "close");
    else if (request().version() < 11) header_.set(http::field::connection, "keep-alive");
  }
  return serializeHeader(code, header_);
}

asio::awaitable<status> exchange::writeHeader(int code) {
  if (headerWritten()) co_return status{};
  if (code >= 100 && code < 200 && code != 101) {
    // An interim answer: sent as it stands, the real one follows.
    if (code == 100) continueSent_ = true;
    co_return co_await send(serializeHeader(code, header_));
  }
  auto head = startAnswer(code);
  if (!head) co_return fail(head.error());
  co_return co_await send(*head);
}

asio::awaitable<status> exchange::write(std::string_view bytes) {
  if (!headerWritten()) co_return co_await begin(200, bytes);
  if (headOnly_ || bytes.empty()) co_return status{};
  if (broken_) co_return fail("connexion rompue");
  if (remaining_) {
    if (bytes.size() > *remaining_)
      co_return fail(fmt::format("réponse plus longue que sa longueur annoncée ({} octets de trop)",
                                 bytes.size() - *remaining_));
    *remaining_ -= bytes.size();
  }
  if (!chunked_) co_return co_await send(bytes);
  char size[20];
  auto end = fmt::format_to(size, "{:x}\r\n", bytes.size());
  co_return co_await send({asio::buffer(size, static_cast<std::size_t>(end - size)), asio::buffer(bytes),
                           asio::buffer("\r\n", 2), asio::const_buffer(), asio::const_buffer(), asio::const_buffer()});
}

asio::awaitable<status> exchange::begin(int code, std::string_view bytes) {
  return begin(code, std::array<std::string_view, 3>{bytes, {}, {}});
}

asio::awaitable<status> exchange::begin(int code, std::array<std::string_view, 3> pieces) {
  const std::size_t total = pieces[0].size() + pieces[1].size() + pieces[2].size();
  if (headerWritten() || (code >= 100 && code < 200)) {
    auto s = co_await writeHeader(code);
    for (auto piece : pieces)
      if (s) s = co_await write(piece);
    co_return s;
  }
  auto head = startAnswer(code);
  if (!head) co_return fail(head.error());
  if (headOnly_ || total == 0) co_return co_await send(*head);
  if (remaining_) {
    if (total > *remaining_) {
      // The header goes alone; the bytes are refused as a later write would be.
      auto sent = co_await send(*head);
      if (!sent) co_return sent;
      co_return fail(fmt::format("réponse plus longue que sa longueur annoncée ({} octets de trop)",
                                 total - *remaining_));
    }
    *remaining_ -= total;
  }
  char size[20];
  std::size_t sizeLen = 0;
  if (chunked_) sizeLen = static_cast<std::size_t>(fmt::format_to(size, "{:x}\r\n", total) - size);
  co_return co_await send({asio::buffer(*head), asio::buffer(size, sizeLen), asio::buffer(pieces[0]),
                           asio::buffer(pieces[1]), asio::buffer(pieces[2]), asio::buffer("\r\n", chunked_ ? 2 : 0)});
}

asio::awaitable<status> exchange::reply(int code, std::string_view contentType, std::string_view body) {
  if (headerWritten()) co_return fail("réponse déjà commencée");
  if (!contentType.empty()) header_.set(http::field::content_type, contentType);
  header_.set(http::field::content_length, std::to_string(body.size()));
  auto out = startAnswer(code);
  if (!out) co_return fail(out.error());
  if (!headOnly_) out->append(body);
  remaining_.reset();
  co_return co_await send(*out);
}

asio::awaitable<status> exchange::finish() {
  // After a failed read or write the connection says nothing more.
  if (broken_) co_return fail("connexion rompue");
  if (!headerWritten()) {
    header_.set(http::field::content_length, "0");
    co_return co_await writeHeader(200);
  }
  if (chunked_) {
    chunked_ = false;
    co_return co_await send("0\r\n\r\n");
  }
  if (remaining_ && *remaining_ > 0) {
    // The client expects more than the handler wrote: only the end of the connection tells it.
    broken_ = true;
    co_return fail(fmt::format("réponse plus courte que sa longueur annoncée ({} octets manquent)", *remaining_));
  }
  co_return status{};
}

std::optional<std::uint64_t> exchange::bodyLength() const {
  auto n = parser_.content_length();
  if (!n) return std::nullopt;
  return *n;
}

bool exchange::keepAlive() const { return !closeAfter_ && !broken_ && parser_.keep_alive(); }

// ----------------------------------------------------------------------------------------------
// server

struct server::conn {
  conn(asio::any_io_executor e, tcp::socket sock, tcp::endpoint p, std::string h, std::string pc, std::uint64_t i)
      : exec(std::move(e)),
        socket(std::move(sock)),
        limit(socket, exec),
        peer(p),
        host(std::move(h)),
        computer(std::move(pc)),
        id(i) {}
  asio::any_io_executor exec;  // the connection's loop, or its strand
  tcp::socket socket;
  waitLimit limit;  // of the wait for a request header, a refusal or a lingering close
  tcp::endpoint peer;
  std::string host;  // the peer's, worked out once for all its requests
  std::string computer;  // what the caps count it as (computerOf)
  std::uint64_t id;
  bool idle = true;      // waiting for the next request; touched on `exec` only
};

result<tcp::acceptor> server::listen(asio::io_context& io, bool everywhere, tcpPort port) {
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
      std::string text = addr.is_v6() ? fmt::format("listen tcp [{}]:{}: {}", addr.to_string(), port, ec.message())
                                      : fmt::format("listen tcp {}:{}: {}", addr.to_string(), port, ec.message());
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

serverLimits limitsFor(std::uint64_t fileLimit) {
  serverLimits l;
  constexpr std::uint64_t reserve = 256, most = 10000, least = 16;
  const std::uint64_t room = fileLimit > reserve ? (fileLimit - reserve) / 2 : 0;
  l.connections = static_cast<std::size_t>(std::clamp(room, least, most));
  l.perPeer = std::min<std::size_t>(std::max<std::size_t>(l.connections / 4, 4), 256);
  l.loopbackReserve = l.connections / 4;
  l.largeHeaders = 32 * 1024 * 1024;
  return l;
}

server::server(asio::io_context& io, tcp::acceptor acceptor, handler h, serverLimits limits,
               std::vector<asio::io_context*> connectionLoops)
    : io_(io),
      acceptor_(std::move(acceptor)),
      handler_(std::move(h)),
      limits_(limits),
      loops_(std::move(connectionLoops)) {
  boost::system::error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
  // Accepting with the spare descriptor must never block the accept loop.
  acceptor_.native_non_blocking(true, ec);
  spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

server::~server() {
  if (spare_ >= 0) ::close(spare_);
}

asio::any_io_executor server::nextExecutor() {
  if (loops_.empty()) return asio::make_strand(io_);
  auto* ctx = loops_[nextLoop_++ % loops_.size()];
  return ctx->get_executor();
}

serverLoad server::load() const {
  std::lock_guard lock(mu_);
  return {conns_.size(), limits_.connections, limits_.perPeer, episodes_, refused_, largeInUse_.load()};
}

void server::refusal(const std::string& why) {
  std::lock_guard lock(mu_);
  ++refused_;
  const auto now = std::chrono::steady_clock::now();
  const bool fresh = episodes_ == 0 || now - lastRefusal_ > episodeGap;
  lastRefusal_ = now;
  if (!fresh) return;
  ++episodes_;
  logf("Serveur web saturé : {} ; les nouveaux clients sont refusés", why);
}

bool server::admit(const std::string& host, bool loopback) {
  std::string why;
  {
    std::lock_guard lock(mu_);
    const std::size_t networkCap = limits_.connections - std::min(limits_.loopbackReserve, limits_.connections);
    if (limits_.connections > 0 && conns_.size() >= limits_.connections) {
      why = fmt::format("{} connexions ouvertes (limite {})", conns_.size(), limits_.connections);
    } else if (!loopback && limits_.connections > 0 && network_ >= networkCap) {
      why = fmt::format("{} connexions ouvertes depuis le réseau (limite {}, {} places gardées pour ce poste)", network_,
                        networkCap, limits_.connections - networkCap);
    } else if (!loopback && limits_.perPeer > 0) {
      auto at = perPeer_.find(host);
      if (at != perPeer_.end() && at->second >= limits_.perPeer)
        why = fmt::format("{} connexions ouvertes depuis {} (limite {} par poste)", at->second, host, limits_.perPeer);
    }
  }
  if (why.empty()) return true;
  refusal(why);
  return false;
}

void server::shedOne() {
  if (spare_ < 0) return;
  ::close(spare_);
  int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void server::turnAway(const asio::any_io_executor& exec, tcp::socket sock) {
  if (turningAway_.fetch_add(1) >= turnAwayLimit) {
    --turningAway_;
    boost::system::error_code ignored;
    sock.close(ignored);
    return;
  }
  // A client closed at once, with its request unread, would see its connection reset and no
  // word: it gets a short 503, and its request is read and dropped for a moment, within bounds.
  asio::co_spawn(
      exec,
      [self = shared_from_this(), s = std::move(sock), exec]() mutable -> asio::awaitable<void> {
        boost::system::error_code ignored;
        s.non_blocking(true, ignored);
        {
          waitLimit limit(s, exec);
          limit.after(lingerTime);
          std::size_t sent = 0;
          auto ec = co_await writeAll(s, asio::buffer(busyAnswer), sent);
          limit.never();
          if (!ec) co_await lingeringClose(s, limit);
          limit.stop();
        }
        s.close(ignored);
        --self->turningAway_;
      },
      asio::detached);
}

bool server::takeLarge(bool loopback) {
  // This computer's own clients are never refused for their size.
  if (loopback || limits_.largeHeaders == 0) {
    largeInUse_ += bufferLimit;
    return true;
  }
  std::size_t used = largeInUse_.load();
  do {
    if (used + bufferLimit > limits_.largeHeaders) return false;
  } while (!largeInUse_.compare_exchange_weak(used, used + bufferLimit));
  return true;
}

asio::awaitable<status> server::serve() {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto exec = nextExecutor();
    auto [ec, sock] = co_await acceptor_.async_accept(exec, tuple);
    if (ec) {
      {
        std::lock_guard lock(mu_);
        if (closing_) co_return status{};
      }
      if (outOfDescriptors(ec)) {
        // The client waiting in the queue is closed at once rather than left hanging.
        std::size_t open = 0;
        {
          std::lock_guard lock(mu_);
          open = conns_.size();
        }
        refusal(fmt::format("plus aucun descripteur de fichier libre ({}, {} connexions ouvertes)", ec.message(), open));
        const bool shed = spare_ >= 0;
        shedOne();
        if (shed && spare_ >= 0) continue;
      } else if (backoff == std::chrono::milliseconds(0)) {
        logf("Serveur web : accept : {} ; nouvel essai", ec.message());
      }
      // Whatever the error, the server keeps accepting: a network that comes back, descriptors
      // freed by connections that end.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      co_await sleepFor(backoff);
      continue;
    }
    backoff = {};
    boost::system::error_code ignored;
    auto peer = sock.remote_endpoint(ignored);
    const std::string host = hostOf(peer);
    const bool loopback = loopbackHost(host);
    std::string computer = loopback ? host : computerOf(host);
    if (!admit(computer, loopback)) {
      turnAway(exec, std::move(sock));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ignored);
    // Answers are written at once when the socket takes them (see exchange::send).
    sock.non_blocking(true, ignored);
    std::shared_ptr<conn> c;
    {
      std::lock_guard lock(mu_);
      if (closing_) co_return status{};
      c = std::make_shared<conn>(exec, std::move(sock), peer, host, std::move(computer), nextId_++);
      // Loopback clients are counted in all only; the others per computer as well.
      if (!loopback) {
        ++perPeer_[c->computer];
        ++network_;
      }
      conns_[c->id] = c;
    }
    asio::co_spawn(exec, session(c), asio::detached);
  }
}

asio::awaitable<void> server::session(std::shared_ptr<conn> c) {
  auto self = shared_from_this();
  beast::flat_buffer buffer(ordinaryBuffer);
  // Whether the buffer may grow past the ordinary size: a share of the room for large headers.
  struct largeShare {
    server& srv;
    bool held = false;
    ~largeShare() { give(); }
    void give() {
      if (held) srv.largeInUse_ -= bufferLimit;
      held = false;
    }
  } large{*this};
  const bool loopback = loopbackHost(c->host);
  std::vector<char> sink;  // for draining, made when first needed
  auto& socket = c->socket;
  bool linger = false;  // the client may still be sending when we close
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(boost::none);  // bodies are streamed by the handler, never held whole
    if (closing()) break;
    if (large.held && buffer.size() <= ordinaryBuffer) {
      // The large request is over: its room goes back, and so does the memory.
      buffer.shrink_to_fit();
      buffer.max_size(ordinaryBuffer);
      large.give();
    }
    c->idle = true;
    c->limit.after(limits_.header);
    boost::system::error_code ec;
    std::tie(ec, std::ignore) = co_await http::async_read_header(socket, buffer, parser, tuple);
    bool noRoom = false;
    if (ec == http::error::buffer_overflow && !large.held && socket.is_open()) {
      // A header past the ordinary size goes on only while the room for large ones lasts.
      large.held = takeLarge(loopback);
      noRoom = !large.held;
      if (large.held) {
        buffer.max_size(bufferLimit);
        std::tie(ec, std::ignore) = co_await http::async_read_header(socket, buffer, parser, tuple);
      }
    }
    c->idle = false;
    c->limit.never();
    // The limit passed just as the header came: the connection is closed already.
    if (!ec && !socket.is_open()) break;

    if (ec) {
      // A time-out, a peer that went away or a shutdown ends the connection without a word.
      if (noRoom) linger = co_await refuse(socket, c->limit, 503);
      else if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        linger = co_await refuse(socket, c->limit, 431);
      else if (parseError(ec)) linger = co_await refuse(socket, c->limit, 400);
      break;
    }
    exchange ex(socket, buffer, parser, c->peer, c->host);
    if (!ex.targetValid_) {
      linger = co_await refuse(socket, c->limit, 400);
      break;
    }
    if (unsigned code = framingRefusal(parser.get()); code != 0) {
      linger = co_await refuse(socket, c->limit, static_cast<int>(code));
      break;
    }
    ex.serverClosing_ = &closing_;
    ex.limit_ = &c->limit;
    ex.progress_ = limits_.progress;

    bool failed = false;
    try {
      co_await handler_(ex);
    } catch (...) {
      failed = true;
    }
    // A look the handler asked for ends with its request.
    c->limit.unwatch();
    if (failed) {
      // A handler that failed before answering leaves the client a plain server error.
      if (!ex.headerWritten()) {
        ex.header().clear();
        ex.closeAfter_ = true;
        if (co_await ex.reply(500, "text/plain; charset=utf-8", "500 Internal Server Error\n")) linger = !parser.is_done();
      }
      break;
    }
    if (ex.bodyRefused_ && !ex.headerWritten()) {
      // The body's framing was malformed (a bad chunk size): refused like a malformed header.
      linger = co_await refuse(socket, c->limit, 400);
      break;
    }
    auto done = co_await ex.finish();
    if (!done) break;
    if (!ex.keepAlive()) {
      linger = !parser.is_done();
      break;
    }

    // Whatever the handler left of the body is read and dropped, within reason: a bounded
    // amount, within the header time-out as a whole.
    std::size_t drained = 0;
    bool drainFailed = false;
    c->limit.after(limits_.header);
    while (!parser.is_done() && drained <= drainLimit && !closing()) {
      if (sink.empty()) sink.resize(sinkSize);
      auto [dec, got] = co_await readBodySome(socket, buffer, parser, asio::buffer(sink));
      if (dec) drainFailed = true;
      if (dec || got == 0) break;
      drained += got;
    }
    c->limit.never();
    if (!parser.is_done()) {
      linger = !drainFailed && socket.is_open();
      break;
    }
  }
  if (linger && !closing()) {
    // Shutdown may cut this short: the connection counts as idle meanwhile.
    c->idle = true;
    co_await lingeringClose(socket, c->limit);
  }
  boost::system::error_code ignored;
  c->limit.stop();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  forget(c->id);
}

void server::forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto at = conns_.find(id);
  if (at == conns_.end()) return;
  if (!loopbackHost(at->second->host)) {
    --network_;
    auto peer = perPeer_.find(at->second->computer);
    if (peer != perPeer_.end() && --peer->second == 0) perPeer_.erase(peer);
  }
  conns_.erase(at);
}

asio::awaitable<void> server::shutdown(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<conn>> open;
  {
    std::lock_guard lock(mu_);
    if (closing_.exchange(true)) co_return;
    for (auto& [id, c] : conns_) open.push_back(c);
  }
  asio::post(acceptor_.get_executor(), [self] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
  // Idle connections are closed now; busy ones end after their current answer.
  for (auto& c : open)
    asio::post(c->exec, [c] {
      boost::system::error_code ignored;
      if (c->idle) c->socket.cancel(ignored);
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

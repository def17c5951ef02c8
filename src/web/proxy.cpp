#include "web/proxy.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"
#include "sys/posix_extra.hpp"
#include "web/blockpool.hpp"
#include "web/heartbeat.hpp"
#include "web/phpini.hpp"
#include "web/rewrite.hpp"
#include "web/waitpage.hpp"
#include "web/wire.hpp"

namespace bureau::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;
constexpr auto tuple = asio::as_tuple(use_awaitable);

namespace {

// One block of this size carries a body each way; smaller ones cost throughput on big pages.
constexpr std::size_t relaySize = relayBlock::size;
// The worker's answer header is read into a relay block, which bounds it too.
constexpr std::size_t answerHeaderLimit = relayBlock::size;
using answerBuffer = beast::flat_static_buffer_base;

using answerParser = http::response_parser<http::buffer_body>;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string readError(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec == http::error::header_limit) return "en-têtes de réponse trop longs";
  return lowerFirst(ec.message());
}

// The worker's answer body, read after its header: through the parser when it is chunked,
// straight from the socket when it has a length or ends when the worker closes. Bytes are read
// into the answer's buffer and handed out where they lie.
class answerBody {
public:
  answerBody(tcp::socket& s, answerBuffer& in, answerParser& p) : s_(s), in_(in), p_(p) {
    if (p.is_done()) kind_ = kind::none;
    else if (p.chunked()) kind_ = kind::chunked;
    else if (auto n = p.content_length()) {
      kind_ = kind::length;
      left_ = *n;
    } else {
      kind_ = kind::close;
    }
  }

  // The next piece of the body, at most `max` bytes, valid until the next call; empty at the end.
  asio::awaitable<result<std::string_view>> next(std::size_t max) {
    settle();
    max = std::min(max, relaySize);
    if (ended_) co_return std::string_view();
    switch (kind_) {
      case kind::none:
        co_return std::string_view();
      case kind::chunked: {
        // The parser reads the chunks into the answer's buffer and puts their content here.
        if (!decoded_) decoded_.emplace();
        auto got = co_await readChunked(asio::buffer(decoded_->data(), max));
        if (!got) co_return fail(got.error());
        co_return std::string_view(decoded_->data(), *got);
      }
      case kind::length:
        if (left_ == 0) co_return std::string_view();
        max = static_cast<std::size_t>(std::min<std::uint64_t>(max, left_));
        break;
      case kind::close:
        break;
    }
    if (in_.size() == 0) {
      auto [ec, got] = co_await s_.async_read_some(in_.prepare(max), tuple);
      if (ec == asio::error::eof && kind_ == kind::close) co_return std::string_view();
      if (ec) co_return fail(ec == asio::error::eof ? std::string("unexpected EOF") : readError(ec));
      in_.commit(got);
    }
    pending_ = std::min(max, in_.size());
    if (kind_ == kind::length) left_ -= pending_;
    co_return std::string_view(static_cast<const char*>(in_.data().data()), pending_);
  }

  // Reads the rest of a body that has a length, or that the worker ends by closing, into the
  // buffer, as long as it fits: true when the whole body is there (see `held`). False when it
  // does not fit or is chunked; what was read then stays in the buffer, handed out by `next`.
  asio::awaitable<result<bool>> fill() {
    settle();
    if (kind_ == kind::none) co_return true;
    if (kind_ == kind::chunked) co_return false;
    for (;;) {
      if (kind_ == kind::length && in_.size() >= left_) co_return true;
      const std::size_t room = in_.max_size() - in_.size();
      if (room == 0) co_return false;
      const std::size_t want =
          kind_ == kind::length ? static_cast<std::size_t>(std::min<std::uint64_t>(room, left_ - in_.size())) : room;
      auto [ec, got] = co_await s_.async_read_some(in_.prepare(want), tuple);
      if (ec == asio::error::eof && kind_ == kind::close) {
        ended_ = true;
        co_return true;
      }
      if (ec) co_return fail(ec == asio::error::eof ? std::string("unexpected EOF") : readError(ec));
      in_.commit(got);
    }
  }

  // The whole body, after `fill` said it is there; `next` then gives nothing more.
  std::string_view held() {
    std::size_t n = in_.size();
    if (kind_ == kind::length) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    if (kind_ == kind::none) n = 0;
    pending_ = n;
    if (kind_ == kind::length) left_ -= n;
    ended_ = true;
    return std::string_view(static_cast<const char*>(in_.data().data()), n);
  }

  // Drops the bytes handed out last from the buffer.
  void settle() {
    if (pending_ == 0) return;
    in_.consume(pending_);
    pending_ = 0;
  }

  // Whether the body has been read to its end without relying on the end of the connection.
  bool complete() const {
    switch (kind_) {
      case kind::none:
        return true;
      case kind::chunked:
        return p_.is_done();
      case kind::length:
        return left_ == 0;
      case kind::close:
        return false;
    }
    return false;
  }

private:
  enum class kind { none, chunked, length, close };

  asio::awaitable<result<std::size_t>> readChunked(asio::mutable_buffer into) {
    auto [ec, got] = co_await readBodySome(s_, in_, p_, into);
    if (ec) co_return fail(readError(ec));
    co_return got;
  }

  tcp::socket& s_;
  answerBuffer& in_;
  answerParser& p_;
  kind kind_;
  std::uint64_t left_ = 0;
  std::size_t pending_ = 0;
  bool ended_ = false;  // the worker closed, or `held` gave the whole body
  std::optional<relayBlock> decoded_;
};

// Watches the client's connection while the worker works on its request: a client that closes
// or resets it ends the exchange with the worker (its connection is closed). Bytes from the
// client (its next request) end the watch. Most answers come within milliseconds: the watch looks
// at the client only once the worker has taken `watchDelay`, so that they cost no such look (a
// system call each), and it waits on the connection's own clock, which costs them no timer
// operation either. Runs on the connection's executor, like the exchange.
struct clientWatch {
  clientWatch(exchange& ex, tcp::socket& worker) : ex_(ex), worker_(worker) {
    // The connection's clock calls this only while the watch waits: `stop` takes it back.
    ex_.watchAfter(watchDelay, [this] { look(); });
  }
  ~clientWatch() { stop(); }
  clientWatch(const clientWatch&) = delete;
  clientWatch& operator=(const clientWatch&) = delete;
  void stop() {
    if (!active_) return;
    active_ = false;
    if (!st_) {
      ex_.unwatch();
      return;
    }
    st_->active = false;
    boost::system::error_code ignored;
    st_->client->cancel(ignored);
  }
  bool gone() const { return st_ && st_->gone; }

private:
  static constexpr auto watchDelay = std::chrono::milliseconds(100);

  // What the look's handler needs, which may run after the watch and the exchange are gone.
  struct state {
    tcp::socket* client = nullptr;
    tcp::socket* worker = nullptr;
    bool active = true;
    bool gone = false;
    char peeked = 0;
  };

  void look() {
    st_ = std::make_shared<state>();
    st_->client = &ex_.socket();
    st_->worker = &worker_;
    arm(st_);
  }

  // A peek of one byte: nothing is taken from the client's next request.
  static void arm(const std::shared_ptr<state>& st) {
    st->client->async_receive(asio::buffer(&st->peeked, 1), tcp::socket::message_peek,
                              [st](boost::system::error_code ec, std::size_t n) {
                                // Once stopped, the sockets may be gone: touch nothing.
                                if (!st->active) return;
                                // Bytes of the client's next request end the watch.
                                if (!ec && n > 0) return;
                                // Closed, not just cancelled: the exchange may be between two
                                // operations on it.
                                st->gone = true;
                                boost::system::error_code ignored;
                                st->worker->close(ignored);
                              });
  }

  exchange& ex_;
  tcp::socket& worker_;
  bool active_ = true;
  std::shared_ptr<state> st_;  // once the watch looks
};

// The client could not be given the answer: its connection ends without one.
forwardOutcome gaveUp(exchange& ex) {
  ex.abort();
  return forwardOutcome::aborted;
}

// The error handler: the worker could not be reached or its answer could not be read. A client
// that went away meanwhile gets nothing.
asio::awaitable<forwardOutcome> failed(exchange& ex, const std::string& why, bool clientGone = false) {
  if (clientGone) co_return gaveUp(ex);
  co_return co_await proxy::unreachable(ex, why);
}

// One direction of a tunnel: what `from` sends goes to `to`. The end of `from`'s sending is
// passed on as the end of sending on `to`, and the other direction goes on: a client may say it
// has no more to send and still wait for the rest of the answer. A connection that fails ends
// both directions (their pending operations are cancelled).
asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  relayBlock buf;
  boost::system::error_code ignored;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.data(), relaySize), tuple);
    if (ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
    std::size_t w = 0;
    if (co_await writeAll(to, asio::buffer(buf.data(), n), w)) break;
  }
  from.cancel(ignored);
  to.cancel(ignored);
}

// After a 101 answer: what each side sent beyond the HTTP exchange goes to the other, then
// bytes flow both ways until both directions have ended, or one connection fails.
asio::awaitable<void> tunnel(exchange& ex, tcp::socket& worker, answerBuffer& fromWorker) {
  using namespace asio::experimental::awaitable_operators;
  auto& client = ex.socket();
  std::size_t n = 0;
  if (fromWorker.size() > 0) {
    if (co_await writeAll(client, fromWorker.data(), n)) co_return;
    fromWorker.consume(n);
  }
  auto& fromClient = ex.buffer();
  if (fromClient.size() > 0) {
    if (co_await writeAll(worker, fromClient.data(), n)) co_return;
    fromClient.consume(n);
  }
  co_await (pipe(client, worker) && pipe(worker, client));
}

enum class pageOutcome {
  sent,     // the whole page went out
  partly,   // too large for the tag: what was held went out, the rest follows
  gaveUp,   // the client could not be given it
};

// An HTML page for the window, held whole (up to the heartbeat's limit) to receive the tag. A
// page that fits in the answer's buffer stays there and goes out around the tag; `length` is its
// declared length, 0 when it has none. The answer's header goes out with the page.
asio::awaitable<result<pageOutcome>> relayPage(exchange& ex, int code, answerBody& body, std::uint64_t length) {
  auto& out = ex.header();
  auto whole = co_await body.fill();
  if (!whole) co_return fail(whole.error());
  if (*whole) {
    std::string_view page = body.held();
    std::size_t at = std::string_view::npos;
    placeBeat(out, page, at);
    auto sent = at == std::string_view::npos
                    ? co_await ex.begin(code, page)
                    : co_await ex.begin(code, std::array{page.substr(0, at), beatTag, page.substr(at)});
    co_return sent ? pageOutcome::sent : pageOutcome::gaveUp;
  }
  std::string held;
  held.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, beatReadLimit)));
  while (held.size() < beatReadLimit) {
    auto got = co_await body.next(beatReadLimit - held.size());
    if (!got) co_return fail(got.error());
    if (got->empty()) break;
    held.append(*got);
  }
  const bool tagged = injectBeat(out, held);
  if (!co_await ex.begin(code, held)) co_return pageOutcome::gaveUp;
  co_return tagged ? pageOutcome::sent : pageOutcome::partly;
}

}  // namespace

proxy::proxy(tcpPort port, std::string launcherToken, std::uint64_t maxBody, bodyBudget* budget)
    : target_(asio::ip::address_v4::loopback(), port),
      launcherToken_(std::move(launcherToken)),
      maxBody_(maxBody),
      budget_(budget) {}

// A body for which PHP's memory has no room now: one log line, then 503 and the end of the
// connection, or a cut connection when the answer had begun.
asio::awaitable<forwardOutcome> proxy::overBudget(exchange& ex, std::optional<std::uint64_t> declared) const {
  const std::string size = declared ? fmt::format("{} octets", *declared) : std::string("un envoi sans longueur");
  logSimilar(fmt::format("Requête {} → 503 : mémoire des envois", methodKind(ex.method())),
             fmt::format("Requête {} {} refusée : {} depuis {}, au-delà de la mémoire laissée aux envois en cours "
                         "({} en cours sur {})",
                         shortLogLine(ex.method(), 20), shortLogLine(ex.path()), size, ex.peerHost(),
                         sizeText(budget_->inUse()), sizeText(budget_->limits().total)));
  if (ex.headerWritten()) co_return gaveUp(ex);
  ex.header().clear();
  ex.header().set(http::field::connection, "close");
  ex.header().set(http::field::retry_after, "5");
  ex.header().set("X-Content-Type-Options", "nosniff");
  co_await ex.reply(503, "text/plain; charset=utf-8",
                    "POS Tavelo reçoit trop d'envois à la fois : réessayez dans quelques secondes.\n");
  co_return forwardOutcome::answered;
}

// A body beyond the limit: one log line, then 413 and the end of the connection (the rest of the
// body is never read), or a cut connection when the answer had begun.
asio::awaitable<forwardOutcome> proxy::tooLarge(exchange& ex, std::optional<std::uint64_t> declared) const {
  const std::string size =
      declared ? fmt::format("{} octets", *declared) : fmt::format("plus de {} octets", maxBody_);
  logSimilar(fmt::format("Requête {} → 413", methodKind(ex.method())),
             fmt::format("Requête {} {} refusée : envoi de {} depuis {}, au-delà de la limite de PHP (post_max_size : {})",
                         shortLogLine(ex.method(), 20), shortLogLine(ex.path()), size, ex.peerHost(), sizeText(maxBody_)));
  if (ex.headerWritten()) co_return gaveUp(ex);
  ex.header().clear();
  ex.header().set(http::field::connection, "close");
  ex.header().set("X-Content-Type-Options", "nosniff");
  const std::string text =
      fmt::format("Envoi trop volumineux : POS Tavelo accepte au plus {} par envoi.\n", sizeText(maxBody_));
  co_await ex.reply(413, "text/plain; charset=utf-8", text);
  co_return forwardOutcome::answered;
}

// The connection is only started here: the request is written at once and waits in the kernel
// for the handshake, which on loopback is over by then. That spares the wait for the connection
// and the checks of its outcome (a poll, a getsockopt and a change of what epoll watches): a
// refusal shows in the first write instead.
result<tcp::socket> proxy::connect(const asio::any_io_executor& exec) const {
  // Opened by asio rather than adopted: an adopted descriptor may be a duplicate, which asio
  // removes from epoll by hand when closing it, one more system call than the ioctl that makes
  // this one non-blocking.
  tcp::socket s(exec);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) return fail(dialError(ec.message()));
  if (auto started = sys::startConnect(s.native_handle(), port()); !started) return fail(dialError(started.error().text()));
  return s;
}

asio::awaitable<forwardOutcome> proxy::unreachable(exchange& ex, const std::string& why) {
  logSimilar(fmt::format("Requête {} → 502 : {}", methodKind(ex.method()), why),
             fmt::format("Requête {} {} : {}", shortLogLine(ex.method(), 20), shortLogLine(ex.path()), why));
  if (ex.headerWritten()) co_return gaveUp(ex);
  ex.header().clear();
  ex.header().set(http::field::retry_after, "2");
  co_await ex.reply(502, "text/html; charset=utf-8", waitingPage(msgRedemarre));
  co_return forwardOutcome::answered;
}

std::string proxy::dialError(std::string_view why) const {
  return fmt::format("dial tcp 127.0.0.1:{}: connect: {}", port(), lowerFirst(std::string(why)));
}

// The error text of a failed write of the request: on a new connection, a refusal is the
// connection's own.
std::string proxy::writeError(const boost::system::error_code& ec, bool fresh) const {
  if (fresh && ec == asio::error::connection_refused) return dialError(ec.message());
  return "write: " + lowerFirst(ec.message());
}

// The most recently kept connection of the loop that is still quiet: bytes or an end that the
// worker sent while it waited would otherwise be read as the answer to the next request.
std::optional<tcp::socket> proxy::takeIdle(const void* loop) const {
  for (;;) {
    if (idleCount_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::optional<tcp::socket> s;
    {
      std::lock_guard lock(idleMu_);
      for (auto k = idle_.rbegin(); k != idle_.rend(); ++k) {
        if (k->loop != loop) continue;
        s.emplace(std::move(k->s));
        idle_.erase(std::next(k).base());
        break;
      }
      idleCount_.store(idle_.size(), std::memory_order_relaxed);
    }
    if (!s || sys::quiet(s->native_handle())) return s;
  }
}

void proxy::keepIdle(const void* loop, tcp::socket s) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(idleMu_);
  // Only connections of this loop are closed here: a socket is touched on its own loop.
  std::erase_if(idle_, [&](const kept& k) { return k.loop == loop && now - k.since > idleTime; });
  std::size_t same = 0;
  for (const auto& k : idle_) same += k.loop == loop;
  if (same < idleLimit) idle_.push_back({loop, std::move(s), now});
  idleCount_.store(idle_.size(), std::memory_order_relaxed);
}

// One request on its way through the proxy: what is sent, the worker's connection, the watch on
// the client, and the answer's buffer and parser. Made for each request, apart from the
// coroutines' frames, which stay small enough to be recycled.
struct proxy::call {
  call(const asio::any_io_executor& e, const exchange& ex)
      : exec(e), loop(&asio::query(e, asio::execution::context)), head(ex.request().method() == http::verb::head) {}
  asio::any_io_executor exec;  // the client connection's
  const void* loop;            // its event loop
  bool head;                   // a HEAD request: the answer has no body
  std::string request;         // the header block as the worker receives it
  bool hasBody = false;
  bool chunked = false;
  bool retryable = false;  // may be sent twice: no body, GET, HEAD or OPTIONS
  std::string_view upgrade;
  bool kept = false;  // sent on a connection kept from an earlier request
  bool nothingSent = false;  // the worker could not be reached before any byte of the request went
  bool tooLarge = false;     // the body went beyond the limit: the rest of it was not sent
  bool overBudget = false;   // PHP's memory had no room for more of the body: the rest was not sent
  std::optional<bodyBudget::share> share;  // of PHP's memory, for the body
  std::uint64_t bodySent = 0;
  // The body's piece being sent; the first one stays here until the worker has taken it, for
  // another worker when this one cannot be reached. It may come from an earlier worker's refusal.
  std::optional<relayBlock> piece;
  std::size_t pieceSize = 0;
  bool pieceHeld = false;  // `piece` holds the first piece, not yet taken by a worker
  std::optional<tcp::socket> worker;
  std::optional<clientWatch> watch;
  relayBlock block;
  // The answer's buffer, bounded: a chunk-size line that never ends cannot grow it.
  answerBuffer in{block.data(), relayBlock::size};
  std::optional<answerParser> p;

  bool clientGone() const { return watch && watch->gone(); }
};

asio::awaitable<forwardOutcome> proxy::forward(exchange& ex, handover* back) const {
  auto c = std::make_unique<call>(co_await asio::this_coro::executor, ex);
  if (back && back->piece_) {
    c->piece.emplace(std::move(*back->piece_));
    back->piece_.reset();
    c->pieceSize = back->pieceSize_;
    c->pieceHeld = true;
  }
  const auto& req = ex.request();
  c->chunked = ex.bodyChunked();
  const auto length = ex.bodyLength();
  // A declared length beyond the limit is refused before anything goes to the worker.
  if (maxBody_ > 0 && length && *length > maxBody_) co_return co_await tooLarge(ex, length);
  c->hasBody = c->chunked || length.value_or(0) > 0;
  if (budget_ != nullptr && c->hasBody) {
    // PHP's memory is taken before any byte of the body goes to the worker.
    c->share.emplace(budget_->open(ex.isLocal() ? ex.peerHost() : computerOf(ex.peerHost()), ex.isLocal()));
    if (!c->chunked && !c->share->cover(*length, true)) co_return co_await overBudget(ex, length);
  }
  c->upgrade = upgradeOf(req);
  c->request = requestHead(req, ex.peerHost(), launcherToken_, port(), c->chunked, length, c->upgrade);
  // A connection the worker left open serves again, but only for a request that may be sent
  // twice: a kept connection can turn out closed once the request is on its way.
  c->retryable = !c->hasBody && c->upgrade.empty() &&
                 (req.method() == http::verb::get || req.method() == http::verb::head ||
                  req.method() == http::verb::options);

  for (int attempt = 0;; ++attempt) {
    auto sent = co_await sendRequest(ex, *c, attempt == 0);
    if (!sent && c->nothingSent && back && !back->handedBack_) {
      // Another worker may take it: nothing of it reached this one.
      back->handedBack_ = true;
      back->why_ = sent.error().text();
      if (c->pieceHeld) {
        back->piece_.emplace(std::move(*c->piece));
        back->pieceSize_ = c->pieceSize;
      }
      co_return forwardOutcome::refused;
    }
    if (!sent) co_return co_await failed(ex, sent.error().text());
    if (!*sent && (c->tooLarge || c->overBudget)) {
      // The worker sees its request cut short, and drops it.
      c->worker.reset();
      if (c->overBudget) co_return co_await overBudget(ex, std::nullopt);
      co_return co_await tooLarge(ex, std::nullopt);
    }
    if (!*sent) co_return forwardOutcome::aborted;  // the client's body broke off

    // The worker's answer header; interim answers stay between the launcher and the worker.
    // From here on, a client that goes away ends the exchange with the worker.
    c->watch.emplace(ex, *c->worker);
    c->in.clear();
    boost::system::error_code ec;
    for (;;) {
      c->p.emplace();
      c->p->header_limit(answerHeaderLimit);
      c->p->body_limit(boost::none);
      if (c->head) c->p->skip(true);
      std::size_t n = 0;
      std::tie(ec, n) = co_await http::async_read_header(*c->worker, c->in, *c->p, tuple);
      // The buffer is full before the header ends: the header is over the limit.
      if (ec == http::error::buffer_overflow) ec = http::error::header_limit;
      if (ec) break;
      const unsigned code = c->p->get().result_int();
      if (code < 100 || code >= 200 || code == 101) break;
    }
    if (!ec) break;
    // A kept connection that the worker had closed meanwhile: once more on a new one.
    if (!(c->kept && !c->clientGone() && c->in.size() == 0 && !c->p->got_some()))
      co_return co_await failed(ex, readError(ec), c->clientGone());
    c->watch.reset();
  }

  auto relayed = co_await relayAnswer(ex, *c);
  if (!relayed) co_return co_await failed(ex, relayed.error().text(), c->clientGone());
  co_return *relayed;
}

// The request, on a connection kept from an earlier one when allowed, or on a new one: its
// header, then its body as it arrives, each piece in the chosen framing. False when the client's
// body broke off; an error when the worker could not be reached, with `nothingSent` set when no
// byte of the request went to it.
asio::awaitable<result<bool>> proxy::sendRequest(exchange& ex, call& c, bool mayKeep) const {
  c.nothingSent = false;
  for (;;) {
    c.kept = false;
    if (mayKeep && c.retryable) {
      c.worker = takeIdle(c.loop);
      c.kept = c.worker.has_value();
    }
    if (!c.kept) {
      auto fresh = connect(c.exec);
      if (!fresh) {
        c.nothingSent = true;
        co_return fail(fresh.error());
      }
      c.worker.emplace(std::move(*fresh));
      // A body goes in several writes; the last small one must not wait for an acknowledgement.
      boost::system::error_code ignored;
      if (c.hasBody) c.worker->set_option(tcp::no_delay(true), ignored);
    }
    if (!c.hasBody) {
      std::size_t went = 0;
      auto ec = co_await writeAll(*c.worker, asio::buffer(c.request), went);
      if (!ec) co_return true;
      // A kept connection that the worker closed meanwhile: once more on a new one.
      if (c.kept) {
        mayKeep = false;
        continue;
      }
      c.nothingSent = went == 0;
      co_return fail(writeError(ec, true));
    }
    if (!c.piece) c.piece.emplace();
    char* buf = c.piece->data();
    for (bool first = true;; first = false) {
      if (!(first && c.pieceHeld)) {
        auto got = co_await ex.readBody(asio::buffer(buf, relaySize));
        if (!got) co_return false;
        c.pieceSize = *got;
        c.pieceHeld = first;
      }
      const std::size_t n = c.pieceSize;
      // A chunked body is checked piece by piece: no byte beyond the limit goes to the worker.
      if (maxBody_ > 0 && c.bodySent + n > maxBody_) {
        c.tooLarge = true;
        co_return false;
      }
      if (c.chunked && c.share && !c.share->cover(c.bodySent + n, false)) {
        c.overBudget = true;
        co_return false;
      }
      c.bodySent += n;
      char size[24];
      std::size_t sizeLen = 0;
      if (c.chunked) {
        auto end = n > 0 ? fmt::format_to(size, "{:x}\r\n", n) : fmt::format_to(size, "0\r\n\r\n");
        sizeLen = static_cast<std::size_t>(end - size);
      }
      std::array<asio::const_buffer, 4> parts{
          first ? asio::buffer(c.request) : asio::const_buffer(), asio::buffer(size, sizeLen),
          asio::buffer(buf, n), asio::buffer("\r\n", c.chunked && n > 0 ? 2 : 0)};
      std::size_t w = 0;
      auto ec = co_await writeAll(*c.worker, parts, w);
      if (first && ec && w == 0) {
        c.nothingSent = true;
        co_return fail(writeError(ec, true));
      }
      c.pieceHeld = false;
      // A worker that stopped reading may still have answered (a refusal): read what it said.
      if (ec || n == 0) co_return true;
    }
  }
}

// The answer, once its header is read: its fields for the client, then its body, streamed, or
// held for the heartbeat tag; or the tunnel after a switch of protocol. An error when the answer
// cannot be read (nothing may have gone to the client yet).
asio::awaitable<result<forwardOutcome>> proxy::relayAnswer(exchange& ex, call& c) const {
  const auto& answer = c.p->get();
  const int code = static_cast<int>(answer.result_int());
  if (code < 100) co_return fail("malformed HTTP status code");
  // A switch of protocol the client did not ask for would hand the worker its raw connection.
  if (code == 101 && c.upgrade.empty()) co_return fail("unexpected 101 Switching Protocols");

  auto& out = ex.header();
  const bool upgraded = code == 101;
  auto named = connectionNamed(answer);
  for (const auto& f : answer) {
    if (upgraded && (f.name() == http::field::connection || f.name() == http::field::upgrade)) {
      out.insert(f.name_string(), f.value());
      continue;
    }
    if (hopByHop(f.name()) || f.name() == http::field::content_length) continue;
    if (!named.empty() && listed(named, f.name_string())) continue;
    out.insert(f.name_string(), f.value());
  }
  if (!c.p->chunked())
    if (auto n = c.p->content_length()) out.set(http::field::content_length, std::to_string(*n));

  if (upgraded) {
    c.watch->stop();
    if (!co_await ex.writeHeader(101)) co_return gaveUp(ex);
    co_await tunnel(ex, *c.worker, c.in);
    co_return forwardOutcome::answered;
  }

  answerBody body(*c.worker, c.in, *c.p);
  // Once the whole answer has been read, a connection the worker keeps open serves again.
  auto done = [&]() {
    c.watch->stop();
    body.settle();
    // Nothing may be left of this answer for the next one to take as its own: bytes beyond it in
    // the buffer close it, as do bytes coming later (seen when it is taken).
    if (body.complete() && c.in.size() == 0 && c.p->keep_alive() && !c.watch->gone())
      keepIdle(c.loop, std::move(*c.worker));
    return forwardOutcome::answered;
  };
  if (holdForBeat(ex.method(), static_cast<unsigned>(code), out)) {
    auto page = co_await relayPage(ex, code, body, c.p->content_length().value_or(0));
    if (!page) co_return fail(page.error());
    if (*page != pageOutcome::partly) co_return *page == pageOutcome::sent ? done() : gaveUp(ex);
  } else {
    auto got = co_await body.next(relaySize);
    if (!got) co_return fail(got.error());
    // The header goes out with the first body bytes.
    if (!co_await ex.begin(code, *got)) co_return gaveUp(ex);
    if (got->empty()) co_return done();
  }
  for (;;) {
    auto got = co_await body.next(relaySize);
    if (!got) co_return fail(got.error());
    if (got->empty()) break;
    if (!co_await ex.write(*got)) co_return gaveUp(ex);
  }
  co_return done();
}

}  // namespace bureau::web

/*
 * Carries local connections to the main till over TLS, follows that till's state, and pairs this
 * till with it. A connection taken by `serve` goes to `carry`, which uses the spare connection or
 * calls `dial`, then copies bytes both ways until one side ends. `watch` repeats `probe`, whose
 * outcome decides the pause and whether `refill` makes a new spare. The pinned key and the spare
 * are shared under `mu_`, which is not held across a wait. `pairWithMain` needs no tunnel: it
 * writes the key file that `dial` reads.
 */
#include "tills/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/log.hpp"
#include "core/sleep.hpp"
#include "sys/files.hpp"
#include "sys/posix_extra.hpp"
#include "tills/pairing.hpp"
#include "tills/wire.hpp"

namespace bureau::tills {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes an awaited operation hand its error back in a tuple instead of throwing, so failures here
// are handled as values.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The main till refused this till's key: it says so with an alert about the certificate.
bool keyRefusedByPeer(const boost::system::error_code& ec) {
  // The category comes first: a socket error's number is not a packed OpenSSL error, and a reason
  // taken out of it would mean nothing.
  if (ec.category() != asio::error::get_ssl_category()) return false;
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  return reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE || reason == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN ||
         reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA || reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED ||
         reason == SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED || reason == SSL_R_TLSV1_ALERT_ACCESS_DENIED;
}

// Connects `s` to one of the addresses of `host`, within `limit`.
awaitable<boost::system::error_code> connectWithin(tcp::socket& s, const std::string& host, tcpPort port,
                                                   std::chrono::milliseconds limit) {
  // An address needs no resolver (whose thread and lookups cost milliseconds); a name does.
  boost::system::error_code bad;
  const auto literal = asio::ip::make_address(host, bad);
  tcp::resolver resolver(s.get_executor());
  tcp::resolver::results_type found;
  if (bad) {
    auto [rec, names] = co_await resolver.async_resolve(host, std::to_string(port), tuple);
    if (rec) co_return rec;
    found = std::move(names);
  } else {
    found = tcp::resolver::results_type::create(tcp::endpoint(literal, port), host, std::to_string(port));
  }
  // One limit covers the tries of the addresses together, counted from here, once they are known.
  asio::steady_timer timer(s.get_executor());
  timer.expires_after(limit);
  bool timedOut = false;
  timer.async_wait([&s, &timedOut](boost::system::error_code ec) {
    if (ec) return;
    timedOut = true;
    boost::system::error_code ignored;
    s.close(ignored);
  });
  auto [ec, at] = co_await asio::async_connect(s, found, tuple);
  timer.cancel();
  // Closing the socket ends the connect with an abort error; the flag turns that back into a
  // timeout for the caller's message.
  if (timedOut) co_return asio::error::timed_out;
  co_return ec;
}

}  // namespace

std::string_view stateMessage(mainState s) {
  switch (s) {
    case mainState::unpaired:
      return "Cette caisse n'est pas appairée : sur la caisse principale, lancez pos-tavelo --nouvelle-caisse, puis "
             "ici pos-tavelo --appairer avec le code affiché…";
    case mainState::refused:
      return "La caisse principale refuse cette caisse (retirée ou jamais appairée) : appairez-la de nouveau "
             "(pos-tavelo --appairer)…";
    case mainState::wrongKey:
      return "La caisse principale ne présente pas la clé appairée : rien ne lui est envoyé (voir lanceur.log)…";
    // These states share the general message after the switch. With no default label, a compiler
    // can warn when a new state is left out.
    case mainState::unknown:
    case mainState::reachable:
    case mainState::unreachable:
      break;
  }
  return "La caisse principale ne répond pas…";
}

tunnel::tunnel(asio::io_context& io, identity self, mainAddress main, std::string mainFile, tunnelTimings t,
               tcp::acceptor a)
    : io_(io),
      self_(std::move(self)),
      main_(std::move(main)),
      mainFile_(std::move(mainFile)),
      timings_(t),
      acceptor_(std::move(a)) {
  // The listener was bound to port 0, so the port the system chose has to be read back.
  boost::system::error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
}

result<std::shared_ptr<tunnel>> tunnel::open(asio::io_context& io, identity self, mainAddress main,
                                             std::string mainFile, tunnelTimings t) {
  // The acceptor gets a strand because `close` posts to its executor: closing then takes its turn
  // with the accept loop instead of racing it.
  tcp::acceptor a(asio::make_strand(io));
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("passage vers la caisse principale : " + ec.message());
  auto tn = std::shared_ptr<tunnel>(new tunnel(io, std::move(self), std::move(main), std::move(mainFile), t, std::move(a)));
  // The tunnel owns the TLS side, which owns this check; a shared pointer in the check would form
  // a cycle and keep the tunnel alive for good.
  std::weak_ptr<tunnel> weak = tn;
  auto side = tlsContext(false, tn->self_, [weak](const std::string& key) {
    auto t = weak.lock();
    if (t == nullptr) return false;
    // Runs inside the handshake and takes `mu_`, so a caller must not hold that mutex while it
    // handshakes. An empty pin refuses every key.
    std::lock_guard lock(t->mu_);
    return !t->pinned_.empty() && key == t->pinned_;
  });
  if (!side) return fail(side.error());
  tn->tls_ = std::move(*side);
  return tn;
}

void tunnel::close() {
  // Returns before the acceptor is closed; the captured pointer keeps the tunnel alive until then.
  // Connections already being carried go on.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

void tunnel::setState(mainState s) {
  // The exchange gives the old state in one step, so a repeated result is silent: unknown then
  // unreachable is told once, a second unreachable is not. A wrong key is logged by `dial`, which
  // knows the address.
  const mainState was = state_.exchange(s);
  if (was == s) return;
  if (s == mainState::reachable) logf("Caisse principale : jointe ({}:{})", main_.host, main_.tls());
  else if (s != mainState::wrongKey) logf("Caisse principale : {}", stateMessage(s));
  if (changed_) changed_(s);
}

// Success leaves the state as it was: in TLS 1.3 the client's handshake can end before the main
// till has judged this till's certificate. A refusal may thus first show on a later read, which is
// why `carry` and `probe` look for it too.
awaitable<result<std::shared_ptr<tlsStream>>> tunnel::dial(asio::any_io_executor exec) {
  // Reading the file at each dial lets a new pairing take effect without a restart. The pin must
  // be stored before the handshake, whose key check compares against it.
  auto pins = readTills(mainFile_);
  std::string pinned = pins && !pins->empty() ? pins->front().key : std::string();
  {
    std::lock_guard lock(mu_);
    pinned_ = pinned;
  }
  if (pinned.empty()) {
    setState(mainState::unpaired);
    co_return fail("cette caisse n'est pas appairée");
  }
  tcp::socket sock(exec);
  auto ec = co_await connectWithin(sock, main_.host, main_.tls(), timings_.connect);
  if (ec) {
    setState(mainState::unreachable);
    co_return fail(fmt::format("{}:{} : {}", main_.host, main_.tls(), ec.message()));
  }
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  // Taken now because the socket is moved into the TLS stream on the next line.
  const std::string where = hostText(sock.remote_endpoint(ignored));
  auto s = std::make_shared<tlsStream>(std::move(sock), tls_->ctx);
  asio::steady_timer timer(exec);
  timer.expires_after(timings_.handshake);
  // The handler shares ownership of the stream, so it stays valid even if the timer fires as this
  // coroutine ends.
  timer.async_wait([s](boost::system::error_code e) {
    boost::system::error_code ignored;
    if (!e) s->lowest_layer().close(ignored);
  });
  std::tie(ec) = co_await s->async_handshake(ssl::stream_base::client, tuple);
  timer.cancel();
  if (ec) {
    // The verify result stays X509_V_OK until our own key check rejects the peer, so this tells a
    // wrong key apart from a network failure or from the peer refusing us.
    if (SSL_get_verify_result(s->native_handle()) != X509_V_OK) {
      bool fresh = false;
      {
        std::lock_guard lock(mu_);
        fresh = !wrongKeyLogged_;
        wrongKeyLogged_ = true;
      }
      if (fresh) logf("Caisse principale : {} ne présente pas la clé appairée ; connexion refusée", where);
      setState(mainState::wrongKey);
    } else if (keyRefusedByPeer(ec)) {
      setState(mainState::refused);
    } else {
      setState(mainState::unreachable);
    }
    co_return fail(fmt::format("{} : {}", where, ec.message()));
  }
  {
    // A completed handshake ends the episode: the next wrong key will be logged again. A mere
    // unreachable spell in between does not reset the flag.
    std::lock_guard lock(mu_);
    wrongKeyLogged_ = false;
  }
  co_return s;
}

awaitable<void> tunnel::serve() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(io_), tuple);
    if (ec) {
      // A closed acceptor ends the loop. Other errors, such as running out of file descriptors,
      // may last, and the pause keeps the loop from spinning on them.
      if (!acceptor_.is_open()) co_return;
      co_await sleepFor(std::chrono::milliseconds(100));
      continue;
    }
    auto exec = sock.get_executor();
    // The connection's own strand runs `carry`, so its two copying directions can share the TLS
    // stream without a lock.
    asio::co_spawn(exec, carry(std::move(sock)), asio::detached);
  }
}

awaitable<void> tunnel::carry(tcp::socket local) {
  auto self = shared_from_this();
  boost::system::error_code ignored;
  local.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<tlsStream> s = takeSpare();
  // The next spare is made once this request has had its answer, most likely: its handshake
  // would otherwise take the processor from the sale at work.
  asio::co_spawn(io_, [self]() -> awaitable<void> {
    co_await sleepFor(std::chrono::milliseconds(5));
    co_await self->refill();
  }, asio::detached);
  if (s == nullptr) {
    auto dialed = co_await dial(local.get_executor());
    if (!dialed) co_return;  // the proxy sees its connection closed: its error page, the state's page next
    s = *dialed;
  }
  // Closing both sockets wakes the other direction from its pending read; without it the wait for
  // both directions might not end.
  auto endBoth = [&] {
    boost::system::error_code ignored;
    local.close(ignored);
    s->lowest_layer().close(ignored);
  };
  bool answered = false, refused = false;
  auto up = [&]() -> awaitable<void> {
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto [rec, got] = co_await local.async_read_some(asio::buffer(buf), tuple);
      if (rec) break;
      auto [wec, put] = co_await asio::async_write(*s, asio::buffer(buf.data(), got), tuple);
      if (wec) break;
    }
    endBoth();
  };
  auto down = [&]() -> awaitable<void> {
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto [rec, got] = co_await s->async_read_some(asio::buffer(buf), tuple);
      if (rec) {
        // A refusal counts when it comes in place of the first bytes. Once something has been
        // answered, the key had been accepted, and a later error is just the end of the
        // connection.
        refused = !answered && keyRefusedByPeer(rec);
        break;
      }
      answered = true;
      auto [wec, put] = co_await asio::async_write(local, asio::buffer(buf.data(), got), tuple);
      if (wec) break;
    }
    endBoth();
  };
  // Both coroutines use this frame's locals by reference, so it must wait for the two of them. If
  // no answer and no refusal came, as when the proxy leaves early, the state is kept.
  co_await (up() && down());
  if (refused) setState(mainState::refused);
  else if (answered) setState(mainState::reachable);
}

std::shared_ptr<tlsStream> tunnel::takeSpare() {
  std::shared_ptr<tlsStream> s;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock, so two requests cannot get the same connection. With the default
    // `spareLife`, one aged 16 s is dropped and the caller dials.
    s = std::move(spare_);
    spare_.reset();
    if (s != nullptr && std::chrono::steady_clock::now() - spareSince_ > timings_.spareLife) s.reset();
  }
  // One that the main till closed meanwhile (or sent anything on) is no longer a clean start.
  if (s != nullptr && !sys::quiet(s->lowest_layer().native_handle())) s.reset();
  return s;
}

awaitable<void> tunnel::refill() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    // Lets one refill run at a time: of two requests arriving together, the second one's refill
    // returns here. The lock ends with this block because `dial` takes the same mutex.
    if (refilling_ || state_.load() != mainState::reachable) co_return;
    refilling_ = true;
  }
  auto dialed = co_await dial(asio::make_strand(io_));
  std::lock_guard lock(mu_);
  // Cleared on failure too, otherwise no spare would be made again.
  refilling_ = false;
  if (dialed) {
    spare_ = *dialed;
    spareSince_ = std::chrono::steady_clock::now();
  }
}

awaitable<mainState> tunnel::probe() {
  auto exec = asio::make_strand(io_);
  auto dialed = co_await dial(exec);
  // `dial` has already set the state that fits its failure.
  if (!dialed) co_return state();
  auto s = *dialed;
  asio::steady_timer timer(exec);
  timer.expires_after(timings_.handshake);
  timer.async_wait([s](boost::system::error_code e) {
    boost::system::error_code ignored;
    if (!e) s->lowest_layer().close(ignored);
  });
  static constexpr std::string_view ask =
      "GET /__bureau/sante HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto [wec, put] = co_await asio::async_write(*s, asio::buffer(ask), tuple);
  std::string got;
  boost::system::error_code rec;
  // "Connection: close" makes the end of the stream the normal finish, so an error here is
  // expected and the text decides. Reading stops at 512 bytes, so the name looked for must come
  // within them.
  if (!wec) std::tie(rec, std::ignore) = co_await asio::async_read(*s, asio::dynamic_buffer(got, 512), tuple);
  timer.cancel();
  boost::system::error_code ignored;
  s->lowest_layer().close(ignored);
  if (got.starts_with("HTTP/1.1 200") && got.find("POS Tavelo Bureau") != std::string::npos) setState(mainState::reachable);
  else if (keyRefusedByPeer(wec ? wec : rec)) setState(mainState::refused);
  else setState(mainState::unreachable);
  co_return state();
}

awaitable<void> tunnel::watch(const std::atomic<bool>& stopping, std::function<void(mainState)> changed) {
  auto self = shared_from_this();
  // Must be set before the first probe, which may already report a change.
  changed_ = std::move(changed);
  while (!stopping.load()) {
    const mainState now = co_await probe();
    // A probe can last several seconds; looking again avoids opening a spare during shutdown.
    if (stopping.load()) break;
    // The spare is made again before it gets too old for the main till to keep.
    if (now == mainState::reachable) {
      {
        // With the default timings a spare is replaced about every 10 s, inside its 15 s life.
        std::lock_guard lock(mu_);
        spare_.reset();
      }
      co_await refill();
    }
    co_await sleepFor(now == mainState::reachable ? timings_.recheck : timings_.retry);
  }
}

awaitable<result<std::string>> pairWithMain(asio::io_context& io, const identity& self, const mainAddress& main,
                                            std::string code, std::string wantedName, std::string mainFile) {
  // Any key may answer here: the proofs decide.
  auto side = tlsContext(false, self, [](const std::string&) { return true; });
  if (!side) co_return fail(side.error());
  auto exec = asio::make_strand(io);
  tcp::socket sock(exec);
  auto ec = co_await connectWithin(sock, main.host, main.tls(), std::chrono::seconds(5));
  if (ec) co_return fail(fmt::format("caisse principale {}:{} injoignable : {}", main.host, main.tls(), ec.message()));
  tlsStream s(std::move(sock), (*side)->ctx);
  asio::steady_timer timer(exec);
  // One limit for the handshake, the request and the answer together.
  timer.expires_after(std::chrono::seconds(30));
  timer.async_wait([&s](boost::system::error_code e) {
    boost::system::error_code ignored;
    if (!e) s.lowest_layer().close(ignored);
  });
  std::tie(ec) = co_await s.async_handshake(ssl::stream_base::client, tuple);
  if (ec) co_return fail("la caisse principale n'accepte pas d'appairage maintenant (code périmé ou absent) : " + ec.message());
  const std::string mainKey = peerKey(s);
  // The proof covers the code and both key hashes, including the one just shown in this handshake,
  // which ties it to this connection.
  const std::string line = pairRequestLine({wantedName, pairingProof(code, role::secondaire, self.key, mainKey)});
  std::size_t n = 0;
  std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(line), tuple);
  std::string in;
  // From here `n` counts the bytes up to and including the newline: for "abc\ndef" it is 4, and
  // the rest is left out below. No newline within 1024 bytes is an error.
  if (!ec) std::tie(ec, n) = co_await asio::async_read_until(s, asio::dynamic_buffer(in, 1024), '\n', tuple);
  timer.cancel();
  if (ec) {
    if (keyRefusedByPeer(ec))
      co_return fail("la caisse principale n'accepte pas d'appairage maintenant (code périmé ou absent)");
    co_return fail("la caisse principale a coupé l'échange : " + ec.message());
  }
  // A till already paired is let through to the shop itself, which answers in HTTP.
  if (in.starts_with("HTTP/"))
    co_return fail("cette caisse est déjà appairée à la caisse principale (--retirer-caisse sur la principale pour "
                   "l'appairer de nouveau)");
  auto answer = readPairAnswer(std::string_view(in).substr(0, n));
  if (!answer) co_return fail("réponse illisible de la caisse principale");
  if (!answer->accepted) co_return fail("la caisse principale refuse : " + answer->why);
  // Same code and keys, but the main till's role. Nothing is written before this comparison, so a
  // failed pairing leaves the key file as it was.
  const std::string expected = pairingProof(code, role::principale, self.key, mainKey);
  if (answer->proof != expected)
    co_return fail("la caisse principale n'a pas prouvé qu'elle connaît le code : appairage abandonné (quelqu'un "
                   "d'autre répond peut-être à sa place)");
  // The list holds this one entry, and `dial` takes the key of the first.
  if (auto saved = writeTills(mainFile, {{"principale", mainKey, main.host, 0}}); !saved)
    co_return fail(saved.error());
  co_return answer->name;
}

}  // namespace bureau::tills

/*
 * Accepts TLS connections from the tills, tells them apart by the peer's key and relays the bytes
 * of a known one to the front server on loopback. serve() spawns one session() per admitted
 * socket; after the handshake, session() goes to relay() for a key in the list, or to pair() for
 * another, let in while a pairing code is open. relay() records its local port, from which
 * relayedPeer() finds the till's real endpoint again. mu_ guards the list, the counters and the
 * relay tables and is not held across a co_await; a connection's own work runs on its strand.
 */
#include "tills/gate.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/log.hpp"
#include "core/sleep.hpp"
#include "tills/wire.hpp"
#include "web/server.hpp"

namespace bureau::tills {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing, so the loops
// below can end and still run their clean-up.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// A secondary till's proxy keeps up to 16 connections per connection loop (4 at most) besides those
// at work: 256 leaves it room.
constexpr int strangersCap = 64, perStranger = 4, perKnownAddress = 16, perTill = 256, pairingAtOnce = 4;

// Wall-clock time, because it is stored in the tills' list. Intervals in this code use
// steady_clock, which a change of the system's date does not disturb.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// What retire() needs to end a running relay: whose it is, and where to close it. The stream is
// weak, so an entry held a moment longer does not keep the connection alive.
struct gate::live {
  std::string key;
  asio::any_io_executor exec;
  std::weak_ptr<tlsStream> stream;
};

gate::gate(asio::io_context& io, identity self, std::string tillsFile, tcp::acceptor a, tcpPort frontPort,
           gateTimings t)
    : io_(io),
      self_(std::move(self)),
      tillsFile_(std::move(tillsFile)),
      acceptor_(std::move(a)),
      frontPort_(frontPort),
      timings_(t) {
  boost::system::error_code ec;
  // Read back from the socket rather than copied from the request: a bind to port 0 gets its real
  // number from the system.
  port_ = acceptor_.local_endpoint(ec).port();
}

// Reads the list before it binds, so an unreadable list is reported without a port being taken.
// Nothing is accepted until serve() runs.
result<std::shared_ptr<gate>> gate::open(asio::io_context& io, identity self, std::string tillsFile, tcpPort port,
                                         tcpPort frontPort, gateTimings t) {
  auto listed = readTills(tillsFile);
  if (!listed) return fail(listed.error());
  auto attempt = [&](const asio::ip::address& addr, bool dual) -> result<tcp::acceptor> {
    tcp::acceptor a(asio::make_strand(io));
    boost::system::error_code ec;
    a.open(addr.is_v6() ? tcp::v6() : tcp::v4(), ec);
    // Lets one IPv6 socket take IPv4 tills too. The option must be set before bind.
    if (!ec && dual) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(tcp::endpoint(addr, port), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("port {} des caisses : {}", port, ec.message()));
    return a;
  };
  // Where the dual socket cannot be had, for example with IPv6 disabled, plain IPv4 is tried; if
  // that fails too, its error is the one reported.
  auto a = attempt(asio::ip::address_v6::any(), true);
  if (!a) a = attempt(asio::ip::address_v4::any(), false);
  if (!a) return fail(a.error());
  auto g = std::shared_ptr<gate>(new gate(io, std::move(self), std::move(tillsFile), std::move(*a), frontPort, t));
  g->tills_ = std::move(*listed);
  // The gate owns the TLS context and the context holds this callback: a shared pointer here would
  // be a cycle, and neither would ever be freed.
  std::weak_ptr<gate> weak = g;
  auto side = tlsContext(true, g->self_, [weak](const std::string& key) {
    auto gt = weak.lock();
    // Unknown keys pass the handshake only while a pairing code is open. session() looks the key
    // up again to choose between relay and pairing.
    return gt != nullptr && (gt->knownKey(key) || gt->pairing_.isOpen(std::chrono::steady_clock::now()));
  });
  if (!side) return fail(side.error());
  g->tls_ = std::move(*side);
  return g;
}

void gate::close() {
  // Posted to the acceptor's strand, since a socket must not be closed while another thread uses
  // it. The pending accept then fails and serve() returns; connections already accepted go on.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

awaitable<void> gate::serve() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(io_), tuple);
    if (ec) {
      if (!acceptor_.is_open()) co_return;
      // An accept can fail repeatedly, for instance when descriptors run out; the pause keeps the
      // loop from spinning.
      co_await sleepFor(std::chrono::milliseconds(100));
      continue;
    }
    boost::system::error_code ignored;
    const tcp::endpoint peer = sock.remote_endpoint(ignored);
    const std::string host = hostText(peer);
    const std::string computer = web::computerOf(host);
    bool known = false;
    {
      std::lock_guard lock(mu_);
      // The key is not known before the handshake, so the last address noted for a till decides
      // which limit applies. This grants more room, not access.
      known = std::any_of(tills_.begin(), tills_.end(), [&](const pairedTill& t) { return t.address == host; });
      // Handshakes under way from this computer. With 4 running, a stranger's fifth is closed at
      // once, while a known address may have 16.
      int& n = pending_[computer];
      if (n >= (known ? perKnownAddress : perStranger) || (!known && strangers_ >= strangersCap)) {
        // operator[] has just created the entry; when the overall cap on strangers refuses the
        // socket, the zero is removed so that the map does not grow.
        if (n == 0) pending_.erase(computer);
        sock.close(ignored);
        continue;
      }
      ++n;
      // `known` is handed to session(), which gives back exactly what was taken here even if the
      // list changes in between.
      if (!known) ++strangers_;
    }
    asio::co_spawn(sock.get_executor(), session(std::move(sock), peer, host, known), asio::detached);
  }
}

awaitable<void> gate::session(tcp::socket sock, tcp::endpoint peer, std::string host, bool known) {
  auto self = shared_from_this();
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto s = std::make_shared<tlsStream>(std::move(sock), tls_->ctx);
  asio::steady_timer limit(s->get_executor());
  limit.expires_after(timings_.handshake);
  // Closing the socket makes the pending handshake fail, which is how a silent peer is dropped.
  // The handler holds the stream, so it may run late; a cancelled timer arrives with an error and
  // closes nothing.
  limit.async_wait([s](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec) s->lowest_layer().close(ignored);
  });
  auto [ec] = co_await s->async_handshake(ssl::stream_base::server, tuple);
  limit.cancel();
  {
    const std::string computer = web::computerOf(host);
    std::lock_guard lock(mu_);
    // The place is given back whatever the outcome of the handshake: `pending_` does not count
    // relays, which have their own limit per till.
    if (auto at = pending_.find(computer); at != pending_.end() && --at->second <= 0) pending_.erase(at);
    if (!known) --strangers_;
  }
  if (ec) {
    // A failed verification means the key was turned down. The errors left out of the log below
    // are those of a peer that hung up or of the timer's own close.
    const bool keyRefused = SSL_get_verify_result(s->native_handle()) != X509_V_OK;
    if (keyRefused) refusedOnce(host, "clé inconnue");
    else if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
      refusedOnce(host, ec.message());
    co_return;
  }
  const std::string key = peerKey(*s);
  if (knownKey(key)) {
    contact(key, host);
    co_await relay(s, key, peer);
  } else {
    // A code open lets strangers finish a handshake: a few of them at once may try it.
    if (pairingNow_.fetch_add(1) >= pairingAtOnce) {
      // fetch_add returns the count before the addition: 0 to 3 go on, 4 is refused and must give
      // its place back.
      --pairingNow_;
      s->lowest_layer().close(ignored);
      co_return;
    }
    // The same timer, armed again, now bounds the whole pairing: reading the request, answering
    // and shutting down.
    limit.expires_after(timings_.pairingRead);
    limit.async_wait([s](boost::system::error_code ec) {
      boost::system::error_code ignored;
      if (!ec) s->lowest_layer().close(ignored);
    });
    co_await pair(*s, key, host);
    limit.cancel();
    --pairingNow_;
  }
  s->lowest_layer().close(ignored);
}

awaitable<void> gate::pair(tlsStream& s, const std::string& key, const std::string& host) {
  std::string in;
  // The request is one line within 1024 bytes. A longer one, or a peer that leaves first, ends in
  // an error and gets no answer.
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(in, 1024), '\n', tuple);
  if (ec) co_return;
  auto asked = readPairRequest(std::string_view(in).substr(0, n));
  std::optional<std::string> code;
  if (asked) code = pairing_.check(asked->proof, key, self_.key, std::chrono::steady_clock::now());
  std::string answer;
  if (!code) {
    logf("Appairage refusé : {} (code faux, déjà servi ou périmé)", host);
    answer = "REFUS code faux, déjà servi ou périmé\n";
  } else {
    std::string name;
    status saved;
    {
      std::lock_guard lock(mu_);
      // A till paired again with the same key replaces its old entry instead of appearing twice.
      std::erase_if(tills_, [&](const pairedTill& t) { return t.key == key; });
      name = asked->name;
      // Finds a free name: if "bar" is taken, "bar-2" then "bar-3" are handed to tillName. Cutting
      // the base to 28 characters leaves room for the suffix.
      for (int i = 2; std::any_of(tills_.begin(), tills_.end(), [&](const pairedTill& t) { return t.name == name; }); ++i)
        name = tillName(fmt::format("{}-{}", asked->name.substr(0, 28), i));
      tills_.push_back({name, key, host, nowSeconds()});
      saved = save();
    }
    if (!saved) {
      logf("Appairage impossible : {} : {}", host, saved.error().text());
      answer = "REFUS la caisse principale ne peut pas écrire sa liste des caisses\n";
    } else {
      logf("Caisse appairée : {} ({})", name, host);
      answer = fmt::format("OK {} {}\n", name, pairingProof(*code, role::principale, key, self_.key));
    }
  }
  std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(answer), tuple);
  // The TLS closing message tells the till that the answer is complete and not cut off.
  if (!ec) std::tie(ec) = co_await s.async_shutdown(tuple);
}

awaitable<void> gate::relay(std::shared_ptr<tlsStream> s, const std::string& key, tcp::endpoint peer) {
  {
    std::lock_guard lock(mu_);
    // Counts this till's relays by key, so a till that changes address keeps the same allowance.
    if (through_[key] >= perTill) {
      logSimilar("Caisses : connexions d'une caisse",
                 fmt::format("Caisses : {} a déjà {} connexions ; une de plus est fermée", hostText(peer), perTill));
      co_return;
    }
    ++through_[key];
  }
  auto exec = s->get_executor();
  tcp::socket front(exec);
  boost::system::error_code ec;
  std::uint16_t local = 0;
  front.open(tcp::v4(), ec);
  // Binding to port 0 before connecting makes the system choose the source port now, so that it
  // can be recorded before the front server sees the connection.
  if (!ec) front.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) local = front.local_endpoint(ec).port();
  auto entry = std::make_shared<live>(live{key, exec, s});
  if (!ec) {
    std::lock_guard lock(mu_);
    // Must come before the connect: the front server may ask relayedPeer() as soon as it accepts.
    relays_[local] = peer;
    std::erase_if(open_, [](const std::weak_ptr<live>& w) { return w.expired(); });
    open_.push_back(entry);
  }
  if (!ec) std::tie(ec) = co_await front.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), frontPort_), tuple);
  if (ec) logSimilar("Caisses : relais", fmt::format("Caisses : relais vers le répartiteur impossible : {}", ec.message()));
  if (!ec) {
    front.set_option(tcp::no_delay(true), ec);
    // Each direction ends both: a till or a front server that goes away takes its pair along.
    auto endBoth = [&] {
      boost::system::error_code ignored;
      front.close(ignored);
      s->lowest_layer().close(ignored);
    };
    // Till to front server. The references captured here stay valid because relay() does not leave
    // this block until both directions have ended.
    auto up = [&]() -> awaitable<void> {
      std::vector<char> buf(16 * 1024);
      for (;;) {
        auto [rec, got] = co_await s->async_read_some(asio::buffer(buf), tuple);
        if (rec) break;
        auto [wec, put] = co_await asio::async_write(front, asio::buffer(buf.data(), got), tuple);
        if (wec) break;
      }
      endBoth();
    };
    auto down = [&]() -> awaitable<void> {
      std::vector<char> buf(16 * 1024);
      for (;;) {
        auto [rec, got] = co_await front.async_read_some(asio::buffer(buf), tuple);
        if (rec) break;
        auto [wec, put] = co_await asio::async_write(*s, asio::buffer(buf.data(), got), tuple);
        if (wec) break;
      }
      endBoth();
    };
    // Waits for both directions. Neither throws on a network error; the first to stop closes both
    // sockets, which makes the other's pending operation fail.
    co_await (up() && down());
  }
  boost::system::error_code ignored;
  front.close(ignored);
  std::lock_guard lock(mu_);
  if (local != 0) relays_.erase(local);
  // Gives back the share taken at the start; the last relay of a till removes its entry.
  if (--through_[key] <= 0) through_.erase(key);
}

// Turns the source port of a loopback connection back into the till's endpoint; nothing when no
// relay uses it. The address is tested because the table is keyed by port alone: a connection from
// another computer could have the same port number.
std::optional<tcp::endpoint> gate::relayedPeer(const tcp::endpoint& loopback) const {
  // The front server of network mode listens on IPv6 as well: our relay comes as ::ffff:127.0.0.1.
  if (hostText(loopback) != "127.0.0.1") return std::nullopt;
  std::lock_guard lock(mu_);
  auto at = relays_.find(loopback.port());
  if (at == relays_.end()) return std::nullopt;
  return at->second;
}

std::string gate::openPairing() {
  std::string code = pairing_.open(timings_.pairingLife, std::chrono::steady_clock::now());
  // The log tells how long the code lives, not the code itself. The cast drops the remainder: 90 s
  // is logged as 1 min.
  logf("Appairage : un code pour une nouvelle caisse est ouvert pour {} min",
       std::chrono::duration_cast<std::chrono::minutes>(timings_.pairingLife).count());
  return code;
}

result<bool> gate::retire(const std::string& name) {
  std::vector<std::shared_ptr<live>> toEnd;
  {
    std::lock_guard lock(mu_);
    auto at = std::find_if(tills_.begin(), tills_.end(), [&](const pairedTill& t) { return t.name == name; });
    if (at == tills_.end()) return false;
    const std::string key = at->key;
    tills_.erase(at);
    if (auto saved = save(); !saved) return fail(saved.error());
    // Relays are only collected under the lock; they are closed after it is released, each on its
    // own strand.
    for (auto& w : open_)
      if (auto l = w.lock(); l != nullptr && l->key == key) toEnd.push_back(l);
  }
  logf("Caisse retirée : {}", name);
  for (auto& l : toEnd)
    asio::post(l->exec, [w = l->stream] {
      boost::system::error_code ignored;
      if (auto s = w.lock()) s->lowest_layer().close(ignored);
    });
  return true;
}

std::vector<pairedTill> gate::tills() const {
  std::lock_guard lock(mu_);
  // A copy, so the caller can go through it without the lock.
  return tills_;
}

bool gate::anyPaired() const {
  std::lock_guard lock(mu_);
  return !tills_.empty();
}

bool gate::knownKey(const std::string& key) const {
  std::lock_guard lock(mu_);
  return std::any_of(tills_.begin(), tills_.end(), [&](const pairedTill& t) { return t.key == key; });
}

void gate::contact(const std::string& key, const std::string& host) {
  std::lock_guard lock(mu_);
  auto at = std::find_if(tills_.begin(), tills_.end(), [&](const pairedTill& t) { return t.key == key; });
  if (at == tills_.end()) return;
  // serve() compares addresses to recognise a till, so a new one is saved at once. With the same
  // address and a save 40 s ago, only the copy in memory changes.
  const bool moved = at->address != host;
  at->address = host;
  at->lastContact = nowSeconds();
  // The last contact is written at most once a minute; a new address at once.
  const auto now = std::chrono::steady_clock::now();
  if (moved || now - saved_ > std::chrono::minutes(1)) {
    if (auto saved = save(); !saved) logSimilar("Caisses : écriture", "Caisses : " + saved.error().text());
  }
}

void gate::refusedOnce(const std::string& host, const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    // Bounds the memory used by many hosts. Forgetting them costs at most a repeated log line.
    if (refusals_.size() > 256) refusals_.clear();
    auto& last = refusals_[host];
    // A default time point marks a host just added. It needs its own test: soon after a boot,
    // steady_clock may itself read less than ten minutes.
    const bool fresh = last == std::chrono::steady_clock::time_point{} || now - last > std::chrono::minutes(10);
    if (!fresh) {
      // A silent refusal restarts the ten minutes too: a till that retries every minute is logged
      // once, and again only after a longer quiet.
      last = now;
      return;
    }
    last = now;
  }
  logf("Caisse refusée à la connexion : {} ({})", host, why);
}

// The caller holds mu_. The time is noted before the write, so after a failure contact() waits its
// minute before trying again, unless the address changes.
status gate::save() {
  saved_ = std::chrono::steady_clock::now();
  return writeTills(tillsFile_, tills_);
}

}  // namespace bureau::tills

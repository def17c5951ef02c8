#include "web/dispatch.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"
#include "sys/peer.hpp"
#include "sys/posix_extra.hpp"
#include "web/heartbeat.hpp"
#include "web/host.hpp"
#include "web/pool.hpp"
#include "web/waitpage.hpp"

namespace bureau::web {

namespace asio = boost::asio;

namespace {

constexpr std::string_view textPlain = "text/plain; charset=utf-8";
constexpr std::string_view textHtml = "text/html; charset=utf-8";

asio::awaitable<void> refuse(exchange& ex) {
  ex.header().set("X-Content-Type-Options", "nosniff");
  co_await ex.reply(403, textPlain, "refusé\n");
}

// Whether the caller is this computer's own account: a loopback client whose socket belongs to
// the launcher's user or to the superuser. Other accounts of this computer reach the same port;
// what a route shows of this account's files stays this account's. Asked of the system at each
// call, so only the routes that need it pay for it; when the system cannot tell, the answer is no.
bool ownAccount(exchange& ex) {
  if (!ex.isLocal()) return false;
  boost::system::error_code ec;
  const auto local = ex.socket().local_endpoint(ec);
  if (ec) return false;
  const auto owner = sys::peerOwner(local, ex.peer());
  return owner && (*owner == sys::effectiveUser() || *owner == 0);
}

asio::awaitable<void> sante(launcher& l, exchange& ex) { co_await ex.reply(200, textPlain, healthLine(l)); }

// The stop route: a POST from this computer carrying the stop token, read anew from its file.
asio::awaitable<void> arret(launcher& l, exchange& ex) {
  auto file = sys::readFile(l.c.stopTokenFile());
  // A file of white space alone holds no token: nothing, not even an empty X-Jeton, matches it.
  std::string_view stopToken = file ? trimSpace(*file) : std::string_view();
  bool accepted = ex.method() == "POST" && ex.isLocal() && !stopToken.empty() &&
                  constantTimeEqual(ex.request()["X-Jeton"], stopToken);
  if (!accepted) {
    co_await refuse(ex);
    co_return;
  }
  co_await ex.reply(200, textPlain, "arrêt");
  // The shutdown runs in its own task, so this answer is complete before the server closes.
  asio::co_spawn(l.io, l.stop("demande d'arrêt"), asio::detached);
}

// The storage media of this computer, for the application's own server-side code: it calls
// from this computer's own account with the launcher token it received.
asio::awaitable<void> supports(launcher& l, exchange& ex) {
  if (!ex.isLocal() || !constantTimeEqual(ex.request()["X-Bureau-Jeton"], l.jeton) || !ownAccount(ex)) {
    co_await refuse(ex);
    co_return;
  }
  // Reading a medium can hang (a failing stick, a share whose server is gone): the listing runs
  // off this connection's loop, which goes on serving the other connections, and callers that
  // come meanwhile wait for the same listing.
  std::string body = co_await l.front->media.body(l.c.supports);
  ex.header().set("Cache-Control", "no-store");
  co_await ex.reply(200, "application/json", body);
}

// The diagnostic report, for this computer's own account only; no token (it holds no secret,
// but sales, paths and folders of this account).
asio::awaitable<void> diagnostic(launcher& l, exchange& ex) {
  if (!ownAccount(ex)) {
    co_await refuse(ex);
    co_return;
  }
  ex.header().set("Cache-Control", "no-store");
  // Built before the co_await: g++ 12 destroys twice some temporaries made inside one.
  std::string text = l.front->report();
  co_await ex.reply(200, textPlain, text);
}

asio::awaitable<void> battement(launcher& l, exchange& ex) {
  beat(l);
  ex.header().set("Cache-Control", "no-store");
  co_await ex.reply(204, "", "");
}

asio::awaitable<void> battementJs(launcher&, exchange& ex) {
  ex.header().set("Cache-Control", "no-store");
  co_await ex.reply(200, "application/javascript; charset=utf-8", beatScript);
}

struct route {
  std::string_view path;
  asio::awaitable<void> (*answer)(launcher&, exchange&);
  bool forComputer;  // serves this computer only
};

constexpr std::array<route, 6> routes{{
    {"/__bureau/sante", sante, false},
    {"/__bureau/arret", arret, true},
    {"/__bureau/supports", supports, true},
    {"/__bureau/battement", battement, false},
    {"/__bureau/diagnostic", diagnostic, true},
    {"/__bureau/battement.js", battementJs, false},
}};

// The Host of a request against this computer's names; false when it was answered here.
asio::awaitable<bool> hostServed(launcher& l, exchange& ex, bool forComputer) {
  static const std::string machine = sys::hostName();
  // An absolute-form target names the host in place of the Host field.
  const auto authority = targetAuthority(ex.target());
  auto field = ex.request()[boost::beast::http::field::host];
  const std::string_view host = authority ? *authority : std::string_view(field.data(), field.size());
  // "http:///x" names no host, which only a request without any Host may do.
  const auto verdict = authority && authority->empty() ? hostVerdict::malformed
                                                       : checkHost(host, l.c.reseau, forComputer, machine);
  switch (verdict) {
    case hostVerdict::served:
      co_return true;
    case hostVerdict::malformed:
      co_await ex.reply(400, textPlain, "requête invalide : champ Host incorrect\n");
      co_return false;
    case hostVerdict::refused:
      break;
  }
  ex.header().set("X-Content-Type-Options", "nosniff");
  std::string text = fmt::format("Adresse non reconnue : ouvrez POS Tavelo par {}\n", l.appURL());
  co_await ex.reply(421, textPlain, text);
  co_return false;
}

// Counts a request on its worker for as long as it is forwarded, on every way out. It holds the
// worker: a request still in progress when the event loop is torn down is destroyed with it,
// possibly after the pool has let go of its workers.
struct busyTurn {
  std::shared_ptr<worker> w;
  explicit busyTurn(std::shared_ptr<worker> of) : w(std::move(of)) { ++w->busy; }
  busyTurn(const busyTurn&) = delete;
  busyTurn& operator=(const busyTurn&) = delete;
  ~busyTurn() { --w->busy; }
};

}  // namespace

std::shared_ptr<worker> leastBusy(const std::vector<std::shared_ptr<worker>>& workers, const worker* besides) {
  const std::shared_ptr<worker>* best = nullptr;
  std::int64_t least = 0;
  bool bestRefusing = false;
  std::chrono::steady_clock::time_point now{};
  for (const auto& w : workers) {
    if (w.get() == besides || !w->alive.load(std::memory_order_relaxed)) continue;
    const std::int64_t b = w->busy.load(std::memory_order_relaxed);
    // A worker that refused a connection a moment ago comes last; the clock is read only then.
    bool refusing = false;
    if (w->refusedAt.load(std::memory_order_relaxed) != 0) {
      if (now == std::chrono::steady_clock::time_point{}) now = std::chrono::steady_clock::now();
      refusing = w->refusing(now);
    }
    if (best == nullptr || (bestRefusing && !refusing) || (bestRefusing == refusing && b < least)) {
      best = &w;
      least = b;
      bestRefusing = refusing;
    }
  }
  return best != nullptr ? *best : nullptr;
}

namespace {
std::string requestLine(std::string_view client, std::string_view method, std::string_view path, std::int64_t code,
                        tcpPort port, std::int64_t ms) {
  return fmt::format("{} {} {} → {} (PHP {}, {} ms)", client, shortLogLine(method, 20), shortLogLine(path), code, port,
                     ms);
}
}  // namespace

void note(launcher& l, std::string_view client, std::string_view method, std::string_view path, std::int64_t code,
          tcpPort port, std::chrono::nanoseconds took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  dispatcher& d = *l.front;
  const std::int64_t n = ++d.nReq;
  if (code >= 500 || code == 0)
    logSimilar(fmt::format("Requête {} → {}", methodKind(method), code),
               "Requête " + requestLine(client, method, path, code, port, ms));
  else if (n <= 40)
    logPassing("Requête " + requestLine(client, method, path, code, port, ms));
  const std::time_t at = std::time(nullptr);
  std::lock_guard lock(d.mu);
  requestRecord& r = d.recent[d.recentNext++ % dispatcher::recentCount];
  r.at = at;
  r.client.assign(client);
  r.method.assign(method);
  // Enough for its line, which shows 200 bytes of it: a 60 KiB path is not kept 60 times over.
  r.path.assign(path.substr(0, 256));
  r.code = code;
  r.port = port;
  r.ms = ms;
}

std::vector<std::string> dispatcher::recentLines() {
  std::vector<requestRecord> copy;
  {
    std::lock_guard lock(mu);
    const std::uint64_t held = std::min<std::uint64_t>(recentNext, recentCount);
    for (std::uint64_t i = recentNext - held; i < recentNext; ++i) copy.push_back(recent[i % recentCount]);
  }
  std::vector<std::string> lines;
  lines.reserve(copy.size());
  for (const auto& r : copy)
    lines.push_back(localTimeOfDay(r.at) + ' ' + requestLine(r.client, r.method, r.path, r.code, r.port, r.ms));
  return lines;
}

std::string healthLine(const launcher& l) {
  auto idle = std::chrono::duration_cast<std::chrono::seconds>(l.idle()).count();
  return fmt::format("POS Tavelo Bureau {} pret={} inactif={}s", version, l.ready.load(), idle);
}

// Requests that no route and no worker serves: CONNECT (the launcher is no proxy to elsewhere:
// passed on, it would reach a PHP server that cannot tunnel), and a target that is neither a
// path, "*", nor an address with its host. False when it was answered here.
asio::awaitable<bool> formServed(exchange& ex) {
  if (ex.request().method() == boost::beast::http::verb::connect) {
    ex.header().set(boost::beast::http::field::allow, "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    ex.header().set(boost::beast::http::field::connection, "close");
    co_await ex.reply(405, textPlain, "méthode non acceptée : CONNECT\n");
    co_return false;
  }
  const std::string_view target = ex.target();
  if (target.starts_with('/') || target == "*" || targetAuthority(target)) co_return true;
  ex.header().set(boost::beast::http::field::connection, "close");
  co_await ex.reply(400, textPlain, "requête invalide : cible incorrecte\n");
  co_return false;
}

// A page asked for (GET or HEAD) while the system starts waits until it is ready, for up to the
// waiting page's refresh period: true when it became ready meanwhile. Other methods get the
// waiting page at once. Runs on the connection's executor, a strand (cutShort).
asio::awaitable<bool> readyWithin(launcher& l, exchange& ex) {
  const auto verb = ex.request().method();
  if (verb != boost::beast::http::verb::get && verb != boost::beast::http::verb::head) co_return false;
  cutShort hold(co_await asio::this_coro::executor, l.front->readied);
  (void)co_await hold.pause(l.front->holdLimit);
  co_return l.ready.load();
}

void announceReady(launcher& l) { l.front->readied.set(); }

asio::awaitable<void> ServeHTTP(launcher& l, exchange& ex) {
  std::string_view path = ex.path();
  const route* own = nullptr;
  for (const auto& r : routes)
    if (r.path == path) own = &r;
  if (!co_await formServed(ex)) co_return;
  // A request under a name that is not this computer's is no sign of life.
  const bool forComputer = own != nullptr && own->forComputer;
  const bool served = co_await hostServed(l, ex, forComputer);
  if (!served) co_return;
  if (!path.starts_with("/__bureau/")) beat(l);
  if (own != nullptr) {
    co_await own->answer(l, ex);
    co_return;
  }
  if (!l.ready.load()) {
    // Awaited on a line of its own: g++ 12 has trapped on a co_await inside a condition.
    const bool becameReady = co_await readyWithin(l, ex);
    if (!becameReady) {
      ex.header().set("Cache-Control", "no-store");
      co_await ex.reply(503, textHtml, waitingPage(msgDemarrage));
      co_return;
    }
  }
  std::shared_ptr<worker> w = leastBusy(l.pool->workers);
  if (w == nullptr) {
    co_await ex.reply(503, textHtml, waitingPage(msgRedemarre));
    co_return;
  }
  // A path of ours that no route serves is still one for the application: a sign of life.
  if (path.starts_with("/__bureau/")) beat(l);
  const auto start = std::chrono::steady_clock::now();
  // A worker that could not be reached before any byte of the request went to it (its process
  // has just died) hands the request back, once: another live worker takes it, or the client gets
  // the waiting page. The client's answer is then the other worker's: the request line names that
  // worker and its status; the failed connection has its own log line.
  handover back;
  for (;;) {
    busyTurn turn(w);
    const auto outcome = co_await w->proxy.forward(ex, &back);
    if (outcome == web::forwardOutcome::aborted) co_return;
    if (outcome == web::forwardOutcome::answered) break;
    // The worker refused: passed over for a while, said once per episode.
    const auto now = std::chrono::steady_clock::now();
    const bool fresh = !w->refusing(now);
    w->refusedAt.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (fresh) logf("Serveur PHP {} : il refuse les connexions ({}) ; les requêtes vont aux autres", w->port, back.why());
    std::shared_ptr<worker> next = leastBusy(l.pool->workers, w.get());
    if (next == nullptr) {
      if (co_await proxy::unreachable(ex, back.why()) == web::forwardOutcome::aborted) co_return;
      break;
    }
    logSimilar(fmt::format("Requête → serveur PHP {} injoignable", w->port),
               fmt::format("Requête {} {} : {} ; envoyée au serveur PHP {}", shortLogLine(ex.method(), 20),
                           shortLogLine(path), back.why(), next->port));
    w = std::move(next);
  }
  note(l, ex.peerHost(), ex.method(), path, ex.statusCode(), w->port, std::chrono::steady_clock::now() - start);
}

}  // namespace bureau::web

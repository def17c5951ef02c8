#include "web/dispatch.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/text.hpp"
#include "sys/files.hpp"
#include "web/heartbeat.hpp"
#include "web/supports.hpp"
#include "web/waitpage.hpp"

namespace bureau {

namespace asio = boost::asio;
using web::exchange;

namespace {

constexpr std::string_view textPlain = "text/plain; charset=utf-8";
constexpr std::string_view textHtml = "text/html; charset=utf-8";

asio::awaitable<void> refuse(exchange& ex) {
  ex.header().set("X-Content-Type-Options", "nosniff");
  co_await ex.reply(403, textPlain, "refusé\n");
}

asio::awaitable<void> sante(launcher& l, exchange& ex) { co_await ex.reply(200, textPlain, healthLine(l)); }

// The stop route: a POST from this computer carrying the stop token, read anew from its file.
asio::awaitable<void> arret(launcher& l, exchange& ex) {
  auto file = sys::readFile(l.c.stopTokenFile());
  std::string_view token = file ? trimSpace(*file) : std::string_view();
  bool accepted = ex.method() == "POST" && ex.isLocal() && !token.empty() &&
                  constantTimeEqual(ex.request()["X-Jeton"], token);
  if (!accepted) {
    co_await refuse(ex);
    co_return;
  }
  co_await ex.reply(200, textPlain, "arrêt");
  // The shutdown runs in its own task, so this answer is complete before the server closes.
  asio::co_spawn(l.io, l.stop("demande d'arrêt"), asio::detached);
}

// The storage media of this computer, for the application's own server-side code: it calls
// from this computer with the launcher token it received.
asio::awaitable<void> supports(launcher& l, exchange& ex) {
  if (!ex.isLocal() || !constantTimeEqual(ex.request()["X-Bureau-Jeton"], l.jeton)) {
    co_await refuse(ex);
    co_return;
  }
  ex.header().set("Cache-Control", "no-store");
  co_await ex.reply(200, "application/json", supportsBody());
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
};

constexpr std::array<route, 5> routes{{
    {"/__bureau/sante", sante},
    {"/__bureau/arret", arret},
    {"/__bureau/supports", supports},
    {"/__bureau/battement", battement},
    {"/__bureau/battement.js", battementJs},
}};

}  // namespace

std::string healthLine(const launcher& l) {
  auto idle = std::chrono::duration_cast<std::chrono::seconds>(l.idle()).count();
  return fmt::format("POS Tavelo Bureau {} pret={} inactif={}s", version, l.ready.load(), idle);
}

asio::awaitable<void> ServeHTTP(launcher& l, exchange& ex) {
  std::string_view path = ex.path();
  if (!path.starts_with("/__bureau/")) beat(l);
  for (const auto& r : routes) {
    if (r.path == path) {
      co_await r.answer(l, ex);
      co_return;
    }
  }
  if (!l.ready.load()) {
    ex.header().set("Cache-Control", "no-store");
    co_await ex.reply(503, textHtml, waitingPage(msgDemarrage));
    co_return;
  }
  // No live worker to forward to.
  co_await ex.reply(503, textHtml, waitingPage(msgRedemarre));
}

}  // namespace bureau

// The dispatcher's internal routes and waiting pages, on a real front server in this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "core/config.hpp"
#include "core/launcher.hpp"
#include "support/testutil.hpp"
#include "web/dispatch.hpp"
#include "web/server.hpp"

using namespace bureau;
using namespace testutil;
using ::testing::HasSubstr;

namespace {

class Dispatch : public ::testing::Test {
protected:
  Dispatch() : cfg(loadConfig(dir.path())), l(cfg, io), work(boost::asio::make_work_guard(io)) {
    auto acceptor = web::server::listen(io, false, 0);
    srv = std::make_shared<web::server>(io, std::move(*acceptor), [this](web::exchange& ex) { return ServeHTTP(l, ex); });
    port = srv->port();
    boost::asio::co_spawn(srv->executor(), [s = srv]() -> boost::asio::awaitable<void> { co_await s->serve(); },
                          boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Dispatch() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  httpResponse get(const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http(port, method, target, headers);
  }
  std::int64_t lastBeat() const { return l.lastBeat.load(); }

  tempDir dir;
  config cfg;
  boost::asio::io_context io;
  launcher l;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::shared_ptr<web::server> srv;
  std::vector<std::thread> threads;
  int port = 0;
};

}  // namespace

TEST_F(Dispatch, HealthLineFollowsReadyAndSignsOfLife) {
  EXPECT_THAT(get("GET", "/__bureau/sante").body, ::testing::MatchesRegex("POS Tavelo Bureau dev pret=false inactif=[0-9]+s"));
  l.ready = true;
  l.lastBeat = -5'000'000'000;  // the last sign of life, five seconds before the start
  EXPECT_THAT(get("GET", "/__bureau/sante").body, ::testing::MatchesRegex("POS Tavelo Bureau dev pret=true inactif=[5-9]s"));
  get("GET", "/caisse");
  EXPECT_EQ(get("GET", "/__bureau/sante").body, "POS Tavelo Bureau dev pret=true inactif=0s");
}

TEST_F(Dispatch, WaitingPages) {
  auto starting = get("GET", "/");
  EXPECT_EQ(starting.status, 503);
  EXPECT_EQ(starting.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(starting.headers["cache-control"], "no-store");
  EXPECT_THAT(starting.body, HasSubstr("<p>Démarrage de POS Tavelo…</p>"));

  l.ready = true;  // ready, but no worker alive
  auto restarting = get("GET", "/");
  EXPECT_EQ(restarting.status, 503);
  EXPECT_EQ(restarting.headers.count("cache-control"), 0u);
  EXPECT_THAT(restarting.body, HasSubstr("<p>Un instant : le serveur redémarre…</p>"));
}

TEST_F(Dispatch, PathsUnderTheInternalPrefixThatAreNoRoute) {
  // They go where application paths go, but are no sign of life before they are forwarded.
  for (const char* path : {"/__bureau/", "/__bureau/sante/", "/__bureau/autre", "/__bureau/sante%2F"}) {
    auto a = get("GET", path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_THAT(a.body, HasSubstr("Démarrage de POS Tavelo…")) << path;
  }
  EXPECT_EQ(lastBeat(), 0);
  EXPECT_EQ(get("GET", "/__bureau/sante?x=1").status, 200) << "the query is not part of the path";
}

TEST_F(Dispatch, Heartbeat) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    l.lastBeat = 0;
    auto a = get(method, "/__bureau/battement");
    EXPECT_EQ(a.status, 204) << method;
    EXPECT_EQ(a.headers["cache-control"], "no-store") << method;
    EXPECT_EQ(a.body, "") << method;
    EXPECT_GT(lastBeat(), 0) << method << " is a sign of life";
  }
  auto js = get("GET", "/__bureau/battement.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers["content-type"], "application/javascript; charset=utf-8");
  EXPECT_EQ(js.headers["cache-control"], "no-store");
  EXPECT_THAT(js.body, HasSubstr("/__bureau/battement"));
}

TEST_F(Dispatch, MediaRouteNeedsTheLauncherToken) {
  tempDir media;
  ::setenv("POS_BUREAU_SUPPORTS", media.path().c_str(), 1);
  auto ok = get("GET", "/__bureau/supports", {{"x-bureau-jeton", l.jeton}});
  ::unsetenv("POS_BUREAU_SUPPORTS");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["content-type"], "application/json");
  EXPECT_EQ(ok.headers["cache-control"], "no-store");
  EXPECT_THAT(ok.body, HasSubstr("\"racine\":\"" + media.path() + "\""));
  EXPECT_TRUE(ok.body.ends_with("]\n"));

  for (const auto& token : {std::string(), std::string(48, 'a'), l.jeton + " x"}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("X-Bureau-Jeton", token);
    auto refused = get("GET", "/__bureau/supports", h);
    EXPECT_EQ(refused.status, 403) << token;
    EXPECT_EQ(refused.body, "refusé\n");
    EXPECT_EQ(refused.headers["x-content-type-options"], "nosniff");
  }
}

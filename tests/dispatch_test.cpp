// The dispatcher's internal routes and waiting pages, on a real front server in this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "core/config.hpp"
#include "core/launcher.hpp"
#include "core/log.hpp"
#include "startup/startup.hpp"
#include "sys/files.hpp"
#include "support/testutil.hpp"
#include "web/dispatch.hpp"
#include "web/heartbeat.hpp"
#include "web/pool.hpp"
#include "web/server.hpp"

using namespace bureau;
using namespace bureau::web;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

class Dispatch : public ::testing::Test {
protected:
  Dispatch() : cfg(loadConfig(dir.path())), l(cfg, io, "0123456789abcdef0123456789abcdef0123456789abcdef"), work(boost::asio::make_work_guard(io)) {
    equip(l);
    // Requests for pages while not ready wait this long for the system before the waiting page.
    l.front->holdLimit = 50ms;
    // The settings are read-only once the server runs: the media route lists this folder.
    cfg.supports = media.path();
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
    return testutil::http(port, method, target, headers);
  }
  std::int64_t lastBeat() const { return l.lastBeat.load(); }

  // The order of these members matters. cfg is loaded from dir, and l is built from cfg and io, so
  // each must come after what it uses. Destruction runs in reverse: the server and the launcher go
  // before the io context, and the folders go last.
  tempDir dir;
  tempDir media;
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
  EXPECT_THAT(get("GET", "/__bureau/sante").body, ::testing::MatchesRegex(std::string("POS Tavelo Bureau ") + version + " pret=false inactif=[0-9]+s"));
  l.ready = true;
  l.lastBeat = -5'000'000'000;  // the last sign of life, five seconds before the start
  // The idle time is the time since the start minus lastBeat, so here it is five seconds plus the
  // age of the launcher. The range 5 to 9 leaves a slow machine almost five seconds.
  EXPECT_THAT(get("GET", "/__bureau/sante").body, ::testing::MatchesRegex(std::string("POS Tavelo Bureau ") + version + " pret=true inactif=[5-9]s"));
  get("GET", "/caisse");
  // The request for /caisse reset the idle time although no worker could answer it: an application
  // path counts as a sign of life even when the reply is a waiting page.
  EXPECT_EQ(get("GET", "/__bureau/sante").body, std::string("POS Tavelo Bureau ") + version + " pret=true inactif=0s");
}

// Two different states give a 503: the launcher is not ready yet, or it is ready but finds no live
// worker. A fresh fixture is in the first state, and setting ready alone moves it to the second.
TEST_F(Dispatch, WaitingPages) {
  auto starting = get("GET", "/");
  EXPECT_EQ(starting.status, 503);
  EXPECT_EQ(starting.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(starting.headers["cache-control"], "no-store");
  EXPECT_THAT(starting.body, HasSubstr("<p>Démarrage de POS Tavelo…</p>"));

  l.ready = true;  // ready, but no worker alive
  auto restarting = get("GET", "/");
  EXPECT_EQ(restarting.status, 503);
  // Only the start-up page carries no-store. count() is used because operator[] on the headers
  // would insert the missing name.
  EXPECT_EQ(restarting.headers.count("cache-control"), 0u);
  EXPECT_THAT(restarting.body, HasSubstr("<p>Un instant : le serveur redémarre…</p>"));
}

TEST_F(Dispatch, APageAskedForWhileStartingWaitsForTheSystemAndNothingElseDoes) {
  // Far longer than the waits below: only the system's readiness ends this hold in time.
  l.front->holdLimit = 120s;
  auto held = std::async(std::launch::async, [this] { return get("GET", "/caisse"); });
  // The request has reached the dispatcher: it is a sign of life.
  ASSERT_TRUE(waitFor([this] { return lastBeat() != 0; }));
  // Neither the internal routes nor a request other than a page's are held meanwhile.
  struct unheld {
    const char* method;
    const char* target;
    int status;
  };
  for (const unheld& u : {unheld{"GET", "/__bureau/sante", 200}, unheld{"POST", "/caisse", 503},
                          unheld{"GET", "/__bureau/battement.js", 200}}) {
    auto answer = std::async(std::launch::async, [this, &u] { return get(u.method, u.target); });
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << u.method << " " << u.target;
    EXPECT_EQ(answer.get().status, u.status) << u.method << " " << u.target;
  }
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

  // Once ready, the held request is dispatched: no worker is alive here, so it gets that page.
  l.ready = true;
  announceReady(l);
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  auto page = held.get();
  EXPECT_EQ(page.status, 503);
  EXPECT_THAT(page.body, HasSubstr("<p>Un instant : le serveur redémarre…</p>"));
}

// Internal routes match the exact path. A trailing slash, an unknown name or an escaped slash
// (%2F, which is not decoded for the match) finds no route, and since ready is still false the
// reply is the start-up page.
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
    // Reset for each method; otherwise the beat left by GET would satisfy the check for HEAD and
    // POST.
    l.lastBeat = 0;
    auto a = get(method, "/__bureau/battement");
    EXPECT_EQ(a.status, 204) << method;
    EXPECT_EQ(a.headers["cache-control"], "no-store") << method;
    EXPECT_EQ(a.body, "") << method;
    EXPECT_GT(lastBeat(), 0) << method << " is a sign of life";
  }
  // The script that pages load to send the heartbeat: it must name the route tested above, or open
  // pages would not count as signs of life.
  auto js = get("GET", "/__bureau/battement.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers["content-type"], "application/javascript; charset=utf-8");
  EXPECT_EQ(js.headers["cache-control"], "no-store");
  EXPECT_THAT(js.body, HasSubstr("/__bureau/battement"));
}

// What a page does with the tag the proxy puts into it: it loads the script the tag names from
// this server and runs it (under Node.js, with the page's objects stood in for: the fixture
// navigateur/page.js). The script calls at once, at each tick of its 15-second timer and when
// the page is shown again, always bypassing the cache and in a way that may outlive the page;
// no failure of a call reaches the page; and what it calls is a sign of life here.
TEST_F(Dispatch, TheTagsScriptBeatsAtOnceOnEachTickAndWhenThePageShowsAgain) {
  const std::string node = nodeProgram();
  if (::access(node.c_str(), X_OK) != 0) GTEST_SKIP() << node << " (Node.js) is needed and absent here";
  const std::string tag(beatTag);
  std::smatch src;
  ASSERT_TRUE(std::regex_match(tag, src, std::regex(R"re(<script src="(/[^"]+)"></script>)re"))) << tag;
  auto script = get("GET", src[1]);
  ASSERT_EQ(script.status, 200) << src[1];
  writeText(dir / "battement.js", script.body);

  process page({node, std::string(kSourceDir) + "/tests/fixtures/navigateur/page.js", dir / "battement.js"});
  ASSERT_EQ(page.wait(60s), 0) << "an error reached the page\n" << page.out() << page.err();
  const auto lines = splitLines(page.out());
  const std::string loaded = "chargement: ";
  ASSERT_TRUE(!lines.empty() && lines[0].starts_with(loaded)) << page.out();
  const std::string call = lines[0].substr(loaded.size());
  const std::string url = call.substr(0, call.find(' '));
  EXPECT_EQ(call, url + " cache=no-store keepalive=true") << "one call at load, past the cache, able to outlive the page";
  EXPECT_THAT(lines, ::testing::ElementsAre(loaded + call, "periode: 15000", "minuterie: " + call, "visibilite: " + call,
                                            "exception: " + call, "rejet: " + call, "fin", ""))
      << page.out();

  ASSERT_EQ(lastBeat(), 0) << "no sign of life before the call";
  auto beat = get("GET", url);
  EXPECT_EQ(beat.status, 204) << url;
  EXPECT_GT(lastBeat(), 0) << url << " is no sign of life";
}

TEST_F(Dispatch, MediaRouteNeedsTheLauncherToken) {
  // The header name is in lower case here and in mixed case below, since HTTP header names are
  // compared without regard to case.
  auto ok = get("GET", "/__bureau/supports", {{"x-bureau-jeton", l.jeton}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["content-type"], "application/json");
  EXPECT_EQ(ok.headers["cache-control"], "no-store");
  EXPECT_THAT(ok.body, HasSubstr("\"racine\":\"" + media.path() + "\""));
  EXPECT_TRUE(ok.body.ends_with("]\n"));

  // In turn: no header at all, a wrong token as long as the 48 characters given to the launcher,
  // and the right token with something after it. The last one would pass a check that compares
  // only the beginning.
  for (const auto& token : {std::string(), std::string(48, 'a'), l.jeton + " x"}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("X-Bureau-Jeton", token);
    auto refused = get("GET", "/__bureau/supports", h);
    EXPECT_EQ(refused.status, 403) << token;
    EXPECT_EQ(refused.body, "refusé\n");
    EXPECT_EQ(refused.headers["x-content-type-options"], "nosniff");
  }
}

TEST_F(Dispatch, MediaRouteCallersShareOneListing) {
  // A listing held as a hung medium would hold it: the callers that come meanwhile wait for it.
  std::promise<void> release;
  // The listing's closure holds a shared future and a shared counter by value, so both stay valid
  // on whatever thread the listing runs and however long it takes.
  auto released = release.get_future().share();
  auto runs = std::make_shared<std::atomic<int>>(0);
  l.front->media = mediaListing([runs, released](const std::string& given) {
    ++*runs;
    released.wait();
    return "[\"" + given + "\"]\n";
  });
  // Four callers against two io threads: if a waiting caller held its thread, both would be taken
  // and the health request below would get no answer.
  constexpr std::size_t callers = 4;
  std::vector<std::future<httpResponse>> calls;
  for (std::size_t i = 0; i < callers; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      // A long time limit, because these calls stay unanswered until the test releases the
      // listing.
      return testutil::http(port, "GET", "/__bureau/supports", {{"X-Bureau-Jeton", l.jeton}}, "", 60s);
    }));
  // The release must wait until all four have joined. A caller that came after the listing had
  // ended could start a second one and break the count of one. EXPECT rather than ASSERT, since an
  // early return would skip the release, and the futures of std::async would then block in their
  // destructors on callers still held.
  EXPECT_TRUE(waitFor([&] { return l.front->media.waiting() == callers; }));
  EXPECT_EQ(get("GET", "/__bureau/sante").status, 200) << "the server serves on meanwhile";
  release.set_value();
  for (auto& c : calls) {
    auto a = c.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "[\"" + media.path() + "\"]\n");
  }
  EXPECT_EQ(runs->load(), 1);
}

namespace {

// Workers that no process stands behind: only their counts and flags matter here.
std::vector<std::shared_ptr<worker>> workersWith(std::initializer_list<std::pair<bool, int>> states) {
  std::vector<std::shared_ptr<worker>> ws;
  // Ports count up from 18800 so that each worker has its own. The workers keep the order of the
  // list, which makes a position in the list the index used in the table below.
  tcpPort port = 18800;
  for (auto [alive, busy] : states) {
    auto w = std::make_shared<worker>(port++, "jeton");
    w->alive = alive;
    w->busy = busy;
    ws.push_back(w);
  }
  return ws;
}

}  // namespace

TEST(LeastBusy, ChoosesTheLeastBusyLiveWorkerAndTheEarliestOnATie) {
  struct row {
    const char* name;
    std::vector<std::shared_ptr<worker>> workers;
    int chosen;  // index, -1 for none
  };
  const row rows[] = {
      {"2, 0, 0", workersWith({{true, 2}, {true, 0}, {true, 0}}), 1},
      {"1, 1, 1", workersWith({{true, 1}, {true, 1}, {true, 1}}), 0},
      {"3, down, 4", workersWith({{true, 3}, {false, 0}, {true, 4}}), 0},
      {"down, 5, 2", workersWith({{false, 0}, {true, 5}, {true, 2}}), 2},
      {"all down", workersWith({{false, 0}, {false, 0}}), -1},
      {"none", {}, -1},
  };
  for (const auto& r : rows) {
    const worker* w = leastBusy(r.workers).get();
    EXPECT_EQ(w, r.chosen < 0 ? nullptr : r.workers[r.chosen].get()) << r.name;
  }

  SCOPED_TRACE("a worker that refused a moment ago comes last, and again once the moment is over");
  auto ws = workersWith({{true, 0}, {true, 3}});
  ws[0]->refusedAt = std::chrono::steady_clock::now().time_since_epoch().count();
  EXPECT_EQ(leastBusy(ws).get(), ws[1].get());
  ws[1]->alive = false;
  EXPECT_EQ(leastBusy(ws).get(), ws[0].get()) << "the only live worker is still tried";
  ws[1]->alive = true;
  ws[0]->refusedAt = (std::chrono::steady_clock::now() - worker::refusalSpan - 1s).time_since_epoch().count();
  EXPECT_EQ(leastBusy(ws).get(), ws[0].get());
}

TEST_F(Dispatch, NoteLogsTheFirstFortyAndServerErrorsAndKeepsTheLatestSixty) {
  const std::string logPath = dir / "lanceur.log";
  {
    const logTo logging(logPath);
    // A path from outside that carries a line break stays on its own log line.
    for (int i = 1; i <= 40; ++i)
      note(l, "127.0.0.1", "GET", "/r" + std::to_string(i) + (i == 3 ? "\n2026/01/01 00:00:00 Arrêt terminé\r" : ""),
           200, 18800, 1500us);
    note(l, "127.0.0.1", "GET", "/r41", 200, 18800, 2ms);
    note(l, "127.0.0.1", "GET", "/r42", 404, 18800, 2ms);
    note(l, "127.0.0.1", "POST", "/r43", 502, 18801, 2ms);
    note(l, "::1", "GET", "/r44", 503, 18801, 2ms);
    note(l, "127.0.0.1", "GET", "/r45", 0, 18801, 2ms);
    for (int i = 46; i <= 61; ++i) note(l, "127.0.0.1", "GET", "/r" + std::to_string(i), 200, 18800, 0ms);
  }

  const std::string log = readText(logPath);
  EXPECT_THAT(log, HasSubstr("Requête 127.0.0.1 GET /r1 → 200 (PHP 18800, 1 ms)\n"));
  EXPECT_THAT(log, HasSubstr("Requête 127.0.0.1 GET /r3%0A2026/01/01 00:00:00 Arrêt terminé%0D → 200 (PHP 18800, 1 ms)\n"));
  EXPECT_THAT(log, Not(HasSubstr("\n2026/01/01 00:00:00 Arrêt")));
  EXPECT_THAT(log, HasSubstr("Requête 127.0.0.1 GET /r40 → 200"));
  EXPECT_THAT(log, Not(HasSubstr("/r41 ")));
  EXPECT_THAT(log, Not(HasSubstr("/r42 ")));
  EXPECT_THAT(log, HasSubstr("Requête 127.0.0.1 POST /r43 → 502 (PHP 18801, 2 ms)\n"));
  EXPECT_THAT(log, HasSubstr("Requête ::1 GET /r44 → 503"));
  EXPECT_THAT(log, HasSubstr("Requête 127.0.0.1 GET /r45 → 0"));
  EXPECT_THAT(log, Not(HasSubstr("/r46 ")));

  EXPECT_EQ(l.front->nReq.load(), 61);
  const auto recent = l.front->recentLines();
  ASSERT_EQ(recent.size(), 60u);
  EXPECT_THAT(recent.front(), ::testing::MatchesRegex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9] 127\\.0\\.0\\.1 GET /r2 → 200 \\(PHP 18800, 1 ms\\)"));
  EXPECT_THAT(recent.back(), ::testing::EndsWith(" 127.0.0.1 GET /r61 → 200 (PHP 18800, 0 ms)"));

  {
    // Ever new long paths, in every spelling of a method, make one kind of line: ten are
    // written, each with its path cut short.
    const logTo logging(dir / "flood.log");
    for (int i = 0; i < 30; ++i)
      note(l, "10.0.0.9", i % 2 ? "get" : fmt::format("GeT{}", i), fmt::format("/{}{}", i, std::string(60000, 'x')),
           502, 18800, 0ms);
  }
  const std::string flood = readText(dir / "flood.log");
  EXPECT_EQ(std::count(flood.begin(), flood.end(), '\n'), 10) << flood.substr(0, 3000);
  EXPECT_LT(flood.size(), 10u * 400u);
  EXPECT_THAT(flood, HasSubstr("x… → 502 (PHP 18800, 0 ms)\n"));
}

TEST_F(Dispatch, DiagnosticRouteForThisComputer) {
  auto a = get("GET", "/__bureau/diagnostic");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers["cache-control"], "no-store");
  EXPECT_THAT(a.body, HasSubstr(std::string("POS Tavelo Bureau ") + version + " — rapport du "));
  EXPECT_EQ(lastBeat(), 0) << "an internal route is no sign of life";
}

TEST_F(Dispatch, ACallerThatIsNotThisComputerIsRefusedTheRoutesForThisComputer) {
  // Every row sends the token its route asks for, so a 403 can only come from the caller's
  // address. The health line, which a caller from elsewhere may read, is the one exception.
  const std::string stopToken = "0123456789abcdef";
  writeText(cfg.stopTokenFile(), stopToken + "\n");
  struct row {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int fromHere;     // the status for 127.0.0.1
    int fromElsewhere;
  };
  const row rows[] = {
      {"GET", "/__bureau/supports", {{"X-Bureau-Jeton", l.jeton}}, 200, 403},
      {"GET", "/__bureau/diagnostic", {}, 200, 403},
      // The stop route last: its acceptance stops the launcher.
      {"GET", "/__bureau/sante", {}, 200, 200},
      {"POST", "/__bureau/arret", {{"X-Jeton", stopToken}}, 200, 403},
  };
  for (const auto& r : rows) {
    {
      clientAddress other("127.0.0.2");
      auto a = get(r.method, r.path, r.headers);
      EXPECT_EQ(a.status, r.fromElsewhere) << r.path;
      if (r.fromElsewhere == 403) {
        EXPECT_EQ(a.body, "refusé\n") << r.path;
        EXPECT_EQ(a.headers["x-content-type-options"], "nosniff") << r.path;
      }
    }
    if (std::string_view(r.path) == "/__bureau/arret") continue;
    EXPECT_EQ(get(r.method, r.path, r.headers).status, r.fromHere) << r.path;
  }
}

TEST_F(Dispatch, ANameThatIsNotThisComputersIsRefusedAndIsNoSignOfLife) {
  l.ready = true;
  // The heartbeat and /caisse would both move this value if they were accepted, so comparing it
  // afterwards shows that the host is judged before a beat is noted.
  const auto before = lastBeat();
  // A rebinding page: its name points at 127.0.0.1, its requests carry that name.
  for (const char* target : {"/__bureau/diagnostic", "/__bureau/battement", "/caisse"}) {
    // The port in the Host header is the right one, so the name alone causes the refusal.
    auto r = get("GET", target, {{"Host", "evil.example:" + std::to_string(port)}});
    EXPECT_EQ(r.status, 421) << target;
    EXPECT_THAT(r.body, HasSubstr("ouvrez POS Tavelo par http://127.0.0.1:")) << target;
    EXPECT_THAT(r.body, Not(HasSubstr("rapport"))) << target;
  }
  EXPECT_EQ(lastBeat(), before);
  EXPECT_EQ(l.front->nReq.load(), 0) << "nothing reached a worker";
  // A Host that is no valid host name is a malformed request, 400, while a well-formed foreign
  // name gets 421. localhost is accepted as a name of this computer.
  EXPECT_EQ(get("GET", "/__bureau/sante", {{"Host", "a b"}}).status, 400);
  EXPECT_EQ(get("GET", "/__bureau/diagnostic", {{"Host", "localhost:" + std::to_string(port)}}).status, 200);
}

// An absolute-form target names the host in place of Host: the same rule judges it. CONNECT and
// targets of no form the launcher serves are answered at the front, never passed on.
TEST_F(Dispatch, TheTargetsHostIsJudgedAndConnectIsRefused) {
  // Ready, so that a wrongly accepted /caisse would show up as a 503 for lack of workers and not
  // pass for a start-up page.
  l.ready = true;
  const std::string here = "127.0.0.1:" + std::to_string(port);
  struct row {
    const char* what;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } rows[] = {
      {"a foreign host in the target, ours in Host", "GET", "http://evil.example/__bureau/diagnostic", {{"Host", here}}, 421},
      {"a foreign host in the target, for the application", "GET", "http://evil.example/caisse", {{"Host", here}}, 421},
      {"our host in the target, a foreign Host", "GET", "http://" + here + "/__bureau/diagnostic",
       {{"Host", "evil.example"}}, 200},
      {"user information in the target", "GET", "http://x@" + here + "/__bureau/sante", {{"Host", here}}, 400},
      {"a target without a host", "GET", "http:///__bureau/sante", {{"Host", here}}, 400},
      {"an authority for another method", "GET", here, {{"Host", here}}, 400},
      {"CONNECT to a worker", "CONNECT", "127.0.0.1:18800", {{"Host", "127.0.0.1:18800"}}, 405},
      {"CONNECT to this server", "CONNECT", here, {{"Host", here}}, 405},
  };
  // The third row is the counterpart of the first: the host in the target decides in both
  // directions, so a foreign Host header does no harm when the target names this server.
  for (const auto& r : rows) {
    auto a = get(r.method, r.target, r.headers);
    EXPECT_EQ(a.status, r.status) << r.what;
    if (r.status == 405) {
      // A 405 has to list the methods that are allowed. The connection is closed as well, so
      // nothing a client sends after CONNECT is read as a further request.
      EXPECT_EQ(a.headers["allow"], "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS") << r.what;
      EXPECT_EQ(a.headers["connection"], "close") << r.what;
    }
  }
  EXPECT_EQ(l.front->nReq.load(), 0) << "nothing reached a worker";
}

TEST_F(Dispatch, AnotherAccountOfThisComputerIsRefusedTheReportAndTheMedia) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can start a client under another account";
  // The same client program, from this account and from an account that nothing uses.
  auto curlAs = [&](std::optional<int> uid, const std::string& path) {
    std::vector<std::string> argv;
    // Without a uid curl runs directly under this account; with one, setpriv first changes user
    // and group and drops the supplementary groups.
    if (uid) argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid), "--clear-groups"};
    // -w adds a line feed and the status after the body, so a refusal reads "refusé", an empty
    // line, then 403. curl gives up after 30 seconds, well within the 60 allowed to the process.
    const std::vector<std::string> curl{"/usr/bin/curl", "-s", "-m", "30", "-w", "\n%{http_code}",
                                        "-H", "X-Bureau-Jeton: " + l.jeton,
                                        "http://127.0.0.1:" + std::to_string(port) + path};
    argv.insert(argv.end(), curl.begin(), curl.end());
    process p(argv);
    EXPECT_EQ(p.wait(60s), 0) << p.err();
    return p.out();
  };
  for (const char* path : {"/__bureau/diagnostic", "/__bureau/supports"}) {
    EXPECT_THAT(curlAs(std::nullopt, path), ::testing::EndsWith("\n200")) << path;
    // Address, token and command are those of the accepted call; only the account differs, so it
    // alone explains the refusal.
    EXPECT_EQ(curlAs(65533, path), "refusé\n\n403") << path;
  }
}

// The worker pool, the dispatcher and the reverse proxy together, in this process: real PHP
// workers serving the test application behind a real front server, the launcher record at hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "core/config.hpp"
#include "core/launcher.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "startup/startup.hpp"
#include "support/rawclient.hpp"
#include "support/testutil.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/random.hpp"
#include "web/dispatch.hpp"
#include "web/heartbeat.hpp"
#include "web/pool.hpp"
#include "web/server.hpp"

using namespace bureau;
using web::beatBodyLimit;
using web::beatTag;
using web::poolTimings;
using web::ServeHTTP;
using web::startPHP;
using web::startWorker;
using web::stopPHP;
using web::worker;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace asio = boost::asio;

// Waits shortened; the readiness limits stay long enough for PHP on a loaded machine.
poolTimings quick() {
  poolTimings t;
  t.probePause = 50ms;
  t.readyPoll = 50ms;
  t.restartDelay = 300ms;
  return t;
}

class Pool : public ::testing::Test {
protected:
  explicit Pool(std::string ini = "SERVEURS_PHP=2\n") : work(asio::make_work_guard(io)) {
    inst.writeIni(ini);
    cfg = loadConfig(inst.root());
    sys::makeDirs(cfg.logs, 0700);
    logPath = cfg.logs + "/lanceur.log";
    logSetFile(*sys::openAppend(logPath, 0600));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() override {
    if (l) {
      l->stopping = true;
      run(stopPHP(*l));
      // Every process the pool started has ended before the record goes, and its end has been
      // raised: an ended process may not have been reaped yet, and its exit watcher, parked in
      // the child until then and holding it, would be left behind when the loop stops. (A
      // watcher may still sleep before a restart it will not make: the loop's end clears it.)
      std::vector<std::shared_ptr<sys::child>> started;
      for (auto& w : l->pool->workers) {
        std::lock_guard lock(w->mu);
        if (w->cmd) started.push_back(w->cmd);
      }
      for (auto& c : started)
        EXPECT_EQ(asio::co_spawn(io, c->wait(), asio::use_future).wait_for(60s), std::future_status::ready)
            << "worker process " << c->pid();
    }
    if (srv) run(srv->shutdown(1s));
    logSetFile(-1);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }

  // The launcher record over `cfg`, and the front server with the dispatcher on a free port.
  void makeLauncher() {
    l = std::make_unique<launcher>(cfg, io, sys::randomHex(24));
    equip(*l);
    auto acceptor = web::server::listen(io, false, 0);
    ASSERT_TRUE(acceptor);
    srv = std::make_shared<web::server>(io, std::move(*acceptor), [this](web::exchange& ex) { return ServeHTTP(*l, ex); });
    port = srv->port();
    asio::co_spawn(srv->executor(), [s = srv]() -> asio::awaitable<void> { co_await s->serve(); }, asio::detached);
  }

  // The pool started and the system ready.
  void startReady(poolTimings t = quick()) {
    makeLauncher();
    auto started = run(startPHP(*l, t));
    ASSERT_TRUE(started) << started.error().text();
    l->ready = true;
  }

  std::string log() const { return readText(logPath); }
  std::int64_t inFlight() const {
    std::int64_t n = 0;
    for (auto& w : l->pool->workers) n += w->busy.load();
    return n;
  }

  installation inst;
  config cfg;
  std::string logPath;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<launcher> l;
  std::shared_ptr<web::server> srv;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

class ThreeWorkers : public Pool {
protected:
  ThreeWorkers() : Pool("SERVEURS_PHP=3\n") {}
};

TEST_F(ThreeWorkers, PortsSkipThoseTakenByOtherPrograms) {
  auto t = quick();
  t.firstPort = 19800;
  // Held as other programs would hold them; the test needs both.
  silentListener a(19800), b(19802);
  startReady(t);
  std::vector<std::int64_t> ports;
  for (auto& w : l->pool->workers) ports.push_back(w->port);
  EXPECT_EQ(ports, (std::vector<std::int64_t>{19801, 19803, 19804}));
}

TEST_F(Pool, ForwardsWithTheLaunchersHeadersAndEnvironment) {
  startReady();
  auto a = http(port, "GET", "/entetes?x=1",
                {{"X-Forwarded-For", "203.0.113.9"}, {"X-Bureau-Ip", "203.0.113.8"}, {"x-bureau-jeton", "faux"},
                 {"Connection", "close, X-Secret"}, {"X-Secret", "hop"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr("\"X-Bureau-Ip\":\"127.0.0.1\""));
  EXPECT_THAT(a.body, HasSubstr("\"X-Forwarded-For\":\"127.0.0.1\""));
  EXPECT_THAT(a.body, HasSubstr("\"X-Bureau-Jeton\":\"" + l->jeton + "\""));
  EXPECT_THAT(a.body, Not(HasSubstr("faux")));
  EXPECT_THAT(a.body, Not(HasSubstr("203.0.113")));
  EXPECT_THAT(a.body, Not(HasSubstr("X-Secret"))) << "a field the client's Connection names is hop-by-hop";
  EXPECT_THAT(a.body, HasSubstr("\"Host\":\"127.0.0.1:" + std::to_string(port) + "\"")) << "Host passes unchanged";
  EXPECT_THAT(a.body, HasSubstr("\"uri\":\"\\/entetes?x=1\""));
  EXPECT_THAT(a.body, HasSubstr("\"POS_BUREAU_JETON\":\"" + l->jeton + "\""));
  EXPECT_THAT(a.body, HasSubstr("\"POS_BUREAU\":\"1\""));
  EXPECT_THAT(a.body, HasSubstr("\"PHP_CLI_SERVER_WORKERS\":\"1\""));
  EXPECT_THAT(a.body, HasSubstr("\"POS_BUREAU_PORT\":\"" + std::to_string(cfg.portWeb) + "\""));
  EXPECT_THAT(a.body, HasSubstr("\"DB_DATABASE\":\"vendix\""));
  // As PHP's JSON writes it, every "/" escaped.
  std::string app;
  for (char ch : sys::join(inst.root(), "app")) {
    if (ch == '/') app += '\\';
    app += ch;
  }
  EXPECT_THAT(a.body, HasSubstr("\"cwd\":\"" + app + "\"")) << "workers run in the application folder";

  // Pages get the heartbeat tag; the stylesheet and other answers pass as they came.
  auto page = http(port, "GET", "/page");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr(std::string(beatTag) + "</body>"));
  EXPECT_EQ(page.headers["content-length"], std::to_string(page.body.size()));
  auto css = http(port, "GET", "/assets/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, readText(inst.root() + "/app/public/assets/style.css"));
  auto moved = http(port, "GET", "/redirection");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers["location"], "/page");
  EXPECT_EQ(http(port, "POST", "/page").body.find(beatTag), std::string::npos) << "only GET gets the tag";

  // Paths under the internal prefix that are no route reach the application.
  for (const char* path : {"/__bureau/", "/__bureau/sante/", "/__bureau/autre"})
    EXPECT_EQ(http(port, "GET", path).body, std::string("application : ") + path + "\n") << path;
}

TEST_F(Pool, TagLimitAtEightMebibytes) {
  startReady();
  const std::string tagAtEnd = fmt::format("{}</body>", beatTag);
  // Around the size of the proxy's answer buffer too, where a page stops being held in place.
  for (std::size_t n : {std::size_t(65'536), std::size_t(65'537), std::size_t(8'388'608), std::size_t(8'388'609)}) {
    auto a = http(port, "GET", "/gros?type=text/html&fin=1&n=" + std::to_string(n), {}, "", 60s);
    ASSERT_EQ(a.status, 200) << n;
    const bool tagged = n <= beatBodyLimit;
    EXPECT_EQ(a.body.size(), tagged ? n + beatTag.size() : n) << n;
    EXPECT_EQ(a.body.ends_with(tagAtEnd), tagged) << n;
  }
}

TEST_F(Pool, StreamsAnswersAsTheyComeAndKeepsTheClientConnection) {
  startReady();
  tempDir signal;
  const std::string go = signal / "go";
  rawClient c(port);
  ASSERT_TRUE(c.send("GET /flux?attente=" + go + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The first line reaches the client while the page still waits for the second.
  ASSERT_TRUE(c.readUntil("ligne 1\n")) << c.seen();
  EXPECT_THAT(c.seen(), HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(c.seen(), Not(HasSubstr("ligne 2")));
  writeText(go, "");
  ASSERT_TRUE(c.readUntil("0\r\n\r\n")) << c.seen();
  EXPECT_THAT(c.seen(), HasSubstr("ligne 2\n"));
  // The worker closed its connection; the client's stays open for the next request.
  ASSERT_TRUE(c.send("HEAD /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_EQ(head->body(), "");

  // An HTTP/1.0 client gets the body up to the end of the connection.
  rawClient old(port);
  ASSERT_TRUE(old.send("GET /flux?n=2&ms=10 HTTP/1.0\r\n\r\n"));
  auto a = old.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body(), "ligne 1\nligne 2\n");
  EXPECT_TRUE(old.closed());
}

TEST_F(Pool, UploadsStreamToTheWorker) {
  // A body exactly at the installation's post_max_size passes.
  writeText(inst.root() + "/php/php.ini", "display_errors=Off\nlog_errors=On\npost_max_size = 64M ; envois\n");
  startReady();
  const std::size_t size = 64 * 1024 * 1024;
  const std::string piece(1024 * 1024, 'x');
  struct row {
    const char* name;
    std::string head;
    bool chunked;
  };
  const row rows[] = {
      {"length", fmt::format("POST /envoi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", size), false},
      {"chunked", "POST /envoi HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"100-continue", fmt::format("POST /envoi HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n", size), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rawClient c(port);
    ASSERT_TRUE(c.send(r.head));
    if (std::string_view(r.name) == "100-continue") {
      ASSERT_TRUE(c.readUntil("HTTP/1.1 100 Continue\r\n\r\n"));
    }
    for (std::size_t sent = 0; sent < size; sent += piece.size())
      ASSERT_TRUE(c.send(r.chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece));
    if (r.chunked) {
      ASSERT_TRUE(c.send("0\r\n\r\n"));
    }
    auto a = c.read(false, 60s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body(), fmt::format("recu {}\n", size));
  }
  EXPECT_EQ(inFlight(), 0);
}

// PHP's built-in server holds a whole body in memory before PHP weighs it: the front refuses a
// body beyond post_max_size before it reaches a worker, at once for a declared length, as soon as
// a chunked one crosses the limit.
TEST_F(Pool, BodiesBeyondPostMaxSizeNeverReachAWorker) {
  writeText(inst.root() + "/php/php.ini", "display_errors=Off\npost_max_size=1M\n");
  startReady();
  const std::size_t limit = 1024 * 1024;
  auto workerMemory = [this] {
    long kb = 0;
    for (auto& w : l->pool->workers) {
      std::lock_guard lock(w->mu);
      kb += residentKiB(w->cmd->pid());
    }
    return kb;
  };
  // Every worker has served once: its memory has settled.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(http(port, "POST", "/envoi", {}, std::string(1000, 'x')).status, 200);
  const long before = workerMemory();

  SCOPED_TRACE("a declared length: 413 before any byte of the body is sent");
  {
    rawClient c(port);
    ASSERT_TRUE(c.send("POST /envoi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10737418240\r\n\r\n"));
    auto a = c.read(false, 10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 413);
    EXPECT_EQ(a->body(), "Envoi trop volumineux : POS Tavelo accepte au plus 1 Mo par envoi.\n");
    EXPECT_TRUE(c.closed());
  }
  EXPECT_THAT(log(), HasSubstr("Requête POST /envoi refusée : envoi de 10737418240 octets depuis 127.0.0.1, au-delà "
                               "de la limite de PHP (post_max_size : 1 Mo)\n"));

  SCOPED_TRACE("at the limit it passes, one byte more is refused");
  EXPECT_EQ(http(port, "POST", "/envoi", {}, std::string(limit, 'x'), 30s).body, fmt::format("recu {}\n", limit));
  EXPECT_EQ(http(port, "POST", "/envoi", {}, std::string(limit + 1, 'x'), 30s).status, 413);

  SCOPED_TRACE("a chunked body is cut where it crosses the limit");
  {
    rawClient c(port);
    ASSERT_TRUE(c.send("POST /envoi HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string piece(256 * 1024, 'y');
    // The launcher stops reading once it has refused: the client's sends then fail.
    for (int i = 0; i < 256 && c.send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)); ++i) {
    }
    auto a = c.read(false, 10s);
    if (a) {
      EXPECT_EQ(a->result_int(), 413);
    }
  }
  EXPECT_TRUE(waitFor([&] { return log().find("Requête POST /envoi refusée : envoi de plus de 1048576 octets") != std::string::npos; }))
      << log();
  EXPECT_THAT(log(), Not(HasSubstr("recu 6"))) << "no worker read a body beyond the limit";
  EXPECT_LT(workerMemory() - before, 16 * 1024) << "the workers grew by megabytes";
  EXPECT_TRUE(waitFor([&] { return inFlight() == 0; }));
  // The workers serve on.
  EXPECT_EQ(http(port, "POST", "/envoi", {}, "abc").body, "recu 3\n");
}

// A worker's port is open to every program of the computer and to any page that rebinds a name to
// 127.0.0.1: it serves only requests with the launcher token, which the proxy adds; without it no
// code of the application runs and no file is served.
TEST_F(Pool, AWorkerServesOnlyWhatComesThroughTheLauncher) {
  // The application's own php.ini may prepend a file to the PHP files PHP runs itself.
  writeText(inst.root() + "/app/prepend.php", "<?php header('X-Prepend: oui');\n");
  writeText(inst.root() + "/app/public/direct.php", "<?php echo 'direct ', __DIR__, \"\\n\";\n");
  writeText(inst.root() + "/php/php.ini", "display_errors=Off\nauto_prepend_file=" + inst.root() + "/app/prepend.php\n");
  startReady();
  const int direct = l->pool->workers.front()->port;
  const std::string host = "evil.example:" + std::to_string(direct);
  struct row {
    const char* what;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
  } rows[] = {
      {"a page, without the token", "GET", "/entetes", {{"Host", host}, {"Origin", "http://" + host}}},
      {"a static file", "GET", "/assets/style.css", {}},
      {"a form sent by a rebinding page", "POST", "/envoi", {{"Host", host}, {"Origin", "http://" + host}}},
      {"the code that ends the worker", "GET", "/quitter", {}},
      {"a wrong token", "GET", "/entetes", {{"X-Bureau-Jeton", std::string(48, '0')}}},
      {"the token in capitals", "GET", "/entetes", {{"X-Bureau-Jeton", asciiUpper(l->jeton)}}},
      {"the token twice", "GET", "/entetes", {{"X-Bureau-Jeton", l->jeton}, {"X-Bureau-Jeton", l->jeton}}},
      {"an empty token", "GET", "/entetes", {{"X-Bureau-Jeton", ""}}},
  };
  int workerPid = 0;
  {
    std::lock_guard lock(l->pool->workers.front()->mu);
    workerPid = l->pool->workers.front()->cmd->pid();
  }
  for (const auto& r : rows) {
    auto a = http(direct, r.method, r.target, r.headers, r.method == "POST" ? "article=x" : "");
    EXPECT_EQ(a.status, 403) << r.what;
    EXPECT_EQ(a.body, "refusé\n") << r.what;
  }
  EXPECT_TRUE(l->pool->workers.front()->alive) << "the worker's code ran";
  EXPECT_EQ(::kill(workerPid, 0), 0) << "the worker's code ran";

  // The launcher's own token passes, directly or through the front server, and the application's
  // router runs as if PHP had started it.
  auto proof = http(direct, "GET", "/entetes", {{"X-Bureau-Jeton", l->jeton}});
  EXPECT_EQ(proof.status, 200) << proof.body;
  auto through = http(port, "GET", "/entetes");
  ASSERT_EQ(through.status, 200) << through.body;
  std::string router;
  for (char ch : sys::join(inst.root(), "app/routeur.php")) {
    if (ch == '/') router += '\\';
    router += ch;
  }
  EXPECT_THAT(through.body, HasSubstr("\"script\":\"" + router + "\""));
  EXPECT_THAT(through.body, HasSubstr("\"globales\":[]")) << "the launcher's router left a variable behind";
  EXPECT_EQ(http(port, "GET", "/assets/style.css").body, readText(inst.root() + "/app/public/assets/style.css"))
      << "the application's router still hands static files to PHP";
  auto php = http(port, "GET", "/direct.php");
  EXPECT_EQ(php.body, "direct " + inst.root() + "/app/public\n");
  EXPECT_EQ(php.headers["x-prepend"], "oui") << "the application's auto_prepend_file no longer runs";
  EXPECT_EQ(http(direct, "GET", "/direct.php").status, 403);
}

TEST_F(Pool, AClientThatLeavesReleasesTheWorker) {
  startReady();
  tempDir signal;
  {
    rawClient c(port);
    ASSERT_TRUE(c.send("GET /flux?attente=" + (signal / "jamais") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(c.readUntil("ligne 1\n"));
    EXPECT_EQ(inFlight(), 1);
  }
  EXPECT_TRUE(waitFor([&] { return inFlight() == 0; }, 20s)) << "the page waits a minute: only the client's leaving ends it";
  EXPECT_EQ(l->front->nReq.load(), 0) << "an exchange the client left is not counted";
}

// A worker busy with a long page is passed over: the next requests go to the idle one, and the
// busy one takes requests again once its page has ended.
TEST_F(Pool, ABusyWorkerIsPassedOverForTheIdleOne) {
  startReady();
  tempDir signal;
  const std::string go = signal / "go";
  rawClient held(port);
  ASSERT_TRUE(held.send("GET /flux?attente=" + go + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(held.readUntil("ligne 1\n")) << held.seen();
  const auto& workers = l->pool->workers;
  ASSERT_EQ(workers.size(), 2u);
  const auto busy = workers[0]->busy == 1 ? workers[0] : workers[1];
  const auto idle = busy == workers[0] ? workers[1] : workers[0];
  ASSERT_EQ(busy->busy.load(), 1);
  const auto servedBy = [&] {
    const auto lines = l->front->recentLines();
    return lines.empty() ? std::string() : lines.back();
  };
  for (int i = 0; i < 3; ++i) {
    auto r = http(port, "GET", "/suivante");
    EXPECT_EQ(r.body, "application : /suivante\n");
    EXPECT_THAT(servedBy(), HasSubstr("(PHP " + std::to_string(idle->port) + ",")) << i;
  }
  writeText(go, "");
  ASSERT_TRUE(held.readUntil("0\r\n\r\n")) << held.seen();
  ASSERT_TRUE(waitFor([&] { return inFlight() == 0; }));
  // Both idle again: the tie goes to the first of the list.
  http(port, "GET", "/apres");
  EXPECT_THAT(servedBy(), HasSubstr("(PHP " + std::to_string(workers[0]->port) + ","));
}

TEST_F(Pool, AWorkerThatDiesIsRestartedOnItsPort) {
  startReady();
  // A request whose worker dies under it gets the waiting page.
  auto a = http(port, "GET", "/quitter");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.headers["retry-after"], "2");
  EXPECT_EQ(a.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_THAT(a.body, HasSubstr("<p>Un instant : le serveur redémarre…</p>"));
  EXPECT_THAT(a.body, HasSubstr("http-equiv=\"refresh\""));
  EXPECT_THAT(log(), HasSubstr("Requête GET /quitter : EOF"));
  EXPECT_THAT(log(), ::testing::ContainsRegex("Requête 127.0.0.1 GET /quitter → 502 \\(PHP [0-9]+, [0-9]+ ms\\)"));

  // One killed from outside: logged with how it ended, back on the same port.
  auto& w = l->pool->workers[1];
  std::shared_ptr<sys::child> old;
  {
    std::lock_guard lock(w->mu);
    old = w->cmd;
  }
  ::kill(old->pid(), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return log().find(fmt::format("Serveur PHP {} arrêté (signal: killed) : redémarrage", w->port)) != std::string::npos; }));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(w->mu);
    return w->cmd != old && w->alive.load();
  }));
  EXPECT_THAT(http(port, "GET", "/entetes").body, HasSubstr("DB_HOST"));
  for (auto& each : l->pool->workers) EXPECT_TRUE(waitFor([&] { return each->alive.load(); })) << each->port;
}

TEST_F(Pool, ARequestRefusedByADeadWorkerGoesToAnotherOne) {
  // The first worker's process is killed and not restarted for the test's length. Between a
  // worker's death and the moment its exit watcher notices it, the worker still counts as alive
  // and its port refuses connections: that moment is held here by raising `alive` again.
  auto t = quick();
  t.restartDelay = 10min;
  startReady(t);
  auto& dead = l->pool->workers[0];
  auto& other = l->pool->workers[1];
  {
    std::lock_guard lock(dead->mu);
    ::kill(dead->cmd->pid(), SIGKILL);
  }
  ASSERT_TRUE(waitFor([&] { return log().find(fmt::format("Serveur PHP {} arrêté", dead->port)) != std::string::npos; }));
  dead->alive = true;
  const std::string refused = fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", dead->port);

  // Whatever the method: nothing had reached the dead worker. A body goes whole.
  const std::string big(300'000, 'v');
  struct row {
    const char* method;
    const char* path;
    std::string body;
    std::string answer;
  };
  const row rows[] = {
      {"GET", "/entetes", "", "DB_HOST"},
      {"POST", "/envoi", big, "recu 300000\n"},
      {"DELETE", "/envoi", "", "recu 0\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    // A worker that refused is passed over for a while: forgotten here, so that each request
    // meets the dead worker first.
    dead->refusedAt = 0;
    auto a = http(port, r.method, r.path, {}, r.body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_THAT(a.body, HasSubstr(r.answer));
    const std::string text = log();
    const std::string line = fmt::format("Requête {} {} : {} ; envoyée au serveur PHP {}", r.method, r.path, refused, other->port);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "one line per refusal";
    EXPECT_THAT(text, HasSubstr(fmt::format("Requête 127.0.0.1 {} {} → 200 (PHP {},", r.method, r.path, other->port)))
        << "the request line names the worker that answered";
  }
  SCOPED_TRACE("while its refusal is fresh, the worker is passed over, and said to refuse once");
  const int handedOver = count(log(), "envoyée au serveur PHP");
  EXPECT_EQ(http(port, "GET", "/entetes").status, 200);
  EXPECT_EQ(count(log(), "envoyée au serveur PHP"), handedOver);
  EXPECT_EQ(count(log(), fmt::format("Serveur PHP {} : il refuse les connexions ({}) ; les requêtes vont aux autres",
                                     dead->port, refused)),
            3);

  // A chunked upload, whose first piece was read before the refusal.
  dead->refusedAt = 0;
  rawClient c(port);
  ASSERT_TRUE(c.send("POST /envoi HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.send(fmt::format("{:x}\r\n{}\r\n", big.size(), big)));
  ASSERT_TRUE(c.send("0\r\n\r\n"));
  auto chunked = c.read(false, 60s);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body(), "recu 1200000\n");
  EXPECT_EQ(inFlight(), 0);

  // With no other live worker, the refusal is answered as before.
  other->alive = false;
  dead->refusedAt = 0;
  auto alone = http(port, "GET", "/seul");
  other->alive = true;
  EXPECT_EQ(alone.status, 502);
  EXPECT_EQ(alone.headers["retry-after"], "2");
  EXPECT_THAT(alone.body, HasSubstr("Un instant : le serveur redémarre…"));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("Requête GET /seul : " + refused + "\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex("Requête 127.0.0.1 GET /seul → 502 \\(PHP [0-9]+,"));
  EXPECT_EQ(inFlight(), 0);
}

TEST_F(Pool, AWorkerThatCannotBeStartedAgainStaysDownWhileTheOthersServe) {
  startReady();
  // The installation's PHP is gone (a broken update), then a worker dies.
  std::filesystem::remove(cfg.php);
  auto& w = l->pool->workers[0];
  {
    std::lock_guard lock(w->mu);
    ::kill(w->cmd->pid(), SIGKILL);
  }
  const std::string failed = fmt::format("Redémarrage du serveur PHP {} impossible : ", w->port);
  ASSERT_TRUE(waitFor([&] { return log().find(failed) != std::string::npos; })) << log();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(http(port, "GET", "/entetes").status, 200);
  // Once the watcher that tried has ended, nothing is left to try again: the worker stays down.
  ASSERT_TRUE(waitFor([&] { return w->exitWatchers == 0; })) << w->exitWatchers;
  const std::string text = log();
  EXPECT_EQ(text.find(failed), text.rfind(failed)) << text;
  EXPECT_FALSE(w->alive.load());
  EXPECT_TRUE(l->pool->workers[1]->alive.load());
}

TEST_F(Pool, APortTakenByAnotherProgramAfterTheSearchNeverCountsAsTheWorker) {
  makeLauncher();
  // Another program holds the port before PHP can listen on it: its answers are not PHP's.
  silentListener other(19860);
  auto w = std::make_shared<worker>(19860, l->jeton);
  ASSERT_TRUE(startWorker(*l, w, quick()));
  const std::string restart = "Serveur PHP 19860 arrêté (exit status ";
  bool seenAlive = false;
  ASSERT_TRUE(waitFor([&] {
    seenAlive = seenAlive || w->alive.load();
    const std::string text = log();
    const auto first = text.find(restart);
    return first != std::string::npos && text.find(restart, first + 1) != std::string::npos;
  })) << log();
  EXPECT_FALSE(seenAlive);
  EXPECT_FALSE(w->alive.load());
  l->stopping = true;
  {
    std::lock_guard lock(w->mu);
    if (w->cmd) w->cmd->kill();
  }
  // The worker is none of the pool's, so the fixture does not wait for its watcher.
  EXPECT_TRUE(waitFor([&] { return w->exitWatchers == 0; })) << w->exitWatchers;
}

TEST_F(Pool, ShutdownRestartsNothing) {
  startReady();
  std::vector<std::shared_ptr<sys::child>> started;
  for (auto& w : l->pool->workers) started.push_back(w->cmd);
  l->stopping = true;
  run(stopPHP(*l));
  for (auto& c : started) ASSERT_TRUE(waitFor([&] { return c->exited(); }));
  for (auto& w : l->pool->workers) EXPECT_TRUE(waitFor([&] { return !w->alive.load(); }));
  // Every exit watcher has decided: a restart would have happened by now.
  for (auto& w : l->pool->workers)
    ASSERT_TRUE(waitFor([&] { return w->exitWatchers == 0; })) << w->port << " " << w->exitWatchers;
  EXPECT_THAT(log(), Not(HasSubstr("redémarrage")));
  for (auto& w : l->pool->workers) {
    std::lock_guard lock(w->mu);
    EXPECT_EQ(w->cmd, started[&w - &l->pool->workers[0]]) << "no new process for " << w->port;
  }

  // A restart that passes its last check just as the shutdown begins kills what it starts.
  auto late = std::make_shared<worker>(19850, l->jeton);
  ASSERT_TRUE(startWorker(*l, late, quick()));
  std::lock_guard lock(late->mu);
  EXPECT_EQ(late->cmd, nullptr);
  EXPECT_TRUE(waitFor([] { return processesNaming("127.0.0.1:19850").empty(); }));
}

TEST_F(Pool, RefusalsAtStart) {
  cfg.php = inst.root() + "/php/absent";
  makeLauncher();
  auto missing = run(startPHP(*l, quick()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "PHP introuvable (" + cfg.php + ") : réinstallez POS Tavelo");
  EXPECT_TRUE(l->pool->workers.empty());
}

TEST_F(Pool, WorkersThatExitAtOnceFailTheStart) {
  cfg.php = inst.root() + "/php/sort";
  writeText(cfg.php, "#!/bin/sh\nexit 3\n");
  ::chmod(cfg.php.c_str(), 0755);
  makeLauncher();
  auto t = quick();
  t.readyLimit = 2s;
  auto started = run(startPHP(*l, t));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "les serveurs PHP ne répondent pas : voir donnees\\journaux\\php.log");
  EXPECT_THAT(log(), HasSubstr(fmt::format("Serveur PHP {} arrêté (exit status 3) : redémarrage", l->pool->workers[0]->port)));
  EXPECT_THAT(log(), HasSubstr(fmt::format("Serveur PHP {} arrêté (exit status 3) : redémarrage", l->pool->workers[1]->port)));
}

}  // namespace

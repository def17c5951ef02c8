// The fiscal bridge supervisor with real Node.js programs of the tests' own (tests/fixtures/pont):
// a bridge that serves on 8760 and says what it was given, one that fails at once. In-process
// launcher records on an io_context run by two threads; the waits are shortened through the code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/etat.hpp"
#include "bridge/pont.hpp"
#include "core/log.hpp"
#include "startup/startup.hpp"
#include "support/testutil.hpp"
#include "sys/files.hpp"
#include "sys/net.hpp"
#include "sys/process.hpp"

using namespace bureau;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;
namespace asio = boost::asio;

namespace {

const std::string token40 = "0123456789abcdefghijABCDEFGHIJ0123456789";

pontTimings quick() {
  pontTimings t;
  t.period = std::chrono::milliseconds(50);
  t.tokenPause = std::chrono::milliseconds(300);
  t.deferral = std::chrono::seconds(60);
  t.backoffStep = std::chrono::milliseconds(20);
  return t;
}

class Bridge : public ::testing::Test {
protected:
  Bridge() : work(asio::make_work_guard(io)) {
    cfg = loadConfig(dir.path());
    cfg.node = nodeProgram();
    (void)sys::makeDirs(cfg.logs, 0700);
    logPath = dir / "lanceur.log";
    logSetFile(*sys::openAppend(logPath, 0600));
    program("serveur.js");
    l = std::make_unique<launcher>(cfg, io, std::string(48, 'a'));
    equip(*l);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Bridge() override {
    l->stopping = true;
    std::shared_ptr<sys::child> last;
    {
      std::lock_guard lock(l->pont->mu);
      last = l->pont->cmd;
    }
    run(stopPont(*l));
    if (last) {
      EXPECT_TRUE(waitFor([&] { return last->exited(); })) << "the bridge outlived its stop";
    }
    l->done.set();
    if (watching.valid()) {
      EXPECT_EQ(watching.wait_for(30s), std::future_status::ready) << "the loop ends with done";
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    logSetFile(-1);
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  void watch(pontTimings t = quick()) { watching = asio::co_spawn(io, pontWatch(*l, t), asio::use_future); }

  std::string bridgeDir() const { return pontDir(cfg); }
  // The fixture `name` as the bridge folder's serveur.js.
  void program(const std::string& name) {
    writeText(bridgeDir() + "/serveur.js", readText(std::string(kSourceDir) + "/tests/fixtures/pont/" + name));
  }
  void token(const std::string& text) { writeText(bridgeDir() + "/jeton.txt", text); }
  std::string log() const { return fileExists(logPath) ? readText(logPath) : ""; }
  std::string bridgeLog() const {
    return fileExists(cfg.logs + "/pont-secef.log") ? readText(cfg.logs + "/pont-secef.log") : "";
  }
  int count(const std::string& text) const {
    int n = 0;
    const std::string all = log();
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool waitCount(const std::string& text, int n, std::chrono::milliseconds limit = 60s) const {
    return waitFor([&] { return count(text) >= n; }, limit);
  }
  std::shared_ptr<sys::child> running() {
    std::lock_guard lock(l->pont->mu);
    return l->pont->cmd;
  }

  tempDir dir;
  config cfg;
  std::string logPath;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<launcher> l;
  std::vector<std::thread> threads;
  std::future<void> watching;
};

const std::string started = "Pont TAVELO SECEF démarré (Node.js livré, navigateur msedge)";
const std::string ended = "Pont TAVELO SECEF arrêté (";

}  // namespace

TEST_F(Bridge, StartsWithItsEnvironmentServesAndIsKilledByTheShutdownWithoutALine) {
  token("  " + token40 + "\n");
  EXPECT_EQ(pontEtat(*l), "arrêté (0 échec(s) de démarrage)");
  watch();
  ASSERT_TRUE(waitCount(started, 1)) << log();
  ASSERT_TRUE(waitFor([&] { return bridgeLog().find("cwd ") != std::string::npos; })) << bridgeLog();
  EXPECT_THAT(bridgeLog(), HasSubstr("env PONT_SECEF_JETON=" + token40 + " PONT_SECEF_DONNEES=" + cfg.data +
                                     "/pont-secef PONT_SECEF_PORT=8760 PONT_SECEF_NAVIGATEUR=msedge\n"));
  EXPECT_THAT(bridgeLog(), HasSubstr("cwd " + bridgeDir() + "\n"));
  EXPECT_EQ(sys::fileMode(cfg.logs + "/pont-secef.log"), 0600);
  EXPECT_TRUE(waitFor([&] { return http(8760, "GET", "/").body == "pont\n"; }));
  EXPECT_EQ(pontEtat(*l), "en marche sur 127.0.0.1:8760");
  EXPECT_THAT(log(), Not(HasSubstr(token40))) << "the token never reaches the log";

  // The shutdown: stopping first, then the kill; no stop line and no new start follow.
  auto proc = running();
  ASSERT_TRUE(proc);
  l->stopping = true;
  run(stopPont(*l));
  EXPECT_TRUE(waitFor([&] { return proc->exited(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several periods of the loop
  EXPECT_EQ(count(ended), 0) << log();
  EXPECT_EQ(count(started), 1) << log();
  EXPECT_EQ(pontEtat(*l), "arrêté (0 échec(s) de démarrage)");
}

TEST_F(Bridge, ANewTokenRestartsTheBridgeWithoutAStopLine) {
  token(token40);
  watch();
  ASSERT_TRUE(waitCount(started, 1)) << log();
  auto first = running();
  const std::string other(40, 'z');
  token(other);
  ASSERT_TRUE(waitCount("Pont TAVELO SECEF : nouveau jeton, redémarrage", 1)) << log();
  ASSERT_TRUE(waitCount(started, 2)) << log();
  EXPECT_TRUE(first->exited());
  EXPECT_TRUE(waitFor([&] { return bridgeLog().find("PONT_SECEF_JETON=" + other) != std::string::npos; }));
  EXPECT_EQ(count(ended), 0) << log();
  EXPECT_EQ(count("nouveau jeton"), 1) << log();
}

TEST_F(Bridge, APortHeldByAnotherProgramDefersTheStart) {
  silentListener other(8760);
  token(token40);
  run(pontTick(*l, quick()));
  EXPECT_THAT(log(), HasSubstr("Pont TAVELO SECEF : le port 8760 est déjà utilisé (pont lancé à la main ?) : "
                               "démarrage automatique différé\n"));
  other.close();
  run(pontTick(*l, quick()));  // within the deferral: nothing, not even the line
  EXPECT_EQ(count("est déjà utilisé"), 1);
  EXPECT_EQ(count(started), 0);
  EXPECT_EQ(pontEtat(*l), "arrêté (0 échec(s) de démarrage)") << "a deferral is no failure";
}

TEST_F(Bridge, ABridgeThatKeepsFailingBacksOffAndTheCountNeverResets) {
  program("quitte.js");
  token(token40);
  watch();
  ASSERT_TRUE(waitCount(ended, 7)) << log();
  const std::string all = log();
  std::size_t at = 0;
  for (int seconds : {30, 60, 90, 120, 150, 180, 180}) {
    const std::string line = "Pont TAVELO SECEF arrêté (exit status 3) : nouveau démarrage dans " +
                             std::to_string(seconds) + " s\n";
    at = all.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing, in order: " << line << all;
    ++at;
  }
  EXPECT_THAT(pontEtat(*l), ::testing::MatchesRegex("arrêté \\(([7-9]|[1-9][0-9]+) échec\\(s\\) de démarrage\\)"));
  EXPECT_THAT(bridgeLog(), HasSubstr("pont : configuration refusée\n"));
}

TEST_F(Bridge, AStepThatOverlapsTheShutdownStartsNothing) {
  token(token40);
  pontTimings t = quick();
  t.tokenPause = std::chrono::milliseconds(1500);
  run(pontTick(*l, t));
  ASSERT_EQ(count(started), 1) << log();
  token(std::string(40, 'y'));
  // The step kills the bridge for the new token and pauses; the shutdown passes meanwhile.
  auto step = asio::co_spawn(io, pontTick(*l, t), asio::use_future);
  ASSERT_TRUE(waitCount("nouveau jeton", 1)) << log();
  l->stopping = true;
  run(stopPont(*l));
  step.get();
  EXPECT_EQ(count(started), 1) << "no bridge started after the shutdown's stop\n" << log();
  EXPECT_FALSE(running());
}

TEST(PontJeton, WhatCountsAsAToken) {
  tempDir dir;
  config c = loadConfig(dir.path());
  c.node = nodeProgram();
  const std::string file = pontDir(c) + "/jeton.txt";
  struct row {
    const char* what;
    std::string content;  // written as jeton.txt; "<dir>" makes it a folder, "<none>" leaves it out
    std::string want;
  };
  const row rows[] = {
      {"40 characters", token40, token40},
      {"blanks and a line end around it", " \t" + token40 + "\r\n", token40},
      {"32 characters", token40.substr(0, 32), token40.substr(0, 32)},
      {"31 characters", token40.substr(0, 31), ""},
      {"31 characters once trimmed", "  " + token40.substr(0, 31) + "   \n", ""},
      {"a line break inside", token40.substr(0, 20) + "\n" + token40.substr(20), ""},
      {"a NUL inside", token40.substr(0, 20) + std::string(1, '\0') + token40.substr(20), ""},
      {"larger than a token can be", std::string(5000, 'x'), ""},
      {"a folder", "<dir>", ""},
      {"missing", "<none>", ""},
  };
  for (const auto& r : rows) {
    std::filesystem::remove_all(file);
    if (r.content == "<dir>") std::filesystem::create_directories(file);
    else if (r.content != "<none>") writeText(file, r.content);
    EXPECT_EQ(pontJeton(c), r.want) << r.what;
    EXPECT_EQ(pontEtatText(c, {}), r.want.empty() ? "non configuré (aucun jeton : Certification fiscale → TAVELO SECEF CONNECT)"
                                                   : "arrêté (0 échec(s) de démarrage)")
        << r.what;
  }
}

TEST(PontNavigateur, NameHandedToTheBridge) {
  struct row {
    const char* navigateur;
    const char* pontBrowser;  // POS_BUREAU_PONT_NAVIGATEUR
    const char* want;
  };
  const row rows[] = {
      {"auto", "", "msedge"},
      {"auto", "firefox", "firefox"},
      {"chrome", "firefox", "chrome"},
      {"chromium", "", "msedge"},
  };
  for (const auto& r : rows) {
    config c;
    c.navigateur = r.navigateur;
    c.pontBrowser = r.pontBrowser;
    EXPECT_EQ(pontNavigateur(c), r.want) << r.navigateur << " / " << r.pontBrowser;
  }
}

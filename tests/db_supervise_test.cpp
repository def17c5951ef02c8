// Supervision of the launcher's database server, in-process with shortened waits: the readiness
// wait, the restart procedure and its limits, the stop of a server that ignores the shutdown
// request, and a restart still in progress when the shutdown begins. Failing servers are
// /bin/false and the fake server of fixtures/db, which listens and never speaks.
#include <gtest/gtest.h>

#include "db/client.hpp"
#include "sys/net.hpp"
#include "db/db.hpp"
#include "db/myini.hpp"
#include "fixtures/db/harness.hpp"

using namespace bureau;
using namespace std::chrono_literals;

namespace {

class DbSupervise : public dbtest::harness {};

}  // namespace

TEST_F(DbSupervise, ServerEndingDuringItsStartIsReportedAtOnce) {
  cfg.mysqld = "/bin/false";
  launcher& l = newLauncher();
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(spawnDB(l));  // the real 90-second deadline
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "MariaDB s'est arrêtée au démarrage (exit status 1) : voir donnees\\journaux\\mariadb.err");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(own(l));
  EXPECT_TRUE(testutil::waitFor([&] { return !l.db->dbAlive; }));
}

TEST_F(DbSupervise, ServerNotAnsweringInTimeIsLeftRunning) {
  fakeServer(600);
  launcher& l = newLauncher();
  auto t = dbtest::quick();
  t.readyLimit = 500ms;
  auto r = run(spawnDB(l, t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "MariaDB ne répond pas après 90 secondes : voir donnees\\journaux\\mariadb.err");
  ASSERT_TRUE(server(l));
  EXPECT_FALSE(server(l)->exited());
  EXPECT_TRUE(l.db->dbAlive);
}

TEST_F(DbSupervise, RestartGivesUpAfterSevenFailedAttemptsAndTakesOneRequestAtATime) {
  cfg.mysqld = "/bin/false";
  launcher& l = newLauncher();
  auto t = dbtest::quick();
  t.restartDelays[0] = 1s;
  auto first = spawn(restartDB(l, t));
  ASSERT_TRUE(testutil::waitFor([&] { return l.db->dbRestarting.load(); }));
  run(restartDB(l, t));  // dropped: the procedure under way stands for it
  EXPECT_NE(first.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(first.wait_for(120s), std::future_status::ready);

  std::vector<std::string> expected;
  for (int n = 1; n <= 7; ++n)
    expected.push_back("Redémarrage de MariaDB, essai " + std::to_string(n) +
                       " : MariaDB s'est arrêtée au démarrage (exit status 1) : voir donnees\\journaux\\mariadb.err\n");
  expected.push_back("MariaDB n'a pas pu redémarrer : voir donnees\\journaux\\mariadb.err ; fermez puis relancez POS Tavelo\n");
  expected.push_back("AVERTISSEMENT : La base de données de POS Tavelo s'est arrêtée et n'a pas pu redémarrer.\n\nFermez "
                     "POS Tavelo puis relancez-le. Rapport : donnees\\journaux\\diagnostic.txt\n");
  EXPECT_TRUE(inOrder(expected)) << log();
  EXPECT_EQ(logCount("essai"), 7);
  EXPECT_FALSE(l.db->dbRestarting);
  EXPECT_EQ(l.db->dbRestarts, 0);
}

// The cases in which the procedure starts no server at all. The server program fails at once, so
// an attempt that should not have been made shows in the log.
TEST_F(DbSupervise, RestartStartsNothingWhenItMustNot) {
  cfg.mysqld = "/bin/false";
  struct {
    std::string name;
    std::function<void(launcher&)> set;  // applied once the procedure has begun its first sleep
    std::vector<std::string> logged;      // empty: nothing at all
  } cases[] = {
      {"21st unexpected stop",
       [](launcher& l) { l.db->dbRestarts = 20; },
       {"MariaDB s'est arrêtée trop souvent (20 redémarrages) : plus de redémarrage automatique\n",
        "AVERTISSEMENT : La base de données de POS Tavelo s'arrête sans cesse.\n\nFermez POS Tavelo, redémarrez le "
        "PC, puis relancez-le. Rapport : donnees\\journaux\\diagnostic.txt\n"}},
      {"shutdown during the sleep", [](launcher& l) { l.stopping = true; }, {}},
      {"own server running again", [](launcher& l) { l.db->dbAlive = true; }, {}},
  };
  for (const auto& k : cases) {
    launcher& l = newLauncher();
    auto before = log().size();
    auto t = dbtest::quick();
    t.restartDelays[0] = 300ms;
    // The count is looked at on entry, the flags after the sleep.
    if (!k.logged.empty()) k.set(l);
    auto f = spawn(restartDB(l, t));
    k.set(l);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << k.name;
    std::string added = log().substr(before);
    if (k.logged.empty()) {
      EXPECT_EQ(added, "") << k.name;
    }
    for (const auto& line : k.logged) EXPECT_NE(added.find(line), std::string::npos) << k.name << "\n" << added;
    EXPECT_FALSE(server(l)) << k.name;
    EXPECT_FALSE(l.db->dbRestarting) << k.name;
  }

  // Someone else brought a server back on the port.
  launcher& l = newLauncher();
  dbtest::silentListener held(port);
  run(restartDB(l, dbtest::quick()));
  EXPECT_TRUE(logHas("MariaDB répond de nouveau sur le port " + std::to_string(port) + "\n"));
  EXPECT_FALSE(server(l));
}

TEST_F(DbSupervise, ServerIgnoringTheShutdownRequestIsKilled) {
  cfg.mysqld = dbtest::fixture("fake-mariadbd");
  finishedWithSecrets();
  launcher& l = newLauncher();
  auto t = dbtest::quick();
  t.clientLimit = 1s;  // the admin tool meets a server that never greets
  auto started = run(startDB(l, t));
  ASSERT_TRUE(started) << started.error().text();
  auto proc = server(l);
  ASSERT_TRUE(proc);

  l.stopping = true;
  run(stopDB(l, t));
  EXPECT_TRUE(logHas("MariaDB ne s'arrête pas : arrêt forcé\n"));
  EXPECT_TRUE(testutil::waitFor([&] { return proc->exited() && !l.db->dbAlive; }));
  EXPECT_FALSE(run(sys::portOpen(port)));
  EXPECT_FALSE(logHas("de façon inattendue"));
  EXPECT_EQ(optionFiles(), 0);
}

// The shutdown's stop ran while the restart's server was still starting (nothing answered yet):
// the server that comes up afterwards must not outlive the launcher.
TEST_F(DbSupervise, RestartInProgressAtShutdownStopsTheServerItStarted) {
  fakeServer(2);
  launcher& l = newLauncher();
  l.sec->root = "0123456789abcdef0123456789abcdef";
  auto t = dbtest::quick();
  t.clientLimit = 1s;
  auto restart = spawn(restartDB(l, t));
  ASSERT_TRUE(testutil::waitFor([&] { return server(l) != nullptr; }));
  auto proc = server(l);

  l.stopping = true;
  run(stopDB(l, t));  // as the shutdown sequence does
  EXPECT_FALSE(logHas("arrêt forcé")) << "nothing answered yet";
  ASSERT_EQ(restart.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(testutil::waitFor([&] { return proc->exited(); }));
  EXPECT_TRUE(logHas("MariaDB ne s'arrête pas : arrêt forcé\n"));
  EXPECT_FALSE(logHas("MariaDB redémarrée"));
  EXPECT_EQ(l.db->dbRestarts, 0);
}

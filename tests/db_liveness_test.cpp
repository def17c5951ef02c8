// The liveness probe of the launcher's own database server, with shortened waits: a real MariaDB
// stopped (SIGSTOP) while sales are written through it is killed and restarted, and keeps every
// sale it acknowledged; one busy with a query longer than the limit is left alone; a server that
// accepts connections and never greets (the fake server of fixtures/db) is killed after the
// limit, except once the shutdown has begun.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"
#include "db/client.hpp"
#include "db/db.hpp"
#include "db/myini.hpp"
#include "fixtures/db/harness.hpp"
#include "sys/net.hpp"

using namespace bureau;
using namespace std::chrono_literals;

namespace {

class DbLiveness : public dbtest::harness {
protected:
  // A probe every 300 ms, a greeting within 1 s, a server killed after 3 s of silence.
  static dbTimings probing() {
    auto t = dbtest::quick();
    t.probePeriod = 300ms;
    t.greetLimit = 1s;
    t.hangLimit = 3s;
    t.clientLimit = 1s;  // the fake server never answers the stop's admin tool
    t.probes = sys::newTaskCount();
    return t;
  }
};

// Sales written one by one, each in its own client run, on a thread of its own until `finish`;
// the ids of those the server acknowledged are kept.
class salesWriter {
public:
  explicit salesWriter(std::function<bool(int)> insert) : insert_(std::move(insert)), thread_([this] { loop(); }) {}
  ~salesWriter() { finish(); }
  void finish() {
    writing_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<int> acknowledged() const {
    std::lock_guard lock(mu_);
    return acked_;
  }
  int tried() const { return tried_; }

private:
  void loop() {
    for (int id = 1; writing_; ++id) {
      ++tried_;
      if (!insert_(id)) continue;
      std::lock_guard lock(mu_);
      acked_.push_back(id);
    }
  }
  std::function<bool(int)> insert_;
  std::atomic<bool> writing_{true};
  std::atomic<int> tried_{0};
  mutable std::mutex mu_;
  std::vector<int> acked_;
  std::thread thread_;
};

}  // namespace

TEST_F(DbLiveness, HungServerIsKilledAndRestartedWithEverySaleItAcknowledgedBusyOneIsNot) {
  launcher& l = newLauncher();
  const dbTimings t = probing();
  auto started = run(startDB(l, t));
  ASSERT_TRUE(started) << started.error().text();
  auto app = [&](std::string statements, std::chrono::milliseconds limit = 30s) {
    return run(sql(cfg, "vendix", l.sec->app, std::move(statements), limit));
  };
  auto made = app("CREATE TABLE vendix.ventes (id INT PRIMARY KEY, montant INT NOT NULL)");
  ASSERT_TRUE(made.err) << made.out;
  const auto first = server(l);

  // Busy, but greeting: a query on another connection that lasts twice the limit.
  const auto sleepSeconds = std::to_string(2 * std::chrono::duration_cast<std::chrono::seconds>(t.hangLimit).count());
  auto slow = app("SELECT SLEEP(" + sleepSeconds + ")", 60s);
  ASSERT_TRUE(slow.err) << slow.out;
  EXPECT_EQ(slow.out, "0") << "the query ran to its end";
  EXPECT_FALSE(logHas("ne répond plus"));
  EXPECT_FALSE(dbSilence(l)) << "silent for " << formatDuration(dbSilence(l).value_or(0ns));
  EXPECT_EQ(server(l), first);
  EXPECT_FALSE(first->exited());

  // Sales go through it while it is stopped, killed and restarted.
  salesWriter sales([&](int id) {
    return static_cast<bool>(
        app(fmt::format("INSERT INTO vendix.ventes VALUES ({}, {})", id, 100 * id)).err);
  });
  auto acked = [&] { return sales.acknowledged().size(); };
  ASSERT_TRUE(testutil::waitFor([&] { return acked() >= 10; })) << "tried: " << sales.tried();
  struct resume {
    std::shared_ptr<sys::child> p;
    ~resume() { p->signal(SIGCONT); }
  } resumeAtEnd{first};
  keep(first);
  first->signal(SIGSTOP);
  const std::size_t beforeStop = acked();

  ASSERT_TRUE(testutil::waitFor([&] { return dbSilence(l).has_value(); })) << "the report sees the silence";
  ASSERT_TRUE(waitLog("MariaDB ne répond plus depuis "));
  ASSERT_TRUE(testutil::waitFor([&] { return first->exited(); }));
  const std::size_t atKill = acked();
  ASSERT_TRUE(waitLog("MariaDB redémarrée (essai 1, 1 redémarrage(s) depuis le lancement)\n"));
  EXPECT_TRUE(inOrder({" : redémarrage\n",
                       "MariaDB s'est arrêtée de façon inattendue (signal: killed) : redémarrage automatique\n",
                       "MariaDB redémarrée (essai 1, 1 redémarrage(s) depuis le lancement)\n"}))
      << log();
  std::smatch m;
  const std::string all = log();
  ASSERT_TRUE(std::regex_search(all, m, std::regex("MariaDB ne répond plus depuis (\\d+)s : redémarrage\n"))) << all;
  EXPECT_GE(std::stoi(m[1]), 3) << "killed before the limit";
  EXPECT_NE(server(l), first);
  EXPECT_TRUE(testutil::waitFor([&] { return !dbSilence(l); })) << "the new server answers its probe";
  EXPECT_TRUE(run(sys::portGreets(port, 5s)));
  ASSERT_TRUE(testutil::waitFor([&] { return acked() >= atKill + 10; })) << "writes go on after the restart";
  sales.finish();

  // Every acknowledged sale is in the table.
  auto rows = app("SELECT id FROM vendix.ventes ORDER BY id");
  ASSERT_TRUE(rows.err) << rows.out;
  std::set<int> present;
  std::istringstream in(rows.out);
  for (int id; in >> id;) present.insert(id);
  const auto ackedIds = sales.acknowledged();
  std::size_t missing = 0;
  for (int id : ackedIds) missing += present.count(id) == 0 ? 1 : 0;
  std::printf("ventes : %d écrites, %zu acquittées (%zu avant l'arrêt, %zu pendant l'arrêt, %zu après le "
              "redémarrage), %zu présentes après le redémarrage, %zu acquittées manquantes\n",
              sales.tried(), ackedIds.size(), beforeStop, atKill - beforeStop, ackedIds.size() - atKill,
              present.size(), missing);
  EXPECT_EQ(missing, 0u);
  // Dozens of probes left without logging in: none of them fills MariaDB's own log.
  EXPECT_EQ(testutil::readText(cfg.logs + "/mariadb.err").find("Aborted connection"), std::string::npos);
  EXPECT_EQ(l.db->dbRestarts, 1);
  EXPECT_EQ(logCount("ne répond plus"), 1);
}

TEST_F(DbLiveness, ServerThatNeverGreetsIsKilledAfterTheLimitUnlessTheShutdownHasBegun) {
  fakeServer();
  const dbTimings t = probing();

  // The shutdown has begun: the silent server is the stop's to end, not the probe's.
  {
    launcher& l = newLauncher();
    ASSERT_TRUE(run(spawnDB(l, t)));
    ASSERT_TRUE(testutil::waitFor([&] { return *t.probes == 1; }));
    l.stopping = true;
    auto proc = server(l);
    // The probe sees the shutdown at its next wake-up and ends without acting.
    ASSERT_TRUE(testutil::waitFor([&] { return *t.probes == 0; }));
    EXPECT_FALSE(proc->exited());
    EXPECT_FALSE(logHas("ne répond plus"));
    proc->kill();
    ASSERT_TRUE(testutil::waitFor([&] { return proc->exited(); }));
  }

  launcher& l = newLauncher();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(spawnDB(l, t)));
  auto silent = server(l);
  ASSERT_TRUE(testutil::waitFor([&] { return dbSilence(l).has_value(); }));
  ASSERT_TRUE(waitLog("MariaDB ne répond plus depuis "));
  EXPECT_GE(std::chrono::steady_clock::now() - start, t.hangLimit);
  ASSERT_TRUE(testutil::waitFor([&] { return silent->exited(); }));
  ASSERT_TRUE(waitLog("MariaDB redémarrée (essai 1, 1 redémarrage(s) depuis le lancement)\n"));
  EXPECT_TRUE(logHas("MariaDB s'est arrêtée de façon inattendue (signal: killed) : redémarrage automatique\n"));
  EXPECT_NE(server(l), silent);
}

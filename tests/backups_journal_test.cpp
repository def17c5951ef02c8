// The journal with Debian's real MariaDB and no PHP: sales after a backup, the backup and its
// journal copied to a medium (a test folder), the medium's copy always made of whole events of
// the till's files, the medium's rotation, and a second installation restored from the medium
// alone to the last sale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backups/followup.hpp"
#include "backups/journalcopy.hpp"
#include "backups/offsite.hpp"
#include "backups/schedule.hpp"
#include "db/backup.hpp"
#include "db/client.hpp"
#include "db/journal.hpp"
#include "db/restore.hpp"
#include "fixtures/db/harness.hpp"
#include "web/dispatch.hpp"

using namespace bureau;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

class BackupsJournal : public dbtest::harness {
protected:
  BackupsJournal() { fs::create_directories(folder()); }
  std::string folder() const { return medium / "POS Tavelo"; }
  void sell(launcher& l, const config& c, int from, int to) {
    for (int i = from; i <= to; ++i) {
      auto r = run(sql(c, "vendix", l.sec->app, fmt::format("INSERT INTO vendix.ventes VALUES ({}, 'article {}')", i, i)));
      ASSERT_TRUE(r.err) << r.out;
    }
  }
  std::vector<std::string> mediumJournal(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& f : journalFiles(journalFolderBeside(folder(), id))) out.push_back(f.name);
    return out;
  }
  testutil::tempDir medium;
};

}  // namespace

TEST_F(BackupsJournal, TheJournalFollowsItsBackupToAMediumAndARestoreFromThereComesToTheLastSale) {
  launcher& l = newLauncher();
  auto started = run(startDB(l, dbtest::quick()));
  ASSERT_TRUE(started) << started.error().text();
  auto made = run(sql(cfg, "vendix", l.sec->app, "CREATE TABLE vendix.ventes (id INT PRIMARY KEY, article VARCHAR(40))"));
  ASSERT_TRUE(made.err) << made.out;
  sell(l, cfg, 1, 10);
  const auto id = existingJournalIdentity(cfg);
  ASSERT_TRUE(id);

  // Nothing of the journal goes to a medium that holds no backup of it, unless the newest backup
  // can go there first.
  ASSERT_TRUE(copyJournalInto(cfg, folder()));
  EXPECT_TRUE(mediumJournal(*id).empty());
  auto backup = run(makeBackup(cfg, l.sec->root));
  ASSERT_TRUE(backup) << backup.error().text();
  sell(l, cfg, 11, 25);
  ASSERT_TRUE(copyJournalInto(cfg, folder()));
  const std::string onMedium = folder() + "/" + fs::path(backup->path).filename().string();
  ASSERT_TRUE(fs::exists(onMedium)) << log();
  EXPECT_TRUE(fs::exists(onMedium + ".journal"));
  ASSERT_FALSE(mediumJournal(*id).empty());
  // Each file on the medium is the till's, whole events only, under its own name.
  for (const auto& name : mediumJournal(*id)) {
    const std::string there = testutil::readText(journalFolderBeside(folder(), *id) + "/" + name);
    const std::string here = testutil::readText(journalDir(cfg) + "/" + name);
    EXPECT_EQ(here.substr(0, there.size()), there) << name;
    EXPECT_EQ(wholeEvents(there), static_cast<std::int64_t>(there.size())) << name;
  }
  sell(l, cfg, 26, 40);
  ASSERT_TRUE(copyJournalInto(cfg, folder()));
  // A journal file of another identity that no backup there needs goes with the rotation.
  fs::create_directories(folder() + "/journal-00000000000000aa");
  testutil::writeText(folder() + "/journal-00000000000000aa/vendix-journal.000001", "x");
  journalRotation(folder());
  EXPECT_FALSE(fs::exists(folder() + "/journal-00000000000000aa"));
  l.stopping = true;
  run(stopDB(l));

  // Another installation, created once, restored from the medium alone.
  testutil::tempDir other;
  testutil::writeText(other / "pos-tavelo.ini", "PORT_BD=" + std::to_string(testutil::freePort()) + "\n");
  config c2 = loadConfig(other.path());
  for (const auto& d : {c2.data, c2.logs, c2.secretDir()}) ASSERT_TRUE(sys::makeDirs(d, 0700));
  launcher& first = newLauncher(c2);
  ASSERT_TRUE(run(startDB(first, dbtest::quick())));
  first.stopping = true;
  run(stopDB(first));
  launcher& restorer = newLauncher(c2);
  restoreTimings t;
  t.db = dbtest::quick();
  auto restored = run(restoreBackup(restorer, onMedium, {}, t));
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->rows, 10);
  EXPECT_EQ(restored->transactions, 30);
  EXPECT_EQ(restored->rowsAfter, 40);
  EXPECT_EQ(restored->cut, "");
  EXPECT_GT(restored->lastTime, 0);
  EXPECT_NE(existingJournalIdentity(c2), id) << "the restored database starts a journal of its own";

  launcher& after = newLauncher(c2);
  ASSERT_TRUE(run(startDB(after, dbtest::quick())));
  EXPECT_EQ(run(sql(c2, "vendix", after.sec->app, "SELECT COUNT(*), MAX(id) FROM vendix.ventes")).out, "40\t40");
  after.stopping = true;
  run(stopDB(after));
}

// A medium that fills up, then one that turns read-only: each episode told once however many
// rounds fail, and its end said; the journal then catches up.
TEST_F(BackupsJournal, AFullOrReadOnlyMediumIsToldOncePerEpisodeAndCatchesUp) {
  testutil::smallDisk disk(medium / "cle", 512 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
  const std::string key = medium / "cle/POS Tavelo";
  fs::create_directories(key);
  launcher& l = newLauncher();
  ASSERT_TRUE(run(startDB(l, dbtest::quick())));
  ASSERT_TRUE(run(sql(cfg, "vendix", l.sec->app, "CREATE TABLE vendix.ventes (id INT PRIMARY KEY, article VARCHAR(40))")).err);
  auto backup = run(makeBackup(cfg, l.sec->root));
  ASSERT_TRUE(backup) << backup.error().text();
  ASSERT_TRUE(copyInto(key, backup->path));

  // The copy's task, looking often, on the medium alone.
  config watched = cfg;
  watched.supports = medium / "cle";
  launcher& copier = newLauncher(watched);
  journalCopyTimings t;
  t.look = 50ms;
  auto task = spawn(journalCopyWhileRunning(copier, t));
  auto rounds = [&] {
    for (const auto& j : journalCopies())
      if (j.folder == key) return j.rounds;
    return 0;
  };
  auto afterRounds = [&](int n) {
    const int from = rounds();
    return testutil::waitFor([&] { return rounds() >= from + n; }, 60s);
  };
  auto remount = [&](const char* how) {
    testutil::process m({"/bin/mount", "-o", std::string("remount,") + how, medium / "cle"});
    return m.wait(30s) == 0;
  };
  const std::string impossible = "Copie du journal impossible sur " + key + " : ";
  const std::string again = "Copie du journal de nouveau possible sur " + key;

  disk.fillUpTo(0);
  sell(l, cfg, 1, 5);
  ASSERT_TRUE(waitLog(impossible)) << log();
  sell(l, cfg, 6, 10);
  ASSERT_TRUE(afterRounds(5));
  EXPECT_EQ(logCount(impossible), 1) << log();
  // The report says it, in its block and in its state.
  EXPECT_THAT(journalSection(watched), HasSubstr("Journal       : " + key + " — IMPOSSIBLE : "));
  EXPECT_EQ(journalProblems(watched), std::vector<std::string>{"copie du journal impossible sur " + key});
  fs::remove(medium / "cle/remplissage");
  ASSERT_TRUE(waitLog(again)) << log();

  ASSERT_TRUE(remount("ro"));
  sell(l, cfg, 11, 15);
  ASSERT_TRUE(testutil::waitFor([&] { return logCount(impossible) == 2; }, 60s)) << log();
  ASSERT_TRUE(afterRounds(5));
  EXPECT_EQ(logCount(impossible), 2) << log();
  ASSERT_TRUE(remount("rw"));
  ASSERT_TRUE(testutil::waitFor([&] { return logCount(again) == 2; }, 60s)) << log();

  // Everything is there now: the journal that follows the backup on the medium holds the 15 sales.
  ASSERT_TRUE(afterRounds(2));
  auto point = readPoint(key + "/" + fs::path(backup->path).filename().string());
  ASSERT_TRUE(point);
  auto chain = followingJournal(journalFolderBeside(key, point->identity), *point);
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(chain->transactions, 15);
  EXPECT_EQ(chain->cut, "");
  EXPECT_THAT(journalSection(watched), HasSubstr("Journal       : " + key + " — dernière transaction copiée du "));
  EXPECT_THAT(journalSection(watched), HasSubstr(", à jour\n"));
  EXPECT_TRUE(journalProblems(watched).empty());

  copier.stopping = true;
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
  l.stopping = true;
  run(stopDB(l));
}

// The promise to the shop: a sale acknowledged (its commit answered) is on the medium within a
// minute, with the launcher's own pace (a look a second). The lag of each sale is printed.
TEST_F(BackupsJournal, EverySaleIsOnTheMediumWithinAMinuteOfItsAcknowledgement) {
  launcher& l = newLauncher();
  ASSERT_TRUE(run(startDB(l, dbtest::quick())));
  ASSERT_TRUE(run(sql(cfg, "vendix", l.sec->app, "CREATE TABLE vendix.ventes (id INT PRIMARY KEY, article VARCHAR(40))")).err);
  auto backup = run(makeBackup(cfg, l.sec->root));
  ASSERT_TRUE(backup) << backup.error().text();
  ASSERT_TRUE(copyInto(folder(), backup->path));
  config watched = cfg;
  watched.supports = medium.path();
  launcher& copier = newLauncher(watched);
  auto task = spawn(journalCopyWhileRunning(copier));

  auto onMedium = [&] {
    std::string all;
    for (const auto& d : fs::directory_iterator(folder()))
      if (d.is_directory())
        for (const auto& f : fs::directory_iterator(d.path())) all += testutil::readText(f.path().string());
    return all;
  };
  std::vector<std::chrono::milliseconds> lags;
  for (int i = 1; i <= 20; ++i) {
    const std::string article = fmt::format("vente-mesuree-{:03}", i);
    ASSERT_TRUE(run(sql(cfg, "vendix", l.sec->app, fmt::format("INSERT INTO vendix.ventes VALUES ({}, '{}')", i, article))).err);
    const auto acked = std::chrono::steady_clock::now();
    ASSERT_TRUE(testutil::waitFor([&] { return onMedium().find(article) != std::string::npos; }, 60s))
        << article << " is not on the medium a minute after its acknowledgement";
    lags.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - acked));
  }
  std::sort(lags.begin(), lags.end());
  std::printf("retard acquittement → support (%zu ventes une à une) : médiane %lld ms, max %lld ms\n", lags.size(),
              static_cast<long long>(lags[lags.size() / 2].count()), static_cast<long long>(lags.back().count()));
  copier.stopping = true;
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
  l.stopping = true;
  run(stopDB(l));
}

// A medium that hangs (here a file whose read never ends: a pipe with no writer, under the name
// of a backup's point): told once, the shop goes on selling, the copy's task and the stop's last
// round end within their bounds; once the medium answers again, that is said.
TEST_F(BackupsJournal, AMediumThatHangsHoldsNeitherTheShopNorTheStop) {
  launcher& l = newLauncher();
  ASSERT_TRUE(run(startDB(l, dbtest::quick())));
  ASSERT_TRUE(run(sql(cfg, "vendix", l.sec->app, "CREATE TABLE vendix.ventes (id INT PRIMARY KEY, article VARCHAR(40))")).err);
  auto backup = run(makeBackup(cfg, l.sec->root));
  ASSERT_TRUE(backup) << backup.error().text();
  ASSERT_TRUE(copyInto(folder(), backup->path));
  testutil::writeText(folder() + "/vendix-20200101-120000.sql.gz", "");
  const std::string stuck = folder() + "/vendix-20200101-120000.sql.gz.journal";
  ASSERT_EQ(::mkfifo(stuck.c_str(), 0600), 0);

  config watched = cfg;
  watched.supports = medium.path();
  launcher& copier = newLauncher(watched);
  journalCopyTimings t;
  t.look = 50ms;
  t.hang = 300ms;
  auto task = spawn(journalCopyWhileRunning(copier, t));
  ASSERT_TRUE(waitLog("Le support " + folder() + " ne répond plus")) << log();
  sell(l, cfg, 1, 5);
  EXPECT_EQ(logCount("Le support " + folder() + " ne répond plus"), 1);

  const auto before = std::chrono::steady_clock::now();
  run(journalCatchUp(watched, 500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the stop waits for a medium that hangs";
  EXPECT_TRUE(logHas("Copie du journal sur " + folder() + " pas finie en 500ms"));
  copier.stopping = true;
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);

  // The medium answers again: the round under way ends, and says so.
  const int w = ::open(stuck.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  fs::remove(stuck);
  ::close(w);
  EXPECT_TRUE(waitLog("Le support " + folder() + " répond de nouveau")) << log();
  l.stopping = true;
  run(stopDB(l));
}

// After a backup, the journal before it goes (no kept backup needs it); a journal grown past its
// bound since the newest backup brings the next backup forward, however busy the shop.
TEST_F(BackupsJournal, ThePurgeFollowsTheBackupsAndAGrownJournalBringsTheNextOneForward) {
  launcher& l = newLauncher();
  ASSERT_TRUE(run(startDB(l, dbtest::quick())));
  ASSERT_TRUE(run(sql(cfg, "vendix", l.sec->app, "CREATE TABLE vendix.ventes (id INT PRIMARY KEY, article VARCHAR(40))")).err);
  ASSERT_TRUE(run(sql(cfg, "root", l.sec->root, "FLUSH BINARY LOGS; FLUSH BINARY LOGS")).err);
  ASSERT_GE(journalFiles(journalDir(cfg)).size(), 3u);
  auto first = run(makeBackup(cfg, l.sec->root));
  ASSERT_TRUE(first) << first.error().text();
  auto point = readPoint(first->path);
  ASSERT_TRUE(point);
  const auto files = journalFiles(journalDir(cfg));
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front().name, point->file) << "what comes before the only backup is purged\n" << log();
  sell(l, cfg, 1, 5);

  const std::time_t made = std::time(nullptr);
  ASSERT_TRUE(testutil::waitFor([&] { return std::time(nullptr) > made; }, 5s)) << "backups are named to the second";
  scheduleTimings t;
  t.look = 50ms;
  t.quiet = std::chrono::hours(1);
  t.earlyAfter = 1;
  std::atomic<bool> busy{true};
  std::thread shop([&] {
    while (busy) {
      ++l.front->nReq;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto task = spawn(backupsWhileRunning(l, nullptr, t));
  EXPECT_TRUE(waitLog("Sauvegarde avancée : le journal a grandi de ")) << log();
  EXPECT_TRUE(testutil::waitFor([&] {
    auto n = newestBackup(cfg);
    return n && n->path != first->path;
  }, 60s)) << log();
  l.stopping = true;
  busy = false;
  shop.join();
  EXPECT_EQ(task.wait_for(30s), std::future_status::ready);
  run(stopDB(l));
}

// A shop with no medium is told, in the log, once a day: not at every look.
TEST_F(BackupsJournal, AShopWithNoMediumIsToldOnceADay) {
  config none = cfg;
  none.supports = medium.path() + "/sans-dossier";  // a medium without "POS Tavelo"
  fs::create_directories(none.supports);
  launcher& copier = newLauncher(none);
  std::atomic<int> looks{0};
  journalCopyTimings t;
  t.look = 20ms;
  t.looks = &looks;
  auto task = spawn(journalCopyWhileRunning(copier, t));
  ASSERT_TRUE(testutil::waitFor([&] { return looks.load() >= 10; }, 60s));
  const std::string told = "Sauvegardes : aucune copie hors de cet ordinateur : branchez une clé USB";
  EXPECT_EQ(logCount(told), 1) << log();
  copier.stopping = true;
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);

  // A day later (shortened), again.
  launcher& later = newLauncher(none);
  t.noMediumEvery = 100ms;
  looks = 0;
  auto again = spawn(journalCopyWhileRunning(later, t));
  ASSERT_TRUE(testutil::waitFor([&] { return logCount(told) >= 3; }, 60s)) << log();
  later.stopping = true;
  EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
}

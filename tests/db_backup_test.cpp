// Backups of the database: the rotation over names at chosen dates; with Debian's real MariaDB, a
// backup that restores into a fresh server, a full disk, a dump that hangs past the limit, and a
// backup folder that is not a folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "db/backup.hpp"
#include "db/client.hpp"
#include "fixtures/db/harness.hpp"
#include "sys/net.hpp"

using namespace bureau;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

localTime at(int y, unsigned m, unsigned d, int h = 12, int mi = 0, int s = 0) {
  return chr::local_days(chr::year(y) / m / d) + chr::hours(h) + chr::minutes(mi) + chr::seconds(s);
}

// Backups at 12:00 on `n` consecutive days from y-m-d.
std::vector<std::string> daily(int y, unsigned m, unsigned d, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(backupName(chr::local_days(chr::year(y) / m / d) + chr::days(i) + chr::hours(12)));
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The files of a folder, names only, sorted.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return sorted(out);
}

int sh(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

TEST(BackupRotation, KeepsDailyWeeklyAndMonthlyBackups) {
  struct row {
    const char* what;
    std::vector<std::string> names;
    localTime now;
    std::vector<std::string> deleted;
  };
  std::vector<std::string> tenDays = daily(2026, 3, 2, 10);  // Monday 2 to Wednesday 11 March 2026
  // A backup made before a database upgrade, the newest of all: counted, it would take the daily
  // place of the 11th's.
  std::vector<std::string> tenDaysAndTagged = tenDays;
  tenDaysAndTagged.push_back("vendix-20260311-123000-avant-mise-a-jour.sql.gz");
  std::vector<std::string> year;  // one backup a day for a whole year
  for (int i = 0; i < 366; ++i) year.push_back(backupName(chr::local_days(chr::year(2025) / 1 / 1) + chr::days(i) + chr::hours(18)));
  const std::vector<row> rows = {
      {"nothing", {}, at(2026, 3, 1), {}},
      {"one backup", {"vendix-20260301-090000.sql.gz"}, at(2026, 3, 1), {}},
      // Same day twice: the latest of the day is the daily one, the first is also the first of
      // its week and month: both stay, a third in between goes.
      {"same day three times",
       {"vendix-20260304-090000.sql.gz", "vendix-20260304-120000.sql.gz", "vendix-20260304-180000.sql.gz"},
       at(2026, 3, 4, 19),
       {"vendix-20260304-120000.sql.gz"}},
      // Ten days from a Monday: the last seven days stay, the first of each of the two weeks and
      // the first of the month (2 March, also the first of its week) stay: the 3rd and 4th go.
      {"ten consecutive days", tenDays, at(2026, 3, 11, 13), {tenDays[1], tenDays[2]}},
      {"a tagged backup is neither counted nor removed", tenDaysAndTagged, at(2026, 3, 11, 13),
       {tenDays[1], tenDays[2]}},
      // Ten Mondays: the latest seven stay as daily ones; of the three before, the first of
      // January stays as the first of its month, the next two go.
      {"ten Mondays",
       {"vendix-20260105-120000.sql.gz", "vendix-20260112-120000.sql.gz", "vendix-20260119-120000.sql.gz",
        "vendix-20260126-120000.sql.gz", "vendix-20260202-120000.sql.gz", "vendix-20260209-120000.sql.gz",
        "vendix-20260216-120000.sql.gz", "vendix-20260223-120000.sql.gz", "vendix-20260302-120000.sql.gz",
        "vendix-20260309-120000.sql.gz"},
       at(2026, 3, 9, 13),
       {"vendix-20260112-120000.sql.gz", "vendix-20260119-120000.sql.gz"}},
      // ISO weeks across the new year: Monday 29 December 2025 to Sunday 4 January 2026 is one
      // week, whose first backup is the 30th; the 1st stays as the first of January; the 31st and
      // the 2nd go. The latest seven days and the first of the other weeks stay.
      {"weeks across the new year",
       {"vendix-20251228-120000.sql.gz", "vendix-20251230-120000.sql.gz", "vendix-20251231-120000.sql.gz",
        "vendix-20260101-120000.sql.gz", "vendix-20260102-120000.sql.gz", "vendix-20260110-120000.sql.gz",
        "vendix-20260111-120000.sql.gz", "vendix-20260112-120000.sql.gz", "vendix-20260113-120000.sql.gz",
        "vendix-20260114-120000.sql.gz", "vendix-20260115-120000.sql.gz", "vendix-20260116-120000.sql.gz"},
       at(2026, 1, 16, 13),
       {"vendix-20251231-120000.sql.gz", "vendix-20260102-120000.sql.gz"}},
      // A year of daily backups: the latest 7 days, the first of the latest 4 ISO weeks, the first
      // of the latest 12 months stay; the rest goes.
      {"a year of daily backups", year, at(2026, 1, 1, 19), {}},
      // A backup dated after now (the clock was set back since) is not judged; the newest one
      // before now stays even when it is the oldest of all.
      {"clock set back",
       {"vendix-20260301-120000.sql.gz", "vendix-20270301-120000.sql.gz", "vendix-20270302-120000.sql.gz"},
       at(2026, 3, 1, 13),
       {}},
      // Other names are never touched.
      {"other files",
       {"vendix-20260301-120000.sql.gz", "vendix-20260301-120000.sql.gz.sha256", "notes.txt",
        "vendix-20260301-130000.sql.gz.tmp-abc", "vendix-20261301-120000.sql.gz", "vendix-20260301-1200.sql.gz",
        "autre-20260301-120000.sql.gz"},
       at(2026, 3, 2),
       {}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> expected = r.deleted;
    if (std::string(r.what) == "a year of daily backups") {
      // Kept: 26 December to 1 January (7 days), the Mondays of the latest four ISO weeks (8, 15,
      // 22 and 29 December 2025, the last one a daily one too), the first of each month from
      // February 2025 to January 2026 (the last one a daily one too).
      std::set<std::string> keep;
      for (int d = 26; d <= 31; ++d) keep.insert(backupName(at(2025, 12, static_cast<unsigned>(d), 18)));
      keep.insert(backupName(at(2026, 1, 1, 18)));
      for (unsigned d : {8u, 15u, 22u, 29u}) keep.insert(backupName(at(2025, 12, d, 18)));
      for (unsigned m = 2; m <= 12; ++m) keep.insert(backupName(at(2025, m, 1, 18)));
      keep.insert(backupName(at(2026, 1, 1, 18)));
      for (const auto& n : year)
        if (!keep.contains(n)) expected.push_back(n);
      EXPECT_EQ(year.size() - expected.size(), 21u) << "7 daily, 3 more weekly, 11 more monthly";
    }
    EXPECT_EQ(sorted(rotation(r.names, r.now)), sorted(expected)) << r.what;
  }
}

TEST(BackupRotation, NamesFollowTheLocalDateAndTime) {
  EXPECT_EQ(backupName(at(2026, 1, 9, 7, 5, 3)), "vendix-20260109-070503.sql.gz");
  EXPECT_EQ(backupName(at(2026, 12, 31, 23, 59, 59)), "vendix-20261231-235959.sql.gz");
  EXPECT_EQ(backupName(at(2026, 1, 9, 7, 5, 3), "avant-mise-a-jour"), "vendix-20260109-070503-avant-mise-a-jour.sql.gz");
}

namespace {

class DbBackup : public dbtest::harness {
protected:
  std::string backupDir() const { return cfg.backupDir(); }
  // The backups (.sql.gz) of the folder.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& n : filesIn(backupDir()))
      if (n.ends_with(".sql.gz")) out.push_back(n);
    return out;
  }
  // Starts a server of the launcher's own on `c` and fills `vendix.ventes` with `rows` rows
  // through one multi-row INSERT.
  launcher& shopWithSales(const config& c, int rows) {
    launcher& l = newLauncher(c);
    auto started = run(startDB(l, dbtest::quick()));
    EXPECT_TRUE(started) << started.error().text();
    std::string insert = "CREATE TABLE vendix.ventes (id INT PRIMARY KEY, article VARCHAR(40), prix DECIMAL(10,2));"
                         "INSERT INTO vendix.ventes VALUES ";
    for (int i = 1; i <= rows; ++i)
      insert += fmt::format("{}({},'article {}',{}.{:02})", i > 1 ? "," : "", i, i, i % 97, i % 100);
    auto made = run(sql(c, "vendix", l.sec->app, insert));
    EXPECT_TRUE(made.err) << made.out;
    return l;
  }
  std::string restoreCount(const config& c, launcher& l, const std::string& statements) {
    return run(sql(c, "root", l.sec->root, statements)).out;
  }
  static constexpr const char* summary = "SELECT COUNT(*), SUM(prix), MAX(article) FROM vendix.ventes";
};

}  // namespace

TEST_F(DbBackup, ABackupRestoresIntoAFreshServerAndAFullDiskLeavesTheOlderOnes) {
  launcher& l = shopWithSales(cfg, 3000);
  const std::string expected = restoreCount(cfg, l, summary);
  ASSERT_EQ(expected.substr(0, 5), "3000\t");
  // What a launcher killed during a backup left behind is cleared by the next one.
  ASSERT_TRUE(sys::makeDirs(backupDir(), 0700));
  testutil::writeText(backupDir() + "/vendix-20260101-120000.sql.tmp-abcdef", "-- partiel\n");

  run(backupAtStop(l));
  ASSERT_EQ(backups().size(), 1u) << log();
  const std::string name = backups()[0];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(vendix-\d{8}-\d{6}\.sql\.gz)"))) << name;
  EXPECT_EQ(filesIn(backupDir()), (std::vector<std::string>{name, name + ".journal", name + ".sha256"}));
  // Where it stands in the server's journal: the file and position that mariadb-dump saw.
  EXPECT_TRUE(std::regex_match(testutil::readText(backupDir() + "/" + name + ".journal"),
                               std::regex(R"(identite [0-9a-f]{16}\nfichier vendix-journal\.\d{6}\nposition \d+\n)")))
      << testutil::readText(backupDir() + "/" + name + ".journal");
  EXPECT_EQ(testutil::fileMode(backupDir() + "/" + name + ".journal"), 0600);
  EXPECT_EQ(testutil::fileMode(backupDir()), 0700);
  EXPECT_EQ(testutil::fileMode(backupDir() + "/" + name), 0600);
  EXPECT_EQ(testutil::fileMode(backupDir() + "/" + name + ".sha256"), 0600);
  EXPECT_TRUE(std::regex_search(log(), std::regex("Sauvegarde de la base : donnees/sauvegardes/" + name +
                                                  R"( \(\d+ Ko, [0-9.]+m?s\)\n)")))
      << log();
  EXPECT_EQ(optionFiles(), 0);
  EXPECT_EQ(log().find(l.sec->root), std::string::npos) << "no password in the log";
  // The checksum file is sha256sum's own.
  EXPECT_TRUE(std::regex_match(testutil::readText(backupDir() + "/" + name + ".sha256"),
                               std::regex("[0-9a-f]{64}  " + name + "\n")));
  EXPECT_EQ(sh("cd '" + backupDir() + "' && sha256sum --quiet -c '" + name + ".sha256'"), 0);

  // Unpacked and restored into a fresh server of another installation, it gives the same rows.
  const std::string sqlFile = dir / "restauration.sql";
  ASSERT_EQ(sh("gunzip -c '" + backupDir() + "/" + name + "' > '" + sqlFile + "'"), 0);
  EXPECT_THAT(testutil::readText(sqlFile), HasSubstr("CREATE DATABASE /*!32312 IF NOT EXISTS*/ `vendix`"));
  config other = cfg;
  {
    const std::string root = dir / "autre";
    fs::create_directories(root);
    testutil::writeText(root + "/pos-tavelo.ini", "PORT_BD=" + std::to_string(testutil::freePort()) + "\n");
    other = loadConfig(root);
    for (const auto& d : {other.data, other.logs, other.secretDir()}) ASSERT_TRUE(sys::makeDirs(d, 0700));
  }
  launcher& fresh = newLauncher(other);
  auto started = run(startDB(fresh, dbtest::quick()));
  ASSERT_TRUE(started) << started.error().text();
  auto restored = run(sql(other, "root", fresh.sec->root, "SOURCE " + sqlFile, 120s));
  ASSERT_TRUE(restored.err) << restored.out;
  EXPECT_EQ(restoreCount(other, fresh, summary), expected);
  fresh.stopping = true;
  run(stopDB(fresh, dbtest::quick()));

  // A full disk: the backup fails, nothing of it is left, the older backup stays.
  testutil::smallDisk disk(backupDir(), 8 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  fs::copy_file(dir / "restauration.sql", backupDir() + "/vendix-20260101-120000.sql.gz");
  disk.fillUpTo(16 * 1024);
  const auto before = filesIn(backupDir());
  run(backupAtStop(l));
  EXPECT_TRUE(std::regex_search(log(), std::regex("Sauvegarde de la base impossible : [^\n]*\n"))) << log();
  EXPECT_EQ(filesIn(backupDir()), before);
  EXPECT_EQ(optionFiles(), 0);
  disk.unmount();
  l.stopping = true;
  run(stopDB(l, dbtest::quick()));
}

TEST_F(DbBackup, ADumpThatHangsIsKilledAtTheLimitAndLeavesNothing) {
  config hung = cfg;
  // A copy of its own: its processes, and those of the second copy it starts, are this test's.
  hung.dump = testutil::programCopy(dbtest::fixture("hung-dump"), dir.path());
  launcher& l = newLauncher(hung);
  auto started = run(startDB(l, dbtest::quick()));
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(sys::makeDirs(backupDir(), 0700));
  const std::string old = "vendix-20260101-120000.sql.gz";
  testutil::writeText(backupDir() + "/" + old, "ancienne");
  testutil::writeText(backupDir() + "/" + old + ".sha256", "somme");

  const auto t0 = chr::steady_clock::now();
  run(backupAtStop(l, backupTimings{1500ms}));
  const auto took = chr::steady_clock::now() - t0;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 15s) << "the dump is killed at the limit";
  EXPECT_TRUE(logHas("Sauvegarde de la base impossible : mariadb-dump n'a pas fini en 1.5s : arrêté, fichiers partiels retirés\n"))
      << log();
  EXPECT_EQ(filesIn(backupDir()), (std::vector<std::string>{old, old + ".sha256"}));
  EXPECT_EQ(testutil::readText(backupDir() + "/" + old), "ancienne");
  EXPECT_EQ(optionFiles(), 0);
  EXPECT_TRUE(testutil::waitFor([&] { return testutil::processesNaming(hung.dump).empty(); }, 10s))
      << "the dump's own children are killed too";
  l.stopping = true;
  run(stopDB(l, dbtest::quick()));
}

TEST_F(DbBackup, ABackupFolderThatIsNoFolderIsRefusedPlainly) {
  const std::string elsewhere = dir / "ailleurs";
  fs::create_directories(elsewhere);
  struct row {
    const char* what;
    std::function<void()> make;
    std::string said;
  };
  const std::vector<row> rows = {
      {"a symbolic link", [&] { fs::create_directory_symlink(elsewhere, backupDir()); },
       "donnees/sauvegardes est un lien symbolique, pas un dossier : aucune sauvegarde n'y est écrite"},
      {"a file", [&] { testutil::writeText(backupDir(), "fichier"); }, "donnees/sauvegardes n'est pas un dossier"},
  };
  for (const auto& r : rows) {
    fs::remove_all(backupDir());
    r.make();
    auto made = run(makeBackup(cfg, "mot-de-passe"));
    ASSERT_FALSE(made) << r.what;
    EXPECT_EQ(made.error().text(), r.said) << r.what;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << r.what;
    EXPECT_EQ(optionFiles(), 0) << r.what;
  }
  fs::remove_all(backupDir());
}

TEST_F(DbBackup, AReusedServerOrADeadOneIsNotSaved) {
  launcher& first = newLauncher();
  auto started = run(startDB(first, dbtest::quick()));
  ASSERT_TRUE(started) << started.error().text();
  // A second launch of the folder reuses the running server: not its to save.
  launcher& second = newLauncher();
  started = run(startDB(second, dbtest::quick()));
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_FALSE(own(second));
  run(backupAtStop(second));
  EXPECT_TRUE(logHas("Sauvegarde de la base non faite : le serveur MariaDB en marche n'a pas été démarré par le lanceur\n"))
      << log();

  // The launcher's own server, dead when the stop comes.
  first.stopping = true;
  second.stopping = true;
  auto proc = server(first);
  proc->kill();
  ASSERT_TRUE(testutil::waitFor([&] { return proc->exited() && !run(sys::portOpen(port)); }, 30s));
  run(backupAtStop(first));
  EXPECT_TRUE(logHas("Sauvegarde de la base non faite : MariaDB ne répond pas\n")) << log();
  EXPECT_FALSE(fs::exists(backupDir()) && !fs::is_empty(backupDir()));
}


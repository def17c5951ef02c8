// The backups beyond the data folder: copies to the media a shop opted in (whole or not at all,
// checked against the checksum, rotated there too), the follow-up file behind the report's block,
// and the backups made while the launcher runs, with Debian's real MariaDB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "backups/followup.hpp"
#include "backups/offsite.hpp"
#include "backups/schedule.hpp"
#include "db/backup.hpp"
#include "db/client.hpp"
#include "fixtures/db/harness.hpp"
#include "web/dispatch.hpp"

using namespace bureau;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

int sh(const std::string& command) { return std::system(command.c_str()); }

// Today's local date at `h`:`m`, `daysBack` days ago.
localTime localAt(int daysBack, int h, int m) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  auto day = chr::local_days(chr::year(tm.tm_year + 1900) / static_cast<unsigned>(tm.tm_mon + 1) /
                             static_cast<unsigned>(tm.tm_mday));
  return day - chr::days(daysBack) + chr::hours(h) + chr::minutes(m);
}

// A backup of the backups' form in `dir`, `bytes` of noise, with sha256sum's checksum beside it.
std::string fakeBackup(const std::string& dir, const std::string& name, int kib = 300) {
  fs::create_directories(dir);
  const std::string path = dir + "/" + name;
  EXPECT_EQ(sh(fmt::format("head -c {}K /dev/urandom > '{}' && cd '{}' && sha256sum '{}' > '{}.sha256'", kib, path, dir,
                           name, name)),
            0);
  return path;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(BackupCopy, GoesWholeToOptedInMediaOnlyAndKeepsTheirRotation) {
  testutil::tempDir dir;
  // Three media: one opted in, one without the folder, one whose "POS Tavelo" is a link.
  const std::string a = dir / "CLE", b = dir / "DISQUE", c = dir / "PIEGE";
  fs::create_directories(a + "/POS Tavelo");
  fs::create_directories(b);
  fs::create_directories(c);
  fs::create_directory_symlink(b, c + "/POS Tavelo");
  config cfg;
  cfg.supports = a + ":" + b + ":" + c;
  ASSERT_EQ(optedInFolders(cfg), std::vector<std::string>{a + "/POS Tavelo"});

  const std::string medium = a + "/POS Tavelo";
  // On the medium already: three backups of yesterday, and what a pulled medium left.
  const std::string early = backupName(localAt(1, 8, 0)), middle = backupName(localAt(1, 9, 0)),
                    late = backupName(localAt(1, 18, 0));
  for (const auto& n : {early, middle, late}) fakeBackup(medium, n, 4);
  testutil::writeText(medium + "/" + late + ".tmp-abcdef", "partiel");

  const std::string name = backupName(localAt(0, 0, 1));
  const std::string backup = fakeBackup(dir / "sauvegardes", name);
  auto copied = copyInto(medium, backup);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*copied, medium + "/" + name);
  EXPECT_EQ(sh("cmp -s '" + backup + "' '" + *copied + "'"), 0);
  EXPECT_EQ(sh("cd '" + medium + "' && sha256sum --quiet -c '" + name + ".sha256'"), 0);
  // Yesterday keeps its latest and the first of its week and month: the one in between goes, its
  // checksum with it; the leftover too.
  EXPECT_EQ(namesIn(medium), (std::vector<std::string>{early, early + ".sha256", late, late + ".sha256", name,
                                                        name + ".sha256"}));
  EXPECT_TRUE(fs::is_empty(b));

  // A backup that no longer matches its checksum is not copied, and nothing is left of it.
  const std::string other = backupName(localAt(0, 0, 2));
  const std::string damaged = fakeBackup(dir / "sauvegardes", other);
  ASSERT_EQ(sh("printf 'X' | dd of='" + damaged + "' bs=1 seek=100 conv=notrunc status=none"), 0);
  auto refused = copyInto(medium, damaged);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr(other + " ne correspond plus à sa somme de contrôle : non copiée"));
  EXPECT_EQ(namesIn(medium).size(), 6u);

  // A full medium: an error that says so, no half file under any name.
  testutil::smallDisk full(dir / "PLEINE", 1024 * 1024);
  if (!full.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  fs::create_directories(dir / "PLEINE/POS Tavelo");
  const std::string big = fakeBackup(dir / "sauvegardes", backupName(localAt(0, 0, 3)), 2048);
  auto noRoom = copyInto(dir / "PLEINE/POS Tavelo", big);
  ASSERT_FALSE(noRoom);
  EXPECT_THAT(noRoom.error().text(), HasSubstr("No space left on device"));
  EXPECT_TRUE(fs::is_empty(dir / "PLEINE/POS Tavelo"));
}

TEST(BackupFollowUp, KeepsTheLastVerificationAndCopyForTheReport) {
  testutil::tempDir dir;
  config cfg;
  cfg.data = dir / "donnees";
  fs::create_directories(cfg.backupDir());
  EXPECT_THAT(backupsSection(cfg), HasSubstr("\nDernière      : aucune dans " + cfg.backupDir() +
                                             "\nVérification  : aucune\nCopie         : aucune\n"));

  const std::string older = fakeBackup(cfg.backupDir(), backupName(localAt(2, 12, 0)));
  const std::string newer = fakeBackup(cfg.backupDir(), backupName(localAt(1, 12, 0)));
  testutil::writeText(cfg.backupDir() + "/" + backupName(localAt(0, 12, 0)) + ".tmp-abcdef", "partiel");
  ASSERT_TRUE(newestBackup(cfg));
  EXPECT_EQ(newestBackup(cfg)->path, newer);

  ASSERT_TRUE(recordVerification(cfg, false, "x.sql.gz : tronquée\nsuite"));
  ASSERT_TRUE(recordCopy(cfg, true, "/media/CLE/POS Tavelo/x.sql.gz (300,0 Ko)"));
  ASSERT_TRUE(recordVerification(cfg, true, "x.sql.gz, 3 tables, 3000 lignes"));
  EXPECT_EQ(testutil::fileMode(cfg.backupDir() + "/suivi.txt"), 0600);
  const followUp f = readFollowUp(cfg);
  EXPECT_TRUE(f.verification.ok);
  EXPECT_EQ(f.verification.text, "x.sql.gz, 3 tables, 3000 lignes");
  EXPECT_EQ(f.copy.text, "/media/CLE/POS Tavelo/x.sql.gz (300,0 Ko)");
  const std::string block = backupsSection(cfg);
  EXPECT_THAT(block, HasSubstr("\nDernière      : "));
  EXPECT_THAT(block, HasSubstr(" — " + newer + " (300 Ko)\n"));
  EXPECT_THAT(block, ::testing::ContainsRegex("\nVérification  : [0-9/]+ [0-9:]+ — vérifiée : x.sql.gz, 3 tables, 3000 lignes\n"));
  EXPECT_THAT(block, HasSubstr(" — copiée : /media/CLE/POS Tavelo/x.sql.gz (300,0 Ko)\n"
                               "Chiffrement   : copies non chiffrées, sans la clé de l'application : lanceur --code-de-secours\n"));
  // What a restore set aside is listed with its size, until removed.
  const std::string aside = cfg.data + "/mysql-avant-restauration-20270105-031244";
  testutil::writeText(aside + "/vendix/ventes.ibd", std::string(3000, 'x'));
  testutil::writeText(aside + ".bd.dat", "KSF1:x\n");
  EXPECT_THAT(backupsSection(cfg), HasSubstr("Mis de côté   : " + aside + " (3 Ko) — à supprimer une fois la caisse vérifiée\n"
                                             "Mis de côté   : " + aside + ".bd.dat (1 Ko) — "));

  // A damaged follow-up file loses the record, never the report.
  testutil::writeText(cfg.backupDir() + "/suivi.txt", "verification abc 1 x\ncopie 12 7 y\n\0\n");
  EXPECT_THAT(backupsSection(cfg), HasSubstr("Vérification  : aucune\nCopie         : aucune\n"));
}

// A verification on demand in a folder that never made a backup is recorded all the same.
TEST(BackupFollowUp, AFolderWithoutBackupsYetRecordsItsVerification) {
  testutil::tempDir dir;
  config cfg;
  cfg.data = dir / "donnees";
  ASSERT_TRUE(recordVerification(cfg, true, "x.sql.gz, 1 table, 3 lignes"));
  EXPECT_EQ(testutil::fileMode(cfg.backupDir()), 0700);
  EXPECT_EQ(readFollowUp(cfg).verification.text, "x.sql.gz, 1 table, 3 lignes");
}

TEST(BackupSchedule, DueWhenNeverDoneTooOldOrInTheFuture) {
  struct row {
    std::optional<chr::nanoseconds> age;
    bool due;
  } rows[] = {{std::nullopt, true}, {23h, false}, {24h, true}, {30 * 24h, true}, {-1h, true}, {0s, false}};
  for (const auto& r : rows) EXPECT_EQ(due(r.age, 24h), r.due) << (r.age ? r.age->count() : -1);
}

class BackupWhileRunning : public dbtest::harness {};

TEST_F(BackupWhileRunning, AQuietShopGetsItsDailyBackupCopiedThenVerified) {
  const std::string medium = dir / "CLE";
  fs::create_directories(medium + "/POS Tavelo");
  cfg.supports = medium;
  launcher& l = newLauncher(cfg);
  auto started = run(startDB(l, dbtest::quick()));
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(run(sql(cfg, "vendix", l.sec->app, "CREATE TABLE vendix.ventes (id INT); INSERT INTO vendix.ventes VALUES (1),(2)")).err);

  std::vector<std::string> verified;
  std::mutex mu;
  backupVerifier verify = [&](const config&, std::string backup) -> boost::asio::awaitable<void> {
    std::lock_guard lock(mu);
    verified.push_back(std::move(backup));
    co_return;
  };
  scheduleTimings t;
  t.look = 50ms;
  // Counted in looks: a shop thread that a loaded machine holds back for less than this is still
  // at work.
  t.quiet = 1s;
  t.looks = sys::newTaskCount();
  const auto& looks = *t.looks;
  // A shop at work: a request every 10 ms for three seconds, three times the quiet time. The
  // schedule looks meanwhile, and makes no backup.
  std::thread shop([&] {
    for (int i = 0; i < 300; ++i) {
      ++l.front->nReq;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto task = spawn(backupsWhileRunning(l, verify, t));
  shop.join();
  EXPECT_GE(looks.load(), 3) << "the schedule looked while the shop was at work";
  EXPECT_FALSE(newestBackup(cfg)) << "a backup while requests came";

  // Quiet: the backup, its copy, then (at a later look) the weekly verification of it; and no
  // second backup within the day.
  ASSERT_TRUE(testutil::waitFor([&] {
    std::lock_guard lock(mu);
    return !verified.empty();
  }, 120s)) << log();
  auto made = newestBackup(cfg);
  ASSERT_TRUE(made);
  EXPECT_EQ(verified.front(), made->path);
  const std::string name = fs::path(made->path).filename();
  EXPECT_THAT(log(), HasSubstr("Sauvegarde quotidienne de la base : donnees/sauvegardes/" + name + " ("));
  EXPECT_THAT(log(), HasSubstr("Sauvegarde copiée sur un support : " + medium + "/POS Tavelo/" + name + " ("));
  EXPECT_EQ(sh("cmp -s '" + made->path + "' '" + medium + "/POS Tavelo/" + name + "'"), 0);
  EXPECT_EQ(testutil::count(log(), "Sauvegarde quotidienne de la base : "), 1);

  l.stopping = true;
  EXPECT_EQ(task.wait_for(30s), std::future_status::ready);
  run(stopDB(l, dbtest::quick()));
}

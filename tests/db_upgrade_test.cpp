// Upgrades of the database folder at start: the versions as MariaDB writes them and their
// comparison; with Debian's real MariaDB, a folder recorded by an older server (or recording
// nothing) saved then upgraded, the same version left alone, a newer or unreadable record refused
// with nothing written, and a failed backup, a failed upgrade and one that hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <tuple>

#include "db/backup.hpp"
#include "db/client.hpp"
#include "db/db.hpp"
#include "db/myini.hpp"
#include "db/upgrade.hpp"
#include "fixtures/db/harness.hpp"
#include "sys/net.hpp"

using namespace bureau;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs without any server: three tables feed parseDBVersion, serverVersionIn and upgradeNeeded in
// turn, so a failure here points at text handling and not at MariaDB itself.
TEST(DbVersion, ReadsVersionsAndComparesThemByMajorAndMinor) {
  using nums = std::tuple<int, int, int>;
  struct parsed {
    std::string text;
    // No value means the text must be refused as a whole; a partly read version does not count.
    std::optional<nums> want;
    // The version word as it was written, suffix included, without what follows it: a space, a
    // line end or a NUL.
    std::string word;
  };
  // A missing patch reads as 0, so "10.11" gives 10, 11, 0, while a missing minor or a fourth
  // number is refused. The last row does not fit in an int and must be refused, not wrapped. The
  // row with a NUL passes its length, 15 for 14 visible characters, because a plain literal would
  // end before the NUL.
  const std::vector<parsed> infos = {
      {"10.11.19-MariaDB", nums{10, 11, 19}, "10.11.19-MariaDB"},
      {"10.6.18-MariaDB\n", nums{10, 6, 18}, "10.6.18-MariaDB"},
      {std::string("10.5.8-MariaDB\0", 15), nums{10, 5, 8}, "10.5.8-MariaDB"},
      {"11.8.1-MariaDB-deb13 autre", nums{11, 8, 1}, "11.8.1-MariaDB-deb13"},
      {"10.11", nums{10, 11, 0}, "10.11"},
      {"", std::nullopt, ""},
      {"MariaDB", std::nullopt, ""},
      {"10", std::nullopt, ""},
      {"10.", std::nullopt, ""},
      {"10..11", std::nullopt, ""},
      {"10.x.1", std::nullopt, ""},
      {"10.11.19.4", std::nullopt, ""},
      {"-10.11.1", std::nullopt, ""},
      {"99999999999.1.0", std::nullopt, ""},
  };
  for (const auto& r : infos) {
    auto v = parseDBVersion(r.text);
    // Stops the test on a mismatch, which is what makes reading *r.want below valid: when v holds
    // a value, want does too.
    ASSERT_EQ(v.has_value(), r.want.has_value()) << "«" << r.text << "»";
    if (v) {
      EXPECT_EQ((nums{v->major, v->minor, v->patch}), *r.want) << r.text;
      EXPECT_EQ(v->text, r.word);
    }
  }

  // Here the version sits inside a line printed by the program. The path "/opt/Ver 2/mariadbd"
  // holds a "Ver " of its own, so the first one found is not necessarily the one that introduces
  // the version.
  const std::vector<parsed> outputs = {
      {"/usr/sbin/mariadbd  Ver 10.11.19-MariaDB-0+deb12u1 for debian-linux-gnu on x86_64 (Debian 12)\n",
       nums{10, 11, 19}, "10.11.19-MariaDB-0+deb12u1"},
      {"mariadbd  Ver 11.8.2-MariaDB-1 from Debian for debian-linux-gnu", nums{11, 8, 2}, "11.8.2-MariaDB-1"},
      {"/opt/Ver 2/mariadbd  Ver 10.6.18-MariaDB", nums{10, 6, 18}, "10.6.18-MariaDB"},
      {"usage: fake-mariadbd --defaults-file=F\n", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& r : outputs) {
    auto v = serverVersionIn(r.text);
    ASSERT_EQ(v.has_value(), r.want.has_value()) << r.text;
    if (v) {
      EXPECT_EQ((nums{v->major, v->minor, v->patch}), *r.want) << r.text;
      EXPECT_EQ(v->text, r.word);
    }
  }

  struct decided {
    const char* recorded;  // nullptr: no record
    const char* server;
    upgradeNeed want;
  };
  // Major decides first, then minor; the patch number plays no part. A folder without a record is
  // upgraded, since nothing shows that it matches the server, and one from a newer server is
  // refused: 11.0 against 10.11 already counts as newer.
  const std::vector<decided> decisions = {
      {"10.11.19-MariaDB", "10.11.19-MariaDB", upgradeNeed::none},
      {"10.11.6-MariaDB", "10.11.19-MariaDB", upgradeNeed::none},   // a patch release needs nothing
      {"10.11.19-MariaDB", "10.11.6-MariaDB", upgradeNeed::none},   // nor does a patch back
      {"10.6.18-MariaDB", "10.11.19-MariaDB", upgradeNeed::upgrade},
      {"10.11.19-MariaDB", "11.8.2-MariaDB", upgradeNeed::upgrade},
      {"10.11.19-MariaDB", "11.0.1-MariaDB", upgradeNeed::upgrade},  // a smaller minor of a newer major
      {nullptr, "10.11.19-MariaDB", upgradeNeed::upgrade},
      {"11.0.1-MariaDB", "10.11.19-MariaDB", upgradeNeed::refuse},
      {"10.11.19-MariaDB", "10.6.18-MariaDB", upgradeNeed::refuse},
      {"99.1.0-MariaDB", "10.11.19-MariaDB", upgradeNeed::refuse},
  };
  for (const auto& d : decisions) {
    std::optional<dbVersion> recorded;
    // A recorded text that failed to parse would also end up as "no record" and expect an upgrade,
    // so each text in the table has to be a valid version.
    if (d.recorded) recorded = parseDBVersion(d.recorded);
    EXPECT_EQ(upgradeNeeded(recorded, *parseDBVersion(d.server)), d.want)
        << (d.recorded ? d.recorded : "(none)") << " -> " << d.server;
  }
}

namespace {

// Fixture for complete starts on a real database. The installed server creates the folder, then
// record() rewrites only the version file, so the next startDB believes the folder is older, newer
// or unrecorded while its tables really are of the current version.
class DbUpgrade : public dbtest::harness {
protected:
  // The version is asked of the installed program, so the expected messages follow whatever
  // MariaDB the machine has. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    testutil::process version({"/usr/sbin/mariadbd", "--no-defaults", "--version"});
    ASSERT_EQ(version.wait(), 0);
    auto v = serverVersionIn(version.out());
    ASSERT_TRUE(v) << version.out();
    serverText = v->text;
  }

  // The first launch creates the database, with a table of sales; its server is then stopped.
  void createShop() {
    launcher& l = newLauncher();
    auto started = run(startDB(l, dbtest::quick()));
    ASSERT_TRUE(started) << started.error().text();
    // Written through the application's account; the value 7 is what the later checks look for in
    // the backup and in the upgraded database.
    auto made = run(sql(cfg, "vendix", l.sec->app, "CREATE TABLE vendix.ventes (id INT);INSERT INTO vendix.ventes VALUES (7)"));
    ASSERT_TRUE(made.err) << made.out;
    shutDown(l);
  }

  // Stops the launcher's own server as the shutdown does, and waits for its end.
  void shutDown(launcher& l) {
    // Taken before the stop, so that the wait below does not depend on what the launcher still
    // holds afterwards.
    auto proc = server(l);
    // Set before the stop: it marks the server's end as wanted, so that it is not taken for a
    // crash and followed by a restart.
    l.stopping = true;
    run(stopDB(l, dbtest::quick()));
    if (proc) {
      EXPECT_TRUE(testutil::waitFor([&] { return proc->exited(); }, 60s));
    }
  }

  // Without a value the file is removed, which is the "nothing recorded" case. The text is written
  // with no line end, and a later check compares the file with it exactly.
  void record(const std::optional<std::string>& version) {
    if (version) testutil::writeText(upgradeInfoFile(cfg), *version);
    else fs::remove(upgradeInfoFile(cfg));
  }
  std::optional<dbVersion> recorded() const { return parseDBVersion(testutil::readText(upgradeInfoFile(cfg))); }

  // The backups made before an upgrade.
  // Backups are named to the second: waits until the next row's cannot take this one's name.
  static void nextSecond() {
    // Whole seconds, compared strictly: called at any moment of second 12, it returns once the
    // clock shows 13.
    const std::time_t second = std::time(nullptr);
    ASSERT_TRUE(testutil::waitFor([&] { return std::time(nullptr) > second; }));
  }
  std::vector<std::string> upgradeBackups() const {
    std::vector<std::string> out;
    // With the error code, a backup folder that does not exist yet gives an empty list instead of
    // an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cfg.backupDir(), ec))
      if (std::regex_match(e.path().filename().string(), std::regex(R"(vendix-\d{8}-\d{6}-avant-mise-a-jour\.sql\.gz)")))
        out.push_back(e.path().filename().string());
    // Directory order is unspecified. The names differ only by date and time in fixed-width
    // digits, so sorting them puts the newest last, where callers take back().
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every file of the data folder but the logs, with its content.
  std::map<std::string, std::string> dataFiles() const {
    // Keyed by path, so comparing two maps detects a file added, removed or changed. Folders get a
    // fixed text, which makes even a new empty folder show.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(cfg.data)) {
      const std::string p = e.path().string();
      // A refused start may still write to its logs, and that must not count as a change to the
      // data.
      if (p.starts_with(cfg.logs)) continue;
      out[p] = e.is_regular_file() ? testutil::readText(p) : std::string("<dossier>");
    }
    return out;
  }

  // The installed server's full version word, suffix included, as the messages are expected to
  // show it.
  std::string serverText;
};

}  // namespace

TEST_F(DbUpgrade, OlderOrUnrecordedFolderIsSavedThenUpgradedTheSameVersionRunsNothing) {
  createShop();
  // The creation records the server's version: later starts know it.
  auto created = recorded();
  ASSERT_TRUE(created);
  const auto server = *parseDBVersion(serverText);
  // Major and minor are enough here, being the numbers that decide whether a later start upgrades.
  EXPECT_EQ(std::pair(created->major, created->minor), std::pair(server.major, server.minor));

  // The same version: nothing run, nothing saved. The check is the whole cost on a common start.
  {
    const auto t0 = std::chrono::steady_clock::now();
    // Called directly first, to time the check apart from the server's start. The duration is
    // printed and not asserted, as it depends on the machine.
    auto plan = run(checkUpgrade(cfg, dbtest::quick()));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_FALSE(plan->needed);
    std::printf("version check on a start: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    launcher& l = newLauncher();
    auto started = run(startDB(l, dbtest::quick()));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_FALSE(logHas("mise à jour")) << log();
    // Not even the folder is there, so the backups counted below all come from the upgrades.
    EXPECT_FALSE(fs::exists(cfg.backupDir()));
    shutDown(l);
  }

  struct row {
    std::optional<std::string> recorded;
    // What the log must show as the old version; a missing record has its own wording.
    std::string shown;
  };
  const std::vector<row> rows = {
      {"10.6.18-MariaDB", "10.6.18-MariaDB"},
      {std::nullopt, "(version non enregistrée)"},
  };
  // Backups of earlier rows stay in the folder, so the expected count grows: 1 after the first
  // row, 2 after the second.
  std::size_t saved = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.shown);
    record(r.recorded);
    launcher& l = newLauncher();
    const auto t0 = std::chrono::steady_clock::now();
    auto started = run(startDB(l, dbtest::quick()));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(started) << started.error().text();
    std::printf("start with an upgrade from %s: %lld ms\n", r.shown.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    EXPECT_TRUE(logHas("Base mise à jour de MariaDB " + r.shown + " vers " + serverText + "\n")) << log();
    auto now = recorded();
    ASSERT_TRUE(now);
    // All three numbers this time: the upgrade must have replaced the record with the running
    // server's version, or the next start would upgrade again.
    EXPECT_EQ(std::tuple(now->major, now->minor, now->patch), std::tuple(server.major, server.minor, server.patch));
    // A new backup made just before, whole by its checksum, holding the sales.
    auto backups = upgradeBackups();
    ASSERT_EQ(backups.size(), ++saved) << log();
    const std::string name = backups.back();
    EXPECT_TRUE(logHas("Sauvegarde avant la mise à jour de MariaDB : sauvegardes/" + name)) << log();
    // Run from inside the backup folder, because sha256sum looks up relative names in a checksum
    // file from the current folder.
    EXPECT_EQ(std::system(("cd '" + cfg.backupDir() + "' && sha256sum --quiet -c '" + name + ".sha256'").c_str()), 0);
    const std::string dumped = dir / "sauvegarde.sql";
    ASSERT_EQ(std::system(("gunzip -c '" + cfg.backupDir() + "/" + name + "' > '" + dumped + "'").c_str()), 0);
    // The pattern allows white space, line breaks included, between VALUES and the row, so it does
    // not depend on how the dump is laid out.
    EXPECT_TRUE(std::regex_search(testutil::readText(dumped), std::regex(R"(INSERT INTO `ventes` VALUES\s*\(7\);)")));
    // The start goes on: the server answers the application.
    auto sales = run(sql(cfg, "vendix", l.sec->app, "SELECT id FROM vendix.ventes"));
    EXPECT_EQ(sales.out, "7");
    EXPECT_EQ(optionFiles(), 0);
    EXPECT_EQ(log().find(l.sec->root), std::string::npos) << "no password in the log";
    shutDown(l);
    // Comes after the row's backup is made, so the next row's gets a later name and sorts after
    // it.
    nextSecond();
  }
}

TEST_F(DbUpgrade, NewerOrUnreadableRecordIsRefusedWithNothingWritten) {
  createShop();
  const std::string recordFile = upgradeInfoFile(cfg);  // the one this machine's server wrote
  struct row {
    const char* what;
    std::function<void()> prepare;
    std::string says;
  };
  const std::vector<row> rows = {
      {"a newer version", [&] { record("99.1.0-MariaDB"); },
       "la base de données a été mise à jour par MariaDB 99.1.0-MariaDB, plus récent que le MariaDB de cet ordinateur (" +
           serverText + ")"},
      {"a record that cannot be read",
       [&] {
         // The file goes first, since a folder cannot take a name still in use. Reading a folder
         // as a file fails even for root, which removed permissions would not guarantee. This
         // differs from a missing record, which leads to an upgrade.
         fs::remove(recordFile);
         fs::create_directory(recordFile);
       },
       "impossible de lire la version de la base de données (" + recordFile + ") : "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.prepare();
    // Taken after prepare(), so the test's own change to the record is part of the expected state.
    const auto before = dataFiles();
    launcher& l = newLauncher();
    auto started = run(startDB(l, dbtest::quick()));
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().text().find(r.says), std::string::npos) << started.error().text();
    EXPECT_TRUE(started.error().text().ends_with("Rien n'a été modifié.")) << started.error().text();
    EXPECT_FALSE(server(l));
    EXPECT_FALSE(run(sys::portOpen(port)));
    EXPECT_EQ(dataFiles(), before);
    EXPECT_FALSE(fs::exists(cfg.backupDir()));
  }
}

TEST_F(DbUpgrade, FailedBackupOrUpgradeStopsTheStartAndLeavesTheRecordAlone) {
  createShop();
  struct row {
    const char* what;
    // Each row replaces at most one of the two programs and keeps the real other one, so the
    // failure can only come from the step under test.
    std::string dump, upgrade;
    std::string says;
    bool backupMade;
  };
  const std::vector<row> rows = {
      {"the backup fails", "/bin/false", cfg.upgrade, "la sauvegarde à faire avant a échoué : mariadb-dump : exit status 1",
       false},
      {"the upgrade fails", cfg.dump, "/bin/false", "a échoué : exit status 1. La sauvegarde faite juste avant est", true},
      {"the upgrade hangs", cfg.dump, dbtest::fixture("hung-upgrade"), "n'a pas fini en 1.5s : arrêtée. La sauvegarde",
       true},
  };
  std::size_t saved = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    record("10.6.18-MariaDB");
    // Only the programs differ in this copy. The folders are the same, so the helpers that read
    // cfg still look at the right files.
    config c = cfg;
    c.dump = r.dump;
    c.upgrade = r.upgrade;
    dbTimings t = dbtest::quick();
    // Shown as "1.5s" in the message expected from the row that hangs; /bin/false ends well before
    // it.
    t.upgradeLimit = 1500ms;
    launcher& l = newLauncher(c);
    const auto t0 = std::chrono::steady_clock::now();
    auto started = run(startDB(l, t));
    ASSERT_FALSE(started);
    const std::string text = started.error().text();
    EXPECT_NE(text.find("de MariaDB 10.6.18-MariaDB vers " + serverText), std::string::npos) << text;
    EXPECT_NE(text.find(r.says), std::string::npos) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s) << "bounded";
    // Goes 0, 1, 2 over the three rows: a failed dump must leave nothing under a backup's name,
    // while a failed upgrade keeps the backup made before it.
    EXPECT_EQ(upgradeBackups().size(), saved += r.backupMade ? 1 : 0);
    if (r.backupMade) {
      EXPECT_NE(text.find(upgradeBackups().back()), std::string::npos) << text;
    }
    // The old version must stay recorded: had the new one been written, the next start would find
    // nothing to do and skip the upgrade that failed.
    EXPECT_EQ(testutil::readText(upgradeInfoFile(cfg)), "10.6.18-MariaDB");
    EXPECT_FALSE(logHas("Base mise à jour"));
    // The server keeps running for the shutdown to stop in order; nothing with the password is left.
    EXPECT_TRUE(l.db->dbAlive);
    EXPECT_EQ(optionFiles(), 0);
    for (const auto& e : fs::directory_iterator(serverTmpDir(cfg)))
      EXPECT_FALSE(e.path().filename().string().starts_with("mysql_upgrade-")) << e.path();
    // The hung program's file went to the server's private folder, not the shared one.
    for (const std::string& shared : {std::string("/tmp"), std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp")})
      for (const auto& e : fs::directory_iterator(shared))
        EXPECT_FALSE(e.path().filename().string().starts_with("mysql_upgrade-essai-")) << e.path();
    shutDown(l);
    nextSecond();
  }
  // Checked once all rows are done: reporting the time limit is not enough, the hung program
  // itself must be gone.
  EXPECT_TRUE(testutil::processesNaming(dbtest::fixture("hung-upgrade")).empty());
}

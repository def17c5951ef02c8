// Verification of backups with Debian's real MariaDB: a backup of a shop with a few thousand rows
// of awkward data verifies with the right counts; damaged, truncated, foreign or unloadable files
// and a throw-away server that does not start or does not finish are "illisible" with their
// reason; the throw-away folder is gone afterwards in every case, and leftovers of a killed
// verification are cleared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "db/backup.hpp"
#include "db/client.hpp"
#include "db/verify.hpp"
#include "fixtures/db/harness.hpp"

using namespace bureau;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

int sh(const std::string& command) { return std::system(command.c_str()); }

// The statements that fill the shop: 3000 sales whose texts hold quotes, backslashes, line feeds,
// a NUL and NULLs, with binary photos; a second table, an empty one, a view, a trigger and a
// procedure and an event, as a shop's database has.
const char* const shopSQL =
    "CREATE TABLE vendix.ventes (id INT PRIMARY KEY, article VARCHAR(80), note TEXT, photo BLOB);"
    "INSERT INTO vendix.ventes SELECT seq, CONCAT('l''article \\\\ \"', seq, '\\');(', CHAR(0), ')'),"
    " IF(seq % 7 = 0, NULL, CONCAT('ligne', CHAR(10), 'suite -- /* ', seq)), UNHEX(SHA2(seq, 256)) FROM vendix.seq_1_to_3000;"
    "CREATE TABLE vendix.clients (id INT PRIMARY KEY, nom VARCHAR(40));"
    "INSERT INTO vendix.clients VALUES (1, 'Anne'), (2, 'D''Artagnan');"
    "CREATE TABLE vendix.vide (id INT);"
    "CREATE VIEW vendix.grosses AS SELECT id FROM vendix.ventes WHERE id > 2990;"
    "CREATE TRIGGER vendix.avant BEFORE INSERT ON vendix.clients FOR EACH ROW SET NEW.nom = CONCAT(NEW.nom, ';*/');"
    "CREATE PROCEDURE vendix.p() INSERT INTO vendix.vide VALUES (1),(2);"
    "CREATE EVENT vendix.menage ON SCHEDULE EVERY 1 DAY DO DELETE FROM vendix.vide";

class DbVerify : public dbtest::harness {
protected:
  // A backup of the shop above, made once by the fixture.
  std::string makeShopBackup() {
    launcher& l = newLauncher();
    auto started = run(startDB(l, dbtest::quick()));
    EXPECT_TRUE(started) << started.error().text();
    auto filled = run(sql(cfg, "root", l.sec->root, shopSQL));
    EXPECT_TRUE(filled.err) << filled.out;
    auto made = run(makeBackup(cfg, l.sec->root));
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->path : "";
  }
  // No throw-away folder, lock or socket folder left.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cfg.data))
      if (e.path().filename().string().starts_with("verification-")) out.push_back(e.path().string());
    for (const auto& e : fs::directory_iterator("/tmp"))
      if (e.path().filename().string().starts_with("postavelo-verif-")) out.push_back(e.path().string());
    return out;
  }
  std::string gunzip(const std::string& gz) {
    const std::string out = dir / "dump.sql";
    EXPECT_EQ(sh("gunzip -c '" + gz + "' > '" + out + "'"), 0);
    return testutil::readText(out);
  }
  // A gzip backup of `sqlText` (no checksum beside it).
  std::string gzipOf(const std::string& name, const std::string& sqlText) {
    const std::string plain = dir / name;
    testutil::writeText(plain, sqlText);
    EXPECT_EQ(sh("gzip -f '" + plain + "'"), 0);
    return plain + ".gz";
  }
};

}  // namespace

TEST_F(DbVerify, ABackupOfAShopVerifiesWithItsCountsAndLeavesNothing) {
  const std::string backup = makeShopBackup();
  ASSERT_FALSE(backup.empty());
  // What a killed verification left (its lock free) goes; a folder whose lock is held stays.
  const std::string old = cfg.data + "/verification-ancien", busy = cfg.data + "/verification-occupe";
  testutil::writeText(old + "/mysql/ibdata1", "x");
  testutil::writeText(old + ".verrou", "");
  testutil::writeText(busy + "/mysql/ibdata1", "x");
  sys::lockResult held = sys::lockFile(busy + ".verrou", "");
  ASSERT_TRUE(held.fd);

  auto v = run(verifyAndLog(cfg, backup));
  ASSERT_TRUE(v) << v.error().text();
  std::vector<std::pair<std::string, std::int64_t>> tables;
  for (const auto& t : v->tables) tables.emplace_back(t.table, t.rows);
  EXPECT_EQ(tables, (std::vector<std::pair<std::string, std::int64_t>>{{"clients", 2}, {"ventes", 3000}, {"vide", 0}}));
  EXPECT_EQ(v->rows, 3002);
  EXPECT_TRUE(v->checksumChecked);
  const std::string name = fs::path(backup).filename().string();
  EXPECT_TRUE(std::regex_search(log(), std::regex("Sauvegarde vérifiée : donnees/sauvegardes/" + name +
                                                  R"(, 3 tables, 3002 lignes, [0-9.hms]+\n)")))
      << log();
  std::printf("[ figure ] verification of a 3002-row backup (%lld bytes): %lld ms\n",
              static_cast<long long>(sys::fileSize(backup)),
              static_cast<long long>(chr::duration_cast<chr::milliseconds>(v->took).count()));

  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(old + ".verrou"));
  EXPECT_TRUE(fs::exists(busy + "/mysql/ibdata1"));
  sys::closeFd(*held.fd);
  fs::remove_all(busy);
  fs::remove(busy + ".verrou");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(optionFiles(), 0);
}

TEST_F(DbVerify, DamagedForeignOrUnloadableBackupsAreUnreadableWithTheirReason) {
  const std::string backup = makeShopBackup();
  ASSERT_FALSE(backup.empty());
  const std::string dumpText = gunzip(backup);
  ASSERT_THAT(dumpText, HasSubstr("-- Dump completed"));
  auto bytes = testutil::readText(backup);

  // One byte changed in the middle of the compressed data, the checksum kept beside it; then the
  // same file without its checksum, which only zlib can judge.
  std::string flipped = bytes;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  const std::string changed = dir / "change.sql.gz";
  testutil::writeText(changed, flipped);
  fs::copy_file(backup + ".sha256", changed + ".sha256");
  const std::string changedAlone = dir / "change-seul.sql.gz";
  testutil::writeText(changedAlone, flipped);
  const std::string truncated = dir / "tronque.sql.gz";
  testutil::writeText(truncated, bytes.substr(0, bytes.size() / 2));
  const std::string plain = dir / "clair.sql.gz";
  testutil::writeText(plain, dumpText);
  std::string other = std::regex_replace(dumpText, std::regex("`vendix`"), "`boutique`");
  const std::string foreign = gzipOf("boutique.sql", other);
  // A dump the reader accepts but whose rows the server does not all keep (a duplicate key
  // ignored), and one the server refuses.
  const std::string head = "CREATE DATABASE `vendix`;\nUSE `vendix`;\nCREATE TABLE `t` (`id` int PRIMARY KEY);\n";
  const std::string end = "-- Dump completed on 2026-12-18\n";
  const std::string fewer = gzipOf("moins.sql", head + "INSERT IGNORE INTO `t` VALUES (1),(1),(2);\n" + end);
  const std::string refused = gzipOf("refuse.sql", head + "INSERT INTO `t` VALUES (1,2);\n" + end);

  struct row {
    std::string file;
    std::string reason;
  };
  const row rows[] = {
      {changed, "la somme de contrôle SHA-256 ne correspond pas à change.sql.gz.sha256"},
      {changedAlone, "le fichier gzip est abîmé"},
      {truncated, "le fichier gzip est tronqué"},
      {plain, "ce n'est pas un fichier gzip"},
      {foreign, "c'est une sauvegarde de la base « boutique », pas de « vendix »"},
      {dir / "absente.sql.gz", "fichier introuvable"},
      {fewer, "la table « t » a 2 lignes après le chargement, la sauvegarde en écrit 3"},
      {refused, "le chargement de la sauvegarde échoue : exit status 1 : ERROR 1136 (21S01) at line 4: Column count"},
  };
  for (const auto& r : rows) {
    auto v = run(verifyAndLog(cfg, r.file));
    ASSERT_FALSE(v) << r.file << " verified";
    EXPECT_THAT(v.error().text(), HasSubstr(r.reason)) << r.file;
    // Files of the installation folder are named from it.
    EXPECT_TRUE(logHas("Sauvegarde illisible : " + fs::path(r.file).filename().string() + " : " + v.error().text() + "\n"))
        << log();
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << r.file;
  }
  EXPECT_EQ(optionFiles(), 0);
}

TEST_F(DbVerify, AThrowAwayServerThatDoesNotStartOrDoesNotFinishEndsTheVerification) {
  // A small valid backup: nothing of the shop is needed to reach the server's start.
  const std::string backup =
      gzipOf("petite.sql", "CREATE DATABASE `vendix`;\nUSE `vendix`;\nCREATE TABLE `t` (`id` int);\n"
                           "INSERT INTO `t` VALUES (1);\n-- Dump completed on 2026-12-18\n");
  struct row {
    const char* what;
    std::function<void(config&)> change;
    verifyTimings t;
    std::string reason;
  };
  verifyTimings shortLimit;
  shortLimit.limit = 3s;
  const row rows[] = {
      {"a server that ends at once", [](config& c) { c.mysqld = "/bin/false"; }, {},
       "le serveur de vérification s'est arrêté au démarrage (exit status 1)"},
      {"an installer that hangs",
       [&](config& c) { c.installDB = testutil::programCopy(dbtest::fixture("hung-install-db"), dir.path()); }, shortLimit,
       "la vérification n'a pas fini en 3s : abandonnée"},
      {"a server that never speaks", [](config& c) { c.mysqld = dbtest::fixture("fake-mariadbd"); }, shortLimit,
       "la vérification n'a pas fini en 3s : abandonnée"},
  };
  for (const auto& r : rows) {
    config c = cfg;
    r.change(c);
    const auto t0 = chr::steady_clock::now();
    auto v = run(verifyBackup(c, backup, r.t));
    ASSERT_FALSE(v) << r.what;
    EXPECT_THAT(v.error().text(), HasSubstr(r.reason)) << r.what;
    EXPECT_LT(chr::steady_clock::now() - t0, 60s) << r.what;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << r.what;
  }
}

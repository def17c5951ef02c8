// Restoring a backup through the real launcher (--restaurer): refused while the launcher runs and
// for files that are not a sound backup of the shop, with nothing changed; then sales made, a
// backup, more sales, the restore: the first sales are back, the later ones gone, the old database
// set aside with its passwords, and the launcher starts again on the restored database with the
// same passwords.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/config.hpp"
#include "db/client.hpp"
#include "secrets/secrets.hpp"
#include "support/testutil.hpp"

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

class LauncherRestore : public ::testing::Test {
protected:
  LauncherRestore() { inst.writeIni(); }

  // The launcher, ready; null (a failure of the test) when it did not come up.
  std::unique_ptr<process> ready() {
    std::string failure;
    auto proc = startReady(inst, &failure);
    EXPECT_TRUE(proc) << "the launcher did not come up\n" << failure << inst.log();
    return proc;
  }
  static void stop(process& proc) { EXPECT_EQ(stopInOrder(proc), 0); }
  // The launcher with --restaurer=file: its exit status and what it wrote.
  std::pair<int, std::string> restore(const std::string& file, std::vector<std::string> more = {}) {
    more.insert(more.begin(), "--restaurer=" + file);
    auto proc = startLanceur(inst, more);
    auto st = proc->wait(300s);
    EXPECT_TRUE(st.has_value()) << "the restore did not end";
    return {st.value_or(-1), proc->err()};
  }

  bureau::secrets stored() const {
    auto loaded = bureau::loadSecrets(bureau::loadConfig(inst.root()));
    EXPECT_TRUE(loaded && loaded->complete);
    return loaded ? loaded->sec : bureau::secrets{};
  }
  // Statements as the application's account on the running server.
  bureau::sqlResult sql(const std::string& statements) const {
    boost::asio::io_context io;
    const bureau::config c = bureau::loadConfig(inst.root());
    const std::string password = stored().app;
    auto f = boost::asio::co_spawn(io, bureau::sql(c, "vendix", password, statements), boost::asio::use_future);
    io.run();
    return f.get();
  }
  void sell(int from, int to) {
    auto r = sql(fmt::format("CREATE TABLE IF NOT EXISTS vendix.ventes (id INT PRIMARY KEY, article VARCHAR(40));"
                             "INSERT INTO vendix.ventes SELECT seq, CONCAT('article ''', seq) FROM vendix.seq_{}_to_{}",
                             from, to));
    EXPECT_TRUE(r.err) << r.out;
  }

  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& n : entries(inst.dir / "donnees/sauvegardes"))
      if (n.ends_with(".sql.gz")) out.push_back(inst.dir / "donnees/sauvegardes/" + n);
    return out;
  }
  // What nothing may change: the entries of donnees/ and of the database folder, and the marker.
  std::string picture() const {
    std::string p;
    for (const auto& n : entries(inst.dir / "donnees")) p += n + "\n";
    p += "--\n";
    for (const auto& n : entries(inst.dir / "donnees/mysql")) p += n + "\n";
    return p + readText(inst.dir / "donnees/mysql/postavelo-prete") + readText(inst.dir / "donnees/secret/bd.dat");
  }

  installation inst;
};

}  // namespace

TEST_F(LauncherRestore, ABackupComesBackInPlaceOfTheDatabaseWhichIsKeptAside) {
  // Sales, then the orderly stop's backup; more sales and a second backup.
  auto proc = ready();
  ASSERT_TRUE(proc);
  sell(1, 50);
  stop(*proc);
  const std::time_t firstMade = std::time(nullptr);
  ASSERT_EQ(backups().size(), 1u) << inst.log();
  const std::string first = backups()[0];
  // Backups are named to the second: the next one waits until the clock has left the second in
  // which the first was made.
  ASSERT_TRUE(waitFor([&] { return std::time(nullptr) > firstMade; }, 10s));
  proc = ready();
  ASSERT_TRUE(proc);
  sell(51, 80);
  const bureau::secrets before = stored();

  // While the launcher runs: refused, nothing touched.
  const std::string running = picture();
  auto [refusedStatus, refusedText] = restore(first);
  EXPECT_EQ(refusedStatus, 1);
  EXPECT_THAT(refusedText, HasSubstr("Restauration refusée : " + first + " : POS Tavelo est déjà lancé"));
  EXPECT_THAT(refusedText, HasSubstr("Rien n'a été modifié."));
  EXPECT_EQ(picture(), running);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM vendix.ventes").out, "80");
  // A verification on demand may run meanwhile: the latest backup, in a server of its own.
  auto verify = startLanceur(inst, {"--verifier-sauvegarde"});
  EXPECT_EQ(verify->wait(300s), 0) << verify->err();
  EXPECT_THAT(verify->err(), HasSubstr("Sauvegarde vérifiée : donnees/sauvegardes/" + fs::path(first).filename().string() +
                                       ", 1 table, 50 lignes, "));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM vendix.ventes").out, "80");
  stop(*proc);

  // Files that are not a sound backup of the shop: refused, nothing touched.
  const std::string bytes = readText(first);
  std::string flipped = bytes;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  writeText(inst.dir / "abimee.sql.gz", flipped);
  fs::copy_file(first + ".sha256", inst.dir / "abimee.sql.gz.sha256");
  writeText(inst.dir / "texte.sql.gz", "CREATE DATABASE `vendix`;\n");
  writeText(inst.dir / "autre.sql", "CREATE DATABASE `boutique`;\nUSE `boutique`;\n-- Dump completed\n");
  ASSERT_EQ(std::system(("gzip -f '" + inst.dir / "autre.sql" + "'").c_str()), 0);
  const std::string stopped = picture();
  const std::pair<std::string, std::string> bad[] = {
      {inst.dir / "abimee.sql.gz", "la somme de contrôle SHA-256 ne correspond pas"},
      {inst.dir / "texte.sql.gz", "ce n'est pas un fichier gzip"},
      {inst.dir / "autre.sql.gz", "c'est une sauvegarde de la base « boutique », pas de « vendix »"},
      {inst.dir / "absente.sql.gz", "fichier introuvable"},
  };
  auto damaged = startLanceur(inst, {"--verifier-sauvegarde=" + inst.dir / "abimee.sql.gz"});
  EXPECT_EQ(damaged->wait(300s), 1);
  EXPECT_THAT(damaged->err(), HasSubstr("Sauvegarde illisible : abimee.sql.gz : la somme de contrôle SHA-256"));
  for (const auto& [file, reason] : bad) {
    auto [status, text] = restore(file);
    EXPECT_EQ(status, 1) << file;
    EXPECT_THAT(text, HasSubstr("Restauration refusée : " + file + " : " + reason)) << file;
    EXPECT_THAT(text, HasSubstr("Rien n'a été modifié.")) << file;
    EXPECT_EQ(picture(), stopped) << file;
  }

  // The first backup alone would lose the sales made since (the stop's backup holds them):
  // refused unless forced, and so is a backup without any sale.
  writeText(inst.dir / "vide.sql", "CREATE DATABASE IF NOT EXISTS `vendix`;\nUSE `vendix`;\nCREATE TABLE `ventes` (`id` int);\n"
                                   "-- Dump completed\n");
  ASSERT_EQ(std::system(("gzip -f '" + inst.dir / "vide.sql" + "'").c_str()), 0);
  const std::pair<std::string, std::string> losing[] = {
      {first, "la base actuelle a des ventes plus récentes que cette sauvegarde (du "},
      {inst.dir / "vide.sql.gz", "cette sauvegarde ne contient aucune vente, alors que la base actuelle en a (80 lignes à "
                                 "sa sauvegarde du "},
  };
  for (const auto& [file, reason] : losing) {
    auto [status, text] = restore(file, {"--sans-journal"});
    EXPECT_EQ(status, 1) << file;
    EXPECT_THAT(text, HasSubstr("Restauration refusée : " + file + " : " + reason)) << text;
    EXPECT_THAT(text, HasSubstr("Pour la remplacer quand même : lanceur --restaurer=… --forcer. Rien n'a été modifié."));
    EXPECT_EQ(picture(), stopped) << file;
  }

  // The restore of the first backup alone (the journal would bring the later sales back), forced.
  auto [status, text] = restore(first, {"--sans-journal", "--forcer"});
  ASSERT_EQ(status, 0) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Restauration terminée : 1 table, 50 lignes depuis " + literal(first) +
                                                    R"( \(la sauvegarde seule, sans le journal \(--sans-journal\)\)\. L'ancienne base est gardée dans (\S+/donnees/mysql-avant-restauration-\d{8}-\d{6}) )"
                                                    R"(\([0-9,]+ Mo\), ses mots de passe dans \1\.bd\.dat : une fois la caisse vérifiée, )"
                                                    R"(supprimez-les \(rm -r '\1' '\1\.bd\.dat'\)\.\n)")))
      << text;
  EXPECT_THAT(text, Not(HasSubstr("Premier démarrage"))) << "a restore is no first start";
  EXPECT_THAT(text, HasSubstr("Restauration : création de la base de données dans "));
  const std::string aside = m[1];
  EXPECT_TRUE(fileExists(aside + "/postavelo-prete")) << "the old database, finished, is kept whole";
  EXPECT_EQ(fileMode(aside + ".bd.dat"), 0600);
  EXPECT_EQ(readText(aside + ".bd.dat"), readText(inst.dir / "donnees/secret/bd.dat"));
  EXPECT_THAT(inst.log(), HasSubstr("Restauration terminée : "));
  EXPECT_TRUE(fileExists(inst.dir / "donnees/mysql/postavelo-prete"));

  // The launcher starts on the restored database, with the same passwords: the first sales are
  // there, the later ones are not.
  proc = ready();
  ASSERT_TRUE(proc);
  EXPECT_EQ(stored().root, before.root);
  EXPECT_EQ(stored().app, before.app);
  auto r = sql("SELECT COUNT(*), MAX(id), MIN(article) FROM vendix.ventes");
  EXPECT_TRUE(r.err) << r.out;
  EXPECT_EQ(r.out, "50\t50\tarticle '1");
  stop(*proc);
}

TEST_F(LauncherRestore, ALoadThatFailsLeavesTheOldDatabaseAsideAndSaysHowToPutItBack) {
  auto proc = ready();
  ASSERT_TRUE(proc);
  sell(1, 20);
  stop(*proc);
  // A backup the server refuses halfway: read whole and sound, it fails at its second row.
  writeText(inst.dir / "refusee.sql", "CREATE DATABASE IF NOT EXISTS `vendix`;\nUSE `vendix`;\nCREATE TABLE `t` (`id` int);\n"
                                      "INSERT INTO `t` VALUES (1);\nINSERT INTO `t` VALUES (1,2);\n-- Dump completed\n");
  ASSERT_EQ(std::system(("gzip -f '" + inst.dir / "refusee.sql" + "'").c_str()), 0);
  const std::string file = inst.dir / "refusee.sql.gz";
  auto [status, text] = restore(file);
  EXPECT_EQ(status, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex("Restauration échouée : " + literal(file) +
                 R"( : le chargement de la sauvegarde échoue : exit status 1 : ERROR 1136 .*\.\n)"
                 R"(L'ancienne base est intacte dans (\S+/mysql-avant-restauration-\d{8}-\d{6}) \(ses mots de passe dans \1\.bd\.dat\)\. )"
                 R"(Pour la remettre : supprimez le dossier (\S+/donnees/mysql) puis renommez \1 en \2\.)")))
      << text;
  const std::string aside = m[1], folder = m[2];
  EXPECT_TRUE(fileExists(aside + "/postavelo-prete"));
  EXPECT_FALSE(fileExists(folder + "/postavelo-prete")) << "a half-loaded database is never taken for a finished one";

  // Done as told, the launcher starts on the old database, sales and passwords.
  fs::remove_all(folder);
  fs::rename(aside, folder);
  proc = ready();
  ASSERT_TRUE(proc);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM vendix.ventes").out, "20");
  stop(*proc);
}

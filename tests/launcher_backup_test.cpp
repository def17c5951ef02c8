// The database backup of an orderly stop, through the real launcher: a backup in
// donnees/sauvegardes made while the database still runs, and a backup folder that is a symbolic
// link, which is refused without holding up the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>

#include "support/testutil.hpp"

using namespace testutil;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Starts the launcher without a window, waits until it is ready, then stops it with SIGTERM and
// returns its exit status.
int startAndStop(installation& inst, const process::options& opts = {}) {
  inst.writeIni();
  auto proc = startLanceur(inst, {"--sans-fenetre"}, opts);
  EXPECT_TRUE(waitFor([&] { return inst.log().find("Prêt : ") != std::string::npos; }, 120s)) << proc->err();
  EXPECT_TRUE(waitFor([&] { return catchesStopSignals(proc->pid()); }));
  proc->signal(SIGTERM);
  auto st = proc->wait(180s);
  EXPECT_TRUE(st.has_value()) << "the launcher did not end";
  return st.value_or(-1);
}

std::vector<std::string> backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".sql.gz")) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(LauncherBackup, AnOrderlyStopLeavesABackupMadeBeforeTheDatabaseStops) {
  installation inst;
  // A USB key the shop opted in, and another one it did not.
  const std::string key = inst.dir / "CLE", other = inst.dir / "AUTRE";
  fs::create_directories(key + "/POS Tavelo");
  fs::create_directories(other);
  process::options media;
  media.env = {"POS_BUREAU_SUPPORTS=" + key + ":" + other};
  ASSERT_EQ(startAndStop(inst, media), 0);
  const std::string dir = inst.dir / "donnees/sauvegardes";
  auto made = backups(dir);
  ASSERT_EQ(made.size(), 1u) << inst.log();
  EXPECT_EQ(fileMode(dir), 0700);
  EXPECT_EQ(fileMode(dir + "/" + made[0]), 0600);
  EXPECT_TRUE(fileExists(dir + "/" + made[0] + ".sha256"));

  // In order: the stop, the backup (made through the server, so before the server stopped), the
  // end of the stop; the server was then shut down cleanly.
  const std::string log = inst.log();
  const auto stop = log.find("Arrêt (signal du système)");
  const auto backup = log.find("Sauvegarde de la base : donnees/sauvegardes/" + made[0] + " (");
  const auto end = log.find("Arrêt terminé");
  ASSERT_NE(backup, std::string::npos) << log;
  EXPECT_LT(stop, backup);
  EXPECT_LT(backup, end);
  EXPECT_THAT(readText(inst.dir / "donnees/journaux/mariadb.err"), HasSubstr("Shutdown complete"));
  // Then the copy on the key, under the installation's own folder, checked against its checksum.
  const std::string identity = readText(inst.dir / "donnees/identite.txt").substr(0, 15);
  EXPECT_THAT(log, HasSubstr("Identité de cette installation : " + identity + "\n"));
  EXPECT_THAT(identity, ::testing::MatchesRegex("caisse-[0-9a-f]{8}"));
  const std::string mine = key + "/POS Tavelo/" + identity;
  const auto copied = log.find("Sauvegarde copiée sur un support : " + mine + "/" + made[0] + " (");
  ASSERT_NE(copied, std::string::npos) << log;
  EXPECT_LT(copied, end);
  EXPECT_EQ(fileMode(mine), 0700);
  EXPECT_EQ(std::system(("cd '" + mine + "' && sha256sum --quiet -c '" + made[0] + ".sha256'").c_str()), 0);
  EXPECT_TRUE(fs::is_empty(other));

  // A second stop adds a second backup, the first one stays.
  ASSERT_EQ(startAndStop(inst), 0);
  EXPECT_EQ(backups(dir).size(), 2u) << inst.log();
}

TEST(LauncherBackup, ABackupFolderThatIsALinkIsToldAndTheStopEndsNormally) {
  installation inst;
  const std::string elsewhere = inst.dir / "ailleurs";
  fs::create_directories(elsewhere);
  fs::create_directories(inst.dir / "donnees");
  fs::permissions(inst.dir / "donnees", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(elsewhere, inst.dir / "donnees/sauvegardes");
  ASSERT_EQ(startAndStop(inst), 0);
  const std::string log = inst.log();
  EXPECT_THAT(log, HasSubstr("Sauvegarde de la base impossible : donnees/sauvegardes est un lien symbolique, pas un "
                             "dossier : aucune sauvegarde n'y est écrite\n"));
  EXPECT_THAT(log, HasSubstr("Arrêt terminé"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(inst.dir / "donnees/sauvegardes"));
}

// The real launcher on a database folder recorded by an older MariaDB: an upgrade that fails ends
// the start with the reason and stops the server in order; the next start, with the
// installation's own mariadb-upgrade, upgrades the folder once and serves. In a temporary installation
// on free ports, without a window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "db/upgrade.hpp"
#include "support/testutil.hpp"

using namespace testutil;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The launcher has become ready `times` times on this installation (the log is kept across starts).
bool ready(const installation& inst, int times) { return count(inst.log(), "Prêt : ") >= times; }

// A version older than this machine's server by major.minor: under MariaDB 11, the 10.11 of a
// Debian 12 till that the computer's upgrade has just replaced.
std::string olderThanServer() {
  process version({"/usr/sbin/mariadbd", "--no-defaults", "--version"});
  EXPECT_EQ(version.wait(), 0);
  auto v = bureau::serverVersionIn(version.out());
  EXPECT_TRUE(v) << version.out();
  return v && v->major >= 11 ? "10.11.14-MariaDB-0+deb12u1" : "10.6.18-MariaDB";
}

std::unique_ptr<process> stopRequest(const installation& inst) {
  return std::make_unique<process>(std::vector<std::string>{kLanceur, "--dossier=" + inst.root(), "--arreter"});
}

}  // namespace

TEST(LauncherUpgrade, AFailedUpgradeStopsInOrderAndTheNextStartUpgrades) {
  installation inst;
  inst.writeIni();
  {
    auto first = startLanceur(inst, {"--sans-fenetre"});
    ASSERT_TRUE(waitFor([&] { return ready(inst, 1); }, 120s)) << first->err();
    EXPECT_EQ(stopRequest(inst)->wait(30s), 0);
    ASSERT_EQ(first->wait(120s), 0) << first->err();
  }
  // The folder as MariaDB 10 leaves it, whichever server this machine has: only the older name.
  const fs::path records = inst.dir / "donnees/mysql";
  fs::remove(records / "mariadb_upgrade_info");
  const std::string info = records / "mysql_upgrade_info";
  const std::string older = olderThanServer();
  writeText(info, older);

  auto failed = startLanceur(inst, {"--sans-fenetre"}, {.env = {"POS_BUREAU_UPGRADE=/bin/false"}, .cwd = {}});
  EXPECT_EQ(failed->wait(180s), 1);
  EXPECT_THAT(failed->err(), HasSubstr("POS Tavelo ne peut pas démarrer sa base de données.\n\nla mise à jour de la base "
                                       "de MariaDB " + older + " vers "));
  EXPECT_THAT(failed->err(), HasSubstr("a échoué : exit status 1. La sauvegarde faite juste avant est "
                                       "donnees\\sauvegardes\\vendix-"));
  EXPECT_THAT(inst.log(), HasSubstr("Arrêt terminé"));
  EXPECT_TRUE(waitFor([&] { return processesNaming(inst.root(), "mariadbd").empty(); }, 30s));
  EXPECT_EQ(readText(info), older);

  auto next = startLanceur(inst, {"--sans-fenetre"});
  ASSERT_TRUE(waitFor([&] { return ready(inst, 2); }, 180s)) << next->err();
  EXPECT_THAT(inst.log(), HasSubstr("Base mise à jour de MariaDB " + older + " vers "));
  // The server's own record now, under its own name (MariaDB 11 removes the older one).
  const fs::path now = fs::exists(records / "mariadb_upgrade_info") ? records / "mariadb_upgrade_info" : fs::path(info);
  EXPECT_THAT(readText(now), ::testing::Not(HasSubstr(older)));
  EXPECT_EQ(stopRequest(inst)->wait(30s), 0);
  EXPECT_EQ(next->wait(120s), 0) << next->err();

  // Upgraded once: the next start has nothing more to do.
  const int upgrades = count(inst.log(), "sauvegarde puis mise à jour");
  auto after = startLanceur(inst, {"--sans-fenetre"});
  ASSERT_TRUE(waitFor([&] { return ready(inst, 3); }, 120s)) << after->err();
  EXPECT_EQ(count(inst.log(), "sauvegarde puis mise à jour"), upgrades) << inst.log();
  EXPECT_EQ(stopRequest(inst)->wait(30s), 0);
  EXPECT_EQ(after->wait(120s), 0) << after->err();
}

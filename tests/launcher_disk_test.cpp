// The real launcher on an installation whose data folder is a small disk of the test's own
// (tmpfs, mounted as root): a first creation refused for want of room, with nothing written and
// the reason in the log; a server that cannot start on a full disk, the space named; a start on a
// nearly full disk told in the log, the self-check and the report, while the shop goes on
// working; the space freed, told too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "support/testutil.hpp"

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr std::uint64_t mo = 1024 * 1024;

TEST(LauncherDisk, AFirstCreationWithoutRoomIsRefusedBeforeAnythingIsWritten) {
  installation inst;
  inst.writeIni();
  smallDisk disk(inst.dir / "donnees", 200 * mo);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  auto proc = startLanceur(inst, {"--sans-fenetre"});
  ASSERT_EQ(proc->wait(120s), 1) << proc->err();
  const std::string why = "espace disque insuffisant pour créer la base de données : ";
  EXPECT_THAT(proc->err(), HasSubstr(why));
  EXPECT_THAT(proc->err(), HasSubstr(" libres dans " + inst.root() + "/donnees, il en faut au moins 300,0 Mo. "
                                     "Libérez de la place puis relancez POS Tavelo. Rien n'a été écrit."));
  const std::string log = inst.log();
  EXPECT_THAT(log, HasSubstr("Démarrage impossible : " + why)) << "the reason is in the log, not only on the screen";
  EXPECT_THAT(log, HasSubstr("Arrêt terminé"));
  for (const char* path : {"donnees/mysql", "donnees/secret/bd.dat", "donnees/mariadb.ini"})
    EXPECT_FALSE(std::filesystem::exists(inst.dir / path)) << path;
  EXPECT_TRUE(waitFor([&] { return processesNaming(inst.root()).empty(); }, 30s));
}

TEST(LauncherDisk, ANearlyFullDiskIsToldEverywhereAndTheShopKeepsWorking) {
  installation inst;
  inst.writeIni();
  smallDisk disk(inst.dir / "donnees", 512 * mo);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  {
    // The first start creates the database while there is room.
    auto first = startLanceur(inst, {"--sans-fenetre"});
    ASSERT_TRUE(waitFor([&] { return inst.log().find("Prêt : ") != std::string::npos; }, 120s)) << first->err();
    ASSERT_TRUE(waitFor([&] { return catchesStopSignals(first->pid()); }));
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait(60s), 0);
  }
  {
    // Too little room for the server's temporary tables: it cannot start, and the text says why
    // (its own error log does not).
    disk.fillUpTo(4 * mo);
    auto full = startLanceur(inst, {"--sans-fenetre"});
    ASSERT_EQ(full->wait(120s), 1) << full->err();
    EXPECT_THAT(full->err(), ::testing::ContainsRegex("MariaDB s'est arrêtée au démarrage \\(exit status 1\\) : voir [^\n]* — "
                                                      "il ne reste que [0-9],[0-9] Mo libres dans " + inst.root() +
                                                      "/donnees : libérez de la place puis relancez POS Tavelo"));
    EXPECT_THAT(inst.log(), HasSubstr("Démarrage impossible : MariaDB s'est arrêtée au démarrage"));
  }
  // 5 % of 512 Mo is low; below 100 Mo the user is warned as well.
  disk.fillUpTo(24 * mo);
  auto proc = startLanceur(inst, {"--sans-fenetre"});
  ASSERT_TRUE(waitFor([&] { return count(inst.log(), "Prêt : ") == 2 || !proc->running(); }, 120s));
  ASSERT_EQ(count(inst.log(), "Prêt : "), 2) << proc->err() << readText(inst.dir / "donnees/journaux/mariadb.err")
                                                << readText(inst.dir / "donnees/journaux/mariadb-console.log");
  // The self-check's warning is the last thing it does.
  const std::string warned = "AVERTISSEMENT : POS Tavelo a démarré, mais son contrôle a trouvé un problème :\n\n• espace disque : ";
  ASSERT_TRUE(waitFor([&] { return inst.log().find(warned) != std::string::npos; })) << inst.log();
  const std::string all = inst.log(), log = all.substr(all.rfind("=== POS Tavelo"));
  EXPECT_EQ(count(log, "Espace disque faible : "), 1) << log;
  EXPECT_THAT(log, ::testing::ContainsRegex("Espace disque faible : [0-9]+,[0-9] Mo libres sur 512,0 Mo dans " + inst.root() +
                                            "/donnees — libérez de la place pour que POS Tavelo puisse enregistrer les ventes\n"));
  EXPECT_THAT(log, HasSubstr("AVERTISSEMENT : Le disque de POS Tavelo est presque plein : "));
  EXPECT_THAT(log, HasSubstr("Contrôle : ÉCHEC espace disque : "));

  // The health route keeps its form; the report says what is wrong first.
  EXPECT_THAT(http(inst.portWeb, "GET", "/__bureau/sante").body, HasSubstr(" pret=true "));
  const std::string r = http(inst.portWeb, "GET", "/__bureau/diagnostic").body;
  EXPECT_THAT(r, HasSubstr("\nÉtat          : PROBLÈME — espace disque faible : "));
  EXPECT_THAT(r, HasSubstr(" — FAIBLE\n"));
  EXPECT_EQ(http(inst.portWeb, "GET", "/caisse").body, "application : /caisse\n");

  // Room again: said within the watch's minute.
  std::filesystem::remove(inst.dir / "donnees/remplissage");
  EXPECT_TRUE(waitFor([&] { return inst.log().find("Espace disque de nouveau suffisant : ") != std::string::npos; }, 120s));
  EXPECT_THAT(http(inst.portWeb, "GET", "/__bureau/diagnostic").body, Not(HasSubstr("espace disque faible")));
  proc->signal(SIGTERM);
  EXPECT_EQ(proc->wait(60s), 0);
}

}  // namespace

// The real launcher at the edges of its installation folder: a second launcher on the same folder,
// folders whose names the database configuration cannot hold, a data folder left to another
// account, leftovers of a launcher that was killed, and a stop request during a creation that
// hangs. Each test in its own temporary installation on free ports, without a window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/testutil.hpp"
#include "web/server.hpp"

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

bool ready(const installation& inst) { return inst.log().find("Prêt : ") != std::string::npos; }

std::unique_ptr<process> stopRequest(const installation& inst) {
  return std::make_unique<process>(std::vector<std::string>{kLanceur, "--dossier=" + inst.root(), "--arreter"});
}

std::vector<std::string> clientFiles(const installation& inst) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(inst.dir / "donnees/secret"))
    if (e.path().filename().string().starts_with("client-")) out.push_back(e.path().filename());
  return out;
}

}  // namespace

// A launcher that was killed leaves a client option file (a password in clear) and an older stop
// token file readable by all: the next start removes the one and makes the other private again,
// and nothing of the kind outlives its own run.
// The "Max open files" soft limit of a process, from /proc.
long softFileLimit(int pid) {
  auto limits = readText("/proc/" + std::to_string(pid) + "/limits");
  auto at = limits.find("Max open files");
  if (at == std::string::npos) return -1;
  return std::stol(limits.substr(at + 14));
}

// A desktop session's soft limit of 1024: the launcher serves with the hard limit and sizes its
// caps on it, and so do its PHP workers; the other programs it starts keep 1024 (some use
// descriptor sets of that size).
TEST(LauncherEdges, ServesWithTheHardDescriptorLimitAndGivesChildrenTheirOwn) {
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max <= 1024 || was.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "hard limit " << was.rlim_max;
  installation inst;
  inst.writeIni();
  struct rlimit low = was;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto proc = startLanceur(inst, {"--sans-fenetre"});
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_TRUE(waitFor([&] { return ready(inst); })) << proc->err();
  // The self-check's own requests are over once it has looked at the disk, its last check.
  ASSERT_TRUE(waitFor([&] { return inst.log().find("espace disque : ") != std::string::npos; })) << inst.log();

  EXPECT_EQ(softFileLimit(proc->pid()), static_cast<long>(was.rlim_max));
  auto workers = processesNaming(inst.root() + "/", "php");
  ASSERT_EQ(workers.size(), 2u);
  // The workers take one descriptor per connection the front server hands them: they get the
  // launcher's limit.
  for (int pid : workers) EXPECT_EQ(softFileLimit(pid), static_cast<long>(was.rlim_max)) << "PHP worker " << pid;
  const auto caps = bureau::web::limitsFor(was.rlim_max);
  EXPECT_THAT(http(inst.portWeb, "GET", "/__bureau/diagnostic").body,
              HasSubstr(fmt::format("\nConnexions    : 1 en cours (limite {}, {} par poste du réseau) — saturation : 0 épisode(s), 0 client(s) refusé(s)\n",
                                    caps.connections, caps.perPeer)));

  EXPECT_EQ(stopRequest(inst)->wait(30s), 0);
  EXPECT_EQ(proc->wait(60s), 0);
}

TEST(LauncherEdges, LeftoversOfAKilledLauncherAreCleanedUp) {
  installation inst;
  inst.writeIni();
  writeText(inst.dir / "donnees/secret/client-123456.ini", "[client]\nuser=root\npassword=secret\n");
  writeText(inst.dir / "donnees/secret/arret.jeton", "ancien");
  ::chmod((inst.dir / "donnees/secret/arret.jeton").c_str(), 0644);

  auto proc = startLanceur(inst, {"--sans-fenetre"});
  ASSERT_TRUE(waitFor([&] { return ready(inst); })) << proc->err();
  // (The self-check may be running a client of its own meanwhile.)
  EXPECT_FALSE(fileExists(inst.dir / "donnees/secret/client-123456.ini"));
  EXPECT_EQ(fileMode(inst.dir / "donnees/secret/arret.jeton"), 0600);
  EXPECT_EQ(readText(inst.dir / "donnees/secret/arret.jeton").size(), 48u);

  EXPECT_EQ(stopRequest(inst)->wait(30s), 0);
  EXPECT_EQ(proc->wait(60s), 0);
  EXPECT_EQ(clientFiles(inst), std::vector<std::string>{});
}

// Two launchers on one folder with two web ports: the second does not start a database of its own
// (it would set aside the first one's creation in progress).
TEST(LauncherEdges, OneLauncherPerInstallationFolder) {
  installation inst;
  inst.writeIni();
  auto first = startLanceur(inst, {"--sans-fenetre"});
  ASSERT_TRUE(waitFor([&] { return ready(inst); })) << first->err();

  const int firstPort = inst.portWeb;
  inst.portWeb = freePort();
  inst.writeIni();
  auto second = startLanceur(inst, {"--sans-fenetre"});
  EXPECT_EQ(second->wait(60s), 1);
  EXPECT_EQ(second->err(), "POS Tavelo : POS Tavelo est déjà lancé depuis le dossier " + inst.root() + " (port " +
                               std::to_string(firstPort) +
                               ") : un seul lancement à la fois par dossier.\n\nUtilisez la fenêtre déjà ouverte, ou "
                               "arrêtez ce lancement avant d'en démarrer un autre.\n");
  EXPECT_EQ(processesNaming(inst.root() + "/donnees/mariadb.ini", "mariadbd").size(), 1u);
  EXPECT_TRUE(first->running());
  EXPECT_EQ(waitHealthy(inst.portWeb, 2s), false) << "the second launcher serves nothing";

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(60s), 0);
}

// "…/Caisse #2" would give MariaDB a datadir cut at the "#", a line feed would add an option of
// its own: refused before anything is written in the folder.
TEST(LauncherEdges, FoldersTheDatabaseConfigurationCannotHoldAreRefused) {
  installation inst;
  inst.writeIni();
  tempDir links;
  struct {
    std::string name, shown, what;
  } cases[] = {
      {"Caisse #2", "Caisse #2", "le caractère « # »"},
      {"Caisse\nport=3306", "Caisse\\nport=3306", "un retour à la ligne"},
  };
  for (const auto& k : cases) {
    fs::create_symlink(inst.root(), links / k.name);
    process p({kLanceur, "--dossier=" + (links / k.name), "--sans-fenetre"});
    EXPECT_EQ(p.wait(60s), 1) << k.shown;
    EXPECT_EQ(p.err(), "POS Tavelo : le dossier de POS Tavelo « " + links.path() + "/" + k.shown + " » contient " +
                           k.what +
                           ", que le fichier de réglages de MariaDB ne peut pas contenir.\n\nChoisissez un dossier "
                           "dont le nom ne contient ni « # » ni retour à la ligne.\n");
    EXPECT_FALSE(fileExists(inst.dir / "donnees")) << k.shown;
  }
}

// After one launch under sudo the database folder belongs to root, 0700: the shop's own account
// cannot look into it. That is no unfinished creation: the start stops, saying what to do, and
// neither the database nor its passwords are touched.
TEST(LauncherEdges, DatabaseFolderOfAnotherAccountIsLeftAlone) {
  installation inst;
  inst.writeIni();
  writeText(inst.dir / "donnees/mysql/postavelo-prete", "2026-01-01T00:00:00Z\n");
  writeText(inst.dir / "donnees/mysql/ibdata1", "les ventes");
  writeText(inst.dir / "donnees/secret/bd.dat", "KSF1:AAAA\n");
  // The shop's account (here nobody) owns the installation, root the database folder.
  for (const auto& e : fs::recursive_directory_iterator(inst.root()))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  ASSERT_EQ(::chown(inst.root().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((inst.dir / "donnees/mysql").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((inst.dir / "donnees/mysql").c_str(), 0700), 0);
  for (fs::path p = fs::path(inst.root()).parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);  // the way in, for nobody
  }

  process p({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kLanceur, "--dossier=" + inst.root(),
             "--sans-fenetre"});
  EXPECT_EQ(p.wait(60s), 1);
  EXPECT_THAT(p.err(), HasSubstr("POS Tavelo : POS Tavelo ne peut pas démarrer sa base de données.\n\nimpossible "
                                  "d'examiner la base de données dans " +
                                  inst.root() + "/donnees/mysql (stat " + inst.root() +
                                  "/donnees/mysql/postavelo-prete: Permission denied) : le dossier " + inst.root() +
                                  "/donnees appartient sans doute à un autre compte"));
  EXPECT_THAT(p.err(), HasSubstr("« sudo chown -R nobody " + inst.root() + "/donnees »"));
  EXPECT_EQ(readText(inst.dir / "donnees/mysql/ibdata1"), "les ventes");
  EXPECT_EQ(readText(inst.dir / "donnees/secret/bd.dat"), "KSF1:AAAA\n");
  for (const auto& e : fs::directory_iterator(inst.dir / "donnees"))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith("mysql-inacheve-")));
}

// A creation whose installer hangs: a stop request still ends the launcher, and the installer
// with it.
TEST(LauncherEdges, StopRequestDuringAHungCreationEndsTheLauncher) {
  installation inst;
  inst.writeIni();
  tempDir programs;
  const std::string installer = programCopy(std::string(kSourceDir) + "/tests/fixtures/db/hung-install-db", programs.path());
  auto proc = startLanceur(inst, {"--sans-fenetre"}, {.env = {"POS_BUREAU_INSTALLDB=" + installer}, .cwd = {}});
  ASSERT_TRUE(waitFor([&] { return processesNaming(installer).size() >= 2; })) << proc->err();
  EXPECT_EQ(stopRequest(inst)->wait(30s), 0);
  EXPECT_EQ(proc->wait(60s), 0) << proc->err();
  EXPECT_TRUE(waitFor([&] { return processesNaming(installer).empty(); }, 30s));
  EXPECT_THAT(inst.log(), HasSubstr("Arrêt terminé"));
}

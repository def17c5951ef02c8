// The database start with Debian's real MariaDB, each test in its own installation on a free
// port: first creation and later launches, a killed server brought back, reuse of a running
// server and its replacement, the unfinished creation, and every refusal with its text.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <unistd.h>

#include "sys/random.hpp"
#include "db/client.hpp"
#include "sys/net.hpp"
#include "sys/posix_extra.hpp"
#include "db/db.hpp"
#include "db/myini.hpp"
#include "fixtures/db/harness.hpp"
#include "secrets/secrets.hpp"

using namespace bureau;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class DbStart : public dbtest::harness {
protected:
  // Asks the launcher's own server to stop as the shutdown does, then waits for the process.
  void shutDown(launcher& l) {
    auto proc = server(l);
    l.stopping = true;
    run(stopDB(l, dbtest::quick()));
    ASSERT_TRUE(proc);
    EXPECT_TRUE(testutil::waitFor([&] { return proc->exited(); }, 60s));
  }

  sqlResult query(const std::string& user, const std::string& password, const std::string& statements) {
    return run(sql(cfg, user, password, statements));
  }
};

const std::regex hex32("[0-9a-f]{32}"), hex64("[0-9a-f]{64}");

}  // namespace

TEST_F(DbStart, FirstLaunchCreatesLaterLaunchesStartTheSameDatabase) {
  launcher& first = newLauncher();
  auto started = run(startDB(first, dbtest::quick()));
  ASSERT_TRUE(started) << started.error().text();

  EXPECT_TRUE(logHas("Premier démarrage : création de la base de données dans " + dbDir() + "\n"));
  EXPECT_TRUE(logHas("Base « vendix » et compte de l'application créés\n"));
  std::string stamp = testutil::readText(marker());
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n)"))) << stamp;
  EXPECT_EQ(testutil::fileMode(marker()), 0600);
  EXPECT_EQ(testutil::fileMode(cfg.data + "/mariadb.ini"), 0600);
  EXPECT_EQ(testutil::fileMode(cfg.logs + "/mariadb-console.log"), 0600);
  EXPECT_TRUE(std::regex_match(first.sec->root, hex32));
  EXPECT_TRUE(std::regex_match(first.sec->app, hex32));
  EXPECT_TRUE(std::regex_match(first.sec->key, hex64));
  auto stored = loadSecrets(cfg);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sec.root, first.sec->root);
  EXPECT_EQ(stored->sec.app, first.sec->app);
  EXPECT_EQ(stored->sec.key, first.sec->key);
  EXPECT_TRUE(own(first));
  EXPECT_TRUE(first.db->dbAlive);

  // The administrator has its password; the application reaches `vendix` over TCP; no anonymous account.
  auto empty = query("root", "", "SELECT 1");
  EXPECT_FALSE(empty.err);
  EXPECT_NE(empty.out.find("Access denied"), std::string::npos) << empty.out;
  auto one = query("root", first.sec->root, "SELECT 1");
  EXPECT_TRUE(one.err) << one.err.error().text();
  EXPECT_EQ(one.out, "1");
  auto app = query("vendix", first.sec->app, "CREATE TABLE vendix.t (v INT);INSERT INTO vendix.t VALUES (42);"
                                            "SELECT @@character_set_database, @@collation_database FROM DUAL");
  EXPECT_TRUE(app.err) << app.out;
  auto anonymous = query("root", first.sec->root,
                         "SELECT COUNT(*) FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host <> 'localhost');"
                         "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                         "WHERE SCHEMA_NAME = 'vendix'");
  EXPECT_EQ(anonymous.out, "0\nutf8mb4\tutf8mb4_unicode_ci");
  EXPECT_EQ(optionFiles(), 0);
  // No password in the log.
  EXPECT_EQ(log().find(first.sec->root), std::string::npos);
  EXPECT_EQ(log().find(first.sec->app), std::string::npos);

  // Killed from outside: reported, and a new server about a second later (here the first delay is short).
  auto killed = server(first);
  killed->kill();
  ASSERT_TRUE(waitLog("MariaDB redémarrée (essai 1, 1 redémarrage(s) depuis le lancement)\n"));
  EXPECT_TRUE(logHas("MariaDB s'est arrêtée de façon inattendue (signal: killed) : redémarrage automatique\n"));
  EXPECT_NE(server(first), killed);
  EXPECT_EQ(first.db->dbRestarts, 1);
  EXPECT_EQ(query("vendix", first.sec->app, "SELECT v FROM vendix.t").out, "42");

  // The shutdown stops it cleanly, and its end is neither reported nor followed by a restart.
  shutDown(first);
  EXPECT_FALSE(run(sys::portOpen(port)));
  EXPECT_FALSE(logHas("arrêt forcé"));
  EXPECT_EQ(logCount("de façon inattendue"), 1);

  // The next launch starts the same database without creating anything.
  launcher& second = newLauncher();
  started = run(startDB(second, dbtest::quick()));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(logCount("Premier démarrage"), 1);
  EXPECT_EQ(second.sec->root, first.sec->root);
  EXPECT_EQ(testutil::readText(marker()), stamp);
  EXPECT_EQ(query("vendix", second.sec->app, "SELECT v FROM vendix.t").out, "42");
  shutDown(second);
}

TEST_F(DbStart, RunningServerIsReusedWatchedAndReplacedOnceItStopsAnswering) {
  launcher& first = newLauncher();
  auto started = run(startDB(first, dbtest::quick()));
  ASSERT_TRUE(started) << started.error().text();

  launcher& second = newLauncher();
  auto watched = dbtest::quick();
  watched.watchLooks = sys::newTaskCount();
  auto reused = run(startDB(second, watched));
  ASSERT_TRUE(reused) << reused.error().text();
  EXPECT_TRUE(logHas("MariaDB déjà démarrée sur le port " + std::to_string(port) + " : réutilisée\n"));
  EXPECT_FALSE(own(second));
  EXPECT_FALSE(server(second));
  // The watch keeps quiet while the server answers (it looks several times here), and the stop
  // leaves a reused server running.
  const int looks = *watched.watchLooks;
  ASSERT_TRUE(testutil::waitFor([&] { return *watched.watchLooks >= looks + 3; }));
  run(stopDB(second, dbtest::quick()));
  EXPECT_TRUE(run(sys::portOpen(port)));
  EXPECT_FALSE(logHas("ne répond plus"));

  // The first launcher goes away without stopping its server, which then dies.
  first.stopping = true;
  server(first)->kill();
  ASSERT_TRUE(waitLog("MariaDB redémarrée (essai 1, 1 redémarrage(s) depuis le lancement)\n"));
  EXPECT_TRUE(logHas("MariaDB (déjà en marche au lancement) ne répond plus : redémarrage\n"));
  EXPECT_TRUE(own(second));
  EXPECT_EQ(query("root", second.sec->root, "SELECT 1").out, "1");
  shutDown(second);
  EXPECT_FALSE(logHas("arrêt forcé"));
}

TEST_F(DbStart, UnfinishedCreationIsRefusedWhileItsPortAnswersElseSetAsideAndRedone) {
  testutil::writeText(dbDir() + "/ibdata1", "à moitié");
  // The passwords of the folder that will be set aside: kept beside it, never lost.
  ASSERT_TRUE(saveSecrets(cfg, sys::randomHex(16), sys::randomHex(16), sys::randomHex(32)));
  const std::string oldSecrets = testutil::readText(secretFile(cfg));
  testutil::writeText(cfg.app + "/.env", "APP_NAME=Vendix\nAPP_KEY=\"base64:0123456789abcdefghijklmnopqrstuv\"\n");
  launcher& l = newLauncher();
  {
    dbtest::silentListener held(port);
    auto refused = run(startDB(l, dbtest::quick()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "une création de base inachevée est encore en cours d'utilisation (port " +
                                          std::to_string(port) + ") : redémarrez le PC puis relancez POS Tavelo");
    EXPECT_TRUE(testutil::fileExists(dbDir() + "/ibdata1"));
    EXPECT_EQ(testutil::readText(secretFile(cfg)), oldSecrets);
  }

  auto started = run(startDB(l, dbtest::quick()));
  ASSERT_TRUE(started) << started.error().text();
  std::smatch m;
  std::string all = log();
  ASSERT_TRUE(std::regex_search(all, m, std::regex("Création de base inachevée trouvée : mise de côté dans (" +
                                                   cfg.data + "/mysql-inacheve-\\d{8}-\\d{6}), puis refaite\n")))
      << all;
  EXPECT_EQ(testutil::readText(m[1].str() + "/ibdata1"), "à moitié");
  EXPECT_EQ(testutil::readText(m[1].str() + ".bd.dat"), oldSecrets);
  EXPECT_EQ(testutil::fileMode(m[1].str() + ".bd.dat"), 0600);
  EXPECT_TRUE(logHas("Ancien fichier des mots de passe conservé dans " + m[1].str() + ".bd.dat\n"));
  EXPECT_NE(testutil::readText(secretFile(cfg)), oldSecrets);
  EXPECT_TRUE(logHas("Premier démarrage"));
  EXPECT_TRUE(testutil::fileExists(marker()));
  EXPECT_EQ(l.sec->key, "base64:0123456789abcdefghijklmnopqrstuv");
  shutDown(l);
}

TEST_F(DbStart, MarkerWithoutSecretsFileIsRefusedBeforeAnyServer) {
  testutil::writeText(marker(), "2026-01-01T00:00:00Z\n");
  launcher& l = newLauncher();
  auto r = run(startDB(l, dbtest::quick()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "la base de données existe mais son fichier de mots de passe (donnees\\secret\\bd.dat) est absent : "
            "restaurez-le depuis votre sauvegarde ou contactez l'assistance");
  EXPECT_FALSE(server(l));
  EXPECT_FALSE(run(sys::portOpen(port)));
}

TEST_F(DbStart, SecretsFromAnotherComputerAreRefusedWithOrWithoutDatabase) {
  const std::string otherId = dir / "machine-id-autre";
  testutil::writeText(otherId, "0123456789abcdef0123456789abcdef\n");
  ASSERT_TRUE(saveSecrets(cfg, sys::randomHex(16), sys::randomHex(16), sys::randomHex(32), otherId));
  const std::string message =
      "ce dossier de POS Tavelo provient d'un autre ordinateur (ou Windows a été réinstallé) : ses mots de passe, "
      "protégés par Windows, ne sont lisibles que sur l'ordinateur d'origine.\n\n"
      "Pour changer d'ordinateur : installez POS Tavelo sur le nouvel ordinateur, copiez-y une sauvegarde "
      "(Sauvegardes → Support externe), restaurez-la.\n\n"
      "Aucune donnée n'a été modifiée ni effacée.";
  for (bool withDatabase : {false, true}) {
    if (withDatabase) testutil::writeText(marker(), "2026-01-01T00:00:00Z\n");
    launcher& l = newLauncher();
    auto r = run(startDB(l, dbtest::quick()));
    ASSERT_FALSE(r) << withDatabase;
    EXPECT_EQ(r.error().text(), message) << withDatabase;
    EXPECT_TRUE(r.error().is(errAutrePC));
    EXPECT_EQ(testutil::fileExists(dbDir()), withDatabase) << "nothing created, nothing set aside";
    EXPECT_EQ(testutil::fileExists(marker()), withDatabase);
    EXPECT_FALSE(testutil::fileExists(cfg.data + "/mariadb.ini"));
    EXPECT_FALSE(server(l));
  }
}

// A program that accepts connections on the port and never speaks: the client is cut off after
// its limit (shortened here) and the start gives the "occupé" error instead of hanging.
TEST_F(DbStart, PortHeldByASilentProgramIsReportedAsTaken) {
  finishedWithSecrets();
  dbtest::silentListener held(port);
  auto t = dbtest::quick();
  t.clientLimit = 1s;
  launcher& l = newLauncher();
  auto r = run(startDB(l, t), 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "le port " + std::to_string(port) +
                                  " de la base de données est occupé par un autre programme : changez PORT_BD dans "
                                  "pos-tavelo.ini");
  EXPECT_FALSE(server(l));
  EXPECT_EQ(optionFiles(), 0);
}

TEST_F(DbStart, FailedInstallerShowsTheEndOfItsOutput) {
  cfg.installDB = dbtest::fixture("noisy-install-db");
  launcher& l = newLauncher();
  auto r = run(startDB(l, dbtest::quick()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "création de la base impossible : exit status 3\n" + std::string(1486, 'a') + "fin de sortie\n");
  EXPECT_FALSE(server(l));
}

TEST_F(DbStart, ApplicationKeyComesFromTheEnvironmentFileWhenLongEnough) {
  cfg.installDB = "/bin/false";  // the creation stops right after the secrets are saved
  struct {
    std::string line;
    std::string key;  // empty: a generated one
  } cases[] = {
      {"APP_KEY=" + std::string(31, 'k'), ""},
      {"APP_KEY='" + std::string(32, 'k') + "'", std::string(32, 'k')},
      {"", ""},
  };
  for (const auto& k : cases) {
    testutil::writeText(cfg.app + "/.env", k.line + "\n");
    launcher& l = newLauncher();
    ASSERT_FALSE(run(startDB(l, dbtest::quick())));
    auto stored = loadSecrets(cfg);
    ASSERT_TRUE(stored);
    if (k.key.empty()) EXPECT_TRUE(std::regex_match(stored->sec.key, hex64)) << k.line;
    else EXPECT_EQ(stored->sec.key, k.key) << k.line;
  }
}

// A ready marker that cannot be examined (here a loop of links; after a launch under sudo it is a
// folder of another account) is not a missing one: the start stops, saying what to do, and the
// shop's database and passwords stay as they are.
TEST_F(DbStart, DatabaseThatCannotBeExaminedIsLeftAlone) {
  testutil::writeText(dbDir() + "/ibdata1", "les ventes de la boutique");
  ASSERT_TRUE(saveSecrets(cfg, sys::randomHex(16), sys::randomHex(16), sys::randomHex(32)));
  const std::string secretsBefore = testutil::readText(secretFile(cfg));
  fs::create_symlink(marker(), marker());
  launcher& l = newLauncher();
  auto r = run(startDB(l, dbtest::quick()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("impossible d'examiner la base de données dans " + dbDir() + " (stat " +
                                           marker() + ": "))
      << r.error().text();
  EXPECT_NE(r.error().text().find("sudo chown -R "), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find(" " + cfg.data + " »"), std::string::npos) << r.error().text();
  EXPECT_EQ(testutil::readText(dbDir() + "/ibdata1"), "les ventes de la boutique");
  EXPECT_EQ(testutil::readText(secretFile(cfg)), secretsBefore);
  for (const auto& e : fs::directory_iterator(cfg.data))
    EXPECT_FALSE(e.path().filename().string().starts_with("mysql-inacheve-")) << e.path();
  EXPECT_FALSE(logHas("Premier démarrage"));
  EXPECT_FALSE(server(l));
}

// Another MariaDB on the database port, as a fresh installation leaves it: a superuser without a
// password. A creation must not start on that port, our server must not be taken as up because
// that one answers, and a stop of ours must not reach it, even the request without a password.
TEST_F(DbStart, AnotherServerOnThePortIsNeverTalkedTo) {
  config other = cfg;
  other.root = dir / "autre";
  other.app = other.root + "/app";
  other.data = other.root + "/donnees";
  other.logs = other.data + "/journaux";
  for (const auto& d : {other.data, other.logs, other.secretDir()}) ASSERT_TRUE(sys::makeDirs(d, 0700));
  ASSERT_TRUE(writeMyIni(other));
  sys::command install;
  install.path = other.installDB;
  install.args = {"--no-defaults", "--datadir=" + other.data + "/mysql", "--auth-root-authentication-method=normal",
                  "--skip-test-db", "--basedir=/usr"};
  install.env = {"TMPDIR=" + serverTmpDir(other)};
  auto installed = run(sys::combinedOutput(io.get_executor(), install));
  ASSERT_TRUE(installed.err) << installed.out;
  launcher& foreign = newLauncher(other);
  auto up = run(spawnDB(foreign, dbtest::quick()));
  ASSERT_TRUE(up) << up.error().text();
  auto foreignProc = server(foreign);
  // The answer is the last line: the client of MariaDB 11.4 and later first warns that a login
  // without password leaves the server's certificate unchecked.
  auto untouched = [&] {
    auto q = query("root", "", "SELECT 1");
    return q.err && (q.out == "1" || q.out.ends_with("\n1")) && !foreignProc->exited();
  };
  ASSERT_TRUE(untouched());

  // A first creation: refused before anything is written.
  launcher& l = newLauncher();
  auto r = run(startDB(l, dbtest::quick()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "le port " + std::to_string(port) +
                                  " de la base de données est occupé par un autre programme : changez PORT_BD dans "
                                  "pos-tavelo.ini");
  EXPECT_FALSE(testutil::fileExists(dbDir()));
  EXPECT_FALSE(testutil::fileExists(secretFile(cfg)));
  EXPECT_TRUE(untouched()) << "the other server keeps its superuser without a password";

  // Our server started all the same: the answer of the other one does not count as its own.
  ASSERT_TRUE(writeMyIni(cfg));
  auto spawned = run(spawnDB(l, dbtest::quick()));
  ASSERT_FALSE(spawned);
  EXPECT_TRUE(spawned.error().text().starts_with("MariaDB s'est arrêtée au démarrage (")) << spawned.error().text();

  // The stop of our server, which has ended: nothing goes to the port.
  launcher& ended = newLauncher();
  ended.sec->root = sys::randomHex(16);
  sys::command quick;
  quick.path = "/bin/true";
  auto gone = sys::child::start(io.get_executor(), quick);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(testutil::waitFor([&] { return (*gone)->exited(); }));
  {
    std::lock_guard lock(ended.db->dbMu);
    ended.db->mysqld = *gone;
    ended.db->ownDB = true;
  }
  ended.stopping = true;
  run(stopDB(ended, dbtest::quick()));
  EXPECT_TRUE(untouched()) << "the other server was asked to shut down";
  EXPECT_FALSE(logHas("arrêt forcé"));
  EXPECT_EQ(optionFiles(), 0);
}

// An installer that never ends is killed, with the programs it started: after its limit, and at
// once when the shutdown begins.
TEST_F(DbStart, HungInstallerIsKilledAfterItsLimitOrAtShutdown) {
  cfg.installDB = testutil::programCopy(dbtest::fixture("hung-install-db"), dir.path());
  auto installers = [&] { return testutil::processesNaming(cfg.installDB); };
  {
    auto t = dbtest::quick();
    t.installLimit = 1s;
    launcher& l = newLauncher();
    auto r = run(startDB(l, t), 60s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("création de la base impossible : " + cfg.installDB +
                                             " ne répond pas après 1s : exécution arrêtée\n"))
        << r.error().text();
    EXPECT_TRUE(testutil::waitFor([&] { return installers().empty(); }, 30s));
  }
  {
    launcher& l = newLauncher();
    auto f = boost::asio::co_spawn(io, startDB(l, dbtest::quick()), boost::asio::use_future);
    ASSERT_TRUE(testutil::waitFor([&] { return installers().size() >= 2; }));
    l.stopping = true;
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "création de la base interrompue : POS Tavelo s'arrête");
    EXPECT_TRUE(testutil::waitFor([&] { return installers().empty(); }, 30s));
  }
}

// The server keeps its temporary tables in a folder of its own: another MariaDB that starts with
// the shared temporary folder (the system's, another installation's) clears the "#sql" files it
// finds there, and would clear ours. Its socket lies there too: another account that takes the
// socket's old name in the shared folder before the first start does not keep it from starting.
// The shared folder is the TMPDIR the launcher runs with: that of this test program, set before
// any thread ran (changing it now would race with the io threads).
TEST_F(DbStart, ServerHasATemporaryFolderAndSocketOfItsOwn) {
  const std::string shared = testutil::temporaryFolder();
  const std::string foreign = shared + "/#sql-" + std::to_string(::getpid()) + "_5.MAI";
  const std::string squatted = shared + "/postavelo-" + std::to_string(cfg.portBD) + ".sock";
  // Removed even when an assertion leaves early: the folder may be the system's /tmp.
  struct removal {
    std::vector<std::string> paths;
    ~removal() {
      std::error_code ec;
      for (const auto& p : paths) fs::remove(p, ec);
    }
  } cleanup{{foreign, squatted}};
  testutil::writeText(foreign, "table temporaire d'un autre serveur");
  testutil::writeText(squatted, "pris par un autre compte");
  if (sys::superuser()) {
    ASSERT_EQ(::chown(squatted.c_str(), 65533, 65533), 0);
  }
  launcher& l = newLauncher();
  auto started = run(startDB(l, dbtest::quick()));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(query("root", l.sec->root, "SELECT @@tmpdir").out, serverTmpDir(cfg));
  EXPECT_EQ(query("root", l.sec->root, "SELECT @@socket").out, serverTmpDir(cfg) + "/mariadb.sock");
  EXPECT_TRUE(testutil::fileExists(foreign));
  EXPECT_EQ(testutil::readText(squatted), "pris par un autre compte");
  // Even its administrator's SQL writes and reads no file outside that folder.
  const std::string outside = shared + "/ecrit-par-la-base-" + std::to_string(::getpid());
  cleanup.paths.push_back(outside);
  auto written = query("root", l.sec->root, "SELECT 'x' INTO OUTFILE '" + outside + "'");
  EXPECT_FALSE(written.err) << written.out;
  EXPECT_NE(written.out.find("secure-file-priv"), std::string::npos) << written.out;
  EXPECT_FALSE(testutil::fileExists(outside));
  EXPECT_EQ(query("root", l.sec->root, "SELECT LOAD_FILE('/etc/hostname') IS NULL").out, "1");
  shutDown(l);
}

// The database server's configuration file, client option files, client runs and port probes:
// the file texts line by line, modes, the removal of option files on every way out, the bound on
// a client that meets a silent peer, and the SQL texts of a creation (no password in them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>

#include "db/accounts.hpp"
#include "db/client.hpp"
#include "db/myini.hpp"
#include "sys/net.hpp"
#include "sys/files.hpp"
#include "sys/posix_extra.hpp"
#include "fixtures/db/harness.hpp"

using namespace bureau;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Splits a text into lines without their line feeds. A last piece that lacks one is left out of
// the result and fails the expectation below, so a truncated file cannot pass unnoticed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // pos moves just past each line feed: for "a\nb\n" it goes 0, 2, 4 and ends equal to the size.
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    out.push_back(text.substr(pos, nl - pos));
  EXPECT_EQ(pos, text.size()) << "the last line must end with a line feed";
  return out;
}

class DbClient : public dbtest::harness {};

}  // namespace

// The settings the server is started with, as MariaDB reads them: "key=value" lines under their
// "[section]"; comments and blank lines left out. A key given twice keeps its last value, as the
// server does.
std::map<std::string, std::map<std::string, std::string>> iniSections(const std::string& text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::string section;
  for (const auto& line : lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find('=');
    out[section][line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return out;
}

TEST(MyIni, TheServerGetsItsFoldersPortAndLimits) {
  config c;
  c.data = "/srv/pos/donnees";
  c.logs = "/srv/pos/donnees/journaux";
  c.mysqld = "/srv/pos/mariadb/bin/mariadbd";
  c.portBD = 3407;
  const std::string text = myIniText(c, true, *installationSocket(c));
  EXPECT_THAT(text, StartsWith("# POS Tavelo Bureau — réglages du serveur MariaDB (réécrits à chaque démarrage)\n[mysqld]\n"));
  auto ini = iniSections(text);
  const std::map<std::string, std::string> server = {
      // Its programs, its data and what it writes: all inside the installation.
      {"basedir", "/srv/pos/mariadb"},
      {"datadir", "/srv/pos/donnees/mysql"},
      {"log-error", "/srv/pos/donnees/journaux/mariadb.err"},
      {"socket", "/srv/pos/donnees/mariadb-tmp/mariadb.sock"},
      {"pid-file", "/srv/pos/donnees/mariadb.pid"},
      {"tmpdir", "/srv/pos/donnees/mariadb-tmp"},
      // Files that SQL may read or write: only there.
      {"secure-file-priv", "/srv/pos/donnees/mariadb-tmp"},
      // Reachable from this computer only, on the installation's port.
      {"port", "3407"},
      {"bind-address", "127.0.0.1"},
      // The shop's data and its sizing.
      {"character-set-server", "utf8mb4"},
      {"collation-server", "utf8mb4_unicode_ci"},
      {"innodb_buffer_pool_size", "256M"},
      {"innodb_log_file_size", "64M"},
      {"max_allowed_packet", "256M"},
      {"max_connections", "200"},
      {"innodb_lock_wait_timeout", "10"},
      {"innodb_flush_log_at_trx_commit", "1"},
      {"thread_cache_size", "32"},
      {"wait_timeout", "28800"},
      // The liveness probe's connections leave no line in mariadb.err.
      {"log_warnings", "1"},
      // Started by root, it runs as root (it would refuse to otherwise).
      {"user", "root"},
      // The journal of every change, in a folder of its own under a name that is not the host's,
      // flushed at each commit, row by row.
      {"log_bin", "/srv/pos/donnees/journal-bd/vendix-journal"},
      {"log_bin_index", "/srv/pos/donnees/journal-bd/vendix-journal.index"},
      {"server_id", "1"},
      {"sync_binlog", "1"},
      {"binlog_format", "ROW"},
      {"binlog_checksum", "CRC32"},
      {"max_binlog_size", "1M"},
  };
  EXPECT_EQ(ini["mysqld"], server);
  EXPECT_EQ(ini["client"], (std::map<std::string, std::string>{{"port", "3407"}, {"host", "127.0.0.1"}}));
  EXPECT_EQ(ini.size(), 2u) << "the [mysqld] and [client] sections only";

  // An ordinary user gets no "user=" line; nothing else changes.
  auto plain = iniSections(myIniText(c, false, "/srv/pos/donnees/mariadb-tmp/mariadb.sock"));
  auto withoutUser = server;
  withoutUser.erase("user");
  EXPECT_EQ(plain["mysqld"], withoutUser);
}

// The socket's name must fit the 107 bytes of a Unix socket path: in the installation's own
// folder when it does, else in a private folder made for the launch under TMPDIR.
TEST_F(DbClient, TheSocketLiesInAPrivateFolderThatFitsItsName) {
  ASSERT_TRUE(writeMyIni(cfg));
  EXPECT_THAT(testutil::readText(myIni(cfg)), HasSubstr("\nsocket=" + serverTmpDir(cfg) + "/mariadb.sock\n"));

  config deep = cfg;
  // These two folders add 102 bytes and "/donnees/mariadb-tmp/mariadb.sock" another 33, so the
  // path passes 107 whatever the length of the first root.
  deep.root = cfg.root + "/" + std::string(60, 'c') + "/" + std::string(40, 'd');
  // The copied settings still hold the old paths. Data and logs do not follow root by themselves
  // and must be set too.
  deep.data = deep.root + "/donnees";
  deep.logs = deep.data + "/journaux";
  ASSERT_FALSE(installationSocket(deep)) << "a path over 107 bytes";
  ASSERT_TRUE(writeMyIni(deep));
  auto text = testutil::readText(myIni(deep));
  auto at = text.find("\nsocket=");
  ASSERT_NE(at, std::string::npos) << text;
  // "\nsocket=" has 8 characters, so the value starts at at + 8. The search for its end starts at
  // at + 1 to step over the line feed that opened the match.
  const std::string socket = text.substr(at + 8, text.find('\n', at + 1) - at - 8);
  // An empty TMPDIR counts as unset and gives /tmp.
  const char* tmp = std::getenv("TMPDIR");
  EXPECT_THAT(socket, StartsWith(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/postavelo-"));
  EXPECT_THAT(socket, EndsWith("/mariadb.sock"));
  EXPECT_LE(socket.size(), socketPathLimit);
  const std::string folder = socket.substr(0, socket.rfind('/'));
  EXPECT_EQ(testutil::fileMode(folder), 0700);
  ASSERT_TRUE(writeMyIni(deep));
  EXPECT_THAT(testutil::readText(myIni(deep)), Not(HasSubstr(socket))) << "each launch has a fresh folder";
  // The folders made for the launches lie under TMPDIR, not under the installation, so the test
  // removes both itself. The second one's name is known only from the rewritten file, which is
  // read again for it.
  std::filesystem::remove_all(folder);
  text = testutil::readText(myIni(deep));
  at = text.find("\nsocket=");
  std::filesystem::remove_all(sys::dirName(text.substr(at + 8, text.find('\n', at + 1) - at - 8)));
}

TEST(MyIni, PathsAreCleanedWithForwardSlashes) {
  config c;
  c.data = "/srv//pos/./donnees/";
  c.logs = "/srv/pos/donnees/x/../journaux";
  c.mysqld = "/opt/maria\\db/bin/mariadbd";
  auto server = iniSections(myIniText(c, false, "/tmp"))["mysqld"];
  EXPECT_EQ(server["basedir"], "/opt/maria/db");
  EXPECT_EQ(server["datadir"], "/srv/pos/donnees/mysql");
  EXPECT_EQ(server["log-error"], "/srv/pos/donnees/journaux/mariadb.err");
  EXPECT_EQ(server["pid-file"], "/srv/pos/donnees/mariadb.pid");
  EXPECT_EQ(server["tmpdir"], "/srv/pos/donnees/mariadb-tmp");
}

// MariaDB reads "#" as the start of a comment and a line feed as the end of a line: a folder whose
// name holds one cannot be named in the file. Refused, naming the folder; writeMyIni writes nothing.
TEST_F(DbClient, FoldersTheConfigurationCannotHoldAreRefused) {
  // The message is compared as a prefix: two rows give it whole, the last two only as far as the
  // folder, enough to tell which of the three places was refused. A space is accepted. A line feed
  // in a name is shown as a backslash and an "n", so the message itself is not broken there.
  struct {
    std::string root, mysqld, tmp;
    std::string message;  // empty: accepted
  } cases[] = {
      {"/srv/Caisse 2", "/usr/sbin/mariadbd", "", ""},
      {"/srv/Caisse #2", "/usr/sbin/mariadbd", "",
       "le dossier de POS Tavelo « /srv/Caisse #2 » contient le caractère « # », que le fichier de réglages de "
       "MariaDB ne peut pas contenir.\n\nChoisissez un dossier dont le nom ne contient ni « # » ni retour à la ligne."},
      {"/srv/Caisse\nport=1", "/usr/sbin/mariadbd", "",
       "le dossier de POS Tavelo « /srv/Caisse\\nport=1 » contient un retour à la ligne, que le fichier de réglages "
       "de MariaDB ne peut pas contenir.\n\nChoisissez un dossier dont le nom ne contient ni « # » ni retour à la ligne."},
      {"/srv/pos", "/opt/maria#db/bin/mariadbd", "", "le dossier des programmes de MariaDB « /opt/maria#db/bin »"},
      {"/srv/pos", "/usr/sbin/mariadbd", "/tmp/a#b", "le dossier temporaire (TMPDIR) « /tmp/a#b »"},
  };
  for (const auto& k : cases) {
    // A fresh copy for each case keeps one case's folders out of the next, and cfg intact for the
    // write below.
    config c = cfg;
    c.root = k.root;
    c.mysqld = k.mysqld;
    auto fits = iniPathsFit(c, k.tmp);
    if (k.message.empty()) {
      EXPECT_TRUE(fits) << k.root;
      continue;
    }
    ASSERT_FALSE(fits) << k.root;
    EXPECT_TRUE(fits.error().text().starts_with(k.message)) << fits.error().text();
  }

  cfg.root = cfg.root + "/Caisse #2";
  cfg.data = cfg.root + "/donnees";
  EXPECT_FALSE(writeMyIni(cfg));
  EXPECT_FALSE(testutil::fileExists(myIni(cfg)));
}

TEST_F(DbClient, WriteMyIniCreatesPrivateFileAndKeepsModeOfExistingOne) {
  ASSERT_TRUE(writeMyIni(cfg));
  EXPECT_EQ(testutil::fileMode(myIni(cfg)), 0600);
  EXPECT_EQ(lines(testutil::readText(myIni(cfg))).size(), sys::superuser() ? 33u : 32u);
  // The server's temporary folder and the journal's are made with the file: the server makes
  // neither.
  EXPECT_EQ(testutil::fileMode(serverTmpDir(cfg)), 0700);
  EXPECT_EQ(testutil::fileMode(cfg.data + "/journal-bd"), 0700);

  testutil::writeText(myIni(cfg), "old text that is longer than nothing\n");
  std::filesystem::permissions(myIni(cfg), std::filesystem::perms(0644));
  ASSERT_TRUE(writeMyIni(cfg));
  EXPECT_EQ(testutil::fileMode(myIni(cfg)), 0644);
  EXPECT_EQ(testutil::readText(myIni(cfg)), myIniText(cfg, sys::superuser(), *installationSocket(cfg)));
}

// A journal folder that cannot be made (here a file holds its name): the server starts without
// its journal rather than not at all, and the log says what that costs.
TEST_F(DbClient, AJournalFolderThatCannotBeMadeLeavesTheServerWithoutItsJournal) {
  testutil::writeText(cfg.data + "/journal-bd", "pas un dossier\n");
  ASSERT_TRUE(writeMyIni(cfg));
  EXPECT_EQ(testutil::readText(myIni(cfg)), myIniText(cfg, sys::superuser(), *installationSocket(cfg), false));
  EXPECT_THAT(testutil::readText(myIni(cfg)), Not(HasSubstr("log_bin")));
  EXPECT_TRUE(logHas("Journal de la base impossible : ")) << log();
  std::filesystem::remove(cfg.data + "/journal-bd");
  ASSERT_TRUE(writeMyIni(cfg));
  EXPECT_THAT(testutil::readText(myIni(cfg)), HasSubstr("\nlog_bin=" + cfg.data + "/journal-bd/vendix-journal\n"));
}

TEST_F(DbClient, CredFileIsPrivateUniqueAndRemoved) {
  std::string first;
  {
    // The inner block bounds the life of the returned objects: the file goes when its owner does,
    // which the checks after the block rely on.
    auto f = credFile(cfg, "root", "p@ss word");
    ASSERT_TRUE(f) << f.error().text();
    first = f->path();
    EXPECT_TRUE(std::regex_match(first, std::regex(cfg.secretDir() + "/client-[0-9]+\\.ini"))) << first;
    EXPECT_EQ(testutil::fileMode(first), 0600);
    EXPECT_EQ(testutil::readText(first), "[client]\nuser=root\npassword=p@ss word\nhost=127.0.0.1\nport=" +
                                             std::to_string(port) + "\nprotocol=TCP\n");
    auto g = credFile(cfg, "vendix", "x");
    ASSERT_TRUE(g);
    EXPECT_NE(g->path(), first);
    std::string second = g->path();
    // Removing early deletes this object's file alone, so the count falls to one while f is still
    // alive. g is then destroyed with its file already gone.
    g->remove();
    EXPECT_FALSE(testutil::fileExists(second));
    EXPECT_EQ(optionFiles(), 1);
  }
  EXPECT_FALSE(testutil::fileExists(first));
  EXPECT_EQ(optionFiles(), 0);

  // With the secrets folder gone no option file can be created, and the error must name that
  // folder.
  std::filesystem::remove_all(cfg.secretDir());
  auto none = credFile(cfg, "root", "x");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find(cfg.secretDir()), std::string::npos) << none.error().text();
  // Without an option file the client is not run at all.
  auto r = run(sql(cfg, "root", "x", "SELECT 1"));
  // err is a result that tests true on success, so false here means that the run failed.
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, "");
}

TEST_F(DbClient, PortProbes) {
  EXPECT_FALSE(run(sys::portOpen(port)));
  EXPECT_TRUE(sys::freePort(port));
  {
    // The listener holds the port until the end of the block. The two probes must disagree at each
    // stage: a port that answers is not free, and the reverse.
    dbtest::silentListener held(port);
    EXPECT_TRUE(run(sys::portOpen(port)));
    EXPECT_FALSE(sys::freePort(port));
  }
  EXPECT_FALSE(run(sys::portOpen(port)));
  EXPECT_FALSE(run(sys::portOpen(0)));
}

// Debian's client waits for ever for the greeting of a peer that accepts and never speaks.
TEST_F(DbClient, ClientFacingSilentPeerIsStoppedAfterTheLimit) {
  dbtest::silentListener held(port);
  auto t0 = std::chrono::steady_clock::now();
  // The last argument is the time limit, and it appears in the message as "1s".
  auto r = run(sql(cfg, "root", "secret-pw", "SELECT 1", 1s));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().text(), "/usr/bin/mariadb ne répond pas après 1s : exécution arrêtée");
  // A loose bound: it tells a stopped client from one that waits without end, not how exactly the
  // limit is kept.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // The option file holds the password, so it must also go when the client is stopped.
  EXPECT_EQ(optionFiles(), 0);
}

// What the statements do is shown on a real server (DbStart: the accounts, their rights, no
// anonymous account); here, that the passwords reach the client's input only as their hash.
TEST(Accounts, StatementsNameThePasswordsOnlyByTheirHash) {
  EXPECT_EQ(nativeHash("abc123"), "*6691484EA6B50DDDE1926A220DA01FA9E575C18A");  // MariaDB's own hash of it
  for (const std::string password : {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"}) {
    const std::string hash = nativeHash(password);
    for (const std::string& statement : {rootPasswordSQL(password), creationSQL(password)}) {
      EXPECT_EQ(statement.find(password), std::string::npos) << statement;
      EXPECT_NE(statement.find("IDENTIFIED BY PASSWORD '" + hash + "'"), std::string::npos) << statement;
      EXPECT_EQ(statement.find("IDENTIFIED BY '"), std::string::npos) << "a password in clear: " << statement;
    }
  }
}

/*
 * Checks how app/.env is read, created and cleared of secrets, and what the PHP workers receive in
 * its place. envFileValue reads one name from a file; ensureEnv writes a template when the file is
 * missing and otherwise removes the lines that set a secret; appEnv builds the workers'
 * environment from the configuration and the secrets. The tests of ensureEnv work on real files in
 * a temporary installation and compare contents, permissions and log lines, since a user's own
 * settings must survive the clean-up.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/config.hpp"
#include "core/log.hpp"
#include "secrets/envfile.hpp"
#include "support/testutil.hpp"
#include "sys/files.hpp"

using namespace bureau;

namespace {

// dir has to be declared first: the configuration and both paths are built from it. env is the
// path that ensureEnv works on for this configuration.
class EnvFile : public ::testing::Test {
protected:
  testutil::tempDir dir;
  config c = loadConfig(dir.path());
  std::string env = dir / "app/.env";
  std::string logPath = dir / "lanceur.log";

  void SetUp() override { logSetFile(*sys::openAppend(logPath, 0600)); }
  // The log target is shared by the whole process; without this reset, later tests would go on
  // writing to the file of a folder that is gone.
  void TearDown() override { logSetFile(-1); }
  std::string logText() const { return testutil::fileExists(logPath) ? testutil::readText(logPath) : ""; }
};

}  // namespace

TEST(EnvFileValue, FirstMatchingLineWithOnePairOfQuotesRemoved) {
  struct row {
    const char* content;
    const char* name;
    const char* want;
  };
  // Blanks around the name and the value go first, then at most one pair of equal quotes, so
  // blanks inside the quotes stay. A lone quote or a mixed pair is part of the value, and ""x""
  // keeps its inner pair. A line without = is passed over, so the search goes on to the next one.
  const row rows[] = {
      {"APP_KEY=first\nAPP_KEY=second\n", "APP_KEY", "first"},
      {"  APP_KEY  =  spaced value  \r\nX=1\r\n", "APP_KEY", "spaced value"},
      {"APP_KEY=\"  in quotes  \"\n", "APP_KEY", "  in quotes  "},
      {"APP_KEY='single'\n", "APP_KEY", "single"},
      {"APP_KEY=\"\"\n", "APP_KEY", ""},
      {"APP_KEY=\"\n", "APP_KEY", "\""},
      {"APP_KEY=\"mixed'\n", "APP_KEY", "\"mixed'"},
      {"APP_KEY=\"\"x\"\"\n", "APP_KEY", "\"x\""},
      {"APP_KEY=a=b\n", "APP_KEY", "a=b"},
      {"app_key=lower\n", "APP_KEY", ""},
      {"#APP_KEY=comment\nAPP_KEYS=longer\nAPP_KEY\nexportAPP_KEY=glued\n'APP_KEY\"=mixed\n", "APP_KEY", ""},
      {"export APP_KEY=word\n", "APP_KEY", "word"},
      {"\texport \t APP_KEY = 'behind export'\n", "APP_KEY", "behind export"},
      {"\"APP_KEY\" = quoted name\n", "APP_KEY", "quoted name"},
      {"export 'APP_KEY'=both\n", "APP_KEY", "both"},
      {"APP_KEY\nAPP_KEY=after a bare name\n", "APP_KEY", "after a bare name"},
      {"DB_HOST=h", "DB_HOST", "h"},
  };
  testutil::tempDir d;
  for (const auto& r : rows) {
    testutil::writeText(d / ".env", r.content);
    EXPECT_EQ(envFileValue(d / ".env", r.name), r.want) << r.content;
  }
  // A missing file reads like an absent name or an empty value: all three give an empty string.
  EXPECT_EQ(envFileValue(d / "missing", "APP_KEY"), "");
}

TEST_F(EnvFile, MissingFileGetsTheTemplate) {
  ASSERT_TRUE(sys::makeDirs(c.app, 0755));
  ASSERT_TRUE(ensureEnv(c));
  const std::string want =
      "# POS Tavelo Bureau — configuration générée au premier démarrage.\n"
      "# Clé de chiffrement et accès à la base : chiffrés dans donnees\\secret\\bd.dat (jamais dans ce fichier).\n"
      "APP_ENV=production\nAPP_DEBUG=false\nAPP_BASE_URL=\nAPP_TIMEZONE=Africa/Niamey\n\n"
      "SESSION_IDLE_MINUTES=30\nSESSION_MAX_HOURS=12\nSESSION_SECURE=false\nSAAS_MODE=false\n\n"
      "# Édition Bureau : menu de gestion en tuiles (modifiable dans Configuration → Paramètres)\n"
      "MENU_STYLE=tuiles\nPOS_EDITION=bureau\n";
  std::string got = testutil::readText(env);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 471u) << "15 lines, each ended by a line feed, in UTF-8";
  // A file created here is readable by its owner only, whereas an existing one keeps its mode, as
  // the next test shows.
  EXPECT_EQ(sys::fileMode(env), 0600);
  EXPECT_EQ(logText(), "");
  for (auto name : envSecrets) EXPECT_EQ(envFileValue(env, name), "") << name;
}

TEST_F(EnvFile, SecretLinesAreRemovedAndEverythingElseKept) {
  struct row {
    std::string what, before, after;  // after "=": left byte for byte
    std::string removed;              // the log line's list; empty: nothing logged
  };
  // The marker for an unchanged file cannot be the empty string, because a file of secret lines
  // only really does end up empty.
  const std::string same = "=";
  // Removing a line rewrites the file with line feeds only, so the first row loses every CR at a
  // line end. With nothing to remove the file is not rewritten and its CRs stay. A CR inside a
  // line, blanks and a missing final line feed are kept, and an existing empty file does not get
  // the template.
  const row rows[] = {
      {"CR LF", "APP_ENV=production\r\nAPP_KEY=base64:abc\r\n# note\r\n\r\nX = 1 \r\n  DB_PASSWORD  =  pw 1 \r\nZ=2\r\n",
       "APP_ENV=production\n# note\n\nX = 1 \nZ=2\n", "APP_KEY, DB_PASSWORD"},
      {"CR LF, nothing secret", "APP_ENV=production\r\n# APP_KEY=x\r\n", same, ""},
      {"look-alikes stay, the export form goes",
       "db_password=p\n#APP_KEY=k\n# APP_KEY=k\nexport APP_KEY=k\nAPP_KEY\nAPP_KEYS=k\nDB_PORT=3306\n",
       "db_password=p\n#APP_KEY=k\n# APP_KEY=k\nAPP_KEY\nAPP_KEYS=k\n", "APP_KEY, DB_PORT"},
      {"duplicates", "DB_HOST=a\nX=1\nDB_HOST=b\n", "X=1\n", "DB_HOST, DB_HOST"},
      {"no final line feed", "X=1\nDB_DATABASE=vendix", "X=1", "DB_DATABASE"},
      {"only secret lines", "APP_KEY=\nDB_USERNAME=vendix\n", "", "APP_KEY, DB_USERNAME"},
      {"kept lines untouched", "\t Y = 2\t\nDB_PORT=1\n  \nlone\rCR=3\n", "\t Y = 2\t\n  \nlone\rCR=3\n", "DB_PORT"},
      {"empty file", "", same, ""},
  };
  for (const auto& r : rows) {
    testutil::writeText(env, r.before);
    // 0644 differs from the 0600 of a new file, so a file that was replaced without its mode would
    // be noticed.
    ASSERT_EQ(::chmod(env.c_str(), 0644), 0);
    // The log grows from row to row, so only what was added after this point belongs to the
    // current row.
    std::size_t logBefore = logText().size();

    ASSERT_TRUE(ensureEnv(c)) << r.what;
    EXPECT_EQ(testutil::readText(env), r.after == same ? r.before : r.after) << r.what;
    EXPECT_EQ(sys::fileMode(env), 0644) << r.what << ": an existing file keeps its permissions";
    std::string logged = logText().substr(logBefore);
    std::string line =
        r.removed.empty() ? "" : "app\\.env : " + r.removed + " retirés (désormais chiffrés dans donnees\\secret\\bd.dat)\n";
    // A log line begins with a date and time of 20 characters, as in "2026/01/01 00:00:00 ", which
    // is cut off before comparing. An empty log is compared as it is, since substr(20) would throw
    // on it.
    EXPECT_EQ(logged.size() > 20 ? logged.substr(20) : logged, line) << r.what;
  }
}

TEST_F(EnvFile, UnreadableFileIsLeftAlone) {
  // A folder in the file's place: unreadable as a file whoever runs the test, root included.
  ASSERT_TRUE(sys::makeDirs(env, 0755));
  // This file shows afterwards that the folder was neither emptied nor replaced by a template.
  testutil::writeText(env + "/inside", "APP_ENV=production\n");
  auto got = ensureEnv(c);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().text().empty());
  EXPECT_EQ(testutil::readText(env + "/inside"), "APP_ENV=production\n");
  EXPECT_EQ(sys::fileMode(env), 0755);
}

// app/.env may be a link to a file elsewhere: the file it leads to loses its secret lines and
// keeps its owner and mode, and the link stays a link. A link to a folder that is not there is
// reported naming that folder.
TEST_F(EnvFile, LinkIsFollowedNotReplaced) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(sys::makeDirs(c.app, 0755));
  const std::string shared = dir / "partage/pos.env";
  testutil::writeText(shared, "APP_ENV=production\nAPP_KEY=base64:secret\nDB_PASSWORD=pw\n");
  // An owner other than the account running the test, so that a newly made file in its place would
  // show. Giving a file away like this takes superuser rights.
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
  // A relative link counts from the folder that holds it: from app/, ../partage is the partage
  // folder next to app/.
  fs::create_symlink("../partage/pos.env", env);
  ASSERT_TRUE(ensureEnv(c));
  EXPECT_TRUE(fs::is_symlink(env));
  EXPECT_EQ(fs::read_symlink(env), "../partage/pos.env");
  EXPECT_EQ(testutil::readText(shared), "APP_ENV=production\n");
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A link to a file still to be made: the template goes where it leads.
  fs::remove(env);
  // The link leads to a file that does not exist, in a folder that does. This counts as a missing
  // file, so the template is written at the target with mode 0600.
  fs::create_symlink(dir / "partage/nouveau.env", env);
  ASSERT_TRUE(ensureEnv(c));
  EXPECT_TRUE(fs::is_symlink(env));
  EXPECT_TRUE(testutil::readText(dir / "partage/nouveau.env").starts_with("# POS Tavelo Bureau — configuration"));
  EXPECT_EQ(sys::fileMode(dir / "partage/nouveau.env"), 0600);

  fs::remove(env);
  fs::create_symlink("../absent/pos.env", env);
  auto got = ensureEnv(c);
  ASSERT_FALSE(got);
  // The folder is named as the link spells it, joined to app/ without resolving the "..", so the
  // message shows where the link points.
  EXPECT_TRUE(got.error().text().starts_with("impossible d'écrire dans le dossier " + c.app + "/../absent (open "))
      << got.error().text();
}

TEST_F(EnvFile, WorkerEnvironment) {
  struct row {
    secrets sec;
    std::vector<std::string> want;
  };
  config cfg = c;
  // A port set in a copy of the configuration, to show that DB_PORT follows the configuration and
  // not the app/.env written below.
  cfg.portBD = 3999;
  const row rows[] = {
      {{"racine", "appli", "base64:cle"},
       {"APP_KEY=base64:cle", "DB_HOST=127.0.0.1", "DB_PORT=3999", "DB_DATABASE=vendix", "DB_USERNAME=vendix",
        "DB_PASSWORD=appli"}},
      {{"racine", "a b\"c", ""},
       {"APP_KEY=", "DB_HOST=127.0.0.1", "DB_PORT=3999", "DB_DATABASE=vendix", "DB_USERNAME=vendix",
        "DB_PASSWORD=a b\"c"}},
  };
  // Whatever a hand-edited app/.env says, the workers get the launcher's values.
  testutil::writeText(env, "DB_HOST=10.0.0.1\nDB_PORT=1\n");
  for (const auto& r : rows) {
    // The whole list is compared, order included. The first secret, "racine", appears nowhere in
    // it, and a password with a blank and a quote is passed on without quoting or escaping.
    EXPECT_EQ(appEnv(cfg, r.sec), r.want);
  }
}

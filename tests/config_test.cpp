/*
 * Checks how loadConfig builds the settings of an installation folder from defaults, the lines of
 * pos-tavelo.ini and environment variables. Each test puts the file or the variable in place
 * before the call, and a bad value shows up as a default or an earlier value in the result, not as
 * an error. The number and idle time parsers are also called directly, to reach their limits
 * without a settings file. The last test is apart: it covers the random hex strings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/config.hpp"
#include "sys/random.hpp"
#include "support/testutil.hpp"

using namespace bureau;

namespace {

// The folder object ends with this function, so callers should compare plain settings of the
// result, such as ports and switches, and not open the paths in it.
config withIni(const std::string& ini) {
  testutil::tempDir d;
  testutil::writeText(d / "pos-tavelo.ini", ini);
  return loadConfig(d.path());
}

}  // namespace

TEST(Config, DefaultsWithoutSettingsFile) {
  testutil::tempDir d;
  config c = loadConfig(d.path());
  EXPECT_EQ(c.portWeb, 8740);
  EXPECT_EQ(c.portBD, 3407);
  EXPECT_EQ(c.workers, 8);
  EXPECT_FALSE(c.reseau);
  EXPECT_FALSE(c.kiosquePrint);
  EXPECT_TRUE(c.fenetre);
  EXPECT_EQ(c.navigateur, "auto");
  EXPECT_EQ(c.app, d.path() + "/app");
  EXPECT_EQ(c.logs, d.path() + "/donnees/journaux");
  EXPECT_EQ(c.mysqld, d.path() + "/mariadb/bin/mariadbd");
  EXPECT_EQ(c.node, d.path() + "/node/node");
  EXPECT_EQ(c.stopTokenFile(), d.path() + "/donnees/secret/arret.jeton");
  EXPECT_EQ(c.backupDir(), d.path() + "/donnees/sauvegardes");
}

TEST(Config, SettingsFileLines) {
  struct row {
    const char* ini;
    std::int64_t portWeb, workers;
    bool reseau;
    const char* navigateur;
  };
  // Keys ignore case and outer spaces. Only "oui" (in either case) and "1" turn reseau on, and a
  // later line with another value turns it off again. Numbers work otherwise: one that is
  // malformed or out of range (1024 to 65535 for the port, 2 to 32 for the workers) is skipped, so
  // 9000 followed by "abc" stays 9000. A semicolon after a value starts no comment; it spoils the
  // number. A byte order mark costs the first line only.
  const row rows[] = {
      {"reseau = OUI\n", 8740, 8, true, "auto"},
      {"RESEAU=1\n", 8740, 8, true, "auto"},
      {"RESEAU=true\n", 8740, 8, false, "auto"},
      {"RESEAU=yes\n", 8740, 8, false, "auto"},
      {"RESEAU=01\n", 8740, 8, false, "auto"},
      {"RESEAU=\n", 8740, 8, false, "auto"},
      {"RESEAU=1\nRESEAU=non\n", 8740, 8, false, "auto"},
      {"PORT_WEB=80\n", 8740, 8, false, "auto"},
      {"PORT_WEB=65536\n", 8740, 8, false, "auto"},
      {"PORT_WEB=1024\n", 1024, 8, false, "auto"},
      {"PORT_WEB=65535\n", 65535, 8, false, "auto"},
      {"PORT_WEB=+8741\n", 8741, 8, false, "auto"},
      {"PORT_WEB=8741 ; port\n", 8740, 8, false, "auto"},
      {"PORT_WEB=0x2000\n", 8740, 8, false, "auto"},
      {"PORT_WEB=9000\nPORT_WEB=abc\n", 9000, 8, false, "auto"},
      {"SERVEURS_PHP=auto\n", 8740, 8, false, "auto"},
      {"SERVEURS_PHP=1\n", 8740, 8, false, "auto"},
      {"SERVEURS_PHP=33\n", 8740, 8, false, "auto"},
      {"SERVEURS_PHP=2\n", 8740, 2, false, "auto"},
      {"SERVEURS_PHP=32\n", 8740, 32, false, "auto"},
      {"[Réseau]\nRESEAU=oui\n", 8740, 8, true, "auto"},
      {";PORT_WEB=9000\n#PORT_WEB=9001\n", 8740, 8, false, "auto"},
      {"PORT WEB=9000\n", 8740, 8, false, "auto"},
      {"\xEF\xBB\xBFPORT_WEB=9000\nSERVEURS_PHP=4\n", 8740, 4, false, "auto"},
      {"PORT_WEB=9000\r\nNAVIGATEUR=Chrome\r\n", 9000, 8, false, "chrome"},
      {"  port_web  =  9002  \n", 9002, 8, false, "auto"},
      {"PORT_WEB\n", 8740, 8, false, "auto"},
      {"PORT_WEB=9003", 9003, 8, false, "auto"},
  };
  for (const auto& r : rows) {
    config c = withIni(r.ini);
    EXPECT_EQ(c.portWeb, r.portWeb) << r.ini;
    EXPECT_EQ(c.workers, r.workers) << r.ini;
    EXPECT_EQ(c.reseau, r.reseau) << r.ini;
    EXPECT_EQ(c.navigateur, r.navigateur) << r.ini;
  }
}

TEST(Config, LongLineEndsTheReading) {
  // "NAVIGATEUR=" is 11 bytes, so the whole line is exactly 64 KiB without its newline: the
  // longest that is still read.
  std::string atLimit = "NAVIGATEUR=" + std::string(64 * 1024 - 11, 'x');
  config c = withIni("PORT_WEB=9000\n" + atLimit + "\nSERVEURS_PHP=4\n");
  EXPECT_EQ(c.navigateur.size(), 64u * 1024 - 11);
  EXPECT_EQ(c.workers, 4);

  // One more byte passes the limit. The long line is dropped whole, not cut, and the line after it
  // is never reached, hence the default of 8 workers.
  c = withIni("PORT_WEB=9000\n" + atLimit + "x\nSERVEURS_PHP=4\n");
  EXPECT_EQ(c.portWeb, 9000) << "lines before the long one stay in force";
  EXPECT_EQ(c.navigateur, "auto");
  EXPECT_EQ(c.workers, 8) << "reading ends at the long line";
}

TEST(Config, ProgramPathsFromEnvironment) {
  testutil::tempDir d;
  // These must be named objects declared before loadConfig: each holds its variable in place for
  // as long as it lives.
  const testutil::envVar php("POS_BUREAU_PHP", ""), client("POS_BUREAU_CLIENT", "/usr/bin/mariadb");
  config c = loadConfig(d.path());
  EXPECT_EQ(c.php, d.path() + "/php/php") << "an empty variable keeps the default";
  EXPECT_EQ(c.client, "/usr/bin/mariadb");
}

TEST(Config, EnvironmentSettings) {
  testutil::tempDir d;
  struct row {
    const char* name;
    const char* value;  // nullptr: unset
    // A pointer to member lets one table check different string settings, each row naming the
    // field that its variable should fill.
    std::string config::*field;
    std::string want;
  };
  // An empty variable counts as an unset one throughout: the programs fall back to their place
  // under the folder, the base directory to "/usr", and the others to an empty string.
  const row rows[] = {
      {"POS_BUREAU_MARIADB_BASEDIR", nullptr, &config::mariadbBasedir, "/usr"},
      {"POS_BUREAU_MARIADB_BASEDIR", "", &config::mariadbBasedir, "/usr"},
      {"POS_BUREAU_MARIADB_BASEDIR", "/opt/mariadb", &config::mariadbBasedir, "/opt/mariadb"},
      {"POS_BUREAU_SUPPORTS", nullptr, &config::supports, ""},
      {"POS_BUREAU_SUPPORTS", "", &config::supports, ""},
      {"POS_BUREAU_SUPPORTS", "/mnt/a:/mnt/b", &config::supports, "/mnt/a:/mnt/b"},
      {"POS_BUREAU_NAVIGATEUR", "/opt/chromium/chrome", &config::browserProgram, "/opt/chromium/chrome"},
      {"POS_BUREAU_NAVIGATEUR", "", &config::browserProgram, ""},
      {"POS_BUREAU_PONT_NAVIGATEUR", "chrome", &config::pontBrowser, "chrome"},
      {"POS_BUREAU_PONT_NAVIGATEUR", nullptr, &config::pontBrowser, ""},
      {"POS_BUREAU_DUMP", nullptr, &config::dump, d.path() + "/mariadb/bin/mariadb-dump"},
      {"POS_BUREAU_DUMP", "", &config::dump, d.path() + "/mariadb/bin/mariadb-dump"},
      {"POS_BUREAU_DUMP", "/usr/bin/mariadb-dump", &config::dump, "/usr/bin/mariadb-dump"},
      {"POS_BUREAU_UPGRADE", nullptr, &config::upgrade, d.path() + "/mariadb/bin/mariadb-upgrade"},
      {"POS_BUREAU_UPGRADE", "/usr/bin/mariadb-upgrade", &config::upgrade, "/usr/bin/mariadb-upgrade"},
      {"POS_BUREAU_BINLOG", nullptr, &config::binlog, d.path() + "/mariadb/bin/mariadb-binlog"},
      {"POS_BUREAU_BINLOG", "/usr/bin/mariadb-binlog", &config::binlog, "/usr/bin/mariadb-binlog"},
  };
  for (const auto& r : rows) {
    // Lives for one turn of the loop, so no row sees the variable of the row before. Passing
    // nullopt removes the variable, which keeps a value set on the developer's computer out of the
    // default rows.
    const testutil::envVar setting(r.name, r.value ? std::optional<std::string>(r.value) : std::nullopt);
    config c = loadConfig(d.path());
    EXPECT_EQ(c.*r.field, r.want) << r.name << "=" << (r.value ? r.value : "(unset)");
  }
}

TEST(Config, WholeNumber) {
  struct row {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // One sign at most, then digits to the end: no spaces, no hexadecimal, and leading zeros stay
  // decimal. A number one past INT64_MAX gives nothing; it is neither clamped nor wrapped.
  const row rows[] = {
      {"42", 42},         {"+42", 42},        {"-42", -42},       {"007", 7},          {"+-42", std::nullopt},
      {"++42", std::nullopt}, {"-+42", std::nullopt}, {"--42", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {"", std::nullopt}, {" 42", std::nullopt}, {"4 2", std::nullopt}, {"0x2a", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(wholeNumber(r.text), r.want) << "\"" << r.text << "\"";
}

TEST(Config, IdleTimeout) {
  using std::chrono::seconds;
  struct row {
    std::optional<std::string_view> value;
    seconds want;
  };
  // Anything that is not a whole number of at least 10 gives 180 seconds, and so does a number too
  // large for 64 bits. The largest that does fit is valid but cut to 100 years of 365 days,
  // 3,153,600,000 seconds, a span that can still be counted in 64-bit nanoseconds.
  const row rows[] = {
      {std::nullopt, seconds(180)}, {"", seconds(180)},     {"9", seconds(180)},     {"10", seconds(10)},
      {"+45", seconds(45)},         {"++45", seconds(180)}, {"-20", seconds(180)},   {"45s", seconds(180)},
      {" 45", seconds(180)},        {"abc", seconds(180)},        {"3600", seconds(3600)}, {"99999999999999999999", seconds(180)},
      {"9223372036854775807", seconds(100LL * 365 * 24 * 3600)},
  };
  for (const auto& r : rows) EXPECT_EQ(idleTimeout(r.value).count(), r.want.count()) << (r.value ? *r.value : "(unset)");

  testutil::tempDir d;
  // The rows above hand idleTimeout its text directly; this part checks that loadConfig takes that
  // text from the variable.
  const testutil::envVar inactif("POS_BUREAU_INACTIF", "60");
  config c = loadConfig(d.path());
  EXPECT_EQ(c.inactif.count(), 60) << "read once, at start, into the settings";
}

TEST(RandomHex, LowerCaseHexOfTheRightLength) {
  using sys::randomHex;
  // The argument counts bytes, and each byte gives two digits: 24 make 48. Two equal draws of 192
  // random bits are too unlikely to make the comparison below fail by chance.
  std::string a = randomHex(24), b = randomHex(24);
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(randomHex(0), "");
}

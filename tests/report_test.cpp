// The diagnostic report on a launcher record built in this process, over a temporary
// installation; its three text routines; the fiscal bridge's state line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/config.hpp"
#include "core/launcher.hpp"
#include "bridge/pont.hpp"
#include "db/db.hpp"
#include "diag/disk.hpp"
#include "diag/report.hpp"
#include "diag/selfcheck.hpp"
#include "startup/startup.hpp"
#include "support/testutil.hpp"
#include "web/dispatch.hpp"
#include "web/pool.hpp"
#include "window/window.hpp"

using namespace bureau;
using namespace bureau::web;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// Fixture for the whole-report tests. Each test gets its own temporary folder, the configuration
// loaded from it and a launcher record equipped for use; it then changes fields of `cfg` and `l`
// by hand and reads the text back with `report(l)` or `pontEtat(l)`. Changes made to `cfg` after
// construction must show in the report, so `l` has to work on this very object.
class Report : public ::testing::Test {
protected:
  // The initialisers run in the order the members are declared, not as written here: the folder
  // exists before its path is read, and `cfg` and `io` before `l` receives them. `equip(l)` comes
  // last, on a complete record.
  Report() : cfg(loadConfig(dir.path())), l(cfg, io, std::string(48, '7')) { equip(l); }

  // The body of the section titled `heading`, with its final line feed.
  static std::string section(const std::string& report, const std::string& heading) {
    // The line feed and `== ` before the heading, and ` (` after it, tie the search to a complete
    // title: `PHP` cannot match the `Serveurs PHP` line. A title without a parenthesis, such as
    // `Sauvegardes`, is not found by this helper.
    auto at = report.find("\n== " + heading + " (");
    // A marker rather than an exception, so that the failing comparison prints which heading was
    // looked for.
    if (at == std::string::npos) return "<no section " + heading + ">";
    // `at` is the line feed before the title; starting at `at + 1` skips it and finds the one that
    // ends the title line.
    auto body = report.find('\n', at + 1) + 1;
    auto next = report.find("\n\n== ", body);
    // Two line feeds separate the sections: the first ends the body and is kept by the `+ 1`, the
    // second is the blank line and is left out. The last section has no successor and runs to the
    // end of the text.
    return report.substr(body, next == std::string::npos ? std::string::npos : next + 1 - body);
  }

  // Declared first because the others depend on it, and therefore destroyed last, after the
  // launcher, the context and the configuration.
  tempDir dir;
  config cfg;
  boost::asio::io_context io;
  launcher l;
};

}  // namespace

TEST(FileTail, Cases) {
  tempDir dir;
  // 12 bytes in all, 5 for the first line and 7 for the second, so the case with n=12 sits exactly
  // on the limit and must return the whole file.
  writeText(dir / "short.log", "deux\nlignes\n");
  writeText(dir / "long.log", "première ligne\nseconde ligne\n");
  writeText(dir / "empty.log", "");
  struct {
    std::string path;
    std::size_t n;
    std::string want;
  } cases[] = {
      {dir / "short.log", 100, "deux\nlignes\n"},
      {dir / "short.log", 12, "deux\nlignes\n"},
      {dir / "long.log", 10, "nde ligne\n"},  // its last bytes, from inside a line
      {dir / "missing.log", 100, "(absent)"},
      {dir / "empty.log", 100, "(vide)"},
      {"", 100, "(aucun)"},
  };
  // Three situations without text keep separate wordings: a path with no file, a file with no
  // bytes, and no path at all. A reader of the report can then tell a log that was never written
  // from one that is empty.
  for (const auto& c : cases) EXPECT_EQ(fileTail(c.path, c.n), c.want) << c.path << " n=" << c.n;
}

TEST(LatestLog, NewestByModificationTimeWhateverItsName) {
  tempDir dir;
  // One reference time for all the files, so their order depends on the given ages only and not on
  // how fast they are written.
  auto at = fs::file_time_type::clock::now();
  auto put = [&](const std::string& name, std::chrono::seconds age) {
    writeText(dir / name, "x");
    // Must come after the write, which sets the modification time to the present.
    fs::last_write_time(dir / name, at - age);
  };
  put("zzz-ancien.log", std::chrono::hours(48));
  put("aaa-recent.log", std::chrono::hours(1));
  put("notes.txt", std::chrono::seconds(0));         // newer, but not a log
  put("sous/encore.log", std::chrono::seconds(0));   // newer, but in a subfolder
  fs::create_symlink(dir / "disparu", dir / "lien-mort.log");  // its time cannot be read
  // Among the two eligible files the newer has the name that sorts first, so taking the last name
  // would return the 48-hour-old one. The dangling link must be passed over without an exception
  // ending the search.
  EXPECT_EQ(latestLog(dir.path()), dir / "aaa-recent.log");

  // A folder holding no log and a folder that does not exist give the same empty answer.
  tempDir empty;
  writeText(empty / "notes.txt", "x");
  EXPECT_EQ(latestLog(empty.path()), "");
  EXPECT_EQ(latestLog(empty / "absent"), "");
}

TEST(OneLine, Cases) {
  // Some literals are split after `\xff` because a hexadecimal escape takes every hex digit that
  // follows: `\xffb` would be read as a single escape.
  struct {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"  Erreur :\n\tligne   deux\r\n    ligne trois\n", 100, "Erreur : ligne deux ligne trois"},
      {"a\u00a0b\u3000\u2028c", 100, "a b c"},  // Unicode spacing counts as white space
      {"abcdef", 6, "abcdef"},
      {"abcdef", 3, "abc…"},
      {"éèàù", 2, "éè…"},  // characters, not bytes
      {"a\xff" "b\xff" "c", 3, "a\uFFFDb…"},
      {"\xe2\x82" "x", 2, "\uFFFD\uFFFD…"},  // each byte of a broken sequence is a character
      {"a\xff", 5, "a\xff"},  // not cut: left as it was
      {" \n\t ", 5, ""},
  };
  // White space is reduced before the length is counted, and the ellipsis comes on top of the n
  // characters: `abcdef` with n=3 gives three letters and the mark, with n=6 it stays whole.
  // Invalid bytes are replaced only when the text is cut: five characters with n=3 come back with
  // U+FFFD in second place, while two characters with n=5 keep their raw byte.
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.text, c.n), c.want) << "text: " << c.text << " n=" << c.n;
}

// Compares the complete text, so a line added, removed or moved in the report must be changed here
// too. Only what varies by run or machine is neutralised first: the heading, the idle time, the
// state and the disk.
TEST_F(Report, WholeTextDuringStartUp) {
  // These three settings differ from what the configuration gives by itself; `RunningSystem`
  // covers the local-only address and port 8740.
  cfg.reseau = true;
  cfg.portWeb = 8741;
  cfg.portBD = 3408;
  writeText(cfg.app + "/.env", "APP_KEY=\n");
  writeText(cfg.app + "/public/index.php", "<?php\n");
  // The report must call this file ABSENT: what counts is whether the link leads to a file, not
  // whether the name exists.
  fs::create_symlink(cfg.app + "/routeur-perdu.php", cfg.app + "/routeur.php");  // dangling
  writeText(cfg.phpIni, "");
  // The line's own line feed is followed by the one the report adds after each log, which is why
  // the expected text has an additional blank line after this log and not after `(vide)` or
  // `(absent)`.
  writeText(cfg.logs + "/lanceur.log", "2026/03/05 14:07:09 Démarrage\n");
  writeText(cfg.logs + "/php.log", "");

  auto up = std::make_shared<worker>(18800, l.jeton);
  up->alive = true;
  up->busy = 1;
  auto down = std::make_shared<worker>(18801, l.jeton);
  // A stopped worker may still show requests in progress; both facts appear side by side, as
  // `18801 arrêté (2 en cours)`.
  down->busy = 2;
  // One that refused a connection a moment ago.
  auto refusing = std::make_shared<worker>(18802, l.jeton);
  refusing->alive = true;
  // A steady-clock reading in raw ticks, taken now so that the refusal counts as recent.
  refusing->refusedAt = std::chrono::steady_clock::now().time_since_epoch().count();
  l.pool->workers = {up, down, refusing};
  // Nanoseconds counted from the launcher's start, hence negative: 3600'000'000'000 ns is 3600 s.
  l.lastBeat = -3600'000'000'000;  // the last sign of life an hour before the start

  std::string got = report(l);

  std::string heading = got.substr(0, got.find('\n') + 1);
  // The final line feed is left out because `MatchesRegex` must match the entire string.
  EXPECT_THAT(heading.substr(0, heading.size() - 1),
              ::testing::MatchesRegex(std::string("POS Tavelo Bureau ") + version +
                                      " — rapport du [0-3][0-9]/[01][0-9]/20[0-9][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
  // The idle time grows while the test runs: check its range, then compare the rest byte for byte.
  const std::string idleAt = "dernier signe de vie d'une fenêtre il y a ";
  // Offsets are in bytes of the full text, heading included, and are still needed after the checks
  // below.
  auto from = got.find(idleAt) + idleAt.size();
  auto to = got.find(" s\n", from);
  long idle = std::stol(got.substr(from, to - from));
  EXPECT_GE(idle, 3600);
  EXPECT_LT(idle, 3600 + 600);
  // Dropping the heading moves everything forward by its size, so the same amount is taken off
  // `from`. For an idle time of 3600, four digits give way to one `N`.
  got = got.substr(heading.size()).replace(from - heading.size(), to - from, "N");
  // The state and the disk lines depend on the machine's disk (the disk test covers them).
  got = std::regex_replace(got, std::regex("\nÉtat          : [^\n]*\n"), "\nÉtat          : S\n");
  got = std::regex_replace(got, std::regex("\nDisque        : [^\n]*\n"), "\nDisque        : D\n");

  const std::string root = dir.path(), app = cfg.app, logs = cfg.logs;
  std::string want =
      "(Peut contenir des noms de clients ou d'utilisateurs, loi n° 2017-28 : relisez-le avant de le transmettre.)\n"
      "\n"
      "État          : S\n"
      "Dossier       : " + root + "\n"
      "Installation  : (sans identité : copies à la racine du dossier « POS Tavelo » des supports)\n"
      "Système       : linux/amd64\n"
      "Répartiteur   : 0.0.0.0 (réseau local):8741 — adresse de la fenêtre http://127.0.0.1:8741/\n"
      "Navigateur    : (aucune fenêtre ouverte par ce démarrage, ou navigateur par défaut)\n"
      "Base          : 127.0.0.1:3408\n"
      "Disque        : D\n"
      "Pont e-SECeF  : Node.js absent (" + cfg.node + ")\n"
      "Prêt          : false — dernier signe de vie d'une fenêtre il y a N s\n"
      "Serveurs PHP  : 18800 en marche (1 en cours) ; 18801 arrêté (2 en cours) ; 18802 en marche, refuse les connexions (0 en cours) ;\n"
      "Fichier       : " + app + "/.env — présent\n"
      "Fichier       : " + app + "/storage/installed.lock — ABSENT\n"
      "Fichier       : " + app + "/routeur.php — ABSENT\n"
      "Fichier       : " + app + "/public/index.php — présent\n"
      "Fichier       : " + cfg.php + " — ABSENT\n"
      "Fichier       : " + cfg.phpIni + " — présent\n"
      "\n== Contrôle de démarrage\n(en cours)\n"
      "\n== Dernières requêtes (0 depuis le démarrage)\n\n"
      "\n== Sauvegardes\nDernière      : aucune dans " + cfg.backupDir() + "\nVérification  : aucune\nCopie         : aucune\n"
      "Chiffrement   : copies non chiffrées, sans la clé de l'application : lanceur --code-de-secours\n"
      "Hors du poste : aucune copie hors de cet ordinateur : branchez une clé USB (ou montez un dossier partagé d'un "
      "autre ordinateur) et créez à sa racine un dossier nommé « POS Tavelo » : les sauvegardes et le journal des "
      "ventes y seront copiés\n"
      "\n== Lanceur (" + logs + "/lanceur.log, fin)\n2026/03/05 14:07:09 Démarrage\n\n"
      "\n== Plantages du lanceur (" + logs + "/plantage.log, fin)\n(absent)\n"
      "\n== PHP (" + logs + "/php.log, fin)\n(vide)\n"
      "\n== Application (, fin)\n(aucun)\n"
      "\n== MariaDB (" + logs + "/mariadb.err, fin)\n(absent)\n"
      "\n== Pont TAVELO SECEF (" + logs + "/pont-secef.log, fin)\n(absent)\n";
  EXPECT_EQ(got, want);
}

// Looks at chosen lines of a report once start-up is over, then at how much of each log is kept.
// The pool has no worker here, so the `Serveurs PHP` line ends right after its colon.
TEST_F(Report, RunningSystem) {
  l.ready = true;
  l.win->browser = "/usr/bin/chromium";
  l.diag->check = "OK : la chaîne complète répond";
  // Two requests at 10:00:00 and 10:00:01, local time.
  std::tm ten{};
  // `tm_year` counts from 1900, so 126 is 2026; the month stays 0, January.
  ten.tm_year = 126;
  ten.tm_mday = 1;
  ten.tm_hour = 10;
  // Lets `mktime` decide whether summer time applies, so that the hour reads 10:00:00 in the zone
  // of the machine.
  ten.tm_isdst = -1;
  const std::time_t at = std::mktime(&ten);
  l.front->recent[0] = {at, "127.0.0.1", "GET", "/", 200, 18800, 12};
  l.front->recent[1] = {at + 1, "127.0.0.1", "GET", "/caisse", 200, 18801, 3};
  // Set by hand to agree with the two slots filled above; the count in the section title comes
  // from `nReq`.
  l.front->recentNext = 2;
  l.front->nReq = 2;
  // Every log longer than its byte count; the application's newest log is the one shown.
  const std::string big(7000, 'x');
  for (const char* name : {"lanceur.log", "plantage.log", "php.log", "mariadb.err", "pont-secef.log"})
    writeText(cfg.logs + "/" + name, "début" + big);
  writeText(cfg.app + "/storage/logs/ancien.log", "début" + big);
  writeText(cfg.app + "/storage/logs/laravel.log", "début" + big + "fin");
  // Written moments apart, the two application logs could have nearly equal times; a day between
  // them settles which is newest, and the `fin` at the end of the other proves which was read.
  fs::last_write_time(cfg.app + "/storage/logs/ancien.log", fs::file_time_type::clock::now() - std::chrono::hours(24));

  std::string got = report(l);

  EXPECT_NE(got.find("\nRépartiteur   : 127.0.0.1:8740 — adresse de la fenêtre http://127.0.0.1:8740/\n"), std::string::npos);
  EXPECT_NE(got.find("\nNavigateur    : /usr/bin/chromium\n"), std::string::npos);
  EXPECT_NE(got.find("\nPrêt          : true — "), std::string::npos);
  EXPECT_NE(got.find("\nServeurs PHP  :\n"), std::string::npos);
  EXPECT_NE(got.find("\n== Contrôle de démarrage\nOK : la chaîne complète répond\n"), std::string::npos);
  EXPECT_NE(got.find("\n== Dernières requêtes (2 depuis le démarrage)\n"
                     "10:00:00 127.0.0.1 GET / → 200 (PHP 18800, 12 ms)\n"
                     "10:00:01 127.0.0.1 GET /caisse → 200 (PHP 18801, 3 ms)\n"),
            std::string::npos);
  EXPECT_NE(got.find("\n== Application (" + cfg.app + "/storage/logs/laravel.log, fin)\n"), std::string::npos);
  // Out of 7000, skipping 3000 leaves a tail of 4000 bytes, skipping 1000 leaves 6000 and skipping
  // 4000 leaves 3000. For the application, 5997 bytes and the three of `fin` again make 6000.
  struct {
    const char* title;
    std::string want;
  } tails[] = {
      {"Lanceur", big.substr(3000)},
      {"Plantages du lanceur", big.substr(3000)},
      {"PHP", big.substr(1000)},
      {"Application", big.substr(1003) + "fin"},
      {"MariaDB", big.substr(4000)},
      {"Pont TAVELO SECEF", big.substr(4000)},
  };
  for (const auto& t : tails) EXPECT_EQ(section(got, t.title), t.want + "\n") << t.title;
  // The bridge's log is the last section, and nothing may follow its final line feed.
  EXPECT_TRUE(got.ends_with(big.substr(4000) + "\n"));
}

// The state line says first what is wrong now; "Tout fonctionne" only when nothing is.
TEST_F(Report, StateLineNamesWhatIsWrong) {
  // Builds a new report at each call, so every change made to the record between two calls is
  // seen. The line is returned without the line feeds around it.
  const auto state = [this] {
    std::string r = report(l);
    auto at = r.find("\nÉtat          : ");
    return at == std::string::npos ? "<no state line>" : r.substr(at + 1, r.find('\n', at + 1) - at - 1);
  };
  fs::create_directories(cfg.data);
  // Low disk space is reported ahead of the start-up state, so a machine short of it gives the
  // other accepted text.
  EXPECT_THAT(state(), ::testing::AnyOf(::testing::EndsWith(": démarrage en cours"), HasSubstr("espace disque")));
  auto up = std::make_shared<worker>(18800, l.jeton);
  up->alive = true;
  auto down = std::make_shared<worker>(18801, l.jeton);
  l.pool->workers = {up, down};
  l.ready = true;
  EXPECT_THAT(state(), HasSubstr(": PROBLÈME — ")) << "a worker is down";
  EXPECT_THAT(state(), HasSubstr("serveurs PHP : 1 sur 2 en marche"));
  // With the second worker up, its message must disappear: the check on `serveurs PHP` below
  // proves the line is worked out afresh.
  down->alive = true;
  // One ÉCHEC line is enough, even after an OK line.
  l.diag->check = "OK    base de données : …\nÉCHEC application : http://127.0.0.1:8740/ → 500";
  EXPECT_THAT(state(), HasSubstr("le contrôle de démarrage a trouvé un problème"));
  EXPECT_THAT(state(), Not(HasSubstr("serveurs PHP")));
  l.diag->check = "OK    base de données : …";
  // A database whose last greeting came 65 s before the launcher's start.
  l.db->dbSilentSince = -std::chrono::nanoseconds(std::chrono::seconds(65)).count();
  // 65 s reads as `1m5s`; accepting up to 9 leaves the test almost 5 s to reach this point. The
  // argument is itself a regular expression, so callers escape its dots.
  const auto silentRoughly = [](const std::string& text) { return ::testing::ContainsRegex(text + "1m[5-9]s"); };
  EXPECT_THAT(state(), silentRoughly("PROBLÈME — MariaDB ne répond plus depuis "));
  EXPECT_THAT(report(l), silentRoughly("\nBase          : 127\\.0\\.0\\.1:" + std::to_string(cfg.portBD) +
                                       " — ne répond plus depuis "));
  // Zero stands for a database that is answering.
  l.db->dbSilentSince = 0;
  // The all-clear can be demanded only where the disk itself raises no problem.
  if (auto space = dataSpace(cfg); space && !diskLow(*space)) {
    EXPECT_EQ(state(), "État          : Tout fonctionne");
  }
}

TEST_F(Report, ABrowserThatCouldNotStartIsShownWithTheReason) {
  // A real start that fails: the program named by POS_BUREAU_NAVIGATEUR does not exist.
  cfg.browserProgram = dir / "absent/chromium";
  // The failed attempt leaves its reason in the record, where the report finds it; without that
  // failure the next check would mean nothing.
  ASSERT_FALSE(openWindow(l, {}).has_value());
  EXPECT_NE(report(l).find("\nNavigateur    : " + cfg.browserProgram +
                           " (démarrage impossible : No such file or directory)\n"),
            std::string::npos)
      << report(l);
}

// Supplies the bridge's needs one at a time, in the order they are examined: Node.js, the token,
// then the program. Each state is reachable only once the earlier needs are met.
TEST_F(Report, BridgeState) {
  const std::string jeton = cfg.app + "/addons/fiscal/pont-secef/jeton.txt";
  EXPECT_EQ(pontEtat(l), "Node.js absent (" + cfg.node + ")");

  writeText(cfg.node, "#!/bin/sh\n");
  EXPECT_EQ(pontEtat(l), "non configuré (aucun jeton : Certification fiscale → TAVELO SECEF CONNECT)");
  // The file holds 37 bytes with its surrounding white space, so a length taken before trimming
  // would let this token through.
  writeText(jeton, "\n  " + std::string(31, 'a') + " \r\n");  // 31 bytes once trimmed
  EXPECT_EQ(pontEtat(l), "non configuré (aucun jeton : Certification fiscale → TAVELO SECEF CONNECT)");
  // 32 bytes after trimming is the shortest token accepted.
  writeText(jeton, "\n  " + std::string(32, 'a') + " \r\n");
  const std::string program = cfg.app + "/addons/fiscal/pont-secef/serveur.js";
  EXPECT_NE(report(l).find("\nPont e-SECeF  : programme introuvable (" + program + ")\n"), std::string::npos);
  writeText(program, "'use strict';\n");
  // Everything is in place but nothing has started the bridge, so it is stopped with no failed
  // attempt.
  EXPECT_EQ(pontEtat(l), "arrêté (0 échec(s) de démarrage)");
}

// The dump reader over texts written as mariadb-dump writes them: tables and rows counted through
// the quoting, comments and delimiters a dump holds, texts that are not (or no longer) a dump of
// "vendix" refused with their reason, whatever the size of the pieces it is fed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "db/dumpreader.hpp"

using namespace bureau;
using ::testing::HasSubstr;

namespace {

// The start of a dump, up to the point where a database is chosen. CREATE DATABASE and USE both
// name `vendix`, the name readAll gives the reader, so unqualified tables in a body that follows
// belong to that database. A case that leaves this prefix out creates its table before any
// database is chosen and is refused for that.
const std::string header =
    "/*M!999999\\- enable the sandbox mode */ \n"
    "-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)\n"
    "--\n-- Host: 127.0.0.1    Database: vendix\n"
    "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
    "/*!40101 SET NAMES utf8mb4 */;\n"
    "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `vendix` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;\n\nUSE `vendix`;\n";
// The last line is what tells a finished dump from one cut between two statements. Cases about
// truncation leave this text out; the others need it, or they would be refused for the missing
// end.
const std::string footer = "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n\n-- Dump completed on 2026-12-18 12:00:00\n";

// With a valid start and end around it, an accepted or refused text depends on the body alone. An
// empty body is still a complete dump, of a database without tables.
std::string dump(const std::string& body) { return header + body + footer; }

// Feeds `text` in pieces of `piece` bytes (0: whole).
result<dumpFacts> readAll(const std::string& text, std::size_t piece) {
  dumpReader r("vendix");
  // substr clamps its length to what is left, so a piece longer than the text makes a single feed
  // of all of it. An empty text never enters the loop, and finish alone judges it.
  if (piece == 0) piece = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += piece)
    if (auto s = r.feed(std::string_view(text).substr(at, piece)); !s) return std::unexpected(s.error());
  // A truncated text can only be recognised here, since after any feed more could still come.
  return r.finish();
}

}  // namespace

TEST(DumpReader, CountsTheRowsOfEveryTableThroughQuotingCommentsAndDelimiters) {
  struct row {
    const char* what;
    std::string text;
    // Compared as a whole map: a table without rows must be present with 0, and a table too many
    // fails the case as much as a wrong count.
    std::map<std::string, std::int64_t> rows;
  };
  // It begins by dropping the table, so a body can hold it twice. In the last case one row is
  // inserted, the table is dropped and made again, then two rows follow: 2 is expected, not 3.
  const std::string ventes = "DROP TABLE IF EXISTS `ventes`;\nCREATE TABLE `ventes` (\n  `id` int(11) NOT NULL,\n"
                             "  `note` text DEFAULT NULL,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB;\n";
  const row rows[] = {
      {"an empty database", dump(""), {}},
      {"a table without rows", dump(ventes), {{"ventes", 0}}},
      {"texts that hold what ends a row, a statement or a text",
       dump(ventes + "LOCK TABLES `ventes` WRITE;\n/*!40000 ALTER TABLE `ventes` DISABLE KEYS */;\n"
                     "INSERT INTO `ventes` VALUES (1,'l\\'article'),(2,'it''s'),(3,'a\\\\'),(4,'(5,\\'x\\'),(6'),"
                     "(7,';'),(8,'-- pas un commentaire /* ni ça'),(9,'ligne\\nligne\nvraie ligne'),(10,NULL),"
                     "(11,0x00FF27),(12,X'27'),(13,-1.5e3),(14,\"guillemets \\\" et ' \"),(15,'#');\n"
                     "INSERT INTO `ventes` VALUES (16,'`'),(17,'\\\\\\'');\n"
                     "/*!40000 ALTER TABLE `ventes` ENABLE KEYS */;\nUNLOCK TABLES;\n"),
       {{"ventes", 15}}},  // 5 and 6 are inside a text
      {"names that need quoting",
       dump("CREATE TABLE `a``b` (`x` int);\nCREATE TABLE `avec espace` (`x` int);\n"
            "INSERT INTO `a``b` VALUES (1),(2);\nINSERT INTO `avec espace` VALUES (3);\n"),
       {{"a`b", 2}, {"avec espace", 1}}},
      {"routines and triggers hold statements of their own, which write nothing now",
       dump(ventes + "DELIMITER ;;\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER `t` "
                     "BEFORE INSERT ON `ventes` FOR EACH ROW BEGIN SET NEW.note = '*/ ;; (1),(2)'; "
                     "INSERT INTO ventes VALUES (99,'x'); END */;;\nDELIMITER ;\n"
                     "INSERT INTO `ventes` VALUES (1,'a');\n"
                     "DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` PROCEDURE `p`()\nBEGIN\n"
                     "  INSERT INTO ventes VALUES (100,'y'),(101,'z');\nEND ;;\nDELIMITER ;\n"),
       {{"ventes", 1}}},
      {"the stand-in table of a view is dropped before the view is made",
       dump(ventes + "/*!50001 DROP VIEW IF EXISTS `vue`*/;\n/*!50001 CREATE TABLE `vue` (\n  `id` tinyint NOT NULL\n"
                     ") ENGINE=MyISAM */;\n/*!50001 DROP TABLE IF EXISTS `vue`*/;\n"
                     "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50001 VIEW `vue` AS select `ventes`.`id` AS `id` "
                     "from `ventes` */;\n"),
       {{"ventes", 0}}},
      {"a column list, INSERT IGNORE and a table dropped then made again",
       dump(ventes + "INSERT INTO `ventes` VALUES (1,'a');\n" + ventes +
            "INSERT IGNORE INTO `ventes` (`id`, `note`) VALUES (1,'b'),(2,'c');\n# fin\n"),
       {{"ventes", 2}}},
  };
  for (const auto& r : rows)
    for (std::size_t piece : {0, 1, 7, 4096}) {
      auto facts = readAll(r.text, piece);
      // Must come before facts is dereferenced. The message is built only on failure, so error()
      // is not called on a result that holds a value.
      ASSERT_TRUE(facts) << r.what << " in pieces of " << piece << ": " << facts.error().text();
      EXPECT_EQ(facts->rows, r.rows) << r.what << " in pieces of " << piece;
      EXPECT_EQ(facts->database, "vendix");
    }
}

// What mariadb-dump writes around a table and its rows, as each version of MariaDB's writes it.
TEST(DumpReader, ReadsWhatMariadbDumpOfEitherVersionWrites) {
  struct row {
    const char* what;
    std::string text;
  };
  const std::string table = "DROP TABLE IF EXISTS `ventes`;\n/*!40101 SET @saved_cs_client     = @@character_set_client */;\n"
                            "/*!40101 SET character_set_client = utf8mb4 */;\nCREATE TABLE `ventes` (\n"
                            "  `id` int(11) NOT NULL,\n  `note` text DEFAULT NULL,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB;\n"
                            "/*!40101 SET character_set_client = @saved_cs_client */;\n\n";
  const std::string rows10 = "LOCK TABLES `ventes` WRITE;\n/*!40000 ALTER TABLE `ventes` DISABLE KEYS */;\n"
                             "INSERT INTO `ventes` VALUES (1,'a'),(2,'b');\n"
                             "/*!40000 ALTER TABLE `ventes` ENABLE KEYS */;\nUNLOCK TABLES;\n";
  // The same two rows as rows10, between "set autocommit=0;" and "commit;". The reader has to
  // accept both statements without changing its count.
  const std::string rows11 = "LOCK TABLES `ventes` WRITE;\n/*!40000 ALTER TABLE `ventes` DISABLE KEYS */;\n"
                             "set autocommit=0;\nINSERT INTO `ventes` VALUES (1,'a'),(2,'b');\n"
                             "/*!40000 ALTER TABLE `ventes` ENABLE KEYS */;\nUNLOCK TABLES;\ncommit;\n";
  const std::string header11 =
      "/*M!999999\\- enable the sandbox mode */ \n"
      "-- MariaDB dump 10.19-11.8.3-MariaDB, for debian-linux-gnu (x86_64)\n--\n-- Host: 127.0.0.1    Database: vendix\n"
      "-- ------------------------------------------------------\n-- Server version\t11.8.3-MariaDB-0+deb13u1 from Debian\n\n"
      "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n/*!40101 SET NAMES utf8mb4 */;\n"
      "/*M!100616 SET @OLD_NOTE_VERBOSITY=@@NOTE_VERBOSITY, NOTE_VERBOSITY=0 */;\n\n--\n-- Current Database: `vendix`\n--\n\n"
      "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `vendix` /*!40100 DEFAULT CHARACTER SET utf8mb4 COLLATE "
      "utf8mb4_uca1400_ai_ci */;\n\nUSE `vendix`;\n";
  const std::string footer11 = "/*M!100616 SET NOTE_VERBOSITY=@OLD_NOTE_VERBOSITY */;\n\n"
                               "-- Dump completed on 2027-01-05 17:42:10\n";
  // The last case has a commit with no "set autocommit=0" before it, so a commit must be accepted
  // on its own.
  const row rows[] = {
      {"MariaDB 10.11", dump(table + rows10)},
      {"MariaDB 11.8: each table's rows in a transaction of their own", header11 + table + rows11 + footer11},
      {"MariaDB 11.8, a table without rows", header11 + table + "LOCK TABLES `ventes` WRITE;\n"
                                                              "/*!40000 ALTER TABLE `ventes` DISABLE KEYS */;\n"
                                                              "/*!40000 ALTER TABLE `ventes` ENABLE KEYS */;\n"
                                                              "UNLOCK TABLES;\ncommit;\n" +
                                                   footer11},
  };
  for (const auto& r : rows)
    for (std::size_t piece : {0, 1, 7}) {
      auto facts = readAll(r.text, piece);
      ASSERT_TRUE(facts) << r.what << " in pieces of " << piece << ": " << facts.error().text();
      // The expected count comes from the text itself: 2 when it holds the second row, otherwise
      // 0. at() throws if the table is missing, so the case without rows also checks that the
      // table was recorded.
      EXPECT_EQ(facts->rows.at("ventes"), r.text.find("(2,'b')") != std::string::npos ? 2 : 0) << r.what;
    }
}

TEST(DumpReader, RefusesWhatIsNotACompleteDumpOfTheShopsDatabase) {
  struct row {
    const char* what;
    std::string text;
    // A part of the expected error text. The empty string, used for the random bytes, matches any
    // message: only the refusal counts there.
    const char* reason;
  };
  const std::string table = "CREATE TABLE `ventes` (`id` int);\n";
  std::string noise(20000, '\0');
  // A fixed seed gives the same bytes on every run, so a failure can be reproduced.
  std::mt19937 gen(7);
  for (char& ch : noise) ch = static_cast<char>(gen());
  // Cases built with dump() are complete, so their refusal has to come from the body; the cut ones
  // start from header and stop short. In "a server setting", GLOBAL stands in the second
  // assignment, inside a conditional comment, so checking only the first assignment or skipping
  // such comments would miss it. "COMMIT AND RELEASE" is refused although a plain commit is
  // accepted.
  const row rows[] = {
      {"nothing", "", "n'y est pas créée"},
      {"a dump of another database",
       "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `boutique` ;\nUSE `boutique`;\n" + table + footer,
       "c'est une sauvegarde de la base « boutique », pas de « vendix »"},
      {"a second database", dump("CREATE DATABASE `autre`;\n"), "« autre »"},
      {"a table of another database", dump("CREATE TABLE `autre`.`t` (`id` int);\n"), "« autre »"},
      {"rows for another database", dump(table + "INSERT INTO autre.ventes VALUES (1);\n"), "« autre »"},
      {"a dump without its database (no --databases)", table + "INSERT INTO `ventes` VALUES (1);\n" + footer,
       "avant le choix d'une base"},
      {"rows for a table never made", dump("INSERT INTO `ventes` VALUES (1);\n"), "que la sauvegarde ne crée pas"},
      {"rows it cannot count", dump(table + "INSERT INTO `ventes` SELECT 1;\n"), "sans VALUES"},
      {"a parenthesis closed twice", dump(table + "INSERT INTO `ventes` VALUES (1));\n"), "parenthèse fermante"},
      {"cut after the last statement", header + table + "INSERT INTO `ventes` VALUES (1);\n",
       "(« -- Dump completed ») manque"},
      {"cut inside a row", header + table + "INSERT INTO `ventes` VALUES (1),(2", "au milieu d'une instruction"},
      {"cut inside a text", header + table + "INSERT INTO `ventes` VALUES (1,'abc", "au milieu d'un texte"},
      {"cut inside a comment", header + "/*!40101 SET NAMES utf8mb4", "au milieu d'un texte ou d'un commentaire"},
      {"a delimiter line without a delimiter", dump("DELIMITER \n"), "DELIMITER"},
      // Loading a dump touches the database and nothing else.
      {"a shell command of the client's", dump("\\! touch /tmp/x\n"), "commande du client"},
      {"a command of the client's inside a statement", dump("SET @a = 1 \\! touch x;\n"), "commande du client"},
      {"the client's long command", dump("system touch /tmp/x\n"), "instruction « system »"},
      {"an account", dump("CREATE USER 'x'@'%' IDENTIFIED BY 'y';\n"), "instruction « CREATE USER »"},
      {"a right", dump("GRANT ALL ON *.* TO 'x'@'%';\n"), "instruction « GRANT »"},
      {"a server setting", dump("/*!40101 SET @a = 1, GLOBAL general_log = 1 */;\n"), "instruction « SET GLOBAL »"},
      {"a server setting spelt otherwise", dump("SET @@global.general_log_file = '/tmp/x';\n"), "« SET GLOBAL »"},
      {"a file written", dump(table + "SELECT 1 INTO OUTFILE '/tmp/x';\n"), "instruction « SELECT »"},
      {"a file read", dump(table + "LOAD DATA INFILE '/etc/passwd' INTO TABLE ventes;\n"), "instruction « LOAD »"},
      {"a library loaded", dump("CREATE FUNCTION f RETURNS STRING SONAME 'x.so';\n"), "SONAME"},
      {"a transaction's end with more to it", dump("COMMIT AND RELEASE;\n"), "instruction « COMMIT AND »"},
      {"a transaction undone", dump(table + "ROLLBACK;\n"), "instruction « ROLLBACK »"},
      {"random bytes", noise, ""},
  };
  for (const auto& r : rows)
    for (std::size_t piece : {0, 1, 5}) {
      auto facts = readAll(r.text, piece);
      ASSERT_FALSE(facts) << r.what << " in pieces of " << piece << " was taken for a dump";
      // The reason must be the same for each piece size: where the input is split may not change
      // which error is found.
      EXPECT_THAT(facts.error().text(), HasSubstr(r.reason)) << r.what << " in pieces of " << piece;
    }
}

// The error is kept in the reader, so a caller that only looks at finish still learns what went
// wrong first.
TEST(DumpReader, AfterAnErrorEveryCallGivesItAgain) {
  dumpReader r("vendix");
  auto first = r.feed("USE `autre`;\n");
  ASSERT_FALSE(first);
  // A fresh reader accepts this very text as an empty database; here it must fail because of the
  // earlier USE.
  EXPECT_FALSE(r.feed(dump("")));
  auto end = r.finish();
  ASSERT_FALSE(end);
  // finish must report the first error, not one about the text fed after it or about a missing
  // end.
  EXPECT_EQ(end.error().text(), first.error().text());
}

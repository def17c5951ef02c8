// The journal read without a server: two files a real MariaDB 10.11 wrote one after the other
// (tests/fixtures/db/journal: a database and a table made, three sales, a rotation, two sales and
// the table dropped, a rotation), read whole, cut at every byte and damaged; which files follow a
// backup; what a point beside a backup may name; the purge's bound; and the moment of --jusqua.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "db/journal.hpp"
#include "db/restore.hpp"
#include "support/testutil.hpp"

using namespace bureau;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

const std::string fixtures = std::string(kSourceDir) + "/tests/fixtures/db/journal";
const std::string first = "vendix-journal.000001", second = "vendix-journal.000002";

std::string bytesOf(const std::string& name) { return testutil::readText(fixtures + "/" + name); }

// A folder holding the fixture's files, changed as a test likes.
struct journalFolder {
  journalFolder() {
    for (const auto& n : {first, second}) fs::copy_file(fixtures + "/" + n, dir / n);
  }
  std::string path() const { return dir.path(); }
  testutil::tempDir dir;
};

}  // namespace

TEST(Journal, AFileIsReadToItsLastCompleteTransactionWhereverItIsCut) {
  const std::string whole = bytesOf(first);
  auto all = scanJournalBytes(whole);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->transactions, 5) << "a database, a table and three sales";
  EXPECT_TRUE(all->closed);
  EXPECT_EQ(all->damage, "");
  EXPECT_EQ(all->committed, static_cast<std::int64_t>(whole.size()));
  EXPECT_GT(all->lastTime, 1700000000);
  EXPECT_EQ(wholeEvents(whole), static_cast<std::int64_t>(whole.size()));

  // Cut anywhere: never more than what lies before the cut, never a half transaction; the cut is
  // said unless it falls between two events.
  int previous = 0;
  for (std::size_t cut = 4; cut < whole.size(); ++cut) {
    const std::string_view part(whole.data(), cut);
    auto s = scanJournalBytes(part);
    ASSERT_TRUE(s) << cut;
    EXPECT_LE(s->committed, static_cast<std::int64_t>(cut)) << cut;
    EXPECT_GE(s->transactions, previous) << cut;
    EXPECT_FALSE(s->closed) << cut;
    const std::int64_t events = wholeEvents(part);
    EXPECT_LE(events, static_cast<std::int64_t>(cut));
    EXPECT_EQ(s->damage.empty(), events == static_cast<std::int64_t>(cut)) << cut;
    if (!s->damage.empty()) {
      EXPECT_THAT(s->damage, HasSubstr("coupé au milieu d'un événement à l'octet ")) << cut;
    }
    // What the copy to a medium keeps of it reads the same.
    auto kept = scanJournalBytes(part.substr(0, static_cast<std::size_t>(events)));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->transactions, s->transactions) << cut;
    EXPECT_EQ(kept->committed, s->committed) << cut;
    previous = s->transactions;
  }
  EXPECT_EQ(previous, 5) << "a cut in the event that closes the file loses no transaction";

  // A byte changed inside an event: its checksum stops the reading before it.
  std::string damaged = whole;
  damaged[whole.size() - 60] = static_cast<char>(damaged[whole.size() - 60] ^ 0x20);
  auto d = scanJournalBytes(damaged);
  ASSERT_TRUE(d);
  EXPECT_THAT(d->damage, HasSubstr("somme de contrôle fausse"));
  EXPECT_LT(d->transactions, 5);

  EXPECT_FALSE(scanJournalBytes("not a journal")) << "a file that is no journal is refused";
}

TEST(Journal, TheFilesThatFollowABackupGoOnWithoutAGapOrSayWhereTheyStop) {
  // The backup stood after the table's creation: the sales that follow, in both files.
  const auto tableMade = [] {
    // The end of the second transaction of the first file: the point of a backup made then.
    const std::string whole = bytesOf(first);
    for (std::size_t cut = 4; cut <= whole.size(); ++cut)
      if (auto s = scanJournalBytes(std::string_view(whole.data(), cut)); s && s->transactions == 2 && s->damage.empty())
        return static_cast<std::int64_t>(cut);
    return std::int64_t{0};
  }();
  ASSERT_GT(tableMade, 4);
  const journalPoint point{"0123456789abcdef", first, tableMade};

  {
    journalFolder j;
    auto chain = followingJournal(j.path(), point);
    ASSERT_TRUE(chain) << chain.error().text();
    EXPECT_EQ(chain->files, (std::vector<std::string>{j.path() + "/" + first, j.path() + "/" + second}));
    EXPECT_EQ(chain->startPos, tableMade);
    EXPECT_EQ(chain->transactions, 6) << "three sales, two more and the drop";
    EXPECT_EQ(chain->stopPos, static_cast<std::int64_t>(bytesOf(second).size()));
    EXPECT_EQ(chain->cut, "");
    // Before a moment no transaction reaches: nothing to replay.
    auto none = followingJournal(j.path(), point, 1000);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->transactions, 0);
    EXPECT_EQ(none->stopPos, tableMade);
  }
  struct gapCase {
    std::string what;
    std::function<void(const std::string&)> change;
    std::string refused;  // the error, or empty when the chain stops early with `cut` said
    std::string cut;
    int transactions;
  };
  const gapCase cases[] = {
      {"the backup's file missing", [](const std::string& d) { fs::remove(d + "/" + first); },
       "le journal ne suit pas la sauvegarde : vendix-journal.000001 manque dans ", "", 0},
      {"the backup's file shorter than its point",
       [&](const std::string& d) { fs::resize_file(d + "/" + first, static_cast<std::uintmax_t>(tableMade - 1)); },
       "s'arrête avant la position", "", 0},
      {"the first file cut after a sale",
       [&](const std::string& d) { fs::resize_file(d + "/" + first, fs::file_size(d + "/" + first) - 30); },
       "", "vendix-journal.000001 coupé au milieu d'un événement à l'octet ", 3},
      {"a file missing before a later one",
       [](const std::string& d) { fs::rename(d + "/" + second, d + "/vendix-journal.000003"); },
       "", "vendix-journal.000002 manque après vendix-journal.000001", 3},
      {"the first file without its end, the second whole",
       [](const std::string& d) {
         // Cut at an event boundary before its last sale: the second file does not follow on.
         const std::string whole = testutil::readText(d + "/" + first);
         std::int64_t at = 0;
         for (std::size_t cut = 4; cut <= whole.size(); ++cut)
           if (auto s = scanJournalBytes(std::string_view(whole.data(), cut)); s && s->transactions == 4 && s->damage.empty())
             at = static_cast<std::int64_t>(cut);
         fs::resize_file(d + "/" + first, static_cast<std::uintmax_t>(at));
       },
       "", "vendix-journal.000001 est incomplet : il manque des transactions avant vendix-journal.000002", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    journalFolder j;
    c.change(j.path());
    auto chain = followingJournal(j.path(), point);
    if (!c.refused.empty()) {
      ASSERT_FALSE(chain);
      EXPECT_THAT(chain.error().text(), HasSubstr(c.refused));
      continue;
    }
    ASSERT_TRUE(chain) << chain.error().text();
    EXPECT_THAT(chain->cut, HasSubstr(c.cut));
    EXPECT_EQ(chain->transactions, c.transactions);
  }
  EXPECT_FALSE(followingJournal("/nonexistent/journal", point));
}

TEST(Journal, APointBesideABackupNamesAJournalFileOfItsOwnFolderOnly) {
  testutil::tempDir d;
  const std::string backup = d / "vendix-20270105-120000.sql.gz";
  const journalPoint p{"0123456789abcdef", first, 1234};
  testutil::writeText(backup + ".journal", pointText(p));
  auto read = readPoint(backup);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->identity, p.identity);
  EXPECT_EQ(read->file, p.file);
  EXPECT_EQ(read->pos, 1234);
  for (const std::string bad : {
           "identite 0123456789abcdef\nfichier ../../etc/passwd\nposition 1234\n",
           "identite ../x\nfichier vendix-journal.000001\nposition 1234\n",
           "identite 0123456789abcdef\nfichier vendix-journal.000001\nposition -5\n",
           "identite 0123456789abcdef\nfichier vendix-journal.000001\n",
           "fichier vendix-journal.000001\nposition 99\n",
       }) {
    testutil::writeText(backup + ".journal", bad);
    EXPECT_FALSE(readPoint(backup)) << bad;
  }
  EXPECT_EQ(journalFolderBeside("/media/cle/POS Tavelo", "0123456789abcdef"), "/media/cle/POS Tavelo/journal-0123456789abcdef");
}

TEST(Journal, ThePurgeKeepsWhatKeptBackupsNeedWithinItsBound) {
  const std::map<unsigned, std::int64_t> files = {{1, 100}, {2, 100}, {3, 100}, {4, 100}, {5, 100}};
  struct row {
    unsigned needed, newest;
    std::int64_t bound;
    std::optional<unsigned> keep;
  } rows[] = {
      {1, 5, 1000, std::nullopt},  // everything still needed
      {3, 5, 1000, 3},             // before the oldest kept backup: purged
      {1, 5, 250, 4},              // over the bound: the oldest go, down to the bound
      {1, 2, 50, 2},               // never what follows the newest backup, bound or not
      {5, 5, 50, 5},
  };
  for (const auto& r : rows)
    EXPECT_EQ(journalPurgePoint(files, r.needed, r.newest, r.bound), r.keep) << r.needed << " " << r.newest << " " << r.bound;
  EXPECT_EQ(journalPurgePoint({}, 1, 1), std::nullopt);
}

TEST(Journal, TheMomentOfUntilIsALocalDateAndTime) {
  auto at = parseUntil("2027-01-05 17:42:10");
  ASSERT_TRUE(at);
  const std::time_t t = static_cast<std::time_t>(*at);
  std::tm tm{};
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_year, 127);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 5);
  EXPECT_EQ(tm.tm_hour, 17);
  EXPECT_EQ(tm.tm_min, 42);
  EXPECT_EQ(tm.tm_sec, 10);
  for (const char* bad : {"2027-01-05", "2027-01-05T17:42:10", "2027-02-30 10:00:00", "2027-01-05 24:00:00", "hier",
                          "2027-01-05 17:42:1x"})
    EXPECT_FALSE(parseUntil(bad)) << bad;
}

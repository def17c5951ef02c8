// The launcher's log file is kept below its limit without losing its latest lines: past the
// limit, at the start or while running, the file moves whole to ".1" and a new one begins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sys/logbound.hpp"
#include "support/testutil.hpp"

using namespace bureau;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr long long mib = 1024 * 1024;

// The steps share one path and build on each other: the file begun by the first move becomes ".1"
// at the second, and the last step appends to what that second move left.
TEST(Log, PastItsLimitTheFileMovesToDotOneAndANewOneBegins) {
  testutil::tempDir dir;
  const std::string path = dir / "lanceur.log";
  const std::string old = path + ".1";
  const std::string line(1000, 'x');

  SCOPED_TRACE("a file past the limit at the start is moved, not emptied");
  testutil::writeText(path, std::string(5 * mib + 1, 'a') + "\n");
  // The old file is made readable by others first, so the 0600 expected below cannot simply be the
  // mode it already had.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(logOpen(path, 5 * mib));
  // 5 MiB + 1 letters and the newline make 5 MiB + 2 bytes, all of which must be in ".1".
  EXPECT_EQ(testutil::readText(old).size(), 5 * mib + 2);
  EXPECT_THAT(testutil::readText(path),
              HasSubstr(" Journal : lanceur.log a dépassé 5 Mio, la suite est ici (le début est dans lanceur.log.1)\n"));
  EXPECT_EQ(testutil::fileMode(path), 0600);

  SCOPED_TRACE("while running: the line that passes the limit ends the old file");
  logSetFile(-1);
  ASSERT_TRUE(logOpen(path, 64000));
  // A hundred lines of over 1000 bytes each exceed 100,000 bytes, so the 64,000 limit is passed on
  // the way.
  for (int i = 0; i < 100; ++i) logf("ligne {} {}", i, line);
  const std::string moved = testutil::readText(old), now = testutil::readText(path);
  // The line that passes the limit still goes into the old file, hence the slack of 2000 bytes for
  // one line and its prefix.
  EXPECT_LE(moved.size(), 64000u + 2000u) << "the file grew past its limit";
  EXPECT_THAT(moved, HasSubstr("Journal : lanceur.log a dépassé 5 Mio")) << "the first new file became the old one";
  EXPECT_THAT(now, HasSubstr(" Journal : lanceur.log a dépassé 64000 octets, la suite est ici (le début est dans lanceur.log.1)\n"));
  EXPECT_THAT(now, EndsWith(" ligne 99 " + line + "\n"));
  // Every line is in one of the two files, none lost at the move.
  const auto lastOld = moved.rfind(" ligne ");
  // The new file repeats the latest lines first; it goes on after that reminder.
  const auto firstNew = now.find(" ligne ", now.find("Journal : fin du rappel"));
  // Without these two checks, npos + 7 would wrap round to 6 and a number would be read from the
  // wrong place.
  ASSERT_NE(lastOld, std::string::npos);
  ASSERT_NE(firstNew, std::string::npos);
  EXPECT_EQ(std::stoi(moved.substr(lastOld + 7)) + 1, std::stoi(now.substr(firstNew + 7)));
  EXPECT_EQ(testutil::fileMode(path), 0600);

  SCOPED_TRACE("below the limit nothing moves");
  const std::string before = testutil::readText(old);
  logf("encore");
  EXPECT_THAT(testutil::readText(path), EndsWith(" encore\n"));
  EXPECT_EQ(testutil::readText(old), before);
  logSetFile(-1);
}

TEST(Log, NoFloodPushesOutTheBannerOrTheLatestIncidents) {
  testutil::tempDir dir;
  const std::string path = dir / "lanceur.log";
  ASSERT_TRUE(logOpen(path, 64000));
  logBanner("=== POS Tavelo Bureau essai");
  logLine("Serveur web saturé : essai");
  // Written with logPassing, unlike the incident above, so the flood is expected to push it out.
  logPassing("Requête parmi les premières");

  SCOPED_TRACE("a flood of lines of ever new paths, in every spelling, moves the file several times");
  const std::string longPath = "/" + std::string(60 * 1024, 'p');
  for (int i = 0; i < 400; ++i) {
    const std::string method = i % 2 ? "POST" : fmt::format("pOsT{}", i);
    // The first argument leaves out path and number and takes the method through methodKind, while
    // the full text differs at each turn.
    logSimilar(fmt::format("Requête {} → 502", methodKind(method)),
               fmt::format("Requête {} {}{} → 502", method, longPath, i));
    logPassing(fmt::format("Requête {} {}{} → 200", method, longPath, i));
  }
  const std::string now = testutil::readText(path), old = testutil::readText(path + ".1");
  EXPECT_LE(now.size(), 64000u + 2 * lineLimit + 2000u);
  EXPECT_THAT(now, HasSubstr(" === POS Tavelo Bureau essai\n"));
  EXPECT_THAT(now, HasSubstr(" Serveur web saturé : essai\n"));
  EXPECT_THAT(now, Not(HasSubstr("Requête parmi les premières"))) << "a routine line was kept as an incident";
  // After several moves ".1" is no longer the first file, so the banner must have been carried
  // into it.
  EXPECT_THAT(old, HasSubstr(" === POS Tavelo Bureau essai\n"));

  SCOPED_TRACE("each line is cut to its limit, at a character, with an ellipsis");
  // The first "é" takes two bytes and straddles the limit: it must go whole, leaving lineLimit - 1
  // letters before the ellipsis.
  logLine(std::string(lineLimit - 1, 'x') + "éé");
  const std::string last = testutil::readText(path);
  const auto start = last.rfind(" xxx");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(last.substr(start + 1), std::string(lineLimit - 1, 'x') + "…\n");
  logSetFile(-1);
}

TEST(Log, AProgramsLogPastItsLimitMovesItsHeadAsideAndKeepsItsLatestLines) {
  testutil::tempDir dir;
  const std::string path = dir / "php.log";
  // The result wraps a bool: comparing it with false demands both success and that nothing moved.
  EXPECT_EQ(sys::boundLog(path, 1000), false) << "a missing file is no error";
  std::string text;
  for (int i = 0; text.size() < 300 * 1024; ++i) text += fmt::format("PHP Warning: ligne {}\n", i);
  testutil::writeText(path, text);
  EXPECT_EQ(sys::boundLog(path, 1 << 20), false) << "below its limit nothing moves";

  // A writer that holds the file open for appending goes on after the move, at the new end.
  const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  auto moved = sys::boundLog(path, 100 * 1024);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  // "è" is two bytes in UTF-8, which makes 7 with the newline. O_APPEND puts the write at the
  // file's current end, wherever the move left it.
  ASSERT_EQ(::write(writer, "après\n", 7), 7);
  ::close(writer);
  const std::string now = testutil::readText(path), old = testutil::readText(path + ".1");
  EXPECT_LE(now.size(), 100u * 1024u);
  // Head, kept lines and the late write must join up in this order, byte for byte.
  EXPECT_EQ(old + now, text + "après\n") << "a line was lost or doubled in the move";
  EXPECT_EQ(testutil::fileMode(path + ".1"), 0600);
}

}  // namespace

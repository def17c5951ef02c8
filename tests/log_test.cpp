// The launcher's log file is kept below its limit without losing its latest lines: past the
// limit, at the start or while running, the file moves whole to ".1" and a new one begins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "core/log.hpp"
#include "support/testutil.hpp"

using namespace bureau;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr long long mib = 1024 * 1024;

TEST(Log, PastItsLimitTheFileMovesToDotOneAndANewOneBegins) {
  testutil::tempDir dir;
  const std::string path = dir / "lanceur.log";
  const std::string old = path + ".1";
  const std::string line(1000, 'x');

  SCOPED_TRACE("a file past the limit at the start is moved, not emptied");
  testutil::writeText(path, std::string(5 * mib + 1, 'a') + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(logOpen(path, 5 * mib));
  EXPECT_EQ(testutil::readText(old).size(), 5 * mib + 2);
  EXPECT_THAT(testutil::readText(path),
              HasSubstr(" Journal : lanceur.log a dépassé 5 Mio, la suite est ici (le début est dans lanceur.log.1)\n"));
  EXPECT_EQ(testutil::fileMode(path), 0600);

  SCOPED_TRACE("while running: the line that passes the limit ends the old file");
  logSetFile(-1);
  ASSERT_TRUE(logOpen(path, 64000));
  for (int i = 0; i < 100; ++i) logf("ligne {} {}", i, line);
  const std::string moved = testutil::readText(old), now = testutil::readText(path);
  EXPECT_LE(moved.size(), 64000u + 2000u) << "the file grew past its limit";
  EXPECT_THAT(moved, HasSubstr("Journal : lanceur.log a dépassé 5 Mio")) << "the first new file became the old one";
  EXPECT_THAT(now, HasSubstr(" Journal : lanceur.log a dépassé 64000 octets, la suite est ici (le début est dans lanceur.log.1)\n"));
  EXPECT_THAT(now, EndsWith(" ligne 99 " + line + "\n"));
  // Every line is in one of the two files, none lost at the move.
  const auto lastOld = moved.rfind(" ligne ");
  const auto firstNew = now.find(" ligne ");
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

}  // namespace

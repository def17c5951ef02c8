// The installation's identity: drawn once per computer, kept across starts, drawn anew when the
// folder comes from another computer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "secrets/identity.hpp"
#include "support/testutil.hpp"

using namespace bureau;

TEST(Identity, OnePerComputerKeptAcrossStarts) {
  testutil::tempDir dir;
  config c;
  c.data = dir / "donnees";
  const std::string here = dir / "ici", there = dir / "ailleurs";
  testutil::writeText(here, "11111111111111111111111111111111\n");
  testutil::writeText(there, "22222222222222222222222222222222\n");
  EXPECT_EQ(currentIdentity(c, here), "");
  auto first = ensureIdentity(c, here);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(*first, std::regex("caisse-[0-9a-f]{8}"))) << *first;
  EXPECT_EQ(testutil::fileMode(installationIdFile(c)), 0600);
  EXPECT_EQ(ensureIdentity(c, here).value_or(""), *first);
  EXPECT_EQ(currentIdentity(c, here), *first);

  EXPECT_EQ(currentIdentity(c, there), "") << "the file of another computer is not this one's";
  auto moved = ensureIdentity(c, there);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *first);

  for (const char* damaged : {"", "caisse-1234 x\n", "caisse-zzzzzzzz 0123456789abcdef\n"}) {
    testutil::writeText(installationIdFile(c), damaged);
    EXPECT_EQ(currentIdentity(c, there), "") << damaged;
  }
}

// The recovery code and the copies it encrypts: the code's form, its reading as typed, the key
// kept sealed on this computer, and bundles that open only under the code's key, whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "secrets/recovery.hpp"
#include "support/testutil.hpp"

using namespace bureau;
using ::testing::HasSubstr;

namespace {

// The salt is the same on every call, so two keys derived with these settings can differ only
// through their codes. `n` is 1024 here, the value the bundle test later looks for in the header
// as "N=1024".
kdfParams quick() {
  kdfParams k;
  k.n = 1u << 10;  // the launcher keeps 2^15; the form is the same
  k.salt = std::string(16, '\x07');
  return k;
}

}  // namespace

TEST(RecoveryCode, ShownInGroupsWithoutLookAlikesAndReadAsTyped) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string code = newRecoveryCode();
    // Five groups of five, 25 characters without the dashes; the class leaves out 0, 1, I, L and
    // O.
    EXPECT_TRUE(std::regex_match(code, std::regex("([2-9A-HJKMNP-Z]{5}-){4}[2-9A-HJKMNP-Z]{5}"))) << code;
    seen.insert(code);
  }
  // The set drops duplicates, so a single repeated code would bring the size down to 49.
  EXPECT_EQ(seen.size(), 50u);

  const std::string code = "K7M3Q-ZX9AB-CDEFG-HJKMN-PQRST";
  struct row {
    std::string typed;
    bool ok;
  } rows[] = {
      {code, true},
      {"k7m3q zx9ab cdefg hjkmn pqrst", true},
      {"K7M3QZX9ABCDEFGHJKMNPQRST\n", true},
      {" k7m3q-zx9ab-\tcdefg-hjkmn-pqrst ", true},
      {"K7M3Q-ZX9AB-CDEFG-HJKMN-PQRS", false},     // one short
      {"K7M3Q-ZX9AB-CDEFG-HJKMN-PQRSTU", false},   // one more
      {"K7M3Q-ZX9AB-CDEFG-HJKMN-PQRSO", false},    // O is no letter of the code
      {"K7M3Q-ZX9AB-CDEFG-HJKMN-PQRS1", false},
  };
  for (const auto& r : rows) {
    auto n = normalCode(r.typed);
    EXPECT_EQ(n.has_value(), r.ok) << r.typed;
    if (n) {
      // Case, dashes, spaces, tabs and a final newline all fall away: each accepted row must give
      // these same 25 characters. Refused rows hold no value to read.
      EXPECT_EQ(*n, "K7M3QZX9ABCDEFGHJKMNPQRST");
    }
  }
}

TEST(RecoveryCode, ABundleOpensOnlyUnderTheCodesKeyAndWhole) {
  const std::string code = newRecoveryCode();
  auto key = deriveKey(code, quick());
  ASSERT_TRUE(key) << key.error().text();
  auto again = deriveKey(code, quick());
  ASSERT_TRUE(again);
  EXPECT_EQ(key->key, again->key) << "the same code and salt give the same key";
  auto other = deriveKey(newRecoveryCode(), quick());
  ASSERT_TRUE(other);

  // The length 16 is given because the text holds a zero byte, at which a plain literal would end
  // after 10 characters. The empty value has to come back as well.
  const std::map<std::string, std::string> entries{
      {"sauvegarde", std::string("\x1f\x8b binaire\0\n fin", 16)}, {"APP_KEY", "base64:clé"}, {"jeton", ""}};
  auto bundle = sealBundle(*key, entries);
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(isBundle(*bundle));
  EXPECT_EQ(bundle->find("clé"), std::string::npos) << "nothing of the content in clear";
  // The settings are read without the key: a reader holding only the code needs `n` and the salt
  // to derive it.
  auto params = bundleParams(*bundle);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->n, 1024u);
  EXPECT_EQ(params->salt, quick().salt);
  auto opened = openBundle(*key, *bundle);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, entries);

  EXPECT_THAT(openBundle(*other, *bundle).error().text(), HasSubstr("code de secours incorrect"));
  std::string flipped = *bundle;
  // One bit changes and the size stays the same, so a check of the length alone would not notice;
  // the next case drops the last byte instead.
  flipped[flipped.size() - 20] ^= 0x01;
  EXPECT_FALSE(openBundle(*key, flipped));
  EXPECT_FALSE(openBundle(*key, bundle->substr(0, bundle->size() - 1)));
  std::string badHeader = *bundle;
  // Both texts are six characters long, so the rest of the header keeps its place. 1000 lies
  // between 512 and 1024.
  badHeader.replace(badHeader.find("N=1024"), 6, "N=1000");
  EXPECT_FALSE(bundleParams(badHeader)) << "N must be a power of two";
}

TEST(RecoveryCode, TheKeyIsKeptSealedToThisComputer) {
  testutil::tempDir dir;
  config c;
  c.data = dir / "donnees";
  const std::string here = dir / "machine-id", there = dir / "autre-id";
  testutil::writeText(here, "11111111111111111111111111111111\n");
  testutil::writeText(there, "22222222222222222222222222222222\n");
  // Nothing has been saved yet: loading gives no key.
  EXPECT_FALSE(loadRecoveryKey(c, here));
  auto key = deriveKey(newRecoveryCode(), quick());
  ASSERT_TRUE(key);
  ASSERT_TRUE(saveRecoveryKey(c, *key, here));
  EXPECT_EQ(testutil::fileMode(recoveryFile(c)), 0600);
  auto loaded = loadRecoveryKey(c, here);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->key, key->key);
  EXPECT_EQ(loaded->kdf.salt, key->kdf.salt);
  // The saved file is the one that just opened; only the machine id differs.
  EXPECT_FALSE(loadRecoveryKey(c, there)) << "another computer cannot read it";
}

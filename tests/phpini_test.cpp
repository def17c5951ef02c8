// The body limit the front server takes from the installation's php.ini: found as PHP finds it,
// read in PHP's units, PHP's default when the file says nothing or cannot be used (said once).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "support/testutil.hpp"
#include "sys/files.hpp"
#include "web/phpini.hpp"

using namespace bureau;
using ::testing::HasSubstr;

namespace {

// Each row is checked on its own against the whole text of an ini file, so sections and repeated
// names are judged in the order they appear.
TEST(PhpIni, PostMaxSizeIsFoundAsPhpFindsIt) {
  struct row {
    const char* what;
    const char* ini;
    // The value as text, with blanks, quotes and trailing comment removed but the unit kept;
    // nullopt when no line that counts sets the name.
    std::optional<std::string> value;
  } rows[] = {
      {"absent", "display_errors=Off\n", std::nullopt},
      {"plain", "post_max_size=260M\n", "260M"},
      {"blanks and a comment", "  post_max_size  =  64M   ; envois\n", "64M"},
      {"quoted", "post_max_size = \"2G\"\n", "2G"},
      {"the last one wins", "post_max_size=8M\n[PHP]\npost_max_size=16M\n", "16M"},
      {"a comment line", "; post_max_size=1K\n", std::nullopt},
      {"another name", "upload_post_max_size=1K\n", std::nullopt},
      {"a section for another way of running PHP", "post_max_size=8M\n[PATH=/srv]\npost_max_size=1K\n", "8M"},
      {"back to an ordinary section", "[HOST=caisse]\npost_max_size=1K\n[PHP]\npost_max_size=3M\n", "3M"},
      {"Windows line ends", "post_max_size=5M\r\n", "5M"},
  };
  for (const auto& r : rows) EXPECT_EQ(web::iniValue(r.ini, "post_max_size"), r.value) << r.what;
}

TEST(PhpIni, SizesInPhpUnits) {
  struct row {
    const char* text;
    // nullopt marks text that is no usable size, which differs from 0, a valid size. In the last
    // row 17179869184 is 2^34 and fits, but times 2^30 it gives 2^64, one more than the type
    // holds.
    std::optional<std::uint64_t> bytes;
  } rows[] = {
      {"260M", 260ull << 20}, {"8m", 8ull << 20}, {"512K", 512ull << 10}, {"2g", 2ull << 30},
      {"1048576", 1048576},   {"0", 0},           {" 16 M ", 16ull << 20}, {"+4K", 4096},
      {"", std::nullopt},     {"M", std::nullopt}, {"-1", std::nullopt},    {"12T", std::nullopt},
      {"1.5M", std::nullopt}, {"abc", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},  // beyond 64 bits once in bytes
  };
  for (const auto& r : rows) EXPECT_EQ(web::phpSize(r.text), r.bytes) << "\"" << r.text << "\"";
}

TEST(PhpIni, AFileThatCannotBeUsedGivesPhpsDefaultAndSaysSo) {
  testutil::tempDir dir;
  const std::string logPath = dir / "lanceur.log";
  logSetFile(*sys::openAppend(logPath, 0600));
  const std::string ini = dir / "php.ini";

  // Nothing has been written at this path yet, so this read has to come before the first
  // writeText.
  EXPECT_EQ(web::readPostMaxSize(ini), 8u << 20) << "missing file";
  testutil::writeText(ini, "post_max_size=beaucoup\n");
  EXPECT_EQ(web::readPostMaxSize(ini), 8u << 20) << "malformed value";
  testutil::writeText(ini, "display_errors=Off\n");
  EXPECT_EQ(web::readPostMaxSize(ini), 8u << 20) << "absent value";
  // An explicit 0 must come back as 0 and not be taken for an absent value, which would give
  // 8388608.
  testutil::writeText(ini, "post_max_size=0\n");
  EXPECT_EQ(web::readPostMaxSize(ini), 0u) << "no limit, as in PHP";
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches this reset of the log.
  logSetFile(-1);

  const std::string log = testutil::readText(logPath);
  EXPECT_THAT(log, HasSubstr("Réglages de PHP illisibles (open " + ini));
  EXPECT_THAT(log, HasSubstr("post_max_size incorrect dans " + ini +
                             " (« beaucoup ») : taille des envois limitée à 8 Mo, la valeur par défaut de PHP\n"));
  // Of the four reads only the first two log; counting line ends also catches a repeated message,
  // which HasSubstr would let through.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "one line each, nothing for a value that is absent or right";
}

}  // namespace

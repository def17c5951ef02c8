/*
 * Checks the exact JSON text made from a list of supports, and which folders become supports. The
 * JSON tests build records by hand, so names and sizes can take extreme values. The listing tests
 * make real folders, files and links in a temporary folder and pass their paths joined by colons.
 * supportsBody covers both halves: it takes the same colon-separated text and gives the JSON with
 * a final line feed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/testutil.hpp"
#include "web/supports.hpp"

using namespace bureau;
using namespace bureau::web;

namespace {

// Keeps list order and duplicates, so one comparison checks both.
std::vector<std::string> roots(const std::vector<support>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Racine);
  return out;
}

}  // namespace

TEST(SupportsJSON, RecordsInKeyOrderWithPlainNumbers) {
  EXPECT_EQ(supportsJSON({}), "[]");
  // The largest 64-bit value must come out digit for digit; a double would round it up to
  // 18446744073709551616.
  const support list[] = {
      {"/media/anne/CLE USB", "amovible", "CLE USB", 123, std::numeric_limits<std::uint64_t>::max()},
      {"d", "amovible", "d", 0, 0},
  };
  EXPECT_EQ(supportsJSON(list),
            R"([{"racine":"/media/anne/CLE USB","type":"amovible","nom":"CLE USB","libre":123,)"
            R"("total":18446744073709551615},{"racine":"d","type":"amovible","nom":"d","libre":0,"total":0}])");
}

TEST(SupportsJSON, StringEscapes) {
  struct row {
    std::string in;
    std::string want;  // the JSON string, quotes left out
  };
  const row rows[] = {
      {"A&B <x>", R"(A\u0026B \u003cx\u003e)"},
      {"\"q\" \\ /", R"(\"q\" \\ /)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"ligne\u2028para\u2029", R"(ligne\u2028para\u2029)"},
      {"Clé € 😀", "Clé € 😀"},
      {"\xff", R"(\ufffd)"},
      {"a\xe2\x82", R"(a\ufffd\ufffd)"},           // cut short
      {"\xc0\xaf", R"(\ufffd\ufffd)"},             // overlong "/"
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},   // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\x80" "é", R"(\ufffdé)"},
  };
  for (const auto& r : rows) {
    const support list[] = {{"r", "amovible", r.in, 0, 0}};
    EXPECT_EQ(supportsJSON(list), R"([{"racine":"r","type":"amovible","nom":")" + r.want +
                                      R"(","libre":0,"total":0}])")
        << r.in;
  }
}

TEST(ListSupports, PiecesOfTheVariableInOrder) {
  testutil::tempDir d;
  std::filesystem::create_directories(d / "CLE&<1>");
  std::filesystem::create_directories(d / "b");
  testutil::writeText(d / "fichier", "x");
  std::filesystem::create_directory_symlink(d / "b", d / "lien");
  std::filesystem::create_symlink(d / "fichier", d / "lien-fichier");
  std::filesystem::create_symlink(d / "absent", d / "lien-casse");
  EXPECT_EQ(roots(listSupports(d / "b" + ":" + d / "CLE&<1>")), (std::vector<std::string>{d / "b", d / "CLE&<1>"}));

  // Empty pieces, missing paths, plain files and links to them are left out; links to folders,
  // paths as given and duplicates stay.
  auto list = listSupports(":" + d / "b/" + "::" + d / "manque" + ":" + d / "fichier" + ":" + d / "lien-fichier" +
                           ":" + d / "lien-casse" + ":" + d / "lien" + ":" + d / "b/" + ":");
  ASSERT_EQ(roots(list), (std::vector<std::string>{d / "b/", d / "lien", d / "b/"}));
  EXPECT_EQ(list[0].Nom, "b");
  EXPECT_EQ(list[1].Nom, "lien");
  for (const auto& s : list) {
    EXPECT_EQ(s.Type, "amovible");
    // Sizes depend on the disk that holds the temporary folder, so no exact figure can be
    // expected.
    EXPECT_GT(s.Total, 0u) << s.Racine;
    EXPECT_LE(s.Libre, s.Total) << s.Racine;
  }

  std::string body = supportsBody(d / "CLE&<1>");
  EXPECT_NE(body.find(R"("nom":"CLE\u0026\u003c1\u003e")"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("}]\n")) << body;

  EXPECT_EQ(supportsBody(":"), "[]\n");
}

TEST(ListSupports, NameIsTheLastElement) {
  // The colon splits this into "/" and "///"; nothing follows the slashes, so the name falls back
  // to "/".
  auto list = listSupports("/:///");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Nom, "/");
  EXPECT_EQ(list[1].Nom, "/");
  EXPECT_EQ(list[1].Racine, "///");
}

TEST(MediaCandidates, TwoLevelsInByteOrder) {
  testutil::tempDir root;
  for (const char* p : {"zoe/CLE", "a.b/z", "a/y", "a/.cache", ".cache/w", "a/B"})
    std::filesystem::create_directories(root / p);
  testutil::writeText(root / "a/fichier", "x");  // a match; left out later as not a folder
  testutil::writeText(root / "plat", "x");        // not a folder: nothing below it
  std::vector<std::string> want;
  // Names are sorted level by level, not as whole paths: '.' (0x2e) is below '/' (0x2f), so plain
  // text order would put a.b/z before a/y.
  for (const char* p : {".cache/w", "a/.cache", "a/B", "a/fichier", "a/y", "a.b/z", "zoe/CLE"})
    want.push_back(root / p);
  EXPECT_EQ(mediaCandidates(root.path()), want);
  EXPECT_TRUE(mediaCandidates(root / "manque").empty());
}

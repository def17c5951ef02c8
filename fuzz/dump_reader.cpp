// Fuzz target: the dump reader that judges a backup's SQL before anything is done with it. Whatever
// the text, it ends with facts or an error, never a crash; and the outcome does not depend on how
// the text is cut into pieces (a backup is read 256 KiB at a time, wherever the cuts fall): the
// text fed whole, one byte at a time and in pieces of a size drawn from its first byte give the
// same facts or the same error.
#include <string>

#include "db/dumpreader.hpp"
#include "fuzzing.hpp"

namespace {

std::string outcome(std::string_view text, std::size_t piece) {
  bureau::dumpReader r("vendix");
  for (std::size_t at = 0; at < text.size(); at += piece)
    if (auto s = r.feed(text.substr(at, piece)); !s) return "error: " + s.error().text();
  auto facts = r.finish();
  if (!facts) return "error: " + facts.error().text();
  std::string out = "facts: " + facts->database;
  for (const auto& [table, rows] : facts->rows) {
    FUZZ_CHECK(rows >= 0);
    out += "\n" + table + " " + std::to_string(rows);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const std::string whole = outcome(text, text.size() + 1);
  FUZZ_CHECK(outcome(text, 1) == whole);
  const std::size_t piece = size > 0 ? 2 + data[0] % 61 : 2;
  FUZZ_CHECK(outcome(text, piece) == whole);
  return 0;
}

// Fuzz target: the settings file pos-tavelo.ini as the launcher reads it at start (loadConfig),
// and the number syntax it shares with the environment (wholeNumber, idleTimeout). The reader
// never fails and keeps every value in its range whatever the file holds; one line never spoils
// another, so a line written after any content still takes effect; the number syntax is an
// optional "+" and decimal digits, with a "-" for a negative number, nothing else.
#include <chrono>
#include <string>

#include "core/config.hpp"
#include "core/text.hpp"
#include "fuzzing.hpp"

namespace {

void checkRanges(const bureau::config& c, const std::string& root) {
  FUZZ_CHECK(c.root == root);
  FUZZ_CHECK(c.app == root + "/app");
  FUZZ_CHECK(c.portWeb >= 1024);
  FUZZ_CHECK(c.portBD >= 1024);
  FUZZ_CHECK(c.workers >= 2 && c.workers <= 32);
  FUZZ_CHECK(c.navigateur == bureau::asciiLower(c.navigateur));
}

bool digits(std::string_view v) {
  if (v.empty()) return false;
  for (char ch : v)
    if (ch < '0' || ch > '9') return false;
  return true;
}

void checkNumberSyntax(std::string_view v) {
  auto n = bureau::wholeNumber(v);
  std::string_view unsigned_ = v;
  if (unsigned_.starts_with('+')) unsigned_.remove_prefix(1);
  else if (unsigned_.starts_with('-')) unsigned_.remove_prefix(1);
  if (n) FUZZ_CHECK(digits(unsigned_));
  else if (digits(unsigned_) && unsigned_.size() < 18) fuzz::broken("a short number refused", __FILE__, __LINE__);
  if (n) FUZZ_CHECK((*n < 0) == v.starts_with('-') || *n == 0);

  auto idle = bureau::idleTimeout(v);
  FUZZ_CHECK(idle >= std::chrono::seconds(10));
  FUZZ_CHECK(idle <= std::chrono::seconds(100LL * 365 * 24 * 3600));
  if (!n || *n < 10) FUZZ_CHECK(idle == std::chrono::seconds(180));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool noEnvironment = [] {
    for (const char* v : {"POS_BUREAU_INACTIF", "POS_BUREAU_SUPPORTS", "POS_BUREAU_NAVIGATEUR"}) unsetenv(v);
    return true;
  }();
  (void)noEnvironment;
  const std::string& root = fuzz::scratch();
  const std::string file = root + "/pos-tavelo.ini";
  const std::string_view content = fuzz::text(data, size);

  fuzz::put(file, content);
  checkRanges(bureau::loadConfig(root), root);

  // A line after whatever came before it is read on its own (the input is far below the 64 KiB
  // line limit that ends the reading).
  std::string more(content);
  more += "\n serveurs_php\t= +07 \r\nport_web=1024\n";
  fuzz::put(file, more);
  const bureau::config c = bureau::loadConfig(root);
  checkRanges(c, root);
  if (size < 60 * 1024) FUZZ_CHECK(c.workers == 7 && c.portWeb == 1024);

  checkNumberSyntax(content);
  return 0;
}

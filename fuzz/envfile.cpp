// Fuzz target: the application's environment file app/.env, as the launcher reads it
// (envFileValue) and cleans it at start (ensureEnv). After the cleaning no line names a secret
// (plain, behind "export" or quoted), every other line is kept in its order (line ends as LF), the
// values of the other names read the same as before, a file without secret lines is left as it
// was, and a second cleaning changes nothing.
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/text.hpp"
#include "fuzzing.hpp"
#include "secrets/envfile.hpp"
#include "sys/files.hpp"

namespace {

// The lines of a text as the file's readers cut it: at LF, a CR before the LF dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) return out;
    text.remove_prefix(lf + 1);
  }
}

// A line that sets a secret in one of the forms a .env reader loads: `NAME=`, `export NAME=`,
// `"NAME"=` or `'NAME'=`, white space around each part.
bool secretLine(std::string_view line) {
  line = bureau::trimSpace(line);
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  auto name = bureau::trimSpace(line.substr(0, eq));
  for (auto s : bureau::envSecrets) {
    for (std::string_view quote : {"", "\"", "'"}) {
      const std::string quoted = std::string(quote) + std::string(s) + std::string(quote);
      if (name == quoted) return true;
      if (name.starts_with("export") && name.ends_with(quoted) && name.size() > 6 + quoted.size() &&
          bureau::trimSpace(name.substr(6, name.size() - 6 - quoted.size())).empty())
        return true;
    }
  }
  return false;
}

constexpr std::string_view otherNames[] = {"APP_ENV", "APP_DEBUG", "MENU_STYLE", "A", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = fuzz::text(data, size);
  bureau::config c;
  c.app = fuzz::scratch() + "/app";
  static const bool made = std::filesystem::create_directories(c.app);
  (void)made;
  const std::string path = c.app + "/.env";
  fuzz::put(path, content);

  std::vector<std::string> before;
  for (auto name : otherNames) before.push_back(bureau::envFileValue(path, name));
  for (auto name : bureau::envSecrets) {
    auto v = bureau::envFileValue(path, name);
    FUZZ_CHECK(v.find('\n') == std::string::npos);
    FUZZ_CHECK(v.size() <= size);
  }

  FUZZ_CHECK(bureau::ensureEnv(c).has_value());
  auto cleaned = bureau::sys::readFile(path);
  FUZZ_CHECK(cleaned.has_value());

  std::vector<std::string_view> kept;
  bool hadSecret = false;
  // Lines as the input had them, less the secret ones: what the file must now hold.
  for (auto line : lines(content)) {
    if (secretLine(line)) hadSecret = true;
    else kept.push_back(line);
  }
  if (!hadSecret) {
    FUZZ_CHECK(*cleaned == content);
  } else {
    std::string want;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) want += '\n';
      want.append(kept[i]);
    }
    FUZZ_CHECK(*cleaned == want);
  }
  for (auto line : lines(*cleaned)) FUZZ_CHECK(!secretLine(line));
  for (std::size_t i = 0; i < std::size(otherNames); ++i)
    FUZZ_CHECK(bureau::envFileValue(path, otherNames[i]) == before[i]);
  for (auto name : bureau::envSecrets) FUZZ_CHECK(bureau::envFileValue(path, name).empty());

  FUZZ_CHECK(bureau::ensureEnv(c).has_value());
  auto again = bureau::sys::readFile(path);
  FUZZ_CHECK(again && *again == *cleaned);
  return 0;
}

/*
 * Builds the settings record in one pass: paths derived from the root, then the environment, then
 * the lines of the settings file. The file's keys set none of the fields the environment sets, so
 * neither source overrides the other. A refused number leaves its field as it was, which is how
 * the defaults of `config` survive bad input without an error path.
 */
#include "core/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "core/text.hpp"

namespace bureau {
namespace {

constexpr std::size_t maxLine = 64 * 1024;
// Beyond a century the idle time-out means "never"; it also keeps the nanosecond count in range.
constexpr std::int64_t maxIdleSeconds = 100LL * 365 * 24 * 3600;

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string_view> environment(const char* name) {
  // The view points into the process environment, not into a copy, so callers must use it up
  // before anything changes that variable.
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

// The variable replaces the whole path: its value is taken as it stands, not relative to `root`.
std::string program(const std::string& root, const char* rel, const char* env) {
  if (auto v = environment(env)) return std::string(*v);
  return root + "/" + rel;
}

// The range is checked before the cast, so a narrow `T` cannot wrap: 70000 for PORT_WEB leaves
// 8740 in place. The bounds passed must themselves fit `T`.
template <class T>
void acceptNumber(std::string_view v, std::int64_t lo, std::int64_t hi, T& out) {
  auto n = wholeNumber(v);
  if (n && *n >= lo && *n <= hi) out = static_cast<T>(*n);
}

// Any other text counts as no, so a later "RESEAU=true" turns off what an earlier "RESEAU=1"
// turned on.
bool yes(std::string_view v) {
  std::string l = asciiLower(v);
  return l == "1" || l == "oui";
}

// Unknown keys fall through without effect. When a key is repeated, the last acceptable value
// wins.
void apply(config& c, const std::string& key, std::string_view value) {
  if (key == "RESEAU") c.reseau = yes(value);
  else if (key == "PORT_BD") acceptNumber(value, 1024, 65535, c.portBD);
  else if (key == "PORT_WEB") acceptNumber(value, 1024, 65535, c.portWeb);
  else if (key == "NAVIGATEUR") c.navigateur = asciiLower(value);
  else if (key == "SERVEURS_PHP") acceptNumber(value, 2, 32, c.workers);
  else if (key == "IMPRESSION_DIRECTE") c.kiosquePrint = yes(value);
}

void readSettingsFile(config& c) {
  std::ifstream in(c.root + "/pos-tavelo.ini", std::ios::binary);
  if (!in) return;
  std::string line;
  for (;;) {
    line.clear();
    // Lines longer than the limit end the reading; what came before stays in force.
    char ch;
    // Tells the end of the file from an empty line, and lets a last line without a newline still
    // be applied.
    bool got = false;
    while (in.get(ch)) {
      got = true;
      if (ch == '\n') break;
      line += ch;
      if (line.size() > maxLine) return;
    }
    if (!got) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = trimSpace(line);
    // Section headings are skipped like comments, so a key means the same under any of them.
    if (l.empty() || l.front() == ';' || l.front() == '#' || l.front() == '[') continue;
    // The first "=" splits the line; further ones belong to the value.
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    apply(c, asciiUpper(trimSpace(l.substr(0, eq))), trimSpace(l.substr(eq + 1)));
  }
}

}  // namespace

std::string config::secretDir() const { return data + "/secret"; }
std::string config::stopTokenFile() const { return secretDir() + "/arret.jeton"; }
std::string config::backupDir() const { return data + "/sauvegardes"; }

std::optional<std::int64_t> wholeNumber(std::string_view v) {
  const bool plus = !v.empty() && v.front() == '+';
  if (plus) v.remove_prefix(1);
  // One sign at most: "++5" and "+-5" are no numbers.
  if (v.empty() || v.front() == '+' || (plus && v.front() == '-')) return std::nullopt;
  std::int64_t n = 0;
  // from_chars accepts a minus sign but no plus, hence the removal above. It also stops quietly at
  // the first foreign character, so "80a" is caught only by comparing `end` with the end of the
  // text.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::chrono::seconds idleTimeout(std::optional<std::string_view> value) {
  constexpr std::chrono::seconds fallback(180);
  if (!value) return fallback;
  auto n = wholeNumber(*value);
  // Values too small, zero and negatives included, give 180 seconds and are not raised to 10: "9"
  // gives 180, "10" gives 10.
  if (!n || *n < 10) return fallback;
  return std::chrono::seconds(std::min(*n, maxIdleSeconds));
}

config loadConfig(const std::string& root) {
  config c;
  c.root = root;
  c.app = root + "/app";
  c.data = root + "/donnees";
  c.logs = c.data + "/journaux";
  c.php = program(root, "php/php", "POS_BUREAU_PHP");
  c.phpIni = program(root, "php/php.ini", "POS_BUREAU_PHP_INI");
  c.mysqld = program(root, "mariadb/bin/mariadbd", "POS_BUREAU_MARIADBD");
  c.installDB = program(root, "mariadb/bin/mariadb-install-db", "POS_BUREAU_INSTALLDB");
  c.client = program(root, "mariadb/bin/mariadb", "POS_BUREAU_CLIENT");
  c.admin = program(root, "mariadb/bin/mariadb-admin", "POS_BUREAU_ADMIN");
  c.dump = program(root, "mariadb/bin/mariadb-dump", "POS_BUREAU_DUMP");
  c.upgrade = program(root, "mariadb/bin/mariadb-upgrade", "POS_BUREAU_UPGRADE");
  c.binlog = program(root, "mariadb/bin/mariadb-binlog", "POS_BUREAU_BINLOG");
  c.node = program(root, "node/node", "POS_BUREAU_NODE");

  c.inactif = idleTimeout(environment("POS_BUREAU_INACTIF"));
  if (auto v = environment("POS_BUREAU_MARIADB_BASEDIR")) c.mariadbBasedir = *v;
  if (auto v = environment("POS_BUREAU_SUPPORTS")) c.supports = *v;
  if (auto v = environment("POS_BUREAU_NAVIGATEUR")) c.browserProgram = *v;
  if (auto v = environment("POS_BUREAU_PONT_NAVIGATEUR")) c.pontBrowser = *v;

  readSettingsFile(c);
  return c;
}

}  // namespace bureau

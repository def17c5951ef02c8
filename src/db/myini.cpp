/*
 * Builds the text of MariaDB's option file and puts it on disk. Control starts in writeMyIni: it
 * checks the folder names, makes the folders, settles where the socket lies, and hands the outcome
 * to myIniText. That function puts the shop's own lines around the section built by mysqldSection,
 * which other callers can use with their own tuning. Paths built here are joined and cleaned by
 * iniPath, so the checks and the file see the same spelling. Nothing is kept between calls.
 */
#include "db/myini.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "db/journal.hpp"
#include "sys/posix_extra.hpp"
#include "sys/files.hpp"

namespace bureau {

namespace {

// Lexical cleaning of a slash-separated path: what stays is the shortest equivalent text.
std::string cleanPath(std::string_view p) {
  // An empty path means the current folder, so callers always get a path they can write.
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // `<=` lets the loop look at the empty part after a trailing slash; the last part sets `pos` to
  // size + 1, which ends it.
  while (pos <= p.size()) {
    std::size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    std::string_view part = p.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. With nothing to remove, a relative path keeps it ("../a"
      // stays as it is), while a rooted one drops it, since "/.." is "/".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path whose parts cancel out, such as "a/..", leaves no text and becomes ".".
  return out.empty() ? "." : out;
}

}  // namespace

std::string iniPath(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!b.empty()) {
    // With an empty `a` no slash is added: it would turn a relative `b` into a rooted path.
    // Doubled slashes need no care here, as cleanPath drops them.
    if (!joined.empty()) joined += '/';
    joined += b;
  }
  std::string out = cleanPath(joined);
  for (char& ch : out)
    if (ch == '\\') ch = '/';
  return out;
}

std::string myIni(const config& c) { return sys::join(c.data, "mariadb.ini"); }

std::string serverTmpDir(const config& c) { return sys::join(c.data, "mariadb-tmp"); }

status iniPathsFit(const config& c, std::string_view tmpDir) {
  // An empty `tmpDir` stands for an unset TMPDIR.
  if (tmpDir.empty()) tmpDir = "/tmp";
  struct place {
    std::string folder;
    std::string_view what;
  };
  const place places[] = {
      {c.root, "le dossier de POS Tavelo"},
      {sys::dirName(c.mysqld), "le dossier des programmes de MariaDB"},
      {std::string(tmpDir), "le dossier temporaire (TMPDIR)"},
  };
  // Stops at the first folder that does not fit, so the user reads about one folder at a time.
  for (const auto& p : places) {
    std::string_view bad;
    if (p.folder.find('#') != std::string::npos) bad = "le caractère « # »";
    else if (p.folder.find_first_of("\n\r") != std::string::npos) bad = "un retour à la ligne";
    if (bad.empty()) continue;
    std::string shown;
    // Line ends are spelled out as "\n" and "\r", so that the message shows where they are instead
    // of breaking there.
    for (char ch : p.folder) shown += ch == '\n' ? std::string("\\n") : ch == '\r' ? std::string("\\r") : std::string(1, ch);
    return fail(fmt::format("{} « {} » contient {}, que le fichier de réglages de MariaDB ne peut pas contenir.\n\n"
                            "Choisissez un dossier dont le nom ne contient ni « # » ni retour à la ligne.",
                            p.what, shown, bad));
  }
  return {};
}

std::optional<std::string> installationSocket(const config& c) {
  std::string path = iniPath(serverTmpDir(c), "mariadb.sock");
  // The length is counted in bytes, as the system does: an accented letter in UTF-8 takes two.
  if (path.size() > socketPathLimit) return std::nullopt;
  return path;
}

// `tuning`, `socket` and `tmpDir` are written exactly as given, so the caller cleans and checks
// them beforehand.
std::string mysqldSection(const config& c, std::span<const std::string_view> tuning, bool superuser,
                          std::string_view socket, std::string_view tmpDir) {
  std::string t;
  auto line = [&t](std::string_view s) {
    t += s;
    t += '\n';
  };
  line("[mysqld]");
  // The first ".." takes off the program's name and the second its folder:
  // "/opt/mariadb/bin/mariadbd" gives "/opt/mariadb".
  line("basedir=" + iniPath(c.mysqld, "../.."));
  line("datadir=" + iniPath(c.data, "mysql"));
  line(fmt::format("port={}", c.portBD));
  line("bind-address=127.0.0.1");
  line("character-set-server=utf8mb4");
  line("collation-server=utf8mb4_unicode_ci");
  for (std::string_view setting : tuning) line(setting);
  line("log-error=" + iniPath(c.logs, "mariadb.err"));
  // mariadbd refuses to run as root unless it is told to explicitly.
  if (superuser) line("user=root");
  line("socket=" + std::string(socket));
  line("pid-file=" + iniPath(c.data, "mariadb.pid"));
  line("tmpdir=" + std::string(tmpDir));
  return t;
}

std::string myIniText(const config& c, bool superuser, std::string_view socket, bool journal) {
  static constexpr std::string_view tuning[] = {
      "innodb_buffer_pool_size=256M",
      "innodb_log_file_size=64M",
      "max_allowed_packet=256M",
      "max_connections=200",
      "innodb_lock_wait_timeout=10",
      "innodb_flush_log_at_trx_commit=1",
      "thread_cache_size=32",
      "wait_timeout=28800",
  };
  std::string t;
  auto line = [&t](std::string_view s) {
    t += s;
    t += '\n';
  };
  line("# POS Tavelo Bureau — réglages du serveur MariaDB (réécrits à chaque démarrage)");
  t += mysqldSection(c, tuning, superuser, socket, iniPath(serverTmpDir(c)));
  // The liveness probe leaves every 15 seconds without logging in; at the default level each of
  // those connections would add an "Aborted connection" line to mariadb.err.
  line("log_warnings=1");
  // Whatever SQL reaches the server, from the application or from a backup or journal replayed as
  // its administrator, it reads and writes no file (LOAD DATA, LOAD_FILE, INTO OUTFILE) outside
  // its own private folder.
  line("secure-file-priv=" + iniPath(serverTmpDir(c)));
  // The journal of every change (db/journal.hpp), for a restore to the last minute.
  if (journal)
    for (const std::string& setting : journalSettings(c)) line(setting);
  // A line belongs to the last header above it, so every server setting, the journal's included,
  // must come before this one.
  line("[client]");
  line(fmt::format("port={}", c.portBD));
  // The address rather than "localhost", which MariaDB's clients on Unix take to mean the socket.
  line("host=127.0.0.1");
  return t;
}

status writeMyIni(const config& c) {
  const char* tmp = std::getenv("TMPDIR");
  std::string_view tmpDir = tmp != nullptr ? tmp : "";
  // Comes before any folder is made, so that a refusal leaves the disk untouched.
  if (auto fits = iniPathsFit(c, tmpDir); !fits) return fits;
  if (auto made = sys::makeDirs(serverTmpDir(c), 0700); !made) return made;
  // The shop sells on without its journal: the sales are then kept on this computer only, until
  // the next backup.
  const auto journal = prepareJournal(c);
  // This failure is not returned: it only reaches myIniText as `false`, which leaves the journal's
  // lines out.
  if (!journal)
    logf("Journal de la base impossible : {} : la base démarre sans, et les ventes ne sont plus copiées hors de cet "
         "ordinateur avant la prochaine sauvegarde",
         journal.error().text());
  std::optional<std::string> socket = installationSocket(c);
  if (!socket) {
    // "/postavelo-XXXXXX/mariadb.sock" is 29 bytes.
    std::string parent = tmpDir.empty() ? std::string("/tmp") : iniPath(tmpDir);
    if (parent.size() + 29 > socketPathLimit) parent = "/tmp";
    auto folder = sys::makePrivateDir(parent, "postavelo-");
    if (!folder)
      return fail(error::wrap("création du dossier de la socket de MariaDB impossible : " + folder.error().text(),
                              folder.error()));
    socket = iniPath(*folder, "mariadb.sock");
  }
  // Written last, once the folders it names exist; an earlier failure leaves the previous file as
  // it was.
  return sys::writeFile(myIni(c), myIniText(c, sys::superuser(), *socket, journal.has_value()), 0600);
}

}  // namespace bureau

#include "db/verify.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"
#include "db/accounts.hpp"
#include "db/backupfile.hpp"
#include "db/client.hpp"
#include "db/myini.hpp"
#include "sys/files.hpp"
#include "sys/listeners.hpp"
#include "sys/net.hpp"
#include "sys/posix_extra.hpp"
#include "sys/process.hpp"
#include "sys/random.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;
namespace chr = std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view scratchPrefix = "verification-";
constexpr std::string_view lockSuffix = ".verrou";
// A folder without its lock file is one whose verification had only just begun: left alone unless
// it is older than this.
constexpr auto unlockedAge = chr::hours(1);
constexpr std::size_t shownTail = 400;

// Never set: a verification ends by itself or by its time limit.
const std::atomic<bool> noCancel{false};

std::string tail(std::string_view text, std::size_t n) {
  text = trimSpace(text);
  return std::string(text.size() > n ? text.substr(text.size() - n) : text);
}

std::string shownPath(const config& c, const std::string& path) {
  std::string abs = sys::absolute(path);
  return abs.starts_with(c.root + "/") ? abs.substr(c.root.size() + 1) : path;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Folders that verifications cut short (a killed launcher) left in donnees/.
void removeLeftovers(const config& c) {
  std::error_code ec;
  std::vector<std::string> folders;
  for (fs::directory_iterator it(c.data, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(scratchPrefix) && !name.ends_with(lockSuffix)) folders.push_back(it->path().string());
  }
  for (const std::string& dir : folders) {
    auto kind = sys::entryOf(dir);
    if (!kind || *kind != sys::entryKind::folder) continue;
    const std::string lock = dir + std::string(lockSuffix);
    if (!sys::exists(lock)) {
      std::error_code tec;
      auto at = fs::last_write_time(dir, tec);
      if (!tec && fs::file_time_type::clock::now() - at > unlockedAge) removeTree(dir);
      continue;
    }
    sys::lockResult held = sys::lockFile(lock, "");
    if (held.busy || !held.fd) continue;
    removeTree(dir);
    (void)sys::removeFile(lock);
    sys::closeFd(*held.fd);
  }
}

// One throw-away server and everything it uses; `c` is the installation's settings turned
// towards the scratch folder (its data, logs, secret folder and port), so that the client calls
// of db/client.hpp reach the throw-away server.
struct scratch {
  config c;
  std::string dir;
  int lockFd = -1;
  std::string socketDir;  // a private folder of the socket's own, when the scratch path is too long
  std::shared_ptr<sys::child> server;
  std::string rootPassword;
};

// The server's settings: those of the shop's server (db/myini.hpp), smaller, in the scratch folder
// (`s.c` names it as its data and logs).
std::string serverIni(const scratch& s, const std::string& socket) {
  static constexpr std::string_view tuning[] = {
      "innodb_buffer_pool_size=64M",
      "max_allowed_packet=256M",
      // Nothing here needs to survive a power cut: the whole folder goes at the end.
      "innodb_flush_log_at_trx_commit=2",
  };
  std::string t = mysqldSection(s.c, tuning, sys::superuser(), socket, iniPath(s.dir, "tmp"));
  auto line = [&t](std::string_view l) {
    t += l;
    t += '\n';
  };
  line("init-file=" + iniPath(s.dir, "init.sql"));
  // Files the SQL may read or write (LOAD DATA, INTO OUTFILE) stay in the folder of the copy.
  line("secure-file-priv=" + iniPath(s.dir, "tmp"));
  return t;
}

std::chrono::milliseconds leftUntil(chr::steady_clock::time_point deadline) {
  return std::max(chr::duration_cast<chr::milliseconds>(deadline - chr::steady_clock::now()), chr::milliseconds(1));
}

error late(verifyTimings t) {
  return error(fmt::format("la vérification n'a pas fini en {} : abandonnée", formatDuration(t.limit)));
}

// Prepares and starts the throw-away server and waits until it answers through its own socket.
awaitable<status> startScratch(scratch& s, chr::steady_clock::time_point deadline, verifyTimings t) {
  const config& c = s.c;
  for (const auto& d : {s.c.secretDir(), iniPath(s.dir, "tmp")})
    if (auto made = sys::makeDirs(d, 0700); !made) co_return fail(made.error());

  sys::command install;
  install.path = c.installDB;
  install.args = {"--no-defaults", "--datadir=" + iniPath(s.dir, "mysql"), "--auth-root-authentication-method=normal",
                  "--skip-test-db", "--basedir=" + c.mariadbBasedir};
  install.env = {"TMPDIR=" + iniPath(s.dir, "tmp")};
  for (const auto& v : serverFileModes) install.env.emplace_back(v);
  auto installed = co_await sys::runCancellable(std::move(install), leftUntil(deadline), noCancel);
  if (installed.cut == sys::cutBy::limit) co_return fail(late(t));
  if (!installed.err)
    co_return fail(error::wrap(fmt::format("préparation du serveur de vérification impossible : {} : {}",
                                           installed.err.error().text(), oneLogLine(tail(installed.out, shownTail))),
                               installed.err.error()));

  // The superuser's password is set before the server accepts its first connection; the
  // installer's other superuser and anonymous accounts go at the same time.
  s.rootPassword = sys::randomHex(16);
  const std::string init = rootPasswordSQL(s.rootPassword) +
                           ";\nDELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host <> 'localhost');\n"
                           "FLUSH PRIVILEGES;\n";
  if (auto w = sys::writeFile(iniPath(s.dir, "init.sql"), init, 0600); !w) co_return w;

  std::string socket = iniPath(s.dir, "tmp/mariadb.sock");
  if (socket.size() > socketPathLimit) {
    auto folder = sys::makePrivateDir("/tmp", "postavelo-verif-");
    if (!folder) co_return fail(error::wrap("dossier de la socket impossible : " + folder.error().text(), folder.error()));
    s.socketDir = *folder;
    socket = iniPath(*folder, "mariadb.sock");
  }
  const std::string ini = iniPath(s.dir, "mariadb.ini");
  // The port was free when it was chosen; another program may take it before the server does,
  // which is no fault of the backup: the server is then started again on another port.
  for (int attempt = 1;; ++attempt) {
    if (auto w = sys::writeFile(ini, serverIni(s, socket), 0600); !w) co_return w;
    sys::command server;
    server.path = c.mysqld;
    server.args = {"--defaults-file=" + ini};
    for (const auto& v : serverFileModes) server.env.emplace_back(v);
    server.appendOutputTo(iniPath(s.dir, "console.log"), 0600);
    auto started = sys::child::start(co_await asio::this_coro::executor, server);
    if (!started)
      co_return fail(
          error::wrap("démarrage du serveur de vérification impossible : " + started.error().text(), started.error()));
    s.server = *started;

    for (;;) {
      if (s.server->exited()) break;
      if (co_await sys::portOpen(c.portBD) && sys::listenerOf(s.server->pid(), c.portBD) == sys::listenerOwner::process)
        co_return status{};
      if (chr::steady_clock::now() >= deadline) co_return fail(late(t));
      co_await sleepFor(chr::milliseconds(100));
    }
    auto end = co_await s.server->wait();
    auto err = sys::readFile(iniPath(s.dir, "mariadb.err"));
    const std::string said = err ? *err : std::string();
    auto other = sys::freePortFrom(static_cast<tcpPort>(c.portBD + 1));
    if (attempt < 3 && said.find("Address already in use") != std::string::npos && other) {
      (void)sys::removeFile(iniPath(s.dir, "mariadb.err"));
      s.c.portBD = *other;
      continue;
    }
    co_return fail(fmt::format("le serveur de vérification s'est arrêté au démarrage ({}) : {}", end.waitText(),
                               oneLogLine(tail(said, shownTail))));
  }
}

// "`name`", a quoted MariaDB name.
std::string quoteName(std::string_view name) {
  std::string q = "`";
  for (char ch : name) {
    if (ch == '`') q += '`';
    q += ch;
  }
  return q + "`";
}

std::string hexOf(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) out += fmt::format("{:02X}", ch);
  return out;
}

// Reads, loads and counts, in the scratch folder.
awaitable<result<verified>> check(scratch& s, const std::string& backupPath, chr::steady_clock::time_point t0,
                                  verifyTimings t) {
  const auto deadline = t0 + t.limit;
  const std::string sqlFile = iniPath(s.dir, "sauvegarde.sql");
  auto content = readBackup(backupPath, sqlFile, deadline);
  if (!content) co_return std::unexpected(content.error());

  if (auto up = co_await startScratch(s, deadline, t); !up) co_return std::unexpected(up.error());

  auto loaded = co_await loadDump(s.c, s.rootPassword, sqlFile, leftUntil(deadline), noCancel);
  if (loaded.late) co_return fail(late(t));
  if (!loaded.err) co_return std::unexpected(loaded.err.error());

  auto counted = co_await compareCounts(s.c, s.rootPassword, content->facts, leftUntil(deadline));
  if (!counted) co_return std::unexpected(counted.error());
  verified v;
  v.file = backupPath;
  v.checksumChecked = content->checksumChecked;
  v.tables = std::move(*counted);
  for (const auto& tr : v.tables) v.rows += tr.rows;
  co_return v;
}

}  // namespace

awaitable<result<std::vector<tableRows>>> compareCounts(const config& c, std::string rootPassword,
                                                        const dumpFacts& facts, chr::milliseconds limit) {
  const auto deadline = chr::steady_clock::now() + limit;
  const auto& expected = facts.rows;
  std::vector<tableRows> out;
  if (expected.empty()) co_return out;
  // Names travel in hexadecimal: any character a name may hold comes back as it is.
  auto listed = co_await sql(c, "root", rootPassword,
                             "SELECT HEX(table_name) FROM information_schema.tables WHERE table_schema = 'vendix' "
                             "AND table_type = 'BASE TABLE'",
                             leftUntil(deadline));
  if (!listed.err)
    co_return fail(error::wrap(fmt::format("liste des tables impossible : {} {}", listed.err.error().text(), listed.out),
                               listed.err.error()));
  std::set<std::string> present;
  for (std::string_view rest = listed.out; !rest.empty();) {
    auto nl = rest.find('\n');
    present.insert(std::string(trimSpace(rest.substr(0, nl))));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::vector<std::string> names;
  std::string count;
  for (const auto& [table, rows] : expected) {
    if (!present.contains(hexOf(table))) co_return fail(fmt::format("la table « {} » manque après le chargement", table));
    count += fmt::format("{}SELECT {}, COUNT(*) FROM `vendix`.{}", names.empty() ? "" : " UNION ALL ", names.size(),
                         quoteName(table));
    names.push_back(table);
  }
  auto counted = co_await sql(c, "root", rootPassword, count, leftUntil(deadline));
  if (!counted.err)
    co_return fail(error::wrap(fmt::format("comptage des lignes impossible : {} {}", counted.err.error().text(), counted.out),
                               counted.err.error()));
  std::map<std::size_t, std::int64_t> found;
  for (std::string_view rest = counted.out; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto index = wholeNumber(trimSpace(line.substr(0, tab)));
    auto rows = wholeNumber(trimSpace(line.substr(tab + 1)));
    if (index && rows && *index >= 0) found[static_cast<std::size_t>(*index)] = *rows;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::int64_t want = expected.at(names[i]);
    auto it = found.find(i);
    if (it == found.end()) co_return fail(fmt::format("la table « {} » n'a pas pu être comptée", names[i]));
    if (it->second != want)
      co_return fail(fmt::format("la table « {} » a {} lignes après le chargement, la sauvegarde en écrit {}", names[i],
                                 it->second, want));
    out.push_back({names[i], want});
  }
  co_return out;
}

awaitable<loadResult> loadDump(const config& c, std::string rootPassword, const std::string& sqlFile,
                               chr::milliseconds limit, const std::atomic<bool>& cancel) {
  auto file = credFile(c, "root", rootPassword);
  if (!file)
    co_return loadResult{
        fail(error::wrap("fichier d'options du client impossible : " + file.error().text(), file.error())), false};
  sys::command load;
  load.path = c.client;
  // The client runs the dump's SQL and nothing else: no command of its own (a shell command, a
  // file read or written), no file sent to the server.
  load.args = {"--defaults-extra-file=" + file->path(), "--default-character-set=utf8mb4", "--batch", "--sandbox",
               "--local-infile=0"};
  load.inFile = sqlFile;
  auto loaded = co_await sys::runCancellable(std::move(load), limit, cancel);
  file->remove();
  if (loaded.cut != sys::cutBy::nothing) co_return loadResult{fail("le chargement de la sauvegarde n'a pas fini"), true};
  if (loaded.err) co_return loadResult{};
  // The client repeats the statement it failed on before its error line: the error line says it.
  std::string_view said = trimSpace(loaded.out);
  if (auto at = said.rfind("ERROR "); at != std::string_view::npos) said = said.substr(at);
  co_return loadResult{fail(error::wrap(fmt::format("le chargement de la sauvegarde échoue : {} : {}",
                                                    loaded.err.error().text(), oneLogLine(tail(said, shownTail))),
                                        loaded.err.error())),
                       false};
}

awaitable<result<verified>> verifyBackup(const config& c, const std::string& backupPath, verifyTimings t) {
  const auto t0 = chr::steady_clock::now();
  removeLeftovers(c);
  auto dir = sys::makePrivateDir(c.data, scratchPrefix);
  if (!dir) co_return fail(error::wrap("dossier de vérification impossible : " + dir.error().text(), dir.error()));
  scratch s;
  s.dir = *dir;
  sys::lockResult held = sys::lockFile(s.dir + std::string(lockSuffix), "");
  if (held.fd) s.lockFd = *held.fd;
  s.c = c;
  s.c.data = s.dir;
  s.c.logs = s.dir;
  auto port = sys::freePortFrom(static_cast<tcpPort>(20000 + std::stoul(sys::randomHex(2), nullptr, 16) % 30000));
  s.c.portBD = port.value_or(0);

  result<verified> r = fail("vérification impossible");
  if (!port) {
    r = fail("aucun port libre pour le serveur de vérification");
  } else {
    try {
      r = co_await check(s, backupPath, t0, t);
    } catch (const std::exception& e) {
      r = fail(fmt::format("vérification interrompue : {}", e.what()));
    }
  }
  // The server first, then its folder: nothing of the copy outlives the call.
  if (s.server) {
    s.server->killGroup();
    s.server->kill();
    (void)co_await s.server->wait();
  }
  removeTree(s.dir);
  if (!s.socketDir.empty()) removeTree(s.socketDir);
  (void)sys::removeFile(s.dir + std::string(lockSuffix));
  if (s.lockFd >= 0) sys::closeFd(s.lockFd);
  if (r) r->took = chr::steady_clock::now() - t0;
  co_return r;
}

awaitable<result<verified>> verifyAndLog(const config& c, const std::string& backupPath, verifyTimings t) {
  auto r = co_await verifyBackup(c, backupPath, t);
  const std::string shown = shownPath(c, backupPath);
  if (r)
    logf("Sauvegarde vérifiée : {}, {}, {}, {}", shown, countText(static_cast<std::int64_t>(r->tables.size()), "table"),
         countText(r->rows, "ligne"),
         formatDuration(chr::round<chr::milliseconds>(r->took)));
  else
    logf("Sauvegarde illisible : {} : {}", shown, r.error().text());
  co_return r;
}

}  // namespace bureau

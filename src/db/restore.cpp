#include "db/restore.hpp"

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/backup.hpp"
#include "db/backupfile.hpp"
#include "db/creation.hpp"
#include "db/client.hpp"
#include "db/db.hpp"
#include "db/journal.hpp"
#include "db/myini.hpp"
#include "db/verify.hpp"
#include "secrets/envfile.hpp"
#include "secrets/recovery.hpp"
#include "secrets/secrets.hpp"
#include "sys/files.hpp"
#include "sys/media.hpp"
#include "sys/net.hpp"
#include "sys/random.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;
namespace chr = std::chrono;
namespace fs = std::filesystem;

namespace {

// The server's first files and its logs, as a first creation counts them.
constexpr std::uint64_t baseSpace = 300ull * 1024 * 1024;

std::string stamp() {
  const std::tm tm = localFields();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Removes the restore's working folder (the decompressed dump) on every way out.
struct removeTreeOnExit {
  std::string path;
  ~removeTreeOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The date of a backup: that of its name, else its file's modification time.
localTime backupDate(const std::string& path) {
  if (auto at = backupStamp(fs::path(path).filename().string())) return *at;
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return localTime{};
  const std::time_t t = chr::system_clock::to_time_t(chr::time_point_cast<chr::system_clock::duration>(chr::file_clock::to_sys(mtime)));
  const std::tm tm = localFields(t);
  return chr::local_days(chr::year(tm.tm_year + 1900) / chr::month(static_cast<unsigned>(tm.tm_mon + 1)) /
                         chr::day(static_cast<unsigned>(tm.tm_mday))) +
         chr::hours(tm.tm_hour) + chr::minutes(tm.tm_min) + chr::seconds(tm.tm_sec);
}

// "05/01/2027 à 03:12:44".
std::string dateText(localTime t) {
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd(day);
  const chr::hh_mm_ss hms(t - day);
  return fmt::format("{:02}/{:02}/{:04} à {:02}:{:02}:{:02}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string rowsText(std::int64_t n) { return countText(n, "ligne"); }

// Reads backups only as far as needed, each at most once; an encrypted copy is opened first into
// the working folder, with the recovery code asked once (and the key kept for copies that share
// its salt).
struct judged {
  chr::steady_clock::time_point deadline;
  std::string work;
  const std::function<result<std::string>()>* readCode = nullptr;
  std::map<std::string, result<backupContent>> read;
  std::optional<std::string> code;
  std::optional<recoveryKey> key;
  // The plain backup of each encrypted copy opened, and what it carried.
  struct opened {
    std::string plain;
    std::map<std::string, std::string> extras;
  };
  std::map<std::string, opened> plains;

  // The plain backup file to read for `path`. Error: the code is missing or wrong, or the copy damaged.
  result<std::string> plainOf(const std::string& path) {
    if (auto it = plains.find(path); it != plains.end()) return it->second.plain;
    std::string head(bundleMagic.size(), '\0');
    {
      auto f = sys::openFile::openRead(path);
      if (!f) return path;  // readBackup says what is wrong with it
      auto n = f->read(head.data(), head.size());
      if (!n || !isBundle(std::string_view(head.data(), *n))) return path;
    }
    auto bytes = sys::readFile(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto kdf = bundleParams(*bytes);
    if (!kdf) return std::unexpected(kdf.error());
    if (!key || key->kdf.salt != kdf->salt || key->kdf.n != kdf->n || key->kdf.r != kdf->r || key->kdf.p != kdf->p) {
      if (!code) {
        if (readCode == nullptr || !*readCode) return fail("copie chiffrée : il faut le code de secours de la caisse");
        auto typed = (*readCode)();
        if (!typed) return std::unexpected(typed.error());
        code = std::move(*typed);
      }
      auto derived = deriveKey(*code, *kdf);
      if (!derived) return std::unexpected(derived.error());
      key = *derived;
    }
    auto entries = openBundle(*key, *bytes);
    if (!entries) return std::unexpected(entries.error());
    auto backup = entries->find("sauvegarde");
    if (backup == entries->end()) return fail("copie chiffrée sans sauvegarde");
    const std::string plain = sys::join(work, fmt::format("copie-{}.sql.gz", plains.size()));
    if (auto w = sys::writeFile(plain, backup->second, 0600); !w) return std::unexpected(w.error());
    entries->erase(backup);
    plains[path] = opened{plain, std::move(*entries)};
    return plain;
  }
  const result<backupContent>& of(const std::string& path) {
    auto it = read.find(path);
    if (it == read.end()) {
      auto plain = plainOf(path);
      it = read.emplace(path, plain ? readBackup(*plain, "", deadline) : result<backupContent>(std::unexpected(plain.error())))
               .first;
    }
    return it->second;
  }
};

// The backup of `folder` to restore: the newest that holds rows, else the newest that reads; and
// one line per installation the folder holds (its newest backup).
result<std::string> chooseIn(const std::string& folder, judged& j, std::vector<std::string>& found) {
  const auto all = backupsUnder(folder);
  if (all.empty()) return fail("aucune sauvegarde dans ce dossier (ni dans son dossier « POS Tavelo »)");
  std::map<std::string, bool> listed;
  for (const auto& b : all) {
    if (listed[b.installation]) continue;
    listed[b.installation] = true;
    const std::string who = b.installation.empty() ? std::string("copies sans installation nommée") : b.installation;
    const auto& content = j.of(b.path);
    if (content)
      found.push_back(fmt::format("{} : {}, {}, sauvegardée le {}", who, b.path, rowsText(content->facts.totalRows()),
                                  dateText(b.at)));
    else
      found.push_back(fmt::format("{} : {}, illisible : {}", who, b.path, content.error().text()));
  }
  std::optional<std::string> firstReadable;
  std::optional<error> firstFault;
  for (const auto& b : all) {
    const auto& content = j.of(b.path);
    if (!content) {
      if (!firstFault) firstFault = content.error();
      continue;
    }
    if (content->facts.totalRows() > 0) return b.path;
    if (!firstReadable) firstReadable = b.path;
  }
  if (firstReadable) return *firstReadable;
  // None reads: the reason of the newest (a wrong recovery code says so).
  return std::unexpected(*firstFault);
}

// Refusals that --forcer lifts: what the current database holds, known from this installation's
// newest backup, against what the backup would put in its place.
result<std::string> salesGuard(const config& c, const std::string& backupPath, const dumpFacts& incoming, judged& j) {
  const std::string force = " Pour la remplacer quand même : lanceur --restaurer=… --forcer";
  auto latest = latestBackup(c);
  if (!latest)
    return fail("la base actuelle n'a aucune sauvegarde dans donnees/sauvegardes à laquelle comparer celle-ci : ses "
                "ventes ne peuvent pas être comptées (arrêtez POS Tavelo par lanceur --arreter, qui en fait une)." +
                force);
  std::error_code ec;
  if (fs::equivalent(*latest, backupPath, ec)) return std::string();
  const auto& current = j.of(*latest);
  if (!current)
    return fail(fmt::format("la dernière sauvegarde de la base actuelle ({}) est illisible : {} : ses ventes ne "
                            "peuvent pas être comptées.{}",
                            *latest, current.error().text(), force));
  const std::int64_t have = current->facts.totalRows(), coming = incoming.totalRows();
  const localTime haveAt = backupDate(*latest), comingAt = backupDate(backupPath);
  if (have > 0 && coming == 0)
    return fail(fmt::format("cette sauvegarde ne contient aucune vente, alors que la base actuelle en a ({} à sa "
                            "sauvegarde du {}).{}",
                            rowsText(have), dateText(haveAt), force));
  if (have > 0 && haveAt > comingAt && current->facts.rows != incoming.rows)
    return fail(fmt::format("la base actuelle a des ventes plus récentes que cette sauvegarde (du {}, {}) : sa "
                            "sauvegarde du {} a {}.{}",
                            dateText(comingAt), rowsText(coming), dateText(haveAt), rowsText(have), force));
  return std::string();
}

// The journal to replay, once it has been judged.
struct replay {
  journalChain chain;
  std::string sqlFile;  // where mariadb-binlog writes its statements
};

// Writes the statements of the journal's transactions between the backup and the chain's stop.
awaitable<status> journalStatements(const config& c, const replay& r, chr::milliseconds limit) {
  sys::command cmd;
  cmd.path = c.binlog;
  cmd.args = {"--no-defaults", fmt::format("--start-position={}", r.chain.startPos)};
  for (const auto& f : r.chain.files) cmd.args.push_back(f);
  cmd.args.push_back(fmt::format("--stop-position={}", r.chain.stopPos));
  cmd.args.push_back("--result-file=" + r.sqlFile);
  auto run = co_await sys::runBounded(std::move(cmd), limit);
  if (!run.err)
    co_return fail(error::wrap(fmt::format("lecture du journal impossible : {} : {}", run.err.error().text(),
                                           oneLogLine(std::string(trimSpace(run.out)).substr(0, 400))),
                               run.err.error()));
  co_return status{};
}

awaitable<result<std::int64_t>> totalRows(const config& c, const std::string& root, chr::milliseconds limit) {
  // information_schema's TABLE_ROWS is an estimate: each table is counted.
  auto listed = co_await sql(c, "root", root,
                             "SELECT CONCAT('SELECT COUNT(*) FROM `vendix`.`', REPLACE(table_name, '`', '``'), '`') "
                             "FROM information_schema.tables WHERE table_schema = 'vendix' AND table_type = 'BASE TABLE'",
                             limit);
  if (!listed.err) co_return std::unexpected(listed.err.error());
  std::string all;
  for (std::string_view rest = listed.out; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    all += (all.empty() ? "SELECT 0" : "") + std::string(" + (") + std::string(line) + ")";
  }
  if (all.empty()) co_return 0;
  auto counted = co_await sql(c, "root", root, all, limit);
  if (!counted.err) co_return std::unexpected(counted.err.error());
  co_return wholeNumber(trimSpace(counted.out)).value_or(0);
}

// Creates the new database with `l.sec`'s passwords, loads the dump and counts its rows, then
// replays the journal.
awaitable<result<std::vector<tableRows>>> createAndLoad(launcher& l, const std::string& sqlFile, const dumpFacts& facts,
                                                        const std::optional<replay>& journal, restored& out,
                                                        restoreTimings t) {
  const config& c = l.c;
  if (auto w = writeMyIni(c); !w) co_return std::unexpected(w.error());
  if (auto s = co_await install(l, t.db, true); !s) co_return std::unexpected(s.error());
  if (auto s = co_await spawnDB(l, t.db); !s) co_return std::unexpected(s.error());
  if (auto s = co_await createAccounts(l, t.db); !s) co_return std::unexpected(s.error());
  // The ready marker is taken back until the load has been checked.
  if (auto r = sys::removeFile(readyMarker(c)); !r) co_return std::unexpected(r.error());

  auto loaded = co_await loadDump(c, l.sec->root, sqlFile, t.loadLimit, l.stopping);
  if (loaded.late) co_return fail(fmt::format("le chargement n'a pas fini en {}", formatDuration(t.loadLimit)));
  if (!loaded.err) co_return std::unexpected(loaded.err.error());
  auto counted = co_await compareCounts(c, l.sec->root, facts, t.db.clientLimit);
  if (!counted) co_return std::unexpected(counted.error());
  if (journal && journal->chain.transactions > 0) {
    if (auto w = co_await journalStatements(c, *journal, t.readLimit); !w) co_return std::unexpected(w.error());
    auto replayed = co_await loadDump(c, l.sec->root, journal->sqlFile, t.loadLimit, l.stopping);
    if (replayed.late) co_return fail(fmt::format("le journal n'a pas été rejoué en {}", formatDuration(t.loadLimit)));
    if (!replayed.err)
      co_return fail(error::wrap("le journal ne se rejoue pas : " + replayed.err.error().text(), replayed.err.error()));
  }
  if (auto rows = co_await totalRows(c, l.sec->root, t.db.clientLimit)) out.rowsAfter = *rows;
  if (auto w = writeReadyMarker(c); !w) co_return std::unexpected(w.error());
  co_return *counted;
}

// A path of app/storage/ as a copy names it: relative, without "." or ".." parts.
bool safeRelative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  for (std::size_t from = 0; from <= rel.size();) {
    std::size_t at = rel.find('/', from);
    if (at == std::string_view::npos) at = rel.size();
    std::string_view part = rel.substr(from, at - from);
    if (part.empty() || part == "." || part == "..") return false;
    from = at + 1;
  }
  return true;
}

// Puts `bytes` at `path` unless it already holds them; a different file there is kept beside,
// "<path>.avant-restauration-<when>". False when it could not be written.
bool putBack(const std::string& path, const std::string& bytes, const std::string& when) {
  if (auto now = sys::readFile(path)) {
    if (*now == bytes) return true;
    if (!sys::renameFile(path, path + ".avant-restauration-" + when)) return false;
  }
  if (!sys::makeDirs(sys::dirName(path), 0700)) return false;
  return sys::replaceFile(path, bytes, 0600).has_value();
}

// The shop's files an encrypted copy carried, back in their places once the database is restored.
std::vector<std::string> putFilesBack(const config& c, const std::map<std::string, std::string>& carried,
                                      const std::string& when) {
  std::vector<std::string> back;
  std::size_t stored = 0, refused = 0;
  for (const auto& [name, bytes] : carried) {
    std::string path;
    if (name == "pos-tavelo.ini") path = sys::join(c.root, "pos-tavelo.ini");
    else if (name == "app/.env") path = sys::join(c.app, ".env");
    else if (name.starts_with("storage/") && safeRelative(std::string_view(name).substr(8)))
      path = sys::join(sys::join(c.app, "storage"), name.substr(8));
    else if (name.starts_with("storage/")) {
      ++refused;
      continue;
    } else continue;
    if (!putBack(path, bytes, when)) {
      logf("Restauration : {} n'a pas pu être remis en place", path);
      continue;
    }
    if (name.starts_with("storage/")) ++stored;
    else back.push_back(name);
  }
  if (stored > 0) back.push_back(fmt::format("{} de app/storage", countText(static_cast<std::int64_t>(stored), "fichier")));
  if (refused > 0) logf("Restauration : {} nom(s) de fichier de la copie refusé(s) (hors de app/storage)", refused);
  return back;
}

std::uint64_t treeBytes(const std::string& path) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && !it->is_symlink(fec)) total += it->file_size(fec);
  }
  return total;
}

}  // namespace

std::optional<std::int64_t> parseUntil(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  auto num = [&](std::size_t from, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  chr::year_month_day ymd{chr::year(*y), chr::month(static_cast<unsigned>(*mo)), chr::day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  tm.tm_isdst = -1;
  const std::time_t at = std::mktime(&tm);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(at);
}

awaitable<result<restored>> restoreBackup(launcher& l, const std::string& source, restoreChoice choice,
                                          restoreTimings t) {
  const config& c = l.c;
  const std::string dbFolder = sys::join(c.data, "mysql");
  std::string backupPath = source;
  auto unchanged = [&](const std::string& why) {
    return fail(fmt::format("Restauration refusée : {} : {}. Rien n'a été modifié.", backupPath, why));
  };

  // Nothing may use the database while it is replaced: not this installation's launcher (the
  // caller holds its folder), nor any server on its port.
  if (co_await sys::portOpen(c.portBD))
    co_return unchanged(fmt::format("la base de données répond sur le port {} : arrêtez POS Tavelo (lanceur "
                                    "--arreter) puis recommencez",
                                    c.portBD));

  restored out;
  // The working folder: the decompressed dump, and the plain backups of encrypted copies.
  auto work = sys::makePrivateDir(c.data, "restauration-");
  if (!work) co_return unchanged("dossier de travail impossible : " + work.error().text());
  removeTreeOnExit cleanup{*work};
  judged j{chr::steady_clock::now() + t.readLimit, *work, &choice.readCode, {}, {}, {}, {}};
  if (auto kind = sys::entryOf(source); kind && *kind == sys::entryKind::folder) {
    auto chosen = chooseIn(source, j, out.found);
    if (!chosen) co_return unchanged(chosen.error().text());
    backupPath = *chosen;
  }
  out.file = backupPath;

  // The passwords: the current sealed ones, or new ones for this computer.
  auto loaded = loadSecrets(c);
  const bool unreadable = !loaded;
  out.newPasswords = unreadable || !loaded->complete;

  // The whole backup is read and judged before anything moves (an encrypted copy opened first: a
  // wrong code changes nothing).
  const std::string sqlFile = sys::join(*work, "sauvegarde.sql");
  auto plain = j.plainOf(backupPath);
  if (!plain) co_return unchanged(plain.error().text());
  auto content = readBackup(*plain, sqlFile, j.deadline);
  if (!content) co_return unchanged(content.error().text());
  std::map<std::string, std::string> carried;
  if (auto it = j.plains.find(backupPath); it != j.plains.end()) {
    out.encrypted = true;
    carried = it->second.extras;
  }

  // The journal that follows it, judged whole before anything moves too.
  std::optional<replay> journal;
  const std::string ownJournal = journalDir(c);
  if (choice.withoutJournal) {
    out.noJournal = "la sauvegarde seule, sans le journal (--sans-journal)";
  } else if (auto point = readPoint(backupPath); !point) {
    out.noJournal = "cette sauvegarde ne dit pas où elle se place dans le journal : la sauvegarde seule";
  } else {
    auto chain = followingJournal(journalFolderFor(c, backupPath, point->identity), *point, choice.until);
    if (!chain)
      co_return unchanged(chain.error().text() + " (pour restaurer la sauvegarde seule : --sans-journal)");
    journal = replay{std::move(*chain), sys::join(*work, "journal.sql")};
  }

  // A backup restored alone must not lose sales (a journal replayed brings the changes that follow
  // it, up to the moment asked for).
  auto finished = sys::present(readyMarker(c));
  if (!finished) co_return unchanged("impossible d'examiner " + readyMarker(c) + " : " + finished.error().text());
  if (*finished && !journal && !choice.force) {
    auto guard = salesGuard(c, backupPath, content->facts, j);
    if (!guard) co_return unchanged(guard.error().text());
  }

  // The new database holds the dump's data again, with its indexes, beside the server's own
  // files: without that room the creation would fail after the set-aside.
  const std::uint64_t needed = baseSpace + 2 * static_cast<std::uint64_t>(content->sqlBytes);
  if (auto space = sys::folderSpace(c.data); space && space->avail < needed)
    co_return unchanged(fmt::format("espace disque insuffisant : {} libres dans {}, il en faut au moins {}. Libérez "
                                    "de la place puis recommencez",
                                    diskSizeText(space->avail), c.data, diskSizeText(needed)));

  auto there = sys::present(dbFolder);
  if (!there) co_return unchanged("impossible d'examiner " + dbFolder + " : " + there.error().text());
  auto sealedThere = sys::present(secretFile(c));
  if (!sealedThere) co_return unchanged("impossible d'examiner " + secretFile(c) + " : " + sealedThere.error().text());
  const std::string when = stamp();
  if (*there) {
    const std::string aside = sys::join(c.data, "mysql-avant-restauration-" + when);
    if (*sealedThere) {
      auto sealed = sys::readFile(secretFile(c));
      if (!sealed) co_return unchanged("lecture de " + secretFile(c) + " impossible : " + sealed.error().text());
      if (auto w = sys::replaceFile(aside + ".bd.dat", *sealed, 0600); !w)
        co_return unchanged("copie des mots de passe impossible : " + w.error().text());
    }
    std::error_code ec;
    fs::rename(dbFolder, aside, ec);
    if (ec) {
      (void)sys::removeFile(aside + ".bd.dat");
      co_return unchanged(fmt::format("impossible de mettre de côté {} : {}", dbFolder, ec.message()));
    }
    out.aside = aside;
    out.asideBytes = treeBytes(aside);
  }
  std::string journalAside;
  auto failedAfter = [&](const error& why) {
    std::string where =
        out.aside.empty()
            ? std::string("Il n'y avait pas d'ancienne base.")
            : fmt::format("L'ancienne base est intacte dans {} (ses mots de passe dans {}.bd.dat). Pour la remettre : "
                          "supprimez le dossier {} puis renommez {} en {}{}.",
                          out.aside, out.aside, dbFolder, out.aside, dbFolder,
                          out.newPasswords ? fmt::format(", et {}.bd.dat en {}", out.aside, secretFile(c)) : "");
    if (!journalAside.empty())
      where += fmt::format(" Son journal est dans {} : supprimez le dossier {} puis renommez {} en {}.", journalAside,
                           ownJournal, journalAside, ownJournal);
    return fail(error::wrap(fmt::format("Restauration échouée : {} : {}.\n{}", backupPath, why.text(), where), why));
  };
  // The old database's journal goes with it (the replay reads it from there when it is the one
  // that follows the backup): the new database starts its own.
  if (sys::exists(ownJournal)) {
    const std::string target =
        out.aside.empty() ? sys::join(c.data, "journal-bd-avant-restauration-" + when) : out.aside + "-journal-bd";
    std::error_code ec;
    std::filesystem::rename(ownJournal, target, ec);
    if (ec) co_return failedAfter(error(fmt::format("impossible de mettre de côté {} : {}", ownJournal, ec.message())));
    journalAside = target;
    if (journal)
      for (auto& f : journal->chain.files)
        if (f.starts_with(ownJournal + "/")) f = journalAside + f.substr(ownJournal.size());
  }
  if (!out.aside.empty()) {
    // Durable before anything is created in its place.
    if (auto synced = sys::syncDir(c.data); !synced) co_return failedAfter(synced.error());
    logf("Restauration : l'ancienne base est mise de côté dans {}", out.aside);
  }

  if (out.newPasswords) {
    // A sealed file that does not open here (another computer's) is kept as it is, beside.
    if (unreadable && *sealedThere) {
      out.oldSecrets = secretFile(c) + ".avant-restauration-" + when;
      if (auto r = sys::renameFile(secretFile(c), out.oldSecrets); !r) co_return failedAfter(r.error());
      logf("Restauration : le fichier des mots de passe, illisible sur cet ordinateur ({}), est gardé dans {}",
           loaded.error().text(), out.oldSecrets);
    }
    secrets fresh;
    fresh.root = sys::randomHex(16);
    fresh.app = sys::randomHex(16);
    fresh.key = envFileValue(sys::join(c.app, ".env"), "APP_KEY");
    if (fresh.key.size() < 32) fresh.key = !unreadable && !loaded->sec.key.empty() ? loaded->sec.key : sys::randomHex(32);
    if (auto saved = saveSecrets(c, fresh.root, fresh.app, fresh.key); !saved)
      co_return failedAfter(error::wrap("impossible d'écrire les mots de passe de la base : " + saved.error().text(),
                                        saved.error()));
    *l.sec = fresh;
    logLine("Restauration : nouveaux mots de passe de la base, chiffrés pour cet ordinateur");
  } else {
    *l.sec = loaded->sec;
  }
  // What only an encrypted copy carries: the application key (the application's encrypted values
  // need it), and the fiscal token.
  if (auto appKey = carried.find("APP_KEY"); appKey != carried.end() && !appKey->second.empty()) {
    if (appKey->second != l.sec->key) {
      l.sec->key = appKey->second;
      if (auto saved = saveSecrets(c, l.sec->root, l.sec->app, l.sec->key); !saved)
        co_return failedAfter(error::wrap("impossible d'écrire la clé de l'application : " + saved.error().text(),
                                          saved.error()));
    }
    out.appKeyBack = true;
  }
  if (auto token = carried.find("jeton"); token != carried.end() && !token->second.empty()) {
    const std::string file = fiscalTokenFile(c);
    if (auto made = sys::makeDirs(sys::dirName(file), 0700); made)
      if (auto w = sys::replaceFile(file, token->second, 0600); w) out.tokenBack = true;
    if (!out.tokenBack) logf("Restauration : le jeton fiscal de la copie n'a pas pu être remis dans {}", file);
  }
  // The code typed here keeps encrypting this computer's copies, unless it has a code of its own.
  if (out.encrypted && j.key && !loadRecoveryKey(c)) {
    if (auto saved = saveRecoveryKey(c, *j.key); saved)
      logLine("Restauration : le code de secours de la copie chiffre désormais les copies de cet ordinateur");
  }

  logLine("Restauration : création d'une nouvelle base, puis chargement de la sauvegarde");
  auto made = co_await createAndLoad(l, sqlFile, content->facts, journal, out, t);
  // The server of the restore is stopped in order, whatever happened.
  l.stopping = true;
  co_await stopDB(l, t.db);
  if (!made) co_return failedAfter(made.error());
  out.tables = made->size();
  for (const auto& tr : *made) out.rows += tr.rows;
  out.filesBack = putFilesBack(c, carried, when);
  if (journal) {
    out.transactions = journal->chain.transactions;
    out.lastTime = journal->chain.lastTime;
    out.cut = journal->chain.cut;
  }
  co_return out;
}

}  // namespace bureau

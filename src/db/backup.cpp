#include "db/backup.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/client.hpp"
#include "db/db.hpp"
#include "db/journal.hpp"
#include "db/sha256.hpp"
#include "secrets/secrets.hpp"
#include "sys/files.hpp"
#include "sys/net.hpp"
#include "sys/process.hpp"
#include "sys/random.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;
namespace chr = std::chrono;

namespace {

constexpr std::string_view prefix = "vendix-";
constexpr std::string_view suffix = ".sql.gz";
constexpr std::size_t chunk = 64 * 1024;

}  // namespace

std::optional<localTime> backupStamp(std::string_view name) {
  if (name.size() != prefix.size() + 15 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view s = name.substr(prefix.size(), 15);
  if (s[8] != '-') return std::nullopt;
  auto num = [&](std::size_t from, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), se = num(13, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  chr::year_month_day ymd{chr::year(*y), chr::month(static_cast<unsigned>(*mo)), chr::day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  return chr::local_days(ymd) + chr::hours(*h) + chr::minutes(*mi) + chr::seconds(*se);
}

namespace {

// The Monday that begins the ISO week of `d`: one value per ISO week.
chr::local_days isoWeek(chr::local_days d) {
  return d - (chr::weekday(d) - chr::Monday);
}

int monthKey(chr::local_days d) {
  chr::year_month_day ymd(d);
  return static_cast<int>(ymd.year()) * 12 + static_cast<int>(static_cast<unsigned>(ymd.month()));
}

// The backup folder, made 0700 when missing; refused when it is a link or no folder.
status backupFolder(const config& c) {
  const std::string dir = c.backupDir();
  const std::string shown = relativeTo(c, dir);
  auto kind = sys::entryOf(dir);
  if (!kind) return std::unexpected(error::wrap(fmt::format("{} illisible : {}", shown, kind.error().text()), kind.error()));
  switch (*kind) {
    case sys::entryKind::folder: return {};
    case sys::entryKind::link:
      return fail(fmt::format("{} est un lien symbolique, pas un dossier : aucune sauvegarde n'y est écrite", shown));
    case sys::entryKind::missing: {
      auto made = sys::makeDirs(dir, 0700);
      if (!made) return std::unexpected(error::wrap(fmt::format("création de {} impossible : {}", shown, made.error().text()), made.error()));
      return {};
    }
    default: return fail(fmt::format("{} n'est pas un dossier", shown));
  }
}

// Compresses `from` into the new file `to` (gzip), piece by piece, and flushes it to disk. The
// SHA-256 of what is written. Stops with an error once `deadline` has passed.
result<std::string> compress(const std::string& from, const std::string& to, chr::steady_clock::time_point deadline,
                             chr::milliseconds limit) {
  auto in = sys::openFile::openRead(from);
  if (!in) return std::unexpected(in.error());
  auto out = sys::openFile::createNew(to, 0600);
  if (!out) return std::unexpected(out.error());

  z_stream z{};
  // 15 + 16: the gzip format, with its header and trailer, that gunzip reads.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("compression impossible : zlib ne démarre pas");
  std::unique_ptr<z_stream, decltype(&deflateEnd)> zEnd(&z, &deflateEnd);
  auto md = sha256::start();
  if (!md) return std::unexpected(md.error());

  std::vector<char> inBuf(chunk), outBuf(chunk);
  for (bool end = false; !end;) {
    if (chr::steady_clock::now() >= deadline)
      return fail(fmt::format("compression non finie en {} : abandonnée", formatDuration(limit)));
    auto n = in->read(inBuf.data(), inBuf.size());
    if (!n) return std::unexpected(n.error());
    end = *n == 0;
    z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
    z.avail_in = static_cast<uInt>(*n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(outBuf.data());
      z.avail_out = static_cast<uInt>(outBuf.size());
      int rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail("compression impossible : erreur de zlib");
      std::string_view piece(outBuf.data(), outBuf.size() - z.avail_out);
      if (auto w = out->write(piece); !w) return std::unexpected(w.error());
      if (auto h = md->update(piece); !h) return std::unexpected(h.error());
    } while (z.avail_out == 0);
  }
  if (auto s = out->sync(); !s) return std::unexpected(s.error());
  if (auto s = out->close(); !s) return std::unexpected(s.error());
  return md->hexDigest();
}

// Never set: the dump is cut by its time limit only.
const std::atomic<bool> noCancel{false};

// The dump's checksum, and where it stands in the journal when the server keeps one.
struct dumped {
  std::string sum;
  std::optional<journalPoint> point;
};

// Whether the server keeps the journal: a dump asks it for its position only then (it fails
// otherwise).
awaitable<bool> journaled(const config& c, const std::string& password, chr::milliseconds limit) {
  auto r = co_await sql(c, "root", password, "SELECT @@log_bin", std::max(limit, chr::milliseconds(1)));
  co_return r.err && trimSpace(r.out) == "1";
}

awaitable<result<dumped>> dumpAndCompress(const config& c, const std::string& password, const std::string& name,
                                          backupTimings t, chr::steady_clock::time_point t0,
                                          removeOnExit& cleanup) {
  const std::string dir = c.backupDir();
  const std::string token = sys::randomHex(6);
  const std::string dumpTmp = sys::join(dir, name.substr(0, name.size() - 3) + std::string(tmpMark) + token);
  const std::string gzTmp = sys::join(dir, name + std::string(tmpMark) + token);
  cleanup.paths = {dumpTmp, gzTmp};
  const std::string shownDir = relativeTo(c, dir);

  // The dump's file exists, 0600, before the dump program opens it.
  {
    auto f = sys::openFile::createNew(dumpTmp, 0600);
    if (!f) co_return std::unexpected(error::wrap(fmt::format("écriture dans {} impossible : {}", shownDir, f.error().text()), f.error()));
  }
  const std::optional<std::string> identity = existingJournalIdentity(c);
  const bool withPoint =
      identity && co_await journaled(c, password, chr::duration_cast<chr::milliseconds>(t.limit - (chr::steady_clock::now() - t0)));
  auto file = credFile(c, "root", password);
  if (!file) co_return std::unexpected(error::wrap("fichier d'options du client impossible : " + file.error().text(), file.error()));
  sys::command dump;
  dump.path = c.dump;
  // One transaction gives a consistent picture without locking the tables; the database is named
  // so that the dump creates it again, with its routines, events and triggers.
  dump.args = {"--defaults-extra-file=" + file->path(),
               "--single-transaction",
               "--routines",
               "--events",
               "--triggers",
               "--default-character-set=utf8mb4",
               "--hex-blob",
               "--result-file=" + dumpTmp,
               "--databases",
               "vendix"};
  // The journal's file and position at the moment of the transaction's picture, as a comment:
  // what follows it in the journal is what the backup lacks.
  if (withPoint) dump.args.insert(dump.args.begin() + 2, "--master-data=2");
  auto left = chr::duration_cast<chr::milliseconds>(t.limit - (chr::steady_clock::now() - t0));
  auto run = co_await sys::runCancellable(std::move(dump), std::max(left, chr::milliseconds(1)), noCancel);
  file->remove();
  if (run.cut == sys::cutBy::limit)
    co_return fail(fmt::format("mariadb-dump n'a pas fini en {} : arrêté, fichiers partiels retirés",
                               formatDuration(t.limit)));
  if (!run.err) {
    std::string said(trimSpace(run.out));
    if (said.size() > 500) said = said.substr(said.size() - 500);
    co_return std::unexpected(error::wrap(
        fmt::format("mariadb-dump : {}{}{}", run.err.error().text(), said.empty() ? "" : " : ", oneLogLine(said)),
        run.err.error()));
  }

  dumped out;
  if (withPoint) {
    auto at = dumpPosition(dumpTmp);
    if (!at) co_return std::unexpected(at.error());
    out.point = journalPoint{*identity, at->first, at->second};
  }
  auto sum = compress(dumpTmp, gzTmp, t0 + t.limit, t.limit);
  (void)sys::removeFile(dumpTmp);
  if (!sum) co_return std::unexpected(sum.error());
  out.sum = std::move(*sum);
  co_return out;
}

// Purges the journal that no kept backup needs, within its bound (db/journal.hpp), through the
// server, which keeps its index of files right. A failure is logged: the journal stays whole.
awaitable<void> purgeJournal(const config& c, const std::string& password, backupTimings t) {
  const auto identity = existingJournalIdentity(c);
  if (!identity) co_return;
  std::optional<unsigned> needed, newest;
  std::optional<localTime> newestAt;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(c.backupDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(suffix)) continue;
    auto p = readPoint(it->path().string());
    if (!p || p->identity != *identity) continue;
    const unsigned n = *journalNumber(p->file);
    needed = needed ? std::min(*needed, n) : n;
    auto at = backupStamp(name);
    if (at && (!newestAt || *at > *newestAt)) {
      newestAt = at;
      newest = n;
    }
  }
  if (!needed || !newest) co_return;
  std::map<unsigned, std::int64_t> files;
  for (const auto& f : journalFiles(journalDir(c))) files[f.number] = sys::fileSize(sys::join(journalDir(c), f.name));
  auto keep = journalPurgePoint(files, *needed, *newest);
  if (!keep || !files.contains(*keep)) co_return;
  const std::string first = fmt::format("{}.{:06}", journalBase, *keep);
  auto r = co_await sql(c, "root", password, "PURGE BINARY LOGS TO '" + first + "'", std::min(t.limit, chr::milliseconds(30000)));
  if (!r.err) logf("Journal de la base non purgé : {} {}", r.err.error().text(), oneLogLine(r.out));
}

}  // namespace

std::string relativeTo(const config& c, const std::string& path) {
  return path.starts_with(c.root + "/") ? path.substr(c.root.size() + 1) : path;
}

void removeLeftovers(const std::string& dir) {
  std::error_code ec;
  std::set<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  for (const std::string& name : names) {
    if (!name.starts_with(prefix)) continue;
    const bool tmp = name.find(tmpMark) != std::string::npos;
    const bool orphan = (name.ends_with(".sha256") && !names.contains(name.substr(0, name.size() - 7))) ||
                        (name.ends_with(pointSuffix) && !names.contains(name.substr(0, name.size() - pointSuffix.size())));
    if (tmp || orphan) (void)sys::removeFile(sys::join(dir, name));
  }
}

removeOnExit::~removeOnExit() {
  for (const auto& p : paths) (void)sys::removeFile(p);
}

std::string backupName(localTime t, std::string_view tag) {
  auto day = chr::floor<chr::days>(t);
  chr::year_month_day ymd(day);
  chr::hh_mm_ss hms(t - day);
  return fmt::format("{}{:04}{:02}{:02}-{:02}{:02}{:02}{}{}{}", prefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), tag.empty() ? "" : "-", tag, suffix);
}

std::vector<std::string> rotation(const std::vector<std::string>& names, localTime now) {
  struct stamped {
    localTime at;
    std::string name;
  };
  std::vector<stamped> all;
  for (const auto& n : names)
    if (auto at = backupStamp(n); at && *at <= now) all.push_back({*at, n});
  std::sort(all.begin(), all.end(), [](const stamped& a, const stamped& b) { return a.at < b.at; });
  std::set<std::string> keep;
  if (all.empty()) return {};
  keep.insert(all.back().name);

  // Daily: the latest of each day, newest days first.
  int days = 0;
  std::optional<chr::local_days> day;
  for (auto it = all.rbegin(); it != all.rend() && days <= keptDaily; ++it) {
    auto d = chr::floor<chr::days>(it->at);
    if (day == d) continue;
    day = d;
    if (++days <= keptDaily) keep.insert(it->name);
  }
  // Weekly and monthly: the first of each period (oldest first, the first seen wins), the newest
  // periods kept.
  auto firsts = [&](auto key, int count) {
    std::map<decltype(key(chr::local_days{})), std::string> first;
    for (const auto& e : all) first.try_emplace(key(chr::floor<chr::days>(e.at)), e.name);
    int n = 0;
    for (auto it = first.rbegin(); it != first.rend() && n < count; ++it, ++n) keep.insert(it->second);
  };
  firsts(isoWeek, keptWeekly);
  firsts(monthKey, keptMonthly);

  std::vector<std::string> out;
  for (const auto& e : all)
    if (!keep.contains(e.name)) out.push_back(e.name);
  return out;
}

awaitable<result<backupMade>> makeBackup(const config& c, std::string rootPassword, backupTimings t, std::string tag) {
  const auto t0 = chr::steady_clock::now();
  if (auto ok = backupFolder(c); !ok) co_return std::unexpected(ok.error());
  const std::string dir = c.backupDir();
  removeLeftovers(dir);

  const localTime now = localNow();
  // Two backups within the same second (a quick restart) must not share a name: the later one
  // takes the next free second, so that it replaces nothing and still sorts after the other.
  localTime stamp = now;
  std::string name = backupName(stamp, tag);
  for (int tries = 0; tries < 60; ++tries) {
    auto taken = sys::present(sys::join(dir, name));
    if (!taken || !*taken) break;
    stamp += chr::seconds(1);
    name = backupName(stamp, tag);
  }
  const std::string path = sys::join(dir, name);
  const std::string sumPath = path + ".sha256";
  removeOnExit cleanup;
  auto sum = co_await dumpAndCompress(c, rootPassword, name, t, t0, cleanup);
  if (!sum) co_return std::unexpected(sum.error());

  // The checksum and the journal's point first, then the backup under its final name: the rename
  // is the step that makes the backup exist, complete and with its checksum beside it.
  if (auto w = sys::replaceFile(sumPath, sum->sum + "  " + name + "\n", 0600); !w) co_return std::unexpected(w.error());
  cleanup.paths.push_back(sumPath);
  if (sum->point) {
    const std::string pointPath = path + std::string(pointSuffix);
    if (auto w = sys::replaceFile(pointPath, pointText(*sum->point), 0600); !w) co_return std::unexpected(w.error());
    cleanup.paths.push_back(pointPath);
  }
  const std::string gzTmp = cleanup.paths[1];
  if (auto r = sys::renameFile(gzTmp, path); !r) co_return std::unexpected(r.error());
  cleanup.paths.clear();
  (void)sys::syncDir(dir);

  backupMade made{path, sys::fileSize(path), chr::steady_clock::now() - t0};

  // Only now, with the new backup complete, are older ones removed.
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  for (const std::string& old : rotation(names, stamp)) {
    if (old == name) continue;
    auto gone = sys::removeFile(sys::join(dir, old));
    if (gone) gone = sys::removeFile(sys::join(dir, old + ".sha256"));
    (void)sys::removeFile(sys::join(dir, old + std::string(pointSuffix)));
    if (gone) logf("Sauvegarde ancienne retirée : {}", relativeTo(c, sys::join(dir, old)));
    else logf("Sauvegarde ancienne non retirée : {}", gone.error().text());
  }
  co_await purgeJournal(c, rootPassword, t);
  co_return made;
}

awaitable<void> backupAtStop(launcher& l, backupTimings t) {
  std::shared_ptr<sys::child> proc = ownServer(l);
  // A server reused at launch is not the launcher's to save (nor to stop); one that has died, or
  // a start that failed, leaves nothing to save.
  const bool answering = co_await sys::portOpen(l.c.portBD);
  if (!proc) {
    logLine(answering ? "Sauvegarde de la base non faite : le serveur MariaDB en marche n'a pas été démarré par le lanceur"
                      : "Sauvegarde de la base non faite : MariaDB ne répond pas");
    co_return;
  }
  // A server that has stopped answering its probes would only hold the stop for the whole bound.
  if (proc->exited() || !l.db->dbAlive.load() || !l.sec || !answering || dbSilence(l)) {
    logLine("Sauvegarde de la base non faite : MariaDB ne répond pas");
    co_return;
  }
  auto made = co_await makeBackup(l.c, l.sec->root, t);
  if (!made) {
    logf("Sauvegarde de la base impossible : {}", made.error().text());
    co_return;
  }
  logf("Sauvegarde de la base : {} ({} Ko, {})", relativeTo(l.c, made->path), (made->bytes + 1023) / 1024,
       formatDuration(chr::round<chr::milliseconds>(made->took)));
}

}  // namespace bureau

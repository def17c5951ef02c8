/*
 * Turns the launcher's state into one French text: a verdict first, then the details, then the
 * ends of the logs. `report` takes its snapshots up front (worker list, self-check text, disk
 * space, database silence), derives the État line from them and from the copies' problems, and
 * reuses the same snapshots further down. The log sections go through `fileTail`, with `latestLog`
 * choosing the application's file. `oneLine` plays no part in the report: the self-check uses it
 * to quote the start of a bad page, and it steps through the text with `utf8Len`.
 */
#include "diag/report.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "backups/followup.hpp"
#include "backups/journalcopy.hpp"
#include "bridge/pont.hpp"
#include "core/launcher.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "diag/disk.hpp"
#include "diag/selfcheck.hpp"
#include "secrets/identity.hpp"
#include "sys/files.hpp"
#include "tills/tills.hpp"
#include "web/dispatch.hpp"
#include "web/pool.hpp"
#include "web/server.hpp"
#include "window/window.hpp"

namespace bureau {
namespace {

#if defined(__x86_64__)
// Fixed at compile time, so the Système line names the processor the launcher was built for.
constexpr const char* archName = "amd64";
#elif defined(__aarch64__)
constexpr const char* archName = "arm64";
#else
constexpr const char* archName = "unknown";
#endif

// Length of the well-formed UTF-8 character at the start of `s`, 0 when its first byte does not
// begin one (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8Len(std::string_view s) {
  auto at = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Tests the index before it reads, so a character cut off by the end of `s` yields false rather
  // than a read past it. The narrower bounds are passed for the second byte only.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  // Reads the first byte unchecked: callers must pass a non-empty view, which both loops of
  // `oneLine` ensure by testing their index first.
  unsigned char b = at(0);
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // After 0xE0 a second byte under 0xA0 would be overlong; after 0xED one above 0x9F would be a
    // surrogate. ED 9F BF is accepted with length 3, ED A0 80 gives 0.
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // The same narrowing for four bytes: F0 needs at least 0x90 to be past U+FFFF, and F4 at most
    // 0x8F to stay within U+10FFFF.
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The report's date: "05/03/2026 14:07:09", local time.
std::string reportStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's own `tm`, so two reports built at the same time do not share the static
  // buffer of `localtime`.
  localtime_r(&t, &tm);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string fileTail(const std::string& path, std::size_t n) {
  if (path.empty()) return "(aucun)";
  std::ifstream f(path, std::ios::binary);
  if (!f) return "(absent)";
  f.seekg(0, std::ios::end);
  std::streamoff size = f.tellg();
  // `tellg` gives -1 on failure, hence the sign test before the cast. For a file of 10000 bytes
  // and n = 4000, reading starts at offset 6000; it then runs to the end of the file, so bytes
  // appended meanwhile can make the result longer than n.
  if (size >= 0 && static_cast<std::size_t>(size) > n) {
    f.seekg(size - static_cast<std::streamoff>(n));
  } else {
    // A stream left in a failed state would ignore the seek, so the flags are reset first.
    f.clear();
    f.seekg(0);
  }
  std::string out;
  // The last block is usually short: `read` then reports failure although `gcount` is above zero.
  // Testing both keeps that block, and the next read, which gets nothing, ends the loop.
  char buf[8192];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) out.append(buf, static_cast<std::size_t>(f.gcount()));
  if (out.empty()) return "(vide)";
  return out;
}

std::string latestLog(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return "";
  // An entry whose time cannot be read (a dangling link) is shown only when no other can be:
  // a log that cannot be opened says less than one that can.
  std::string best;
  std::optional<fs::file_time_type> bestTime;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway still returns the best entry found so far.
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.ends_with(".log")) continue;
    std::error_code timeEc;
    fs::file_time_type t = fs::last_write_time(it->path(), timeEc);  // follows links
    std::string path = sys::join(folder, name);
    // `bestTime` stays empty when such an entry is taken, so the first log with a readable time
    // replaces it. On equal times the entry met first is kept.
    if (timeEc) {
      if (best.empty()) best = path;
    } else if (!bestTime || t > *bestTime) {
      best = path;
      bestTime = t;
    }
  }
  return best;
}

std::string oneLine(std::string_view text, std::size_t n) {
  // Collapsed up to one character past the cut: the rest of a long page cannot change the result.
  std::string joined;
  // Counts the characters of `joined`, inserted spaces included, so that the loop can stop as soon
  // as a cut is certain.
  std::size_t chars = 0;
  bool gap = false;
  for (std::size_t i = 0; i < text.size() && chars <= n;) {
    // An invalid byte has length 0; the minimum of 1 keeps the loop moving.
    std::size_t len = std::max<std::size_t>(utf8Len(text.substr(i)), 1);
    std::string_view ch = text.substr(i, len);
    i += len;
    if (trimSpace(ch).empty()) {
      // White space is only remembered here and written when a visible character follows. Leading
      // space is dropped because `joined` is still empty, and trailing space because nothing
      // follows it.
      gap = !joined.empty();
      continue;
    }
    if (gap) {
      joined += ' ';
      ++chars;
    }
    gap = false;
    joined += ch;
    ++chars;
  }

  std::string cut;
  std::size_t count = 0;
  for (std::size_t i = 0; i < joined.size(); ++count) {
    // Reached only if something remains after n characters, so a text of exactly n gets no
    // ellipsis. With n = 3, "a  bcd" is collapsed to "a bc" and comes out as "a b…".
    if (count == n) return cut + "…";
    std::size_t len = utf8Len(std::string_view(joined).substr(i));
    if (len == 0) {
      cut += "\uFFFD";
      i += 1;
    } else {
      cut.append(joined, i, len);
      i += len;
    }
  }
  return joined;
}

namespace {

// How long the database has been silent, in whole seconds: "1m5s".
std::string silentFor(std::chrono::nanoseconds d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace

std::string report(launcher& l) {
  const config& c = l.c;
  std::string r = fmt::format("POS Tavelo Bureau {} — rapport du {}\n", version, reportStamp());
  r += "(Peut contenir des noms de clients ou d'utilisateurs, loi n° 2017-28 : relisez-le avant de le transmettre.)\n\n";

  // The shared pointers keep the workers alive once the lock is released. Their flags are read
  // later, so the count in État and the Serveurs PHP line may differ if a worker stops in between.
  std::vector<std::shared_ptr<web::worker>> pool;
  {
    // The list may still be growing when the report is asked for during start-up.
    std::lock_guard lock(l.pool->workersMu);
    pool = l.pool->workers;
  }
  std::string checkText;
  {
    std::lock_guard lock(l.diag->mu);
    checkText = l.diag->check;
  }
  const auto disk = dataSpace(c);

  // What is wrong now, first: the reader sees it before the details.
  std::vector<std::string> wrong;
  if (!disk)
    wrong.push_back("espace disque illisible");
  else if (diskLow(*disk))
    wrong.push_back("espace disque faible : " + spaceText(*disk));
  // Measured once, so État and the Base line give the same duration.
  const auto silence = dbSilence(l);
  if (silence) wrong.push_back("MariaDB ne répond plus depuis " + silentFor(*silence));
  // Stopped workers count as a problem only once the launcher is ready; before that the pool may
  // still be filling.
  if (l.ready.load()) {
    const auto alive = std::count_if(pool.begin(), pool.end(), [](const auto& w) { return w->alive.load(); });
    if (static_cast<std::size_t>(alive) < pool.size())
      wrong.push_back(fmt::format("serveurs PHP : {} sur {} en marche", alive, pool.size()));
  }
  // Relies on the mark that the self-check puts on its failed lines; changing it there would
  // silence this problem. While the check has not finished the text is empty and nothing is added.
  if (checkText.find("ÉCHEC") != std::string::npos)
    wrong.emplace_back(std::string_view("le contrôle de démarrage a trouvé un problème"));
  // A medium far behind, or that hangs, or that the copy cannot write.
  for (const std::string& copy : journalProblems(c)) wrong.push_back(copy);
  // A known problem takes precedence over start-up in progress. What is found further down, such
  // as an ABSENT file or a worker's repeated stops, does not change this line.
  std::string state;
  if (!wrong.empty())
    state = fmt::format("PROBLÈME — {}", fmt::join(wrong, " ; "));
  else if (!l.ready.load())
    state = "démarrage en cours";
  else
    state = "Tout fonctionne";
  r += fmt::format("État          : {}\n", state);

  r += fmt::format("Dossier       : {}\n", c.root);
  const std::string identity = currentIdentity(c);
  r += fmt::format("Installation  : {}\n", identity.empty() ? std::string("(sans identité : copies à la racine du dossier « POS Tavelo » des supports)")
                                                             : identity + " (son dossier sur les supports)");
  r += fmt::format("Système       : {}/{}\n", "linux", archName);
  r += fmt::format("Répartiteur   : {}:{} — adresse de la fenêtre {}\n", c.reseau ? "0.0.0.0 (réseau local)" : "127.0.0.1",
                   c.portWeb, l.appURL());
  if (l.srv) {
    const auto load = l.srv->load();
    r += fmt::format("Connexions    : {} en cours (limite {}, {} par poste du réseau) — saturation : {} épisode(s), {} client(s) refusé(s)\n",
                     load.open, load.connections, load.perPeer, load.episodes, load.refused);
  }
  std::string shownBrowser;
  {
    // The report may run while the window step is still choosing the browser.
    std::lock_guard lock(l.win->mu);
    shownBrowser = l.win->browser;
    if (!shownBrowser.empty() && !l.win->failure.empty())
      shownBrowser += fmt::format(" (démarrage impossible : {})", l.win->failure);
  }
  if (shownBrowser.empty()) shownBrowser = "(aucune fenêtre ouverte par ce démarrage, ou navigateur par défaut)";
  r += fmt::format("Navigateur    : {}\n", shownBrowser);
  r += fmt::format("Base          : 127.0.0.1:{}{}\n", c.portBD,
                   silence ? " — ne répond plus depuis " + silentFor(*silence) : "");
  if (disk)
    r += fmt::format("Disque        : {} ({}){}\n", spaceText(*disk), c.data, diskLow(*disk) ? " — FAIBLE" : "");
  else
    r += fmt::format("Disque        : espace libre illisible ({})\n", c.data);
  r += fmt::format("Pont e-SECeF  : {}\n", pontEtat(l));
  if (l.tills) r += tills::reportLines(l);
  auto idleSeconds = std::chrono::duration_cast<std::chrono::seconds>(l.idle()).count();
  r += fmt::format("Prêt          : {} — dernier signe de vie d'une fenêtre il y a {} s\n", l.ready.load(), idleSeconds);

  r += "Serveurs PHP  :";
  for (const auto& w : pool) {
    // The stopped state is tested first, so a refusal of connections is shown only for a running
    // worker.
    r += fmt::format(" {} {} ({} en cours", w->port,
                     !w->alive.load() ? "arrêté" : w->refusing() ? "en marche, refuse les connexions" : "en marche",
                     w->busy.load());
    // Loaded once, so the number tested is the number printed.
    if (const auto n = w->recycles.load(); n > 0) r += fmt::format(", {} renouvellement(s)", n);
    if (w->crashLoop.load()) r += ", arrêts répétés";
    r += ") ;";
  }
  r += '\n';

  const std::string files[] = {
      sys::join(c.app, ".env"),
      sys::join(sys::join(c.app, "storage"), "installed.lock"),
      sys::join(c.app, "routeur.php"),
      sys::join(sys::join(c.app, "public"), "index.php"),
      c.php,
      c.phpIni,
  };
  for (const auto& f : files) r += fmt::format("Fichier       : {} — {}\n", f, sys::exists(f) ? "présent" : "ABSENT");

  const std::vector<std::string> lines = l.front->recentLines();
  r += fmt::format("\n== Contrôle de démarrage\n{}\n", checkText.empty() ? "(en cours)" : checkText);
  r += fmt::format("\n== Dernières requêtes ({} depuis le démarrage)\n{}\n", l.front->nReq.load(), fmt::join(lines, "\n"));
  r += backupsSection(c);
  r += journalSection(c);

  struct section {
    const char* title;
    std::string path;
    std::size_t bytes;
  };
  // When the application has no log, `latestLog` returns an empty path and `fileTail` prints
  // "(aucun)", so the section still appears.
  const section logs[] = {
      {"Lanceur", sys::join(c.logs, "lanceur.log"), 4000},
      {"Plantages du lanceur", sys::join(c.logs, "plantage.log"), 4000},
      {"PHP", sys::join(c.logs, "php.log"), 6000},
      {"Application", latestLog(sys::join(sys::join(c.app, "storage"), "logs")), 6000},
      {"MariaDB", sys::join(c.logs, "mariadb.err"), 3000},
      {"Pont TAVELO SECEF", sys::join(c.logs, "pont-secef.log"), 3000},
  };
  for (const auto& s : logs) r += fmt::format("\n== {} ({}, fin)\n{}\n", s.title, s.path, fileTail(s.path, s.bytes));
  return r;
}

}  // namespace bureau

/*
 * Runs the rounds that bring each medium's copy of the journal up to date, and turns what they
 * found into report lines. journalCopyWhileRunning and journalCatchUp claim a medium by its busy
 * flag, then start round() on a detached thread; round() calls copyJournalInto, stores the outcome
 * and releases the flag last. That flag keeps two rounds off one medium, while mu guards the map
 * of media and the changing state in `seen`. The report functions work on copies of that state,
 * compared with the till's own journal.
 */
#include "backups/journalcopy.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "backups/offsite.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/backup.hpp"
#include "db/backupfile.hpp"
#include "db/journal.hpp"
#include "sys/files.hpp"
#include "sys/random.hpp"

namespace bureau {

namespace asio = boost::asio;
namespace chr = std::chrono;
namespace fs = std::filesystem;

namespace {

// One medium as the copy knows it. `copied` (file name → bytes known to be on the medium) spares
// reading files that have not grown; only the round's thread touches it, one round at a time.
struct medium {
  journalCopy seen;  // under mu
  std::map<std::string, std::int64_t> copied;
  std::string identity;  // that of `copied`
  // Claimed before a round's thread starts and released as its last act. `copied` and `identity`
  // have no lock and depend on it.
  std::atomic<bool> busy{false};
  // Set when the medium was no longer listed (pulled out, unmounted): what it holds now is read
  // afresh by the next round rather than taken from `copied`.
  std::atomic<bool> forget{false};
  // Written by whoever has just claimed `busy`, before the thread starts; the running task
  // compares it with the hang bound.
  chr::steady_clock::time_point since;  // of the round under way
};

std::mutex mu;
// Never destroyed: a round left behind on a medium that hangs may still end after the process has
// begun to exit.
std::map<std::string, std::shared_ptr<medium>>& media() {
  static auto* all = new std::map<std::string, std::shared_ptr<medium>>();
  return *all;
}

// Entries are created on first use and never erased. The shared pointer lets a round's thread keep
// its medium without holding mu during slow input and output.
std::shared_ptr<medium> mediumOf(const std::string& folder) {
  std::lock_guard lock(mu);
  auto& m = media()[folder];
  if (!m) {
    m = std::make_shared<medium>();
    m->seen.folder = folder;
  }
  return m;
}

// A folder that cannot be opened gives an empty list; an error midway ends the list there.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename().string());
  return out;
}

// The oldest journal file that a backup of `folder` needs, per identity.
std::map<std::string, unsigned> neededFrom(const std::string& folder) {
  // With two backups of one identity that start at files 7 and 4, the result is 4: the older
  // backup still needs files 4 to 6. Backups without a readable point are passed over.
  std::map<std::string, unsigned> out;
  for (const std::string& name : namesIn(folder)) {
    if (!name.starts_with("vendix-") || !name.ends_with(".sql.gz")) continue;
    auto p = readPoint(sys::join(folder, name));
    if (!p) continue;
    const unsigned n = *journalNumber(p->file);
    auto [it, fresh] = out.try_emplace(p->identity, n);
    if (!fresh) it->second = std::min(it->second, n);
  }
  return out;
}

// Writes the first `length` bytes of `bytes` as `target`: a temporary name, flushed, renamed.
status writeWhole(const std::string& target, std::string_view bytes) {
  // The mark in the temporary name lets journalRotation recognise and remove what an interrupted
  // write left behind.
  const std::string tmp = target + std::string(tmpMark) + sys::randomHex(6);
  removeOnExit left{{tmp}};
  auto out = sys::openFile::createNew(tmp, 0600);
  if (!out) return std::unexpected(out.error());
  if (auto w = out->write(bytes); !w) return w;
  // The content must be flushed before the rename: otherwise a medium pulled out at the wrong
  // moment could show the final name over incomplete bytes.
  if (auto s = out->sync(); !s) return s;
  if (auto s = out->close(); !s) return s;
  if (auto r = sys::renameFile(tmp, target); !r) return r;
  // The temporary name no longer exists, so the clean-up has nothing left to do. The folder is
  // then flushed to make the rename itself last.
  left.paths.clear();
  return sys::syncDir(sys::dirName(target));
}

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The round of `m` on its own thread; says what changed once.
void round(config c, std::string folder, std::shared_ptr<medium> m) {
  auto done = copyJournalInto(c, folder);
  bool wasHanging = false;
  std::string before;
  {
    std::lock_guard lock(mu);
    wasHanging = m->seen.hanging;
    before = m->seen.problem;
    m->seen.hanging = false;
    m->seen.problem = done ? std::string() : done.error().text();
    m->seen.at = nowSeconds();
    ++m->seen.rounds;
  }
  if (wasHanging) logf("Le support {} répond de nouveau : la copie du journal reprend", folder);
  if (!done && before.empty()) logf("Copie du journal impossible sur {} : {}", folder, done.error().text());
  if (done && !before.empty()) logf("Copie du journal de nouveau possible sur {}", folder);
  // Released last: from here another round may start and use `copied`.
  m->busy = false;
}

constexpr std::string_view noMedium =
    "aucune copie hors de cet ordinateur : branchez une clé USB (ou montez un dossier partagé d'un autre "
    "ordinateur) et créez à sa racine un dossier nommé « POS Tavelo » : les sauvegardes et le journal des ventes y "
    "seront copiés";

std::string noMediumText() { return "Sauvegardes : " + std::string(noMedium); }


// Returns a copy, so the caller formats its text without holding mu; nothing when the folder has
// had no round since the launch.
std::optional<journalCopy> seenOf(const std::string& folder) {
  std::lock_guard lock(mu);
  auto it = media().find(folder);
  if (it == media().end()) return std::nullopt;
  return it->second->seen;
}

}  // namespace

std::vector<journalCopy> journalCopies() {
  std::lock_guard lock(mu);
  std::vector<journalCopy> out;
  for (const auto& [folder, m] : media()) out.push_back(m->seen);
  return out;
}

// If the oldest backup of an identity starts at file 4, files 1 to 3 go and 4 onwards stay. An
// identity that no backup mentions loses its whole folder. If `folder` cannot be opened there are
// no names to go through, and nothing is removed.
void journalRotation(const std::string& folder) {
  const auto needed = neededFrom(folder);
  for (const std::string& name : namesIn(folder)) {
    if (!name.starts_with("journal-")) continue;
    const std::string dir = sys::join(folder, name);
    // 8 is the length of "journal-": "journal-ab12" is looked up as "ab12".
    auto it = needed.find(name.substr(8));
    if (it == needed.end()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      continue;
    }
    for (const std::string& file : namesIn(dir)) {
      auto n = journalNumber(file);
      if ((n && *n < it->second) || file.find(tmpMark) != std::string::npos) (void)sys::removeFile(sys::join(dir, file));
    }
  }
}

// Does not claim `busy` itself: a direct caller must make sure that no round is running on the
// same folder, since `copied` and `identity` are used without a lock. Without a journal identity
// there is nothing to copy, which counts as success.
status copyJournalInto(const config& c, const std::string& folder) {
  auto identity = existingJournalIdentity(c);
  if (!identity) return {};
  if (auto made = sys::makeDirs(folder, 0700); !made) return made;
  std::shared_ptr<medium> m = mediumOf(folder);
  // Rotating first frees room on the medium before anything is written.
  journalRotation(folder);
  auto needed = neededFrom(folder);
  auto from = needed.find(*identity);
  if (from == needed.end()) {
    // A medium without a backup of this journal (newly opted in, or the database was restored):
    // the newest backup goes there first, if it belongs to this journal.
    auto latest = latestBackup(c);
    auto point = latest ? readPoint(*latest) : std::nullopt;
    if (point && point->identity == *identity) {
      auto sealing = sealingFor(c);
      if (!sealing) return std::unexpected(sealing.error());
      auto copied = copyInto(folder, *latest, *sealing);
      if (!copied) return std::unexpected(copied.error());
      logf("Sauvegarde copiée sur un support : {} ({})", *copied,
           diskSizeText(static_cast<std::uint64_t>(sys::fileSize(*copied))));
      // Read again because the backup just copied may have brought its point with it, which tells
      // where to start.
      needed = neededFrom(folder);
      from = needed.find(*identity);
    }
  }
  {
    std::lock_guard lock(mu);
    // Still no backup to follow: the round ends without error and the report shows the medium as
    // waiting.
    m->seen.waiting = from == needed.end();
  }
  if (from == needed.end()) return {};
  // Remembered sizes hold for one journal on a medium that stayed in place. After a change of
  // either, they could wrongly mark a file as copied, so they are dropped.
  if (m->identity != *identity || m->forget.exchange(false)) {
    m->copied.clear();
    m->identity = *identity;
  }
  const std::string dest = journalFolderBeside(folder, *identity);
  if (auto made = sys::makeDirs(dest, 0700); !made) return made;

  std::int64_t newest = 0;
  // What reached the medium counts for the report, also when a later file does not.
  auto record = [&] {
    if (newest == 0) return;
    std::lock_guard lock(mu);
    m->seen.newest = std::max(m->seen.newest, newest);
  };
  for (const journalFile& f : journalFiles(journalDir(c))) {
    // Files before the oldest backup's starting point are the ones journalRotation removes;
    // copying them would bring them back each round.
    if (f.number < from->second) continue;
    const std::string local = sys::join(journalDir(c), f.name), target = sys::join(dest, f.name);
    const std::int64_t size = sys::fileSize(local);
    if (size < 0) continue;  // purged meanwhile
    // `copied` holds the length in whole events. If a file has 1000 bytes and its last event ends
    // at 940, then 940 is stored, 1000 differs, and the file is read again next round until the
    // event is complete.
    if (auto known = m->copied.find(f.name); known != m->copied.end() && known->second == size) continue;
    if (sys::fileSize(target) == size && !m->copied.contains(f.name)) {
      // On the medium from an earlier launch; its newest transaction is learnt once.
      m->copied[f.name] = size;
      if (auto bytes = sys::readFile(local))
        if (auto s = scanJournalBytes(*bytes)) newest = std::max(newest, s->lastTime);
      continue;
    }
    auto bytes = sys::readFile(local);
    if (!bytes) continue;
    const std::int64_t whole = wholeEvents(*bytes);
    const std::string_view part = std::string_view(*bytes).substr(0, static_cast<std::size_t>(whole));
    // Written only when there are more whole events than the target has bytes, so a shorter read
    // never replaces a longer copy. A missing target counts as 0, and a file without any whole
    // event creates nothing.
    if (whole > std::max<std::int64_t>(sys::fileSize(target), 0)) {
      if (auto w = writeWhole(target, part); !w) {
        record();
        // Stopping at the first failure avoids a gap: a later file without the one before it could
        // not be followed.
        return std::unexpected(error::wrap(fmt::format("{} : {}", f.name, w.error().text()), w.error()));
      }
    }
    m->copied[f.name] = whole;
    if (auto s = scanJournalBytes(part)) newest = std::max(newest, s->lastTime);
  }
  record();
  return {};
}

std::int64_t tillNewest(const config& c) {
  auto files = journalFiles(journalDir(c));
  int looked = 0;
  // The latest files may hold no transaction yet, so up to three are scanned, newest first. If 9
  // and 8 have none and 7 has one, the time comes from 7; beyond three the answer is 0.
  for (auto it = files.rbegin(); it != files.rend() && looked < 3; ++it, ++looked)
    if (auto s = scanJournal(sys::join(journalDir(c), it->name)); s && s->lastTime > 0) return s->lastTime;
  return 0;
}

std::string journalSection(const config& c) {
  const auto folders = ownFolders(c);
  if (folders.empty()) return fmt::format("Hors du poste : {}\n", noMedium);
  const std::int64_t till = tillNewest(c);
  std::string r;
  for (const std::string& folder : folders) {
    auto seen = seenOf(folder);
    std::string state;
    // The order matters: a medium that hangs or fails may still have an older `newest`, which
    // would otherwise read as a normal state.
    if (!seen) state = "pas encore copié";
    else if (seen->hanging) state = "NE RÉPOND PLUS";
    else if (!seen->problem.empty()) state = "IMPOSSIBLE : " + seen->problem;
    else if (seen->waiting) state = "en attente d'une sauvegarde à suivre";
    else if (seen->newest == 0) state = "aucune transaction copiée";
    else {
      // Never negative: with the till at 1000 and the medium at 940 it is 60 seconds late; with
      // the medium level or ahead it is 0.
      const std::int64_t behind = std::max<std::int64_t>(till - seen->newest, 0);
      state = fmt::format("dernière transaction copiée du {}{}", shownTime(seen->newest),
                          behind == 0 ? std::string(", à jour")
                                      : ", en retard de " + formatDuration(chr::seconds(behind)));
    }
    r += fmt::format("Journal       : {} — {}\n", folder, state);
  }
  return r;
}

std::vector<std::string> journalProblems(const config& c) {
  std::vector<std::string> out;
  const auto folders = ownFolders(c);
  if (folders.empty()) return out;
  const std::int64_t till = tillNewest(c);
  for (const std::string& folder : folders) {
    auto seen = seenOf(folder);
    if (!seen) continue;
    // One problem at most per medium, the gravest first. A lag of exactly lateAfterSeconds is not
    // yet named, one second more is.
    if (seen->hanging) out.push_back("le support " + folder + " ne répond plus");
    else if (!seen->problem.empty()) out.push_back("copie du journal impossible sur " + folder);
    else if (!seen->waiting && till - seen->newest > lateAfterSeconds)
      out.push_back(fmt::format("le support {} a {} de retard sur les ventes", folder,
                                formatDuration(chr::seconds(till - seen->newest))));
  }
  return out;
}

// The launcher is held by reference and must outlive this task. Each look starts a round on every
// medium that is not busy, without waiting for it.
asio::awaitable<void> journalCopyWhileRunning(launcher& l, journalCopyTimings t) {
  asio::steady_timer timer(l.io);
  std::optional<chr::steady_clock::time_point> toldNoMedium;
  for (;;) {
    const auto folders = ownFolders(l.c);
    const auto now = chr::steady_clock::now();
    // Unset at first, so a shop without a medium is told at the first look, then again each time
    // noMediumEvery has passed.
    if (folders.empty() && (!toldNoMedium || now - *toldNoMedium >= t.noMediumEvery)) {
      logLine(noMediumText());
      toldNoMedium = now;
    }
    {
      std::lock_guard lock(mu);
      for (auto& [folder, m] : media())
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) m->forget = true;
    }
    for (const std::string& folder : folders) {
      std::shared_ptr<medium> m = mediumOf(folder);
      if (m->busy.load()) {
        std::lock_guard lock(mu);
        // `hanging` stays set until the round ends, which limits the message to one per episode.
        // The medium gets no new round meanwhile.
        if (!m->seen.hanging && now - m->since >= t.hang) {
          m->seen.hanging = true;
          logf("Le support {} ne répond plus depuis {} : la copie du journal attend qu'il revienne, POS Tavelo "
               "continue sans elle",
               folder, formatDuration(t.hang));
        }
        continue;
      }
      m->busy = true;
      m->since = now;
      try {
        std::thread(round, l.c, folder, m).detach();
      } catch (const std::system_error& e) {
        // No thread exists to release the flag, so it is done here; otherwise the medium would
        // look busy for good.
        m->busy = false;
        logf("Copie du journal sur {} impossible : {}", folder, e.what());
      }
    }
    if (t.looks != nullptr) ++*t.looks;
    timer.expires_after(t.look);
    // as_tuple returns a cancelled wait as a value instead of throwing, so the check of `stopping`
    // is still reached.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (l.stopping.load()) co_return;
  }
}

asio::awaitable<void> journalCatchUp(const config& c, chr::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // One deadline for all the media together, not one for each.
  const auto deadline = chr::steady_clock::now() + limit;
  std::vector<std::shared_ptr<medium>> started;
  for (const std::string& folder : ownFolders(c)) {
    std::shared_ptr<medium> m = mediumOf(folder);
    // A round still under way (or a medium that hangs) is waited for, then one more round.
    while (m->busy.load() && chr::steady_clock::now() < deadline) {
      timer.expires_after(chr::milliseconds(20));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The exchange tests and claims in one step. If the earlier round is still running, the medium
    // is given up and the next one gets its turn.
    if (m->busy.exchange(true)) {
      logf("Copie du journal sur {} pas finie en {} : POS Tavelo s'arrête sans l'attendre", folder,
           formatDuration(limit));
      continue;
    }
    m->since = chr::steady_clock::now();
    try {
      std::thread(round, c, folder, m).detach();
      started.push_back(m);
    } catch (const std::system_error&) {
      m->busy = false;
    }
  }
  // The rounds run side by side, so waiting for them in turn costs no more than the slowest. At
  // the deadline the wait ends for all that remain; their threads are left to themselves.
  for (const auto& m : started) {
    while (m->busy.load()) {
      if (chr::steady_clock::now() >= deadline) {
        logf("Copie du journal sur {} pas finie en {} : POS Tavelo s'arrête sans l'attendre", m->seen.folder,
             formatDuration(limit));
        co_return;
      }
      timer.expires_after(chr::milliseconds(20));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace bureau

/*
 * Runs a single loop that wakes at a fixed interval, judges from the request count whether the
 * shop is quiet, and then makes a backup, verifies one, or does nothing. A backup takes
 * precedence: verification is considered only on a look where no backup is due. Ages come from the
 * backups found and the follow-up file rather than from the loop, so a restart of the launcher
 * does not reset the schedule.
 */
#include "backups/schedule.hpp"

#include <ctime>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "backups/followup.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/backupfile.hpp"
#include "db/db.hpp"
#include "db/journal.hpp"
#include "db/verify.hpp"
#include "secrets/secrets.hpp"
#include "web/dispatch.hpp"

namespace bureau {

namespace asio = boost::asio;
namespace chr = std::chrono;

// With a 24 h bound, 23 h 59 is not due and exactly 24 h is. Without the negative case, a clock
// set back a month would hold backups off for that month.
bool due(std::optional<chr::nanoseconds> age, chr::milliseconds every) {
  return !age || *age < chr::nanoseconds(0) || *age >= every;
}

namespace {

// The launcher's own server runs (a reused one is not the launcher's to save).
bool ownServerRuns(launcher& l) {
  return ownServer(l) && l.db->dbAlive.load() && !l.db->dbRestarting.load() && !dbSilence(l);
}

// A follow-up that cannot be written is said: the report would show an older verification.
void record(const status& written) {
  if (!written) logf("Suivi des sauvegardes non écrit : {}", written.error().text());
}

// The journal's bytes since the newest backup of this journal: past journalEarly, the next backup
// comes early, so that the journal's purge never has to cut what follows the newest backup.
std::int64_t journalSinceNewest(const config& c) {
  // Zero when there is no backup, no point, or a point from another journal: growth then never
  // triggers an early backup, and age alone decides.
  auto latest = latestBackup(c);
  auto point = latest ? readPoint(*latest) : std::nullopt;
  if (!point || point->identity != existingJournalIdentity(c)) return 0;
  return journalBytesFrom(c, *journalNumber(point->file));
}

}  // namespace

asio::awaitable<bool> verifyAndRecord(const config& c, std::string backup) {
  auto v = co_await verifyAndLog(c, backup);
  const std::string name = std::filesystem::path(backup).filename().string();
  if (v)
    record(recordVerification(c, true,
                              fmt::format("{}, {}, {}", name, countText(static_cast<std::int64_t>(v->tables.size()), "table"),
                                          countText(v->rows, "ligne"))));
  else
    record(recordVerification(c, false, fmt::format("{} : {}", name, v.error().text())));
  co_return v.has_value();
}

asio::awaitable<void> backupsWhileRunning(launcher& l, backupVerifier verify, scheduleTimings t) {
  asio::steady_timer timer(l.io);
  std::int64_t seen = l.front->nReq.load();
  chr::milliseconds quietFor{0};
  for (;;) {
    timer.expires_after(t.look);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (l.stopping.load()) co_return;
    if (t.looks) ++*t.looks;
    const std::int64_t now = l.front->nReq.load();
    // Quiet is counted in looks, not measured: with the defaults, five looks in a row with an
    // unchanged count give 5 min, and one request resets it. Counted before the server test, so it
    // stays current while the server is down.
    quietFor = now == seen ? quietFor + t.look : chr::milliseconds(0);
    seen = now;
    if (!ownServerRuns(l)) continue;
    const std::int64_t journal = journalSinceNewest(l.c);
    const bool early = journal > t.earlyAfter;
    if (quietFor < t.quiet && !early) continue;

    auto newest = newestBackup(l.c);
    std::optional<chr::nanoseconds> backupAge;
    if (newest) backupAge = chr::system_clock::now() - newest->at;
    if (due(backupAge, t.backupEvery) || early) {
      if (early)
        logf("Sauvegarde avancée : le journal a grandi de {} depuis la dernière sauvegarde",
             diskSizeText(static_cast<std::uint64_t>(journal)));
      auto made = co_await makeBackup(l.c, l.sec->root, t.backup);
      if (!made) {
        logf("Sauvegarde quotidienne de la base impossible : {}", made.error().text());
        // The newest backup is unchanged, so a later look finds it due again and retries.
        continue;
      }
      // Rounds up: 1025 bytes show as 2 Ko.
      logf("Sauvegarde quotidienne de la base : {} ({} Ko, {})", relativeTo(l.c, made->path), (made->bytes + 1023) / 1024,
           formatDuration(chr::round<chr::milliseconds>(made->took)));
      if (l.stopping.load()) co_return;
      co_await copyToMedia(l.c, made->path, t.copy);
      // `newest` still names the backup from before this one, so verification waits for a later
      // look.
      continue;
    }

    const followUp f = readFollowUp(l.c);
    std::optional<chr::nanoseconds> verifyAge;
    // A zero time leaves the age empty, which `due` takes as never verified.
    if (f.verification.at) verifyAge = chr::system_clock::now() - chr::system_clock::from_time_t(f.verification.at);
    if (newest && verify && due(verifyAge, t.verifyEvery)) co_await verify(l.c, newest->path);
  }
}

}  // namespace bureau

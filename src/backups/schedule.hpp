// The backups made while the launcher runs: at most one a day, at the first quiet moment once a day
// has passed since the newest backup, or at once when the journal has grown past its bound since
// the newest backup (db/journal.hpp) (a till that runs for days still gets its daily copy; one
// that is stopped every evening gets it from the stop), each followed by the copy to the opted-in
// media; and once a week the verification of the newest backup in a throw-away server.
//
// One task per launch, spawned by the start-up once the shop is ready; it ends when the shutdown
// begins (a backup under way is bounded like the one of the stop). "Quiet" means that no request
// reached the workers for five minutes (looked at every minute), and that the launcher's own
// database server runs and answers. Reads the dispatcher's request count and the database record; writes
// only donnees/sauvegardes (through the backup, the copy and the verification).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"
#include "db/backup.hpp"
#include "db/journal.hpp"
#include "backups/offsite.hpp"

namespace bureau {

struct scheduleTimings {
  std::chrono::milliseconds look = std::chrono::minutes(1);   // between two looks
  std::chrono::milliseconds quiet = std::chrono::minutes(5);  // without a request, at least
  std::chrono::milliseconds backupEvery = std::chrono::hours(24);
  std::chrono::milliseconds verifyEvery = std::chrono::hours(24 * 7);
  // The journal's growth since the newest backup past which a backup is made at once, quiet or not.
  std::int64_t earlyAfter = journalEarly;
  backupTimings backup;
  copyTimings copy;
  // Counted at each look when set: tests wait on it to know that the schedule looked.
  std::atomic<int>* looks = nullptr;
};

// Verifies one backup, logs and records the outcome: `verifyAndRecord` in the launcher; tests give
// their own.
using backupVerifier = std::function<boost::asio::awaitable<void>(const config&, std::string backup)>;

// Verifies `backup` in a throw-away server (db/verify.hpp's verifyAndLog: one log line) and
// records the outcome in the follow-up file, for the report and the weekly schedule. True when
// verified.
boost::asio::awaitable<bool> verifyAndRecord(const config& c, std::string backup);

boost::asio::awaitable<void> backupsWhileRunning(launcher& l, backupVerifier verify, scheduleTimings t = {});

// Whether a backup or a verification is due, from the age of the newest backup and of the last
// verification (nothing when there is none); a time in the future (the clock was set back) makes
// it due too.
bool due(std::optional<std::chrono::nanoseconds> age, std::chrono::milliseconds every);

}  // namespace bureau

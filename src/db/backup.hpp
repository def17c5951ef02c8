// Backups of the shop's database: a consistent logical dump of "vendix" by the installation's
// mariadb-dump, compressed (gzip) into donnees/sauvegardes/vendix-AAAAMMJJ-HHMMSS.sql.gz (local
// time) with a SHA-256 file beside it in sha256sum's format, and the rotation of the older ones.
//
// Owns the backup folder and every file in it. Caller: the shutdown sequence (backupAtStop, once,
// after the front server, the bridge and the workers have stopped and before stopDB); tests call
// makeBackup and rotation directly. The copy to the media (backups/offsite.hpp) applies the same
// rules in each opted-in folder: rotation, removeLeftovers, removeOnExit. One backup at a time per
// installation: the launcher is alone on its folder, and the shutdown runs once. Nothing here
// keeps state between calls; the awaitables run on the caller's executor (the compression runs on
// the calling thread, in pieces, a few seconds at most for a shop's database).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/launcher.hpp"

namespace bureau {

// The bound of one backup, dump and compression together: the stop is never delayed by more. The
// launcher always runs with the default; tests shorten it through the code, nothing else can.
struct backupTimings {
  std::chrono::milliseconds limit = std::chrono::minutes(2);
};

// How many backups the rotation keeps: the latest of each of the latest days that have one, the
// first of each of the latest ISO weeks, the first of each of the latest months.
inline constexpr int keptDaily = 7;
inline constexpr int keptWeekly = 4;
inline constexpr int keptMonthly = 12;

// "vendix-AAAAMMJJ-HHMMSS.sql.gz" for `t`; with a tag, "vendix-AAAAMMJJ-HHMMSS-<tag>.sql.gz".
std::string backupName(localTime t, std::string_view tag = {});

// The date of a name of the exact (untagged) backup form; nothing for any other name.
std::optional<localTime> backupStamp(std::string_view name);

// The backups of the folder listing `names` that the rotation removes, oldest first (the caller
// removes each one's ".sha256" with it). Only names of the exact backup form count; every other
// name is left alone, tagged backups among them: they are kept until removed by hand, and count
// for no day, week or month. A backup dated after `now` (the clock was set back since) is kept:
// there is nothing to judge it by. The newest backup not after `now` is always kept.
std::vector<std::string> rotation(const std::vector<std::string>& names, localTime now);

// The mark in the names of a backup's, or a copy's, temporary files: "<name>.tmp-<token>".
inline constexpr std::string_view tmpMark = ".tmp-";

// Removes from `dir` (the backup folder, or an opted-in folder of a medium) what a backup or a
// copy cut short left there (a killed launcher, a medium pulled out): files named "vendix-…" that
// carry tmpMark, and ".sha256" files whose backup is not beside them. Every other name is left
// alone. Errors are ignored: what stays is tried again by the next backup or copy.
void removeLeftovers(const std::string& dir);

// Removes the files of `paths` when it goes out of scope: the temporary files of a backup or a
// copy, on every way out but the one that succeeds, which clears `paths` first. Errors are ignored.
struct removeOnExit {
  std::vector<std::string> paths;
  ~removeOnExit();
};

// `path` relative to the installation folder when it lies inside it, as the log names files;
// else `path` as it stands.
std::string relativeTo(const config& c, const std::string& path);

// One backup made.
struct backupMade {
  std::string path;               // the .sql.gz file
  std::int64_t bytes = 0;         // its size
  std::chrono::nanoseconds took{};
};

// Makes a backup now through the server on the settings' port, as "root" with `rootPassword`,
// then applies the rotation. A `tag` (lower-case letters and hyphens) goes into the name, which
// keeps the backup out of the rotation: the backup made before a database upgrade is one. On
// failure nothing of this backup is left (no partial file, no temporary file) and no older backup
// is touched; the error says why, in French.
boost::asio::awaitable<result<backupMade>> makeBackup(const config& c, std::string rootPassword,
                                                      backupTimings t = {}, std::string tag = {});

// The shutdown's step: a backup when the launcher's own server is running and answering, one log
// line whatever happens (made, impossible, or not made and why). Never fails, never takes longer
// than the bound (plus a port probe).
boost::asio::awaitable<void> backupAtStop(launcher& l, backupTimings t = {});

}  // namespace bureau

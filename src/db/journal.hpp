// The journal of every change to the shop's database: MariaDB's binary log, kept by the
// launcher's own server in donnees/journal-bd/ (0700) under the base name "vendix-journal" (never
// the host name: a renamed computer keeps its journal), in files "vendix-journal.000001"… that the
// server writes one after the other, each closed by an event that says so.
//
// This module knows the folder, its identity (a random name drawn when the folder is made: a new
// database, after a restore or on another computer, starts a journal of its own, whose numbers
// start again at 1), the point in the journal where each backup stands (the ".journal" file
// beside the backup), how to read a journal file without any server (event by event, checksums
// checked, up to its last complete transaction), and which files follow a backup without a gap.
//
// Callers: the server configuration (folder and lines), the backups (point), the copy to the media
// (files, scan), the restore and the verification (chain). Plain functions over files; any
// thread; nothing kept between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"

namespace bureau {

inline constexpr std::string_view journalBase = "vendix-journal";

// donnees/journal-bd
std::string journalDir(const config& c);

// The journal's identity, made (with the folder, 0700) when missing: 16 hexadecimal digits.
result<std::string> journalIdentity(const config& c);
// The identity when the folder has one; nothing otherwise (nothing is made).
std::optional<std::string> existingJournalIdentity(const config& c);

// The server's lines for the journal (one "name=value" a line): the base path, the server id, a
// flush to disk at each commit, the row format and the size at which a file is closed.
std::vector<std::string> journalSettings(const config& c);

// Makes the folder and its identity, and points the server's index of journal files at this
// folder (an installation folder moved or copied elsewhere keeps its journal).
status prepareJournal(const config& c);

// The number of "vendix-journal.NNNNNN", nothing for any other name.
std::optional<unsigned> journalNumber(std::string_view name);

// The journal files of `dir`, by number.
struct journalFile {
  std::string name;
  unsigned number = 0;
};
std::vector<journalFile> journalFiles(const std::string& dir);

// Where a backup stands in the journal: the file and the position of the first change it does not
// hold. Kept beside the backup as "<backup>.journal" (three lines "identite …", "fichier …",
// "position …").
struct journalPoint {
  std::string identity;
  std::string file;
  std::int64_t pos = 0;
};
inline constexpr std::string_view pointSuffix = ".journal";
std::string pointText(const journalPoint& p);
std::optional<journalPoint> readPoint(const std::string& backupPath);
// The position mariadb-dump writes at the head of a dump made with --master-data=2. Error when the
// dump holds none (the server keeps no journal).
result<std::pair<std::string, std::int64_t>> dumpPosition(const std::string& sqlPath);

// One journal file, read from `from` (4: its start): the events as the server wrote them.
struct journalScan {
  std::int64_t size = 0;       // bytes of the file
  std::int64_t committed = 0;  // end of its last complete transaction (or `from`)
  std::int64_t lastTime = 0;   // the server's time of that transaction (seconds since the epoch); 0: none
  int transactions = 0;        // complete transactions after `from`
  bool closed = false;         // the server closed it (rotation or stop): nothing more will come
  bool reachedBefore = false;  // stopped before a transaction of `before` or later
  // Damage: empty when every event up to the end is whole and sound; else where it stops, in
  // French ("coupé au milieu d'un événement à l'octet 1234").
  std::string damage;
  // The journal's state (the last sequence number per domain and server) at the file's start and
  // after its last complete transaction: the next file starts where this one ends.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> startState, endState;
};
// With `before` (seconds since the epoch; 0: none), the scan stops before the first transaction
// of that time or later (`reachedBefore`). Error: unreadable, or not a journal file at all.
result<journalScan> scanJournal(const std::string& path, std::int64_t from = 4, std::int64_t before = 0);
result<journalScan> scanJournalBytes(std::string_view bytes, std::int64_t from = 4, std::int64_t before = 0);
// The length of the part of `bytes` (a journal file as it stands, maybe still being written) made
// of whole events: 0 when it does not start as a journal file.
std::int64_t wholeEvents(std::string_view bytes);

// The journal that follows a backup, as far as it goes without a gap.
struct journalChain {
  std::vector<std::string> files;  // paths, the backup's file first
  std::int64_t startPos = 0;       // in the first
  std::int64_t stopPos = 0;        // in the last: the end of its last complete transaction
  std::int64_t lastTime = 0;       // 0: no change after the backup
  int transactions = 0;
  // Empty, or why the journal stops before its end (a file cut or damaged, a file missing), in
  // French, naming the file.
  std::string cut;
};
// The journal of `point` in `folder`, up to its end or, with `before`, to the last transaction
// before that time. Error (a gap, in French): the folder or the backup's file missing, or the file
// shorter than the backup's position.
result<journalChain> followingJournal(const std::string& folder, const journalPoint& point, std::int64_t before = 0);

// The bound on the till's journal: past it, the oldest files go even when an older backup could
// still use them (that backup is then restored without the journal's end); what follows the
// newest backup is never purged. Past `journalEarly` after the newest backup, the next backup
// comes early (backups/schedule.hpp) so that the purge can go on.
inline constexpr std::int64_t journalBound = 1024ll * 1024 * 1024;
inline constexpr std::int64_t journalEarly = 256ll * 1024 * 1024;

// The first journal file to keep, from the files (number → bytes), the oldest file a kept backup
// needs (`needed`) and the newest backup's (`newest`): files before it can be purged. Nothing
// when nothing is to be purged.
std::optional<unsigned> journalPurgePoint(const std::map<unsigned, std::int64_t>& files, unsigned needed,
                                          unsigned newest, std::int64_t bound = journalBound);

// The bytes of the journal files from number `from` on, in the till's own journal.
std::int64_t journalBytesFrom(const config& c, unsigned from);

// The folder that holds, beside a folder of backups (donnees/sauvegardes, or a medium's opted-in
// folder), the journal of `identity`: "<folder>/journal-<identity>". For the installation's own
// backups, the journal is the server's folder itself when the identity is its own.
std::string journalFolderBeside(const std::string& backupFolder, std::string_view identity);
std::string journalFolderFor(const config& c, const std::string& backupPath, std::string_view identity);

}  // namespace bureau

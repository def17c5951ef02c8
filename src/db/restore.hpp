// Restoring a backup in place of the shop's database, with the launcher stopped. The order keeps
// the shop safe: the whole backup is judged first (checksum, gzip to its end, a complete dump of
// "vendix": db/backupfile.hpp), and so is what it would replace, and nothing moves before; the
// database must not be answering, and the disk must have room for the new database.
//
// The source is a backup file, or a folder of backups (a medium's "POS Tavelo", or its root): the
// newest backup that holds rows is taken (the newest one when none does), and the outcome lists
// what the folder holds for each installation.
//
// What counts as the shop's sales: the application's database contract names the database
// "vendix" and no table of it, so every row of its tables counts. What the current database
// holds is known from this installation's newest backup (each orderly stop makes one): unless
// forced, a restore of a backup alone (no journal replayed after it) is refused when that backup
// holds rows and the one restored holds none, or when it is newer than the one restored and its
// tables' rows differ (sales made since).
//
// The current database folder is then set aside as donnees/mysql-avant-restauration-AAAAMMJJ-HHMMSS
// with a copy of the sealed passwords beside it ("….bd.dat"), made durable before anything is
// created; a new database is created as a first start creates it, loaded, its rows counted
// against the dump, and the server stopped in order. Its passwords are the current sealed ones;
// where there are none that open (a folder that never started, or one copied from another
// computer, whose sealed file is then kept as donnees/secret/bd.dat.avant-restauration-…), new
// ones are drawn and sealed for this computer, with the application key of app/.env when it has
// one, else a new one. After a failure past the set-aside the old folder stays as it is, the error
// says where it is and how to put it back, and the new folder has no ready marker, so that no
// start ever serves a half-loaded database.
//
// Then the journal (db/journal.hpp) that follows the backup in the same folder (or, for the
// installation's own backups, the server's journal) is replayed by the installation's
// mariadb-binlog, to its last complete transaction, or to the last one before `until`: the journal
// is read whole first, like the backup, and a journal that does not follow on from the backup is
// refused before anything moves (unless `withoutJournal`). A file cut or damaged stops the replay
// at its last complete transaction, and the outcome says so. The server's own journal folder is set
// aside with the database (…-journal-bd): the new database starts a journal of its own.
//
// Caller: the command-line option --restaurer, once the caller holds the installation folder
// (the single-instance lock) and has opened the log. Runs on `l.io`; `l` is a launcher record
// that runs nothing else (its database record receives the server of the restore).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/launcher.hpp"
#include "db/timings.hpp"

namespace bureau {

// The bounds of a restore: the database waits, the reading of the backup, and the load.
struct restoreTimings {
  dbTimings db;
  std::chrono::milliseconds readLimit = std::chrono::minutes(10);
  std::chrono::milliseconds loadLimit = std::chrono::minutes(30);
};

struct restoreChoice {
  bool withoutJournal = false;  // --sans-journal: the backup alone
  std::int64_t until = 0;       // --jusqua, seconds since the epoch: changes from then on are left out; 0: none
  bool force = false;           // --forcer: replace even a database with newer sales, or sales where the backup has none
  // The recovery code, asked only when an encrypted copy is to be read; never kept, never logged.
  std::function<result<std::string>()> readCode;
};

struct restored {
  std::string file;                 // the backup restored
  std::vector<std::string> found;   // a folder given: one line per installation it holds, newest first
  std::size_t tables = 0;
  std::int64_t rows = 0;            // after the load of the backup
  std::int64_t rowsAfter = 0;       // after the journal too
  std::string aside;                // the old database folder; empty when there was none
  std::uint64_t asideBytes = 0;
  std::string oldSecrets;           // the unreadable sealed file kept aside; empty when none
  bool newPasswords = false;        // passwords drawn for this computer
  bool encrypted = false;           // an encrypted copy, opened with the recovery code
  bool appKeyBack = false;          // the application key it carried is the installation's again
  bool tokenBack = false;           // and the fiscal token
  std::vector<std::string> filesBack;  // the shop's files it carried, put back (storage counted as one line)
  // The journal: why it was not replayed (empty when it was), and how far it went.
  std::string noJournal;
  int transactions = 0;
  std::int64_t lastTime = 0;        // of the last transaction replayed; 0: none
  std::string cut;                  // where a cut or damaged file stopped it
};

// "AAAA-MM-JJ HH:MM:SS" (local time) as seconds since the epoch; nothing for any other text.
std::optional<std::int64_t> parseUntil(std::string_view text);

// Restores `source` (a backup, or a folder of backups). Error: a French text for the user,
// which says whether anything was changed and, if so, where the old database is and how to put
// it back; a refusal that --forcer would lift names it.
boost::asio::awaitable<result<restored>> restoreBackup(launcher& l, const std::string& source,
                                                       restoreChoice choice = {}, restoreTimings t = {});

}  // namespace bureau

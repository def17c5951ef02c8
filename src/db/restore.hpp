// Restoring a backup in place of the shop's database, with the launcher stopped. The order keeps
// the shop safe: the whole backup is judged first (checksum, gzip to its end, a complete dump of
// "vendix": db/backupfile.hpp) and nothing moves before; the database must not be answering,
// and the disk must have room for the new database;
// the current database folder is then set aside as donnees/mysql-avant-restauration-AAAAMMJJ-HHMMSS
// with a copy of the sealed passwords beside it ("….bd.dat"), made durable before anything is
// created; a new database is created as a first start creates it, with the *current* sealed
// passwords (the secrets file is not touched), the backup loaded into it, the rows counted
// against the dump, and the server stopped in order. After a failure past the set-aside the old
// folder stays as it is, the error says where it is and how to put it back, and the new folder
// has no ready marker, so that no start ever serves a half-loaded database.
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
#include <optional>
#include <string>
#include <string_view>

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
};

struct restored {
  std::string file;
  std::size_t tables = 0;
  std::int64_t rows = 0;          // after the load of the backup
  std::int64_t rowsAfter = 0;     // after the journal too
  std::string aside;              // the old database folder; empty when there was none
  // The journal: why it was not replayed (empty when it was), and how far it went.
  std::string noJournal;
  int transactions = 0;
  std::int64_t lastTime = 0;      // of the last transaction replayed; 0: none
  std::string cut;                // where a cut or damaged file stopped it
};

// "AAAA-MM-JJ HH:MM:SS" (local time) as seconds since the epoch; nothing for any other text.
std::optional<std::int64_t> parseUntil(std::string_view text);

// Restores `backupPath`. Error: a French text for the user, which says whether anything was
// changed and, if so, where the old database is and how to put it back.
boost::asio::awaitable<result<restored>> restoreBackup(launcher& l, const std::string& backupPath,
                                                       restoreChoice choice = {}, restoreTimings t = {});

}  // namespace bureau

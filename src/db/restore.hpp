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
// Caller: the command-line option --restaurer, once the caller holds the installation folder
// (the single-instance lock) and has opened the log. Runs on `l.io`; `l` is a launcher record
// that runs nothing else (its database record receives the server of the restore).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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

struct restored {
  std::string file;
  std::size_t tables = 0;
  std::int64_t rows = 0;
  std::string aside;  // the old database folder; empty when there was none
};

// Restores `backupPath`. Error: a French text for the user, which says whether anything was
// changed and, if so, where the old database is and how to put it back.
boost::asio::awaitable<result<restored>> restoreBackup(launcher& l, const std::string& backupPath,
                                                       restoreTimings t = {});

}  // namespace bureau

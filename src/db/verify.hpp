// Verification of a backup: the backup is read whole (checksum, gzip, dump: db/backupfile.hpp),
// then loaded into a throw-away MariaDB server of its own and compared with what the dump wrote:
// every table the dump leaves must exist, with as many rows as its INSERT statements wrote.
//
// The throw-away server lives in a private folder donnees/verification-XXXXXX (0700), on the disk
// of the data it copies rather than in the system's temporary folder, which may be memory: its
// database folder, its settings, the decompressed dump, its client option files and its logs.
// It listens on a free port of 127.0.0.1 only; its superuser gets a random password (through the
// server's init-file, before it accepts any connection) and no other account is left. Whatever
// happens the server is killed and the folder removed before the call returns; a folder that a
// killed launcher left behind is removed by the next verification (a lock file beside each folder,
// held while it is in use, tells a leftover from a folder in use).
//
// Callers: the weekly verification and the report (verifyAndLog), the command-line option
// --verifier-sauvegarde. Touches nothing of the shop's own server or data, so it may run while
// the launcher runs; several verifications may run at once. The awaitables run on the caller's
// executor; reading the backup takes the calling thread for a few seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/dumpreader.hpp"

namespace bureau {

// The bound of one verification, reading, server and load together. The launcher always uses the
// default; tests shorten it through the code.
struct verifyTimings {
  std::chrono::milliseconds limit = std::chrono::minutes(5);
};

struct tableRows {
  std::string table;
  std::int64_t rows = 0;
};

// A backup verified: what the dump wrote, found again in the throw-away server.
struct verified {
  std::string file;               // the backup as given
  std::vector<tableRows> tables;  // every table of the dump, by name
  std::int64_t rows = 0;          // all the tables' rows
  bool checksumChecked = false;   // a ".sha256" was beside it and matched
  std::chrono::nanoseconds took{};
};

// Verifies `backupPath`. Error: the reason, in French, why it is unreadable (checksum, gzip,
// dump, a missing table or a count that differs after the load, the throw-away server that does
// not start, the time limit). Logs nothing.
boost::asio::awaitable<result<verified>> verifyBackup(const config& c, const std::string& backupPath,
                                                      verifyTimings t = {});

// The same, then the one log line of the outcome:
// "Sauvegarde vérifiée : <fichier>, <n> tables, <m> lignes, <durée>" or
// "Sauvegarde illisible : <fichier> : <raison>" (the file relative to the installation folder
// when it lies in it).
boost::asio::awaitable<result<verified>> verifyAndLog(const config& c, const std::string& backupPath,
                                                      verifyTimings t = {});

// Counts, through the server on `c`'s port as "root", the rows of every table of `facts` in
// "vendix", and compares them with what the dump wrote. The tables by name. Error: a table missing
// or a count that differs (in French), or the client's failure. Also used after a restore.
boost::asio::awaitable<result<std::vector<tableRows>>> compareCounts(const config& c, std::string rootPassword,
                                                                     const dumpFacts& facts,
                                                                     std::chrono::milliseconds limit);

// Loads the SQL text of `sqlFile` (a decompressed dump) through the installation's client, as
// "root" into the server on `c`'s port, the file as the client's standard input. `err`: the
// client's failure with its error line ("le chargement de la sauvegarde échoue : …"); `late`:
// it was cut by `limit` (or `cancel`), which the caller words.
struct loadResult {
  status err;
  bool late = false;
};
boost::asio::awaitable<loadResult> loadDump(const config& c, std::string rootPassword, const std::string& sqlFile,
                                            std::chrono::milliseconds limit, const std::atomic<bool>& cancel);

}  // namespace bureau

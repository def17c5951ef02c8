// Reading one backup file of donnees/sauvegardes (made by db/backup.hpp) without any server: its
// SHA-256 against the ".sha256" beside it, its gzip to the end, and the dump inside (dumpreader):
// the whole file is judged before anything is done with it. Also finds the latest backup.
//
// Callers: the backup verification (db/verify.hpp) and the restore (db/restore.hpp), on their
// own task. Plain functions over files; they run on the calling thread, reading in pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/dumpreader.hpp"

namespace bureau {

struct backupContent {
  dumpFacts facts;
  bool checksumChecked = false;  // a ".sha256" was beside it, and matched
  std::int64_t sqlBytes = 0;     // size of the dump once decompressed
};

// Reads `path`: the checksum first when "<path>.sha256" exists, then the gzip, whose text goes
// through the dump reader of "vendix" and, when `sqlOut` is not empty, into that new file (0600,
// flushed; an existing name is an error). Error (the reason in French, for "Sauvegarde illisible
// : <fichier> : <raison>"): missing or unreadable file, checksum file unreadable or different, not
// gzip, damaged or truncated gzip, not a complete dump of "vendix", `deadline` passed. A partial
// `sqlOut` is left for the caller to remove with its folder.
result<backupContent> readBackup(const std::string& path, const std::string& sqlOut,
                                 std::chrono::steady_clock::time_point deadline);

// The newest backup of donnees/sauvegardes (by the date in its name); names of other forms are
// ignored. Error: no backup there.
result<std::string> latestBackup(const config& c);

}  // namespace bureau

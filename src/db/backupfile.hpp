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
#include <vector>

#include "core/clock.hpp"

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

// The name of the folder that opts a medium in, at its root.
inline constexpr const char* optInFolder = "POS Tavelo";

// One backup found in a folder of backups (a medium's).
struct foundBackup {
  std::string path;
  std::string installation;  // the installation's own folder it lies in; empty for the flat layout
  localTime at{};            // the date of its name
};

// The backups that `folder` holds, in every layout a medium has had: its own files (the flat
// layout of the copies made before each installation had its folder), and those of each of its
// subfolders (one per installation). A folder that holds an opt-in folder (a medium's root) is
// looked into through it. Only names of the exact backup form count; links are not followed.
// Newest first (then by installation). Reads folder listings only.
std::vector<foundBackup> backupsUnder(const std::string& folder);

}  // namespace bureau

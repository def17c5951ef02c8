// The runs of the launcher that only look after the database's backups and end: the verification
// of a backup on demand (--verifier-sauvegarde) and the restore of one (--restaurer). Called by
// `run` once the settings are read and the log is open; each returns the process's exit status,
// 0 when done, 1 otherwise, its outcome written to the log (standard error and lanceur.log).
#pragma once

#include <string>

#include "core/config.hpp"

namespace bureau {

// Draws the shop's recovery code, keeps on this computer only the key derived from it (sealed),
// and writes the code once to standard output (never to the log). 0 when kept.
int recoveryCodeCommand(const config& c);

// Verifies `file` (the latest backup when empty) in a throw-away server, then the journal that
// follows it (readable, without a gap: up to when it goes). It may run while the launcher runs: it
// touches nothing of the installation's server.
int verifyCommand(const config& c, const std::string& file);

// Restores `file` (a backup, or a folder of backups such as a medium's) in place of the database,
// then replays the journal that follows it, up to `jusqua` ("AAAA-MM-JJ HH:MM:SS", empty for its
// end) or not at all (`sansJournal`): refused while a launcher holds the installation folder or
// while the database answers, and, unless `force`, when the database holds sales the backup would
// lose (db/restore.hpp).
int restoreCommand(const config& c, const std::string& file, const std::string& jusqua = {}, bool sansJournal = false,
                   bool force = false);

}  // namespace bureau

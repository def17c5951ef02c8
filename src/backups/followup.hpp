// What the launcher knows of the shop's backups, across launches: the backups themselves (the
// files of donnees/sauvegardes) and the follow-up file donnees/sauvegardes/suivi.txt, which keeps
// the last verification and the last copy to a medium. The report's "Sauvegardes" block is made
// from both, afresh each time.
//
// suivi.txt holds one line per kind, "verification <seconds since the epoch> <0|1> <text>" and
// "copie <seconds since the epoch> <0|1> <text>"; unknown or damaged lines are ignored (the file is
// only a record: losing it loses no backup). Written whole, 0600, by atomic replace, one writer at
// a time within the process. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"

namespace bureau {

// The newest backup of donnees/sauvegardes (db/backupfile.hpp's latestBackup: by the date in its
// name), with its modification time and size.
struct backupFile {
  std::string path;
  std::chrono::system_clock::time_point at;  // its modification time
  std::int64_t bytes = 0;
};
std::optional<backupFile> newestBackup(const config& c);

struct followUp {
  struct entry {
    std::int64_t at = 0;  // seconds since the epoch; 0 when never
    bool ok = false;
    std::string text;     // one line
  };
  entry verification;
  entry copy;
};

followUp readFollowUp(const config& c);

// Records the outcome of a verification, or of a copy to a medium, at the present time.
status recordVerification(const config& c, bool ok, std::string_view text);
status recordCopy(const config& c, bool ok, std::string_view text);

// What a restore or an unfinished creation set aside in donnees/ (old database folders, with
// their sealed passwords beside them) and in donnees/secret/ (the sealed file of another
// computer): kept until removed by hand. Sorted paths.
std::vector<std::string> setAside(const config& c);

// The report's block: its title line, then "Dernière", "Vérification" and "Copie" lines,
// "Chiffrement" (whether the copies are encrypted with a recovery code), and one "Mis de côté"
// line for each of setAside's with its size.
std::string backupsSection(const config& c);

}  // namespace bureau

// Copies of the shop's newest backup on removable media, so that one copy leaves the till. A shop
// opts a medium in by making a folder named "POS Tavelo" at its root; only such folders get
// copies, and each keeps the same rotation as donnees/sauvegardes.
//
// A medium can be pulled out or hang at any moment: each file is written under a temporary name,
// flushed, then renamed (the checksum file first, the backup last, so that a backup under its final
// name always has its checksum beside it), and the whole copy runs on a thread of its own, waited
// for within a bound. Temporary files left by a pulled medium are removed by the next copy.
//
// Callers: the shutdown sequence and the backups made while the launcher runs, after each backup.
// Nothing here keeps state between calls; the last copy is written to the backups' follow-up file
// (backups/followup.hpp). Any task.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/backupfile.hpp"
#include "secrets/recovery.hpp"

namespace bureau {


// How long a copy may take before the launcher goes on without it. Tests shorten it through the
// code.
struct copyTimings {
  std::chrono::milliseconds limit = std::chrono::minutes(2);
};

// The opted-in folders of the media the storage listing finds now (POS_BUREAU_SUPPORTS, else the
// mounted removable media): "<medium>/POS Tavelo" when it is a folder (not a link).
std::vector<std::string> optedInFolders(const config& c);

// This installation's own folder in each of them: "<medium>/POS Tavelo/<identité>"
// (secrets/identity.hpp), or the opted-in folder itself when the installation has no identity
// (the flat layout of older versions). Not made here: the copies make it (0700) when missing.
std::vector<std::string> ownFolders(const config& c);

// How copies leave the computer once the shop has a recovery code (secrets/recovery.hpp):
// encrypted with its key, carrying the application key ("APP_KEY") and the fiscal token
// ("jeton"), which plain copies never carry, and the shop's files: "pos-tavelo.ini", "app/.env"
// as they are on disk, and app/storage/'s files ("storage/<chemin>"), up to storageLimit bytes in
// all (the files past it, in name order, stay out, and `left` says how many).
inline constexpr std::uint64_t storageLimit = 64ull * 1024 * 1024;
struct copySealing {
  recoveryKey key;
  std::map<std::string, std::string> extras;
  std::size_t left = 0;
};
// Nothing without a recovery code on this computer. Error: the shop has one (its file is there)
// but it does not open here (a folder copied from another computer): no copy may leave in clear.
result<std::optional<copySealing>> sealingFor(const config& c);

// Copies the backup `backup` (a .sql.gz of donnees/sauvegardes, with its .sha256 beside it) into
// `folder` (with its point in the journal, when it has one), then applies the backups' rotation
// there (each removal logged), and that of the journal (backups/journalcopy.hpp). What is read is checked against the
// checksum file: a backup that no longer matches it is not copied. With `sealing`, the copy is
// the encrypted bundle of the backup and the extras, its checksum that of its own bytes. Returns the copy's path; the
// error says why in French (the medium's own error text included). Blocking: a thread of its own.
result<std::string> copyInto(const std::string& folder, const std::string& backup,
                             const std::optional<copySealing>& sealing = std::nullopt);

// The newest backup this computer can see: on the opted-in folders of the media (any
// installation's, any layout) or in donnees/sauvegardes; `medium` is the opted-in folder it lies
// under, empty for donnees/sauvegardes. Nothing when there is none. Reads folder listings only.
struct newestSeen {
  foundBackup backup;
  std::string medium;
};
std::optional<newestSeen> newestBackupSeen(const config& c);

// The line that follows the other-computer message: the launcher's own way to move a shop, with
// the newest backup seen (newestBackupSeen) and the command to run on the new computer.
std::string moveAdvice(const config& c);

// Copies `backup` to every opted-in folder, into the installation's own folder there
// (secrets/identity.hpp; made 0700 when missing), one log line per copy ("Sauvegarde copiée sur …" or
// "Copie de la sauvegarde impossible sur … : …"), and records the last successful one in the
// follow-up file. Says nothing when no medium is opted in. Never fails; returns within the bound
// plus a few milliseconds even when a medium hangs (the copy's thread is then left behind, and a
// line says so).
boost::asio::awaitable<void> copyToMedia(const config& c, std::string backup, copyTimings t = {});

}  // namespace bureau

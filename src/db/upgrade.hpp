// Upgrades of the database folder to a newer MariaDB. The folder records the version of MariaDB
// that last brought it up to date (donnees/mysql/mariadb_upgrade_info, or mysql_upgrade_info before
// MariaDB 11, written by mariadb-install-db at the creation and by mariadb-upgrade); the installation's server program says its own
// (`mariadbd --version`). A newer server, by major.minor, gets the folder upgraded, after a
// backup; an older one is refused, since it could damage what a newer one wrote. Patch releases
// need nothing.
//
// Caller: startDB only, on the start-up task, for a finished database: checkUpgrade before any
// server is started or reused and before anything is written, upgradeDB once the launcher's own
// server answers and before the workers start. Nothing here keeps state between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/launcher.hpp"
#include "db/timings.hpp"

namespace bureau {

// A MariaDB version: its numbers, and the text it was read from ("10.11.19-MariaDB").
struct dbVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string text;
};

// The version a text begins with: "major.minor" or "major.minor.patch", then the end of the text
// or anything but a digit or a dot ("10.6.18-MariaDB", "11.8.1-MariaDB-deb13\n"). `text` is the
// version's word, up to the first white space or zero byte. Nothing for any other text.
std::optional<dbVersion> parseDBVersion(std::string_view text);

// The version in the line `mariadbd --version` prints ("/usr/sbin/mariadbd  Ver 10.11.19-MariaDB-0+deb12u1
// for debian-linux-gnu on x86_64 (Debian 12)"): the word after "Ver". Nothing when there is none.
std::optional<dbVersion> serverVersionIn(std::string_view versionOutput);

// What a start does with a database folder last brought up to date by `recorded` (nothing when it
// does not say) and a server of version `server`.
enum class upgradeNeed {
  none,     // same major.minor
  upgrade,  // a newer server, or a folder that does not say
  refuse,   // an older server than the folder's
};
upgradeNeed upgradeNeeded(const std::optional<dbVersion>& recorded, const dbVersion& server);

// The folder's version record: donnees/mysql/mariadb_upgrade_info as MariaDB 11 names it, else
// mysql_upgrade_info as 10.x does; the newer name when there is neither. A name whose presence
// cannot be told is returned as it is, for the reader to say why.
std::string upgradeInfoFile(const config& c);

// What checkUpgrade found for the start to carry out once the server answers.
struct upgradePlan {
  bool needed = false;
  std::string from;  // the folder's version as recorded, empty when it records none
  std::string to;    // the server's version
};

// Compares the folder's recorded version with the server program's. Refuses (the error names both
// versions, in French) an older server, and a record that cannot be read; writes nothing. A server
// program that does not say its version is neither checked nor upgraded (a log line says so).
boost::asio::awaitable<result<upgradePlan>> checkUpgrade(const config& c, dbTimings t);

// Carries out a needed upgrade on the launcher's own server, which answers: a backup tagged
// "avant-mise-a-jour" first, then mariadb-upgrade as root (through an option file), each bounded by
// `t.upgradeLimit` (not the stop's shorter bound: a large database must not block every start),
// the upgrade also cut short by the shutdown; logs "Base mise à jour de MariaDB <from> vers
// <to>". A failed backup refuses the upgrade, which then never runs. Every error is meant for the
// user; the server is left running either way, for the shutdown to stop in order.
boost::asio::awaitable<status> upgradeDB(launcher& l, const upgradePlan& plan, dbTimings t);

}  // namespace bureau

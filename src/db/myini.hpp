// The server configuration file donnees/mariadb.ini, which mariadbd reads at every start.
//
// Written once per launch by the database start, before the server is reused or started;
// automatic restarts start the server on the file as it stands. Pure functions of the settings,
// the effective user and TMPDIR, but for writeMyIni; any thread.
//
// The server's Unix socket lies in a folder of this installation's own (0700): in a shared
// folder such as /tmp, under a name anyone can foresee, another account could take the name
// first and keep the server from starting. The launcher's clients all speak TCP.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"

namespace bureau {

// donnees/mariadb.ini
std::string myIni(const config& c);

// donnees/mariadb-tmp: the server's temporary folder ("tmpdir="), its own, so that no other
// MariaDB server (the system's, another installation's), which clears the temporary tables it
// finds in its own temporary folder when it starts, can clear this one's.
std::string serverTmpDir(const config& c);

// Whether every path the file names can be written in it: MariaDB reads a "#" as the start of a
// comment and a line feed as the end of the line, and the file has no quoting that the server
// and the tools all read alike. Error: a text for the user naming the folder (the installation
// folder, that of the server program, or TMPDIR). `tmpDir` as for myIniText.
status iniPathsFit(const config& c, std::string_view tmpDir);

// The server sets its own file-creation mask (files 0660 by default): these variables of its
// environment make its files and folders its owner's only, as everything else the launcher writes.
inline constexpr std::string_view serverFileModes[] = {"UMASK=0600", "UMASK_DIR=0700"};

// The longest path a Unix socket can have (its name and a final zero fill 108 bytes).
inline constexpr std::size_t socketPathLimit = 107;

// donnees/mariadb-tmp/mariadb.sock when that path fits socketPathLimit, else nothing.
std::optional<std::string> installationSocket(const config& c);

// The "[mysqld]" section that every server of the launcher's reads, from the settings `c` (those of
// a throw-away server name its own folder as `data` and `logs`): the base folder of c.mysqld, the
// data, error log and pid file in c.data and c.logs, c.portBD on 127.0.0.1 only, utf8mb4, then
// `tuning` (one "name=value" a line, as given), "user=root" when `superuser`, `socket` and
// `tmpDir`. Each caller adds its own lines after it.
std::string mysqldSection(const config& c, std::span<const std::string_view> tuning, bool superuser,
                          std::string_view socket, std::string_view tmpDir);

// The file's text: the section above with the shop's sizing and its journal (db/journal.hpp),
// then the client's; "user=root" only when run by the superuser. `socket` is the path of the
// server's socket.
// Without `journal`, the file has no journal lines (the journal's folder could not be made).
std::string myIniText(const config& c, bool superuser, std::string_view socket, bool journal = true);

// Writes the text for this process (its effective user, its TMPDIR) to myIni: created 0600 when
// missing, rewritten in place (keeping its mode) when present. Creates the server's temporary
// folder (0700) and the journal's folder (prepareJournal) first: when that folder cannot be made,
// the server runs without its journal rather than not at all, and the log says so. The socket goes there (installationSocket), or, when that path is too
// long, in a fresh private folder made for this launch under TMPDIR (or /tmp when TMPDIR is too
// long as well). Refuses, writing nothing, paths that iniPathsFit refuses.
status writeMyIni(const config& c);

// Joins path pieces and cleans the result as the configuration wants its paths: no doubled or
// trailing separator, "." and ".." resolved, every backslash turned into a forward slash.
std::string iniPath(std::string_view a, std::string_view b = {});

}  // namespace bureau

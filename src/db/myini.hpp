// The server configuration file donnees/mariadb.ini, which mariadbd reads at every start.
//
// Written once per launch by the database start, before the server is reused or started;
// automatic restarts start the server on the file as it stands. Pure functions of the settings,
// the effective user and TMPDIR; any thread.
#pragma once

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

// The file's text: 24 lines, or 23 without "user=root" when not run by the superuser. `tmpDir`
// is the value of TMPDIR; empty means /tmp.
std::string myIniText(const config& c, bool superuser, std::string_view tmpDir);

// Writes the text for this process (its effective user, its TMPDIR) to myIni: created 0600 when
// missing, rewritten in place (keeping its mode) when present. Creates the server's temporary
// folder (0700) first. Refuses, writing nothing, paths that iniPathsFit refuses.
status writeMyIni(const config& c);

// Joins path pieces and cleans the result as the configuration wants its paths: no doubled or
// trailing separator, "." and ".." resolved, every backslash turned into a forward slash.
std::string iniPath(std::string_view a, std::string_view b = {});

}  // namespace bureau

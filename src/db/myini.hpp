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

// The file's text: 23 lines, or 22 without "user=root" when not run by the superuser. `tmpDir`
// is the value of TMPDIR; empty means /tmp.
std::string myIniText(const config& c, bool superuser, std::string_view tmpDir);

// Writes the text for this process (its effective user, its TMPDIR) to myIni: created 0600 when
// missing, rewritten in place (keeping its mode) when present.
status writeMyIni(const config& c);

// Joins path pieces and cleans the result as the configuration wants its paths: no doubled or
// trailing separator, "." and ".." resolved, every backslash turned into a forward slash.
std::string iniPath(std::string_view a, std::string_view b = {});

}  // namespace bureau

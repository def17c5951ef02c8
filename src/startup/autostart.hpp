// The user's autostart entry: the desktop entry in ~/.config/autostart (or $XDG_CONFIG_HOME's)
// that opens POS Tavelo when the user logs in. Written or removed on request from the command
// line (--demarrage-auto, --sans-demarrage-auto), and nothing else: no installation folder is
// read and nothing starts. Called once by the entry, before the settings; the pure parts are
// plain functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bureau {

// The entry's path from the values of XDG_CONFIG_HOME and HOME (null when unset): the first
// when it is an absolute path (the desktop's rule: a relative one is ignored), else
// HOME/.config. Error when neither gives a folder.
result<std::string> autostartPath(const char* xdgConfigHome, const char* home);

// One argument of a desktop entry's Exec line, quoted and escaped as the desktop entry format
// wants it (the value as written in the file). Error for a control character, which the line
// cannot carry.
result<std::string> execArgument(std::string_view arg);

// The whole entry, starting the command line `exec` (already quoted with `execArgument`); the
// desktop skips it while the program `tryExec` (a path, as it is) is missing, as after the
// package's removal.
std::string autostartEntry(std::string_view exec, std::string_view tryExec);

// Writes the entry (on) or removes it (off) and prints what was done; the exit status (0, or 1
// with the failure written to standard error). The entry runs `command` when it is not empty
// (the package's command, handed over by it in POS_BUREAU_COMMANDE), otherwise this very
// launcher with `dossier` when one was given.
int applyAutostart(bool on, const std::string& command, const std::string& dossier);

}  // namespace bureau

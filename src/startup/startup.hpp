// The entry of the launcher: the start-up sequence, from the command line to the wait for the
// end of the shutdown. The only module that calls into every subsystem.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace bureau {

// Runs the launcher with the command-line arguments (without the program name) and returns the
// process's exit status: 0 after a completed shutdown, a hand-over or a stop request; 2 for a bad
// command line. A fatal error ends the process itself with status 1.
int run(const std::vector<std::string>& args);

// The idle time-out of the window watchdog from POS_BUREAU_INACTIF: a whole number of seconds of
// at least 10, else 180 seconds.
std::chrono::seconds idleTimeout(const char* value);

}  // namespace bureau

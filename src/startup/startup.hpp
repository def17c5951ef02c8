// The entry of the launcher: the start-up sequence, from the command line to the wait for the
// end of the shutdown. The only module that calls into every subsystem.
#pragma once

#include <string>
#include <vector>

#include "core/launcher.hpp"

namespace bureau {

// Runs the launcher with the command-line arguments (without the program name) and returns the
// process's exit status: 0 after a completed shutdown, a hand-over or a stop request; 2 for a bad
// command line. A fatal error ends the process itself with status 1.
int run(const std::vector<std::string>& args);

// Gives the launcher record every subsystem's record, empty, and hands down to the lower floors
// what they need from the higher ones (the diagnostic report's builder to the dispatcher). The
// shutdown sequence is installed apart, by `run`.
void equip(launcher& l);

}  // namespace bureau

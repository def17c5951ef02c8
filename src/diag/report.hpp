// The diagnostic report and the three text routines it shares with the self-check: the end of a
// file, the newest log of a folder, a one-line excerpt.
//
// The report reads every subsystem's record (the launcher must have them all). It is built afresh
// by each call, from any task: the front server's request tasks (through the builder that the
// start-up hands to the dispatcher) and the self-check may build one at the same time. It reads
// the atomics without a lock, copies the worker list under the pool's `workersMu`, and takes each
// other record's own lock only for the few statements that copy `recent`, `check` and `browser`,
// one lock at a time; the bridge's line is built under the bridge's lock (`pontEtat`, which also
// looks at two files). Log files are read while their writers keep appending.
// The three routines are pure functions over their arguments (and the files named); any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/launcher.hpp"

namespace bureau {

// The diagnostic report, plain text. Never fails.
std::string report(launcher& l);

// The last n bytes of a file, raw (they may start inside a line or a character); the whole file
// when it is not longer. "(aucun)" for an empty path, "(absent)" when the file cannot be opened,
// "(vide)" when nothing could be read. A read error keeps the bytes read before it.
std::string fileTail(const std::string& path, std::size_t n);

// The "*.log" entry of `folder` modified last (subfolders are not searched); empty when the folder
// cannot be listed or holds none.
std::string latestLog(const std::string& folder);

// `text` on one line: every run of white space (Unicode spacing included) becomes one space, none
// left at either end; cut after n characters (code points) with "…" appended when longer. An
// invalid UTF-8 byte counts as one character and becomes U+FFFD in a cut result.
std::string oneLine(std::string_view text, std::size_t n);

}  // namespace bureau

// The logs that the launcher's programs write themselves (PHP's php.log, MariaDB's mariadb.err,
// the fiscal bridge's pont-secef.log), kept near a size as the launcher keeps its own: any client
// of the network can make PHP write a warning, and a file that grows without end fills the disk
// that holds the sales.
//
// The programs hold their file open for appending, or open it for each line: neither can be
// told to start a new one. Past its limit, a file's head (all of it but its last 64 KiB, in whole
// blocks of the file system) is copied to "<name>.1", which it replaces, and then cut out of the
// file in place, in one step that the programs' appends wait for: the latest lines (those of a
// crash) stay where they were, and no line written meanwhile is lost. Where the file system
// cannot cut a file's head, the file is copied whole and emptied; lines written between the
// copy's end and the emptying, a few microseconds, are then lost.
//
// Called by a periodic task of the start-up; any thread, one call at a time per file.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace bureau::sys {

// Moves the head of `path` aside when the file is larger than `limit`: true when it did. A
// missing file is no error (nothing was written yet).
result<bool> boundLog(const std::string& path, std::uint64_t limit);

}  // namespace bureau::sys

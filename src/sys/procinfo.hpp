// What the system tells about other processes and about symbolic links: the target of a link,
// whether a process id is alive, a process's arguments. Used to judge whether a browser still
// holds a profile folder. Plain functions; any thread; nothing kept between calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bureau::sys {

// The target text of the symbolic link `path` itself (not of what it points to); nothing when
// there is no link there or it cannot be read.
std::optional<std::string> linkTarget(const std::string& path);

// True when signal 0 reaches `pid`: the process exists and this account may signal it (a
// process of another user counts as absent).
bool processExists(int pid);

// The arguments `pid` was started with, program first, as /proc shows them; nothing when /proc
// cannot tell (no /proc, no such process, not readable). A process that has ended but is not
// yet reaped shows none: an empty list.
std::optional<std::vector<std::string>> processArguments(int pid);

}  // namespace bureau::sys

// What the system tells about other processes and about symbolic links: the target of a link,
// whether a process id is alive, a process's arguments, the boot the ids belong to. Used to judge
// whether a browser still holds a profile folder, and to end what a killed launcher left of the
// fiscal bridge's process group. Plain functions; any thread; nothing kept between calls.
#pragma once

#include <cstdint>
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

// The resident memory of `pid` in bytes (/proc/<pid>/statm); nothing when it cannot be read.
std::optional<std::int64_t> residentBytes(int pid);

// This boot's id (/proc/sys/kernel/random/boot_id, without its line feed); empty when unknown.
// Process and group ids noted before a reboot name nothing of this one.
std::string bootId();

// Ends with SIGKILL every process still in the process group `pgid` that runs as this account
// (real and effective user id both the launcher's effective one). Each process is checked again
// through a handle on it (a pidfd) right before the signal, so that a number that ended and was
// taken meanwhile by another process is never signalled. The launcher's own group, ended
// processes not yet reaped and processes of other accounts are left alone. Returns how many were
// signalled.
int killGroupLeftovers(int pgid);

}  // namespace bureau::sys

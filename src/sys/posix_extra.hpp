// The effective user id (the server configuration names "user=root" only for the superuser), the
// exclusive creation of a file with a mode (the client option files), the kernel's
// cryptographic random source, loopback connections (a socket, its start, whether it is quiet).
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"

namespace bureau::sys {

// True when the launcher runs with effective user id 0.
bool superuser();

// This computer's name as the system knows it; empty when it cannot be read.
std::string hostName();

// The name of the account the launcher runs as (its effective user id), or the id in decimal
// when the account has no name.
std::string userName();

// Creates `path` exclusively (an existing file is an error, never reused) with `mode`, then writes
// `content` to it. Errors: the creation's, with `exists` set when the name was taken. A failed
// write after the creation is not reported: the file exists and is the caller's to remove.
struct createResult {
  status err;
  bool exists = false;
};
createResult createExclusive(const std::string& path, std::string_view content, unsigned mode);

// A write to a closed pipe (standard error read by a program that has gone) fails with an error
// instead of ending the process. Called once, first thing in main.
void ignoreBrokenPipes();

// Files and folders that the launcher and the programs it starts create are their owner's only
// (a file-creation mask of 077): the logs, the database's files and the application's own logs
// hold sales and paths that other accounts of the computer have no business reading. Modes that
// a caller gives explicitly (0600, 0700) are unchanged by it. Called once, first thing in main.
void privateFiles();

// Raises the soft limit of open descriptors to the hard limit: a desktop session's usual 1024
// is too few for a server that many clients may reach. The programs the launcher starts get the
// soft limit it inherited back (sys/process.hpp), as some use descriptor sets of 1024 entries.
// Called once, first thing in main; returns the limit now in force (the old one when raising
// failed). `inheritedFileLimit` is the soft limit before the raise (0 when never raised).
std::uint64_t raiseFileLimit();
std::uint64_t inheritedFileLimit();
// The soft limit of open descriptors in force.
std::uint64_t fileLimit();

// Keeps the allocator to two memory arenas for the whole process: with one arena per thread, the
// memory that a request frees on one thread stays resident beside the others', and the resident
// size under load grows by megabytes for nothing.
void limitMemoryArenas();
// Hands the memory the allocator holds free back to the system when it holds more than `slack`
// bytes free (an episode of load has ended: its buffers were freed, but an allocator keeps what
// it was given). Returns the free bytes it held before. Any thread; takes the allocator's locks
// for the time of the walk, a few milliseconds on a large heap.
std::size_t returnFreedMemory(std::size_t slack);

// The processors this process may run on (its affinity: a container's or a `taskset`'s share of
// the computer), at least 1; all of the computer's when the system cannot tell.
unsigned usableProcessors();

// Fills `size` bytes from the kernel's cryptographic random source; the system's error text on
// failure.
status fillRandom(void* data, std::size_t size);

// Starts the connection of `fd`, a non-blocking TCP socket, to 127.0.0.1:`port`: the handshake
// may still be under way on return (bytes written meanwhile wait for it, and a refusal shows in
// the first write). Errors: connect's text, as "connection refused".
status startConnect(int fd, tcpPort port);

// Whether the connected socket `fd` is quiet: nothing to read, and not closed or reset by its
// peer. A peek that never blocks and takes nothing.
bool quiet(int fd);

}  // namespace bureau::sys

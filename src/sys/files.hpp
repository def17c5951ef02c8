// Files and folders with the modes the launcher needs. Plain functions over paths; any thread.
// Errors come back as values whose text is the system's description of the failure (French
// wrapping is the caller's business).
//
// Floor: sys/ sits on core/ (it uses core's error values and events) and under every subsystem;
// it includes no folder but core/. See README.md, Layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bureau::sys {

// mkdir -p with `mode` for every folder it creates. An existing folder is accepted as it is.
status makeDirs(const std::string& path, unsigned mode);

// Opens `path` for appending (created with `mode`), emptying it first when it is larger than
// `truncateAbove` bytes. Returns the descriptor; the caller owns it.
result<int> openAppend(const std::string& path, unsigned mode, std::int64_t truncateAbove = -1);

// Reads the whole file.
result<std::string> readFile(const std::string& path);

// Writes the whole file, replacing its content; `mode` applies when the file is created.
status writeFile(const std::string& path, std::string_view content, unsigned mode);

// Writes `content` to a temporary file beside `path`, flushes it to disk, renames it over `path`
// and flushes the folder, so that a crash leaves either the old file or the new one. The new file
// has exactly `mode`.
status replaceFile(const std::string& path, std::string_view content, unsigned mode);

// The same through a temporary file of the caller's choosing, `tmp`, in the folder of `path`:
// given exactly `mode`, truncated when it exists, and possibly left behind when a
// step fails.
status replaceFileVia(const std::string& path, const std::string& tmp, std::string_view content, unsigned mode);

// Removes a file; a missing file is not an error.
status removeFile(const std::string& path);

bool exists(const std::string& path);
// Size of a regular file, following links; -1 when it cannot be read.
std::int64_t fileSize(const std::string& path);
// Permission bits (07777) of a path, following links; -1 when it cannot be read.
int fileMode(const std::string& path);

// Writes all of `data` to a descriptor, retrying short writes; used by the log and crash report.
void writeAll(int fd, std::string_view data) noexcept;
void closeFd(int fd) noexcept;

// The absolute path of the running executable.
std::string executablePath();
// `path` made absolute against the current working folder, and cleaned ("." and ".." resolved
// lexically, repeated separators removed).
std::string absolute(const std::string& path);
// The folder part of a path ("/a/b" for "/a/b/c").
std::string dirName(const std::string& path);
// Joins path pieces with "/".
std::string join(std::string_view a, std::string_view b);

}  // namespace bureau::sys

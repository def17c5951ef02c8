// Folder listings and file-system space, for the storage media listing. Plain functions over
// paths; nothing is reported as an error: what cannot be read is simply absent. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bureau::sys {

// The names in folder `dir` ("." and ".." left out, other names beginning with a dot kept), in
// ascending byte order; empty when `dir` cannot be read or is not a folder (links followed).
std::vector<std::string> folderNames(const std::string& dir);

struct space {
  std::uint64_t avail;  // bytes available to an ordinary user
  std::uint64_t total;  // size of the file system in bytes
};

// The space of the file system holding `path`, when `path` is a folder (links followed) whose
// file-system statistics can be read; block counts times the block size, in 64 bits.
std::optional<space> folderSpace(const std::string& path);

}  // namespace bureau::sys

/*
 * Two independent queries on a folder, its names and the space of its file system, which turn a
 * failure to open or examine the path into an empty value.
 */
#include "sys/media.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstring>

namespace bureau::sys {

std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // std::string compares as unsigned bytes (char_traits<char>::lt), whatever the locale.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<space> folderSpace(const std::string& path) {
  struct stat st {};
  // statfs would also answer for a plain file, so the folder check comes first.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  // Widened before multiplying: 2,000,000 blocks of 4096 bytes make 8,192,000,000, more than 32
  // bits hold.
  auto block = static_cast<std::uint64_t>(fs.f_bsize);
  return space{static_cast<std::uint64_t>(fs.f_bavail) * block, static_cast<std::uint64_t>(fs.f_blocks) * block};
}

}  // namespace bureau::sys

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

// A new folder of this user's only (0700) under `parent`, named `prefix` and six random
// characters, that no other account can have made or entered first (mkdtemp). Its path.
result<std::string> makePrivateDir(const std::string& parent, std::string_view prefix);

// Opens `path` for appending (created with `mode`), emptying it first when it is larger than
// `truncateAbove` bytes. An existing file that allows more than `mode` is brought down to it (a
// log made readable by all by an older version). Returns the descriptor; the caller owns it.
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

// The same, with the new file given to `uid`:`gid` before it takes the place of the old one (a
// rewrite that keeps the owner of the file it replaces). Changing the owner needs the right to.
status replaceFileOwned(const std::string& path, std::string_view content, unsigned mode, unsigned uid,
                        unsigned gid);

// Writes `content` under `path` in one step, only when no file has that name yet: false (and
// nothing written) when one has, so that of two processes making the same file at once, one
// wins and the other reads the winner's. The file is flushed and has exactly `mode`.
result<bool> createWhole(const std::string& path, std::string_view content, unsigned mode);

// Flushes a folder's entries to disk (after a rename in it, for instance).
status syncDir(const std::string& path);

// Whether a path exists (following links): true, false only when it does not ("no such file"),
// and an error for any other failure to tell (no permission on a folder of the path, a loop of
// links...): a path that cannot be examined is not a missing one.
result<bool> present(const std::string& path);

// Owner and permission bits of a path, following links.
struct fileFacts {
  unsigned mode = 0;  // 07777
  unsigned uid = 0;
  unsigned gid = 0;
};
result<fileFacts> facts(const std::string& path);

// The path a chain of symbolic links leads to (each relative target taken from the folder of
// its link), `path` itself when it is no link. The last target need not exist. Errors: a
// target that cannot be read, or more than 40 links.
result<std::string> resolveLinks(const std::string& path);

// Takes an exclusive lock (flock) on `path`, created 0600 when missing, without waiting, and
// holds it as long as the returned descriptor stays open (for the process's life: the
// descriptor is not passed on to child programs). Once it holds the lock, replaces the file's
// content with `content` (what a process that finds it taken may read). `busy` is set when
// another process holds it.
struct lockResult {
  result<int> fd;
  bool busy = false;
};
lockResult lockFile(const std::string& path, std::string_view content);

// Whether another process holds the lock of lockFile on `path` now. Never creates nor writes the
// file: a missing file is held by nobody. The probe takes a shared lock for an instant.
bool lockHeld(const std::string& path);

// Removes a file; a missing file is not an error.
status removeFile(const std::string& path);

// Renames `from` to `to` in one step, replacing `to` (same file system).
status renameFile(const std::string& from, const std::string& to);

// What a path is, without following a final symbolic link (lstat): a folder reached through a
// link is `link`. Errors: any failure to tell other than "no such file".
enum class entryKind { missing, folder, link, file, other };
result<entryKind> entryOf(const std::string& path);

// One open file, read or written in pieces (the streams too long to hold in memory: the database
// backups), closed when the object dies. One owner; not shared between threads.
class openFile {
public:
  // Creates `path` exclusively (an existing name is an error, never reused) with exactly `mode`.
  static result<openFile> createNew(const std::string& path, unsigned mode);
  static result<openFile> openRead(const std::string& path);

  openFile(openFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  openFile& operator=(openFile&& o) noexcept;
  openFile(const openFile&) = delete;
  openFile& operator=(const openFile&) = delete;
  ~openFile();

  // Up to `size` bytes; 0 at the end of the file.
  result<std::size_t> read(char* data, std::size_t size);
  // All of `data`, retrying short writes; a full disk is an error here.
  status write(std::string_view data);
  // Flushes the content to disk (fsync).
  status sync();
  // Closes now, reporting what the close reports; later calls and the destructor do nothing.
  status close();

private:
  openFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

bool exists(const std::string& path);
// Whether a path is a regular file, following links.
bool isFile(const std::string& path);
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

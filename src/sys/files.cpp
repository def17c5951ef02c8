#include "sys/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <vector>

#include "sys/random.hpp"

namespace bureau::sys {
namespace {

// Takes the error number as an argument because a close or unlink between the failure and the
// message may overwrite errno.
error errnoError(std::string_view what, const std::string& path, int err) {
  return error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Closes on every return path; a negative descriptor, from a failed open, is left alone.
struct fdGuard {
  int fd;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Creates each prefix in turn: "/a/b" gives "" (skipped), "/a", then "/a/b". Folders already there
// keep their mode, and the umask applies to new ones.
status makeDirs(const std::string& path, unsigned mode) {
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int err = errno;
      struct stat st {};
      // EEXIST also comes for a plain file, hence the stat; it follows links, so a link to a
      // folder is accepted. Anything else in the way is reported as ENOTDIR.
      if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(errnoError("mkdir", cur, err == EEXIST ? ENOTDIR : err));
    }
  }
  return {};
}

// mkdtemp fills in the six X's in place, so `name` holds the real path afterwards; the folder has
// mode 0700.
result<std::string> makePrivateDir(const std::string& parent, std::string_view prefix) {
  std::string name = join(parent, prefix);
  name += "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errnoError("mkdtemp", name, errno));
  return name;
}

result<int> openAppend(const std::string& path, unsigned mode, std::int64_t truncateAbove) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errnoError("open", path, errno));
  struct stat st {};
  // The size and mode checks are extras: the open descriptor is still returned when fstat fails.
  if (::fstat(fd, &st) != 0) return fd;
  // `mode` counts only at creation, so an existing file loses its extra bits here but gains none:
  // with 0600, 0644 becomes 0600 and 0400 stays.
  if ((st.st_mode & 07777 & ~mode) != 0) ::fchmod(fd, st.st_mode & 07777 & mode);
  // A negative limit turns truncation off; a file exactly at the limit is kept.
  if (truncateAbove >= 0 && st.st_size > truncateAbove) {
    if (::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(errnoError("truncate", path, err));
    }
  }
  return fd;
}

// Reads until end of file instead of trusting the size, which /proc files report as 0.
result<std::string> readFile(const std::string& path) {
  fdGuard g{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (g.fd < 0) return std::unexpected(errnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(g.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// write may take only part of the data, so the loop goes on with the rest; `path` serves only the
// error message.
status writeFd(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("write", path, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

result<bool> createWhole(const std::string& path, std::string_view content, unsigned mode) {
  const std::string tmp = path + ".nouveau-" + std::to_string(::getpid());
  {
    fdGuard g{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (g.fd < 0) return std::unexpected(errnoError("open", tmp, errno));
    ::fchmod(g.fd, mode);
    status w = writeFd(g.fd, content, tmp);
    if (w && ::fsync(g.fd) != 0) w = std::unexpected(errnoError("fsync", tmp, errno));
    if (!w) {
      ::unlink(tmp.c_str());
      return std::unexpected(w.error());
    }
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && err == EEXIST) return false;
  if (linked != 0) return std::unexpected(errnoError("link", path, err));
  (void)syncDir(dirName(path));
  return true;
}

// Truncates in place: a failed write leaves a partial file, unlike `replaceFile`.
status writeFile(const std::string& path, std::string_view content, unsigned mode) {
  fdGuard g{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (g.fd < 0) return std::unexpected(errnoError("open", path, errno));
  return writeFd(g.fd, content, path);
}

namespace {

// Writes `tmp`, flushes it to disk, renames it over `path` and flushes the folder. The content
// must be on disk before the rename is: otherwise a power cut can leave an empty file under the
// final name. A fresh name (`exclusive`) is removed again when the write fails.
status replaceThrough(const std::string& path, const std::string& tmp, std::string_view content, unsigned mode,
                      bool exclusive, const fileFacts* owner = nullptr) {
  {
    // O_EXCL refuses a name already taken; a fixed name is instead truncated, which clears what an
    // interrupted run left.
    fdGuard g{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), mode)};
    if (g.fd < 0) return std::unexpected(errnoError("open", tmp, errno));
    status w;
    struct stat st {};
    // The owner is changed only when it differs: an ordinary account cannot give a file away,
    // but it need not when the file is its own.
    if (owner != nullptr && ::fstat(g.fd, &st) == 0 && (st.st_uid != owner->uid || st.st_gid != owner->gid) &&
        ::fchown(g.fd, owner->uid, owner->gid) != 0)
      w = std::unexpected(errnoError("chown", tmp, errno));
    ::fchmod(g.fd, mode);  // exactly `mode`, whatever the umask (and after the owner's change)
    if (w) w = writeFd(g.fd, content, tmp);
    if (w && ::fsync(g.fd) != 0) w = std::unexpected(errnoError("fsync", tmp, errno));
    if (!w) {
      if (exclusive) ::unlink(tmp.c_str());
      return w;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    if (exclusive) ::unlink(tmp.c_str());
    return std::unexpected(errnoError("rename", path, err));
  }
  // An error from here comes after the rename: the new content is already under `path`, only its
  // survival of a power cut is uncertain.
  return syncDir(dirName(path));
}

}  // namespace

status syncDir(const std::string& dir) {
  fdGuard d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return std::unexpected(errnoError("open", dir, errno));
  if (::fsync(d.fd) != 0) return std::unexpected(errnoError("fsync", dir, errno));
  return {};
}

status replaceFileOwned(const std::string& path, std::string_view content, unsigned mode, unsigned uid,
                        unsigned gid) {
  fileFacts owner{mode, uid, gid};
  // The temporary file sits beside `path` because rename cannot cross file systems.
  return replaceThrough(path, path + ".tmp-" + randomHex(6), content, mode, true, &owner);
}

// Only ENOENT means absent; other failures, such as a folder that may not be searched, stay
// errors, where `exists` says false.
result<bool> present(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(errnoError("stat", path, errno));
}

result<fileFacts> facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errnoError("stat", path, errno));
  return fileFacts{static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Follows links in the last component only. A relative target starts from the link's own folder:
// "/etc/a" pointing to "b" gives "/etc/b". A name that lstat cannot read is returned as it is, so
// a link to a file not yet created still resolves.
result<std::string> resolveLinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(errnoError("readlink", cur, errno));
    // The spare byte in the buffer reveals a target longer than lstat announced, which would
    // otherwise be cut silently.
    if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(errnoError("readlink", cur, ENAMETOOLONG));
    std::string target(buf.data(), static_cast<std::size_t>(n));
    cur = target.starts_with('/') ? target : join(dirName(cur), target);
  }
  return std::unexpected(errnoError("readlink", path, ELOOP));
}

// The lock lasts as long as the returned descriptor stays open. The second field is true only when
// another holder has the lock, not for other failures.
lockResult lockFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {std::unexpected(errnoError("open", path, errno)), false};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return {std::unexpected(errnoError("flock", path, err)), err == EWOULDBLOCK};
  }
  // Emptied only once the lock is held, so a failed attempt leaves the holder's content intact; a
  // write error here does not cost the lock.
  if (::ftruncate(fd, 0) == 0) (void)writeFd(fd, content, path);
  return {fd, false};
}

bool lockHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

status replaceFile(const std::string& path, std::string_view content, unsigned mode) {
  return replaceThrough(path, path + ".tmp-" + randomHex(6), content, mode, true);
}

// `tmp` must be on the same file system as `path` and not be in use by two calls at once; it
// remains after a failure.
status replaceFileVia(const std::string& path, const std::string& tmp, std::string_view content, unsigned mode) {
  return replaceThrough(path, tmp, content, mode, false);
}

// A file already gone counts as removed.
status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errnoError("remove", path, errno));
  return {};
}

status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errnoError("rename", to, errno));
  return {};
}

result<entryKind> entryOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return entryKind::missing;
    return std::unexpected(errnoError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return entryKind::link;
  if (S_ISDIR(st.st_mode)) return entryKind::folder;
  if (S_ISREG(st.st_mode)) return entryKind::file;
  return entryKind::other;
}

result<openFile> openFile::createNew(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errnoError("open", path, errno));
  ::fchmod(fd, mode);  // exactly `mode`, whatever the umask
  return openFile(fd, path);
}

result<openFile> openFile::openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open", path, errno));
  return openFile(fd, path);
}

openFile& openFile::operator=(openFile&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

openFile::~openFile() { (void)close(); }

result<std::size_t> openFile::read(char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errnoError("read", path_, errno));
  }
}

status openFile::write(std::string_view data) { return writeFd(fd_, data, path_); }

status openFile::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(errnoError("fsync", path_, errno));
  return {};
}

status openFile::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errnoError("close", path_, errno));
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Used by the crash report inside signal handlers, so it must not allocate, lock or throw; on an
// error the rest of the data is dropped.
void writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void closeFd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Works on the text alone: "/a/x/../b" becomes "/a/b" even if x is a link. The root keeps its
// slash.
std::string absolute(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::current_path() / p;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "a" gives ".", "/a" gives "/", "/a/b" gives "/a".
std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// An empty `a` also gets the slash, so the result is then rooted at "/".
std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace bureau::sys

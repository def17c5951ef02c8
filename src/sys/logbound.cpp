/*
 * Shortens a log in place while other programs may still be appending to it, keeping the removed
 * part in a sibling file. boundLog measures the log, has copyRange fill a temporary file, shortens
 * the log, and then renames the temporary file over the previous archive. On both routes the copy
 * comes before the shortening. Failures return early with errText's message, and the fd objects
 * close the descriptors on every return.
 */
#include "sys/logbound.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace bureau::sys {

namespace {

// What stays in place past a move: the latest lines, those the report shows.
constexpr std::uint64_t keptTail = 64 * 1024;

struct fd {
  int n = -1;
  ~fd() {
    if (n >= 0) ::close(n);
  }
};

std::string errText(std::string_view what, const std::string& path) {
  return fmt::format("{} {} : {}", what, path, std::strerror(errno));
}

// Copies bytes [from, to) of `in` to the end of `out`.
bool copyRange(int in, int out, std::uint64_t from, std::uint64_t to) {
  std::vector<char> buf(64 * 1024);
  while (from < to) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to - from));
    // pread leaves the position of `in` alone, whereas each write advances that of `out`, so
    // successive calls append.
    const ssize_t got = ::pread(in, buf.data(), want, static_cast<off_t>(from));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;  // the file was shortened meanwhile: what there was is copied
    for (ssize_t done = 0; done < got;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(got - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    from += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

result<bool> boundLog(const std::string& path, std::uint64_t limit) {
  fd file{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (file.n < 0) {
    if (errno == ENOENT) return false;
    return fail(errText("ouverture de", path));
  }
  struct stat st {};
  if (::fstat(file.n, &st) != 0) return fail(errText("état de", path));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= limit) return false;

  const std::string old = path + ".1", tmp = path + ".1.tmp";
  fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.n < 0) return fail(errText("création de", tmp));
  const std::uint64_t block = st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 4096;
  // Rounded down because a collapse takes whole blocks only: with size 1000000 and block 4096,
  // head is 228 blocks, 933888 bytes, and 66112 stay.
  const std::uint64_t head = size > keptTail ? (size - keptTail) / block * block : 0;
  bool cut = false;
  if (head > 0) {
    if (!copyRange(file.n, out.n, 0, head)) {
      ::unlink(tmp.c_str());
      return fail(errText("copie de", path));
    }
    cut = ::fallocate(file.n, FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(head)) == 0;
  }
  // Also reached when head is 0. The head copy may have moved the output's position, and
  // truncating does not move it back, hence the seek.
  if (!cut) {
    // Copied whole, catching up with what came meanwhile, then emptied.
    if (::ftruncate(out.n, 0) != 0 || ::lseek(out.n, 0, SEEK_SET) != 0) {
      ::unlink(tmp.c_str());
      return fail(errText("copie de", path));
    }
    std::uint64_t copied = 0;
    // Each round copies only what was appended during the one before, so the last gap is short; it
    // stops early once the size no longer grows.
    for (int round = 0; round < 4; ++round) {
      if (::fstat(file.n, &st) != 0) break;
      const auto now = static_cast<std::uint64_t>(st.st_size);
      if (now <= copied) break;
      if (!copyRange(file.n, out.n, copied, now)) {
        ::unlink(tmp.c_str());
        return fail(errText("copie de", path));
      }
      copied = now;
    }
    if (::ftruncate(file.n, 0) != 0) {
      ::unlink(tmp.c_str());
      return fail(errText("vidage de", path));
    }
  }
  if (::rename(tmp.c_str(), old.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(errText("renommage de", tmp));
  }
  return true;
}

}  // namespace bureau::sys

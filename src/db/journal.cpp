/*
 * Sets up the database server's binary log under the data folder and works out, from the raw bytes
 * of its files, which committed transactions follow a given backup. Events are read through one
 * walker that stops at the first incomplete or unsound one; wholeEvents keeps the offset it
 * reached, while scanJournalBytes follows transactions and their GTIDs on top of it.
 * followingJournal chains such scans file by file from the backup's point. A fault at the start of
 * the chain is an error, whereas a later one cuts the chain and keeps what came before.
 */
#include "db/journal.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "core/text.hpp"
#include "db/myini.hpp"
#include "sys/files.hpp"
#include "sys/random.hpp"

namespace bureau {

namespace {

// Written as two literals because "b" is a hexadecimal digit: in one literal the escape would run
// on into it.
constexpr std::string_view magic = "\xfe" "bin";
// Time (4 bytes), type (1), server id (4), event size (4), position of the next event (4) and
// flags (2).
constexpr std::size_t headerSize = 19;
constexpr std::size_t headOfDump = 64 * 1024;

// Event types of the binary log that the reader looks at.
enum : unsigned char {
  queryEvent = 2,
  stopEvent = 3,
  rotateEvent = 4,
  formatEvent = 15,
  xidEvent = 16,
  gtidEvent = 162,
  gtidListEvent = 163,
};
constexpr unsigned char gtidStandalone = 1;  // a statement without BEGIN and COMMIT around it
constexpr unsigned char crc32Checksum = 1;
constexpr unsigned char inUseFlag = 1;  // in the first event's flags: the server writes the file

// The fields of an event sit at any alignment, hence the memcpy. The caller must have checked that
// the bytes are there.
std::uint32_t le32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // x86-64 and arm64: little-endian, as the file
}
std::uint64_t le64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint16_t le16(const char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Refuses the empty text and upper-case digits. What passes holds no separator or dot, so it can
// be part of a folder name.
bool hexOnly(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
  });
}

std::string identityFile(const config& c) { return sys::join(journalDir(c), "identite"); }

// The walk over the events of one file, shared by the scan and by wholeEvents.
struct walker {
  // Only a view: the bytes must outlive the walker and the events it hands out.
  std::string_view bytes;
  // Offset of the next event, just past the magic at first. It moves only over sound events, so
  // after damage it still marks the end of the last good one.
  std::size_t at = 4;
  // Learnt from the format event and in force for the events after it.
  bool checksums = false;
  std::string damage;

  // The next whole, sound event, or nothing at the end or at damage (said in `damage`).
  std::optional<std::string_view> next() {
    // The end falls exactly between two events: `damage` stays empty, which is how a caller tells
    // a full read from a broken one.
    if (at == bytes.size()) return std::nullopt;
    if (bytes.size() - at < headerSize) {
      damage = fmt::format("coupé au milieu d'un événement à l'octet {}", at);
      return std::nullopt;
    }
    const char* h = bytes.data() + at;
    const std::uint32_t size = le32(h + 9);
    const std::uint32_t nextPos = le32(h + 13);
    // An event must name its own end as the next position, unless it gives 0: one of 200 bytes at
    // offset 300 must say 500. The lower bound on the size also keeps the walk moving forward.
    if (size < headerSize || (nextPos != 0 && nextPos != at + size)) {
      damage = fmt::format("événement illisible à l'octet {}", at);
      return std::nullopt;
    }
    if (bytes.size() - at < size) {
      damage = fmt::format("coupé au milieu d'un événement à l'octet {}", at);
      return std::nullopt;
    }
    std::string_view ev = bytes.substr(at, size);
    // Read before the sum is tested, since the format event itself says whether events carry one:
    // the byte just ahead of its own four-byte sum names the kind.
    if (static_cast<unsigned char>(ev[4]) == formatEvent && size >= headerSize + 57 + 5)
      checksums = static_cast<unsigned char>(ev[size - 5]) == crc32Checksum;
    if (checksums) {
      // With this, the header and the sum never overlap, and the body computed by the scan cannot
      // have a negative length.
      if (size < headerSize + 4) {
        damage = fmt::format("événement illisible à l'octet {}", at);
        return std::nullopt;
      }
      uLong sum;
      if (static_cast<unsigned char>(ev[4]) == formatEvent) {
        // The server sums the file's first event as if its "in use" flag were clear: it clears the
        // flag in place when it closes the file, without summing again.
        std::string copy(ev.substr(0, size - 4));
        copy[17] = static_cast<char>(copy[17] & ~inUseFlag);
        sum = crc32(0L, reinterpret_cast<const Bytef*>(copy.data()), static_cast<uInt>(copy.size()));
      } else {
        sum = crc32(0L, reinterpret_cast<const Bytef*>(ev.data()), static_cast<uInt>(size - 4));
      }
      if (sum != le32(ev.data() + size - 4)) {
        damage = fmt::format("événement abîmé (somme de contrôle fausse) à l'octet {}", at);
        return std::nullopt;
      }
    }
    at += size;
    return ev;
  }
};

}  // namespace

std::string journalDir(const config& c) { return sys::join(c.data, "journal-bd"); }

// A missing file and one holding anything but lower-case hexadecimal both count as no identity;
// journalIdentity then writes a new one in its place.
std::optional<std::string> existingJournalIdentity(const config& c) {
  auto text = sys::readFile(identityFile(c));
  if (!text) return std::nullopt;
  std::string id(trimSpace(*text));
  if (!hexOnly(id)) return std::nullopt;
  return id;
}

// Creates the identity on the first call and returns the same one afterwards. The folder has to
// exist before the file can be written in it.
result<std::string> journalIdentity(const config& c) {
  if (auto id = existingJournalIdentity(c)) return *id;
  if (auto made = sys::makeDirs(journalDir(c), 0700); !made) return std::unexpected(made.error());
  std::string id = sys::randomHex(8);
  if (auto w = sys::replaceFile(identityFile(c), id + "\n", 0600); !w) return std::unexpected(w.error());
  return id;
}

// The base name must stay journalBase: journalNumber recognises the files by it, and
// prepareJournal finds the index by it.
std::vector<std::string> journalSettings(const config& c) {
  const std::string base = iniPath(journalDir(c), std::string(journalBase));
  return {
      "log_bin=" + base,
      "log_bin_index=" + base + ".index",
      "server_id=1",
      "sync_binlog=1",
      "binlog_format=ROW",
      "binlog_checksum=CRC32",
      // Small files: the copy to a medium rewrites the file being written, whole, each time it grows.
      "max_binlog_size=1M",
  };
}

// Ties the index to the folder where the journal now is: each line keeps its file name and gets
// the current folder in front, so paths from an earlier place do not survive. Lines that name no
// journal file are dropped.
status prepareJournal(const config& c) {
  auto id = journalIdentity(c);
  if (!id) return std::unexpected(id.error());
  const std::string dir = journalDir(c);
  const std::string index = sys::join(dir, std::string(journalBase) + ".index");
  auto text = sys::readFile(index);
  // Without an index there is nothing to correct, and that is no error.
  if (!text) return {};
  std::string fixed;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const std::string name = std::filesystem::path(line).filename().string();
    if (journalNumber(name)) fixed += sys::join(dir, name) + "\n";
  }
  if (fixed == *text) return {};
  return sys::replaceFile(index, fixed, 0600);
}

// Accepts exactly the base name, a dot and six digits: ".000042" after the base gives 42, while
// ".index" or a seventh digit is refused. Six digits cannot overflow the number.
std::optional<unsigned> journalNumber(std::string_view name) {
  if (name.size() != journalBase.size() + 7 || !name.starts_with(journalBase) || name[journalBase.size()] != '.')
    return std::nullopt;
  unsigned n = 0;
  for (char ch : name.substr(journalBase.size() + 1)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(ch - '0');
  }
  return n;
}

// Sorted by number, because a folder is listed in no set order. A folder that cannot be opened
// gives an empty list, not an error.
std::vector<journalFile> journalFiles(const std::string& dir) {
  std::vector<journalFile> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto n = journalNumber(name)) out.push_back({std::move(name), *n});
  }
  std::sort(out.begin(), out.end(), [](const journalFile& a, const journalFile& b) { return a.number < b.number; });
  return out;
}

std::string pointText(const journalPoint& p) {
  return fmt::format("identite {}\nfichier {}\nposition {}\n", p.identity, p.file, p.pos);
}

// Reads back what pointText writes. The keys may come in any order, unknown ones are skipped, and
// the last of a repeated key wins; all three must be present and valid.
std::optional<journalPoint> readPoint(const std::string& backupPath) {
  auto text = sys::readFile(backupPath + std::string(pointSuffix));
  if (!text || text->size() > 4096) return std::nullopt;
  journalPoint p;
  std::istringstream in(*text);
  std::string key, value;
  bool pos = false;
  while (in >> key >> value) {
    if (key == "identite") p.identity = value;
    else if (key == "fichier") p.file = value;
    else if (key == "position") {
      auto n = wholeNumber(value);
      // A position below 4 would lie inside the magic, where no event can start.
      if (!n || *n < 4) return std::nullopt;
      p.pos = *n;
      pos = true;
    }
  }
  // What comes from a medium names nothing but a journal file of its own folder.
  if (!hexOnly(p.identity) || !journalNumber(p.file) || !pos) return std::nullopt;
  return p;
}

// Finds the log file and position that the dump records near its start, searching only the first
// headOfDump bytes. "MASTER_LOG_POS=512" after a valid file name gives that name and 512.
result<std::pair<std::string, std::int64_t>> dumpPosition(const std::string& sqlPath) {
  auto in = sys::openFile::openRead(sqlPath);
  if (!in) return std::unexpected(in.error());
  std::string head(headOfDump, '\0');
  std::size_t got = 0;
  // One read may return less than asked, so it goes on until the head is full or the file ends.
  while (got < head.size()) {
    auto n = in->read(head.data() + got, head.size() - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  constexpr std::string_view fileMark = "CHANGE MASTER TO MASTER_LOG_FILE='", posMark = "', MASTER_LOG_POS=";
  const auto f = head.find(fileMark);
  // A missing first mark is carried over into q, so the single test below covers both marks.
  const auto q = f == std::string::npos ? f : head.find(posMark, f + fileMark.size());
  if (q == std::string::npos) return fail("la sauvegarde ne dit pas où elle se place dans le journal");
  std::string file = head.substr(f + fileMark.size(), q - f - fileMark.size());
  std::size_t d = q + posMark.size(), e = d;
  while (e < head.size() && head[e] >= '0' && head[e] <= '9') ++e;
  auto pos = wholeNumber(std::string_view(head).substr(d, e - d));
  if (!journalNumber(file) || !pos) return fail("la sauvegarde ne dit pas où elle se place dans le journal");
  return std::pair{std::move(file), *pos};
}

// How many leading bytes form whole events. If the last event starts at 900 and is cut short, the
// answer is 900; a file without the magic gives 0, one with nothing sound after it gives 4.
std::int64_t wholeEvents(std::string_view bytes) {
  if (!bytes.starts_with(magic)) return 0;
  walker w{bytes, 4, false, {}};
  while (w.next()) {
  }
  return static_cast<std::int64_t>(w.at);
}

result<journalScan> scanJournal(const std::string& path, std::int64_t from, std::int64_t before) {
  auto bytes = sys::readFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return scanJournalBytes(*bytes, from, before);
}

// Transactions ending at or before `from` are not counted but still shape endState. A `before` of
// 0 or less sets no time limit. Damage is no error here: it is reported in the result beside what
// was read ahead of it.
result<journalScan> scanJournalBytes(std::string_view bytes, std::int64_t from, std::int64_t before) {
  if (!bytes.starts_with(magic)) return fail("ce n'est pas un fichier du journal");
  journalScan s;
  s.size = static_cast<std::int64_t>(bytes.size());
  s.committed = from;
  walker w{bytes, 4, false, {}};
  bool inTransaction = false, standalone = false;
  std::pair<std::uint32_t, std::uint32_t> key{};
  std::uint64_t seq = 0;
  while (auto ev = w.next()) {
    const auto type = static_cast<unsigned char>((*ev)[4]);
    const std::uint32_t when = le32(ev->data());
    const std::uint32_t server = le32(ev->data() + 5);
    const std::size_t body = headerSize, end = ev->size() - (w.checksums ? 4 : 0);
    bool ends = false;
    if (type == gtidListEvent && end >= body + 4) {
      // The low 28 bits hold the count. The loop also checks that each 16-byte entry (domain,
      // server, sequence number) fits, so a count too large for the event cannot read past it.
      const std::uint32_t count = le32(ev->data() + body) & 0x0fffffff;
      for (std::uint32_t i = 0; i < count && body + 4 + (i + 1) * 16 <= end; ++i) {
        const char* e = ev->data() + body + 4 + i * 16;
        s.startState[{le32(e), le32(e + 4)}] = le64(e + 8);
      }
      // A file with no transactions ends in the state it began with.
      s.endState = s.startState;
    } else if (type == gtidEvent && end >= body + 13) {
      // The body holds the sequence number (8 bytes), the domain (4) and the flags (1); the server
      // id comes from the event header. Both are kept until the transaction's end, when they enter
      // endState.
      seq = le64(ev->data() + body);
      key = {le32(ev->data() + body + 8), server};
      standalone = (static_cast<unsigned char>((*ev)[body + 12]) & gtidStandalone) != 0;
      inTransaction = true;
    } else if (type == xidEvent) {
      ends = inTransaction;
    } else if (type == queryEvent && inTransaction) {
      if (standalone) {
        // A standalone statement has no closing COMMIT, so its query event is its end.
        ends = true;
      } else if (end >= body + 13) {
        const std::size_t dbLen = static_cast<unsigned char>((*ev)[body + 8]);
        const std::size_t varsLen = le16(ev->data() + body + 11);
        // The text follows the 13 fixed bytes, the status variables, the database name and its
        // closing zero. With 20 bytes of variables and a 4-letter name it starts at 19 + 13 + 20 +
        // 4 + 1 = 57.
        const std::size_t text = body + 13 + varsLen + dbLen + 1;
        // The lengths come from the file, and substr throws if the start lies past the end.
        if (text <= end) {
          std::string_view q = ev->substr(text, end - text);
          ends = q == "COMMIT" || q == "ROLLBACK";
        }
      }
    } else if (type == rotateEvent || type == stopEvent) {
      s.closed = !inTransaction;
    }
    const auto endAt = static_cast<std::int64_t>(w.at);
    // Tested before anything is recorded, so the transaction that reaches the limit stays out of
    // the count, of endState and of `committed`. With a limit of 1000, one ending at 999 is kept
    // and one ending at 1000 stops the scan.
    if (ends && before > 0 && endAt > from && when >= before) {
      s.reachedBefore = true;
      break;
    }
    if (ends) {
      inTransaction = false;
      // Done even for transactions the backup already holds: the next file's start list describes
      // the whole of this file, not just the part after `from`.
      s.endState[key] = seq;
      if (endAt > from) {
        ++s.transactions;
        s.lastTime = when;
      }
    }
    // Also moves over events outside transactions, but stands still while one is open: if a
    // transaction begins at 500 and the file breaks off at 800, it stays at 500.
    if (!inTransaction && endAt > s.committed) s.committed = endAt;
  }
  s.damage = w.damage;
  return s;
}

// point.file must be a valid journal name, as readPoint ensures, since its number is used
// unchecked. Callers must look at `cut` as well as at the error: a chain broken after its first
// file is still returned, up to the break.
result<journalChain> followingJournal(const std::string& folder, const journalPoint& point, std::int64_t before) {
  auto kind = sys::entryOf(folder);
  if (!kind || *kind != sys::entryKind::folder)
    return fail(fmt::format("le journal qui suit la sauvegarde est absent ({} manque)", folder));
  const auto files = journalFiles(folder);
  const auto first = journalNumber(point.file);
  auto it = std::find_if(files.begin(), files.end(), [&](const journalFile& f) { return f.number == *first; });
  if (it == files.end())
    return fail(fmt::format("le journal ne suit pas la sauvegarde : {} manque dans {}", point.file, folder));

  journalChain chain;
  chain.startPos = point.pos;
  const journalScan* previous = nullptr;
  journalScan scan;
  std::string previousName;
  for (; it != files.end(); ++it) {
    const std::string path = sys::join(folder, it->name);
    const bool isFirst = chain.files.empty();
    // Numbers must follow one another: with 7 and then 9, the chain stops after 7 and the message
    // names 8.
    if (!isFirst && it->number != journalNumber(previousName).value_or(0) + 1) {
      chain.cut = fmt::format("{} manque après {}", fmt::format("{}.{:06}", journalBase, journalNumber(previousName).value_or(0) + 1), previousName);
      break;
    }
    // Only the first file is shared with the backup; later ones count from just past the magic.
    auto s = scanJournal(path, isFirst ? point.pos : 4, before);
    if (!s) {
      if (isFirst) return fail(fmt::format("le journal ne suit pas la sauvegarde : {} illisible : {}", it->name, s.error().text()));
      chain.cut = fmt::format("{} illisible : {}", it->name, s.error().text());
      break;
    }
    // `committed` begins at the requested position even in a shorter file, so it is the size that
    // shows a file stopping too early.
    if (isFirst && (s->size < point.pos || s->committed < point.pos))
      return fail(fmt::format("le journal ne suit pas la sauvegarde : {} s'arrête avant la position {} de la sauvegarde",
                              it->name, point.pos));
    if (previous != nullptr) {
      // The file must start with the state in which the one before ended: otherwise the one before
      // lacks its last transactions.
      const bool follows = std::all_of(previous->endState.begin(), previous->endState.end(), [&](const auto& kv) {
        auto f = s->startState.find(kv.first);
        return f != s->startState.end() && f->second == kv.second;
      });
      if (!follows) {
        chain.cut = fmt::format("{} est incomplet : il manque des transactions avant {}", previousName, it->name);
        break;
      }
    }
    chain.files.push_back(path);
    // Holds for the last file of the chain, so each file added replaces it.
    chain.stopPos = s->committed;
    chain.transactions += s->transactions;
    // Zero means that no transaction was counted in this file; the time from an earlier one then
    // stands.
    if (s->lastTime) chain.lastTime = s->lastTime;
    // Moved to a variable that outlives this turn of the loop, for `previous` to point at. From
    // here on `s` must not be read.
    scan = std::move(*s);
    previous = &scan;
    previousName = it->name;
    // Reaching the time limit is a normal end, so it leaves `cut` empty. A damaged file, below,
    // stays in the chain up to its last committed position.
    if (scan.reachedBefore) break;
    if (!scan.damage.empty()) {
      chain.cut = fmt::format("{} {}", it->name, scan.damage);
      break;
    }
  }
  return chain;
}

// Returns the first file number to keep, or nothing if no file is older than that. With files 3, 4
// and 5 of 40 bytes and 6 of 10, needed 4, newest 6 and a bound of 60: keeping from 4 makes 90,
// dropping 4 leaves 50, so the answer is 5.
std::optional<unsigned> journalPurgePoint(const std::map<unsigned, std::int64_t>& files, unsigned needed,
                                          unsigned newest, std::int64_t bound) {
  if (files.empty()) return std::nullopt;
  unsigned keep = std::min(needed, newest);
  std::int64_t total = 0;
  for (const auto& [n, bytes] : files)
    if (n >= keep) total += bytes;
  // Over the bound, the oldest go first, up to the newest backup's file.
  for (auto it = files.lower_bound(keep); total > bound && it != files.end() && it->first < newest; ++it) {
    total -= it->second;
    // Takes the next number actually present, as there may be gaps, and never goes past `newest`,
    // even if the total is still over the bound.
    keep = std::next(it) == files.end() ? newest : std::min(std::next(it)->first, newest);
  }
  if (keep <= files.begin()->first) return std::nullopt;
  return keep;
}

// A file whose size comes back negative counts as 0.
std::int64_t journalBytesFrom(const config& c, unsigned from) {
  std::int64_t total = 0;
  for (const auto& f : journalFiles(journalDir(c)))
    if (f.number >= from) total += std::max<std::int64_t>(sys::fileSize(sys::join(journalDir(c), f.name)), 0);
  return total;
}

std::string journalFolderBeside(const std::string& backupFolder, std::string_view identity) {
  return sys::join(backupFolder, "journal-" + std::string(identity));
}

// The live journal serves only a backup lying directly in the configured backup folder and bearing
// this installation's identity; a missing identity matches none. Any other backup is paired with
// the journal folder beside it.
std::string journalFolderFor(const config& c, const std::string& backupPath, std::string_view identity) {
  const std::string folder = sys::dirName(sys::absolute(backupPath));
  if (folder == sys::absolute(c.backupDir()) && existingJournalIdentity(c) == identity) return journalDir(c);
  return journalFolderBeside(folder, identity);
}

}  // namespace bureau

/*
 * Judges a backup file without any server, and finds backups by their names. readBackup goes
 * through the file up to twice: once in checkSum for its SHA-256, when a checksum file lies beside
 * it, then through zlib, whose output goes piece by piece to a dumpReader and, on request, into a
 * new file. Both passes share one deadline, looked at between reads, so a read under way is not
 * interrupted. latestBackup and backupsUnder work from folder listings alone and open no backup.
 */
#include "db/backupfile.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "db/backup.hpp"
#include "db/sha256.hpp"
#include "sys/files.hpp"

namespace bureau {

namespace chr = std::chrono;

namespace {

// The size of one read. The decompression buffer is four times as large (256 KiB), since text
// grows when inflated; memory use does not depend on the size of the backup.
constexpr std::size_t chunk = 64 * 1024;

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

error timedOut() { return error("la lecture n'a pas fini dans le temps accordé"); }

// The SHA-256 of a file, in lower-case hexadecimal.
result<std::string> sha256Of(const std::string& path, chr::steady_clock::time_point deadline) {
  auto in = sys::openFile::openRead(path);
  if (!in) return std::unexpected(in.error());
  auto md = sha256::start();
  if (!md) return std::unexpected(md.error());
  std::vector<char> buf(chunk);
  for (;;) {
    if (chr::steady_clock::now() >= deadline) return std::unexpected(timedOut());
    auto n = in->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto h = md->update(std::string_view(buf.data(), *n)); !h) return std::unexpected(h.error());
  }
  return md->hexDigest();
}

// The checksum file, in sha256sum's format: 64 hexadecimal digits, then the name.
status checkSum(const std::string& path, chr::steady_clock::time_point deadline, bool& checked) {
  const std::string sumPath = path + ".sha256";
  auto there = sys::present(sumPath);
  if (!there) return fail(error::wrap("fichier de contrôle " + baseName(sumPath) + " illisible : " + there.error().text(), there.error()));
  // A missing checksum file is no error: `checked` stays false, and the gzip and the dump inside
  // are left to decide.
  if (!*there) return {};
  auto text = sys::readFile(sumPath);
  if (!text) return fail(error::wrap("fichier de contrôle " + baseName(sumPath) + " illisible : " + text.error().text(), text.error()));
  // Only the first 64 characters count, and a space or the end of the text must follow them. The
  // name after them is not compared, so a backup renamed together with its checksum file still
  // matches.
  std::string expected = text->substr(0, std::min<std::size_t>(64, text->size()));
  const bool hex = expected.size() == 64 && std::all_of(expected.begin(), expected.end(), [](char ch) {
                     return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
                   }) && (text->size() == 64 || (*text)[64] == ' ');
  if (!hex) return fail("le fichier de contrôle " + baseName(sumPath) + " n'est pas au format de sha256sum");
  // sha256Of gives lower-case digits, so upper-case ones must be lowered before the comparison.
  for (char& ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto actual = sha256Of(path, deadline);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != expected)
    return fail("la somme de contrôle SHA-256 ne correspond pas à " + baseName(sumPath) +
                " : le fichier a été modifié ou abîmé depuis la sauvegarde");
  checked = true;
  return {};
}

}  // namespace

result<backupContent> readBackup(const std::string& path, const std::string& sqlOut,
                                 chr::steady_clock::time_point deadline) {
  backupContent content;
  // A link is let through as well as a plain file; whether it leads to something readable shows
  // when it is opened.
  if (auto kind = sys::entryOf(path); !kind || (*kind != sys::entryKind::file && *kind != sys::entryKind::link)) {
    if (kind && *kind == sys::entryKind::missing) return fail("fichier introuvable");
    if (!kind) return fail(error::wrap("fichier illisible : " + kind.error().text(), kind.error()));
    return fail("ce n'est pas un fichier");
  }
  // This comes before `sqlOut` is created, so a backup that does not match its checksum leaves no
  // new file behind.
  if (auto s = checkSum(path, deadline, content.checksumChecked); !s) return std::unexpected(s.error());

  auto in = sys::openFile::openRead(path);
  if (!in) return fail(error::wrap("fichier illisible : " + in.error().text(), in.error()));
  std::optional<sys::openFile> out;
  if (!sqlOut.empty()) {
    auto made = sys::openFile::createNew(sqlOut, 0600);
    if (!made) return fail(error::wrap("écriture du dump décompressé impossible : " + made.error().text(), made.error()));
    out.emplace(std::move(*made));
  }

  z_stream z{};
  // 15 + 16: the gzip format only (a raw zlib or deflate stream is not a backup).
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("décompression impossible : zlib ne démarre pas");
  // Frees zlib's state on every return below. It is set up only after inflateInit2 has succeeded,
  // and declared after `z`, so it runs while `z` still exists.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> zEnd(&z, &inflateEnd);
  dumpReader reader("vendix");
  // A damaged gzip often gives garbage before zlib's own checks see it (its checksum comes last):
  // once the dump reader has refused the text, the gzip is still read to its end, and its own
  // fault, when it has one, is the reason given.
  std::optional<error> dumpFault;
  // Returns an error only for a failed write. A refusal by the dump reader is put aside in
  // dumpFault; later pieces are still counted, but neither parsed nor written.
  auto take = [&](std::string_view piece) -> status {
    content.sqlBytes += static_cast<std::int64_t>(piece.size());
    if (dumpFault) return {};
    if (auto s = reader.feed(piece); !s) {
      dumpFault = s.error();
      return {};
    }
    if (out)
      if (auto w = out->write(piece); !w)
        return fail(error::wrap("écriture du dump décompressé impossible : " + w.error().text(), w.error()));
    return {};
  };
  std::vector<char> inBuf(chunk), outBuf(4 * chunk);
  bool first = true, ended = false;
  std::int64_t consumed = 0;
  for (;;) {
    if (chr::steady_clock::now() >= deadline) return std::unexpected(timedOut());
    auto n = in->read(inBuf.data(), inBuf.size());
    if (!n) return fail(error::wrap("fichier illisible : " + n.error().text(), n.error()));
    if (*n == 0) break;
    // The two leading gzip bytes are checked here so that another kind of file is reported as
    // such, not as a damaged gzip.
    if (first && (*n < 2 || static_cast<unsigned char>(inBuf[0]) != 0x1f || static_cast<unsigned char>(inBuf[1]) != 0x8b))
      return fail("ce n'est pas un fichier gzip");
    first = false;
    consumed += static_cast<std::int64_t>(*n);
    z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
    z.avail_in = static_cast<uInt>(*n);
    // One read may inflate to more than outBuf holds, so inflate runs until the input is used up.
    // Output still inside zlib by then comes out with the next read, or in the loop that follows
    // the last one.
    while (z.avail_in > 0) {
      if (ended) {
        // A gzip file may hold several members one after the other; anything else is not gzip's.
        if (z.avail_in >= 2 && (z.next_in[0] != 0x1f || z.next_in[1] != 0x8b))
          return fail("des données inconnues suivent la fin du gzip : le fichier est abîmé");
        if (inflateReset(&z) != Z_OK) return fail("décompression impossible : erreur de zlib");
        ended = false;
      }
      z.next_out = reinterpret_cast<Bytef*>(outBuf.data());
      z.avail_out = static_cast<uInt>(outBuf.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
        return fail(fmt::format("le fichier gzip est abîmé ({})", z.msg != nullptr ? z.msg : "données invalides"));
      if (rc == Z_MEM_ERROR) return fail("décompression impossible : mémoire insuffisante");
      // Z_BUF_ERROR only means that no progress was possible with these buffers; it is not a fault
      // of the file.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("décompression impossible : erreur de zlib");
      if (auto s = take(std::string_view(outBuf.data(), outBuf.size() - z.avail_out)); !s) return std::unexpected(s.error());
      // With input left over, the next turn expects another member there. With none left, `ended`
      // stays true until the next read, or lets the loop after the last read be skipped.
      if (rc == Z_STREAM_END) ended = true;
      else if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
  }
  if (first) return fail("le fichier est vide : ce n'est pas un fichier gzip");
  // The input is over; what zlib still holds is flushed, and the member must have ended.
  while (!ended) {
    z.next_out = reinterpret_cast<Bytef*>(outBuf.data());
    z.avail_out = static_cast<uInt>(outBuf.size());
    // No input is left to give. An empty piece without the end of the member means that the file
    // stops too early, even when only the gzip trailer is missing and the whole text has come out.
    int rc = inflate(&z, Z_NO_FLUSH);
    std::string_view piece(outBuf.data(), outBuf.size() - z.avail_out);
    if (auto s = take(piece); !s) return std::unexpected(s.error());
    if (rc == Z_STREAM_END) ended = true;
    else if (rc == Z_DATA_ERROR) return fail(fmt::format("le fichier gzip est abîmé ({})", z.msg != nullptr ? z.msg : "données invalides"));
    else if (piece.empty()) return fail(fmt::format("le fichier gzip est tronqué : il s'arrête après {} octets", consumed));
  }
  if (dumpFault) return std::unexpected(*dumpFault);
  auto facts = reader.finish();
  if (!facts) return std::unexpected(facts.error());
  if (out) {
    // Flushed and closed before success is reported, so that an error at this late stage is
    // returned to the caller.
    if (auto s = out->sync(); !s) return std::unexpected(s.error());
    if (auto s = out->close(); !s) return std::unexpected(s.error());
  }
  content.facts = std::move(*facts);
  return content;
}

result<std::string> latestBackup(const config& c) {
  const std::string dir = c.backupDir();
  std::string best;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "vendix-AAAAMMJJ-HHMMSS.sql.gz": digits sort as the dates do.
    if (name.size() != 29 || !name.starts_with("vendix-") || !name.ends_with(".sql.gz") || name[15] != '-') continue;
    // Of the 29 characters, 0 to 6 are the prefix, 7 to 14 the date, 15 the hyphen, 16 to 21 the
    // time and 22 to 28 the ending. The loop covers both groups of digits and steps over the
    // hyphen.
    bool digits = true;
    for (std::size_t i = 7; i < 22; ++i)
      if (i != 15 && !std::isdigit(static_cast<unsigned char>(name[i]))) digits = false;
    if (digits && name > best) best = name;
  }
  // A folder that cannot be listed ends here too: a listing error only stops the loop.
  if (best.empty()) return fail("aucune sauvegarde dans " + dir);
  return sys::join(dir, best);
}

std::vector<foundBackup> backupsUnder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::string top = folder;
  if (auto kind = sys::entryOf(sys::join(folder, optInFolder)); kind && *kind == sys::entryKind::folder)
    top = sys::join(folder, optInFolder);
  std::vector<foundBackup> out;
  // The lambda receives itself as `self` because it cannot name itself. The first call descends
  // and the nested ones pass false, so the search stops one level down, where the subfolder's name
  // becomes the installation.
  auto look = [&out](const std::string& dir, const std::string& installation, bool descend, auto& self) -> void {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code tec;
      // symlink_status describes the link itself, so a link to a file or to a folder matches
      // neither branch below and is passed over.
      const auto st = it->symlink_status(tec);
      if (tec) continue;
      if (st.type() == fs::file_type::regular) {
        if (auto at = backupStamp(name)) out.push_back({it->path().string(), installation, *at});
      } else if (descend && st.type() == fs::file_type::directory && !name.starts_with(".")) {
        self(it->path().string(), name, false, self);
      }
    }
  };
  look(top, "", true, look);
  std::sort(out.begin(), out.end(), [](const foundBackup& a, const foundBackup& b) {
    return a.at != b.at ? a.at > b.at : a.installation < b.installation;
  });
  return out;
}

}  // namespace bureau

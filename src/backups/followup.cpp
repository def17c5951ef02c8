/*
 * Keeps the outcome of the last verification and of the last copy in a small text file, and builds
 * the report's backup block from it, from the newest backup on disk and from what was set aside.
 * Both recorders go through record(), which rereads the file, changes one entry and rewrites the
 * whole under a process-wide mutex. Readers take no lock and rely on the file being replaced
 * whole. Nothing is cached, so backupsSection shows the disk as it is at the call.
 */
#include "backups/followup.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "db/backupfile.hpp"
#include "secrets/recovery.hpp"
#include "sys/files.hpp"

namespace bureau {

namespace chr = std::chrono;

namespace {

// Covers the whole read, change and replace in record(): without it, two recorders could start
// from the same content and the later one would drop the other's entry.
std::mutex writerMu;

std::string followUpFile(const config& c) { return sys::join(c.backupDir(), "suivi.txt"); }


std::string lineOf(std::string_view kind, const followUp::entry& e) {
  return fmt::format("{} {} {} {}\n", kind, e.at, e.ok ? 1 : 0, e.text);
}

status record(const config& c, bool verification, bool ok, std::string_view text) {
  std::lock_guard lock(writerMu);
  followUp f = readFollowUp(c);
  // The text is brought to one line because readFollowUp splits the file at newlines.
  followUp::entry e{static_cast<std::int64_t>(std::time(nullptr)), ok, oneLogLine(text)};
  (verification ? f.verification : f.copy) = e;
  std::string content;
  // An entry never recorded still has at == 0 and gets no line.
  if (f.verification.at) content += lineOf("verification", f.verification);
  if (f.copy.at) content += lineOf("copie", f.copy);
  // A verification on a folder that never ran (no backup made yet) is recorded too.
  if (auto made = sys::makeDirs(c.backupDir(), 0700); !made) return made;
  return sys::replaceFile(followUpFile(c), content, 0600);
}

}  // namespace

std::optional<backupFile> newestBackup(const config& c) {
  auto latest = latestBackup(c);
  if (!latest) return std::nullopt;
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(*latest, ec);
  // The file may vanish after latestBackup named it: that counts as no backup, not as an
  // exception.
  if (ec) return std::nullopt;
  return backupFile{*latest, chr::time_point_cast<chr::system_clock::duration>(chr::file_clock::to_sys(mtime)),
                    sys::fileSize(*latest)};
}

followUp readFollowUp(const config& c) {
  followUp f;
  auto text = sys::readFile(followUpFile(c));
  if (!text) return f;
  std::istringstream in(*text);
  std::string line;
  // When a kind appears twice, the later line wins.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    followUp::entry e;
    int ok = -1;
    // "copie 1700 1 sur E: (3 Mo)" gives at 1700, ok true and the text "sur E: (3 Mo)". With 2 in
    // place of 1, or a time of 0, the line is skipped.
    if (!(words >> kind >> e.at >> ok) || (ok != 0 && ok != 1) || e.at <= 0) continue;
    e.ok = ok == 1;
    // The text may be missing: getline then fails, e.text stays empty and the entry still counts.
    std::getline(words >> std::ws, e.text);
    if (kind == "verification") f.verification = e;
    else if (kind == "copie") f.copy = e;
  }
  return f;
}

status recordVerification(const config& c, bool ok, std::string_view text) { return record(c, true, ok, text); }
status recordCopy(const config& c, bool ok, std::string_view text) { return record(c, false, ok, text); }

namespace {

// setAside returns folders and single files alike; a directory iterator opened on a file would
// fail and give 0, hence the first branch. Links inside a folder are not counted.
std::uint64_t treeBytes(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)))
    return static_cast<std::uint64_t>(std::max<std::int64_t>(sys::fileSize(path), 0));
  std::uint64_t total = 0;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && !it->is_symlink(fec)) total += it->file_size(fec);
  }
  return total;
}

}  // namespace

std::vector<std::string> setAside(const config& c) {
  std::vector<std::string> out;
  // A folder that cannot be opened sets ec and adds nothing. The two prefixes looked for in c.data
  // exclude each other, so no path is listed twice.
  auto look = [&out](const std::string& dir, std::initializer_list<std::string_view> starts) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      for (std::string_view s : starts)
        if (name.starts_with(s)) out.push_back(it->path().string());
    }
  };
  look(c.data, {"mysql-avant-restauration-", "mysql-inacheve-"});
  look(c.secretDir(), {"bd.dat.avant-restauration-"});
  // Directory order is unspecified; sorting keeps the report's lines stable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string backupsSection(const config& c) {
  std::string r = "\n== Sauvegardes\n";
  if (auto b = newestBackup(c))
    r += fmt::format("Dernière      : {} — {} ({})\n", shownTime(chr::system_clock::to_time_t(b->at)), b->path,
                     fileSizeText(static_cast<std::uint64_t>(b->bytes)));
  else
    r += fmt::format("Dernière      : aucune dans {}\n", c.backupDir());
  const followUp f = readFollowUp(c);
  // A zero time means never recorded, so neither the good nor the bad word is shown.
  auto said = [](const followUp::entry& e, std::string_view good, std::string_view bad) {
    if (!e.at) return std::string("aucune");
    return fmt::format("{} — {} : {}", shownTime(static_cast<std::time_t>(e.at)), e.ok ? good : bad, e.text);
  };
  r += fmt::format("Vérification  : {}\n", said(f.verification, "vérifiée", "ILLISIBLE"));
  r += fmt::format("Copie         : {}\n", said(f.copy, "copiée", "IMPOSSIBLE"));
  r += loadRecoveryKey(c) ? "Chiffrement   : copies chiffrées avec le code de secours, avec la clé de l'application et "
                            "le jeton fiscal\n"
                          : "Chiffrement   : copies non chiffrées, sans la clé de l'application : lanceur --code-de-secours\n";
  for (const auto& p : setAside(c))
    r += fmt::format("Mis de côté   : {} ({}) — à supprimer une fois la caisse vérifiée\n", p, fileSizeText(treeBytes(p)));
  return r;
}

}  // namespace bureau

/*
 * Finds the opted-in folders on the attached media and copies a backup into them with its checksum
 * and journal point, encrypted when there is a recovery code. copyToMedia starts one detached
 * thread: sealingFor prepares the key and the extra entries once, then copyInto runs on each of
 * ownFolders in turn, and each outcome is logged and recorded. The awaiting coroutine shares only
 * a finished flag with that thread and gives up at its time limit while the thread goes on.
 * newestBackupSeen and moveAdvice search the media and the local folder to say what to restore on
 * another computer.
 */
#include "backups/offsite.hpp"

#include <algorithm>
#include <map>

#include <openssl/crypto.h>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "backups/followup.hpp"
#include "backups/journalcopy.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/backup.hpp"
#include "db/journal.hpp"
#include "db/sha256.hpp"
#include "secrets/identity.hpp"
#include "secrets/recovery.hpp"
#include "secrets/secrets.hpp"
#include "sys/files.hpp"
#include "sys/random.hpp"
#include "web/supports.hpp"

namespace bureau {

namespace asio = boost::asio;
namespace chr = std::chrono;

namespace {

constexpr std::size_t chunk = 256 * 1024;

// Copies `from` into the new file `to`, flushed; the SHA-256 of what was read.
result<std::string> copyFile(const std::string& from, const std::string& to) {
  auto in = sys::openFile::openRead(from);
  if (!in) return std::unexpected(in.error());
  auto out = sys::openFile::createNew(to, 0600);
  if (!out) return std::unexpected(out.error());
  auto md = sha256::start();
  if (!md) return std::unexpected(md.error());
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = in->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto h = md->update(std::string_view(buf.data(), *n)); !h) return std::unexpected(h.error());
    if (auto w = out->write(std::string_view(buf.data(), *n)); !w) return std::unexpected(w.error());
  }
  if (auto s = out->sync(); !s) return std::unexpected(s.error());
  if (auto s = out->close(); !s) return std::unexpected(s.error());
  return md->hexDigest();
}

// What the copy's thread and its waiter share.
struct copyJob {
  // Held through a shared pointer by both sides, so it stays valid when the waiter has given up
  // before the thread ends.
  std::atomic<bool> finished{false};
};

}  // namespace

std::vector<std::string> optedInFolders(const config& c) {
  std::vector<std::string> out;
  for (const auto& s : web::listSupports(c.supports)) {
    const std::string folder = sys::join(s.Racine, optInFolder);
    // Only a real folder of that name counts as opting in. Two listed supports may lead to the
    // same path, which is kept once.
    if (auto kind = sys::entryOf(folder); kind && *kind == sys::entryKind::folder &&
                                          std::find(out.begin(), out.end(), folder) == out.end())
      out.push_back(folder);
  }
  return out;
}

std::vector<std::string> ownFolders(const config& c) {
  const std::string id = currentIdentity(c);
  std::vector<std::string> out;
  // With an identity, several installations can share one medium, each in its own subfolder.
  // Without one, the opted-in folder itself is used.
  for (const auto& medium : optedInFolders(c)) out.push_back(id.empty() ? medium : sys::join(medium, id));
  return out;
}

std::optional<newestSeen> newestBackupSeen(const config& c) {
  std::optional<newestSeen> best;
  auto consider = [&best](const std::vector<foundBackup>& found, const std::string& medium) {
    // Takes the first element as the newest, so it relies on backupsUnder listing the newest
    // first. The comparison is strict: at equal times the one considered earlier stays.
    if (!found.empty() && (!best || found.front().at > best->backup.at)) best = newestSeen{found.front(), medium};
  };
  for (const auto& folder : optedInFolders(c)) consider(backupsUnder(folder), folder);
  std::vector<foundBackup> local;
  // Only backups without an installation name are considered here. The local folder comes last, so
  // at equal times a copy on a medium is preferred; the empty medium name marks a local one.
  for (const auto& b : backupsUnder(c.backupDir()))
    if (b.installation.empty()) local.push_back(b);
  consider(local, "");
  return best;
}

std::string moveAdvice(const config& c) {
  auto seen = newestBackupSeen(c);
  if (!seen)
    return "Avec POS Tavelo Bureau : branchez le support externe qui a les copies de la caisse d'origine (dossier « POS "
           "Tavelo »), puis lancez « lanceur --restaurer=<dossier du support> » : la sauvegarde la plus récente est "
           "restaurée, avec de nouveaux mots de passe pour cet ordinateur, sans rien perdre du reste de ce dossier.";
  // A backup on a medium is restored by naming the opted-in folder, a local one by naming its
  // file.
  const std::string target = seen->medium.empty() ? seen->backup.path : seen->medium;
  const auto day = std::chrono::floor<std::chrono::days>(seen->backup.at);
  const std::chrono::year_month_day ymd(day);
  // The time of day is what remains after taking off the whole day: 7 h 5 min past midnight is
  // shown as "07:05".
  const std::chrono::hh_mm_ss hms(seen->backup.at - day);
  return fmt::format("Avec POS Tavelo Bureau : la sauvegarde la plus récente trouvée est {} ({:02}/{:02}/{:04} "
                     "{:02}:{:02}) ; sur le nouvel ordinateur, lancez « lanceur --restaurer=\"{}\" » : elle est restaurée "
                     "avec de nouveaux mots de passe pour cet ordinateur, sans rien perdre du reste de ce dossier.",
                     seen->backup.path, static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(), target);
}

namespace {

result<std::string> digestOf(std::string_view bytes) {
  auto md = sha256::start();
  if (!md) return std::unexpected(md.error());
  if (auto h = md->update(bytes); !h) return std::unexpected(h.error());
  return md->hexDigest();
}

// The encrypted copy of `backup` as the new file `to`, flushed; its SHA-256.
result<std::string> sealedCopy(const std::string& backup, const std::string& expected, const copySealing& s,
                               const std::string& to) {
  auto bytes = sys::readFile(backup);
  if (!bytes) return std::unexpected(bytes.error());
  auto sum = digestOf(*bytes);
  if (!sum) return std::unexpected(sum.error());
  // Checked before sealing: afterwards a damaged backup would be hidden inside a bundle whose own
  // checksum matches.
  if (*sum != expected)
    return fail(fmt::format("{} ne correspond plus à sa somme de contrôle : non copiée",
                            std::filesystem::path(backup).filename().string()));
  // Works on its own copy of the extras: the same sealing serves the next medium too, and the
  // entries are wiped below.
  std::map<std::string, std::string> entries = s.extras;
  entries["sauvegarde"] = std::move(*bytes);
  auto bundle = sealBundle(s.key, entries);
  // Wipes the plain entries, keys included, before the result is looked at, so that it also
  // happens when sealing failed.
  for (auto& [name, value] : entries) OPENSSL_cleanse(value.data(), value.size());
  if (!bundle) return std::unexpected(bundle.error());
  auto out = sys::openFile::createNew(to, 0600);
  if (!out) return std::unexpected(out.error());
  if (auto w = out->write(*bundle); !w) return std::unexpected(w.error());
  if (auto w = out->sync(); !w) return std::unexpected(w.error());
  if (auto w = out->close(); !w) return std::unexpected(w.error());
  return digestOf(*bundle);
}

}  // namespace

// Three outcomes: an empty optional when there is no recovery code (copies in clear), an error
// when the code's file exists but does not open (no copy at all), or the key with the entries to
// seal beside the backup.
result<std::optional<copySealing>> sealingFor(const config& c) {
  auto key = loadRecoveryKey(c);
  if (!key) {
    if (!sys::exists(recoveryFile(c))) return std::optional<copySealing>{};
    return fail("le code de secours de cette caisse ne s'ouvre pas sur cet ordinateur (dossier venu d'un autre) : "
                "aucune copie n'en sort en clair ; restaurez la caisse (lanceur --restaurer=…) ou créez un nouveau "
                "code (lanceur --code-de-secours)");
  }
  copySealing s{*key, {}};
  // Each extra is optional: what cannot be read is left out of the bundle and does not prevent the
  // copy.
  if (auto sec = loadSecrets(c); sec && !sec->sec.key.empty()) s.extras["APP_KEY"] = sec->sec.key;
  if (auto token = sys::readFile(fiscalTokenFile(c))) s.extras["jeton"] = *token;
  if (auto ini = sys::readFile(sys::join(c.root, "pos-tavelo.ini"))) s.extras["pos-tavelo.ini"] = *ini;
  if (auto env = sys::readFile(sys::join(c.app, ".env"))) s.extras["app/.env"] = *env;
  // The application's stored files (uploads, file sessions), links left out.
  const std::string storage = sys::join(c.app, "storage");
  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(storage, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && !it->is_symlink(fec)) files.push_back(it->path().string());
  }
  // Sorting makes the choice of files under the limit depend on their names, not on the
  // directory's order.
  std::sort(files.begin(), files.end());
  std::uint64_t total = 0;
  for (const auto& f : files) {
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(sys::fileSize(f), 0));
    // A file that does not fit is skipped, not the rest: with a limit of 100 and sizes 60, 50 and
    // 30, the first and third go in (90) and `left` is 1.
    if (total + size > storageLimit) {
      ++s.left;
      continue;
    }
    if (auto bytes = sys::readFile(f)) {
      total += bytes->size();
      // Named relative to the application's folder: a file "a/b.png" under storage becomes
      // "storage/a/b.png".
      s.extras["storage/" + f.substr(storage.size() + 1)] = std::move(*bytes);
    }
  }
  return std::optional<copySealing>(std::move(s));
}

result<std::string> copyInto(const std::string& folder, const std::string& backup,
                             const std::optional<copySealing>& sealing) {
  const std::string name = std::filesystem::path(backup).filename().string();
  auto sumText = sys::readFile(backup + ".sha256");
  if (!sumText) return fail("somme de contrôle de la sauvegarde illisible : " + sumText.error().text());
  // The checksum file reads "<digest>  <name>": only what precedes the first space is kept.
  const std::string expected = sumText->substr(0, sumText->find(' '));

  removeLeftovers(folder);
  // One random token for the three temporary names, so they cannot meet those of another attempt.
  const std::string token = sys::randomHex(6);
  const std::string gzTmp = sys::join(folder, name + std::string(tmpMark) + token);
  const std::string sumTmp = sys::join(folder, name + ".sha256" + std::string(tmpMark) + token);
  const std::string pointTmp = sys::join(folder, name + std::string(pointSuffix) + std::string(tmpMark) + token);
  const std::string target = sys::join(folder, name);
  // Covers every early return below: temporary files are removed unless the list is cleared after
  // the last rename.
  removeOnExit left{{gzTmp, sumTmp, pointTmp}};
  // Where the backup stands in the journal goes with it, so that the journal follows it there.
  auto point = sys::readFile(backup + std::string(pointSuffix));

  if (sealing) {
    // The checksum beside an encrypted copy is that of its own bytes.
    auto sum = sealedCopy(backup, expected, *sealing, gzTmp);
    if (!sum) return std::unexpected(sum.error());
    // Rewritten in the same "<digest>  <name>" form, since the original line describes the
    // unencrypted bytes.
    sumText = *sum + "  " + name + "\n";
  } else {
    auto sum = copyFile(backup, gzTmp);
    if (!sum) return std::unexpected(sum.error());
    if (*sum != expected)
      return fail(fmt::format("{} ne correspond plus à sa somme de contrôle : non copiée", name));
  }
  if (auto w = sys::writeFile(sumTmp, *sumText, 0600); !w) return std::unexpected(w.error());
  // The checksum and the point take their final names before the backup does. The journal's copy
  // looks for the backup's name and then reads its point, so the other order could show it a
  // backup whose point is not there yet.
  if (auto r = sys::renameFile(sumTmp, target + ".sha256"); !r) return std::unexpected(r.error());
  // A backup without a point is still copied; the journal then has no place to start from with it.
  if (point) {
    if (auto w = sys::writeFile(pointTmp, *point, 0600); !w) return std::unexpected(w.error());
    if (auto r = sys::renameFile(pointTmp, target + std::string(pointSuffix)); !r) return std::unexpected(r.error());
  }
  if (auto r = sys::renameFile(gzTmp, target); !r) return std::unexpected(r.error());
  left.paths.clear();
  if (auto s = sys::syncDir(folder); !s) return std::unexpected(s.error());

  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  for (const auto& old : rotation(names, localNow())) {
    // The copy just made is kept whatever the rotation says, for instance when its name carries an
    // old date.
    if (old == name) continue;
    // The backup goes first and its companions only if that worked, so a backup that could not be
    // removed keeps its checksum and point. Failures here are logged and do not undo the copy.
    auto gone = sys::removeFile(sys::join(folder, old));
    if (gone) gone = sys::removeFile(sys::join(folder, old + ".sha256"));
    if (gone) (void)sys::removeFile(sys::join(folder, old + std::string(pointSuffix)));
    if (gone) logf("Sauvegarde ancienne retirée du support : {}", sys::join(folder, old));
    else logf("Sauvegarde ancienne non retirée du support : {}", gone.error().text());
  }
  // Comes after the old backups are gone, since they decide which journal files are still needed.
  journalRotation(folder);
  return target;
}

asio::awaitable<void> copyToMedia(const config& c, std::string backup, copyTimings t) {
  auto job = std::make_shared<copyJob>();
  // The thread has copies of what it reads: it may outlive this call, and the launcher.
  config own = c;
  auto work = [job, own = std::move(own), backup]() {
    // Each installation writes under its own folder of the medium; without an identity (it could
    // not be written), in the flat layout of older versions.
    // With a recovery code, every copy is encrypted, and carries the application key and the token.
    const auto sealed = sealingFor(own);
    // When sealing failed this is empty, which alone would mean a copy in clear; the test of
    // `sealed` in the loop comes first and turns it into a failure for each folder.
    const std::optional<copySealing> sealing = sealed ? *sealed : std::nullopt;
    if (sealing && sealing->left > 0)
      logf("Copie chiffrée : app/storage dépasse {} : {} fichier(s) n'y sont pas (les plus loin dans l'ordre des noms)",
           fileSizeText(storageLimit), sealing->left);
    // One medium after another on the same thread: a failure on one does not keep the next from
    // being tried, but one that hangs holds up those after it.
    for (const auto& folder : ownFolders(own)) {
      result<std::string> done = fail("dossier de l'installation impossible");
      if (!sealed) done = std::unexpected(sealed.error());
      else if (auto made = sys::makeDirs(folder, 0700); !made) done = std::unexpected(made.error());
      else done = copyInto(folder, backup, sealing);
      if (done) {
        const std::string text = fmt::format("{} ({}{})", *done, fileSizeText(static_cast<std::uint64_t>(sys::fileSize(*done))),
                                             sealing ? ", chiffrée" : "");
        logf("Sauvegarde copiée sur un support : {}", text);
        (void)recordCopy(own, true, text);
      } else {
        const std::string text = fmt::format("{} : {}", folder, done.error().text());
        logf("Copie de la sauvegarde impossible sur {}", text);
        (void)recordCopy(own, false, text);
      }
    }
    // Set after the last folder: the waiter learns that the work is over, not whether it
    // succeeded.
    job->finished = true;
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    logf("Copie de la sauvegarde sur un support impossible : {}", e.what());
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = chr::steady_clock::now() + t.limit;
  while (!job->finished.load()) {
    // Only the waiting ends here. The thread goes on with its own copies and may still log and
    // record an outcome later.
    if (chr::steady_clock::now() >= deadline) {
      logf("Copie de la sauvegarde sur un support pas finie en {} : le support ne répond plus, POS Tavelo continue sans "
           "elle",
           formatDuration(t.limit));
      co_return;
    }
    timer.expires_after(chr::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace bureau

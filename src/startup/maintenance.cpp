/*
 * Carries out the one-off jobs on backups and the recovery code, turning each result into log text
 * and an exit status. Verification and restore are coroutines, which `runOn` drives to their end
 * on an io_context made for that run; drawing a code needs none. A restore first takes the
 * installation folder, then builds a launcher record without starting the usual start-up sequence,
 * and hands `codeFromInput` to the restore as a callback.
 */
#include "startup/maintenance.hpp"

#include <ctime>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/clock.hpp"
#include "core/launcher.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/backupfile.hpp"
#include "db/journal.hpp"
#include "db/restore.hpp"
#include "backups/schedule.hpp"
#include "db/verify.hpp"
#include "secrets/identity.hpp"
#include "secrets/recovery.hpp"
#include "startup/instance.hpp"
#include "startup/startup.hpp"
#include "sys/files.hpp"
#include "sys/random.hpp"

namespace bureau {

namespace asio = boost::asio;

namespace {

// Runs `task` on `io` with two threads (the child processes' ends are watched there too) and
// returns its outcome.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  // Keeps `run()` from returning while the task is merely waiting and no handler is ready; it must
  // exist before the threads start.
  auto work = asio::make_work_guard(io);
  std::future<T> outcome = asio::co_spawn(io, std::move(task), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  // Blocks the calling thread, which does not run `io` itself. The stop comes after the result, so
  // handlers still pending are abandoned, and the joins make sure no thread uses `io` once the
  // caller destroys it.
  T r = outcome.get();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return r;
}


// The journal that follows `backup`: one log line; false when it does not follow on from it.
bool checkJournal(const config& c, const std::string& backup) {
  // A backup without a journal position is still a valid backup, so this case is logged and counts
  // as success.
  auto point = readPoint(backup);
  if (!point) {
    logLine("Journal : cette sauvegarde ne dit pas où elle se place dans le journal (elle se restaure seule)");
    return true;
  }
  auto chain = followingJournal(journalFolderFor(c, backup, point->identity), *point);
  if (!chain) {
    logf("Journal illisible : {}", chain.error().text());
    return false;
  }
  std::string said = chain->transactions == 0
                         ? fmt::format("Journal vérifié : {} fichier(s), aucune modification après la sauvegarde",
                                       chain->files.size())
                         : fmt::format("Journal vérifié : {} fichier(s), {} transaction(s) après la sauvegarde, jusqu'au {}",
                                       chain->files.size(), chain->transactions, shownTime(chain->lastTime));
  // A journal that ends early is reported in the line but does not fail the check: the
  // transactions counted are those before the cut.
  if (!chain->cut.empty()) said += " ; il s'arrête avant sa fin : " + chain->cut;
  logLine(said);
  return true;
}

// The recovery code from standard input: a terminal is asked, without echo; a pipe is read as it
// comes. One line, at most 200 characters; never written anywhere.
result<std::string> codeFromInput() {
  const bool terminal = ::isatty(0) == 1;
  termios before{};
  // True only when the terminal's settings were saved, so echo is changed only if it can be put
  // back. If saving fails, the prompt still appears and the code is read with echo as it was.
  const bool quiet = terminal && ::tcgetattr(0, &before) == 0;
  if (terminal) sys::writeAll(2, "Code de secours de la caisse (il n'apparaît pas à l'écran) : ");
  if (quiet) {
    termios noEcho = before;
    // Only echo is cleared; the terminal keeps its line mode, so the user can still correct the
    // line before pressing Enter.
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(0, TCSAFLUSH, &noEcho);
  }
  std::string line;
  char ch = 0;
  // One byte per read, so nothing beyond the newline is taken from a pipe. The limit counts bytes:
  // an accented letter in UTF-8 uses two of the 200.
  while (line.size() < 200) {
    const ssize_t n = ::read(0, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error ends the line too, keeping what came before: a pipe without a
    // final newline works.
    if (n <= 0 || ch == '\n') break;
    line += ch;
  }
  // TCSAFLUSH also discards typed input not yet read, such as the rest of an overlong line, which
  // would otherwise reach the shell.
  if (quiet) (void)::tcsetattr(0, TCSAFLUSH, &before);
  if (terminal) sys::writeAll(2, "\n");
  // The trimmed copy serves this test only; the line is returned as it was read, surrounding
  // spaces included.
  if (trimSpace(line).empty()) return fail("copie chiffrée : le code de secours n'a pas été donné sur l'entrée standard");
  return line;
}

}  // namespace

int recoveryCodeCommand(const config& c) {
  const std::string code = newRecoveryCode();
  kdfParams kdf;
  // A fresh random salt for each draw makes the derived key depend on more than the code alone.
  kdf.salt = sys::randomBytes(16);
  auto key = deriveKey(code, kdf);
  if (!key) {
    logf("Code de secours impossible : {}", key.error().text());
    return 1;
  }
  // Has to be read before the save, after which a key would be found every time and the log would
  // always speak of a replacement.
  const bool replaced = loadRecoveryKey(c).has_value();
  if (auto saved = saveRecoveryKey(c, *key); !saved) {
    logf("Code de secours impossible : {}", saved.error().text());
    return 1;
  }
  // Shown only once the key is saved: a failure above returns without displaying a code that would
  // open nothing. It goes straight to standard output because `logLine` would leave it in the log
  // file.
  sys::writeAll(1, fmt::format("Code de secours de cette caisse, à écrire et à garder loin de la caisse (il ne sera "
                               "plus jamais affiché) :\n\n    {}\n\nLes prochaines copies sur les supports seront chiffrées "
                               "avec lui, et porteront la clé de l'application et le jeton fiscal ; il sera demandé pour "
                               "les restaurer.\n",
                               code));
  logLine(replaced ? "Code de secours : nouveau code, qui remplace l'ancien pour les prochaines copies (les copies "
                     "déjà faites s'ouvrent avec l'ancien)"
                   : "Code de secours : créé ; les prochaines copies sur les supports sont chiffrées");
  return 0;
}

int verifyCommand(const config& c, const std::string& file) {
  std::string path = file;
  if (path.empty()) {
    auto latest = latestBackup(c);
    if (!latest) {
      logf("Vérification de sauvegarde impossible : {}", latest.error().text());
      return 1;
    }
    path = *latest;
  } else {
    path = sys::absolute(path);
  }
  asio::io_context io;
  const bool verified = runOn(io, verifyAndRecord(c, path));
  // Run even when the backup failed its verification, so that one run reports on both; the status
  // is 0 only if both pass.
  const bool journal = checkJournal(c, path);
  return verified && journal ? 0 : 1;
}

int restoreCommand(const config& c, const std::string& file, const std::string& jusqua, bool sansJournal,
                   bool force) {
  const std::string path = sys::absolute(file);
  restoreChoice choice;
  choice.withoutJournal = sansJournal;
  // Parsed before the folder is taken, so a mistyped moment is refused with nothing touched. An
  // empty text leaves `choice.until` at its default.
  if (!jusqua.empty()) {
    auto until = parseUntil(jusqua);
    if (!until) {
      logf("Restauration refusée : {} : moment « {} » incompris : écrivez-le \"AAAA-MM-JJ HH:MM:SS\" (par exemple "
           "\"2027-01-05 17:42:00\"). Rien n'a été modifié.",
           path, jusqua);
      return 1;
    }
    choice.until = *until;
  }
  // The launcher of this folder holds it for as long as it runs: none may run during a restore,
  // and none may start before it has ended.
  if (auto held = holdFolder(c); !held) {
    logf("Restauration refusée : {} : {}\nArrêtez POS Tavelo (lanceur --arreter) puis recommencez. Rien n'a été "
         "modifié.",
         path, held.error().text());
    return 1;
  }
  // A folder that never started gets its identity now: its first copies go under it.
  if (auto id = ensureIdentity(c); !id) logLine(id.error().text());
  asio::io_context io;
  launcher l(c, io, sys::randomHex(24));
  // Fills in the shared records, such as the secrets and the database, that a bare launcher leaves
  // to `equip`; `stopSequence` is not installed, since no shutdown sequence runs here.
  equip(l);
  choice.force = force;
  // Passed as a function rather than called here, so the user is not asked for a code up front,
  // before the restore has looked at the file.
  choice.readCode = codeFromInput;
  auto r = runOn(io, restoreBackup(l, path, choice));
  // Comes before the result is examined, so the client option files are removed after a failed
  // restore as well. The folder lock itself stays until the process ends.
  leaveFolder(c);
  if (!r) {
    logLine(r.error().text());
    return 1;
  }
  if (!r->found.empty()) {
    std::string list;
    for (const auto& f : r->found) list += "\n  " + f;
    logf("Sauvegardes trouvées dans {}, la plus récente en premier :{}\nRestaurée : {}", path, list, r->file);
  }
  std::string text = fmt::format("Restauration terminée : {}, {} depuis {}",
                                 countText(static_cast<std::int64_t>(r->tables), "table"), countText(r->rows, "ligne"),
                                 r->file);
  // The order matters: a reason for having no journal is tested first, because zero transactions
  // alone would read as "no change after the backup".
  if (!r->noJournal.empty())
    text += " (" + r->noJournal + ")";
  else if (r->transactions == 0)
    text += ", puis le journal : aucune modification après la sauvegarde";
  else
    text += fmt::format(", puis le journal jusqu'au {} ({} transaction(s) rejouée(s), {} en tout)",
                        shownTime(r->lastTime), r->transactions, countText(r->rowsAfter, "ligne"));
  text += ".";
  if (!r->cut.empty()) text += " Le journal s'arrête avant sa fin : " + r->cut + " ; ce qui suit est perdu.";
  if (!r->aside.empty())
    text += fmt::format(" L'ancienne base est gardée dans {} ({}), ses mots de passe dans {}.bd.dat : une fois la "
                        "caisse vérifiée, supprimez-les (rm -r '{}' '{}.bd.dat').",
                        r->aside, fileSizeText(r->asideBytes), r->aside, r->aside, r->aside);
  if (!r->oldSecrets.empty())
    text += fmt::format(" Le fichier des mots de passe de l'autre ordinateur est gardé dans {}.", r->oldSecrets);
  if (r->newPasswords) text += " Nouveaux mots de passe de la base, chiffrés pour cet ordinateur.";
  if (r->encrypted)
    text += fmt::format(" Copie chiffrée ouverte avec le code de secours{}{}.",
                        r->appKeyBack ? " ; la clé de l'application est remise" : "",
                        r->tokenBack ? " ; le jeton fiscal est remis" : "");
  if (!r->filesBack.empty()) {
    std::string files;
    // The separator precedes every name but the first: "a" then "b" gives "a, b".
    for (const auto& f : r->filesBack) files += (files.empty() ? "" : ", ") + f;
    text += " Fichiers de la caisse remis en place : " + files + " (ceux qu'ils remplacent sont gardés à côté, "
            "….avant-restauration-…).";
  }
  logLine(text);
  return 0;
}

}  // namespace bureau

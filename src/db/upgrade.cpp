/*
 * Decides whether a finished database folder matches the installed MariaDB, and carries out the
 * upgrade when it does not. The check reads the version recorded in the folder, asks the server
 * program for its own, and compares the two as major.minor pairs; it either fails or returns a
 * plan. startDB holds that plan until its own server answers, then passes it to upgradeDB, which
 * makes a backup before it runs the upgrade tool. The two halves share no state but the plan, so
 * the check must come first. An empty plan means the start goes on without an upgrade.
 */
#include "db/upgrade.hpp"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/backup.hpp"
#include "db/client.hpp"
#include "db/myini.hpp"
#include "secrets/secrets.hpp"
#include "sys/files.hpp"
#include "sys/posix_extra.hpp"
#include "sys/process.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Bounds how much of the upgrade tool's output is carried into an error message.
constexpr std::size_t outputTail = 1500;
constexpr std::string_view backupTag = "avant-mise-a-jour";
// mariadb-upgrade hands the account to the programs it runs through a file of its own in its
// temporary folder; one killed at its limit leaves that file behind.
constexpr std::string_view upgradeTmpPrefix = "mysql_upgrade-";

// Keeps the last n bytes: 2000 bytes with n = 1500 lose their first 500, while a shorter text
// comes back whole.
std::string tail(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

// A run of digits at the start of `s`, consumed.
std::optional<int> number(std::string_view& s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading minus, so signs are refused here by hand. Empty input and a
  // number too large for an int already fail through ec, which is tested first, so front() is not
  // reached on an empty view.
  if (ec != std::errc() || end == s.data() || s.front() == '-' || s.front() == '+') return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

// An empty `from` means no record was found; the placeholder keeps the log and error sentences
// readable.
std::string shownFrom(const upgradePlan& p) { return p.from.empty() ? "(version non enregistrée)" : p.from; }

// What the server program says of its version; nothing when it does not say.
awaitable<std::optional<dbVersion>> serverVersion(const config& c, dbTimings t) {
  sys::command cmd;
  cmd.path = c.mysqld;
  // No option file: the version needs none, and a broken one elsewhere must not hide it.
  cmd.args = {"--no-defaults", "--version"};
  // Both failures below, a run that errs and output without a version, are logged and give
  // nothing; checkUpgrade turns that into an empty plan instead of stopping the start.
  auto run = co_await sys::runBounded(std::move(cmd), t.clientLimit);
  if (!run.err) {
    logf("Version de MariaDB inconnue ({} {}) : la base n'est ni vérifiée ni mise à jour", run.err.error().text(),
         oneLogLine(tail(std::string(trimSpace(run.out)), 300)));
    co_return std::nullopt;
  }
  auto v = serverVersionIn(run.out);
  if (!v)
    logf("Version de MariaDB illisible ({}) : la base n'est ni vérifiée ni mise à jour",
         oneLogLine(tail(std::string(trimSpace(run.out)), 300)));
  co_return v;
}

void removeUpgradeLeftovers(const config& c) {
  std::error_code ec;
  const std::string dir = serverTmpDir(c);
  // The error_code forms keep a missing or unreadable folder from throwing: the loop simply ends.
  // A failed removal is ignored too, since it does not change how the upgrade went.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(upgradeTmpPrefix)) (void)sys::removeFile(it->path().string());
}

}  // namespace

std::optional<dbVersion> parseDBVersion(std::string_view text) {
  // A record may end with a line feed, or a zero byte as C strings do: either ends the word.
  constexpr std::string_view ends(" \t\r\n\v\f\0", 7);
  // find_first_of gives npos when nothing ends the word, and min turns that into the whole text.
  // For "11.8.1-MariaDB-deb13\n" the word is "11.8.1-MariaDB-deb13".
  const std::string_view word = text.substr(0, std::min(text.find_first_of(ends), text.size()));
  std::string_view s = word;
  dbVersion v;
  auto major = number(s);
  if (!major || !s.starts_with('.')) return std::nullopt;
  s.remove_prefix(1);
  auto minor = number(s);
  if (!minor) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  // The patch is optional, but a dot promises one: "10.6-MariaDB" is read with patch 0, while
  // "10.6." is refused.
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    auto patch = number(s);
    if (!patch) return std::nullopt;
    v.patch = *patch;
  }
  if (!s.empty() && (s.front() == '.' || (s.front() >= '0' && s.front() <= '9'))) return std::nullopt;
  v.text = std::string(word);
  return v;
}

std::optional<dbVersion> serverVersionIn(std::string_view out) {
  for (std::size_t at = out.find("Ver "); at != std::string_view::npos; at = out.find("Ver ", at + 1)) {
    // "Ver " must begin a word: a match inside a longer one, or one not followed by a version, is
    // passed over and the search resumes one byte further on.
    if (at > 0 && out[at - 1] != ' ' && out[at - 1] != '\t') continue;
    std::string_view rest = trimSpace(out.substr(at + 4));
    if (auto v = parseDBVersion(rest)) return v;
  }
  return std::nullopt;
}

upgradeNeed upgradeNeeded(const std::optional<dbVersion>& recorded, const dbVersion& server) {
  if (!recorded) return upgradeNeed::upgrade;
  // Pairs of ints compare major first, then minor, as numbers: 10.11 is newer than 10.6, and 11.4
  // newer than 10.11. Patch is left out, so a 10.11.19 folder under a 10.11.6 server needs
  // nothing.
  auto data = std::pair(recorded->major, recorded->minor);
  auto ours = std::pair(server.major, server.minor);
  if (ours == data) return upgradeNeed::none;
  return ours > data ? upgradeNeed::upgrade : upgradeNeed::refuse;
}

std::string upgradeInfoFile(const config& c) {
  // MariaDB 11 writes the newer name (and its mariadb-upgrade removes the older one); 10.x the older.
  const std::string folder = sys::join(c.data, "mysql");
  const std::string newer = sys::join(folder, "mariadb_upgrade_info");
  // The newer name is tried first, so it wins when both files exist. A presence error also ends
  // the search, so that an unreadable record is not mistaken for a missing one.
  for (const char* name : {"mariadb_upgrade_info", "mysql_upgrade_info"}) {
    std::string path = sys::join(folder, name);
    if (auto there = sys::present(path); !there || *there) return path;  // unreadable: said by the caller
  }
  return newer;
}

awaitable<result<upgradePlan>> checkUpgrade(const config& c, dbTimings t) {
  const std::string info = upgradeInfoFile(c);
  std::optional<dbVersion> recorded;
  std::string recordedText;
  auto there = sys::present(info);
  if (there && *there) {
    auto text = sys::readFile(info);
    // A failed read is stored in `there`, so it leaves through the same error as a failed presence
    // test.
    if (!text) there = std::unexpected(text.error());
    else {
      // Kept for display when the record cannot be parsed: one line, from at most 200 bytes.
      recordedText = oneLogLine(std::string(trimSpace(text->substr(0, 200))));
      recorded = parseDBVersion(trimSpace(*text));
    }
  }
  // A missing file is not an error: `recorded` stays empty and the folder is planned for an
  // upgrade.
  if (!there)
    co_return fail(error::wrap(
        fmt::format("impossible de lire la version de la base de données ({}) : {}. Rendez le dossier {} à votre compte "
                    "(par exemple avec « sudo chown -R {} {} ») puis relancez POS Tavelo. Rien n'a été modifié.",
                    info, there.error().text(), c.data, sys::userName(), c.data),
        there.error()));

  auto server = co_await serverVersion(c, t);
  if (!server) co_return upgradePlan{};
  switch (upgradeNeeded(recorded, *server)) {
    case upgradeNeed::none: co_return upgradePlan{};
    case upgradeNeed::upgrade: co_return upgradePlan{true, recorded ? recorded->text : recordedText, server->text};
    case upgradeNeed::refuse: break;
  }
  // Only the refuse case gets here, and upgradeNeeded returns it only for a parsed record, so
  // `recorded` holds a value.
  co_return fail(fmt::format(
      "la base de données a été mise à jour par MariaDB {}, plus récent que le MariaDB de cet ordinateur ({}) : ce "
      "MariaDB plus ancien pourrait l'abîmer. Installez MariaDB {}.{} ou plus récent, ou restaurez une sauvegarde faite "
      "avec MariaDB {}.{}, puis relancez POS Tavelo. Rien n'a été modifié.",
      recorded->text, server->text, recorded->major, recorded->minor, server->major, server->minor));
}

awaitable<status> upgradeDB(launcher& l, const upgradePlan& plan, dbTimings t) {
  const config& c = l.c;
  const std::string from = shownFrom(plan);
  logf("MariaDB {} sur une base de MariaDB {} : sauvegarde puis mise à jour de la base", plan.to, from);

  // The upgrade rewrites the server's own tables and may rebuild the shop's: never without a
  // backup made just before.
  auto saved = co_await makeBackup(c, l.sec->root, backupTimings{t.upgradeLimit}, std::string(backupTag));
  if (!saved)
    co_return fail(error::wrap(
        fmt::format("la base de données doit être mise à jour de MariaDB {} vers {}, mais la sauvegarde à faire avant "
                    "a échoué : {}. La base n'a pas été modifiée : corrigez la cause (place sur le disque, dossier "
                    "donnees\\sauvegardes) puis relancez POS Tavelo.",
                    from, plan.to, saved.error().text()),
        saved.error()));
  const std::string backupShown = std::filesystem::path(saved->path).filename().string();
  // Rounded up to whole units: 2049 bytes are shown as 3.
  logf("Sauvegarde avant la mise à jour de MariaDB : sauvegardes/{} ({} Ko)", backupShown, (saved->bytes + 1023) / 1024);

  // The root password reaches the tool through this file; the command line carries only its path.
  auto file = credFile(c, "root", l.sec->root);
  if (!file)
    co_return fail(error::wrap("mise à jour de la base impossible : fichier d'options du client : " + file.error().text(),
                               file.error()));
  sys::command cmd;
  cmd.path = c.upgrade;
  cmd.args = {"--defaults-extra-file=" + file->path()};
  // Its temporary files (one holds the account) go to the server's private folder.
  cmd.env = {"TMPDIR=" + serverTmpDir(c)};
  auto run = co_await sys::runCancellable(std::move(cmd), t.upgradeLimit, l.stopping);
  // Both removals come before the outcome is examined, so they happen on every return below,
  // including after a run that was cut.
  file->remove();
  removeUpgradeLeftovers(c);

  const std::string restore = fmt::format("La sauvegarde faite juste avant est donnees\\sauvegardes\\{}.", backupShown);
  // The two cuts are told apart before the general error, so that a shutdown or an expired limit
  // gets its own message.
  if (run.cut == sys::cutBy::cancel) co_return fail("mise à jour de la base interrompue : POS Tavelo s'arrête");
  if (run.cut == sys::cutBy::limit)
    co_return fail(fmt::format("la mise à jour de la base de MariaDB {} vers {} n'a pas fini en {} : arrêtée. {} "
                               "Relancez POS Tavelo ; si cela se reproduit, contactez l'assistance.\n{}",
                               from, plan.to, formatDuration(t.upgradeLimit), restore,
                               tail(std::string(trimSpace(run.out)), outputTail)));
  if (!run.err)
    co_return fail(error::wrap(
        fmt::format("la mise à jour de la base de MariaDB {} vers {} a échoué : {}. {} Contactez l'assistance.\n{}", from,
                    plan.to, run.err.error().text(), restore, tail(std::string(trimSpace(run.out)), outputTail)),
        run.err.error()));
  logf("Base mise à jour de MariaDB {} vers {}", from, plan.to);
  co_return status{};
}

}  // namespace bureau

/*
 * Uses two independent signs to tell whether a launcher is alive: an HTTP answer on the web port,
 * and the lock on a file in the data folder. The stop client asks over HTTP but trusts the lock
 * for the end, since the holder keeps it until its process is gone. The same lock, taken by
 * `holdFolder`, gives one launcher the right to clear the folder's client option files.
 */
#include "startup/instance.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"
#include "db/client.hpp"
#include "sys/files.hpp"
#include "web/client.hpp"

namespace bureau {

using namespace std::chrono_literals;

boost::asio::awaitable<bool> running(tcpPort port) {
  auto answer = co_await web::fetch(port, "GET", "/__bureau/sante", {}, 1500ms, 200);
  co_return answer && answer->body.starts_with("POS Tavelo Bureau");
}

namespace {

// Set once the lock is taken and read by `leaveFolder`, so a run that was refused the folder
// leaves the holder's option files alone.
std::atomic<bool> folderHeld{false};

std::string lockPath(const config& c) { return sys::join(c.data, "lanceur.verrou"); }

}  // namespace

boost::asio::awaitable<stopOutcome> stopAndWait(const config& c, stopWait t) {
  auto file = sys::readFile(c.stopTokenFile());
  std::string stopToken(file ? trimSpace(*file) : std::string_view());
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("X-Jeton", stopToken);
  auto answer = co_await web::fetch(c.portWeb, "POST", "/__bureau/arret", headers, 5s, 64);
  if (!answer) {
    // Silence on the port has two meanings, and the lock separates them: free, nothing runs and
    // the stop counts as done; held, a launcher is there but cannot be reached on this port.
    if (!sys::lockHeld(lockPath(c))) co_return stopOutcome{};
    co_return stopOutcome{1, fmt::format("POS Tavelo est lancé depuis le dossier {} mais ne répond pas sur le port {} "
                                         "(démarrage en cours, ou un autre port) : réessayez dans un instant, ou "
                                         "fermez sa fenêtre.",
                                         c.root, c.portWeb)};
  }
  if (answer->status != 200)
    co_return stopOutcome{1, fmt::format("Demande d'arrêt refusée par le programme du port {} (statut {}) : ce n'est "
                                         "pas le POS Tavelo du dossier {}. Rien n'a été arrêté.",
                                         c.portWeb, answer->status, c.root)};
  const auto deadline = std::chrono::steady_clock::now() + t.limit;
  // The lock is looked at before the deadline, so a launcher that ends during the last sleep still
  // counts as stopped.
  while (sys::lockHeld(lockPath(c))) {
    if (std::chrono::steady_clock::now() >= deadline)
      co_return stopOutcome{1, fmt::format("POS Tavelo a accepté l'arrêt mais ne s'est pas arrêté en {} : voir "
                                           "donnees/journaux/lanceur.log. Réessayez lanceur --arreter dans un instant.",
                                           formatDuration(t.limit))};
    co_await sleepFor(t.look);
  }
  co_return stopOutcome{};
}

status holdFolder(const config& c) {
  const std::string file = lockPath(c);
  auto lock = sys::lockFile(file, std::to_string(c.portWeb));
  if (!lock.fd) {
    if (!lock.busy) return fail(fmt::format("impossible de verrouiller {} : {}", file, lock.fd.error().text()));
    // The holder's file content is used as its port; when it is unreadable or blank, the message
    // simply omits the port.
    auto other = sys::readFile(file);
    std::string port(other ? trimSpace(*other) : std::string_view());
    return fail(fmt::format("POS Tavelo est déjà lancé depuis le dossier {}{} : un seul lancement à la fois par "
                            "dossier.\n\nUtilisez la fenêtre déjà ouverte, ou arrêtez ce lancement avant d'en "
                            "démarrer un autre.",
                            c.root, port.empty() ? std::string() : " (port " + port + ")"));
  }
  folderHeld = true;
  // The descriptor stays open, and the lock held, until the process ends.
  removeOptionFiles(c);
  return {};
}

void leaveFolder(const config& c) {
  if (folderHeld) removeOptionFiles(c);
}

}  // namespace bureau

/*
 * Asks a launcher on the web port whether it is there or tells it to stop, and locks the data
 * folder for this process. holdFolder sets a flag once the lock is taken, and leaveFolder relies
 * on it to clean up only then.
 */
#include "startup/instance.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/config.hpp"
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

boost::asio::awaitable<void> stopRequest(const config& c) {
  auto file = sys::readFile(c.stopTokenFile());
  // Without a readable token file the request still goes out, with an empty token.
  std::string stopToken(file ? trimSpace(*file) : std::string_view());
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("X-Jeton", stopToken);
  co_await web::fetch(c.portWeb, "POST", "/__bureau/arret", headers, 5s, 0);
}

namespace {
std::atomic<bool> folderHeld{false};
}

status holdFolder(const config& c) {
  const std::string file = sys::join(c.data, "lanceur.verrou");
  auto lock = sys::lockFile(file, std::to_string(c.portWeb));
  if (!lock.fd) {
    // A lock that fails for a reason other than another holder gets its own message.
    if (!lock.busy) return fail(fmt::format("impossible de verrouiller {} : {}", file, lock.fd.error().text()));
    // The holder wrote its port into the lock file; if that cannot be read, the message leaves the
    // port out.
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

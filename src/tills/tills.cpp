/*
 * Ties the two roles of a till into the launcher and carries out the commands that pair and remove
 * tills. On the main till, openGate opens the TLS door and hands the front server callbacks that
 * ask it; on a secondary till, startSecondary opens a tunnel to the main till and puts it in the
 * worker pool. A new code and a removal are asked of the running launcher over its own web port,
 * while pairing talks to the main till directly. The commands return 0 on success and 1 otherwise,
 * with the reason on standard error.
 */
#include "tills/tills.hpp"

#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"
#include "sys/posix_extra.hpp"
#include "tills/address.hpp"
#include "tills/gate.hpp"
#include "tills/tunnel.hpp"
#include "web/client.hpp"
#include "web/dispatch.hpp"
#include "web/pool.hpp"
#include "web/server.hpp"

namespace bureau::tills {

namespace asio = boost::asio;
using asio::awaitable;

std::string identityFile(const config& c) { return sys::join(c.secretDir(), "caisse.pem"); }
std::string tillsFile(const config& c) { return sys::join(c.secretDir(), "caisses.txt"); }
std::string mainFile(const config& c) { return sys::join(c.secretDir(), "principale.txt"); }

// Failing to load the identity or to open the port is logged and does not stop the start-up:
// `door` stays null, and the code below allows for that. The list is read here for
// `pairedAtStart`, which stands in for the gate's own answer when there is no gate.
void openGate(launcher& l) {
  const config& c = l.c;
  auto listed = readTills(tillsFile(c));
  l.tills->pairedAtStart = listed && !listed->empty();
  auto id = loadOrMakeIdentity(identityFile(c));
  if (id) {
    auto g = gate::open(l.io, std::move(*id), tillsFile(c), tillsPort(c.portWeb), c.portWeb);
    if (g) l.tills->door = std::move(*g);
    else logf("Caisses : port des caisses fermé : {}", g.error().text());
  } else {
    logf("Caisses : port des caisses fermé : {}", id.error().text());
  }
  // The callbacks keep this bare pointer, so what `l.tills` owns must outlive the front server and
  // every callback set here.
  auto* link = l.tills.get();
  const bool open = c.reseauOuvert;
  // The first callback turns a loopback client into the till it stands for. The second answers
  // true when plain HTTP is to be closed to the network: RESEAU_OUVERT makes it false, otherwise
  // it asks the gate at each call, so the first pairing closes HTTP without a restart.
  l.srv->setGate({[link](const web::tcp::endpoint& peer) -> std::optional<web::tcp::endpoint> {
                    if (link->door == nullptr) return std::nullopt;
                    return link->door->relayedPeer(peer);
                  },
                  [link, open] {
                    if (open) return false;
                    return link->door != nullptr ? link->door->anyPaired() : link->pairedAtStart;
                  }});
  // The two callbacks below use `door` without a test, so they may only be set once it is known to
  // exist.
  if (link->door == nullptr) return;
  l.front->newTill = [link] { return link->door->openPairing(); };
  l.front->retireTill = [link](const std::string& name) { return link->door->retire(name); };
  asio::co_spawn(l.io, link->door->serve(), asio::detached);
  logf("Caisses : port des caisses {} ouvert (TLS 1.3, clés appairées){}", link->door->port(),
       open ? " ; HTTP ouvert au réseau (RESEAU_OUVERT=1)"
            : (l.tills->pairedAtStart ? " ; HTTP fermé au réseau" : " ; HTTP ouvert au réseau jusqu'au premier appairage"));
}

// Either pointer may be null: a till that has no tunnel, or whose gate did not open, passes
// through here as well.
void close(link& t) {
  if (t.door) t.door->close();
  if (t.toMain) t.toMain->close();
}

// An unreadable address, identity or tunnel ends the start with its error. A main till that does
// not answer is no error: the last loop waits while the state is unknown, 50 times 100 ms, so
// about 5 s at most, and the start then succeeds whatever the state.
awaitable<status> startSecondary(launcher& l) {
  const config& c = l.c;
  auto main = parseMainAddress(c.principale);
  if (!main) co_return fail(main.error());
  auto id = loadOrMakeIdentity(identityFile(c));
  if (!id) co_return fail(id.error());
  auto tn = tunnel::open(l.io, std::move(*id), *main, mainFile(c));
  if (!tn) co_return fail(tn.error());
  l.tills->toMain = *tn;
  // The tunnel's local port joins the pool as a worker, so requests for the shop go to the main
  // till through it. The list of workers is shared, hence the lock around the addition.
  auto w = std::make_shared<web::worker>((*tn)->port(), l.jeton);
  {
    std::lock_guard lock(l.pool->workersMu);
    l.pool->workers.push_back(w);
  }
  // A weak pointer, so that the message callback does not keep the tunnel alive; once the tunnel
  // is gone, the message is the one for an unknown state.
  std::weak_ptr<tunnel> weak = *tn;
  l.front->downMessage = [weak]() -> std::string_view {
    auto t = weak.lock();
    return stateMessage(t != nullptr ? t->state() : mainState::unknown);
  };
  asio::co_spawn(l.io, (*tn)->serve(), asio::detached);
  // Only `reachable` marks the worker alive; every other state, unknown included, marks it down.
  asio::co_spawn(l.io, (*tn)->watch(l.stopping, [w](mainState s) { w->alive.store(s == mainState::reachable); }),
                 asio::detached);
  logf("Caisse secondaire : caisse principale {}:{} (caisses sur le port {})", main->host, main->web, main->tls());
  // The first page shows the shop when the main till answers at once.
  for (int i = 0; i < 50 && (*tn)->state() == mainState::unknown; ++i) co_await sleepFor(std::chrono::milliseconds(100));
  co_return status{};
}

namespace {

// Local time of this computer. Zero, which a paired till holds before its first contact, reads
// "jamais". tm_year counts from 1900 and tm_mon from 0: March 2024 is held as 124 and 2.
std::string dateText(std::int64_t seconds) {
  if (seconds <= 0) return "jamais";
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// One call to the running launcher's own routes, authorised by the stop token.
result<web::clientAnswer> askRunning(const config& c, std::string_view target,
                                     std::vector<std::pair<std::string, std::string>> headers) {
  // A token file that cannot be read does not stop the call: it goes out with an empty X-Jeton,
  // and the answer's status tells the caller how it went.
  auto file = sys::readFile(c.stopTokenFile());
  headers.emplace_back("X-Jeton", std::string(file ? trimSpace(*file) : std::string_view()));
  // The command has no loop of its own running, so it makes one for this call. `run` returns once
  // the fetch has ended, which means `get` finds its result ready.
  asio::io_context io;
  auto answer = asio::co_spawn(io, web::fetch(c.portWeb, "POST", target, headers, std::chrono::seconds(10), 4096),
                               asio::use_future);
  io.run();
  return answer.get();
}

}  // namespace

// Gives an empty text when there is neither tunnel nor gate. The gate's list is a copy taken at
// one moment, so a till removed meanwhile does not disturb the loop.
std::string reportLines(launcher& l) {
  std::string r;
  if (l.tills->toMain) {
    const auto& t = *l.tills->toMain;
    r += fmt::format("Caisse princ. : {} — {}\n", l.c.principale,
                     t.state() == mainState::reachable ? std::string_view("jointe") : stateMessage(t.state()));
  }
  if (l.tills->door) {
    const auto list = l.tills->door->tills();
    if (list.empty()) r += "Caisses       : aucune caisse appairée\n";
    for (const auto& t : list)
      r += fmt::format("Caisse        : {} — adresse {} — dernier contact {}\n", t.name,
                       t.address.empty() ? "inconnue" : t.address, dateText(t.lastContact));
  }
  return r;
}

int newTillCommand(const config& c) {
  if (!c.principale.empty()) {
    sys::writeAll(2, "POS Tavelo : cette caisse est une caisse secondaire (CAISSE_PRINCIPALE) : lancez "
                     "--nouvelle-caisse sur la caisse principale.\n");
    return 1;
  }
  // The code lives only in the memory of the launcher's pairing window, so this process cannot
  // make a valid one itself; without a launcher that answers 200, the command fails.
  auto answer = askRunning(c, "/__bureau/nouvelle-caisse", {});
  if (!answer || answer->status != 200) {
    sys::writeAll(2, "POS Tavelo : la caisse principale doit être lancée, en mode réseau (RESEAU=1), pour ouvrir un "
                     "code d'appairage.\n");
    return 1;
  }
  sys::writeAll(1, answer->body);
  return 0;
}

int pairCommand(const config& c) {
  if (c.principale.empty()) {
    sys::writeAll(2, "POS Tavelo : écrivez d'abord CAISSE_PRINCIPALE=adresse de la caisse principale dans "
                     "pos-tavelo.ini, puis relancez --appairer.\n");
    return 1;
  }
  auto main = parseMainAddress(c.principale);
  if (!main) {
    sys::writeAll(2, "POS Tavelo : " + main.error().text() + "\n");
    return 1;
  }
  auto id = loadOrMakeIdentity(identityFile(c));
  if (!id) {
    sys::writeAll(2, "POS Tavelo : " + id.error().text() + "\n");
    return 1;
  }
  sys::writeAll(2, "Code affiché par la caisse principale (pos-tavelo --nouvelle-caisse) : ");
  std::string code;
  std::getline(std::cin, code);
  // Checked before anything is sent, so a slip in length costs none of the code's three attempts.
  // "k7qm 4xpd 9tra" passes, as blanks and dashes are not counted; an end of input gives an empty
  // code and stops here too.
  if (normaliseCode(code).size() != 12) {
    sys::writeAll(2, "\nPOS Tavelo : ce code n'a pas la forme XXXX-XXXX-XXXX : rien n'est appairé.\n");
    return 1;
  }
  asio::io_context io;
  // The computer's name, made to fit by tillName, is only what this till proposes; the name logged
  // and shown below is the one the pairing gives back.
  auto paired = asio::co_spawn(io, pairWithMain(io, *id, *main, code, tillName(sys::hostName()), mainFile(c)),
                               asio::use_future);
  io.run();
  auto name = paired.get();
  if (!name) {
    logf("Appairage impossible avec la caisse principale {} : {}", c.principale, name.error().text());
    sys::writeAll(2, "\nPOS Tavelo : appairage impossible : " + name.error().text() + "\n");
    return 1;
  }
  logf("Caisse appairée à la caisse principale {} sous le nom {}", c.principale, *name);
  sys::writeAll(1, fmt::format("Caisse appairée à la caisse principale {} sous le nom « {} ».\n", c.principale, *name));
  return 0;
}

int retireCommand(const config& c, const std::string& name) {
  // 200 and 404 are the launcher's own verdicts, and the file is then left to it: a running gate
  // keeps its list in memory, which an edit of the file from here would not change.
  auto answer = askRunning(c, "/__bureau/retirer-caisse", {{"X-Caisse", name}});
  bool removed = false;
  if (answer && answer->status == 200) {
    removed = true;
  } else if (answer && answer->status == 404) {
    removed = false;
  } else {
    // No launcher to ask: the list is changed in place (the launcher reads it at its start).
    auto list = readTills(tillsFile(c));
    if (!list) {
      sys::writeAll(2, "POS Tavelo : " + list.error().text() + "\n");
      return 1;
    }
    const auto before = list->size();
    // Every entry of that name goes. The change in size tells whether there was one, and the file
    // is rewritten only in that case.
    std::erase_if(*list, [&](const pairedTill& t) { return t.name == name; });
    removed = list->size() != before;
    if (removed) {
      if (auto saved = writeTills(tillsFile(c), *list); !saved) {
        sys::writeAll(2, "POS Tavelo : " + saved.error().text() + "\n");
        return 1;
      }
      logf("Caisse retirée : {}", name);
    }
  }
  if (!removed) {
    sys::writeAll(2, fmt::format("POS Tavelo : aucune caisse appairée ne s'appelle « {} » (voir le rapport de "
                                 "diagnostic).\n", name));
    return 1;
  }
  sys::writeAll(1, fmt::format("Caisse « {} » retirée : sa clé est refusée dès maintenant.\n", name));
  return 0;
}

}  // namespace bureau::tills

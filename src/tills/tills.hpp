// The shop's other tills, as the start-up, the commands and the report see them.
//
// On the main till in network mode, `openGate` opens the tills' TLS port (tills/gate.hpp) and
// ties it to the front server: relayed tills are served as themselves, and once a till is paired
// the network's plain HTTP is closed unless RESEAU_OUVERT=1. On a secondary till
// (CAISSE_PRINCIPALE), `startSecondary` takes the place of the database and the PHP workers: the
// pool's one worker is the way to the main till (tills/tunnel.hpp), alive while the main till
// answers, and the dispatcher's waiting page says why when it does not.
//
// The record is the launcher's `tills`, made by `equip`; `door` and `toMain` are set by the
// start-up before the front server serves and never change after. Commands (--nouvelle-caisse,
// --appairer, --retirer-caisse) run in a process of their own and end.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/launcher.hpp"

namespace bureau::tills {

class gate;
class tunnel;

struct link {
  std::shared_ptr<gate> door;      // main till in network mode; none otherwise or when it could not open
  std::shared_ptr<tunnel> toMain;  // secondary till
  bool pairedAtStart = false;      // main till: some till was paired when it started
};

// donnees/secret/caisse.pem, caisses.txt, principale.txt
std::string identityFile(const config& c);
std::string tillsFile(const config& c);
std::string mainFile(const config& c);

// Main till, after the front server is made and before it serves. A failure is logged and the
// launcher goes on without the tills' port.
void openGate(launcher& l);

// The shutdown's first step: the tills' port and the way to the main till take no new connection.
void close(link& t);

// Secondary till: in place of the database and the workers.
boost::asio::awaitable<status> startSecondary(launcher& l);

// The report's lines about the tills ("Caisses      : …"), empty when there is nothing to say.
std::string reportLines(launcher& l);

// The commands; each returns the process's exit status.
int newTillCommand(const config& c);
int pairCommand(const config& c);
int retireCommand(const config& c, const std::string& name);

}  // namespace bureau::tills

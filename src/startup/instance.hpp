// Talking to another launcher on the same web port: the single-instance test and the stop
// client (--arreter). Both only ever reach 127.0.0.1. And the hold of one installation folder by one
// launcher: the start-up task takes it once, after the single-instance test, before anything of
// the folder's database is touched; it lasts until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"

namespace bureau {

// Whether a launcher answers on `port`: its health route's body begins with "POS Tavelo Bureau"
// (the status is not examined). Any failure, or 1.5 s without an answer, gives false.
boost::asio::awaitable<bool> running(tcpPort port);

// How long the stop client waits for the launcher to end once it has accepted the stop: its
// shutdown makes a backup and copies it to the media, each bounded by two minutes. Tests shorten
// it through the code.
struct stopWait {
  std::chrono::milliseconds limit = std::chrono::minutes(6);
  std::chrono::milliseconds look = std::chrono::milliseconds(50);
};

struct stopOutcome {
  int status = 0;       // 0: the launcher of the folder has ended, or none was running; 1: not
  std::string message;  // empty for 0; otherwise a French line for the user
};

// Sends the stop request with the token of arret.jeton to the launcher on the web port (answer
// within 5 seconds), then waits until the launcher holding the installation folder has ended
// (its folder lock is free), within `t.limit`. No launcher on the port and none holding the
// folder: status 0 at once. A refused request, a folder held by a launcher that does not answer
// on the port, or a launcher still there after the limit: status 1 and a line that says so.
boost::asio::awaitable<stopOutcome> stopAndWait(const config& c, stopWait t = {});

// Takes the installation folder for this launcher: an exclusive lock on donnees/lanceur.verrou,
// held for the process's life, which then holds the web port in decimal. Then removes the client
// option files that an earlier launcher of the folder left behind. Error (a text for the user):
// another launcher holds the folder, on another web port since the single-instance test let this
// one through.
status holdFolder(const config& c);

// At the end of the process: removes the client option files left by clients that were still
// running, when this launcher holds the folder (otherwise they are another launcher's).
void leaveFolder(const config& c);

}  // namespace bureau

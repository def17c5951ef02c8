// Talking to another launcher on the same web port: the single-instance test and the stop
// request client. Both only ever reach 127.0.0.1. And the hold of one installation folder by one
// launcher: the start-up task takes it once, after the single-instance test, before anything of
// the folder's database is touched; it lasts until the process ends.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"

namespace bureau {

// Whether a launcher answers on `port`: its health route's body begins with "POS Tavelo Bureau"
// (the status is not examined). Any failure, or 1.5 s without an answer, gives false.
boost::asio::awaitable<bool> running(tcpPort port);

// Sends the stop request with the token of arret.jeton to the launcher on the web port, within
// 5 seconds. Prints, logs and examines nothing: a failure is ignored.
boost::asio::awaitable<void> stopRequest(const config& c);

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

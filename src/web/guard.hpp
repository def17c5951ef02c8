// The router that every PHP worker runs in front of the application's own (routeur.php): a worker
// listens on a loopback port that any program of the computer, and any web page that rebinds a
// name of its own to 127.0.0.1, can reach without going through the front server. The launcher's
// reverse proxy sends every request with the launcher token (X-Bureau-Jeton), which the worker
// also has in its environment (POS_BUREAU_JETON). A request without it, or with another value
// (compared in constant time), is answered 403 "refusé" before any code of the application runs
// and before any static file is served.
//
// The check has to come before the application's router: PHP's built-in server runs the router
// script for every request and runs no auto_prepend_file before it. A request that passes hands
// over to routeur.php as if PHP had started it: its return value (false serves the static file),
// its own __DIR__, $_SERVER (SCRIPT_FILENAME names routeur.php again) and a global scope without
// a variable of ours. An auto_prepend_file of the application's php.ini runs as before (PHP runs
// it for the PHP files the router leaves to the server, never for the router itself).
//
// Written by the pool's start (donnees/routeur-bureau.php); read by every worker process.
#pragma once

#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"

namespace bureau::web {

// donnees/routeur-bureau.php: the router script named on every worker's command line.
std::string guardRouterPath(const config& c);

// The script's text, handing over to `appRouter` (the application's routeur.php).
std::string guardRouterText(std::string_view appRouter);

// Writes the script for this installation (atomically, 0600).
status writeGuardRouter(const config& c);

}  // namespace bureau::web

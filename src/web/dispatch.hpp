// The front dispatcher ("Répartiteur"): the one handler of the front server. It answers the
// internal routes under "/__bureau/", shows the waiting page while the system is not ready or no
// worker is alive, and forwards everything else to the least busy live worker.
// Called concurrently by every connection of the front server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"
#include "web/server.hpp"

namespace bureau {

boost::asio::awaitable<void> ServeHTTP(launcher& l, web::exchange& ex);

// "POS Tavelo Bureau dev pret=true inactif=12s"
std::string healthLine(const launcher& l);

}  // namespace bureau

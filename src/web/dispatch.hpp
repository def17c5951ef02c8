// The front dispatcher ("Répartiteur"): the one handler of the front server. It answers the
// internal routes under "/__bureau/", shows the waiting page while the system is not ready or no
// worker is alive, and forwards everything else to the least busy live worker.
// Called concurrently by every connection of the front server. The status recorded for a
// forwarded request is the first final status the exchange wrote (0 when none was written).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/launcher.hpp"
#include "web/server.hpp"

namespace bureau {

boost::asio::awaitable<void> ServeHTTP(launcher& l, web::exchange& ex);

// "POS Tavelo Bureau dev pret=true inactif=12s"
std::string healthLine(const launcher& l);

// The least busy live worker (ties go to the earliest in the list), or none. Lock-free.
worker* leastBusy(const std::vector<std::shared_ptr<worker>>& workers);

// Records one forwarded request: the request line in `recent` (the 60 latest), and in the log for
// the first 40 requests and for every answer of 500 or more, or without a status (0).
void note(launcher& l, std::string_view client, std::string_view method, std::string_view path, std::int64_t code,
          std::int64_t port, std::chrono::nanoseconds took);

}  // namespace bureau

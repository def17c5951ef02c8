// The front dispatcher ("Répartiteur"): the one handler of the front server. It answers the
// internal routes under "/__bureau/", shows the waiting page while the system is not ready or no
// worker is alive, and forwards everything else to the least busy live worker. A page asked for
// while the system starts is held until it is ready, for up to one refresh of the waiting page.
// Called concurrently by every connection of the front server. The status recorded for a
// forwarded request is the first final status the exchange wrote (0 when none was written).
//
// Its state is the `dispatcher` record, reached as the launcher's `front`: the request log, which
// the connections write (`note`) and the diagnostic report reads, the report's builder, and the
// media listing that callers of the media route share.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.hpp"
#include "core/launcher.hpp"
#include "web/medialisting.hpp"
#include "web/pool.hpp"
#include "web/server.hpp"
#include "web/waitpage.hpp"

namespace bureau::web {

// One forwarded request as `note` keeps it. Its line is written only when it is read: the
// request path pays for copying a few fields into strings whose room is reused.
struct requestRecord {
  std::time_t at = 0;
  std::string client, method, path;
  std::int64_t code = 0;
  tcpPort port = 0;
  std::int64_t ms = 0;
};

struct dispatcher {
  static constexpr std::size_t recentCount = 60;
  std::atomic<std::int64_t> nReq{0};  // requests forwarded to workers since start
  std::mutex mu;                      // guards `recent` and `recentNext` only, for a few statements
  std::array<requestRecord, recentCount> recent;  // the latest requests, a ring
  std::uint64_t recentNext = 0;                   // requests recorded in `recent` so far
  // The latest request lines, oldest first: "12:00:01 127.0.0.1 GET /x → 200 (PHP 18800, 3 ms)".
  // Takes `mu`.
  std::vector<std::string> recentLines();
  // The diagnostic report, built afresh for "/__bureau/diagnostic". The report reads every
  // subsystem, this one among them, so it sits above the dispatcher: the start-up hands the
  // builder down here before the front server serves. Any task; never fails.
  std::function<std::string()> report;
  // One listing at a time, shared by the callers that come while it runs.
  mediaListing media;
  // Raised by the start-up once it has set the launcher's `ready` (and never lowered: the
  // shutdown clears only `ready`). A page asked for while the system starts waits for it up to
  // `holdLimit`, the waiting page's own refresh period, and is then served by the application:
  // a window sees the shop as soon as it is ready, not at the page's next reload. Tests shorten
  // the hold.
  event readied;
  std::chrono::milliseconds holdLimit = waitRefresh;
};

// Tells the requests held while the system starts that it is ready (`ready` is set already).
void announceReady(launcher& l);

boost::asio::awaitable<void> ServeHTTP(launcher& l, web::exchange& ex);

// "POS Tavelo Bureau dev pret=true inactif=12s"
std::string healthLine(const launcher& l);

// The least busy live worker (ties go to the earliest in the list), `besides` left out, or none;
// a worker that refused a connection a moment ago (`worker::refusing`) only when no other is alive.
// Lock-free. Shared: a request holds its worker for as long as it is forwarded.
std::shared_ptr<worker> leastBusy(const std::vector<std::shared_ptr<worker>>& workers, const worker* besides = nullptr);

// Records one forwarded request: in `recent` (the 60 latest), and its line in the log for
// the first 40 requests and for every answer of 500 or more, or without a status (0); those go
// through the brake on floods (logSimilar), by method (its known spellings) and status; the path
// is shortened to 200 bytes.
void note(launcher& l, std::string_view client, std::string_view method, std::string_view path, std::int64_t code,
          tcpPort port, std::chrono::nanoseconds took);

}  // namespace bureau::web

// The start-up self-check of the whole chain, and its result as the report shows it.
//
// The start-up task spawns `selfCheck` once, in a task of its own, right after the launcher
// declared itself ready. It tries the chain the way a window would: the application's database
// account, that app/.env holds no secret, that every worker runs, the home page fetched through
// the launcher's own front server (so its requests are counted, listed and are signs of life)
// and the page's first stylesheet, then the free space of the data folder's disk. It logs one
// line per check, stores the lines in `check`, writes the report to
// donnees/journaux/diagnostic.txt (mode 0600, replaced in one step) and hands a warning to
// `alert` when a check failed. It repairs nothing. A launcher stopped while it runs simply
// abandons it.
//
// Its line list is private to its task; its only shared write is `check`, under `mu`. It reads
// the secrets record (read-only once the workers run), the settings, and the workers' atomic
// `alive` flags (the list copied under the pool's `workersMu`).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"

namespace bureau {

// The self-check's result, reached as the launcher's `diag`: written once by the self-check task,
// read by the diagnostic report, both under `mu` for a few statements.
struct diagnostic {
  std::mutex mu;
  std::string check;  // under mu: empty until the check has run, then its lines joined with "\n"
};

// The most of the home page that is read.
inline constexpr std::size_t pageLimit = 4 * 1024 * 1024;

// The limit of each fetch; tests shorten it.
struct selfCheckTimings {
  std::chrono::milliseconds fetchLimit{90'000};
};

// The outcome of the checks: the marked lines in check order, then the summary when all passed.
struct checkOutcome {
  std::vector<std::string> lines;
  bool ok = true;
};

// The last n bytes of `text`, or all of it when it is not longer.
std::string tail(std::string_view text, std::size_t n);

// The detail of a refused database account: the client's output, a space and the error, cut to
// their last 300 bytes and trimmed.
std::string dbRefusal(std::string_view out, std::string_view err);

// Runs the checks in order and logs each marked line ("Contrôle : ..."); stores nothing.
boost::asio::awaitable<checkOutcome> checkChain(launcher& l, selfCheckTimings t = {});

// The warning for a failed outcome: one bullet per failed line, the report's path and the
// diagnostic route's address.
std::string warningText(const launcher& l, const checkOutcome& o);

// The whole self-check: the checks, `check`, diagnostic.txt and the warning.
boost::asio::awaitable<void> selfCheck(launcher& l, selfCheckTimings t = {});

}  // namespace bureau

// The start-up self-check of the whole chain, and its result as the report shows it.
// Not built yet: `selfCheck` checks nothing and leaves `check` empty (the report: "en cours").
#pragma once

#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"

namespace bureau {

// The self-check's result, reached as the launcher's `diag`: written by the self-check task,
// read by the diagnostic report, both under `mu` for a few statements.
struct diagnostic {
  std::mutex mu;
  std::string check;  // under mu: empty until the check has run
};

boost::asio::awaitable<void> selfCheck(launcher& l);

}  // namespace bureau

// The liveness probe of one server process of the launcher's own: a server whose process runs but
// no longer greets new connections (stopped, or stuck) is killed, so that its exit watcher hands
// it to the restart procedure. Started by spawnDB once the server answers, one per process; it
// ends with that process, or at its next look once the shutdown has begun.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/event.hpp"
#include "core/launcher.hpp"
#include "db/timings.hpp"
#include "sys/process.hpp"

namespace bureau {

// `ended` is raised when `proc` has ended. Runs on a strand of its own (it makes one). Writes the
// database record's `dbSilentSince`; kills `proc` and nothing else.
boost::asio::awaitable<void> probeDB(launcher& l, std::shared_ptr<sys::child> proc, std::shared_ptr<event> ended,
                                     dbTimings t);

}  // namespace bureau

/*
 * Samples the launcher's idle time at a fixed period and stops the launcher when it has been idle
 * too long. watchdog runs watchLoop on a strand of its own; each turn gathers the clock, the idle
 * time and the requests in progress, passes them to watchRules::check, and carries out the
 * decision it returns.
 */
#include "web/watchdog.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"
#include "web/heartbeat.hpp"
#include "web/pool.hpp"
#include "window/window.hpp"

namespace bureau::web {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A longer gap between two checks means the computer was paused.
constexpr std::chrono::seconds pauseGap{60};

// Whole seconds, halves away from zero.
std::chrono::seconds roundSeconds(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const nanoseconds half = milliseconds(500);
  // The cast truncates toward zero, so the half is added first: 90.5 s gives 91, 90.4 s gives 90.
  return duration_cast<seconds>(d.count() < 0 ? d - half : d + half);
}

}  // namespace

watchRules::decision watchRules::check(clock::time_point now, std::chrono::nanoseconds idle, std::int64_t inFlight,
                                       const std::function<bool()>& windowHeld) {
  decision d;
  auto gap = now - previous_;
  previous_ = now;
  if (gap > pauseGap) {
    d.line = fmt::format("Reprise après une pause de {} (mise en veille du PC ?) : délai de grâce",
                         formatDuration(roundSeconds(gap)));
    d.beat = true;
    // The caller read idle before the beat asked for here, so the old value could still stop the
    // system in this same check.
    idle = std::chrono::nanoseconds(0);
  }
  if (idle > inactif_) {
    // held_ stays as it is, so a request during a held episode does not cause a second log line.
    if (inFlight > 0) return d;
    if (windowHeld()) {
      if (!held_)
        d.line = fmt::format(
            "Aucun signe de vie depuis {}, mais la fenêtre POS Tavelo est toujours ouverte : serveurs maintenus",
            formatDuration(inactif_));
      held_ = true;
      return d;
    }
    d.stop = true;
    return d;
  }
  // Idle time back within the limit ends the episode; the next one is logged again.
  held_ = false;
  return d;
}

std::string watchRules::stopReason() const { return "plus aucune fenêtre ouverte depuis " + formatDuration(inactif_); }

namespace {

// The loop proper, on a strand where the done signal also lands: the wait ends at once then.
awaitable<void> watchLoop(launcher& l, std::chrono::seconds inactif, watchdogTimings t) {
  cutShort wait(co_await asio::this_coro::executor, l.done);

  beat(l);
  watchRules rules(inactif, t.calendar());
  std::string browser;
  {
    std::lock_guard lock(l.win->mu);
    // Copied once under the lock; the loop does not see a later change of browser.
    browser = l.win->browser;
  }
  const std::string profile = profileDir(l.c);
  // With no browser recorded, nothing can hold the servers up past the time-out.
  auto windowHeld = [&] { return !browser.empty() && profileInUse(profile); };

  for (;;) {
    if (co_await wait.pause(t.period)) co_return;
    auto d = rules.check(t.calendar(), l.idle(), inFlight(*l.pool), windowHeld);
    if (!d.line.empty()) logLine(d.line);
    if (d.beat) beat(l);
    if (d.stop) {
      co_await l.stop(rules.stopReason());
      co_return;
    }
  }
}

}  // namespace

awaitable<void> watchdog(launcher& l, std::chrono::seconds inactif, watchdogTimings t) {
  // The loop keeps l by reference, so the launcher must outlive it; t is moved into the loop's own
  // frame.
  co_await asio::co_spawn(asio::make_strand(l.io), watchLoop(l, inactif, std::move(t)), asio::use_awaitable);
}

}  // namespace bureau::web

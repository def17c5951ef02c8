// The idle watchdog: stops the system once no window is left. It runs only when this start opened
// a dedicated browser window, as one task on its own strand, from "Prêt" until `done`.
//
// Every 10 seconds it compares the idle time (since the last sign of life) with the idle time-out.
// Past the time-out, with no request in progress and the window's browser no longer holding its
// profile, it runs the shutdown sequence ("Arrêt (plus aucune fenêtre ouverte depuis 3m0s)"). A
// request in progress postpones the decision to the next check; a browser that still holds the
// profile keeps the servers up (one log line per such episode). A gap of more than 60 seconds on
// the calendar clock between two checks is a pause of the computer (suspend): it is logged and
// counts as a sign of life, so the window gets a full time-out to beat again.
//
// `watchRules` is one check without the waiting and the reading, kept apart so that the
// decisions can be tried on any clock; `watchdog` is the loop around it. The loop reads the idle
// time and the workers' `busy` counts without a lock, and the window's browser under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"

namespace bureau::web {

class watchRules {
public:
  using clock = std::chrono::system_clock;

  // What one check decided: a line for the log (empty: none), a sign of life to record, a stop.
  struct decision {
    std::string line;
    bool beat = false;
    bool stop = false;
  };

  watchRules(std::chrono::seconds inactif, clock::time_point start) : inactif_(inactif), previous_(start) {}

  // One check at calendar time `now`. `idle` is the idle time read before the check, `inFlight`
  // the requests in progress; `windowHeld` is asked only when the time-out has passed and nothing
  // is in progress: whether the window's browser still holds its profile.
  decision check(clock::time_point now, std::chrono::nanoseconds idle, std::int64_t inFlight,
                 const std::function<bool()>& windowHeld);

  // True while the time-out has passed but the window's browser holds its profile.
  bool held() const { return held_; }
  // The shutdown's reason: "plus aucune fenêtre ouverte depuis 3m0s".
  std::string stopReason() const;

private:
  std::chrono::seconds inactif_;
  clock::time_point previous_;
  bool held_ = false;
};

// The loop's waits and clock; tests shorten the period and move the calendar.
struct watchdogTimings {
  std::chrono::milliseconds period{10'000};
  std::function<watchRules::clock::time_point()> calendar = [] { return watchRules::clock::now(); };
};

// Runs until it stops the system (the shutdown runs in this task) or `done` is raised.
boost::asio::awaitable<void> watchdog(launcher& l, std::chrono::seconds inactif, watchdogTimings t = {});

}  // namespace bureau::web

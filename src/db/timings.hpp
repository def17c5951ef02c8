// The waits and limits of the database server's start, supervision and stop.
//
// The launcher always runs with the defaults below. Tests shorten them by passing another value
// to the entry points of db.hpp: nothing outside the code (no setting, no environment variable)
// can change them. A plain value, copied into every task that uses it.
#pragma once

#include <array>
#include <chrono>

namespace bureau {

struct dbTimings {
  // Readiness wait of a started server: the deadline, and the pauses between two probes, from
  // the first (a server that answers at once is seen at once) growing with the wait to the
  // longest (core/readiness.hpp).
  std::chrono::milliseconds readyLimit = std::chrono::seconds(90);
  std::chrono::milliseconds readyPollFirst = std::chrono::milliseconds(5);
  std::chrono::milliseconds readyPoll = std::chrono::milliseconds(300);
  // One delay per restart attempt, slept before the attempt.
  std::array<std::chrono::milliseconds, 7> restartDelays = {
      std::chrono::seconds(1),  std::chrono::seconds(3),  std::chrono::seconds(5), std::chrono::seconds(10),
      std::chrono::seconds(20), std::chrono::seconds(30), std::chrono::seconds(60)};
  // Period of the port probe of a server reused at launch.
  std::chrono::milliseconds watchPeriod = std::chrono::seconds(3);
  // The stop waits at most `stopPauses` pauses of `stopPause` for the port to close.
  std::chrono::milliseconds stopPause = std::chrono::milliseconds(500);
  // Every run of the client or the admin tool is killed after this: a program that accepts
  // connections on the database port without ever greeting would hold it for ever.
  std::chrono::milliseconds clientLimit = std::chrono::seconds(30);
  // The database creation program takes seconds; one that hangs is killed after this.
  std::chrono::milliseconds installLimit = std::chrono::minutes(10);
  // mariadb-upgrade checks every table: seconds for a shop's database, minutes for a large one.
  // The backup made just before it has the same bound.
  std::chrono::milliseconds upgradeLimit = std::chrono::minutes(15);
  // Liveness probe of the launcher's own server: every `probePeriod` a new connection must
  // receive the server's greeting within `greetLimit`; a server that has not greeted for
  // `hangLimit` is killed, and the restart procedure brings it back.
  std::chrono::milliseconds probePeriod = std::chrono::seconds(15);
  std::chrono::milliseconds greetLimit = std::chrono::seconds(5);
  std::chrono::milliseconds hangLimit = std::chrono::seconds(60);
};

// Successful automatic restarts allowed per launch.
inline constexpr int maxDBRestarts = 20;
// Consecutive failed probes after which a reused server is replaced.
inline constexpr int maxWatchFailures = 2;
// Pauses of the stop wait.
inline constexpr int stopPauses = 60;
}  // namespace bureau

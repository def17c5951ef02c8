// The journal of the shop's database (db/journal.hpp) copied to every opted-in medium while the
// shop works, a few seconds behind: on a medium that holds a backup of this journal, the files
// that follow the oldest such backup go to "<POS Tavelo>/journal-<identity>/" as they grow. What
// lies there is always usable by a restore: each copy is made of whole events, written under a
// temporary name, flushed, then renamed over the file's name, in the order of the files; the
// files that no backup of the medium needs any more are removed ("the medium's rotation").
//
// One task per launch (journalCopyWhileRunning), spawned by the start-up once the shop is ready;
// it looks every second and ends when the shutdown begins. Each round on a medium runs on a thread
// of its own: a medium that hangs holds that thread only, never the shop, the other media or the
// stop (it is told once, and given no other round until it comes back). A medium that is full,
// read-only or gone is told once per episode, and said when it works again. The state of each
// medium, for the report, is kept here under a lock (journalCopies); any thread may read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/launcher.hpp"

namespace bureau {

struct journalCopyTimings {
  std::chrono::milliseconds look = std::chrono::seconds(1);
  // A round that has not ended after this is a medium that hangs.
  std::chrono::milliseconds hang = std::chrono::minutes(2);
  // The message that says the shop has no copy off this computer comes again after this.
  std::chrono::milliseconds noMediumEvery = std::chrono::hours(24);
  // Counted at each look when set: tests wait on it to know that the task looked.
  std::atomic<int>* looks = nullptr;
};

// What one medium holds of the journal, as the last round saw it.
struct journalCopy {
  std::string folder;          // the opted-in folder
  std::int64_t newest = 0;     // server time of the newest transaction on it; 0: none
  std::int64_t tillNewest = 0; // server time of the newest transaction on the till at that round
  std::int64_t at = 0;         // when that round ended (seconds since the epoch)
  std::string problem;         // empty, or why the last round failed (in French)
  bool waiting = false;        // no backup of this journal on it yet: nothing to follow
  bool hanging = false;        // a round has not ended within the bound
  int rounds = 0;              // rounds ended on it since the launch
};
std::vector<journalCopy> journalCopies();

// One round on `folder`, on the calling thread: copies what has grown, removes what no backup
// needs. Error: the medium's, in French. Blocking: for the copy's thread, the shutdown's last
// round and tests.
status copyJournalInto(const config& c, const std::string& folder);

// Removes from `folder` (an opted-in folder) the journal files and folders that no backup in it
// needs: for each identity, those before the oldest backup's file. Errors are ignored.
void journalRotation(const std::string& folder);

boost::asio::awaitable<void> journalCopyWhileRunning(launcher& l, journalCopyTimings t = {});

// The server time of the newest transaction of the till's own journal; 0 when none.
std::int64_t tillNewest(const config& c);

// How far a medium may lag behind the till while the shop writes before the report's state names it.
inline constexpr std::int64_t lateAfterSeconds = 5 * 60;

// The report's lines on the journal's copies, for its "Sauvegardes" block: one per opted-in medium
// (the newest transaction on it and how far behind the till it is), or, with none, what to do to
// have a copy off this computer.
std::string journalSection(const config& c);
// What is wrong with the copies now, for the report's "État" line: a medium more than
// lateAfterSeconds behind, one that hangs, one the copy cannot write.
std::vector<std::string> journalProblems(const config& c);

// The shutdown's last round on every opted-in medium, once the server has stopped (what the
// server wrote last goes too), within `limit`.
boost::asio::awaitable<void> journalCatchUp(const config& c, std::chrono::milliseconds limit);

}  // namespace bureau

// The brake on floods of similar log lines. During an outage every refused request would write
// its line, twenty a second for as long as it lasts: the log would grow without bound and bury
// the lines that matter. Lines are grouped by kind (for a request: its method, path and status):
// of each kind, the first `perWindow` of a window are written, the others only counted; when
// the window ends, one line sums them up. A kind still flooding in the next window writes only
// that summary line, once per window, until a window passes with no more than `perWindow` lines.
//
// Counts only: the callers keep counting every request wherever they count them (the report's
// figures include every one). Any thread: one lock, held for a few statements. The clock is
// passed in by the caller, so that tests drive windows without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bureau {

class floodGate {
public:
  using clock = std::chrono::steady_clock;
  struct limits {
    std::size_t perWindow = 10;
    clock::duration window = std::chrono::minutes(1);
    // Kinds tracked at once; lines of further kinds share one kind, "(autres)", so that a client
    // sending ever new paths cannot make the tracking grow.
    std::size_t kinds = 256;
  };

  floodGate() = default;
  explicit floodGate(limits l) : limits_(l) {}

  // Whether a line of `kind` is to be written now. `since` names the moment a line is first held
  // back (the caller's clock text, "14:07:09"); the summaries of windows that have ended by `now`
  // are appended to `summaries`.
  bool admit(std::string_view kind, clock::time_point now, std::string_view since,
             std::vector<std::string>& summaries);

  // The summaries of every window that has ended by `now` (all of them when `all`: at the end);
  // kinds quiet for a whole window are forgotten.
  std::vector<std::string> due(clock::time_point now, bool all = false);

  // "GET /ventes → 503 … et 57 autres requêtes en erreur semblables depuis 14:07:09"
  static std::string summary(std::string_view kind, std::size_t held, std::string_view since);

private:
  struct tally {
    clock::time_point start;  // of the current window
    std::size_t seen = 0;     // lines of the current window
    std::size_t held = 0;     // of which not written
    std::string since;        // when the first of them came
    bool flooding = false;    // the window before had more than perWindow lines
  };
  // Ends the window of `t` when it is over at `now`, appending its summary.
  void roll(const std::string& kind, tally& t, clock::time_point now, bool all, std::vector<std::string>& out) const;

  limits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, tally> kinds_;
};

}  // namespace bureau

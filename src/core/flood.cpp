/*
 * Keeps one tally per kind, under one lock. `admit` closes an ended window when the next line of
 * that kind arrives, `due` when none does; both go through `roll`, which makes the summary and
 * resets the counts.
 */
#include "core/flood.hpp"

#include <fmt/format.h>

namespace bureau {

std::string floodGate::summary(std::string_view kind, std::size_t held, std::string_view since) {
  if (held == 1) return fmt::format("{} … et 1 autre requête en erreur semblable depuis {}", kind, since);
  return fmt::format("{} … et {} autres requêtes en erreur semblables depuis {}", kind, held, since);
}

// The caller must hold `mu_`.
void floodGate::roll(const std::string& kind, tally& t, clock::time_point now, bool all,
                     std::vector<std::string>& out) const {
  if (!all && now - t.start < limits_.window) return;
  if (t.held > 0) out.push_back(summary(kind, t.held, t.since));
  // With a limit of 10, a window of 67 lines writes 10, holds 57 and sets this; 8 lines in the
  // next window are then all held, and its end clears it.
  t.flooding = t.seen > limits_.perWindow;
  t.start = now;
  t.seen = 0;
  t.held = 0;
}

bool floodGate::admit(std::string_view kind, clock::time_point now, std::string_view since,
                      std::vector<std::string>& summaries) {
  std::lock_guard lock(mu_);
  std::string key(kind);
  auto it = kinds_.find(key);
  if (it == kinds_.end()) {
    if (kinds_.size() >= limits_.kinds) key = "(autres)";
    tally fresh;
    fresh.start = now;
    // try_emplace returns the existing tally when "(autres)" is already there.
    it = kinds_.try_emplace(key, std::move(fresh)).first;
  }
  tally& t = it->second;
  roll(it->first, t, now, false, summaries);
  ++t.seen;
  if (!t.flooding && t.seen <= limits_.perWindow) return true;
  if (t.held++ == 0) t.since = since;
  return false;
}

std::vector<std::string> floodGate::due(clock::time_point now, bool all) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    tally& t = it->second;
    // A kind that had nothing to hold back and is quiet past its window is forgotten.
    const bool quiet = t.held == 0 && now - t.start >= limits_.window;
    // `quiet` must be computed before this call, which resets `start` and `held`.
    roll(it->first, t, now, all, out);
    if (quiet && t.seen == 0) it = kinds_.erase(it);
    else ++it;
  }
  return out;
}

}  // namespace bureau

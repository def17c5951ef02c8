#include "web/heartbeat.hpp"

namespace bureau {

void beat(launcher& l) {
  auto since = std::chrono::steady_clock::now() - l.t0;
  l.lastBeat.store(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace bureau

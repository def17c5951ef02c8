/*
 * Keeps a reference to the settings, which must outlive the record, and measures idleness from its
 * construction time.
 */
#include "core/launcher.hpp"

#include <fmt/format.h>

namespace bureau {

launcher::launcher(const config& cfg, boost::asio::io_context& ctx, std::string launcherToken)
    : c(cfg), jeton(std::move(launcherToken)), t0(std::chrono::steady_clock::now()), io(ctx) {}

boost::asio::awaitable<void> launcher::stop(std::string why) {
  if (stopSequence) co_await stopSequence(std::move(why));
}

std::string launcher::appURL() const { return fmt::format("http://127.0.0.1:{}/", c.portWeb); }

// `lastBeat` is an offset from `t0`: 90 s after the start, a beat stored at 60 s gives 30 s.
std::chrono::nanoseconds launcher::idle() const {
  auto since = std::chrono::steady_clock::now() - t0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since) - std::chrono::nanoseconds(lastBeat.load());
}

}  // namespace bureau

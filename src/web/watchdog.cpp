#include "web/watchdog.hpp"

namespace bureau {

boost::asio::awaitable<void> watchdog(launcher&, std::chrono::seconds) { co_return; }

}  // namespace bureau

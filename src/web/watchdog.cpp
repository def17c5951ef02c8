#include "web/watchdog.hpp"

namespace bureau::web {

boost::asio::awaitable<void> watchdog(launcher&, std::chrono::seconds) { co_return; }

}  // namespace bureau::web

#include "web/pool.hpp"

namespace bureau {

boost::asio::awaitable<status> startPHP(launcher&) { co_return status{}; }
boost::asio::awaitable<void> stopPHP(launcher&) { co_return; }

}  // namespace bureau

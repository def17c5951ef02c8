#include "bridge/pont.hpp"

namespace bureau {

boost::asio::awaitable<void> pontWatch(launcher&) { co_return; }
boost::asio::awaitable<void> stopPont(launcher&) { co_return; }

}  // namespace bureau

#include "window/window.hpp"

namespace bureau {

boost::asio::awaitable<result<bool>> openWindow(launcher&, tcpPort) { co_return false; }

}  // namespace bureau

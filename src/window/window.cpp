#include "window/window.hpp"

namespace bureau {

boost::asio::awaitable<result<bool>> openWindow(launcher&, std::int64_t) { co_return false; }

}  // namespace bureau

#include "diag/selfcheck.hpp"

namespace bureau {

boost::asio::awaitable<void> selfCheck(launcher&) { co_return; }

}  // namespace bureau

/*
 * Both coroutines complete at once and leave the launcher untouched.
 */
#include "db/db.hpp"

namespace bureau {

boost::asio::awaitable<status> startDB(launcher&) { co_return status{}; }
boost::asio::awaitable<void> stopDB(launcher&) { co_return; }

}  // namespace bureau

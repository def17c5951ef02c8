// The start-up self-check of the whole chain.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/launcher.hpp"

namespace bureau {

boost::asio::awaitable<void> selfCheck(launcher& l);

}  // namespace bureau

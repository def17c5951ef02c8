// Who listens on a port, asked of the kernel: this process's own listeners (IPv4, and a
// dual-stack IPv6 one), another process's, and a port where nobody listens; with many
// connections open besides, which must not be taken for listeners.
#include "sys/listeners.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/testutil.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using bureau::sys::listenerOf;
using bureau::sys::listenerOwner;
using namespace testutil;

tcp::acceptor listenOn(asio::io_context& io, const std::string& address) {
  const tcp::endpoint at(asio::ip::make_address(address), 0);
  tcp::acceptor a(io, at.protocol());
  if (at.address().is_v6()) a.set_option(asio::ip::v6_only(false));
  a.bind(at);
  a.listen();
  return a;
}

TEST(ListenerOf, TellsThisProcessFromAnotherAndFromNobody) {
  asio::io_context io;
  auto v4 = listenOn(io, "127.0.0.1");
  auto dual = listenOn(io, "::");
  // Connections to the IPv4 listener, accepted: their sockets share its port without listening.
  std::vector<tcp::socket> clients, accepted;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back(io);
    clients.back().connect(v4.local_endpoint());
    accepted.push_back(v4.accept());
  }
  const int me = static_cast<int>(::getpid());
  EXPECT_EQ(listenerOf(me, v4.local_endpoint().port()), listenerOwner::process);
  EXPECT_EQ(listenerOf(me, dual.local_endpoint().port()), listenerOwner::process);

  // A process that holds no socket: the listeners on the port are another's.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::closefrom(3);
    ::pause();
    ::_exit(0);
  }
  // Its descriptors are its own once it has closed the inherited ones.
  EXPECT_TRUE(waitFor([&] { return listenerOf(other, v4.local_endpoint().port()) == listenerOwner::other; }));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  // Nobody listens: the connected sockets of a closed listener's port do not count.
  const auto port = v4.local_endpoint().port();
  v4.close();
  EXPECT_EQ(listenerOf(me, port), listenerOwner::unknown);
  EXPECT_EQ(listenerOf(me, static_cast<bureau::tcpPort>(freePort())), listenerOwner::unknown);
}

}  // namespace

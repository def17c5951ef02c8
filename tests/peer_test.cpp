// The owner of the other end of a loopback connection, asked of the kernel: connections of this
// process over IPv4, IPv6 and a dual-stack socket, ends that no process holds, and a client of
// another account.
#include "sys/peer.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testutil.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace testutil;
using bureau::sys::peerOwner;

// A listener of this process on `address` (port chosen by the system); "::" also takes IPv4.
tcp::acceptor listenOn(asio::io_context& io, const std::string& address) {
  const tcp::endpoint at(asio::ip::make_address(address), 0);
  tcp::acceptor a(io, at.protocol());
  if (at.address().is_v6()) a.set_option(asio::ip::v6_only(false));
  a.bind(at);
  a.listen();
  return a;
}

// The next connection of `a`, waited for with a generous deadline (a client may take a while to
// start); a closed socket when none came.
tcp::socket acceptWithin(tcp::acceptor& a, std::chrono::milliseconds limit = 30s) {
  a.non_blocking(true);
  tcp::socket s(a.get_executor());
  waitFor([&] {
    boost::system::error_code ec;
    a.accept(s, ec);
    return !ec;
  }, limit);
  return s;
}

}  // namespace

TEST(PeerOwner, ClientsOfThisProcessAreItsOwnAccount) {
  struct row {
    const char* listener;
    asio::ip::tcp protocol;  // the client's socket
    const char* connectTo;
  };
  const row rows[] = {
      {"127.0.0.1", tcp::v4(), "127.0.0.1"},
      {"::1", tcp::v6(), "::1"},
      // The accepted socket sees ::ffff:127.0.0.1 at both ends; the client's socket is IPv4.
      {"::", tcp::v4(), "127.0.0.1"},
      // An IPv6 client socket connected to the IPv4-mapped address: the kernel files it as IPv4.
      {"::", tcp::v6(), "::ffff:127.0.0.1"},
  };
  for (const auto& r : rows) {
    const std::string name = std::string(r.listener) + " ← " + r.connectTo;
    asio::io_context io;
    auto a = listenOn(io, r.listener);
    tcp::socket client(io, r.protocol);
    if (r.protocol == tcp::v6()) client.set_option(asio::ip::v6_only(false));
    client.connect({asio::ip::make_address(r.connectTo), a.local_endpoint().port()});
    tcp::socket served = acceptWithin(a);
    ASSERT_TRUE(served.is_open()) << name;
    EXPECT_EQ(peerOwner(served.local_endpoint(), served.remote_endpoint()), ::geteuid()) << name;
    // Either end may ask about the other.
    EXPECT_EQ(peerOwner(client.local_endpoint(), client.remote_endpoint()), ::geteuid()) << name;
  }
}

TEST(PeerOwner, NothingForAnEndThatNoProcessHolds) {
  asio::io_context io;
  auto a = listenOn(io, "127.0.0.1");
  tcp::socket client(io, tcp::v4());
  client.connect(a.local_endpoint());
  tcp::socket served = acceptWithin(a);
  ASSERT_TRUE(served.is_open());
  const auto local = served.local_endpoint(), remote = served.remote_endpoint();

  // No connection between these ends; nor with a listener there (the kernel's lookup would fall
  // back on it, under this account).
  auto other = listenOn(io, "127.0.0.1");
  EXPECT_EQ(peerOwner(local, {remote.address(), static_cast<unsigned short>(freePort())}), std::nullopt);
  EXPECT_EQ(peerOwner(local, other.local_endpoint()), std::nullopt);
  EXPECT_EQ(peerOwner(local, {asio::ip::make_address("::1"), remote.port()}), std::nullopt) << "families differ";

  // The client closes first: its end is an orphan, then in time-wait once this end closes too
  // (the kernel shows the superuser as the owner of a time-wait end).
  client.close();
  char byte;
  boost::system::error_code ec;
  served.non_blocking(false);
  served.read_some(asio::buffer(&byte, 1), ec);
  ASSERT_EQ(ec, asio::error::eof);
  EXPECT_EQ(peerOwner(local, remote), std::nullopt) << "closed by its process";
  served.close();
  EXPECT_EQ(peerOwner(local, remote), std::nullopt) << "time-wait";
}

TEST(PeerOwner, AClientOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can start a client under another account";
  asio::io_context io;
  auto a = listenOn(io, "127.0.0.1");
  // curl sends its request and waits for an answer that never comes; it dies with the test.
  process curl({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "/usr/bin/curl", "-s",
                "-m", "60", "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/"});
  tcp::socket served = acceptWithin(a, 60s);
  ASSERT_TRUE(served.is_open()) << curl.err();
  EXPECT_EQ(peerOwner(served.local_endpoint(), served.remote_endpoint()), 65533u);
}

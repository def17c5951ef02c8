#include "sys/net.hpp"

#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bureau::sys {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint loopback(tcpPort port) { return {asio::ip::address_v4::loopback(), port}; }

// The probe proper, on a strand: the connection (and the read of the first bytes, with `greet`)
// and the timer that closes it at `limit` never run at once.
awaitable<bool> probe(tcpPort port, std::chrono::milliseconds limit, bool greet) {
  struct state {
    explicit state(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}
    tcp::socket sock;
    asio::steady_timer timer;
  };
  auto s = std::make_shared<state>(co_await asio::this_coro::executor);
  s->timer.expires_after(limit);
  s->timer.async_wait([s](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    s->sock.close(ignored);
  });
  auto [ec] = co_await s->sock.async_connect(loopback(port), asio::as_tuple(asio::use_awaitable));
  if (!ec && greet) {
    // Room for a whole greeting (MariaDB's is about 100 bytes): what it sends is read before the
    // close, which then ends the connection normally rather than resetting it.
    std::array<char, 512> buf{};
    auto [rec, n] = co_await s->sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (!rec && n == 0) rec = asio::error::eof;
    ec = rec;
  }
  s->timer.cancel();
  boost::system::error_code ignored;
  s->sock.close(ignored);
  co_return !ec;
}

awaitable<bool> onStrand(tcpPort port, std::chrono::milliseconds limit, bool greet) {
  if (port == 0) co_return false;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), probe(port, limit, greet), asio::use_awaitable);
}

}  // namespace

awaitable<bool> portOpen(tcpPort port, std::chrono::milliseconds limit) {
  co_return co_await onStrand(port, limit, false);
}

awaitable<bool> portGreets(tcpPort port, std::chrono::milliseconds limit) {
  co_return co_await onStrand(port, limit, true);
}

bool freePort(tcpPort port) {
  if (port == 0) return false;
  asio::io_context ctx;
  tcp::acceptor a(ctx);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(loopback(port), ec);
  // With reuse_address, Linux lets two sockets bind the same port while neither listens, so bind
  // alone does not prove the port free.
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  boost::system::error_code ignored;
  a.close(ignored);
  return !ec;
}

std::optional<tcpPort> freePortFrom(tcpPort first) {
  // An unsigned counter can reach 65536 and end the loop; a 16-bit one would wrap to 0.
  for (unsigned p = first; p <= 65535; ++p)
    if (freePort(static_cast<tcpPort>(p))) return static_cast<tcpPort>(p);
  return std::nullopt;
}

}  // namespace bureau::sys

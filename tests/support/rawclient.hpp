// A client connection to 127.0.0.1 (or ::1) for tests that speak HTTP byte by byte: what is sent
// is sent as it stands, answers are parsed one at a time on the same connection, and every step
// has a deadline. Runs on an io_context of its own, in the calling thread. Test code only.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testutil {

class rawClient {
public:
  using answer = boost::beast::http::response<boost::beast::http::string_body>;

  // `from`: the local address to connect from (another loopback address, such as 127.0.0.2, to
  // look like another computer to a server that counts its clients by address).
  explicit rawClient(std::uint16_t port, const char* host = "127.0.0.1", const char* from = nullptr) {
    s_.expires_after(std::chrono::seconds(10));
    if (from != nullptr) {
      boost::system::error_code ec;
      auto local = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(from), 0);
      s_.socket().open(local.protocol(), ec);
      if (!ec) s_.socket().bind(local, ec);
    }
    s_.async_connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host), port),
                     [this](auto ec) { ec_ = ec; });
    run();
    connected = !ec_;
  }
  bool send(std::string_view bytes) {
    s_.expires_after(std::chrono::seconds(60));
    boost::asio::async_write(s_, boost::asio::buffer(bytes), [this](auto ec, std::size_t) { ec_ = ec; });
    run();
    return !ec_;
  }
  // The next answer; nothing when the connection ended or `limit` passed first.
  std::optional<answer> read(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    s_.expires_after(limit);
    http::async_read(s_, buf_, p, [this](auto ec, std::size_t) { ec_ = ec; });
    run();
    // An answer delimited by the end of the connection, or cut by it, has seen that end already.
    ended_ = ec_ == http::error::partial_message || ec_ == http::error::end_of_stream || (!ec_ && p.need_eof());
    if (ec_) return std::nullopt;
    return p.release();
  }
  // Raw bytes until `text` has come (true), or the connection ends or `limit` passes (false). What
  // came is in `seen()`.
  bool readUntil(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    s_.expires_after(limit);
    while (raw_.find(text) == std::string::npos) {
      char b[4096];
      std::size_t got = 0;
      s_.async_read_some(boost::asio::buffer(b), [&](auto ec, std::size_t n) {
        ec_ = ec;
        got = n;
      });
      run();
      if (ec_) return false;
      raw_.append(b, got);
    }
    return true;
  }
  const std::string& seen() const { return raw_; }
  // Whether the server closes the connection within `limit` without sending anything more.
  bool closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (buf_.size() > 0) return false;
    if (ended_) return true;
    char c;
    s_.expires_after(limit);
    s_.async_read_some(boost::asio::buffer(&c, 1), [this](auto ec, std::size_t) { ec_ = ec; });
    run();
    return ec_ == boost::asio::error::eof || ec_ == boost::asio::error::connection_reset;
  }
  // Whether everything sent so far has reached the other end's system (it acknowledged it); the
  // other end may not have read it yet.
  bool reachedPeer() {
    int unacknowledged = 0;
    return ::ioctl(s_.socket().native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  }
  // Whether the other end has also read everything sent so far: its receive queue, in its row of
  // /proc/net/tcp (or tcp6), is empty. False when that row is not found.
  bool readByPeer() {
    if (!reachedPeer()) return false;
    boost::system::error_code ec;
    const auto local = s_.socket().local_endpoint(ec);
    if (ec) return false;
    const auto remote = s_.socket().remote_endpoint(ec);
    if (ec) return false;
    const auto portOf = [](const std::string& address) {
      return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
    };
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the titles
      while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, from, to, state, queues;
        if (!(row >> slot >> from >> to >> state >> queues)) continue;
        // The other end's row: its local port is our remote one, and the reverse.
        if (portOf(from) != remote.port() || portOf(to) != local.port()) continue;
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
      }
    }
    return false;
  }
  void close() { s_.close(); }
  // Says the client has no more to send; it may still read.
  void shutdownSend() { s_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send); }
  bool connected = false;

private:
  void run() {
    io_.restart();
    io_.run();
  }
  boost::asio::io_context io_;
  boost::beast::tcp_stream s_{io_};
  boost::beast::flat_buffer buf_;
  std::string raw_;
  boost::system::error_code ec_;
  bool ended_ = false;
};

}  // namespace testutil

// The front HTTP/1.1 server of the web port: accepts connections, parses requests with bounded
// headers, hands each one to a single handler as an `exchange`, keeps connections alive, and
// shuts down gracefully within a time limit. Made and served by the start-up sequence, shut down
// by the shutdown sequence; its handler is the dispatcher.
//
// Each connection runs in one coroutine, on one of the server's connection loops (taken in turn)
// or, without loops, on a strand of its own of the shared io_context; the handler runs in that
// coroutine and may use the exchange only there. Time limits (`serverLimits`): the wait for a
// request header (20 s by default, measured from the moment the server waits for the next
// request), and each body read and answer write that moves no byte for a minute; either closes
// the connection. Waiting for the handler has no limit (a long export is not a slow client). A
// request that cannot be parsed (its target, and a chunked body's framing, included) or whose
// framing is ambiguous gets 400 (501 for an unknown transfer coding), a header block above 64 KiB
// gets 431, and the connection is closed; a body found malformed after the answer has begun just
// closes it. Bodies are never held whole: the handler reads them in pieces, and what it leaves
// unread is drained (up to 256 KiB, within the header time-out) before the connection carries
// the next request, or the connection is closed.
//
// Connections are capped (in all, from the network as a whole, and per computer of the network:
// see `computerOf`) so that the rest of the launcher always finds file descriptors and this
// computer's own clients always find a place: past a cap, a new client gets a short 503 (at most
// 64 at once, read for 2 s at most; past that, and when the system has no descriptor left, it is
// closed at once). Each connection reads into 16 KiB, more only within the server's room for large
// headers, so that slow clients with large headers cannot take memory without bound. Each
// episode of refusals is logged once
// ("Serveur web saturé : ...") and counted (`load`). An accept that fails for another reason is
// tried again after a pause growing up to a second.
//
// `listen` and the constructor run before serving; `serve` runs on `executor()`; `shutdown` and
// `load` may be called from any task. The server lives as long as its serving task and
// connections hold it (`shared_ptr`).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "core/config.hpp"
#include "core/error.hpp"

namespace bureau::web {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

class waitLimit;  // web/waitlimit.hpp: the clock of a connection

// What a connection may take. A cap of 0 means none.
struct serverLimits {
  std::chrono::milliseconds header{std::chrono::seconds(20)};    // the wait for a request header
  std::chrono::milliseconds progress{std::chrono::seconds(60)};  // a body read or answer write that moves nothing
  std::size_t connections = 0;                                   // open connections in all
  std::size_t perPeer = 0;                                       // from one address other than loopback
  // Of `connections`, the places that only loopback clients (this computer's own window and
  // health checks) may take: other computers, together, never hold more than the rest.
  std::size_t loopbackReserve = 0;
  // Bytes that the read buffers of network clients may take beyond 16 KiB each, in all: a header
  // block of up to 64 KiB is read only while this lasts (503 past it), and its room goes back
  // once its request is over. Loopback clients are not refused for it.
  std::size_t largeHeaders = 0;
};

// The computer that a network address stands for, as the caps count it: an IPv4 address as it
// is, an IPv6 address by its /64 ("2001:db8:1:2::/64"), all of which one computer may take.
std::string computerOf(const std::string& host);

// The caps for a process allowed `fileLimit` open descriptors: each client connection may hold
// two (its own and the worker's), and a reserve of 256 stays for the workers, the database, the
// logs and the restarts; at most 10000 connections, a quarter of them (at most 256) for one
// computer of the network, a quarter kept for loopback clients, and 32 MiB for large headers.
serverLimits limitsFor(std::uint64_t fileLimit);

// The server's record of saturation, for the report.
struct serverLoad {
  std::size_t open = 0;            // connections open now
  std::size_t connections = 0;     // the caps in force
  std::size_t perPeer = 0;
  std::uint64_t episodes = 0;      // episodes of refused clients since the start
  std::uint64_t refused = 0;       // clients refused since the start
  std::size_t largeHeaders = 0;    // bytes of the room for large headers taken now
};

// One request and its answer. The handler reads the request line and headers, may read the body,
// and writes the answer: header fields, then a status, then body bytes. Bytes are sent as they
// are written (there is no buffering to flush).
//
// Framing belongs to the server. When the handler sets Content-Length before `writeHeader`, the
// body is sent as is and must have that length: a write beyond it fails and sends nothing, and an
// answer that ends short closes the connection. Otherwise the body is sent chunked to an HTTP/1.1
// client and delimited by closing the connection for an HTTP/1.0 one. A Transfer-Encoding set by
// the handler is replaced by the server's own. HEAD, 1xx, 204 and 304 answers carry no body (the
// bytes written are dropped). "Connection: close" set by the handler closes the connection after
// the answer, as does an answer given during shutdown. A 1xx status other than 101 is sent at
// once as an interim answer and the real answer follows; after 101 the connection is never used
// for HTTP again.
class exchange {
public:
  // `peerHost` is the host part of `peer`, as `peerHost()` gives it.
  exchange(tcp::socket& socket, boost::beast::flat_buffer& buffer,
           http::request_parser<http::buffer_body>& parser, const tcp::endpoint& peer, const std::string& peerHost);

  const http::request_header<>& request() const { return parser_.get(); }
  std::string_view method() const { return request().method_string(); }
  std::string_view target() const { return request().target(); }
  // The target's path, without the query, percent-decoded ("*" for "OPTIONS *", empty for an
  // authority such as CONNECT's).
  std::string_view path() const { return path_; }
  const tcp::endpoint& peer() const { return peer_; }
  // The host part of the peer's address; an IPv4 client of a dual-stack socket appears by its
  // plain IPv4 address.
  const std::string& peerHost() const { return peerHost_; }
  bool isLocal() const;

  // The request body's framing: chunked, or a declared length (none when neither is given).
  bool bodyChunked() const { return parser_.chunked(); }
  std::optional<std::uint64_t> bodyLength() const;
  bool bodyDone() const { return parser_.is_done(); }
  // Reads the next body bytes into `into`; 0 at the end of the body. Sends "100 Continue" first
  // when the client asked for it and no answer has started.
  boost::asio::awaitable<result<std::size_t>> readBody(boost::asio::mutable_buffer into);

  http::fields& header() { return header_; }
  bool headerWritten() const { return status_ != 0; }
  int statusCode() const { return status_; }
  boost::asio::awaitable<status> writeHeader(int code);
  boost::asio::awaitable<status> write(std::string_view bytes);
  // The status line, the header fields and the first body bytes in one write; the bytes may come
  // in up to three pieces, sent one after the other.
  boost::asio::awaitable<status> begin(int code, std::string_view bytes);
  boost::asio::awaitable<status> begin(int code, std::array<std::string_view, 3> pieces);
  // The whole answer at once, with its length and content type.
  boost::asio::awaitable<status> reply(int code, std::string_view contentType, std::string_view body);

  // Ends the answer (writes the last chunk); called by the server after the handler.
  boost::asio::awaitable<status> finish();
  // Whether the connection may carry another request after this one.
  bool keepAlive() const;
  // Gives the answer up: the connection is closed without ending it, so the client sees an
  // answer cut short rather than a complete wrong one.
  void abort() { broken_ = true; }

  // The connection itself, for a protocol switch after a 101 answer (the buffer holds what the
  // client sent beyond the request) and for watching whether the client is still there.
  tcp::socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }

  // Calls `due` once, on the connection's executor, when `d` has passed, unless `unwatch` comes
  // first, or the request's handler or the connection ends. The connection's one timer serves it (web/waitlimit.hpp): on a
  // busy connection, a look asked for each request costs no timer operation of its own.
  void watchAfter(std::chrono::milliseconds d, std::function<void()> due);
  void unwatch();

private:
  friend class server;
  // Settles the framing of the answer and returns its header block.
  result<std::string> startAnswer(int code);
  boost::asio::awaitable<status> send(std::string_view bytes);
  boost::asio::awaitable<status> send(std::array<boost::asio::const_buffer, 6> parts);

  tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  tcp::endpoint peer_;
  const std::string& peerHost_;
  std::string path_;
  bool targetValid_ = true;
  const std::atomic<bool>* serverClosing_ = nullptr;
  http::fields header_;
  int status_ = 0;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool headOnly_ = false;
  bool continueSent_ = false;
  bool broken_ = false;
  bool bodyRefused_ = false;  // the body's framing could not be parsed
  waitLimit* limit_ = nullptr;
  std::chrono::milliseconds progress_{0};
  std::optional<std::uint64_t> remaining_;  // bytes the declared length still allows
};

using handler = std::function<boost::asio::awaitable<void>(exchange&)>;

class server : public std::enable_shared_from_this<server> {
public:
  // Opens the listening socket on the web port: with `everywhere`, one socket on "::" that also
  // accepts IPv4 (or "0.0.0.0" where IPv6 is missing); otherwise on 127.0.0.1 only.
  static result<tcp::acceptor> listen(boost::asio::io_context& io, bool everywhere, tcpPort port);

  // `acceptor` comes from `listen`. `connectionLoops` (see web/loops.hpp) carry the connections;
  // without them each connection gets a strand of `io`.
  server(boost::asio::io_context& io, tcp::acceptor acceptor, handler h, serverLimits limits = {},
         std::vector<boost::asio::io_context*> connectionLoops = {});
  ~server();

  // Accepts connections until `shutdown`; returns success then, or the error that ended it.
  // Runs on `executor()`.
  boost::asio::awaitable<status> serve();
  tcp::acceptor::executor_type executor() { return acceptor_.get_executor(); }
  // Stops accepting, closes idle connections and waits for requests in progress to end, at most
  // `limit`; connections still open then are left to end with the process.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit);

  tcpPort port() const { return port_; }
  serverLoad load() const;

private:
  struct conn;
  boost::asio::awaitable<void> session(std::shared_ptr<conn> c);
  boost::asio::any_io_executor nextExecutor();
  void forget(std::uint64_t id);
  bool closing() const { return closing_.load(); }
  // Whether a new client from `host` stays under the caps; counts and logs a refusal otherwise.
  bool admit(const std::string& host, bool loopback);
  void refusal(const std::string& why);
  // Answers a refused client with a short 503 (or closes it, past `turnAwayLimit`).
  void turnAway(const boost::asio::any_io_executor& exec, tcp::socket sock);
  // Takes room for one large header buffer; false when none is left.
  bool takeLarge(bool loopback);
  // Takes the oldest pending connection with the spare descriptor and closes it at once.
  void shedOne();

  boost::asio::io_context& io_;
  tcp::acceptor acceptor_;
  handler handler_;
  serverLimits limits_;
  std::vector<boost::asio::io_context*> loops_;
  std::size_t nextLoop_ = 0;  // touched by the accept loop only
  tcpPort port_;

  int spare_ = -1;  // a descriptor kept to shed clients with when none is left; accept loop only

  mutable std::mutex mu_;  // guards what follows, and orders closing_ with it
  std::map<std::uint64_t, std::shared_ptr<conn>> conns_;
  std::map<std::string, std::size_t, std::less<>> perPeer_;  // open connections per network address
  std::size_t network_ = 0;                                   // open connections from the network
  std::uint64_t nextId_ = 0;
  std::uint64_t episodes_ = 0, refused_ = 0;
  std::chrono::steady_clock::time_point lastRefusal_{};
  std::atomic<bool> closing_{false};  // set once, under mu_; read anywhere
  std::atomic<std::size_t> largeInUse_{0};  // bytes of large header buffers taken
  std::atomic<int> turningAway_{0};         // refusals being answered
};

}  // namespace bureau::web

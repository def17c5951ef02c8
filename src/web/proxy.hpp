// The reverse proxy of one PHP worker: hands a request of the front server to the worker's PHP
// built-in server on 127.0.0.1 and streams its answer back.
//
// That server answers one request per connection and closes it; a worker that keeps its
// connection open gets the next request on it (never two at once). A kept connection on which
// the worker has sent anything, or which it has closed, while it waited is dropped when it is
// taken, and one kept for more than 10 s is dropped when another is kept; one found closed once
// the request is on its way is replaced once for a request that may be sent again (GET, HEAD,
// OPTIONS without a body). Each request goes with one canonical framing (a length or chunked,
// whatever the client used). The request is rewritten on the way (web/rewrite.hpp): the client's
// own X-Forwarded-For, X-Bureau-Ip and X-Bureau-Jeton are dropped, the client's address and the
// launcher token are set in their place, hop-by-hop fields go, Host passes unchanged.
//
// Bodies stream both ways through 64 KiB blocks (web/blockpool.hpp), and each piece is sent on as
// soon as it is read: an upload never sits whole in memory, a page that prints as it goes
// reaches the browser as it goes. HTML answers to GET are the exception: they are held (8 MiB at
// most) for the heartbeat tag, in the answer's own block when they fit. The client's connection
// stays alive: a body that the worker ends by closing is sent on chunked. A client that goes away
// while the worker works, or while the answer streams, ends the exchange with the worker (noticed
// 100 ms after the request went to the worker at the earliest, at once after that). A 101 answer turns both
// connections into a tunnel, in which each side's end of sending is passed on to the other while
// the other direction goes on; the tunnel ends once both directions have ended, or at once when
// either connection fails. When the worker cannot be reached or its answer cannot be read, the
// error is logged and the client gets 502 with the waiting page, unless part of the answer has
// already gone out, in which case the client's connection is cut. A caller that can offer the
// request to another worker passes a `handover`: a worker that could not be reached before any
// byte of the request went to it then hands the request back instead (see `handover`).
//
// A request body beyond the proxy's limit (the installation's post_max_size) never reaches the
// worker whole: a declared length beyond it is refused before anything is sent, and a chunked body
// is cut (the worker's connection closed) as soon as it would cross it. Either way one log line
// names the client and the size, and the client gets 413 and the end of its connection. A body
// takes its share of PHP's memory (web/budget.hpp) before any byte of it goes to the worker, and
// gives it back when the exchange ends: without room, the client gets 503 with Retry-After and
// the end of its connection (a chunked body that runs out of room on its way is cut first).
//
// A proxy holds its target and the connections the worker left open (under a lock): any number
// of requests, on any threads, may go through one proxy at once. Each request runs on the
// executor of its client connection; a kept connection serves again only requests of the same
// event loop (io_context) as the one that opened it, so its completions never cross threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/config.hpp"
#include "web/blockpool.hpp"
#include "web/budget.hpp"
#include "web/server.hpp"

namespace bureau::web {

enum class forwardOutcome {
  answered,  // an answer was given (the worker's, or the error page)
  aborted,   // the client went away, or the answer was cut short: nothing to record
  refused,   // handed back: nothing went to the worker, nothing to the client, nothing was logged
};

// One request on its way to a worker that may turn out unreachable. The connection to a worker
// can fail before any byte of the request has gone to it (its process has just died, and the
// port refuses): the request is then safe to send elsewhere, whatever its method. The first
// `forward` given a handover hands such a request back (`refused`), with the reason and the piece
// of the client's body it had already read (the client cannot send it again); the next `forward`
// given the same handover, on another worker's proxy, sends that piece first, and answers a
// second failure like any other. Made by the caller for one request; used by its task only.
class handover {
public:
  handover() = default;
  // Why the worker could not be reached ("dial tcp 127.0.0.1:18801: connect: connection refused").
  const std::string& why() const { return why_; }
  bool handedBack() const { return handedBack_; }

private:
  friend class proxy;
  bool handedBack_ = false;
  std::string why_;
  std::optional<relayBlock> piece_;  // the first piece of the body, when it was read
  std::size_t pieceSize_ = 0;
};

class proxy {
public:
  // Towards "http://127.0.0.1:<port>", with the launcher token for X-Bureau-Jeton. `maxBody`: the
  // largest request body passed on (0: no limit). `budget`: PHP's memory for bodies in flight,
  // shared by the workers' proxies (none: no bound but `maxBody`).
  proxy(tcpPort port, std::string launcherToken, std::uint64_t maxBody = 0, bodyBudget* budget = nullptr);

  // Forwards the request and writes the answer. With `back` (see `handover`), a worker that
  // could not be reached before anything was sent hands the request back once.
  boost::asio::awaitable<forwardOutcome> forward(exchange& ex, handover* back = nullptr) const;

  // The answer when the request could not reach a worker: the log line "Requête <method> <path> :
  // <why>", then 502 with the waiting page (or a cut connection when the answer had begun).
  static boost::asio::awaitable<forwardOutcome> unreachable(exchange& ex, const std::string& why);

  tcpPort port() const { return target_.port(); }

private:
  using socket = boost::asio::ip::tcp::socket;
  struct call;
  boost::asio::awaitable<result<bool>> sendRequest(exchange& ex, call& c, bool mayKeep) const;
  boost::asio::awaitable<result<forwardOutcome>> relayAnswer(exchange& ex, call& c) const;
  result<socket> connect(const boost::asio::any_io_executor& exec) const;
  boost::asio::awaitable<forwardOutcome> tooLarge(exchange& ex, std::optional<std::uint64_t> declared) const;
  boost::asio::awaitable<forwardOutcome> overBudget(exchange& ex, std::optional<std::uint64_t> declared) const;
  std::string dialError(std::string_view why) const;
  std::string writeError(const boost::system::error_code& ec, bool fresh) const;
  std::optional<socket> takeIdle(const void* loop) const;
  void keepIdle(const void* loop, socket s) const;

  // Kept connections of one event loop, at most.
  static constexpr std::size_t idleLimit = 16;
  // How long a connection is kept: the worker may have closed it meanwhile, which is seen only
  // when it is taken; older ones go when another is kept.
  static constexpr std::chrono::seconds idleTime{10};
  struct kept {
    const void* loop;  // the execution context of the socket
    socket s;
    std::chrono::steady_clock::time_point since;
  };
  boost::asio::ip::tcp::endpoint target_;
  std::string launcherToken_;
  std::uint64_t maxBody_;
  bodyBudget* budget_;
  mutable std::mutex idleMu_;  // guards idle_
  mutable std::vector<kept> idle_;  // open connections, the most recently used last
  // idle_.size(), changed under idleMu_: a worker that closes every connection (PHP's built-in
  // server) leaves none, and the requests to it then take no lock. The connections of a loop are
  // kept by that loop's own thread, so it always sees its own.
  mutable std::atomic<std::size_t> idleCount_{0};

public:
  proxy(const proxy&) = delete;
  proxy& operator=(const proxy&) = delete;
};

}  // namespace bureau::web

// A secondary till's way to the main till: a listener on 127.0.0.1 whose every connection is
// carried, byte for byte, over a TLS connection of its own to the main till's tills port
// (tills/gate.hpp), which shows the main till's paired key or is dropped. The front server's
// proxy keeps its connections to this listener open between requests, so the TLS connection
// behind one is kept and reused as well (until the main till closes it, after 20 s without a
// request). A request that must go on a new connection (a sale: the proxy sends a body only on a
// fresh one) finds one ready: a spare connection, its handshake done ahead, kept 15 s at most and
// made again after each use and at each check of the main till.
//
// The state of the main till (`mainState`) is what the latest attempt found; `watch` tries every
// 2 s while it is not reachable (every 10 s while it is), with a request of the health route
// through the whole way, and tells each change to `changed`. A key of the main till that is not
// the paired one is logged once per episode with the address.
//
// Made by the start-up of a secondary till before its front server serves; `serve` and `watch`
// run on the launcher's io_context, each connection on a strand of its own; `state`, `port` and
// `close` from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "tills/address.hpp"
#include "tills/keys.hpp"
#include "tills/tls.hpp"

namespace bureau::tills {

enum class mainState { unknown, reachable, unreachable, unpaired, refused, wrongKey };

// The waiting page's message for a state ("La caisse principale ne répond pas…").
std::string_view stateMessage(mainState s);

struct tunnelTimings {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds handshake{5000};
  std::chrono::milliseconds retry{2000};
  std::chrono::milliseconds recheck{10'000};
  std::chrono::milliseconds spareLife{15'000};
};

class tunnel : public std::enable_shared_from_this<tunnel> {
public:
  // `mainFile`: the main till's key (principale.txt), read again at each connection.
  static result<std::shared_ptr<tunnel>> open(boost::asio::io_context& io, identity self, mainAddress main,
                                              std::string mainFile, tunnelTimings t = {});
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> watch(const std::atomic<bool>& stopping, std::function<void(mainState)> changed);
  void close();

  tcpPort port() const { return port_; }
  mainState state() const { return state_.load(); }

private:
  tunnel(boost::asio::io_context& io, identity self, mainAddress main, std::string mainFile, tunnelTimings t,
         boost::asio::ip::tcp::acceptor a);
  // A TLS connection to the main till, its key checked; the state is set from the outcome.
  boost::asio::awaitable<result<std::shared_ptr<tlsStream>>> dial(boost::asio::any_io_executor exec);
  boost::asio::awaitable<void> carry(boost::asio::ip::tcp::socket local);
  // A spare connection when one is ready and sound (taken), else none.
  std::shared_ptr<tlsStream> takeSpare();
  boost::asio::awaitable<void> refill();
  boost::asio::awaitable<mainState> probe();
  void setState(mainState s);

  boost::asio::io_context& io_;
  identity self_;
  mainAddress main_;
  std::string mainFile_;
  tunnelTimings timings_;
  boost::asio::ip::tcp::acceptor acceptor_;
  tcpPort port_ = 0;
  std::shared_ptr<tlsSide> tls_;
  std::atomic<mainState> state_{mainState::unknown};
  std::function<void(mainState)> changed_;  // set by watch before any connection

  mutable std::mutex mu_;  // guards what follows
  std::string pinned_;     // the main till's key as principale.txt gave it at the latest dial
  std::shared_ptr<tlsStream> spare_;
  std::chrono::steady_clock::time_point spareSince_{};
  bool refilling_ = false;
  bool wrongKeyLogged_ = false;
};

// Pairs this till with the main till at `main` with the code the user typed: on success, writes
// the main till's key into `mainFile` and returns the name the main till gave this till.
boost::asio::awaitable<result<std::string>> pairWithMain(boost::asio::io_context& io, const identity& self,
                                                        const mainAddress& main, std::string code,
                                                        std::string wantedName, std::string mainFile);

}  // namespace bureau::tills

// The main till's door for the shop's other tills: a TLS port (the web port + 1, on every
// address of the computer) where each paired till, known by its key, is let through to the front
// server, and where a secondary till with the one-time code pairs.
//
// A connection shows its key in the TLS handshake (tills/tls.hpp): a paired key passes; a key
// that is not paired fails the handshake, unless a pairing code is open, in which case the
// connection may only pair (tills/pairing.hpp) and is then closed. A paired till's connection is
// relayed, byte for byte, to the front server on 127.0.0.1, from a loopback port that
// `relayedPeer` maps back to the till's own address: the front server serves it as that till
// (X-Bureau-Ip) and counts it with this computer's own clients, out of the network's reach.
// Handshakes are bounded: 5 s each; strangers 64 at once in all and 4 per computer; the address a
// paired till last came from has 16 of its own, and each paired till 256 connections once through;
// while a code is open, 4 connections at most may be in the pairing exchange (30 s each at most).
// A refused key is logged once per episode with its address; removing a till (`retire`) ends its
// open connections at once.
//
// Made by the start-up in network mode, before the front server serves; `serve` runs on the
// launcher's io_context (each connection on a strand of its own). Every member may be called
// from any task: the state below is under one lock, held for a few statements.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "tills/keys.hpp"
#include "tills/pairing.hpp"
#include "tills/tls.hpp"

namespace bureau::tills {

using tcp = boost::asio::ip::tcp;

struct gateTimings {
  std::chrono::milliseconds handshake{5000};
  std::chrono::milliseconds pairingRead{30'000};
  std::chrono::steady_clock::duration pairingLife = std::chrono::minutes(5);
};

class gate : public std::enable_shared_from_this<gate> {
public:
  // `tillsFile`: the paired tills (tills/keys.hpp); `frontPort`: the front server's port on
  // 127.0.0.1; the TLS port is opened on every address (IPv6 and IPv4) at `port`.
  static result<std::shared_ptr<gate>> open(boost::asio::io_context& io, identity self, std::string tillsFile,
                                            tcpPort port, tcpPort frontPort, gateTimings t = {});

  boost::asio::awaitable<void> serve();
  void close();

  // The till that a loopback client of the front server stands for, when it is one of ours.
  std::optional<tcp::endpoint> relayedPeer(const tcp::endpoint& loopback) const;

  // A new one-time code (any earlier one is void), valid for `gateTimings::pairingLife`.
  std::string openPairing();
  // Removes the till of that name: false when none has it.
  result<bool> retire(const std::string& name);
  std::vector<pairedTill> tills() const;
  bool anyPaired() const;
  tcpPort port() const { return port_; }
  const std::string& key() const { return self_.key; }

private:
  gate(boost::asio::io_context& io, identity self, std::string tillsFile, tcp::acceptor a, tcpPort frontPort,
       gateTimings t);
  struct live;
  boost::asio::awaitable<void> session(tcp::socket s, tcp::endpoint peer, std::string host, bool known);
  boost::asio::awaitable<void> pair(tlsStream& s, const std::string& key, const std::string& host);
  boost::asio::awaitable<void> relay(std::shared_ptr<tlsStream> s, const std::string& key, tcp::endpoint peer);
  bool knownKey(const std::string& key) const;
  void contact(const std::string& key, const std::string& host);
  void refusedOnce(const std::string& host, const std::string& why);
  status save();  // under mu_

  boost::asio::io_context& io_;
  identity self_;
  std::string tillsFile_;
  tcp::acceptor acceptor_;
  tcpPort port_;
  tcpPort frontPort_;
  gateTimings timings_;
  std::shared_ptr<tlsSide> tls_;
  pairingWindow pairing_;
  std::atomic<int> pairingNow_{0};  // connections in the pairing exchange (4 at most)

  mutable std::mutex mu_;  // guards what follows
  std::vector<pairedTill> tills_;
  std::map<std::uint16_t, tcp::endpoint> relays_;  // loopback port → the till it carries
  std::map<std::string, int> pending_;             // handshakes under way, per computer
  int strangers_ = 0;                              // of which from addresses of no paired till
  std::map<std::string, int> through_;             // relayed connections per till's key
  std::vector<std::weak_ptr<live>> open_;          // relayed connections, to end on removal
  std::map<std::string, std::chrono::steady_clock::time_point> refusals_;  // last logged, per address
  std::chrono::steady_clock::time_point saved_{};
};

}  // namespace bureau::tills

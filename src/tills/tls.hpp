// TLS between the shop's tills: TLS 1.3 only, each side showing its own certificate
// (tills/keys.hpp) and accepting the other's only when its key passes `accept`. Nothing else of
// the certificate is looked at: no issuer, no dates, no names.
//
// A context is made once per role and shared by every connection of that role; `accept` is
// called during each handshake, on the connection's thread, and must be safe to call from any
// thread. After the handshake, `peerKey` names the key that the peer proved it holds.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "tills/keys.hpp"

namespace bureau::tills {

namespace ssl = boost::asio::ssl;
using tlsStream = ssl::stream<boost::asio::ip::tcp::socket>;

// Whether a peer whose key hash is this may finish its handshake.
using keyCheck = std::function<bool(const std::string& key)>;

struct tlsSide {
  ssl::context ctx{ssl::context::tls};
  keyCheck accept;
};

// The server's (`server` true: the main till) or the client's context.
result<std::shared_ptr<tlsSide>> tlsContext(bool server, const identity& self, keyCheck accept);

// The key hash of the peer's certificate once the handshake is done; empty before.
std::string peerKey(tlsStream& s);

}  // namespace bureau::tills

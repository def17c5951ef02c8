#include "tills/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace bureau::tills {

namespace {

// The whole verification of a peer's certificate: its key against the pins.
int verifyPeer(X509_STORE_CTX* store, void* arg) {
  auto* side = static_cast<tlsSide*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  const std::string key = keyHash(cert);
  if (key.empty() || !side->accept || !side->accept(key)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

result<std::shared_ptr<tlsSide>> tlsContext(bool server, const identity& self, keyCheck accept) {
  auto side = std::make_shared<tlsSide>();
  side->accept = std::move(accept);
  SSL_CTX* ctx = side->ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return fail("TLS 1.3 indisponible");
  boost::system::error_code ec;
  side->ctx.use_certificate(boost::asio::buffer(self.certPem), ssl::context::pem, ec);
  if (!ec) side->ctx.use_private_key(boost::asio::buffer(self.keyPem), ssl::context::pem, ec);
  if (ec) return fail("clé de la caisse refusée par TLS : " + ec.message());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, side.get());
  // No session resumption: every connection proves its key again, so that a till removed from
  // the list is refused at its next connection.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  if (server) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return side;
}

std::string peerKey(tlsStream& s) {
  X509* cert = SSL_get0_peer_certificate(s.native_handle());
  return keyHash(cert);
}

}  // namespace bureau::tills

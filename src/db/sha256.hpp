// SHA-256 of data given in pieces, printed as sha256sum prints it: 64 lower-case hexadecimal
// digits. The backups' checksums: the backup computes the one it writes beside it, the reading of a
// backup and the copy to a medium compute the one they compare with it.
//
// One hasher per stream of data, used by one thread at a time; it holds nothing shared. OpenSSL's
// EVP interface behind it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core/error.hpp"

namespace bureau {

class sha256 {
public:
  // A hasher of nothing yet. Error "SHA-256 indisponible" when OpenSSL cannot set one up.
  static result<sha256> start();

  // Adds `data` (which may be empty). Error "SHA-256 impossible".
  status update(std::string_view data);

  // The digest of everything added, in lower-case hexadecimal. Error "SHA-256 impossible". Called
  // once: the hasher is spent afterwards.
  result<std::string> hexDigest();

private:
  struct freeCtx {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  explicit sha256(std::unique_ptr<EVP_MD_CTX, freeCtx> ctx) : ctx_(std::move(ctx)) {}

  std::unique_ptr<EVP_MD_CTX, freeCtx> ctx_;
};

}  // namespace bureau

/*
 * Carries one OpenSSL digest context from start through each update to hexDigest, turning OpenSSL
 * failures into error results.
 */
#include "db/sha256.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace bureau {

void sha256::freeCtx::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

result<sha256> sha256::start() {
  std::unique_ptr<EVP_MD_CTX, freeCtx> ctx(EVP_MD_CTX_new());
  // A null context short-circuits before the init call; if init fails, the unique_ptr frees the
  // context.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 indisponible");
  return sha256(std::move(ctx));
}

status sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) return fail("SHA-256 impossible");
  return {};
}

result<std::string> sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) return fail("SHA-256 impossible");
  std::string hex;
  // Padding keeps two digits per byte: 10 gives "0a", so 32 bytes make 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace bureau

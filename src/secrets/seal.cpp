/*
 * Sealing and opening both start in `gcm`, which rebuilds the key from the label and the machine
 * identifier, so nothing has to be kept between calls. `protect` draws a nonce, has `seal` encrypt
 * and puts the nonce in front; `unprotect` splits that nonce off again and gives the rest to
 * `open`. Both directions go through `init`, and a failed step comes back as an error, never as
 * partial output.
 */
#include "secrets/seal.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/text.hpp"
#include "sys/files.hpp"

namespace bureau {
namespace {

// Mixed into every key this system ever derived: changing it makes every sealed file unreadable.
constexpr std::string_view keyLabel = "pos-tavelo-bureau-secrets";
static_assert(keyLabel.size() == 25);

using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Null when the allocation fails, hence the `ctx &&` that opens both call chains; otherwise freed
// on every return path.
cipherCtx newCtx() { return cipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Both directions share the set-up: cipher, nonce length, key and nonce.
bool init(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* key, std::string_view nonce) {
  int enc = encrypt ? 1 : 0;
  // The order matters: the cipher first, then the nonce length, which needs a cipher, then the key
  // and nonce, read at that length. The null cipher in the last call keeps the one already chosen.
  return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key, bytes(nonce), enc) == 1;
}

}  // namespace

std::string machineSource(const std::string& idFile) {
  auto content = sys::readFile(idFile);
  if (!content) return {};
  return std::string(trimSpace(*content));
}

aesGcm::~aesGcm() { OPENSSL_cleanse(key_.data(), key_.size()); }

result<std::string> aesGcm::seal(std::string_view nonce, std::string_view plain) const {
  auto ctx = newCtx();
  // GCM keeps the length, so 10 plain bytes give 26: ciphertext in 0 to 9, tag in 10 to 25. The
  // tag exists only after the final step.
  std::string out(plain.size() + tagSize, '\0');
  int n = 0, fin = 0;
  bool ok = ctx && init(ctx.get(), true, key_.data(), nonce) &&
            (plain.empty() || EVP_EncryptUpdate(ctx.get(), bytes(out), &n, bytes(plain), static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), bytes(out) + n, &fin) == 1 &&
            static_cast<std::size_t>(n + fin) == plain.size() &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, bytes(out) + plain.size()) == 1;
  if (!ok) return fail("chiffrement AES-256-GCM impossible");
  return out;
}

result<std::string> aesGcm::open(std::string_view nonce, std::string_view sealed) const {
  // Without this test the subtraction below would wrap around. Exactly 16 bytes is valid: the seal
  // of an empty text.
  if (sealed.size() < tagSize) return fail("contenu chiffré trop court");
  std::string_view cipher = sealed.substr(0, sealed.size() - tagSize);
  std::string tag(sealed.substr(cipher.size()));
  auto ctx = newCtx();
  std::string out(cipher.size(), '\0');
  int n = 0, fin = 0;
  bool ok = ctx && init(ctx.get(), false, key_.data(), nonce) &&
            (cipher.empty() || EVP_DecryptUpdate(ctx.get(), bytes(out), &n, bytes(cipher), static_cast<int>(cipher.size())) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) == 1;
  // The final step is where a wrong key or an altered byte shows.
  if (ok && EVP_DecryptFinal_ex(ctx.get(), bytes(out) + n, &fin) != 1) {
    // The update step has already written plain bytes that failed authentication; they are wiped,
    // not returned.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("authentification du contenu chiffré impossible");
  }
  if (!ok) return fail("déchiffrement AES-256-GCM impossible");
  return out;
}

result<aesGcm> gcm(const std::string& idFile) {
  std::string material(keyLabel);
  material += machineSource(idFile);
  std::array<unsigned char, 32> key{};
  unsigned int len = 0;
  bool ok = EVP_Digest(material.data(), material.size(), key.data(), &len, EVP_sha256(), nullptr) == 1 &&
            len == key.size();
  OPENSSL_cleanse(material.data(), material.size());
  if (!ok) return fail("clé de chiffrement impossible à calculer (SHA-256)");
  aesGcm g(key);
  // `g` holds its own copy, wiped by its destructor.
  OPENSSL_cleanse(key.data(), key.size());
  return g;
}

result<std::string> protect(std::string_view plain, const std::string& idFile) {
  auto g = gcm(idFile);
  if (!g) return fail(g.error());
  std::string nonce(aesGcm::nonceSize, '\0');
  // The key is the same at every call on one machine, so the nonce must be new each time: GCM
  // breaks when a pair repeats.
  if (RAND_bytes(bytes(nonce), static_cast<int>(nonce.size())) != 1) return fail("source aléatoire indisponible");
  auto sealed = g->seal(nonce, plain);
  if (!sealed) return fail(sealed.error());
  return nonce + *sealed;
}

result<std::string> unprotect(std::string_view sealed, const std::string& idFile) {
  auto g = gcm(idFile);
  if (!g) return fail(g.error());
  // `substr` throws when it starts past the end. 12 to 27 bytes pass here and are refused by
  // `open`.
  if (sealed.size() < aesGcm::nonceSize) return fail("trop court");
  return g->open(sealed.substr(0, aesGcm::nonceSize), sealed.substr(aesGcm::nonceSize));
}

}  // namespace bureau

/*
 * Makes one-time codes, computes the proofs that tie a code to both tills' keys, and checks a
 * secondary's proof against the open code. The window keeps the code, its end and the attempts
 * left under one lock, which is not held while a proof is computed. Codes are normalised inside
 * pairingProof, so the dashed and the bare form give the same proof.
 */
#include "tills/pairing.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "sys/random.hpp"

namespace bureau::tills {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32: 5 bits each
constexpr std::string_view salt = "POS Tavelo : appairage des caisses";
constexpr int rounds = 100'000;

}  // namespace

std::string newPairingCode() {
  // 12 draws of 5 bits from 8 random bytes.
  const std::string hex = sys::randomHex(8);
  // Sixteen digits just fill 64 bits; the lowest 60 are used, five at a time. Low bits worth 33
  // give "B" (33 & 31 = 1), then 33 >> 5 = 1 starts the next draw.
  std::uint64_t bits = std::stoull(hex, nullptr, 16);
  std::string code;
  for (int i = 0; i < 12; ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    code += alphabet[bits & 31u];
    bits >>= 5;
  }
  return code;
}

std::string normaliseCode(std::string_view typed) {
  std::string out;
  for (char ch : typed) {
    if (ch == ' ' || ch == '-' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    out += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  return out;
}

std::string pairingProof(std::string_view code, role who, std::string_view secondaryKey, std::string_view mainKey) {
  const std::string c = normaliseCode(code);
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(c.data(), static_cast<int>(c.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), rounds, EVP_sha256(), sizeof key, key);
  // The secondary's key comes first whichever side computes, so both sides get the same text. The
  // role word keeps one side's proof from being sent back as the other's.
  const std::string message = fmt::format("{}\n{}\n{}\n", who == role::secondaire ? "secondaire" : "principale",
                                          secondaryKey, mainKey);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  OPENSSL_cleanse(key, sizeof key);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

std::string pairingWindow::open(std::chrono::steady_clock::duration life, std::chrono::steady_clock::time_point now) {
  std::string code = newPairingCode();
  std::lock_guard lock(mu_);
  code_ = code;
  until_ = now + life;
  left_ = attempts;
  return code;
}

bool pairingWindow::isOpen(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mu_);
  return !code_.empty() && now < until_ && left_ > 0;
}

std::optional<std::string> pairingWindow::check(std::string_view proof, std::string_view secondaryKey,
                                                std::string_view mainKey, std::chrono::steady_clock::time_point now) {
  std::string code;
  {
    std::lock_guard lock(mu_);
    if (code_.empty() || now >= until_ || left_ <= 0) return std::nullopt;
    // The attempt is taken before the slow proof, so that tries at once count as well.
    --left_;
    code = code_;
  }
  const std::string expected = pairingProof(code, role::secondaire, secondaryKey, mainKey);
  // Sizes are compared first because CRYPTO_memcmp reads that many bytes from both; its time does
  // not tell how many of them matched.
  const bool good = proof.size() == expected.size() && CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) == 0;
  std::lock_guard lock(mu_);
  // While the lock was free, another check may have used the code or `open` replaced it: a good
  // proof then gains nothing, and each code is returned once at most.
  if (good && code_ == code) {
    code_.clear();
    return code;
  }
  if (left_ <= 0) code_.clear();
  return std::nullopt;
}

}  // namespace bureau::tills

/*
 * Draws n bytes from OpenSSL's generator and spells each as two lower-case hexadecimal digits,
 * high half first; a failed draw goes to sys::crash with OpenSSL's error text.
 */
#include "core/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

#include "sys/crash.hpp"

namespace bureau {

std::string randomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  // With n at 0 nothing is drawn and the result is empty.
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    sys::crash(std::string("source aléatoire du système indisponible : ") + buf);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

}  // namespace bureau

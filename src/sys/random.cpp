#include "sys/random.hpp"

#include <vector>

#include "sys/crash.hpp"
#include "sys/posix_extra.hpp"

namespace bureau::sys {

std::string randomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  if (auto got = fillRandom(reinterpret_cast<unsigned char*>(bytes.data()), n); !got)
    crash("source aléatoire du système indisponible : " + got.error().text());
  return bytes;
}

std::string randomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  // The kernel's source directly: drawing a token must not wait for the cipher library to start.
  if (auto got = fillRandom(bytes.data(), n); !got)
    crash("source aléatoire du système indisponible : " + got.error().text());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

}  // namespace bureau::sys

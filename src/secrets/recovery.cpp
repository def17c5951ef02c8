/*
 * Draws recovery codes, stretches a code into an AES key with scrypt, keeps that key sealed on
 * this computer, and packs or opens encrypted bundles. The scrypt parameters stay with the key and
 * are written in the bundle's header, so opening with a typed code means bundleParams, then
 * deriveKey with what it returned, then openBundle. The recovery file and the bundle header share
 * one text line, written by kdfLine and read by parseKdf: the two must change together.
 */
#include "secrets/recovery.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "sys/files.hpp"

namespace bureau {

namespace {

constexpr std::string_view alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
// newRecoveryCode depends on this size: its limit of 248 and its modulo are both worked out for 31
// characters.
static_assert(alphabet.size() == 31);
constexpr std::size_t codeLength = 25;
// scrypt needs about 128 × N × r bytes: the default N=32768 and r=8 take 32 MiB. Parameters that
// need more than this ceiling make deriveKey fail, even when parseKdf accepts them.
constexpr std::uint64_t scryptMaxMem = 256ull * 1024 * 1024;
// What a copy may weigh: it is encrypted in memory.
constexpr std::size_t bundleLimit = 1024ull * 1024 * 1024;

std::string hexOf(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) out += fmt::format("{:02x}", ch);
  return out;
}

// Reverses hexOf and accepts only what it writes: an odd length, an upper-case digit or any other
// character gives nothing. "7f" becomes 7 × 16 + 15 = 127.
std::optional<std::string> unhex(std::string_view h) {
  if (h.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    auto v = [](char ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      return -1;
    };
    int a = v(h[i]), b = v(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

std::string kdfLine(const kdfParams& k) {
  return fmt::format("scrypt N={} r={} p={} sel={}\n", k.n, k.r, k.p, hexOf(k.salt));
}

// "scrypt N=.. r=.. p=.. sel=.." (without its line feed).
std::optional<kdfParams> parseKdf(std::string_view line) {
  kdfParams k;
  if (!line.starts_with("scrypt ")) return std::nullopt;
  line.remove_prefix(7);
  // One bit for each field read: 1 for N, 2 for r, 4 for p, 8 for the salt. Only a total of 15
  // proves that no default of kdfParams has stood in for an absent field.
  int seen = 0;
  while (!line.empty()) {
    auto sp = line.find(' ');
    std::string_view item = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    auto num = wholeNumber(value);
    // A number out of range fails its own test and falls through to the final else, so "N=1"
    // refuses the whole line.
    if (name == "N" && num && *num > 1) k.n = static_cast<std::uint64_t>(*num), seen |= 1;
    else if (name == "r" && num && *num > 0 && *num < 1024) k.r = static_cast<std::uint32_t>(*num), seen |= 2;
    else if (name == "p" && num && *num > 0 && *num < 1024) k.p = static_cast<std::uint32_t>(*num), seen |= 4;
    else if (name == "sel") {
      auto s = unhex(value);
      if (!s || s->size() != 16) return std::nullopt;
      k.salt = *s, seen |= 8;
    } else return std::nullopt;
  }
  // scrypt wants N to be a power of two, which has a single bit set: 32768 & 32767 is 0, while 24
  // & 23 is 16 and is refused. The upper bound is 1048576.
  if (seen != 15 || (k.n & (k.n - 1)) != 0 || k.n > (1u << 20)) return std::nullopt;
  return k;
}

}  // namespace

std::string newRecoveryCode() {
  std::string code;
  while (code.size() < codeLength) {
    unsigned char b[32];
    if (RAND_bytes(b, sizeof b) != 1) continue;
    for (unsigned char x : b) {
      // 248 = 8 × 31: the bytes above would favour the first letters.
      if (x >= 248 || code.size() == codeLength) continue;
      // Byte 100 gives 100 % 31 = 7, the character '9'; byte 247, the highest kept, gives 30, the
      // final 'Z'.
      code += alphabet[x % 31];
    }
  }
  std::string grouped;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && i % 5 == 0) grouped += '-';
    grouped += code[i];
  }
  return grouped;
}

result<std::string> normalCode(std::string_view typed) {
  // A fixed buffer lets the code be gathered without a growing string leaving copies of it in
  // freed memory.
  std::array<char, codeLength> kept{};
  std::size_t n = 0;
  for (char ch : typed) {
    if (ch == ' ' || ch == '-' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    // Upper-casing comes before the alphabet test, which knows capitals only.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (alphabet.find(ch) == std::string_view::npos)
      return fail("le code de secours ne contient que des chiffres de 2 à 9 et des lettres (ni I, ni L, ni O)");
    // Characters past the 25th are counted but not stored, so the error can state the real length
    // without writing beyond the buffer.
    if (n < codeLength) kept[n] = ch;
    ++n;
  }
  if (n != codeLength) return fail(fmt::format("le code de secours a {} caractères, pas {}", codeLength, n));
  std::string out(kept.data(), kept.size());
  OPENSSL_cleanse(kept.data(), kept.size());
  return out;
}

result<recoveryKey> deriveKey(const std::string& code, const kdfParams& kdf) {
  auto normal = normalCode(code);
  if (!normal) return std::unexpected(normal.error());
  recoveryKey k;
  k.kdf = kdf;
  const bool ok = EVP_PBE_scrypt(normal->data(), normal->size(), reinterpret_cast<const unsigned char*>(kdf.salt.data()),
                                 kdf.salt.size(), kdf.n, kdf.r, kdf.p, scryptMaxMem, k.key.data(), k.key.size()) == 1;
  // Wiped before the result is tested, so the code is cleared whether scrypt succeeded or not.
  OPENSSL_cleanse(normal->data(), normal->size());
  if (!ok) return fail("dérivation de la clé impossible (scrypt)");
  return k;
}

std::string recoveryFile(const config& c) { return sys::join(c.secretDir(), "secours.dat"); }

status saveRecoveryKey(const config& c, const recoveryKey& k, const std::string& idFile) {
  if (auto made = sys::makeDirs(c.secretDir(), 0700); !made) return made;
  // loadRecoveryKey relies on this layout: the parameters up to the first line feed, then "cle="
  // and 64 hexadecimal digits.
  std::string plain = kdfLine(k.kdf) + "cle=" + hexOf(std::string_view(reinterpret_cast<const char*>(k.key.data()), k.key.size())) + "\n";
  auto sealed = protect(plain, idFile);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!sealed) return fail(error::wrap("chiffrement de la clé de secours impossible : " + sealed.error().text(), sealed.error()));
  return sys::replaceFile(recoveryFile(c), hexOf(*sealed) + "\n", 0600);
}

std::optional<recoveryKey> loadRecoveryKey(const config& c, const std::string& idFile) {
  auto text = sys::readFile(recoveryFile(c));
  if (!text) return std::nullopt;
  auto sealed = unhex(trimSpace(*text));
  if (!sealed) return std::nullopt;
  auto plain = unprotect(*sealed, idFile);
  if (!plain) return std::nullopt;
  std::string_view p = *plain;
  auto nl = p.find('\n');
  auto kdf = parseKdf(p.substr(0, nl));
  std::optional<recoveryKey> out;
  // A malformed content falls through instead of returning, so that the wipe below is reached in
  // every case once the file has been opened.
  if (kdf && nl != std::string_view::npos) {
    std::string_view rest = trimSpace(p.substr(nl + 1));
    if (rest.starts_with("cle="))
      if (auto key = unhex(rest.substr(4)); key && key->size() == 32) {
        out = recoveryKey{*kdf, {}};
        std::copy(key->begin(), key->end(), out->key.begin());
        OPENSSL_cleanse(key->data(), key->size());
      }
  }
  OPENSSL_cleanse(plain->data(), plain->size());
  return out;
}

std::string fiscalTokenFile(const config& c) {
  return sys::join(sys::join(sys::join(sys::join(c.app, "addons"), "fiscal"), "pont-secef"), "jeton.txt");
}

bool isBundle(std::string_view bytes) { return bytes.starts_with(bundleMagic); }

result<std::string> sealBundle(const recoveryKey& k, const std::map<std::string, std::string>& entries) {
  std::string payload;
  // The length lets a value hold any bytes, line feeds included. A name must contain neither a
  // blank nor a line feed, since openBundle cuts at the first of each.
  for (const auto& [name, value] : entries) payload += fmt::format("{} {}\n", name, value.size()) + value;
  if (payload.size() > bundleLimit) return fail("copie trop grande pour être chiffrée (plus de 1 Gio)");
  // A new nonce for each bundle: GCM loses its protection when one key meets the same nonce twice,
  // and this key serves for many copies.
  std::string nonce(aesGcm::nonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
    return fail("source aléatoire indisponible");
  aesGcm g(k.key);
  auto sealed = g.seal(nonce, payload);
  OPENSSL_cleanse(payload.data(), payload.size());
  if (!sealed) return std::unexpected(sealed.error());
  return std::string(bundleMagic) + kdfLine(k.kdf) + nonce + *sealed;
}

result<kdfParams> bundleParams(std::string_view bundle) {
  if (!isBundle(bundle)) return fail("ce n'est pas une copie chiffrée");
  std::string_view rest = bundle.substr(bundleMagic.size());
  auto nl = rest.find('\n');
  if (nl == std::string_view::npos || nl > 200) return fail("en-tête de la copie chiffrée abîmé");
  auto kdf = parseKdf(rest.substr(0, nl));
  if (!kdf) return fail("en-tête de la copie chiffrée abîmé");
  return *kdf;
}

result<std::map<std::string, std::string>> openBundle(const recoveryKey& k, std::string_view bundle) {
  auto kdf = bundleParams(bundle);
  if (!kdf) return std::unexpected(kdf.error());
  std::string_view rest = bundle.substr(bundleMagic.size());
  // bundleParams has already found this line feed, so the search cannot fail here.
  rest = rest.substr(rest.find('\n') + 1);
  // At least 12 + 16 = 28 bytes must remain, which keeps the cuts below in range; exactly 28 would
  // be an empty payload.
  if (rest.size() < aesGcm::nonceSize + aesGcm::tagSize) return fail("copie chiffrée tronquée");
  aesGcm g(k.key);
  auto plain = g.open(rest.substr(0, aesGcm::nonceSize), rest.substr(aesGcm::nonceSize));
  // GCM reports a wrong key and altered bytes in the same way, hence the double wording.
  if (!plain) return fail("code de secours incorrect (ou copie abîmée)");
  std::map<std::string, std::string> out;
  std::string_view p = *plain;
  while (!p.empty()) {
    auto nl = p.find('\n');
    auto sp = p.find(' ');
    if (nl == std::string_view::npos || sp == std::string_view::npos || sp > nl) return fail("copie chiffrée mal formée");
    auto len = wholeNumber(p.substr(sp + 1, nl - sp - 1));
    // For "a 3\nxyz" the line feed is at 3 and the size is 7, so 7 - 3 - 1 = 3 bytes remain and a
    // length of 3 just fits. The subtraction cannot wrap, because nl is an index inside p.
    if (!len || *len < 0 || static_cast<std::size_t>(*len) > p.size() - nl - 1) return fail("copie chiffrée mal formée");
    out[std::string(p.substr(0, sp))] = std::string(p.substr(nl + 1, static_cast<std::size_t>(*len)));
    p.remove_prefix(nl + 1 + static_cast<std::size_t>(*len));
  }
  OPENSSL_cleanse(plain->data(), plain->size());
  return out;
}

}  // namespace bureau

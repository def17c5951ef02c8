/*
 * Binds a randomly drawn identity to one computer by storing it on a single line beside a
 * fingerprint of that computer. Reading recomputes the fingerprint and gives the identity back
 * only on a match. Ensuring reads first, and draws and writes a new line only when that yields
 * nothing. Inside the reading path an empty text stands for every kind of failure.
 */
#include "secrets/identity.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"
#include "sys/random.hpp"

namespace bureau {

namespace {

// Changing this text changes every fingerprint: stored identities would stop matching and new ones
// would be drawn.
constexpr std::string_view fingerprintLabel = "pos-tavelo-bureau identite";

std::string fingerprint(const std::string& idFile) {
  const std::string material = std::string(fingerprintLabel) + machineSource(idFile);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Eight bytes give the sixteen digits kept, so a shorter digest is refused. Both callers test
  // for the empty text before they use the result.
  if (EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) return {};
  std::string out;
  for (unsigned i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// "caisse-" and 8 lower-case hexadecimal digits.
bool wellFormed(std::string_view id) {
  if (id.size() != 15 || !id.starts_with("caisse-")) return false;
  for (char ch : id.substr(7))
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

}  // namespace

std::string installationIdFile(const config& c) { return sys::join(c.data, "identite.txt"); }

std::string currentIdentity(const config& c, const std::string& idFile) {
  auto text = sys::readFile(installationIdFile(c));
  if (!text) return {};
  std::string_view t = trimSpace(*text);
  const auto blank = t.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view id = t.substr(0, blank), print = trimSpace(t.substr(blank + 1));
  const std::string mine = fingerprint(idFile);
  // An empty fingerprint is refused outright, so a failed digest cannot count as a match.
  if (!wellFormed(id) || mine.empty() || print != mine) return {};
  return std::string(id);
}

result<std::string> ensureIdentity(const config& c, const std::string& idFile) {
  if (std::string id = currentIdentity(c, idFile); !id.empty()) return id;
  const std::string print = fingerprint(idFile);
  if (print.empty()) return fail("empreinte de l'ordinateur impossible à calculer (SHA-256)");
  // Asked before replaceFile, after which the file exists in either case.
  const bool another = sys::exists(installationIdFile(c));
  const std::string id = "caisse-" + sys::randomHex(4);
  if (auto made = sys::makeDirs(c.data, 0700); !made)
    return fail(error::wrap("identité de l'installation non écrite : " + made.error().text(), made.error()));
  if (auto w = sys::replaceFile(installationIdFile(c), id + " " + print + "\n", 0600); !w)
    return fail(error::wrap("identité de l'installation non écrite : " + w.error().text(), w.error()));
  logf("Identité de cette installation : {}{}", id,
       another ? " (nouvelle : le dossier vient d'un autre ordinateur, dont les copies gardent la leur)" : "");
  return id;
}

}  // namespace bureau

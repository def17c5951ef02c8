/*
 * Turns three secret strings into a sealed text file and back. saveSecrets builds name=value
 * lines, has protect seal them and stores the result as prefixed Base64; openSealedFile undoes
 * those steps in reverse and hands the lines to parseSecrets. loadSecrets turns to migrate only
 * when bd.dat cannot be read, so a bd.dat that reads but does not open gives an error.
 * chooseSecrets sits on top: it returns stored values for a finished database, or else draws new
 * ones, copying the old file aside before the save replaces it.
 */
#include "secrets/secrets.hpp"

#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "secrets/envfile.hpp"
#include "sys/files.hpp"
#include "sys/random.hpp"

namespace bureau {

const error errAutrePC = error::sentinel("autre ordinateur");

namespace {

constexpr std::string_view magic = "KSF1:";

// Writes the form parseSecrets reads back, under the same three names. A value must hold no line
// break: parseSecrets would end it there and take the rest for another line.
std::string plainForm(std::string_view root, std::string_view app, std::string_view key) {
  std::string s;
  s.append("root=").append(root).append("\n");
  s.append("app=").append(app).append("\n");
  s.append("cle=").append(key).append("\n");
  return s;
}

// Plain forms and their copies hold passwords: wipe them before the memory goes back.
struct wiped {
  std::string s;
  // OPENSSL_cleanse rather than memset, because a compiler may drop a memset on memory that is
  // about to be freed.
  ~wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

std::string encodeBase64(std::string_view in) {
  // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a terminating NUL,
  // hence the extra byte: 32 input bytes need 4 * 11 + 1 = 45. The returned count, 44 here, leaves
  // the NUL out, so the resize drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int base64Value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Standard alphabet, "=" padding required, nothing else: no line breaks, no blanks, no URL
// alphabet, no bits left over after the last byte. What our own writer produces, and only that.
result<std::string> decodeBase64(std::string_view s) {
  // An empty text passes this test and decodes to an empty string, not to an error.
  if (s.size() % 4 != 0) return fail("longueur Base64 incorrecte");
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool lastGroup = i + 4 == s.size();
    unsigned v[4] = {};
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char ch = s[i + j];
      // Padding is accepted only in the last two places of the last group. Elsewhere "=" has no
      // base64Value and is refused, as is a character that follows padding ("QQ=A").
      if (ch == '=' && lastGroup && j >= 2) {
        ++pad;
        continue;
      }
      int d = base64Value(ch);
      if (d < 0 || pad > 0) return fail(fmt::format("caractère Base64 invalide à la position {}", i + j + 1));
      v[j] = static_cast<unsigned>(d);
    }
    unsigned n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    // Padded places stay zero in v, so bits left here come from the last real character. "QQ=="
    // gives n = 0x410000 and decodes to "A"; "QR==" gives 0x411000, whose low 16 bits are not
    // zero, and is refused.
    if ((pad == 2 && (n & 0xFFFF) != 0) || (pad == 1 && (n & 0xFF) != 0))
      return fail(fmt::format("remplissage Base64 incorrect à la position {}", i + 1));
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Step one of loading: nullopt when bd.dat cannot be read at all.
std::optional<result<secrets>> openSealedFile(const config& c, const std::string& idFile) {
  auto content = sys::readFile(secretFile(c));
  // The one outcome that lets loadSecrets go on to bd.ini; the failures below are returned as
  // errors.
  if (!content) return std::nullopt;
  std::string_view body = trimSpace(*content);
  // The prefix is optional when reading, though saveSecrets writes it each time.
  if (body.starts_with(magic)) body.remove_prefix(magic.size());
  auto sealed = decodeBase64(body);
  if (!sealed)
    return std::unexpected(error::wrap("fichier des mots de passe illisible : " + sealed.error().text(), sealed.error()));
  auto plain = unprotect(*sealed, idFile);
  // Whatever made unprotect fail, the caller gets this one sentinel, which chooseSecrets tests
  // for.
  if (!plain) return std::unexpected(errAutrePC);
  wiped p{std::move(*plain)};
  return parseSecrets(p.s);
}

bool isComplete(const secrets& s) { return !s.root.empty() && !s.app.empty(); }

// The older plain bd.ini, sealed into bd.dat and removed once bd.dat reads back the same values.
loadedSecrets migrate(const config& c, const std::string& idFile) {
  auto old = sys::readFile(oldSecretFile(c));
  // Having neither file is not an error: the result is empty secrets with complete false.
  if (!old) return {};
  wiped oldText{std::move(*old)};
  secrets s = parseSecrets(oldText.s);
  // With a password missing, nothing is sealed and bd.ini stays where it is.
  if (!isComplete(s)) return {s, false};
  // The key in use by the application comes before a new one; a random key is drawn only when .env
  // gives none.
  if (s.key.empty()) s.key = envFileValue(sys::join(c.app, ".env"), "APP_KEY");
  if (s.key.empty()) s.key = sys::randomHex(32);

  // A failed save is not reported: bd.ini stays in place and its values still serve this launch.
  if (saveSecrets(c, s.root, s.app, s.key, idFile)) {
    // Read back through the sealed file alone: a bd.dat that cannot be read now must not send
    // us round the migration again.
    auto back = openSealedFile(c, idFile);
    // The tests go from the outside in: the file was read, it decoded and opened, then its values
    // match. bd.ini is removed only after all of them hold.
    bool same = back && *back && isComplete(**back) && (*back)->root == s.root && (*back)->app == s.app &&
                (*back)->key == s.key;
    if (same && sys::removeFile(oldSecretFile(c)))
      logLine("Mots de passe de la base chiffrés (protection de Windows liée à cet ordinateur) ; bd.ini en clair retiré");
  }
  return {s, true};
}

}  // namespace

std::string secretFile(const config& c) { return sys::join(c.secretDir(), "bd.dat"); }
std::string oldSecretFile(const config& c) { return sys::join(c.secretDir(), "bd.ini"); }

secrets parseSecrets(std::string_view text) {
  secrets s;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // The line is split at its first "=", so a value may contain others: "cle=abc=" gives "abc=".
    // A line without "=" is a name with an empty value, and unknown names are skipped.
    std::size_t eq = line.find('=');
    std::string_view name = line.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    if (name == "root") s.root = value;
    else if (name == "app") s.app = value;
    else if (name == "cle") s.key = value;
  }
  return s;
}

result<loadedSecrets> loadSecrets(const config& c, const std::string& idFile) {
  if (auto sealed = openSealedFile(c, idFile)) {
    if (!*sealed) return std::unexpected(sealed->error());
    // Worked out before the next line moves the strings away.
    bool complete = isComplete(**sealed);
    return loadedSecrets{std::move(**sealed), complete};
  }
  return migrate(c, idFile);
}

status saveSecrets(const config& c, std::string_view root, std::string_view app, std::string_view key,
                   const std::string& idFile) {
  if (auto made = sys::makeDirs(c.secretDir(), 0700); !made) return made;
  wiped plain{plainForm(root, app, key)};
  auto sealed = protect(plain.s, idFile);
  if (!sealed)
    return std::unexpected(error::wrap("chiffrement des mots de passe impossible : " + sealed.error().text(), sealed.error()));
  std::string file = std::string(magic) + encodeBase64(*sealed) + "\n";
  return sys::replaceFileVia(secretFile(c), secretFile(c) + ".tmp", file, 0600);
}

namespace {

error otherComputer(const error& cause) {
  return error::wrap(
      "ce dossier de POS Tavelo provient d'un autre ordinateur (ou Windows a été réinstallé) : ses mots de passe, "
      "protégés par Windows, ne sont lisibles que sur l'ordinateur d'origine.\n\n"
      "Pour changer d'ordinateur : installez POS Tavelo sur le nouvel ordinateur, copiez-y une sauvegarde "
      "(Sauvegardes → Support externe), restaurez-la.\n\n"
      "Aucune donnée n'a été modifiée ni effacée.",
      cause);
}

// Copies an existing bd.dat to `keepOldAs` before a creation replaces it.
status keepOldSecrets(const config& c, const std::string& keepOldAs) {
  auto failed = [&](const error& cause) -> status {
    return std::unexpected(error::wrap(fmt::format("impossible de conserver l'ancien fichier des mots de passe {} avant "
                                                   "d'en écrire un nouveau : {}",
                                                   secretFile(c), cause.text()),
                                       cause));
  };
  auto there = sys::present(secretFile(c));
  if (!there) return failed(there.error());
  // No file means nothing to keep, which is a success; a file that is there but cannot be read
  // stops the creation instead.
  if (!*there) return {};
  auto old = sys::readFile(secretFile(c));
  if (!old) return failed(old.error());
  if (auto kept = sys::replaceFile(keepOldAs, *old, 0600); !kept) return failed(kept.error());
  logf("Ancien fichier des mots de passe conservé dans {}", keepOldAs);
  return {};
}

}  // namespace

result<secrets> chooseSecrets(const config& c, bool finished, const std::string& keepOldAs, const std::string& idFile) {
  // Loading comes first even when a new database is to be created, so a bd.dat that does not
  // decode or open ends the call before anything is replaced.
  auto loaded = loadSecrets(c, idFile);
  if (!loaded) {
    if (loaded.error().is(errAutrePC)) return std::unexpected(otherComputer(loaded.error()));
    return std::unexpected(loaded.error());
  }
  secrets s;
  if (finished) {
    // Also reached when a file was read but its root or app password is empty.
    if (!loaded->complete)
      return fail("la base de données existe mais son fichier de mots de passe (donnees\\secret\\bd.dat) est absent : "
                  "restaurez-le depuis votre sauvegarde ou contactez l'assistance");
    s = loaded->sec;
  } else {
    s.root = sys::randomHex(16);
    s.app = sys::randomHex(16);
    s.key = envFileValue(sys::join(c.app, ".env"), "APP_KEY");
    // Covers a missing APP_KEY as well as a short one: 31 bytes are replaced, 32 are kept.
    if (s.key.size() < 32) s.key = sys::randomHex(32);
    // Must come before saveSecrets, which replaces bd.dat. A bd.ini that loadSecrets has just
    // sealed is in bd.dat by now, so its passwords are copied too.
    if (auto kept = keepOldSecrets(c, keepOldAs); !kept) return std::unexpected(kept.error());
    if (auto saved = saveSecrets(c, s.root, s.app, s.key, idFile); !saved)
      return std::unexpected(
          error::wrap("impossible d'écrire les secrets de la base : " + saved.error().text(), saved.error()));
  }
  // Concerns stored secrets without a key, since the creation branch has set one. The passwords
  // are saved again unchanged, and the new key is stored so that the next launch finds the same
  // one.
  if (s.key.empty()) {
    s.key = sys::randomHex(32);
    if (auto saved = saveSecrets(c, s.root, s.app, s.key, idFile); !saved) return std::unexpected(saved.error());
  }
  return s;
}

}  // namespace bureau

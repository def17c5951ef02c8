// The shop's recovery code and what leaves the computer encrypted with it.
//
// `lanceur --code-de-secours` draws a code (25 characters of an alphabet without look-alikes: no
// 0, 1, I, L, O; five groups of five, about 124 bits) and shows it once. The till keeps only the
// key derived from it by scrypt (its salt and parameters beside it), sealed to this computer like
// the database's passwords, in donnees/secret/secours.dat: it encrypts without the code, and a new
// code replaces that file (the next copies use it; the older ones still open with the old code).
//
// An encrypted copy ("bundle") holds the backup's bytes and, only in this form, the application
// key and the fiscal token. Its format, plain ASCII then binary:
//   "POSTAVELO-CHIFFRE-1\n" "scrypt N=<n> r=<r> p=<p> sel=<32 hex>\n"
//   nonce (12 bytes), AES-256-GCM ciphertext, tag (16 bytes)
// and the plain payload is a list of entries "<name> <length>\n<bytes>". Someone holding the
// medium alone learns the file names (dates, the installation's identity), their sizes, the salt
// and the scrypt parameters; reading a copy takes the code, and a guess costs one scrypt run.
//
// Callers: the command line (the code), the copies to media (sealing), the restore (opening).
// Pure functions over their arguments and the files named; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"
#include "secrets/seal.hpp"

namespace bureau {

inline constexpr std::string_view bundleMagic = "POSTAVELO-CHIFFRE-1\n";

// The scrypt parameters and salt of a derived key.
struct kdfParams {
  std::uint64_t n = 1u << 15;
  std::uint32_t r = 8;
  std::uint32_t p = 1;
  std::string salt;  // 16 bytes
};

struct recoveryKey {
  kdfParams kdf;
  std::array<unsigned char, 32> key{};
};

// A new code, "XXXXX-XXXXX-XXXXX-XXXXX-XXXXX".
std::string newRecoveryCode();

// The code as typed: blanks and dashes dropped, letters upper-cased. Error: a character outside
// the alphabet, or not 25 characters.
result<std::string> normalCode(std::string_view typed);

// scrypt of the normalised code under `kdf`. Error: scrypt failed (memory).
result<recoveryKey> deriveKey(const std::string& code, const kdfParams& kdf);

// donnees/secret/secours.dat.
std::string recoveryFile(const config& c);

// Seals `k` into recoveryFile (0600, atomic replace).
status saveRecoveryKey(const config& c, const recoveryKey& k, const std::string& idFile = machineIdFile);

// The key this computer keeps; nothing when there is none (or it does not open here).
std::optional<recoveryKey> loadRecoveryKey(const config& c, const std::string& idFile = machineIdFile);

// app/addons/fiscal/pont-secef/jeton.txt, the fiscal token that encrypted copies carry.
std::string fiscalTokenFile(const config& c);

// Whether `bytes` begin as a bundle does.
bool isBundle(std::string_view bytes);

// The bundle of `entries` under `k`.
result<std::string> sealBundle(const recoveryKey& k, const std::map<std::string, std::string>& entries);

// The parameters a bundle names. Error: not a bundle, or a damaged header.
result<kdfParams> bundleParams(std::string_view bundle);

// The entries of a bundle. Error "code de secours incorrect (ou copie abîmée)" when it does not
// open under `k`; a damaged layout.
result<std::map<std::string, std::string>> openBundle(const recoveryKey& k, std::string_view bundle);

}  // namespace bureau

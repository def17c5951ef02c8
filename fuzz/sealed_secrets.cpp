// Fuzz target: the sealed secrets file donnees/secret/bd.dat as the launcher loads it
// (loadSecrets), under a machine identifier of its own. The first input byte chooses what the
// rest is:
// 0: the file's bytes as they stand: loaded or refused, never a crash;
// 1: a plain form (lines of name=value), sealed under this computer's key as the launcher writes
//    it: it loads as parseSecrets reads it, and one bit changed anywhere in the sealed bytes
//    makes it the file of another computer;
// 2: three values separated by NUL bytes, saved by saveSecrets: they load back as they were
//    (when they are values that fit on a line: no line feed, no white space at the end);
// 3: the older plain bd.ini, without bd.dat: migrated when complete (bd.dat then holds the
//    same values and bd.ini is gone), left alone otherwise.
#include <filesystem>
#include <functional>
#include <string>

#include <openssl/evp.h>

#include "core/config.hpp"
#include "core/text.hpp"
#include "fuzzing.hpp"
#include "secrets/seal.hpp"
#include "secrets/secrets.hpp"
#include "sys/files.hpp"

namespace {

namespace fs = std::filesystem;

struct place {
  bureau::config c;
  std::string idFile;
};

const place& where() {
  static const place p = [] {
    place p;
    p.c.root = fuzz::scratch();
    p.c.app = p.c.root + "/app";
    p.c.data = p.c.root + "/donnees";
    fs::create_directories(p.c.secretDir());
    fs::create_directories(p.c.app);
    p.idFile = p.c.root + "/machine-id";
    fuzz::put(p.idFile, "5e0c1f7a9b2d4c6e8f0a1b2c3d4e5f60\n");
    return p;
  }();
  return p;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool same(const bureau::secrets& a, const bureau::secrets& b) {
  return a.root == b.root && a.app == b.app && a.key == b.key;
}

// A value that a line of the plain form holds as it is.
bool fitsALine(std::string_view v) {
  if (v.find('\n') != std::string_view::npos) return false;
  std::string probe = "x";
  probe.append(v);
  return bureau::trimSpace(probe).size() == probe.size();
}

void sealedAsWritten(const place& p, std::string_view plain, std::size_t seed) {
  auto sealed = bureau::protect(plain, p.idFile);
  FUZZ_CHECK(sealed.has_value());
  fuzz::put(bureau::secretFile(p.c), "KSF1:" + base64(*sealed) + "\n");
  auto loaded = bureau::loadSecrets(p.c, p.idFile);
  FUZZ_CHECK(loaded.has_value());
  const bureau::secrets want = bureau::parseSecrets(plain);
  FUZZ_CHECK(same(loaded->sec, want));
  FUZZ_CHECK(loaded->complete == (!want.root.empty() && !want.app.empty()));

  std::string altered = *sealed;
  const std::size_t bit = seed % (altered.size() * 8);
  altered[bit / 8] = static_cast<char>(altered[bit / 8] ^ (1 << (bit % 8)));
  fuzz::put(bureau::secretFile(p.c), "KSF1:" + base64(altered) + "\n");
  auto refused = bureau::loadSecrets(p.c, p.idFile);
  FUZZ_CHECK(!refused && refused.error().is(bureau::errAutrePC));
}

void savedAndLoaded(const place& p, std::string_view rest) {
  std::string_view v[3];
  for (auto& part : v) {
    auto nul = rest.find('\0');
    part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  FUZZ_CHECK(bureau::saveSecrets(p.c, v[0], v[1], v[2], p.idFile).has_value());
  FUZZ_CHECK((fs::status(bureau::secretFile(p.c)).permissions() & fs::perms::all) ==
             (fs::perms::owner_read | fs::perms::owner_write));
  auto loaded = bureau::loadSecrets(p.c, p.idFile);
  FUZZ_CHECK(loaded.has_value());
  if (fitsALine(v[0]) && fitsALine(v[1]) && fitsALine(v[2]))
    FUZZ_CHECK(loaded->sec.root == v[0] && loaded->sec.app == v[1] && loaded->sec.key == v[2]);
}

void migrated(const place& p, std::string_view old) {
  fuzz::put(bureau::oldSecretFile(p.c), old);
  auto loaded = bureau::loadSecrets(p.c, p.idFile);
  FUZZ_CHECK(loaded.has_value());
  const bureau::secrets plain = bureau::parseSecrets(old);
  FUZZ_CHECK(loaded->sec.root == plain.root && loaded->sec.app == plain.app);
  FUZZ_CHECK(loaded->complete == (!plain.root.empty() && !plain.app.empty()));
  if (!loaded->complete) {
    FUZZ_CHECK(!fs::exists(bureau::secretFile(p.c)));
    FUZZ_CHECK(fs::exists(bureau::oldSecretFile(p.c)));
    return;
  }
  // The key was drawn or taken from the file; what was saved reads back the same.
  if (!plain.key.empty()) FUZZ_CHECK(loaded->sec.key == plain.key);
  else FUZZ_CHECK(loaded->sec.key.size() == 64);
  auto again = bureau::loadSecrets(p.c, p.idFile);
  FUZZ_CHECK(again && same(again->sec, loaded->sec));
  FUZZ_CHECK(!fs::exists(bureau::oldSecretFile(p.c)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const place& p = where();
  for (const auto& f : {bureau::secretFile(p.c), bureau::oldSecretFile(p.c), bureau::secretFile(p.c) + ".tmp"})
    std::filesystem::remove(f);
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      fuzz::put(bureau::secretFile(p.c), rest);
      auto loaded = bureau::loadSecrets(p.c, p.idFile);
      if (loaded) FUZZ_CHECK(loaded->complete == (!loaded->sec.root.empty() && !loaded->sec.app.empty()));
      break;
    }
    case 1:
      sealedAsWritten(p, rest, std::hash<std::string_view>{}(rest));
      break;
    case 2:
      savedAndLoaded(p, rest);
      break;
    case 3:
      migrated(p, rest);
      break;
  }
  return 0;
}

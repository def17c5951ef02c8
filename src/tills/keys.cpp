/*
 * Makes or reads this till's key and certificate, derives the hash that names a till, and reads
 * and writes the list of paired tills. Making and reading an identity end the same way: PEM text
 * for both halves, plus keyHash of the certificate. The identity file holds the private key first
 * and the certificate after it, and is made only when it does not exist. Failures come back as
 * results whose French text callers print or log as it stands. No state is kept between calls.
 */
#include "tills/keys.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/config.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"

namespace bureau::tills {

namespace {

error because(const std::string& what, const error& cause) {
  return error::wrap(what + " : " + cause.text(), cause);
}

struct freeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct freeCert {
  void operator()(X509* x) const { X509_free(x); }
};
struct freeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freeKey>;
using certPtr = std::unique_ptr<X509, freeCert>;
using bioPtr = std::unique_ptr<BIO, freeBio>;

// The bytes that BIO_get_mem_data points to belong to the BIO, so they are copied out before it is
// freed; an empty BIO gives an empty string.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

result<identity> makeIdentity() {
  keyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail("clé de la caisse : génération impossible");
  certPtr cert(X509_new());
  if (!cert) return fail("certificat de la caisse : mémoire insuffisante");
  // X.509 counts its versions from zero: 2 means v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Dates that no clock can put a certificate outside of: the key alone is what is checked.
  if (ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "19700101000000Z") != 1 ||
      ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "99991231235959Z") != 1)
    return fail("certificat de la caisse : dates refusées");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("POS Tavelo caisse"), -1,
                             -1, 0);
  // Subject and issuer are the same name, as the certificate is signed with its own key just
  // below.
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers every field set above. Ed25519 does its own
  // hashing, so the digest must be null: naming one makes X509_sign fail. Success is the
  // signature's size, hence the test against 0 and not 1.
  if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), nullptr) <= 0)
    return fail("certificat de la caisse : signature impossible");
  bioPtr keyOut(BIO_new(BIO_s_mem())), certOut(BIO_new(BIO_s_mem()));
  if (!keyOut || !certOut || PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certOut.get(), cert.get()) != 1)
    return fail("clé de la caisse : écriture impossible");
  return identity{bioText(keyOut.get()), bioText(certOut.get()), keyHash(cert.get())};
}

result<identity> readIdentity(const std::string& pem) {
  bioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return fail("mémoire insuffisante");
  // Both reads go on through the same BIO, each from where the last one stopped, so the key must
  // stand before the certificate, the order in which loadOrMakeIdentity writes them.
  keyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  certPtr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  // The certificate must carry the public half of this very key: a file put together from two
  // tills' halves is refused here, not later in a handshake.
  if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1) return fail("fichier illisible");
  // Both are written out anew, so the identity holds just the two PEM blocks, whatever other text
  // stood around them in the file.
  bioPtr keyOut(BIO_new(BIO_s_mem())), certOut(BIO_new(BIO_s_mem()));
  if (!keyOut || !certOut || PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certOut.get(), cert.get()) != 1)
    return fail("fichier illisible");
  return identity{bioText(keyOut.get()), bioText(certOut.get()), keyHash(cert.get())};
}

}  // namespace

// The certificate stays the caller's, and the key taken from it is only borrowed. i2d_PUBKEY
// allocates its output because `der` starts null, so it is freed before the digest's outcome is
// looked at. The 32 bytes of SHA-256 give 64 digits, the length readTills asks for; a byte of 10
// is written "0a".
std::string keyHash(x509_st* cert) {
  if (cert == nullptr) return {};
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(n), digest, &size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return {};
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A file that exists but does not read is an error and is not replaced: a new key would make this
// till a stranger to every till it is paired with.
result<identity> loadOrMakeIdentity(const std::string& file) {
  auto read = [&]() -> result<identity> {
    auto pem = sys::readFile(file);
    if (!pem) return fail(because("clé de la caisse " + file + " illisible", pem.error()));
    auto id = readIdentity(*pem);
    if (!id) return fail(because("clé de la caisse " + file, id.error()));
    return id;
  };
  if (sys::exists(file)) return read();
  auto id = makeIdentity();
  if (!id) return id;
  // The launcher and --appairer may make it at the same moment: one key wins, both use it.
  auto made = sys::createWhole(file, id->keyPem + id->certPem, 0600);
  if (!made) return fail(because("clé de la caisse " + file + " : écriture impossible", made.error()));
  // Another process wrote the file first: the identity made here is dropped and the one on disk is
  // read.
  if (!*made) return read();
  return id;
}

// Works byte by byte: "Caisse 2" becomes "Caisse-2", and an "é" in UTF-8, two bytes, becomes "--".
// A name that has been through here comes back unchanged the second time, which readTills uses as
// its test of a valid name.
std::string tillName(std::string_view wanted) {
  std::string name;
  for (char ch : wanted) {
    if (name.size() == 32) break;
    const bool fits = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                      ch == '_' || ch == '-';
    name += fits ? ch : '-';
  }
  return name.empty() ? std::string("caisse") : name;
}

result<std::vector<pairedTill>> readTills(const std::string& file) {
  std::vector<pairedTill> out;
  if (!sys::exists(file)) return out;
  auto text = sys::readFile(file);
  if (!text) return fail(because("liste des caisses " + file + " illisible", text.error()));
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    std::vector<std::string_view> fields;
    while (true) {
      const auto tab = line.find('\t');
      fields.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line = line.substr(tab + 1);
    }
    // A blank line gives one field and is skipped as well. A last field that is not a number does
    // not cost the till its place: its last contact is read as 0.
    if (fields.size() != 4 || fields[1].size() != 64 || tillName(fields[0]) != fields[0]) continue;
    auto when = wholeNumber(fields[3]);
    out.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), when ? *when : 0});
  }
  return out;
}

// Writes the whole list in place of the old one. Tabs and newlines are taken out of the address,
// as they would shift the fields; name and key go in as given, so a name must have been through
// tillName or readTills will skip its line.
status writeTills(const std::string& file, const std::vector<pairedTill>& tills) {
  std::string text;
  for (const auto& t : tills) {
    std::string address;
    for (char ch : t.address)
      if (ch != '\t' && ch != '\n') address += ch;
    text += fmt::format("{}\t{}\t{}\t{}\n", t.name, t.key, address, t.lastContact);
  }
  return sys::replaceFile(file, text, 0600);
}

}  // namespace bureau::tills

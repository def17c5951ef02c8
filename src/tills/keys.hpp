// The keys that tie the shop's tills together: this till's own key and certificate, and the
// list of the tills it is paired with, each known by the hash of its public key.
//
// A till's certificate only carries its key: it is self-signed, valid from 1970 to 9999, and no
// till ever checks its dates or its issuer, only that its key is one it paired with (see
// tills/tls.hpp). Clocks that differ between tills, or a certificate past any date, change
// nothing; a key is trusted until it is removed from the list (--retirer-caisse), never longer
// or shorter.
//
// Files, in the data folder's `secret` folder, 0600, each replaced in one step: `caisse.pem`
// (this till's private key and certificate), `caisses.txt` (on the main till: the paired tills)
// and `principale.txt` (on a secondary till: the main till's key). Pure but for those files; any
// thread, the callers order their writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct x509_st;

namespace bureau::tills {

struct identity {
  std::string keyPem;   // the private key (Ed25519), PEM
  std::string certPem;  // its self-signed certificate, PEM
  std::string key;      // the public key's hash (keyHash)
};

// This till's identity from `file`, made and written there (0600) on first use.
result<identity> loadOrMakeIdentity(const std::string& file);

// The hash that names a till: SHA-256 of its certificate's public key (SubjectPublicKeyInfo, DER),
// 64 lower-case hexadecimal digits; empty when the certificate holds no readable key.
std::string keyHash(x509_st* cert);

struct pairedTill {
  std::string name;     // "caisse-2": letters, digits, ".", "_" and "-", at most 32
  std::string key;      // keyHash of its certificate
  std::string address;  // where it last came from ("192.168.1.12")
  std::int64_t lastContact = 0;  // seconds since 1970 of its last connection, 0: none yet
};

// One till a line, fields separated by tabs: name, key, address, last contact. A missing file is
// an empty list; lines that do not read as a till are skipped.
result<std::vector<pairedTill>> readTills(const std::string& file);
status writeTills(const std::string& file, const std::vector<pairedTill>& tills);

// A till's name as it may be kept: what does not fit is replaced by "-", cut at 32, "caisse"
// when nothing is left.
std::string tillName(std::string_view wanted);

}  // namespace bureau::tills

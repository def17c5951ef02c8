#include "db/accounts.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace bureau {

namespace {

std::array<unsigned char, 20> sha1(std::string_view data) {
  std::array<unsigned char, 20> md{};
  unsigned int len = 0;
  // SHA-1 of a few bytes cannot fail short of a broken library; there is no fallback then.
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha1(), nullptr) != 1 || len != md.size())
    std::abort();
  return md;
}

}  // namespace

std::string nativeHash(std::string_view password) {
  auto once = sha1(password);
  auto twice = sha1(std::string_view(reinterpret_cast<const char*>(once.data()), once.size()));
  std::string out = "*";
  for (unsigned char b : twice) out += fmt::format("{:02X}", b);
  return out;
}

std::string rootPasswordSQL(std::string_view root) {
  return "ALTER USER 'root'@'localhost' IDENTIFIED BY PASSWORD '" + nativeHash(root) + "'";
}

std::string creationSQL(std::string_view app) {
  const std::string hash = nativeHash(app);
  return "CREATE DATABASE IF NOT EXISTS vendix CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
         "CREATE USER IF NOT EXISTS 'vendix'@'127.0.0.1' IDENTIFIED BY PASSWORD '" + hash + "';"
         "CREATE USER IF NOT EXISTS 'vendix'@'localhost' IDENTIFIED BY PASSWORD '" + hash + "';"
         "GRANT ALL PRIVILEGES ON vendix.* TO 'vendix'@'127.0.0.1';"
         "GRANT ALL PRIVILEGES ON vendix.* TO 'vendix'@'localhost';"
         "DELETE FROM mysql.global_priv WHERE User = '';"
         // The installer also makes superuser accounts for 127.0.0.1, ::1 and the host name, with
         // no password: only 'root'@'localhost', which has one now, may stay.
         "DELETE FROM mysql.global_priv WHERE User = 'root' AND Host <> 'localhost';"
         "FLUSH PRIVILEGES;";
}

}  // namespace bureau

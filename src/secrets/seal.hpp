// Sealing bytes to this computer: AES-256-GCM under a key derived from the machine identifier.
//
// Owns the cipher key (SHA-256 of a fixed label followed by the machine identifier, rebuilt in
// memory for every sealing and opening, never stored) and the layout of sealed bytes: a 12-byte
// nonce, the ciphertext, a 16-byte tag, no additional data. Called by the secrets file on the
// start-up task. Pure functions over their arguments and "/etc/machine-id"; any thread.
//
// Tests pass another machine-identifier file; the launcher always uses the default.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bureau {

inline constexpr const char* machineIdFile = "/etc/machine-id";

// The machine identifier: the file's content without surrounding white space, or an empty text
// when the file cannot be read.
std::string machineSource(const std::string& idFile = machineIdFile);

// An AES-256-GCM sealing and opening object under one key. The key is wiped when it dies.
class aesGcm {
public:
  static constexpr std::size_t nonceSize = 12;
  static constexpr std::size_t tagSize = 16;

  explicit aesGcm(const std::array<unsigned char, 32>& key) : key_(key) {}
  aesGcm(const aesGcm&) = default;
  aesGcm& operator=(const aesGcm&) = default;
  ~aesGcm();

  // Ciphertext followed by the tag.
  result<std::string> seal(std::string_view nonce, std::string_view plain) const;
  // The plain bytes of ciphertext + tag; an error when authentication fails.
  result<std::string> open(std::string_view nonce, std::string_view sealed) const;

private:
  std::array<unsigned char, 32> key_;
};

// The sealing object under this computer's key.
result<aesGcm> gcm(const std::string& idFile = machineIdFile);

// A fresh nonce followed by the seal of `plain`.
result<std::string> protect(std::string_view plain, const std::string& idFile = machineIdFile);
// The plain bytes of what `protect` returned; an error for short input, another key or altered bytes.
result<std::string> unprotect(std::string_view sealed, const std::string& idFile = machineIdFile);

}  // namespace bureau

// The one-time code that pairs a secondary till with the main till, and the proofs that it
// authenticates the exchange of keys with.
//
// Both tills meet over TLS (tills/tls.hpp), each seeing the key the other shows. The code is
// stretched into a key (PBKDF2-HMAC-SHA-256), under which each side proves, by an HMAC of both
// keys as it saw them and of its role, that it knows the code and that the keys are the ones it
// sees: a machine in the middle, which must show each side a key of its own, can make neither
// proof without the code, and a code of 60 random bits is not guessed in the few minutes it
// lives, in the few attempts it allows. Pure; any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bureau::tills {

// "K7QM-4XPD-9TRA": 12 characters of an alphabet without 0/O and 1/I, in three groups.
std::string newPairingCode();
// What the user typed, as the proofs take it: upper case, without blanks and dashes.
std::string normaliseCode(std::string_view typed);

enum class role { secondaire, principale };

// 64 hexadecimal digits: HMAC-SHA-256 under the code's key of the role and both keys.
std::string pairingProof(std::string_view code, role who, std::string_view secondaryKey, std::string_view mainKey);

// The main till's one open code: valid for `life`, at most `attempts` tries, gone once used.
// Any thread (its own lock).
class pairingWindow {
public:
  static constexpr int attempts = 3;
  // Opens a new code, closing any earlier one; returns it.
  std::string open(std::chrono::steady_clock::duration life, std::chrono::steady_clock::time_point now);
  // Whether a code is open now (a stranger's handshake is let through only then).
  bool isOpen(std::chrono::steady_clock::time_point now) const;
  // Checks a secondary's proof. A good proof closes the code and returns it (for the answer's
  // proof); a bad one takes one attempt, and the last closes the code.
  std::optional<std::string> check(std::string_view proof, std::string_view secondaryKey, std::string_view mainKey,
                                   std::chrono::steady_clock::time_point now);

private:
  mutable std::mutex mu_;
  std::string code_;
  std::chrono::steady_clock::time_point until_{};
  int left_ = 0;
};

}  // namespace bureau::tills

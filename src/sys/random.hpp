// Random tokens and passwords from the kernel's cryptographic source. Any thread.
#pragma once

#include <cstddef>
#include <string>

namespace bureau::sys {

// n random bytes as 2n lower-case hexadecimal digits, high half first. A failing random source
// ends the process with a crash report: there is no fallback source.
std::string randomHex(std::size_t n);
// n random bytes, raw; the same source and the same end when it fails.
std::string randomBytes(std::size_t n);

}  // namespace bureau::sys

/*
 * Works on byte strings taken as UTF-8: case changes, trimming and cuts recognise specific byte
 * patterns and consult no locale, so other bytes pass through unchanged. The trimming functions
 * return views into the caller's text, which must outlive them, while the formatters build new
 * strings. Text bound for the log goes through one escaping routine, which the shortening one
 * calls after its cut. Sizes share a path too: the file format hands over to the disk format from
 * 1 Mo up. Nothing here keeps state between calls.
 */
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace bureau {
namespace {

// Length of the white-space character at the start of `s`, 0 when there is none.
std::size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::array<std::string_view, 18> wide = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f"};
  for (auto w : wide)
    if (s.starts_with(w)) return w.size();
  if (s.starts_with("\u3000")) return 3;
  return 0;
}

std::size_t spaceAtEnd(std::string_view s) {
  // A space takes at most three bytes, so three suffixes are tried. The match must fill the whole
  // suffix: for " a", n = 2 finds a space of length 1 and is refused.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (spaceAtStart(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && asciiLower(a) == asciiLower(b); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and no early exit, so the position of the first mismatch
  // doesn't change the number of steps.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The cast comes before the negation: the lowest int64 has no positive counterpart, and negating
  // it signed would overflow.
  std::uint64_t u = ns < 0 ? -static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  // Fraction digits of `v` below `prec` places, without trailing zeros.
  auto frac = [](std::uint64_t v, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = v % 10;
      // Digits come out lowest first, so zeros are skipped until the first non-zero one: 1,500 ns
      // with 3 places gives ".5" and leaves 1.
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    return std::make_pair(print ? "." + digits : std::string(), v);
  };
  if (u < 1'000'000'000ULL) {
    if (u < 1000) return sign + std::to_string(u) + "ns";
    if (u < 1'000'000) {
      auto [f, whole] = frac(u, 3);
      return sign + std::to_string(whole) + f + "µs";
    }
    auto [f, whole] = frac(u, 6);
    return sign + std::to_string(whole) + f + "ms";
  }
  auto [f, secs] = frac(u, 9);
  std::string out = std::to_string(secs % 60) + f + "s";
  std::uint64_t mins = secs / 60;
  if (mins > 0) {
    // Once a larger unit shows, the smaller ones stay even at zero: 180 s gives "3m0s". Hours are
    // not folded into days.
    out = std::to_string(mins % 60) + "m" + out;
    if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
  }
  return sign + out;
}

std::string oneLogLine(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes would be negative, pass for control bytes and index `hex`
    // out of range.
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b != 0x7F) {
      out += ch;
      continue;
    }
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

std::string diskSizeText(std::uint64_t bytes) {
  constexpr double mo = 1024.0 * 1024.0, go = mo * 1024.0;
  const bool inGo = static_cast<double>(bytes) >= go;
  std::string text = fmt::format("{:.1f} {}", static_cast<double>(bytes) / (inGo ? go : mo), inGo ? "Go" : "Mo");
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string fileSizeText(std::uint64_t bytes) {
  if (bytes >= 1024 * 1024) return diskSizeText(bytes);
  // Rounds up, so 1 byte shows as "1 Ko" and 1,025 as "2 Ko"; the bound above keeps the addition
  // from overflowing.
  return fmt::format("{} Ko", (bytes + 1023) / 1024);
}

std::string countText(std::int64_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n >= 2 || n <= -2 ? "s" : "");
}

}  // namespace bureau

namespace bureau {

std::string shortLogLine(std::string_view s, std::size_t n) {
  if (s.size() <= n) return oneLogLine(s);
  // `s[end]` is the first byte left out; while it continues a character, the cut moves back. With
  // n = 2, "aé" becomes "a…". Escaping comes after, so the result can exceed n bytes.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return oneLogLine(s.substr(0, end)) + "…";
}

std::string_view methodKind(std::string_view method) {
  static constexpr std::string_view known[] = {"GET",  "HEAD",   "POST",    "PUT",   "DELETE",  "OPTIONS",
                                               "PATCH", "TRACE", "CONNECT", "PROPFIND", "PROPPATCH", "MKCOL",
                                               "COPY", "MOVE",   "LOCK",    "UNLOCK", "REPORT", "SEARCH"};
  // Returns the table's own text, not the argument, so the view stays valid after the request is
  // gone. Case counts: "get" falls in the last group.
  for (auto m : known)
    if (m == method) return m;
  return "(autre méthode)";
}

}  // namespace bureau

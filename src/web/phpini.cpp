/*
 * Turns the text of an ini file into the byte limit for request bodies. readPostMaxSize loads the
 * file, iniValue scans it for the setting and phpSize converts the value found; a failure at any
 * of these steps ends in phpDefaultPostMax. A missing setting does so without a log line, and
 * sizeText words the amounts for the others.
 */
#include "web/phpini.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"

namespace bureau::web {

namespace {

// The value part of a line, as PHP's parser reads it: a quoted text up to its closing quote, or
// the text before a ";" comment, trimmed.
std::string unquoted(std::string_view v) {
  v = trimSpace(v);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    const char quote = v.front();
    auto end = v.find(quote, 1);
    // The text starts at 1, so its length is end - 1: for "8M" in quotes, end is 3 and two
    // characters remain. A ";" inside quotes is kept, and without a closing quote the rest of the
    // line is taken.
    return std::string(v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(trimSpace(v.substr(0, v.find(';'))));
}

}  // namespace

std::optional<std::string> iniValue(std::string_view ini, std::string_view name) {
  std::optional<std::string> found;
  bool skipped = false;  // inside a section for another way of running PHP
  while (!ini.empty()) {
    auto eol = ini.find('\n');
    std::string_view line = trimSpace(ini.substr(0, eol));
    ini = eol == std::string_view::npos ? std::string_view() : ini.substr(eol + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // The "[" is already dropped, hence the - 1; without a "]" the count stays huge and substr
      // takes the rest of the line.
      std::string section = asciiUpper(trimSpace(line.substr(1, line.find(']') - 1)));
      // Any other section header ends the skipping, and its settings count like those outside
      // sections.
      skipped = section.starts_with("PATH=") || section.starts_with("HOST=");
      continue;
    }
    auto eq = line.find('=');
    if (skipped || eq == std::string_view::npos || trimSpace(line.substr(0, eq)) != name) continue;
    found = unquoted(line.substr(eq + 1));
  }
  return found;
}

std::optional<std::uint64_t> phpSize(std::string_view value) {
  value = trimSpace(value);
  // from_chars accepts no leading "+"; a "-" is left in place and makes the parse fail.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  std::uint64_t unit = 1;
  if (!value.empty()) {
    switch (value.back()) {
      case 'k': case 'K': unit = 1024; break;
      case 'm': case 'M': unit = 1024 * 1024; break;
      case 'g': case 'G': unit = 1024 * 1024 * 1024; break;
      default: break;
    }
    if (unit != 1) value = trimSpace(value.substr(0, value.size() - 1));
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole text must be digits by now: "8MB" has no known unit at its end, stops at the "M" and
  // is rejected.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  // Dividing first avoids a wrapped product: with G, 17179869183 is the largest number accepted.
  if (n > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return n * unit;
}

std::uint64_t readPostMaxSize(const std::string& path) {
  auto text = sys::readFile(path);
  if (!text) {
    logf("Réglages de PHP illisibles ({}) : taille des envois limitée à {}, la valeur par défaut de PHP",
         text.error().text(), sizeText(phpDefaultPostMax));
    return phpDefaultPostMax;
  }
  auto value = iniValue(*text, "post_max_size");
  if (!value) return phpDefaultPostMax;
  auto size = phpSize(*value);
  if (!size) {
    logf("post_max_size incorrect dans {} (« {} ») : taille des envois limitée à {}, la valeur par défaut de PHP",
         path, oneLogLine(*value), sizeText(phpDefaultPostMax));
    return phpDefaultPostMax;
  }
  // A value of 0 passes through as it is, since callers read it as no limit.
  return *size;
}

std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t ko = 1024, mo = ko * 1024, go = mo * 1024;
  // Only exact multiples take the larger unit, so 1.5 Go reads "1536 Mo". The lower bound keeps 0,
  // which divides evenly, from reading "0 Go".
  if (bytes >= go && bytes % go == 0) return fmt::format("{} Go", bytes / go);
  if (bytes >= mo && bytes % mo == 0) return fmt::format("{} Mo", bytes / mo);
  if (bytes >= ko && bytes % ko == 0) return fmt::format("{} Ko", bytes / ko);
  return fmt::format("{} octets", bytes);
}

}  // namespace bureau::web

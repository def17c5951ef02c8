/*
 * Turns candidate folders into the JSON body that lists each readable one with its space.
 * supportsBody calls listSupports, which takes its candidates from the given string or from two
 * folder levels under /media and /run/media, then passes the records to supportsJSON, which quotes
 * their text through appendString. A folder whose space cannot be read drops out in listSupports,
 * so the JSON step has no failure to handle.
 */
#include "web/supports.hpp"


#include <fmt/format.h>

#include "sys/media.hpp"

namespace bureau::web {
namespace {

// The last element of a path, trailing slashes ignored; "/" for a path made only of slashes.
std::string lastElement(std::string_view path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  // "/media/ana/CLE/" is first cut to "/media/ana/CLE", then to "CLE".
  return std::string(path.substr(path.rfind('/') + 1));
}

// Length of the valid UTF-8 sequence starting at s[i] (a byte of 0x80 or more), 0 when invalid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte; the later ones are 80..BF
  // C0 and C1 could only begin overlong forms, so they end at 0 like stray continuation bytes and
  // F5 and above.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;  // no UTF-16 surrogates
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;  // nothing above U+10FFFF
  else return 0;
  // Must precede the reads below: a sequence cut off by the end of the string is invalid, not read
  // past it.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

// Safe to embed in an HTML page or a script: no <, >, & nor line separators appear as they are.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': out += fmt::format("\\u{:04x}", c); break;
        default:
          if (c < 0x20) out += fmt::format("\\u{:04x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\u2028") out += "\\u2028";
    else if (seq == "\u2029") out += "\\u2029";
    else out += seq;
    i += n;
  }
  out += '"';
}

}  // namespace

std::vector<std::string> mediaCandidates(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& user : sys::folderNames(root))
    for (const auto& name : sys::folderNames(root + "/" + user)) out.push_back(root + "/" + user + "/" + name);
  return out;
}

std::vector<support> listSupports(std::string_view given) {
  std::vector<std::string> candidates;
  if (!given.empty()) {
    std::string_view rest = given;
    // Empty pieces stay candidates: "a::b" gives "a", "" and "b". The last piece has no colon
    // after it, and substr up to npos takes all that remains.
    for (;;) {
      auto colon = rest.find(':');
      candidates.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    candidates = mediaCandidates("/media");
    for (auto& p : mediaCandidates("/run/media")) candidates.push_back(std::move(p));
  }

  std::vector<support> list;
  for (auto& path : candidates) {
    auto space = sys::folderSpace(path);
    if (!space) continue;
    // Taken before path is moved into the record.
    std::string nom = lastElement(path);
    list.push_back(support{std::move(path), "amovible", std::move(nom), space->avail, space->total});
  }
  return list;
}

std::string supportsJSON(std::span<const support> list) {
  std::string out = "[";
  for (const auto& s : list) {
    // Only the opening bracket is there before the first record, so a longer string means a comma
    // is due.
    if (out.size() > 1) out += ',';
    out += "{\"racine\":";
    appendString(out, s.Racine);
    out += ",\"type\":";
    appendString(out, s.Type);
    out += ",\"nom\":";
    appendString(out, s.Nom);
    out += fmt::format(",\"libre\":{},\"total\":{}}}", s.Libre, s.Total);
  }
  out += ']';
  return out;
}

std::string supportsBody(std::string_view given) { return supportsJSON(listSupports(given)) + "\n"; }

}  // namespace bureau::web

/*
 * Builds the secondary till's request and parses request and answer strictly: a reader drops the
 * line ending, checks the leading word, splits at the first blank, then accepts only a name that
 * tillName leaves unchanged and a proof of the right form. A malformed line gives nullopt, whereas
 * any line starting with REFUS gives a value with accepted false.
 */
#include "tills/wire.hpp"

#include <fmt/format.h>

#include "tills/keys.hpp"

namespace bureau::tills {

namespace {

// Lower case only: a proof written with A to F is turned down.
bool hexDigits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

std::string_view chomp(std::string_view line) {
  // The newline goes first: a carriage return before it is at the end only once it is gone.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string pairRequestLine(const pairRequest& r) { return fmt::format("APPAIRER {} {}\n", tillName(r.name), r.proof); }

std::optional<pairRequest> readPairRequest(std::string_view line) {
  line = chomp(line);
  if (!line.starts_with("APPAIRER ")) return std::nullopt;
  line.remove_prefix(9);
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  pairRequest r{std::string(line.substr(0, blank)), std::string(line.substr(blank + 1))};
  if (tillName(r.name) != r.name || !hexDigits(r.proof, 64)) return std::nullopt;
  return r;
}

std::optional<pairAnswer> readPairAnswer(std::string_view line) {
  line = chomp(line);
  pairAnswer a;
  if (line.starts_with("REFUS")) {
    // Six is the length of REFUS and its blank: "REFUS occupé" gives "occupé", a bare "REFUS" the
    // default text.
    a.why = std::string(line.size() > 6 ? line.substr(6) : std::string_view("refusé"));
    return a;
  }
  if (!line.starts_with("OK ")) return std::nullopt;
  line.remove_prefix(3);
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  a.accepted = true;
  a.name = std::string(line.substr(0, blank));
  a.proof = std::string(line.substr(blank + 1));
  if (tillName(a.name) != a.name || !hexDigits(a.proof, 64)) return std::nullopt;
  return a;
}

std::string hostText(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace bureau::tills

/*
 * Judges a Host value by its parsed form, where the order of the tests matters: syntax first, then
 * the loopback names, then what network mode adds, with refusal for whatever is left. For a
 * request in absolute form, targetAuthority cuts out the authority that checkHost can then judge.
 * Neither function keeps state, and the view returned points into the caller's text.
 */
#include "web/host.hpp"

#include <charconv>

#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace bureau::web {

namespace urls = boost::urls;

hostVerdict checkHost(std::string_view host, bool reseau, bool forComputer, std::string_view machine) {
  if (host.empty()) return hostVerdict::served;
  auto parsed = urls::parse_authority(host);
  if (!parsed || parsed->has_userinfo() || parsed->host_type() == urls::host_type::ipvfuture)
    return hostVerdict::malformed;
  const urls::authority_view& a = *parsed;
  // The encoded form keeps percent escapes as written, so the '%' test below can see them.
  const std::string_view name = a.encoded_host();
  // A port, when given, is a number of the TCP range.
  std::uint32_t port = 0;
  const std::string_view portText = a.port();
  // "caisse:" passes as having no port; 70000 fails the range test, and a number too big for 32
  // bits fails in from_chars.
  if (a.has_port() && !portText.empty()) {
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) return hostVerdict::malformed;
  }
  // A reg-name may hold percent escapes; no name of ours does.
  if (a.host_type() == urls::host_type::name && name.find('%') != std::string_view::npos) return hostVerdict::refused;

  std::string_view bare = name;
  if (bare.ends_with('.')) bare.remove_suffix(1);  // "localhost." is the same name
  const bool loopback = (a.host_type() == urls::host_type::ipv4 && name == "127.0.0.1") ||
                        (a.host_type() == urls::host_type::ipv6 && a.host_ipv6_address().is_loopback()) ||
                        (a.host_type() == urls::host_type::name && iequals(bare, "localhost"));
  if (loopback) return hostVerdict::served;
  if (!reseau || forComputer) return hostVerdict::refused;

  if (a.host_type() == urls::host_type::ipv4 || a.host_type() == urls::host_type::ipv6) return hostVerdict::served;
  // With an empty machine name, the hosts "." and ".local" would match below.
  if (!machine.empty()) {
    if (iequals(bare, machine)) return hostVerdict::served;
    // 6 is the length of ".local"; testing the size first keeps both substr calls in range.
    if (bare.size() == machine.size() + 6 && iequals(bare.substr(0, machine.size()), machine) &&
        iequals(bare.substr(machine.size()), ".local"))
      return hostVerdict::served;
  }
  return hostVerdict::refused;
}

std::optional<std::string_view> targetAuthority(std::string_view target) {
  if (target.starts_with('/')) return std::nullopt;
  const auto scheme = target.find("://");
  // The scheme is letters, digits, "+", "-" and "." before the "://".
  if (scheme == std::string_view::npos || scheme == 0 ||
      target.substr(0, scheme).find_first_of("/?#") != std::string_view::npos)
    return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace bureau::web

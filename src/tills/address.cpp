/*
 * Splits the text into a host and an optional port, then checks each; a refusal goes through
 * `bad`, which quotes the text and shows valid examples. Only the host's characters are checked,
 * not its form: "999.1" passes.
 */
#include "tills/address.hpp"

#include <algorithm>

namespace bureau::tills {

result<mainAddress> parseMainAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail("CAISSE_PRINCIPALE=" + std::string(text) + " : " + std::string(why) +
                " (écrivez l'adresse de la caisse principale, par exemple 192.168.1.10 ou 192.168.1.10:8740)");
  };
  mainAddress a;
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return bad("crochet non fermé");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad("texte après l'adresse");
      port = rest.substr(1);
      if (port.empty()) return bad("port vide");
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Exactly one colon separates host and port. "fe80::1" has two, so it stays whole as the host
    // and keeps the default port.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return bad("port vide");
  }
  if (host.empty()) return bad("adresse vide");
  for (char ch : host) {
    const bool fits = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                      ch == '-' || ch == ':' || ch == '%' || ch == '_';
    if (!fits) return bad("caractère inattendu dans l'adresse");
  }
  if (!port.empty()) {
    auto n = wholeNumber(port);
    // The explicit sign test refuses "+8740". The top is 65534 because tls() adds one, which gives
    // 65535 at most.
    if (!n || port[0] == '+' || port[0] == '-' || *n < 1024 || *n > 65534) return bad("port hors de 1024 à 65534");
    a.web = static_cast<tcpPort>(*n);
  }
  a.host = std::string(host);
  return a;
}

}  // namespace bureau::tills

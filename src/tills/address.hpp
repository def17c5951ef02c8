// The main till's address as CAISSE_PRINCIPALE gives it: "ADRESSE[:PORT]", where ADRESSE is an
// IPv4 address, a name, or an IPv6 address (in brackets when a port follows), and PORT the main
// till's web port (8740 by default, 1024 to 65534). The tills meet on the port after it (8741):
// the web port itself stays this computer's own. Pure.
#pragma once

#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"

namespace bureau::tills {

struct mainAddress {
  std::string host;  // "192.168.1.10", "caisse1", "fe80::1"
  tcpPort web = 8740;
  tcpPort tls() const { return static_cast<tcpPort>(web + 1); }
};

result<mainAddress> parseMainAddress(std::string_view text);

// The tills' TLS port of a main till whose web port is `web`.
inline tcpPort tillsPort(tcpPort web) { return static_cast<tcpPort>(web + 1); }

}  // namespace bureau::tills

// The names the front server answers to, against DNS rebinding: one table of Host fields in
// local and network mode, for the application and for the routes of this computer.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "web/host.hpp"

using namespace bureau::web;

TEST(HostCheck, OnlyThisComputersNames) {
  constexpr auto S = hostVerdict::served, R = hostVerdict::refused, M = hostVerdict::malformed;
  struct row {
    const char* host;
    hostVerdict local, network, networkComputer;  // application (local), application (network), this computer's routes
  } rows[] = {
      {"", S, S, S},  // no Host (HTTP/1.0): nothing to rebind
      {"127.0.0.1", S, S, S},
      {"127.0.0.1:8740", S, S, S},
      {"127.0.0.1:9000", S, S, S},
      {"localhost:8740", S, S, S},
      {"LocalHost.", S, S, S},
      {"[::1]:8740", S, S, S},
      {"evil.example", R, R, R},
      {"evil.example:8740", R, R, R},
      {"localhost.evil.example", R, R, R},
      {"192.168.1.20:8740", R, S, R},  // another till by address
      {"[fe80::1]:8740", R, S, R},
      {"127.0.0.2", R, S, R},
      {"caisse-1:8740", R, S, R},  // this computer's name
      {"CAISSE-1.local", R, S, R},
      {"caisse-1.evil", R, R, R},
      {"caisse%2d1", R, R, R},
      {"a b", M, M, M},
      {"x/y", M, M, M},
      {"user@127.0.0.1", M, M, M},
      {"127.0.0.1:port", M, M, M},
      {"127.0.0.1:70000", M, M, M},
      {"[v1.x]", M, M, M},
      {"127.0.0.1\r\nX: y", M, M, M},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(checkHost(r.host, false, false, "caisse-1"), r.local) << "local: " << r.host;
    EXPECT_EQ(checkHost(r.host, false, true, "caisse-1"), r.local) << "local, this computer: " << r.host;
    EXPECT_EQ(checkHost(r.host, true, false, "caisse-1"), r.network) << "network: " << r.host;
    EXPECT_EQ(checkHost(r.host, true, true, "caisse-1"), r.networkComputer) << "network, this computer: " << r.host;
  }
  EXPECT_EQ(checkHost("caisse-1", true, false, ""), hostVerdict::refused) << "no machine name known";
  // A name that begins like our address: Boost.URL 1.81 reads it as a damaged address (400),
  // 1.83 as a name (refused); never served.
  for (const char* host : {"127.0.0.1.evil.example", "127.0.0.1.evil.example:8740"})
    for (bool reseau : {false, true})
      for (bool computer : {false, true})
        EXPECT_NE(checkHost(host, reseau, computer, "caisse-1"), hostVerdict::served) << host;
}

TEST(HostCheck, AbsoluteFormTargetsNameTheirHost) {
  struct row {
    const char* target;
    std::optional<std::string_view> authority;
  } rows[] = {
      {"/x", std::nullopt},
      {"*", std::nullopt},
      {"127.0.0.1:443", std::nullopt},  // CONNECT's authority form
      {"http://evil.example/", "evil.example"},
      {"http://127.0.0.1:8740/x?q=1", "127.0.0.1:8740"},
      {"HTTP://caisse?q", "caisse"},
      {"http://u@127.0.0.1/", "u@127.0.0.1"},  // malformed for the Host rule
      {"http:///x", ""},
      {"a/b://c", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(targetAuthority(r.target), r.authority) << r.target;
}

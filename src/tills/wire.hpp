// The lines of the pairing exchange, and the text of an address. Pure; any thread.
//
// Inside the TLS connection, once: the secondary till sends "APPAIRER <nom> <preuve>\n", the main
// till answers "OK <nom retenu> <preuve>\n" or "REFUS <raison>\n" and closes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace bureau::tills {

struct pairRequest {
  std::string name;   // as the main till keeps it (tillName)
  std::string proof;  // 64 hexadecimal digits
};
std::string pairRequestLine(const pairRequest& r);
std::optional<pairRequest> readPairRequest(std::string_view line);

struct pairAnswer {
  bool accepted = false;
  std::string name;   // accepted: the name the main till gave this till
  std::string proof;  // accepted: the main till's proof
  std::string why;    // refused: the main till's reason
};
std::optional<pairAnswer> readPairAnswer(std::string_view line);

// The host part of an endpoint; an IPv4 client of a dual-stack socket by its plain IPv4 address.
std::string hostText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace bureau::tills

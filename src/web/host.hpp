// Which names the front server answers to: the Host field of a request against the names of this
// computer. A page that a browser of the shop opens can point a name of its own at 127.0.0.1 (DNS
// rebinding); the browser then sends that name as Host. Only names that this computer owns are
// served, so such a page can neither read the diagnostic report nor post to the application.
//
// - Malformed (not a host with an optional port, or holding user information): refused with 400.
// - No Host at all (HTTP/1.0 clients): nothing to rebind, served.
// - The routes for this computer (report, media, stop) and, in local mode, every request: only
//   the loopback names 127.0.0.1, localhost and [::1], with any port or none (the name is what a
//   rebinding forges; a port forwarded for support, such as an SSH tunnel, keeps working).
// - The application in network mode: the loopback names, any IP address (a rebinding needs a
//   name), and this computer's own name (alone or with ".local"), any port: other tills reach it
//   by address or by the computer's name.
// A request in absolute form ("GET http://caisse:8740/x HTTP/1.1") names its host in its target,
// which takes the place of the Host field (RFC 9112, 3.2.2): that authority is what the rule
// judges, and what the worker receives as Host.
// Pure; any thread.
#pragma once

#include <optional>
#include <string_view>


namespace bureau::web {

enum class hostVerdict { served, refused, malformed };

// `forComputer`: the route serves this computer only. `machine`: this computer's name.
hostVerdict checkHost(std::string_view host, bool reseau, bool forComputer, std::string_view machine);

// The authority of an absolute-form target ("http://caisse:8740/x?q" gives "caisse:8740", empty
// for "http:///x"); nothing for any other form ("/x", "*", CONNECT's "caisse:443").
std::optional<std::string_view> targetAuthority(std::string_view target);

}  // namespace bureau::web

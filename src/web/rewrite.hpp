// The request head as a PHP worker receives it, made from the client's: the target in origin
// form, one framing (chunked or a length, whatever the client used), no hop-by-hop field and none
// that a Connection field names, and the fields that only the launcher sets (X-Bureau-Ip,
// X-Bureau-Jeton, X-Forwarded-For) in place of any the client sent, in whatever spelling: the
// application trusts them to say who is calling. The reverse proxy owns the sockets; the worker's answer goes through the
// same field tests (`hopByHop`, `connectionNamed`, `listed`) on its way back. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "core/config.hpp"

namespace bureau::web {

// Fields that describe one connection, not the message: never passed on.
bool hopByHop(boost::beast::http::field f);

// The field names that the Connection fields of a message list: hop-by-hop for that message.
// The names point into `f`; they come sorted, letter case aside, so that `listed` stays quick
// whatever their number.
std::vector<std::string_view> connectionNamed(const boost::beast::http::fields& f);

// Whether `name` is one of `names` (as `connectionNamed` gives them), in any case.
bool listed(const std::vector<std::string_view>& names, std::string_view name);

// Fields a client may not send to a worker, in any spelling that PHP reads as the same name
// (letters in any case, "_" or "." for "-"): the launcher's own (X-Bureau-Ip, X-Bureau-Jeton,
// X-Forwarded-For), the other forwarding fields that an application might trust to say who calls
// or through what (X-Forwarded-*, Forwarded), every field that carries a client's address
// (X-Real-IP, Client-IP, True-Client-IP, X-Client-IP, X-Originating-IP, X-Cluster-Client-IP,
// CF-Connecting-IP, X-Remote-Addr), and Proxy, which PHP would show as HTTP_PROXY, the variable
// that HTTP clients take for their proxy.
bool launcherOwned(std::string_view name);

// The protocol a client asks to switch to (its Upgrade field, when a Connection field names
// "upgrade"), or nothing. Points into `req`.
std::string_view upgradeOf(const boost::beast::http::request_header<>& req);

// The request's header block for the worker on 127.0.0.1:`port`, blank line included: `client`
// (the peer's address) in X-Bureau-Ip and X-Forwarded-For (the latter only when it is known),
// `launcherToken` in X-Bureau-Jeton, Host "127.0.0.1:`port`" when the client sent none (the
// authority of an absolute-form target in place of the client's Host),
// "Connection: Upgrade" with `upgrade` when it asks for a switch of protocol, and the body's
// framing: "Transfer-Encoding: chunked" when `chunked`, else Content-Length when `length` is set,
// else nothing.
std::string requestHead(const boost::beast::http::request_header<>& req, std::string_view client,
                        std::string_view launcherToken, tcpPort port, bool chunked,
                        std::optional<std::uint64_t> length, std::string_view upgrade);

}  // namespace bureau::web

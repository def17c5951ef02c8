// Checks the framing of a request before anything reads its body or forwards it. The PHP built-in
// server behind the proxy trusts whatever framing it is given, and the HTTP parser alone lets
// several ambiguous forms through (a length beside a transfer coding, "chunked" that is not the
// last coding, codings it does not know, two Host fields): a request whose body boundary two
// parties could see differently is refused, never forwarded. Pure; any thread.
#pragma once

#include <boost/beast/http/message.hpp>

namespace bureau::web {

// 0 when the request's framing is sound; otherwise the status to refuse it with and close the
// connection: 501 for a transfer coding this server does not implement, 400 for the rest.
unsigned framingRefusal(const boost::beast::http::request_header<>& req);

}  // namespace bureau::web

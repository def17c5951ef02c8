// The request head a PHP worker receives, made from the client's request without any socket:
// the target in origin form, no field that belongs to the client's connection, the launcher's
// own fields in place of any the client forged, and exactly one framing; and the header block of
// the launcher's own requests, in which no piece ends its line.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "web/rewrite.hpp"
#include "web/wire.hpp"

using namespace bureau;

namespace {

namespace http = boost::beast::http;
using request = http::request<http::empty_body>;

constexpr std::uint16_t workerPort = 9000;
// `ours` below repeats this value and the client's address as literal text, so a change here must
// be made there as well.
constexpr std::string_view launcherToken = "jeton-du-lanceur";
constexpr std::string_view client = "192.168.1.20";

// Builds a parsed request as the rewriting code receives it. The version is Beast's number: 11 for
// HTTP/1.1, 10 for HTTP/1.0.
request make(std::string_view method, std::string_view target,
             std::initializer_list<std::pair<std::string_view, std::string_view>> fields, unsigned version = 11) {
  request r;
  // Takes the verb as text, so a row may name a method freely.
  r.method_string(method);
  r.target(target);
  r.version(version);
  // `insert` adds a field even when the name is already there, whereas `set` would replace it. The
  // row with two Connection fields depends on this, and so do the rows that check the order.
  for (const auto& [name, value] : fields) r.insert(name, value);
  return r;
}

// What the launcher adds to every request from `client`, after the client's fields.
const std::string ours = "X-Bureau-Ip: 192.168.1.20\r\nX-Bureau-Jeton: jeton-du-lanceur\r\n"
                         "X-Forwarded-For: 192.168.1.20\r\n";

// Each row compares the complete head byte for byte, so the order of the fields, the line ends and
// the closing blank line are all verified, and a field that should have gone cannot pass
// unnoticed.
TEST(RequestHead, IsRewrittenForTheWorker) {
  // The rows name their members, which C++ requires in declaration order; the members with a
  // default come last so that a row mentions only what it changes.
  struct row {
    const char* what;
    request req;
    std::string want;
    // The address the launcher saw on the connection, not one read from the request. When it is
    // empty, X-Bureau-Ip is still sent, without a value, so that no value from the client can
    // stand in its place, and X-Forwarded-For is left out.
    std::string_view from = client;
    // Announces the body as chunked; no row sets this together with `length`, since a head carries
    // a single framing.
    bool chunked = false;
    // Absent and zero differ: without a value no Content-Length is written, while 0 writes
    // `Content-Length: 0`.
    std::optional<std::uint64_t> length = std::nullopt;
  };
  const std::vector<row> rows = {
      {.what = "an absolute target keeps its path and query, and its host becomes Host",
       .req = make("GET", "http://caisse:8080/v/w?q=1", {{"Host", "caisse"}}),
       .want = "GET /v/w?q=1 HTTP/1.1\r\nHost: caisse:8080\r\n" + ours + "\r\n"},
      {.what = "an absolute target without a path becomes /",
       .req = make("GET", "http://caisse:8080", {{"Host", "caisse"}}),
       .want = "GET / HTTP/1.1\r\nHost: caisse:8080\r\n" + ours + "\r\n"},
      {.what = "an absolute target with a query only gets the path /",
       .req = make("GET", "http://caisse?q=1", {{"Host", "caisse"}}),
       .want = "GET /?q=1 HTTP/1.1\r\nHost: caisse\r\n" + ours + "\r\n"},
      {.what = "the asterisk target passes",
       .req = make("OPTIONS", "*", {{"Host", "caisse"}}),
       .want = "OPTIONS * HTTP/1.1\r\nHost: caisse\r\n" + ours + "\r\n"},
      {.what = "hop-by-hop fields go, the others pass in their order",
       .req = make("GET", "/v",
                   {{"Host", "caisse"}, {"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"TE", "trailers"},
                    {"Cookie", "panier=3"}, {"Trailer", "X-Somme"}, {"Proxy-Connection", "keep-alive"},
                    {"Proxy-Authorization", "Basic eDp5"}, {"Proxy-Authenticate", "Basic"}, {"Accept", "*/*"}}),
       .want = "GET /v HTTP/1.1\r\nHost: caisse\r\nCookie: panier=3\r\nAccept: */*\r\n" + ours + "\r\n"},
      {.what = "an Upgrade that no Connection field names is no switch of protocol",
       .req = make("GET", "/ws", {{"Host", "caisse"}, {"Upgrade", "websocket"}}),
       .want = "GET /ws HTTP/1.1\r\nHost: caisse\r\n" + ours + "\r\n"},
      {.what = "fields that any Connection field names go, in any case",
       .req = make("GET", "/v",
                   {{"Host", "caisse"}, {"Connection", "close, x-local"}, {"X-Local", "1"}, {"Connection", "COOKIE"},
                    {"Cookie", "panier=3"}, {"X-Autre", "2"}}),
       .want = "GET /v HTTP/1.1\r\nHost: caisse\r\nX-Autre: 2\r\n" + ours + "\r\n"},
      {.what = "Host stays even when Connection names it",
       .req = make("GET", "/v", {{"Host", "caisse"}, {"Connection", "close, Host"}}),
       .want = "GET /v HTTP/1.1\r\nHost: caisse\r\n" + ours + "\r\n"},
      {.what = "the client's own launcher fields, in any case, give way to the launcher's",
       .req = make("GET", "/v",
                   {{"Host", "caisse"}, {"x-forwarded-for", "10.0.0.1"}, {"X-BUREAU-IP", "10.0.0.2"},
                    {"X-Bureau-Jeton", "faux"}}),
       .want = "GET /v HTTP/1.1\r\nHost: caisse\r\n" + ours + "\r\n"},
      {.what = "the same fields spelled with underscores, and every forwarding field, go too",
       .req = make("GET", "/v",
                   {{"Host", "caisse"}, {"X_Bureau_Ip", "10.0.0.9"}, {"x_bureau_JETON", "faux"},
                    {"X-Forwarded_For", "10.0.0.8"}, {"X-Forwarded-Host", "ailleurs"}, {"x_forwarded_proto", "https"},
                    {"X-Forwarded-Port", "443"}, {"Forwarded", "for=10.0.0.7"}, {"X-Real-IP", "10.0.0.6"},
                    {"Proxy", "http://ailleurs:3128"}, {"Accept", "*/*"}, {"X-Bureau", "garde"},
                    {"X-Forwarded", "garde"}, {"Proxy-Agent", "garde"}}),
       .want = "GET /v HTTP/1.1\r\nHost: caisse\r\nAccept: */*\r\nX-Bureau: garde\r\nX-Forwarded: garde\r\n"
               "Proxy-Agent: garde\r\n" + ours + "\r\n"},
      {.what = "dotted spellings, which PHP reads as underscores, go too",
       .req = make("GET", "/v",
                   {{"Host", "caisse"}, {"X.Forwarded.Host", "ailleurs"}, {"X.Forwarded.Proto", "https"},
                    {"X-Forwarded.Port", "443"}, {"X-Real.IP", "10.0.0.6"}, {"x.bureau.jeton", "faux"},
                    {"X_Bureau.Ip", "10.0.0.9"}, {"X.Forwarded_For", "10.0.0.8"}, {"X.Bureau", "garde"}}),
       .want = "GET /v HTTP/1.1\r\nHost: caisse\r\nX.Bureau: garde\r\n" + ours + "\r\n"},
      {.what = "every field that carries a client's address goes, in any spelling",
       .req = make("GET", "/v",
                   {{"Host", "caisse"}, {"Client-Ip", "10.0.0.1"}, {"TRUE_CLIENT_IP", "10.0.0.2"},
                    {"x-client.ip", "10.0.0.3"}, {"X-Originating-IP", "10.0.0.4"}, {"X_Cluster_Client_Ip", "10.0.0.5"},
                    {"CF-Connecting-IP", "10.0.0.6"}, {"x-remote_addr", "10.0.0.7"}, {"X-Client", "garde"},
                    {"Client-Ip-Autre", "garde"}}),
       .want = "GET /v HTTP/1.1\r\nHost: caisse\r\nX-Client: garde\r\nClient-Ip-Autre: garde\r\n" + ours + "\r\n"},
      {.what = "an absolute-form target's authority takes the place of Host",
       .req = make("GET", "http://127.0.0.1:8740/x?q", {{"Accept", "*/*"}, {"Host", "ailleurs.example"}}),
       .want = "GET /x?q HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:8740\r\n" + ours + "\r\n"},
      {.what = "an absolute-form target without Host gives its authority",
       .req = make("GET", "http://caisse/x", {}, 10),
       .want = "GET /x HTTP/1.1\r\nHost: caisse\r\n" + ours + "\r\n"},
      {.what = "an unknown client address sends no X-Forwarded-For",
       .req = make("GET", "/v", {{"Host", "caisse"}, {"X-Forwarded-For", "10.0.0.1"}}),
       .want = "GET /v HTTP/1.1\r\nHost: caisse\r\nX-Bureau-Ip: \r\nX-Bureau-Jeton: jeton-du-lanceur\r\n\r\n",
       .from = ""},
      {.what = "a request without Host gets the worker's, and HTTP/1.1",
       .req = make("GET", "/v", {{"Accept", "*/*"}}, 10),
       .want = "GET /v HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:9000\r\n" + ours + "\r\n"},
      {.what = "Expect and the client's length go, the length is set once at the end",
       .req = make("POST", "/v",
                   {{"Host", "caisse"}, {"Content-Length", "5"}, {"Expect", "100-continue"},
                    {"Content-Type", "text/plain"}}),
       .want = "POST /v HTTP/1.1\r\nHost: caisse\r\nContent-Type: text/plain\r\n" + ours + "Content-Length: 5\r\n\r\n",
       .length = 5},
      {.what = "an empty body still has its length",
       .req = make("POST", "/v", {{"Host", "caisse"}, {"Content-Length", "0"}}),
       .want = "POST /v HTTP/1.1\r\nHost: caisse\r\n" + ours + "Content-Length: 0\r\n\r\n",
       .length = 0},
      {.what = "a chunked body is announced once",
       .req = make("POST", "/v", {{"Host", "caisse"}, {"Transfer-Encoding", "chunked"}}),
       .want = "POST /v HTTP/1.1\r\nHost: caisse\r\n" + ours + "Transfer-Encoding: chunked\r\n\r\n",
       .chunked = true},
      {.what = "a switch of protocol keeps Connection: Upgrade and Upgrade",
       .req = make("GET", "/ws",
                   {{"Host", "caisse"}, {"Connection", "keep-alive, upgrade"}, {"Upgrade", "websocket"},
                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZQ=="}}),
       .want = "GET /ws HTTP/1.1\r\nHost: caisse\r\nSec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\n" + ours +
               "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
  };
  // The protocol switch is derived from the same request, as a caller would do it. `Connection:
  // keep-alive, upgrade` with `Upgrade: websocket` yields one, and the head then ends with both
  // fields written anew; the row whose Upgrade has no Connection beside it yields none, and the
  // field is dropped. A mismatch prints the row's description and the loop goes on to the next.
  for (const auto& r : rows)
    EXPECT_EQ(web::requestHead(r.req, r.from, launcherToken, workerPort, r.chunked, r.length, web::upgradeOf(r.req)),
              r.want)
        << r.what;
}

// Covers every piece the caller supplies: the field value in the first call, the target and the
// field name in the second. The line feeds left in the block are those the function writes itself.
TEST(RequestBlock, NoPieceEndsItsLine) {
  // Each carriage return and each line feed becomes one space, so `a\r\nb` turns into `a  b` with
  // two spaces. The fields keep the order in which they are given.
  EXPECT_EQ(bureau::web::requestBlock("POST", "/__bureau/arret", {{"Host", "127.0.0.1:8"}, {"X-Jeton", "a\r\nb"}}),
            "POST /__bureau/arret HTTP/1.1\r\nHost: 127.0.0.1:8\r\nX-Jeton: a  b\r\n\r\n");
  // `Evil: 1` stays inside the request line instead of becoming a field of its own, and the lone
  // line feed in the name gives a single space.
  EXPECT_EQ(bureau::web::requestBlock("GET", "/x\r\nEvil: 1", {{"A\nB", "v"}}), "GET /x  Evil: 1 HTTP/1.1\r\nA B: v\r\n\r\n");
}

}  // namespace

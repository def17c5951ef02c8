// Signs of life and the heartbeat of the application's pages.
//
// `beat` records a sign of life; the dispatcher calls it for application requests and heartbeat
// calls, the idle watchdog at its start and after a pause of the computer. `beatScript` is what
// the route "/__bureau/battement.js" serves, and `beatTag` the element that loads it, put into
// every HTML page a worker sends.
//
// Contract with the streaming reverse proxy (the injection in three steps):
//  1. Once the worker's response header is in, `holdForBeat(method, status, header)` says whether
//     the answer is a candidate for the tag. When it is false, the answer streams through as it
//     came.
//  2. When it is true, the proxy sends nothing yet and reads the worker's body into one buffer
//     until the body ends or the buffer holds `beatReadLimit` bytes (8 MiB + 1), whichever comes
//     first. A read error ends the exchange through the proxy's error handler (502); nothing has
//     been sent to the client at that point.
//  3. It then calls `injectBeat(header, body)` with what it holds.
//     - true: `body` is now the whole answer (the tag inserted before the last "</body>", or
//       unchanged when there is none) and `header` carries its Content-Length, with any
//       Transfer-Encoding removed. The worker's body has ended; send header and body.
//     - false: the body was larger than `beatBodyLimit`; nothing was changed. Send the header as
//       it came, then the held bytes, then stream the rest of the worker's body unchanged.
// Everything here is pure or one atomic store: any task, any number at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "core/launcher.hpp"

namespace bureau::web {

// Records a sign of life now. Lock-free; any task.
void beat(launcher& l);

inline constexpr std::string_view beatTag = R"(<script src="/__bureau/battement.js"></script>)";

inline constexpr std::string_view beatScript =
    "(function(){var u='/__bureau/battement';function b(){try{fetch(u,{cache:'no-store',keepalive:true})"
    ".catch(function(){});}catch(e){}}b();setInterval(b,15000);"
    "document.addEventListener('visibilitychange',b);})();";

// The largest body that gets the tag; a larger one passes unchanged.
inline constexpr std::size_t beatBodyLimit = 8'388'608;
// What the proxy holds at most: one byte more tells it the body is over the limit.
inline constexpr std::size_t beatReadLimit = beatBodyLimit + 1;

// True when the answer must be held for the tag: a GET (exact case) answered with a Content-Type
// that begins with "text/html" (exact case) and without a non-empty Content-Encoding. Any status
// with a body qualifies, error pages included; answers that never carry a body (1xx, 204, 304)
// do not, nor one whose declared Content-Length is already over the limit.
bool holdForBeat(std::string_view method, unsigned status, const boost::beast::http::fields& header);

// Offset of the last "</body>" (ASCII letters in any case) in `body`, or npos; npos as well when
// the tag already stands right before it (a page that came through another launcher).
std::size_t beatOffset(std::string_view body);

// Step 3 of the contract above: `body` is what the proxy holds, at most `beatReadLimit` bytes.
bool injectBeat(boost::beast::http::fields& header, std::string& body);

// Step 3 for a body held where it cannot grow: the same decision and the same header as
// `injectBeat`, without changing `body`. When true, the answer is `body` up to `at`, then
// `beatTag`, then the rest of `body` (`at` is npos when there is no "</body>": `body` alone).
bool placeBeat(boost::beast::http::fields& header, std::string_view body, std::size_t& at);

}  // namespace bureau::web

// Asio (its TLS streams included) and Beast are compiled once, here, instead of in every unit that includes them; the
// handler of Boost's assertions in debug builds (BOOST_ENABLE_ASSERT_DEBUG_HANDLER) is here too.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

// A failed assertion ends the process as assert() does, with one exception: Beast 1.81 asserts
// that a last chunk ("0\r\n") whose trailer is still incomplete is read again with at least 5
// bytes, which holds only when a chunk came before it; with none, 4 bytes come when the trailer
// arrives one byte at a time, and the parser handles them (later Beast versions relaxed the
// check). A client sending its body so must not end a debug build.
void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" && std::string_view(file).ends_with("beast/http/impl/basic_parser.ipp"))
    return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost

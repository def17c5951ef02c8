#include "web/heartbeat.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace bureau::web {

namespace http = boost::beast::http;

void beat(launcher& l) {
  auto since = std::chrono::steady_clock::now() - l.t0;
  l.lastBeat.store(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

bool holdForBeat(std::string_view method, unsigned status, const http::fields& header) {
  if (method != "GET") return false;
  if (!header[http::field::content_type].starts_with("text/html")) return false;
  if (!header[http::field::content_encoding].empty()) return false;
  // Setting a length on these would break the protocol, and there is no body to put a tag in.
  if (status < 200 || status == 204 || status == 304) return false;
  // Known to be over the limit: it would pass unchanged anyway, so let it stream at once.
  auto declared = header[http::field::content_length];
  std::uint64_t n = 0;
  std::errc ec = std::from_chars(declared.data(), declared.data() + declared.size(), n).ec;
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > beatBodyLimit)) return false;
  return true;
}

std::size_t beatOffset(std::string_view body) {
  constexpr std::string_view close = "</body>";
  if (body.size() < close.size()) return std::string_view::npos;
  // From the last possible start backwards, jumping from one "<" to the previous one.
  std::size_t end = body.size() - close.size() + 1;
  while (end > 0) {
    const void* lt = ::memrchr(body.data(), '<', end);
    if (lt == nullptr) break;
    const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(lt) - body.data());
    bool match = true;
    for (std::size_t k = 1; k < close.size() && match; ++k) {
      char c = body[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == close[k];
    }
    // A page that comes through another launcher (a secondary till's, from the main till's) has
    // its tag already: it gets no second one.
    if (match) return i >= beatTag.size() && body.substr(i - beatTag.size(), beatTag.size()) == beatTag ? std::string_view::npos : i;
    end = i;
  }
  return std::string_view::npos;
}

bool placeBeat(http::fields& header, std::string_view body, std::size_t& at) {
  if (body.size() > beatBodyLimit) return false;
  at = beatOffset(body);
  const std::size_t length = body.size() + (at == std::string_view::npos ? 0 : beatTag.size());
  header.erase(http::field::transfer_encoding);
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  header.set(http::field::content_length, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  return true;
}

bool injectBeat(http::fields& header, std::string& body) {
  std::size_t at = 0;
  if (!placeBeat(header, body, at)) return false;
  if (at != std::string_view::npos) body.insert(at, beatTag);
  return true;
}

}  // namespace bureau::web

#include "web/framing.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace bureau::web {

namespace http = boost::beast::http;

namespace {

// The elements of a comma-separated field value, optional white space trimmed; empty elements
// are allowed by the grammar and skipped.
void splitList(std::string_view v, std::vector<std::string_view>& out) {
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

unsigned framingRefusal(const http::request_header<>& req) {
  const std::size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return 400;

  // Every Content-Length value, repeated or in a list, must be the same decimal number.
  std::vector<std::string_view> items;
  bool hasLength = false;
  std::optional<std::uint64_t> length;
  auto lengths = req.equal_range(http::field::content_length);
  for (auto f = lengths.first; f != lengths.second; ++f) {
    hasLength = true;
    items.clear();
    splitList(f->value(), items);
    if (items.empty()) return 400;
    for (auto item : items) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
      if (ec != std::errc() || end != item.data() + item.size()) return 400;
      if (length && *length != n) return 400;
      length = n;
    }
  }

  auto codings = req.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return 0;
  if (hasLength || req.version() < 11) return 400;
  items.clear();
  for (auto f = codings.first; f != codings.second; ++f) splitList(f->value(), items);
  // Chunked is the one coding this server implements; it must stand alone.
  for (auto item : items)
    if (!iequals(item, "chunked")) return 501;
  if (items.size() == 1) return 0;
  return 400;
}

}  // namespace bureau::web

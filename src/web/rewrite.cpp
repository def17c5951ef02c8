#include "web/rewrite.hpp"

#include <algorithm>
#include <iterator>

#include <boost/beast/http/rfc7230.hpp>

#include <fmt/format.h>

#include "core/text.hpp"
#include "web/host.hpp"
#include "web/wire.hpp"

namespace bureau::web {

namespace http = boost::beast::http;

namespace {

// Appends the target in origin form: an absolute-form target keeps its path and query only.
void appendOriginTarget(std::string& out, std::string_view t) {
  if (t.starts_with('/') || t == "*") return void(out.append(t));
  auto scheme = t.find("://");
  if (scheme == std::string_view::npos) return void(out.append(t));
  auto rest = t.find_first_of("/?", scheme + 3);
  if (rest == std::string_view::npos) return void(out += '/');
  if (t[rest] == '?') out += '/';
  out.append(t.substr(rest));
}

}  // namespace

bool hopByHop(http::field f) {
  switch (f) {
    case http::field::connection:
    case http::field::proxy_connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

namespace {
// Field names ordered as if in lower case.
bool lowerBefore(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    return lower(x) < lower(y);
  });
}
}  // namespace

std::vector<std::string_view> connectionNamed(const http::fields& f) {
  std::vector<std::string_view> out;
  auto fields = f.equal_range(http::field::connection);
  for (auto c = fields.first; c != fields.second; ++c)
    for (auto t : http::token_list(c->value())) out.emplace_back(t.data(), t.size());
  std::sort(out.begin(), out.end(), lowerBefore);
  return out;
}

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name, lowerBefore);
}

std::string_view upgradeOf(const http::request_header<>& req) {
  auto up = req[http::field::upgrade];
  if (up.empty() || !listed(connectionNamed(req), "upgrade")) return {};
  return {up.data(), up.size()};
}

namespace {

// Whether `name`, read as PHP reads it, begins with `lower`, a lower-case name spelled with "-".
// PHP names a field's variable HTTP_ and the name in upper case with "-" turned into "_", and
// then turns "." (as it does in any variable name) into "_" as well: "X.Forwarded.Host" and
// "x_forwarded-host" both reach the application as HTTP_X_FORWARDED_HOST. (Blanks and "[", which
// PHP also turns into "_", cannot stand in a field name: the parser refuses them.)
bool spelledFrom(std::string_view name, std::string_view lower) {
  if (name.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = name[i];
    if (c == '_' || c == '.') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool spelledAs(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() && spelledFrom(name, lower);
}

}  // namespace

bool launcherOwned(std::string_view name) {
  // The fields through which proxies and content networks pass on a client's address: an
  // application (or a library of it) may take any of them for the caller's.
  static constexpr std::string_view clientAddress[] = {
      "x-real-ip",        "client-ip",           "true-client-ip",   "x-client-ip",
      "x-originating-ip", "x-cluster-client-ip", "cf-connecting-ip", "x-remote-addr",
  };
  if (spelledAs(name, "x-bureau-ip") || spelledAs(name, "x-bureau-jeton") || spelledFrom(name, "x-forwarded-") ||
      spelledAs(name, "forwarded") || spelledAs(name, "proxy"))
    return true;
  for (auto field : clientAddress)
    if (spelledAs(name, field)) return true;
  return false;
}

std::string requestHead(const http::request_header<>& req, std::string_view client,
                        std::string_view launcherToken, tcpPort port, bool chunked,
                        std::optional<std::uint64_t> length, std::string_view upgrade) {
  std::string out;
  // Below the size where the allocator leaves its fast path.
  out.reserve(960);
  auto method = req.method_string();
  out.append(method.data(), method.size());
  out += ' ';
  appendOriginTarget(out, req.target());
  out += " HTTP/1.1\r\n";
  auto named = connectionNamed(req);
  // An absolute-form target names the host in place of the Host field.
  const auto authority = targetAuthority(req.target());
  bool host = false;
  for (const auto& f : req) {
    std::string_view name = f.name_string();
    switch (f.name()) {
      case http::field::host:
        host = true;
        break;
      case http::field::content_length:
      case http::field::expect:  // the launcher answers "100 Continue" itself
        continue;
      default:
        if (hopByHop(f.name())) continue;
    }
    if (launcherOwned(name)) continue;
    // Whatever the Connection field lists, the Host field passes.
    if (f.name() != http::field::host && !named.empty() && listed(named, name)) continue;
    out.append(name);
    out += ": ";
    const auto value = f.value();
    appendFieldValue(out, f.name() == http::field::host && authority ? *authority
                                                                      : std::string_view(value.data(), value.size()));
    out += "\r\n";
  }
  if (!host) {
    if (authority) {
      out += "Host: ";
      appendFieldValue(out, *authority);
      out += "\r\n";
    } else {
      fmt::format_to(std::back_inserter(out), "Host: 127.0.0.1:{}\r\n", port);
    }
  }
  out += "X-Bureau-Ip: ";
  out += client;
  out += "\r\nX-Bureau-Jeton: ";
  out += launcherToken;
  out += "\r\n";
  if (!client.empty()) {
    out += "X-Forwarded-For: ";
    out += client;
    out += "\r\n";
  }
  if (!upgrade.empty()) {
    out += "Connection: Upgrade\r\nUpgrade: ";
    appendFieldValue(out, upgrade);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  else if (length) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *length);
  out += "\r\n";
  return out;
}

}  // namespace bureau::web

#include <gtest/gtest.h>

#include "web/heartbeat.hpp"

using namespace bureau;
using namespace bureau::web;
namespace http = boost::beast::http;

namespace {

struct answer {
  http::fields header;
  std::string body;
};

// What a streaming proxy sends to the client for a worker's answer, following the contract of
// heartbeat.hpp: hold up to beatReadLimit bytes, then let injectBeat decide.
answer relay(std::string_view method, unsigned status, http::fields header, const std::string& body) {
  if (!holdForBeat(method, status, header)) return {std::move(header), body};
  // substr stops at the end of the body, so a shorter body is held whole. The next substr then
  // starts exactly at the end, which is allowed and gives an empty rest.
  std::string held = body.substr(0, beatReadLimit);
  std::string rest = body.substr(held.size());
  // After an injection only the held bytes are returned, under a length set for them: a non-empty
  // rest would be lost, hence the check.
  if (injectBeat(header, held)) {
    EXPECT_TRUE(rest.empty()) << "a body within the limit must be held whole";
    return {std::move(header), held};
  }
  return {std::move(header), held + rest};
}

http::fields headerOf(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  // insert keeps repeated names as separate fields, where set would replace the earlier one.
  http::fields h;
  for (auto [name, value] : fields) h.insert(name, value);
  return h;
}

const std::string tag(beatTag);

}  // namespace

TEST(Heartbeat, InjectionTable) {
  const std::string page = "<html><body><p>Caisse</p></body></html>";
  const std::string tagged = "<html><body><p>Caisse</p>" + tag + "</body></html>";
  const std::string pageLength = std::to_string(page.size());
  const auto withTag = [](std::size_t body) { return std::to_string(body + tag.size()); };
  struct row {
    const char* what;
    std::string method;
    unsigned status;
    http::fields header;
    std::string body;
    std::string wantBody;
    std::string wantLength;  // Content-Length sent; "" for none
  };
  const row rows[] = {
      {"charset in capitals", "GET", 200,
       headerOf({{"Content-Type", "text/html; charset=UTF-8"}, {"Content-Length", pageLength}}), page, tagged,
       withTag(page.size())},
      {"closing tag in capitals", "GET", 200, headerOf({{"Content-Type", "text/html"}}), "<BODY>a</BODY>",
       "<BODY>a" + tag + "</BODY>", withTag(14)},
      {"two closing tags: the last one", "GET", 200, headerOf({{"Content-Type", "text/html"}}),
       "a</body>b</Body>c", "a</body>b" + tag + "</Body>c", withTag(17)},
      {"error page", "GET", 502, headerOf({{"Content-Type", "text/html"}}), page, tagged,
       withTag(page.size())},
      {"empty Content-Encoding", "GET", 200, headerOf({{"Content-Type", "text/html"}, {"Content-Encoding", ""}}),
       page, tagged, withTag(page.size())},
      {"no closing tag: length still set", "GET", 200,
       headerOf({{"Content-Type", "text/html"}, {"Transfer-Encoding", "chunked"}}), "<p>sans fin", "<p>sans fin",
       "11"},
      {"empty body", "GET", 200, headerOf({{"Content-Type", "text/html"}}), "", "", "0"},
      {"already tagged (through another launcher)", "GET", 200, headerOf({{"Content-Type", "text/html"}}), tagged,
       tagged, std::to_string(tagged.size())},
      {"POST", "POST", 200, headerOf({{"Content-Type", "text/html"}, {"Content-Length", pageLength}}), page, page,
       pageLength},
      {"HEAD", "HEAD", 200, headerOf({{"Content-Type", "text/html"}, {"Content-Length", "999"}}), "", "", "999"},
      {"lower-case method", "get", 200, headerOf({{"Content-Type", "text/html"}}), page, page, ""},
      {"gzip", "GET", 200, headerOf({{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}), page, page, ""},
      {"Text/HTML", "GET", 200, headerOf({{"Content-Type", "Text/HTML"}}), page, page, ""},
      {"not HTML", "GET", 200, headerOf({{"Content-Type", "text/plain"}}), page, page, ""},
      {"no content type", "GET", 200, {}, page, page, ""},
      {"204 never carries a length", "GET", 204, headerOf({{"Content-Type", "text/html"}}), "", "", ""},
      {"304 keeps the cached length", "GET", 304, headerOf({{"Content-Type", "text/html"}}), "", "", ""},
  };
  for (const auto& r : rows) {
    answer got = relay(r.method, r.status, r.header, r.body);
    EXPECT_EQ(got.body, r.wantBody) << r.what;
    EXPECT_EQ(got.header[http::field::content_length], r.wantLength) << r.what;
    if (got.header.count(http::field::content_length) != 0) {
      EXPECT_EQ(got.header.count(http::field::transfer_encoding), 0u) << r.what << ": both a length and chunking";
    }
  }
}

TEST(Heartbeat, LimitIsEightMebibytes) {
  const std::string end = "</body></html>";
  std::string atLimit(beatBodyLimit - end.size(), 'x');
  atLimit += end;
  ASSERT_EQ(atLimit.size(), 8'388'608u);
  const http::fields html = headerOf({{"Content-Type", "text/html"}});

  answer got = relay("GET", 200, html, atLimit);
  EXPECT_EQ(got.header[http::field::content_length], std::to_string(beatBodyLimit + tag.size()));
  EXPECT_EQ(got.body.substr(beatBodyLimit - end.size()), tag + end);

  // One byte more: held bytes and the rest go out unchanged, the header as the worker sent it.
  std::string over = "y" + atLimit;
  http::fields chunked = headerOf({{"Content-Type", "text/html"}, {"Transfer-Encoding", "chunked"}});
  got = relay("GET", 200, chunked, over);
  EXPECT_EQ(got.body, over);
  EXPECT_EQ(got.header[http::field::content_length], "");
  EXPECT_EQ(got.header[http::field::transfer_encoding], "chunked");

  // A declared length tells the proxy early whether to hold.
  EXPECT_TRUE(holdForBeat("GET", 200, headerOf({{"Content-Type", "text/html"}, {"Content-Length", "8388608"}})));
  EXPECT_FALSE(holdForBeat("GET", 200, headerOf({{"Content-Type", "text/html"}, {"Content-Length", "8388609"}})));
  EXPECT_FALSE(holdForBeat(
      "GET", 200, headerOf({{"Content-Type", "text/html"}, {"Content-Length", "99999999999999999999999"}})));
}

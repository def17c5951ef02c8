// Fuzz target: the JSON of the storage media listing ("/__bureau/supports"). The first input
// byte chooses what the rest is: even, records (Racine, Nom and Type texts separated by NUL
// bytes, three to a record) written by supportsJSON; odd, the folders given as the setting
// POS_BUREAU_SUPPORTS, listed and written by supportsBody. Whatever the bytes, the output is
// valid JSON in valid UTF-8 (read back by Boost.JSON, which refuses anything else), with the keys
// in their order and nothing that could end an HTML script element or a JavaScript line (<, >,
// &, control characters, U+2028, U+2029) written as it stands; a text of valid UTF-8 reads back
// exactly as it was, and an invalid one shows the replacement character.
#include <boost/json/src.hpp>

#include <functional>
#include <string>
#include <vector>

#include "fuzzing.hpp"
#include "web/supports.hpp"

namespace {

namespace json = boost::json;

// Whether `s` is valid UTF-8, by Boost.JSON's reading of it as a JSON string.
bool validUtf8(std::string_view s) {
  std::string quoted = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') quoted += '\\', quoted += ch;
    else if (c < 0x20) quoted += "\\u00", quoted += "0123456789abcdef"[c >> 4], quoted += "0123456789abcdef"[c & 15];
    else quoted += ch;
  }
  quoted += '"';
  json::error_code ec;
  json::parse(quoted, ec);
  return !ec;
}

// The text read back stands for `original`.
void checkText(const json::value& v, std::string_view original) {
  FUZZ_CHECK(v.is_string());
  std::string_view back = v.get_string();
  if (validUtf8(original)) FUZZ_CHECK(back == original);
  else FUZZ_CHECK(back.find("\xEF\xBF\xBD") != std::string_view::npos);
}

std::uint64_t number(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  FUZZ_CHECK(v.is_int64() && v.get_int64() >= 0);
  return static_cast<std::uint64_t>(v.get_int64());
}

// Valid JSON, an array of records with their keys in order; nothing written as it stands that
// an HTML page or a script would read otherwise.
const json::array& checkJSON(const std::string& out, json::value& holder) {
  for (unsigned char c : out) FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos);
  json::error_code ec;
  holder = json::parse(out, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(holder.is_array());
  for (const auto& r : holder.get_array()) {
    FUZZ_CHECK(r.is_object() && r.get_object().size() == 5);
    const char* keys[] = {"racine", "type", "nom", "libre", "total"};
    std::size_t k = 0;
    for (const auto& kv : r.get_object()) FUZZ_CHECK(kv.key() == keys[k++]);
  }
  return holder.get_array();
}

void records(std::string_view rest) {
  std::vector<bureau::web::support> list;
  while (!rest.empty() && list.size() < 64) {
    std::string_view t[3];
    for (auto& part : t) {
      auto nul = rest.find('\0');
      part = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    const std::uint64_t h = std::hash<std::string_view>{}(t[0]);
    list.push_back({std::string(t[0]), std::string(t[2]), std::string(t[1]), h, ~h >> (h % 64)});
  }
  const std::string out = bureau::web::supportsJSON(list);
  json::value holder;
  const auto& a = checkJSON(out, holder);
  FUZZ_CHECK(a.size() == list.size());
  if (list.empty()) FUZZ_CHECK(out == "[]");
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& o = a[i].get_object();
    checkText(o.at("racine"), list[i].Racine);
    checkText(o.at("type"), list[i].Type);
    checkText(o.at("nom"), list[i].Nom);
    FUZZ_CHECK(number(o.at("libre")) == list[i].Libre);
    FUZZ_CHECK(number(o.at("total")) == list[i].Total);
  }
}

void given(std::string_view setting) {
  const std::string body = bureau::web::supportsBody(setting);
  FUZZ_CHECK(body.ends_with("]\n"));
  json::value holder;
  const std::string text = body.substr(0, body.size() - 1);
  const auto& a = checkJSON(text, holder);
  if (setting.empty()) return;  // the mounted media, whatever they are
  // The folders listed are pieces of the setting, in its order.
  std::vector<std::string_view> pieces;
  for (std::string_view rest = setting;;) {
    auto colon = rest.find(':');
    pieces.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  FUZZ_CHECK(a.size() <= pieces.size());
  std::size_t next = 0;
  for (const auto& r : a) {
    const auto& o = r.get_object();
    FUZZ_CHECK(o.at("type").get_string() == "amovible");
    while (next < pieces.size() && o.at("racine").get_string() != pieces[next]) ++next;
    if (next == pieces.size()) {
      // Only a text of invalid UTF-8 reads back otherwise.
      FUZZ_CHECK(!validUtf8(setting));
      return;
    }
    // The name is the last element of the folder, trailing slashes ignored.
    std::string_view path = pieces[next++];
    std::string_view nom = o.at("nom").get_string();
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) FUZZ_CHECK(nom == "/");
    else FUZZ_CHECK(std::string_view(path.substr(0, end + 1)).ends_with(nom) && nom.find('/') == std::string_view::npos &&
                    !nom.empty());
    FUZZ_CHECK(number(o.at("libre")) <= number(o.at("total")));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0) records(rest);
  else given(rest);
  return 0;
}

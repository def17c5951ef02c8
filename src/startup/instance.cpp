#include "startup/instance.hpp"

#include "core/text.hpp"
#include "sys/files.hpp"
#include "web/client.hpp"

namespace bureau {

using namespace std::chrono_literals;

boost::asio::awaitable<bool> running(tcpPort port) {
  auto answer = co_await web::fetch(port, "GET", "/__bureau/sante", {}, 1500ms, 200);
  co_return answer && answer->body.starts_with("POS Tavelo Bureau");
}

boost::asio::awaitable<void> stopRequest(const config& c) {
  auto file = sys::readFile(c.stopTokenFile());
  std::string stopToken(file ? trimSpace(*file) : std::string_view());
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("X-Jeton", stopToken);
  co_await web::fetch(c.portWeb, "POST", "/__bureau/arret", headers, 5s, 0);
}

}  // namespace bureau

/*
 * Builds one complete HTTP response from the failure message, then hands that same response to one
 * client after another on a loopback socket until a deadline passes. Everything runs in sequence
 * on the calling thread, so a slow client delays the next one. The deadline starts at the overall
 * limit and is brought closer by the first answer.
 */
#include "web/failpage.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/files.hpp"

namespace bureau::web {

namespace chr = std::chrono;

namespace {

// Working byte by byte is sound for UTF-8: the five characters replaced are ASCII and never occur
// inside a multi-byte sequence.
std::string escaped(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

int remainingMs(chr::steady_clock::time_point until) {
  auto left = chr::duration_cast<chr::milliseconds>(until - chr::steady_clock::now()).count();
  // Clamped at 0 because poll takes a negative timeout as "wait without end".
  return static_cast<int>(std::max<long long>(left, 0));
}

// Reads the request's head (or what comes within a second), then answers and closes.
void answer(int fd, const std::string& response) {
  std::string head;
  char buf[2048];
  const auto until = chr::steady_clock::now() + chr::seconds(1);
  // The whole buffer is searched again after each read, since the blank line may be split between
  // two. The size is tested before reading, so the head can end up to 2047 bytes above 16383.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    pollfd p{fd, POLLIN, 0};
    // One deadline covers all the reads, so a client sending a byte at a time cannot prolong it.
    // Running out of time still leads to the answer.
    if (::poll(&p, 1, remainingMs(until)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  (void)sys::writeAll(fd, response);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

std::string failurePage(std::string_view message) {
  std::string paragraphs;
  // For "a\n\nb" the rounds start at 0 and 3, then 6 is past the size 4 and ends the loop. An
  // empty message gives one round and no paragraph.
  for (std::size_t from = 0; from <= message.size();) {
    std::size_t at = message.find("\n\n", from);
    if (at == std::string_view::npos) at = message.size();
    std::string p = escaped(message.substr(from, at - from));
    // Done after escaping, which would otherwise turn the inserted tag into text.
    for (std::size_t nl; (nl = p.find('\n')) != std::string::npos;) p.replace(nl, 1, "<br>");
    if (!p.empty()) paragraphs += "<p>" + p + "</p>";
    from = at + 2;
  }
  return "<!DOCTYPE html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>POS Tavelo — démarrage impossible"
         "</title><style>body{margin:0;min-height:100vh;display:flex;flex-direction:column;align-items:center;"
         "justify-content:center;background:#14213d;color:#fff;font-family:Segoe UI,Arial,sans-serif}"
         "main{max-width:44rem;padding:2rem}h1{color:#f39c12;font-size:1.5rem}p{line-height:1.45}"
         ".j{opacity:.75;font-size:.9rem}</style></head><body><main><h1>POS Tavelo ne peut pas démarrer</h1>" +
         paragraphs +
         "<p class=\"j\">Le détail est dans donnees/journaux/lanceur.log. Vous pouvez fermer cette fenêtre.</p>"
         "</main></body></html>";
}

bool serveFailure(tcpPort port, std::string_view message, failTimings t) {
  const std::string page = failurePage(message);
  // Content-Length counts bytes, not characters: an accented letter of the page takes two in
  // UTF-8.
  const std::string response = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets bind succeed while earlier connections on this port are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  bool served = false;
  auto until = chr::steady_clock::now() + t.limit;
  for (;;) {
    const int wait = remainingMs(until);
    if (wait == 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the top, where the time left decides.
    if (::poll(&p, 1, wait) <= 0) continue;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    answer(c, response);
    if (!served) {
      served = true;
      // With the defaults, a first answer at 10 s ends the loop at 13 s; one at 59 s leaves the
      // end at 60 s.
      until = std::min(until, chr::steady_clock::now() + t.after);
    }
  }
  ::close(fd);
  return served;
}

}  // namespace bureau::web

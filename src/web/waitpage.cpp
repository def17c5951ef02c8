/*
 * Builds a complete HTML page by joining a fixed head, the caller's message and a fixed tail; its
 * refresh tag reloads the address after one second, so the browser leaves the page once that
 * address answers with something else.
 */
#include "web/waitpage.hpp"

namespace bureau::web {

namespace {

constexpr std::string_view head =
    "<!DOCTYPE html><html lang=\"fr\"><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"refresh\" content=\"1\"><title>POS Tavelo</title><style>"
    "body{margin:0;height:100vh;display:flex;flex-direction:column;align-items:center;"
    "justify-content:center;background:#14213d;color:#fff;font-family:Segoe UI,Arial,sans-serif}"
    ".r{width:46px;height:46px;border:5px solid rgba(255,255,255,.25);border-top-color:#f39c12;"
    "border-radius:50%;animation:t 1s linear infinite;margin-bottom:18px}"
    "@keyframes t{to{transform:rotate(360deg)}}b{color:#f39c12}"
    "</style></head><body><div class=\"r\"></div><div style=\"font-size:1.6rem\">POS <b>Tavelo</b></div><p>";
constexpr std::string_view tail = "</p></body></html>";

}  // namespace

std::string waitingPage(std::string_view message) {
  std::string page;
  page.reserve(head.size() + message.size() + tail.size());
  page += head;
  // Inserted as it stands, so the message must already be HTML text: a < would start markup.
  page += message;
  page += tail;
  return page;
}

}  // namespace bureau::web

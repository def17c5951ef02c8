// The reverse proxy against a scripted worker: what exactly reaches the worker (one framing,
// rewritten fields), how the worker's answer is framed for the client, and the tunnel after a
// protocol switch. The scripted worker answers its connections one after the other from a thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/log.hpp"
#include "sys/files.hpp"
#include "support/rawclient.hpp"
#include "support/testutil.hpp"
#include "web/heartbeat.hpp"
#include "web/loops.hpp"
#include "web/proxy.hpp"
#include "web/server.hpp"

using namespace bureau;
using web::beatTag;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using workerRequest = http::request<http::string_body>;

// A worker that reads one request per connection, keeps it, and sends the next scripted answer;
// with `echo`, it then sends back everything it receives until the connection ends, or, when
// `afterAnswer` is set, hands the connection and what came beyond the request to it. An answer
// with a "\x01" in it goes in two writes, the second once `sendLater` is set; an answer "\x02"
// closes the connection without a word.
class scriptedWorker {
public:
  scriptedWorker() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  ~scriptedWorker() {
    // A shutdown wakes an accept that waits for a request that never came (a failed test).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Answers the requests that come, `perConnection` on each connection at most, then closes it.
  void serve(std::vector<std::string> answers, bool echo = false, std::size_t perConnection = 1) {
    thread_ = std::thread([this, answers = std::move(answers), echo, perConnection] {
      for (std::size_t i = 0; i < answers.size();) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        beast::flat_buffer buf;
        for (std::size_t k = 0; k < perConnection && i < answers.size(); ++k, ++i) {
          http::request_parser<http::string_body> p;
          p.body_limit(boost::none);
          http::read(s, buf, p, ec);
          if (ec) {
            if (k > 0) ++ended;
            break;
          }
          {
            std::lock_guard lock(mu_);
            got_.push_back(p.release());
          }
          const std::string& a = answers[i];
          if (a == "\x02") {
            ++i;
            break;
          }
          const std::size_t cut = a.find('\x01');
          asio::write(s, asio::buffer(a.substr(0, cut)), ec);
          if (cut != std::string::npos) {
            // The rest waits for the test's word: it comes once the first part has been dealt with.
            if (!testutil::waitFor([&] { return sendLater.load(); })) break;
            asio::write(s, asio::buffer(a.substr(cut + 1)), ec);
            // Counted once the proxy's side has them (acknowledged), not merely sent.
            int unsent = 1;
            while (::ioctl(s.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent > 0)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++laterWrites;
          }
        }
        if (afterAnswer) {
          std::string early(static_cast<const char*>(buf.data().data()), buf.size());
          afterAnswer(s, early);
        } else if (echo) {
          if (buf.size() > 0) asio::write(s, buf.data(), ec);
          char b[4096];
          for (;;) {
            std::size_t n = s.read_some(asio::buffer(b), ec);
            if (ec) break;
            asio::write(s, asio::buffer(b, n), ec);
          }
        }
        s.shutdown(tcp::socket::shutdown_send, ec);
        s.close(ec);
      }
    });
  }
  // Kept connections that the proxy ended before sending another request on them.
  std::atomic<int> ended{0};
  // Set before `serve`: what the worker does with a connection once it has answered on it.
  std::function<void(tcp::socket&, const std::string& early)> afterAnswer;
  // Set by the test when the second parts of split answers may go.
  std::atomic<bool> sendLater{false};
  // Second parts of split answers written so far.
  std::atomic<int> laterWrites{0};
  // The requests received so far, in order.
  std::vector<workerRequest> requests() {
    std::lock_guard lock(mu_);
    return got_;
  }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<workerRequest> got_;
};

// The front server as the launcher runs it (connections on two loops of their own) with one
// proxy as its handler. The accept loop ends, then the io_context's threads and the loops' stop;
// the loops go before the io_context (a session they still hold may drop the last handle on the
// server, whose acceptor belongs to `io`) and after the proxy (its kept connections belong to
// them).
class Proxy : public ::testing::Test {
protected:
  Proxy() : work(asio::make_work_guard(io)), p(up.port(), "jeton-du-lanceur", 0, &budget) {
    auto acceptor = web::server::listen(io, false, 0);
    srv = std::make_shared<web::server>(
        io, std::move(*acceptor), [this](web::exchange& ex) -> asio::awaitable<void> { co_await p.forward(ex); },
        web::serverLimits{}, loops.contexts());
    port = srv->port();
    served = asio::co_spawn(srv->executor(), srv->serve(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Proxy() override {
    asio::co_spawn(io, srv->shutdown(1s), asio::use_future).get();
    EXPECT_EQ(served.wait_for(30s), std::future_status::ready) << "the accept loop ends with the shutdown";
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    loops.stop();
    srv.reset();
  }

  scriptedWorker up;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  web::loops loops{2};
  // PHP's memory for bodies: 8 MiB, room for bodies of 4 MiB at most.
  web::bodyBudget budget{{.total = 8 << 20, .perComputer = 2 << 20, .network = 6 << 20}};
  web::proxy p;
  std::shared_ptr<web::server> srv;
  std::future<status> served;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

const std::string closeDelimited = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nbonjour";

TEST_F(Proxy, SendsTheWorkerOneCanonicalFramingAndItsOwnFields) {
  struct row {
    const char* name;
    std::string request;
    std::string body;
    std::string contentLength, transferEncoding;
  };
  const std::vector<row> rows = {
      {"length", "POST /v HTTP/1.1\r\nHost: caisse\r\nContent-Length: 5\r\n\r\nhello", "hello", "5", ""},
      {"chunked, with extensions and trailers",
       "POST /v HTTP/1.1\r\nHost: caisse\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3;x=y\r\nllo\r\n0\r\nT: 1\r\n\r\n",
       "hello", "", "chunked"},
      {"no body", "GET /v HTTP/1.1\r\nHost: caisse\r\n\r\n", "", "", ""},
      {"empty length", "POST /v HTTP/1.1\r\nHost: caisse\r\nContent-Length: 0\r\n\r\n", "", "0", ""},
      {"HTTP/1.0 without Host", "GET /v HTTP/1.0\r\n\r\n", "", "", ""},
      {"absolute target", "GET http://caisse/v?q=1 HTTP/1.1\r\nHost: caisse\r\n\r\n", "", "", ""},
      {"hop-by-hop and forged fields",
       "GET /v HTTP/1.1\r\nHost: caisse\r\nConnection: keep-alive, X-Local\r\nX-Local: 1\r\nKeep-Alive: 5\r\n"
       "TE: trailers\r\nProxy-Authorization: x\r\nX-Forwarded-For: 10.0.0.1\r\nx-bureau-ip: 10.0.0.2\r\n"
       "X-BUREAU-JETON: faux\r\nExpect: 100-continue\r\nCookie: panier=3\r\n\r\n",
       "", "", ""},
      {"Host named in Connection", "GET /v HTTP/1.1\r\nHost: caisse\r\nConnection: close, Host\r\n\r\n", "", "", ""},
  };
  std::vector<std::string> answers(rows.size(), closeDelimited);
  up.serve(answers);
  for (const auto& r : rows) {
    rawClient c(port);
    ASSERT_TRUE(c.send(r.request)) << r.name;
    auto a = c.read();
    ASSERT_TRUE(a) << r.name;
    EXPECT_EQ(a->body(), "bonjour") << r.name;
  }
  auto got = up.requests();
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto& q = got[i];
    EXPECT_EQ(q.version(), 11);
    EXPECT_EQ(q.body(), rows[i].body);
    EXPECT_EQ(q[http::field::content_length], rows[i].contentLength);
    EXPECT_EQ(q[http::field::transfer_encoding], rows[i].transferEncoding);
    EXPECT_EQ(q.count(http::field::connection), 0u);
    EXPECT_EQ(q["X-Bureau-Ip"], "127.0.0.1");
    EXPECT_EQ(q["X-Bureau-Jeton"], "jeton-du-lanceur");
    EXPECT_EQ(q["X-Forwarded-For"], "127.0.0.1");
    EXPECT_EQ(q.count("X-Forwarded-For") + q.count("X-Bureau-Ip") + q.count("X-Bureau-Jeton"), 3u);
    for (const char* gone : {"X-Local", "Keep-Alive", "TE", "Proxy-Authorization", "Expect", "Trailer"})
      EXPECT_EQ(q.count(gone), 0u) << gone;
  }
  EXPECT_EQ(got[0][http::field::host], "caisse");
  EXPECT_EQ(got[4][http::field::host], fmt::format("127.0.0.1:{}", up.port())) << "HTTP/1.1 needs a Host";
  EXPECT_EQ(got[5].target(), "/v?q=1");
  EXPECT_EQ(got[6]["Cookie"], "panier=3");
  EXPECT_EQ(got[7][http::field::host], "caisse");
}

TEST_F(Proxy, FramesTheWorkersAnswerForTheClient) {
  struct row {
    const char* name;
    std::string request;
    std::string answer;
    int status;
    std::string body, contentLength, transferEncoding;
  };
  const std::vector<row> rows = {
      {"ended by closing, HTTP/1.1 client", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", closeDelimited, 200, "bonjour", "",
       "chunked"},
      {"length", "GET / HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 201 Created\r\nContent-Length: 3\r\nConnection: close, X-Worker\r\nX-Worker: 1\r\nKeep-Alive: 9\r\n\r\nabc",
       201, "abc", "3", ""},
      {"chunked", "GET / HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX: 1\r\n\r\n", 200,
       "abcde", "", "chunked"},
      {"interim answers stay with the proxy", "GET / HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", "2", ""},
      {"HEAD keeps the worker's length", "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, "", "1234", ""},
      {"no content", "DELETE / HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", "", ""},
      {"a page with a length gets the tag and its new length", "GET / HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n<p></BODY>xy", 200,
       "<p>" + std::string(beatTag) + "</BODY>xy", std::to_string(12 + beatTag.size()), ""},
      {"a chunked page too", "GET / HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n<p>\r\n7\r\n</body>\r\n0\r\n\r\n",
       200, "<p>" + std::string(beatTag) + "</body>", std::to_string(10 + beatTag.size()), ""},
      {"a page beyond its length: the rest is not part of it", "GET / HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nabHTTP/1.1 200 OK", 200, "ab", "2", ""},
  };
  std::vector<std::string> answers;
  for (const auto& r : rows) answers.push_back(r.answer);
  up.serve(answers);
  rawClient c(port);  // one connection for all: each answer leaves it usable
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(c.send(r.request));
    auto a = c.read(r.request.starts_with("HEAD"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), r.status);
    EXPECT_EQ(a->body(), r.body);
    EXPECT_EQ((*a)[http::field::content_length], r.contentLength);
    EXPECT_EQ((*a)[http::field::transfer_encoding], r.transferEncoding);
    EXPECT_EQ(a->count("X-Worker") + a->count("Keep-Alive") + a->count("Trailer") + a->count("Link"), 0u);
    EXPECT_NE((*a)[http::field::connection], "close");
  }
}

TEST_F(Proxy, ABodyForWhichPhpHasNoRoomGets503BeforeTheWorkerSeesIt) {
  up.serve({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  const auto expectBusy = [](rawClient& c) {
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 503);
    EXPECT_EQ((*a)[http::field::retry_after], "5");
    EXPECT_EQ(a->body(), "POS Tavelo reçoit trop d'envois à la fois : réessayez dans quelques secondes.\n");
    EXPECT_TRUE(c.closed());
  };

  SCOPED_TRACE("a declared length beyond the room: refused before anything goes");
  {
    rawClient c(port);
    ASSERT_TRUE(c.send("POST /envoi HTTP/1.1\r\nHost: t\r\nContent-Length: 5000000\r\n\r\n" + std::string(1000, 'x')));
    expectBusy(c);
  }
  EXPECT_TRUE(up.requests().empty());

  SCOPED_TRACE("a chunked body is cut where the room ends");
  {
    rawClient c(port);
    std::string body = "POST /envoi HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 72; ++i) body += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
    ASSERT_TRUE(c.send(body));
    expectBusy(c);
  }
  EXPECT_TRUE(up.requests().empty()) << "the worker took a cut body for a whole one";
  EXPECT_EQ(budget.inUse(), 0u) << "a refused body kept its share";

  SCOPED_TRACE("the room given back serves the next body");
  rawClient c(port);
  ASSERT_TRUE(c.send("POST /envoi HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'z')));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->result_int(), 200);
  ASSERT_TRUE(waitFor([&] { return up.requests().size() == 1; }));
  EXPECT_EQ(up.requests()[0].body().size(), 3000000u);
  EXPECT_EQ(budget.peak(), 8u << 20);
}

TEST_F(Proxy, ConnectionsTheWorkerKeepsServeAgain) {
  const std::string kept = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string closing = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  // Two answers on the first connection, which the worker then closes: the third request finds
  // it closed when it takes it again and goes once more on a new one.
  // The browser's requests come on one kept-alive connection, served by one loop.
  up.serve({kept, kept, closing, kept}, false, 2);
  rawClient c(port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(fmt::format("GET /k{} HTTP/1.1\r\nHost: t\r\n\r\n", i)));
    auto a = c.read();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->result_int(), 200u) << i;
    EXPECT_EQ(a->body(), "ok") << i;
  }
  EXPECT_EQ(testutil::http(port, "POST", "/k3", {}, "x").body, "ok") << "a body always goes on a new connection";
  auto got = up.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].target(), "/k0");
  EXPECT_EQ(got[1].target(), "/k1");
  EXPECT_EQ(got[2].target(), "/k2");
  EXPECT_EQ(got[3].target(), "/k3");
}

TEST_F(Proxy, ARequestThatFindsItsKeptConnectionClosedGoesAgainOnANewOne) {
  // The worker closes its kept connection once the second request is on it: a GET may be sent
  // twice, and is.
  const std::string kept = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  up.serve({kept, "\x02", kept}, false, 2);
  rawClient c(port);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send(fmt::format("GET /k{} HTTP/1.1\r\nHost: t\r\n\r\n", i)));
    auto a = c.read();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body(), "ok") << i;
  }
  auto got = up.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].target(), "/k1");
  EXPECT_EQ(got[2].target(), "/k1");
}

TEST_F(Proxy, AKeptConnectionOnWhichTheWorkerSaysMoreIsDropped) {
  // Bytes that come after a complete answer, while the connection waits for its next request,
  // belong to no request: the connection is not used again (and the worker sees it end).
  up.serve({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok\x01HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale",
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh"},
           false, 2);
  rawClient c(port);
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto first = c.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "ok");
  // The worker says more only once the answer has come through.
  up.sendLater = true;
  ASSERT_TRUE(waitFor([&] { return up.laterWrites.load() == 1; }));
  ASSERT_TRUE(c.send("GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto second = c.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "fresh");
  EXPECT_TRUE(waitFor([&] { return up.ended.load() == 1; }, 10s)) << "the connection was kept";
}

TEST_F(Proxy, BrokenAnswersGetTheWaitingPage) {
  up.serve({"", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "garbage\r\n\r\n",
            "HTTP/1.1 099 Bizarre\r\nContent-Length: 0\r\n\r\n",
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n"});
  auto none = testutil::http(port, "GET", "/rien");
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.headers["retry-after"], "2");
  EXPECT_THAT(none.body, HasSubstr("Un instant : le serveur redémarre…"));
  // Cut short after the header went out: the client sees the connection end, not a wrong page.
  rawClient c(port);
  ASSERT_TRUE(c.send("GET /court HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(c.read());
  EXPECT_EQ(testutil::http(port, "GET", "/illisible").status, 502);
  EXPECT_EQ(testutil::http(port, "GET", "/statut-invalide").status, 502);
  EXPECT_EQ(testutil::http(port, "GET", "/sans-upgrade").status, 502) << "a switch nobody asked for is no answer";
}

TEST_F(Proxy, ASwitchOfProtocolBecomesATunnel) {
  up.serve({"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"}, true);
  rawClient c(port);
  ASSERT_TRUE(c.send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("\r\n\r\n"));
  EXPECT_THAT(c.seen(), HasSubstr("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(c.seen(), HasSubstr("Upgrade: websocket\r\n"));
  ASSERT_TRUE(c.send("ping 1"));
  ASSERT_TRUE(c.readUntil("ping 1"));
  ASSERT_TRUE(c.send("ping 2"));
  ASSERT_TRUE(c.readUntil("ping 2"));
  auto got = up.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][http::field::upgrade], "websocket");
  EXPECT_EQ(got[0][http::field::connection], "Upgrade");
}

// Reads what the peer sends until it stops sending (true) or the connection fails (false).
bool readToEnd(tcp::socket& s, std::string& got) {
  char b[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(b), ec);
    got.append(b, n);
    if (ec) return ec == asio::error::eof;
  }
}

TEST_F(Proxy, AClientThatEndsItsSideOfATunnelStillGetsTheAnswer) {
  // The client ends first: the worker still answers what it was sent, then ends its side.
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  up.afterAnswer = [&](tcp::socket& s, const std::string& early) {
    std::string got = early;
    const bool ended = readToEnd(s, got);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(fmt::format("recu {} octets{}", got.size(), ended ? ", fin" : "")), ec);
  };
  up.serve({"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"});
  rawClient c(port);
  ASSERT_TRUE(c.send(upgrade + "abc"));
  ASSERT_TRUE(c.readUntil("\r\n\r\n"));
  ASSERT_TRUE(c.send("defg"));
  c.shutdownSend();
  EXPECT_TRUE(c.readUntil("recu 7 octets, fin")) << c.seen();
  EXPECT_TRUE(c.closed()) << "the worker closed: both directions have ended";
}

TEST_F(Proxy, AWorkerThatEndsItsSideOfATunnelStillHearsTheClient) {
  std::promise<std::string> workerGot;
  auto fromClient = workerGot.get_future();
  up.afterAnswer = [&](tcp::socket& s, const std::string& early) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("au revoir")), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::string got = early;
    if (!readToEnd(s, got)) got += " (coupé)";
    workerGot.set_value(got);
  };
  up.serve({"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"});
  rawClient c(port);
  ASSERT_TRUE(c.send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("au revoir"));
  EXPECT_TRUE(c.closed()) << "the worker's end of sending reaches the client";
  ASSERT_TRUE(c.send("encore un mot"));
  c.shutdownSend();
  ASSERT_EQ(fromClient.wait_for(10s), std::future_status::ready) << "the client's end never reached the worker";
  EXPECT_EQ(fromClient.get(), "encore un mot");
}

TEST_F(Proxy, AFailedConnectionEndsTheWholeTunnel) {
  // The worker resets its connection while the client, silent, still could send: nothing is
  // left for the tunnel to carry, and the client's connection ends too.
  up.afterAnswer = [](tcp::socket& s, const std::string&) {
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  };
  up.serve({"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"});
  rawClient c(port);
  ASSERT_TRUE(c.send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("\r\n\r\n"));
  EXPECT_TRUE(c.closed());
}

TEST(ProxyTarget, AWorkerThatIsNotThereIsLoggedAndAnswered502) {
  int closedPort = freePort();
  asio::io_context io;
  auto acceptor = web::server::listen(io, false, 0);
  web::proxy p(static_cast<std::uint16_t>(closedPort), "j");
  auto srv = std::make_shared<web::server>(io, std::move(*acceptor),
                                           [&](web::exchange& ex) -> asio::awaitable<void> { co_await p.forward(ex); });
  asio::co_spawn(srv->executor(), [s = srv]() -> asio::awaitable<void> { co_await s->serve(); }, asio::detached);
  std::thread t([&] { io.run(); });
  tempDir logs;
  const std::string logPath = logs.path() + "/lanceur.log";
  logSetFile(*sys::openAppend(logPath, 0600));
  auto a = testutil::http(srv->port(), "GET", "/page");
  auto b = testutil::http(srv->port(), "POST", "/envoi", {}, std::string(100 * 1024, 'x'));
  logSetFile(-1);
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.body, HasSubstr("http-equiv=\"refresh\""));
  EXPECT_EQ(b.status, 502) << "a request with a body";
  const std::string refused = fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closedPort);
  EXPECT_THAT(readText(logPath), HasSubstr("Requête GET /page : " + refused));
  EXPECT_THAT(readText(logPath), HasSubstr("Requête POST /envoi : " + refused));
  asio::co_spawn(io, srv->shutdown(1s), asio::use_future).get();
  io.stop();
  t.join();
}

TEST(ProxyTarget, ARequestRefusedBeforeAnyByteGoesWholeToTheNextWorker) {
  // Each request goes to a port where nothing listens, which hands it back, then to the scripted
  // worker, or, for "/encore-absent", to the empty port once more.
  const int closedPort = freePort();
  scriptedWorker up;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  up.serve({ok, ok, ok});
  asio::io_context io;
  auto acceptor = web::server::listen(io, false, 0);
  web::proxy dead(static_cast<std::uint16_t>(closedPort), "j"), live(up.port(), "j");
  std::atomic<int> handedBack = 0;
  auto handler = [&](web::exchange& ex) -> asio::awaitable<void> {
    web::handover back;
    if (co_await dead.forward(ex, &back) != web::forwardOutcome::refused) co_return;
    ++handedBack;
    const web::proxy& next = ex.path() == "/encore-absent" ? dead : live;
    co_await next.forward(ex, &back);
  };
  auto srv = std::make_shared<web::server>(io, std::move(*acceptor), handler);
  asio::co_spawn(srv->executor(), [s = srv]() -> asio::awaitable<void> { co_await s->serve(); }, asio::detached);
  std::thread t([&] { io.run(); });
  // An assertion that leaves early still ends the loop's thread.
  struct joinAtEnd {
    asio::io_context& io;
    std::thread& t;
    ~joinAtEnd() {
      io.stop();
      if (t.joinable()) t.join();
    }
  } ending{io, t};
  tempDir logs;
  const std::string logPath = logs.path() + "/lanceur.log";
  logTo logging(logPath);

  // Bodies longer than one relay block, whose every byte tells its place.
  std::string body;
  for (int i = 0; body.size() < 200'000; ++i) body += fmt::format("{:08d}", i);
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 70'000) {
    const std::string piece = body.substr(at, 70'000);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  struct row {
    const char* name;
    std::string request;
    std::string target;
  };
  const row rows[] = {
      {"without a body", "GET /page HTTP/1.1\r\nHost: t\r\n\r\n", "/page"},
      {"with a length",
       fmt::format("POST /vente HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", body.size(), body), "/vente"},
      {"chunked", "PUT /fichier HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, "/fichier"},
  };
  for (const auto& r : rows) {
    rawClient c(srv->port());
    ASSERT_TRUE(c.send(r.request)) << r.name;
    auto a = c.read();
    ASSERT_TRUE(a) << r.name;
    EXPECT_EQ(a->result_int(), 200u) << r.name;
  }
  auto twice = testutil::http(srv->port(), "GET", "/encore-absent");
  EXPECT_EQ(twice.status, 502) << "a second refusal is answered";
  EXPECT_EQ(handedBack.load(), 4);

  auto got = up.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target(), "/page");
  EXPECT_EQ(got[0].body(), "");
  EXPECT_EQ(got[1].target(), "/vente");
  EXPECT_TRUE(got[1].body() == body) << "the worker got " << got[1].body().size() << " bytes";
  EXPECT_EQ(got[2].target(), "/fichier");
  EXPECT_TRUE(got[2].body() == body) << "the worker got " << got[2].body().size() << " bytes";
  // Handing back is silent: only the answered failure is logged, once.
  const std::string log = readText(logPath);
  const std::string refused = fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closedPort);
  EXPECT_EQ(log.find("Requête GET /encore-absent : " + refused), log.rfind("Requête")) << log;
  EXPECT_NE(log.find("Requête GET /encore-absent : " + refused), std::string::npos) << log;
  asio::co_spawn(io, srv->shutdown(1s), asio::use_future).get();
}

}  // namespace

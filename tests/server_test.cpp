// The front server, run for real on loopback as the launcher runs it (its accept loop on a shared
// io_context, its connections on two loops of their own) and spoken to over raw sockets:
// answer framing and keep-alive, request bodies, refusals, the header time-out, clients that go
// away and graceful shutdown.
#include "web/server.hpp"

#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/rawclient.hpp"
#include "support/testutil.hpp"
#include "web/loops.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using bureau::web::exchange;
using bureau::web::server;
using tcp = asio::ip::tcp;
using clock_ = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// What the test handler lets the tests see and steer.
struct probe {
  std::atomic<int> calls{0};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> answered{false};
  std::atomic<bool> readFailed{false};
  std::atomic<bool> writeFailed{false};
  std::atomic<bool> overlongRefused{false};
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(tuple);
}

// One small behaviour per path.
asio::awaitable<void> testHandler(probe& p, exchange& ex) {
  ++p.calls;
  std::string_view path = ex.path();
  if (path == "/reply") {
    co_await ex.reply(200, "text/plain", "hello");
  } else if (path == "/stream") {
    co_await ex.write("hel");
    co_await ex.write("lo");
  } else if (path == "/length") {
    ex.header().set(http::field::content_length, "5");
    co_await ex.write("hel");
    co_await ex.write("lo");
  } else if (path == "/empty") {
  } else if (path == "/close") {
    ex.header().set(http::field::connection, "close");
    co_await ex.reply(200, "text/plain", "hello");
  } else if (path == "/nocontent") {
    co_await ex.writeHeader(204);
    co_await ex.write("x");
  } else if (path == "/early") {
    ex.header().set(http::field::link, "</s.css>; rel=preload");
    co_await ex.writeHeader(103);
    co_await ex.reply(200, "text/plain", "hello");
  } else if (path == "/long") {
    ex.header().set(http::field::content_length, "3");
    if (!co_await ex.write("hello")) p.overlongRefused = true;
    co_await ex.write("abc");
  } else if (path == "/short") {
    ex.header().set(http::field::content_length, "5");
    co_await ex.write("abc");
  } else if (path == "/echo") {
    co_await ex.reply(200, "text/plain", std::string(ex.path()) + " " + ex.peerHost() + (ex.isLocal() ? " local" : ""));
  } else if (path == "/body") {
    std::string body;
    char piece[3];
    for (;;) {
      auto got = co_await ex.readBody(asio::buffer(piece));
      if (!got) {
        p.readFailed = true;
        co_return;
      }
      if (*got == 0) break;
      body.append(piece, *got);
    }
    co_await ex.reply(200, "text/plain", body);
  } else if (path == "/wait") {
    p.started = true;
    while (!p.release) co_await pause(10ms);
    co_await ex.reply(200, "text/plain", "done");
    p.answered = true;
  } else if (path == "/stuck") {
    p.started = true;
    co_await pause(std::chrono::hours(24));
  } else if (path == "/slow") {
    co_await pause(700ms);
    co_await ex.write("a");
    co_await pause(700ms);
    co_await ex.write("b");
  } else if (path == "/big") {
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16 * 1024; ++i)
      if (!co_await ex.write(chunk)) {
        p.writeFailed = true;
        break;
      }
  } else if (path == "/throw") {
    throw std::runtime_error("handler bug");
  } else if (path == "/throw-late") {
    co_await ex.write("partial");
    throw std::runtime_error("handler bug");
  } else {
    co_await ex.reply(404, "text/plain", "?");
  }
}

// A server on a port of its own: its io_context run by two threads, its connections on two
// loops. Declare what the handler uses before it: pending coroutines are destroyed with the
// loops, before the io_context that the server's acceptor belongs to.
class running {
public:
  explicit running(probe& p, std::chrono::milliseconds headerTimeout = 20s, bool everywhere = false) {
    auto acceptor = server::listen(io_, everywhere, 0);
    if (!acceptor) throw std::runtime_error(acceptor.error().text());
    v6 = acceptor->local_endpoint().address().is_v6();
    srv = std::make_shared<server>(
        io_, std::move(*acceptor), [&p](exchange& ex) { return testHandler(p, ex); }, headerTimeout,
        loops_->contexts());
    served = asio::co_spawn(srv->executor(), srv->serve(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~running() {
    // The pending accept holds a socket of a loop: the accept loop ends first.
    if (served.valid() && served.wait_for(0s) != std::future_status::ready) {
      (void)shutdown(0ms).wait_for(10s);
      (void)served.wait_for(10s);
    }
    io_.stop();
    for (auto& t : threads_) t.join();
    loops_->stop();
    srv.reset();
    loops_.reset();
  }
  std::uint16_t port() const { return srv->port(); }
  std::future<void> shutdown(std::chrono::milliseconds limit) {
    return asio::co_spawn(io_, srv->shutdown(limit), asio::use_future);
  }

private:
  asio::io_context io_;
  std::optional<bureau::web::loops> loops_{std::in_place, 2};

public:
  std::shared_ptr<server> srv;
  std::future<bureau::status> served;
  bool v6 = false;

private:
  std::vector<std::thread> threads_;
};

using client = testutil::rawClient;

std::string get(std::string_view path) { return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path); }

std::chrono::milliseconds since(clock_::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_::now() - t0);
}

TEST(server, framesEachAnswerSoThatTheConnectionCarriesTheNext) {
  struct row {
    const char* name;
    std::string request;
    int status;  // 0: no complete answer
    std::string body, contentLength, transferEncoding;
    bool keepAlive;
  };
  const row rows[] = {
      {"reply", get("/reply"), 200, "hello", "5", "", true},
      {"two writes, no length", get("/stream"), 200, "hello", "", "chunked", true},
      {"two writes, length set", get("/length"), 200, "hello", "5", "", true},
      {"nothing written", get("/empty"), 200, "", "0", "", true},
      {"HTTP/1.0, no length", "GET /stream HTTP/1.0\r\n\r\n", 200, "hello", "", "", false},
      {"HTTP/1.0 keep-alive, no length", "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "hello", "",
       "", false},
      {"HTTP/1.0 keep-alive, reply", "GET /reply HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "hello", "5", "",
       true},
      {"HTTP/1.0, reply", "GET /reply HTTP/1.0\r\n\r\n", 200, "hello", "5", "", false},
      {"client asks to close", "GET /reply HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200, "hello", "5", "", false},
      {"handler asks to close", get("/close"), 200, "hello", "5", "", false},
      {"HEAD, no length", "HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n", 200, "", "", "", true},
      {"HEAD, reply", "HEAD /reply HTTP/1.1\r\nHost: t\r\n\r\n", 200, "", "5", "", true},
      {"204 drops its body", get("/nocontent"), 204, "", "", "", true},
      {"write beyond the length", get("/long"), 200, "abc", "3", "", true},
      {"answer shorter than its length", get("/short"), 0, "", "", "", false},
  };
  probe p;
  running srv(p);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    client c(srv.port());
    ASSERT_TRUE(c.send(r.request));
    auto answer = c.read(r.request.starts_with("HEAD"));
    if (r.status == 0) {
      EXPECT_FALSE(answer) << "a complete answer came: " << answer->body();
      EXPECT_TRUE(c.closed());
      continue;
    }
    ASSERT_TRUE(answer) << "no complete answer";
    EXPECT_EQ(answer->result_int(), r.status);
    EXPECT_EQ(answer->body(), r.body);
    EXPECT_EQ((*answer)[http::field::content_length], r.contentLength);
    EXPECT_EQ((*answer)[http::field::transfer_encoding], r.transferEncoding);
    if (r.keepAlive) {
      ASSERT_TRUE(c.send(get("/reply")));
      auto next = c.read();
      ASSERT_TRUE(next) << "the connection did not carry a second request";
      EXPECT_EQ(next->body(), "hello");
    } else {
      EXPECT_EQ((*answer)[http::field::connection], "close");
      EXPECT_TRUE(c.closed()) << "the connection stayed open";
    }
  }
  EXPECT_TRUE(p.overlongRefused) << "a write beyond the declared length was accepted";
}

TEST(server, readsRequestsThatComeInPiecesOrWhileTheLastIsAnswered) {
  // Each read that empties the socket leaves the next one to the event loop: bytes that come
  // afterwards, in a later piece or while the handler works, must still be seen.
  probe p;
  running srv(p);

  SCOPED_TRACE("a header in three pieces");
  client c(srv.port());
  for (const char* piece : {"GET /re", "ply HTTP/1.1\r\nHo", "st: t\r\n\r\n"}) {
    ASSERT_TRUE(c.send(piece));
    std::this_thread::sleep_for(150ms);
  }
  auto answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "hello");

  SCOPED_TRACE("the next request sent while the handler works on the previous one");
  ASSERT_TRUE(c.send(get("/wait")));
  ASSERT_TRUE(testutil::waitFor([&] { return p.started.load(); }));
  ASSERT_TRUE(c.send(get("/reply")));
  std::this_thread::sleep_for(100ms);  // the loop sees those bytes while no read waits for them
  p.release = true;
  answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "done");
  answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "hello");
}

TEST(server, givesTheHandlerThePercentDecodedPathAndThePeer) {
  struct row {
    std::string target, answer;
  };
  const row rows[] = {
      {"/echo", "/echo 127.0.0.1 local"},
      {"/ec%68o?x=%41", "/echo 127.0.0.1 local"},
      {"/echo?a[0]=1|2", "/echo 127.0.0.1 local"},
      {"http://t:1/echo?q", "/echo 127.0.0.1 local"},
      {"//x/echo", "?"},  // not "/echo": the path stays as the client wrote it
  };
  probe p;
  running srv(p);
  client c(srv.port());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    ASSERT_TRUE(c.send(get(r.target)));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), r.answer);
  }
}

TEST(server, readsStreamedBodiesAndDrainsWhatTheHandlerLeaves) {
  probe p;
  running srv(p);

  SCOPED_TRACE("chunked body read in small pieces, with a trailer");
  {
    client c(srv.port());
    ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
    ASSERT_TRUE(c.send("6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "hello world");
  }

  // The unread bodies hold what looks like a request: it must never be taken for one.
  const std::string smuggled = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const auto& unread : {fmt::format("POST /reply HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", smuggled.size(), smuggled),
                             fmt::format("POST /reply HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                         smuggled.size(), smuggled)}) {
    SCOPED_TRACE(unread);
    client c(srv.port());
    ASSERT_TRUE(c.send(unread + get("/reply")));
    for (int i = 0; i < 2; ++i) {
      auto answer = c.read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body(), "hello");
    }
  }

  SCOPED_TRACE("an unread body too long to drain closes the connection after the answer");
  {
    client c(srv.port());
    ASSERT_TRUE(c.send("POST /reply HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\nabc"));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "hello");
    EXPECT_EQ((*answer)[http::field::connection], "close");
    EXPECT_TRUE(c.closed());
  }

  SCOPED_TRACE("a body read after longer than the header time-out");
  {
    probe q;
    running quick(q, 300ms);
    client c(quick.port());
    ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhe"));
    std::this_thread::sleep_for(700ms);  // the point: longer than the header time-out
    ASSERT_TRUE(c.send("llo"));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "hello");
  }
}

TEST(server, sendsInterimAnswersAndContinueOnlyWhenTheHandlerReadsTheBody) {
  probe p;
  running srv(p);
  {
    client c(srv.port());
    ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result_int(), 100);
    ASSERT_TRUE(c.send("hello"));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ(answer->body(), "hello");
  }
  {
    // The client holds its body back; the server must not wait for it to reuse the connection.
    client c(srv.port());
    ASSERT_TRUE(c.send("POST /reply HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ((*answer)[http::field::connection], "close");
    EXPECT_TRUE(c.closed());
  }
  {
    client c(srv.port());
    ASSERT_TRUE(c.send(get("/early")));
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result_int(), 103);
    auto answer = c.read();
    ASSERT_TRUE(answer) << "no real answer after the interim one";
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ(answer->body(), "hello");
  }
}

TEST(server, refusesWhatItCannotParseAndCloses) {
  struct row {
    const char* name;
    std::string request;
    int status;
  };
  const row rows[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"field without a colon", "GET /reply HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"two different lengths", "POST /reply HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"malformed escape in the target", get("/re%zzply"), 400},
      {"header block above 64 KiB", "GET /reply HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      // Framings that two parties could read differently are never handed on.
      {"length and transfer coding", "POST /reply HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"gzip with a length", "POST /reply HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"chunked then gzip", "POST /reply HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 501},
      {"gzip then chunked", "POST /reply HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"unknown coding", "POST /reply HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked twice", "POST /reply HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked on HTTP/1.0", "POST /reply HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"no Host on HTTP/1.1", "GET /reply HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /reply HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two lengths in one field", "POST /reply HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 2\r\n\r\nab", 400},
  };
  probe p;
  running srv(p);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    client c(srv.port());
    ASSERT_TRUE(c.send(r.request));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), r.status);
    EXPECT_EQ((*answer)[http::field::connection], "close");
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(p.calls.load(), 0) << "the handler saw a refused request";

  SCOPED_TRACE("a header block just under the limit is served");
  client c(srv.port());
  ASSERT_TRUE(c.send("GET /reply HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n"));
  auto answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
}

TEST(server, boundsTheReadBufferOfAChunkedBody) {
  // A chunk-size line that never ends must not make the server hold it all.
  probe p;
  running srv(p);
  client c(srv.port());
  (void)c.send("POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300 * 1024, 'a'));
  EXPECT_TRUE(testutil::waitFor([&] { return p.readFailed.load(); }, 10s)) << "the handler still waits for the body";
  EXPECT_TRUE(c.closed());
}

TEST(server, timesOutOnlyTheWaitForAHeader) {
  probe p;
  running srv(p, 300ms);

  SCOPED_TRACE("a connection that sends nothing, or half a header, is closed");
  for (const char* sent : {"", "GET /reply HT"}) {
    client c(srv.port());
    auto t0 = clock_::now();
    ASSERT_TRUE(c.send(sent));
    EXPECT_TRUE(c.closed());
    EXPECT_GE(since(t0), 250ms);
  }

  SCOPED_TRACE("a kept-alive connection is closed the same way after its answer");
  client kept(srv.port());
  ASSERT_TRUE(kept.send(get("/reply")));
  ASSERT_TRUE(kept.read());
  EXPECT_TRUE(kept.closed());

  SCOPED_TRACE("a handler slower than the header time-out still answers in full");
  client slow(srv.port());
  ASSERT_TRUE(slow.send(get("/slow")));
  auto answer = slow.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "ab");
}

TEST(server, startsTheHeaderTimeOutAgainWithEachWait) {
  // Each wait for a header has the whole time-out, however long the connection has been open:
  // the third request comes after the first wait's limit.
  probe p;
  running srv(p, 1s);
  client c(srv.port());
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(c.send(get("/reply"))) << i;
    auto answer = c.read();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->result_int(), 200) << i;
  }
}

TEST(server, survivesHandlerFailuresAndClientsThatLeave) {
  probe p;
  running srv(p);
  {
    client c(srv.port());
    ASSERT_TRUE(c.send(get("/throw")));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 500);
    EXPECT_TRUE(c.closed());
  }
  {
    client c(srv.port());
    ASSERT_TRUE(c.send(get("/throw-late")));
    EXPECT_FALSE(c.read()) << "an answer cut by a failure looked complete";
  }
  {
    client c(srv.port());
    ASSERT_TRUE(c.send(get("/big")));
    c.close();  // mid-answer
    EXPECT_TRUE(testutil::waitFor([&] { return p.writeFailed.load(); }, 30s)) << "the handler never saw the client leave";
  }
  {
    client c(srv.port());
    ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nabc"));
    ASSERT_TRUE(testutil::waitFor([&] { return p.calls.load() == 4; }, 10s));
    c.close();  // mid-body
    EXPECT_TRUE(testutil::waitFor([&] { return p.readFailed.load(); }, 10s)) << "the handler never saw the client leave";
  }
  client after(srv.port());
  ASSERT_TRUE(after.send(get("/reply")));
  auto answer = after.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "hello");
}

TEST(server, shutdownClosesIdleConnectionsAndWaitsForAnswersInProgress) {
  probe p;
  running srv(p);
  client idle(srv.port());
  ASSERT_TRUE(idle.send(get("/reply")));
  ASSERT_TRUE(idle.read());
  client busy(srv.port());
  ASSERT_TRUE(busy.send(get("/wait")));
  ASSERT_TRUE(testutil::waitFor([&] { return p.started.load(); }, 10s));

  auto done = srv.shutdown(5s);
  EXPECT_TRUE(idle.closed()) << "the idle connection stayed open";
  EXPECT_TRUE(testutil::waitFor([&] { return !client(srv.port()).connected; }, 10s)) << "still accepting";
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "shutdown did not wait for the request in progress";
  EXPECT_FALSE(p.answered);

  p.release = true;
  auto answer = busy.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "done");
  EXPECT_EQ((*answer)[http::field::connection], "close");
  EXPECT_TRUE(busy.closed());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(srv.served.wait_for(10s), std::future_status::ready);
  auto served = srv.served.get();
  EXPECT_TRUE(served) << served.error().text();
}

TEST(server, shutdownGivesUpOnAStuckHandlerAtItsLimit) {
  probe p;
  running srv(p);
  client stuck(srv.port());
  ASSERT_TRUE(stuck.send(get("/stuck")));
  ASSERT_TRUE(testutil::waitFor([&] { return p.started.load(); }, 10s));
  auto t0 = clock_::now();
  auto done = srv.shutdown(300ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_GE(since(t0), 290ms);
  EXPECT_LT(since(t0), 3s);
}

TEST(server, showsAnIPv4ClientOfTheDualStackSocketByItsIPv4Address) {
  probe p;
  running srv(p, 20s, true);
  if (!srv.v6) GTEST_SKIP() << "no IPv6 on this machine";
  for (auto [host, seen] : {std::pair{"127.0.0.1", "/echo 127.0.0.1 local"}, std::pair{"::1", "/echo ::1 local"}}) {
    SCOPED_TRACE(host);
    client c(srv.port(), host);
    if (!c.connected && std::string_view(host) == "::1") continue;  // no IPv6 loopback
    ASSERT_TRUE(c.send(get("/echo")));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), seen);
  }
}

}  // namespace

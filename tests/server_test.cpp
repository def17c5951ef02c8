// The front server, run for real on loopback as the launcher runs it (its accept loop on a shared
// io_context, its connections on two loops of their own, which spin after work as they do on a
// computer with processors to spare) and spoken to over raw sockets:
// answer framing and keep-alive, request bodies, refusals, the header time-out, clients that go
// away and graceful shutdown.
#include "web/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/rawclient.hpp"
#include "support/testutil.hpp"
#include "web/loops.hpp"
#include "web/wire.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using bureau::web::exchange;
using bureau::web::server;
using tcp = asio::ip::tcp;
using clock_ = std::chrono::steady_clock;
// Awaiting with this token hands the error code back in a tuple instead of throwing, so a
// cancelled timer just ends the wait.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// What the test handler lets the tests see and steer.
struct probe {
  // The fields are atomic because the handler writes them on a connection loop while the test
  // thread polls them. This one counts entries into the handler, whatever the path and however the
  // request ends; one test waits for an exact count.
  std::atomic<int> calls{0};
  // Set by /wait and /stuck once their handler is running, so that a test acts while a request is
  // known to be in progress.
  std::atomic<bool> started{false};
  // Written by the test and polled by /wait, which holds its answer back until this turns true.
  std::atomic<bool> release{false};
  // Set after the reply of /wait has returned, so false means that the answer is still being held.
  std::atomic<bool> answered{false};
  // Set by /body and /count when a read fails. It stays set until a test clears it, which matters
  // when one probe serves several connections.
  std::atomic<bool> readFailed{false};
  std::atomic<bool> writeFailed{false};
  std::atomic<bool> overlongRefused{false};
};

// Waits on a timer of the calling coroutine's own executor, so the loop stays free for other
// connections meanwhile. The result of the wait is dropped: a pause cut short looks like one that
// ran out.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(tuple);
}

// One small behaviour per path.
asio::awaitable<void> testHandler(probe& p, exchange& ex) {
  // Counted before the path is looked at, so that a count of zero proves that no request reached
  // the handler at all.
  ++p.calls;
  std::string_view path = ex.path();
  if (path == "/reply") {
    co_await ex.reply(200, "text/plain", "hello");
  } else if (path == "/stream") {
    // No length is declared before the first write, so the server has to choose the framing: the
    // tests expect chunked on HTTP/1.1 and an answer ended by the close on HTTP/1.0.
    co_await ex.write("hel");
    co_await ex.write("lo");
  } else if (path == "/length") {
    // The declared length matches the two writes together, 3 + 2 = 5 bytes, so the answer must go
    // out with that length and without chunks.
    ex.header().set(http::field::content_length, "5");
    co_await ex.write("hel");
    co_await ex.write("lo");
  } else if (path == "/empty") {
  } else if (path == "/close") {
    ex.header().set(http::field::connection, "close");
    co_await ex.reply(200, "text/plain", "hello");
  } else if (path == "/nocontent") {
    // A 204 answer has no body. The byte written after it must not reach the wire, where the
    // client would take it for the start of the next answer.
    co_await ex.writeHeader(204);
    co_await ex.write("x");
  } else if (path == "/early") {
    ex.header().set(http::field::link, "</s.css>; rel=preload");
    // 103 is an interim status: it goes out as a message of its own, and the reply below still has
    // to produce the real status and body.
    co_await ex.writeHeader(103);
    co_await ex.reply(200, "text/plain", "hello");
  } else if (path == "/long") {
    ex.header().set(http::field::content_length, "3");
    // Five bytes against a declared length of three: the write must be refused whole. Had part of
    // it gone out, the three bytes written next would no longer fit, and the test would not read
    // exactly "abc".
    if (!co_await ex.write("hello")) p.overlongRefused = true;
    co_await ex.write("abc");
  } else if (path == "/short") {
    // Two of the five promised bytes are never written. The server can then end the answer only by
    // closing, or the client would take bytes of a later answer for the rest of this one.
    ex.header().set(http::field::content_length, "5");
    co_await ex.write("abc");
  } else if (path == "/echo") {
    // Echoes what the server worked out about the request: the decoded path, the peer's address as
    // text, and " local" when the peer counts as this computer.
    co_await ex.reply(200, "text/plain", std::string(ex.path()) + " " + ex.peerHost() + (ex.isLocal() ? " local" : ""));
  } else if (path == "/body") {
    std::string body;
    // Smaller than the chunks the tests send, so one chunk spans several reads: the 11 bytes of
    // "hello world" take at least four.
    char piece[3];
    for (;;) {
      auto got = co_await ex.readBody(asio::buffer(piece));
      // A read has three outcomes: no value means that it failed, zero means the end of the body,
      // and anything else is the number of bytes placed in the buffer. After a failure the handler
      // returns without writing, which leaves the answer, if there is one, to the server.
      if (!got) {
        p.readFailed = true;
        co_return;
      }
      if (*got == 0) break;
      body.append(piece, *got);
    }
    co_await ex.reply(200, "text/plain", body);
  } else if (path == "/count") {
    // Adds up the sizes instead of keeping the bytes, so that a body of 50 MB costs one buffer of
    // 64 KiB.
    std::vector<char> piece(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto got = co_await ex.readBody(asio::buffer(piece));
      if (!got) {
        p.readFailed = true;
        co_return;
      }
      if (*got == 0) break;
      total += *got;
    }
    co_await ex.reply(200, "text/plain", std::to_string(total));
  } else if (path == "/wait") {
    // Set before the first look at the release flag: a test that has seen it knows that the answer
    // is still to come.
    p.started = true;
    while (!p.release) co_await pause(10ms);
    co_await ex.reply(200, "text/plain", "done");
    p.answered = true;
  } else if (path == "/stuck") {
    p.started = true;
    // Far longer than any test runs, so this handler does not finish by itself: it goes away when
    // its coroutine is destroyed.
    co_await pause(std::chrono::hours(24));
  } else if (path == "/slow") {
    // Each of the two pauses alone is longer than the 300 ms header time-out this path is tested
    // with; the answer takes about 1.4 s in all.
    co_await pause(700ms);
    co_await ex.write("a");
    co_await pause(700ms);
    co_await ex.write("b");
  } else if (path == "/big") {
    // 16 × 1024 chunks of 64 KiB make 1 GiB, far more than the socket buffers hold. The writes
    // therefore have to wait for the client, and fail once it has left or stopped reading for too
    // long.
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16 * 1024; ++i)
      if (!co_await ex.write(chunk)) {
        p.writeFailed = true;
        break;
      }
  } else if (path == "/watch") {
    // The connection's clock is set for the header limit (20 s) meanwhile: a look comes at its
    // own delay all the same, and one taken back never comes.
    bool first = false, second = false;
    // This look is due at 50 ms and is taken back at once. The next one is due at 80 ms and the
    // handler waits for it, so a first look that was still pending would have had time to show
    // itself in the answer.
    ex.watchAfter(50ms, [&] { first = true; });
    ex.unwatch();
    ex.watchAfter(80ms, [&] { second = true; });
    const auto t0 = clock_::now();
    while (!second && clock_::now() - t0 < 10s) co_await pause(10ms);
    co_await ex.reply(200, "text/plain", fmt::format("{} {}", first ? "first" : "-", second ? "second" : "-"));
  } else if (path == "/throw") {
    // Thrown before anything is written, so the server is still free to answer 500.
    throw std::runtime_error("handler bug");
  } else if (path == "/throw-late") {
    // Once these bytes are written the status can no longer be changed. All the server can do
    // about the exception is to leave the answer visibly incomplete.
    co_await ex.write("partial");
    throw std::runtime_error("handler bug");
  } else {
    co_await ex.reply(404, "text/plain", "?");
  }
}

// A server on a port of its own: its io_context run by two threads, its connections on two
// loops. Declare what the handler uses before it: pending coroutines are destroyed with the
// loops, before the io_context that the server's acceptor belongs to.
bureau::web::serverLimits limitsOf(std::chrono::milliseconds header) {
  // Everything but the header time-out keeps its default; tests that need other caps change
  // further fields of the result.
  bureau::web::serverLimits l;
  l.header = header;
  return l;
}

// Owns everything a running server needs, and takes it apart in a fixed order in its destructor.
// The handler keeps a reference to the probe, so the probe has to be declared first and outlive
// this object.
class running {
public:
  explicit running(probe& p, std::chrono::milliseconds headerTimeout = 20s, bool everywhere = false)
      : running(p, limitsOf(headerTimeout), everywhere) {}
  running(probe& p, bureau::web::serverLimits limits, bool everywhere = false) {
    // Port 0 lets the system pick a free port, so that tests running side by side do not collide;
    // port() tells which one it was.
    auto acceptor = server::listen(io_, everywhere, 0);
    if (!acceptor) throw std::runtime_error(acceptor.error().text());
    // Read now, because the acceptor is moved into the server just below.
    v6 = acceptor->local_endpoint().address().is_v6();
    srv = std::make_shared<server>(
        io_, std::move(*acceptor), [&p](exchange& ex) { return testHandler(p, ex); }, limits,
        loops_->contexts());
    // Spawned before the threads start: the io_context then has work when they call run(), which
    // would otherwise return at once. The future tells when the accept loop ended and with what
    // status.
    served = asio::co_spawn(srv->executor(), srv->serve(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The shutdown is skipped when a test has already let the accept loop end: served is then ready,
  // or no longer valid because its result was taken with get(). Both waits are bounded, so an
  // accept loop that does not end cannot hang the test here.
  ~running() {
    // The pending accept holds a socket of a loop: the accept loop ends first.
    if (served.valid() && served.wait_for(0s) != std::future_status::ready) {
      (void)shutdown(0ms).wait_for(10s);
      (void)served.wait_for(10s);
    }
    // The threads of the io_context stop and are joined first, then the loops stop. After that
    // nothing runs any more, and the server and the pending coroutines can be destroyed without
    // racing a thread that still uses them.
    io_.stop();
    for (auto& t : threads_) t.join();
    loops_->stop();
    srv.reset();
    loops_.reset();
  }
  std::uint16_t port() const { return srv->port(); }
  // Starts the shutdown on the io_context and returns at once. The future becomes ready when the
  // shutdown is over, whether the requests finished or the limit ran out.
  std::future<void> shutdown(std::chrono::milliseconds limit) {
    return asio::co_spawn(io_, srv->shutdown(limit), asio::use_future);
  }

private:
  // Declared first and so destroyed last: what the loops and the server still hold may refer to it
  // until the very end.
  asio::io_context io_;
  // An optional, so that the destructor can destroy the loops at a moment of its choosing, after
  // the server is released and before the io_context goes.
  std::optional<bureau::web::loops> loops_{std::in_place, 2, std::chrono::microseconds(50)};

public:
  std::shared_ptr<server> srv;
  std::future<bureau::status> served;
  // Tells whether the listening socket is an IPv6 one; the dual-stack test is skipped when it is
  // not.
  bool v6 = false;

private:
  std::vector<std::thread> threads_;
};

using client = testutil::rawClient;

// The target goes in exactly as given, without any escaping, so that tests can send malformed ones
// too.
std::string get(std::string_view path) { return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path); }

// Rounds down to whole milliseconds: 299.9 ms counts as 299. Lower bounds in the tests need a
// little slack for that.
std::chrono::milliseconds since(clock_::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_::now() - t0);
}

// The expected "- second" carries both halves of the rule: the dash says that the look taken back
// did not run, the word that the other one did.
TEST(server, aLookAskedByTheHandlerComesAtItsDelayUnlessTakenBack) {
  probe p;
  running srv(p);
  client c(srv.port());
  for (int i = 0; i < 2; ++i) {  // the second on a connection whose clock has fired already
    ASSERT_TRUE(c.send(get("/watch")));
    auto answer = c.read();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body(), "- second") << i;
  }
}

TEST(server, framesEachAnswerSoThatTheConnectionCarriesTheNext) {
  struct row {
    const char* name;
    std::string request;
    int status;  // 0: no complete answer
    // An empty string for one of the two header fields means that the field must be absent, since
    // looking up an absent field gives an empty value.
    std::string body, contentLength, transferEncoding;
    bool keepAlive;
  };
  // The expected framing follows from what is known when the header goes out. A reply or a
  // declared length gives Content-Length; without either, HTTP/1.1 gets chunks. HTTP/1.0 has no
  // chunks, so there the close marks the end, and /stream closes even when the client asked for
  // keep-alive.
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
    // A new connection for each row, since several rows end theirs.
    client c(srv.port());
    ASSERT_TRUE(c.send(r.request));
    // The client has to be told that the request was a HEAD: its answer may announce five bytes
    // that do not follow, and a plain read would wait for them.
    auto answer = c.read(r.request.starts_with("HEAD"));
    if (r.status == 0) {
      // The message is evaluated only when the check fails, that is when there is an answer, so it
      // may be dereferenced here.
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
      // A second request shows that the first answer ended exactly where its framing said: a stray
      // or absent byte would spoil the parsing of this one.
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
  // The cuts fall inside the target and inside a field name, so the parser has to carry on from
  // the middle of a token twice.
  for (const char* piece : {"GET /re", "ply HTTP/1.1\r\nHo", "st: t\r\n\r\n"}) {
    ASSERT_TRUE(c.send(piece));
    // The server has read this piece, and waits for more, before the next one comes.
    ASSERT_TRUE(testutil::waitFor([&] { return c.readByPeer(); })) << piece;
  }
  auto answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "hello");

  SCOPED_TRACE("the next request sent while the handler works on the previous one");
  ASSERT_TRUE(c.send(get("/wait")));
  ASSERT_TRUE(testutil::waitFor([&] { return p.started.load(); }));
  ASSERT_TRUE(c.send(get("/reply")));
  // Those bytes reach the server while the handler works and no read waits for them.
  ASSERT_TRUE(testutil::waitFor([&] { return c.reachedPeer(); }));
  p.release = true;
  // The two answers must come in the order of the requests: "done" first, although the second
  // request was complete before it was written.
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
  // The path is taken out of the target before it is decoded: %68 is "h", so "/ec%68o?x=%41"
  // becomes "/echo" and the query is dropped. A query with brackets or a bar is accepted, and a
  // target with scheme and host gives the path after the host.
  const row rows[] = {
      {"/echo", "/echo 127.0.0.1 local"},
      {"/ec%68o?x=%41", "/echo 127.0.0.1 local"},
      {"/echo?a[0]=1|2", "/echo 127.0.0.1 local"},
      {"http://t:1/echo?q", "/echo 127.0.0.1 local"},
      {"//x/echo", "?"},  // not "/echo": the path stays as the client wrote it
  };
  probe p;
  running srv(p);
  // One connection serves all the rows, so a 404 must leave it open as well.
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
    // The second chunk carries an extension, and a trailer field follows the last chunk. Neither
    // may show up in the body, which is the 5 + 6 bytes of the two chunks.
    ASSERT_TRUE(c.send("6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "hello world");
  }

  // The unread bodies hold what looks like a request: it must never be taken for one.
  const std::string smuggled = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
  // The same body in both framings. It is 31 bytes long, so the first variant announces 31 and the
  // second opens with the chunk size 1f.
  for (const auto& unread : {fmt::format("POST /reply HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", smuggled.size(), smuggled),
                             fmt::format("POST /reply HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                         smuggled.size(), smuggled)}) {
    SCOPED_TRACE(unread);
    client c(srv.port());
    ASSERT_TRUE(c.send(unread + get("/reply")));
    // Both answers must be "hello". Had the server taken the unread body for a request, the second
    // one would be the text of /echo.
    for (int i = 0; i < 2; ++i) {
      auto answer = c.read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body(), "hello");
    }
  }

  SCOPED_TRACE("an unread body too long to drain closes the connection after the answer");
  {
    client c(srv.port());
    // Three bytes of ten million are sent, and the rest does not come. The answer has to arrive
    // all the same and announce the close, since the start of a next request could be found only
    // by reading the whole body.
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
    // The header is complete at once; only the body is slow. Its last three bytes come 700 ms
    // later, more than twice the time-out, and must still be accepted.
    running quick(q, 300ms);
    client c(quick.port());
    ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhe"));
    // The point: longer than the header time-out. A slower machine only makes it longer.
    std::this_thread::sleep_for(700ms);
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
    // The 100 goes out because /body reads its body. The client sends the five bytes only after
    // it, so without the interim answer both sides would wait for each other.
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
    // /reply does not read the body, so the first message must be the 200 itself, with no 100
    // before it.
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
    // The server cannot tell whether the client will still send its five bytes, so the connection
    // must not carry another request.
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
  // The status tells two kinds of refusal apart: 501 for a transfer coding that the server does
  // not implement, 400 for a message that contradicts itself or breaks the syntax. Gzip together
  // with a length gets 400, so the contradiction weighs more than the unknown coding.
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
  // Checked before the request below, which does reach the handler and would raise the count.
  EXPECT_EQ(p.calls.load(), 0) << "the handler saw a refused request";

  SCOPED_TRACE("a header block just under the limit is served");
  client c(srv.port());
  // 60 KiB of padding here against 70 KiB in the refused row: the two enclose the limit of 64 KiB
  // from both sides.
  ASSERT_TRUE(c.send("GET /reply HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n"));
  auto answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
}

TEST(server, boundsTheReadBufferOfAChunkedBody) {
  // A chunk-size line that never ends must not make the server hold it all.
  probe p;
  running srv(p);
  // The result of the send that follows is dropped: the server may give up and close while the 300
  // KiB are still on their way, and the send may then fail.
  client c(srv.port());
  (void)c.send("POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300 * 1024, 'a'));
  EXPECT_TRUE(testutil::waitFor([&] { return p.readFailed.load(); }, 10s)) << "the handler still waits for the body";
  auto answer = c.read();
  ASSERT_TRUE(answer);
  // The handler has written nothing when its read fails, so the refusal can still be sent as a
  // proper answer.
  EXPECT_EQ(answer->result_int(), 400);
  EXPECT_TRUE(c.closed());
}

TEST(server, timesOutOnlyTheWaitForAHeader) {
  probe p;
  running srv(p, 300ms);

  SCOPED_TRACE("a connection that sends nothing, or half a header, is closed");
  // The empty string sends nothing at all, so the time-out must run from the connection itself and
  // not from a first byte.
  for (const char* sent : {"", "GET /reply HT"}) {
    client c(srv.port());
    auto t0 = clock_::now();
    ASSERT_TRUE(c.send(sent));
    EXPECT_TRUE(c.closed());
    // Less than the 300 ms of the time-out, because the server may have started its clock a little
    // before this side took t0.
    EXPECT_GE(since(t0), 250ms);
  }

  SCOPED_TRACE("a kept-alive connection is closed the same way after its answer");
  client kept(srv.port());
  ASSERT_TRUE(kept.send(get("/reply")));
  ASSERT_TRUE(kept.read());
  EXPECT_TRUE(kept.closed());

  SCOPED_TRACE("a handler slower than the header time-out still answers in full");
  client slow(srv.port());
  // The answer takes about 1.4 s, more than four times the header time-out, which must no longer
  // run once the header is complete.
  ASSERT_TRUE(slow.send(get("/slow")));
  auto answer = slow.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "ab");
}

TEST(server, startsTheHeaderTimeOutAgainWithEachWait) {
  // Each wait for a header has the whole time-out, however long the connection has been open:
  // the last request comes after the first wait's limit. The pauses are the point; each leaves
  // the wait more than two seconds short of its limit, room for a slow machine.
  probe p;
  running srv(p, 4s);
  client c(srv.port());
  const auto t0 = clock_::now();
  // Three pauses of 1.5 s put the last request at 4.5 s or later, past the 4 s that a single clock
  // started at the connection would allow.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(c.send(get("/reply"))) << i;
    auto answer = c.read();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->result_int(), 200) << i;
  }
  EXPECT_GT(since(t0), 4s) << "the connection did not outlast the first wait's limit: the test shows nothing";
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
    // The client must be able to tell that the answer was cut, so its read has to fail rather than
    // return "partial" as a complete body.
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
    // The fourth call is this one, after /throw, /throw-late and /big. A request added before this
    // point changes the number to wait for.
    ASSERT_TRUE(testutil::waitFor([&] { return p.calls.load() == 4; }, 10s));
    c.close();  // mid-body
    EXPECT_TRUE(testutil::waitFor([&] { return p.readFailed.load(); }, 10s)) << "the handler never saw the client leave";
  }
  // After four failed exchanges on other connections, a new client must be served as if nothing
  // had happened.
  client after(srv.port());
  ASSERT_TRUE(after.send(get("/reply")));
  auto answer = after.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "hello");
}

TEST(server, shutdownClosesIdleConnectionsAndWaitsForAnswersInProgress) {
  probe p;
  running srv(p);
  // Has had its answer and waits for a next request, so the shutdown may close it at once; the
  // other client is in the middle of a request.
  client idle(srv.port());
  ASSERT_TRUE(idle.send(get("/reply")));
  ASSERT_TRUE(idle.read());
  client busy(srv.port());
  ASSERT_TRUE(busy.send(get("/wait")));
  ASSERT_TRUE(testutil::waitFor([&] { return p.started.load(); }, 10s));

  auto done = srv.shutdown(5s);
  EXPECT_TRUE(idle.closed()) << "the idle connection stayed open";
  // Connects anew on each turn, because the listening socket may close a moment after the shutdown
  // was asked for.
  EXPECT_TRUE(testutil::waitFor([&] { return !client(srv.port()).connected; }, 10s)) << "still accepting";
  // The order matters here: this look comes before the handler is released, while the shutdown
  // still has a reason to wait.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "shutdown did not wait for the request in progress";
  EXPECT_FALSE(p.answered);

  p.release = true;
  auto answer = busy.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "done");
  // The request did not ask for the close. The server adds it because it is shutting down, so that
  // the client does not send another request on this connection.
  EXPECT_EQ((*answer)[http::field::connection], "close");
  EXPECT_TRUE(busy.closed());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(srv.served.wait_for(10s), std::future_status::ready);
  // Taking the result leaves the future invalid, which tells the destructor of the fixture that no
  // further shutdown is needed.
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
  // Ten milliseconds of slack below the limit, for rounding and for clocks read at slightly
  // different moments. The upper bound shows that the shutdown did not wait for a handler that
  // sleeps for a day.
  EXPECT_GE(since(t0), 290ms);
  EXPECT_LT(since(t0), 3s);
}

TEST(server, answersABodyItCannotParseWith400AndCloses) {
  // Chunk sizes the parser refuses get the same answer as a malformed header, not a silent close.
  const std::pair<const char*, std::string> rows[] = {
      {"negative size", "-1\r\nx\r\n0\r\n\r\n"},
      {"C-style prefix", "0x5\r\nhello\r\n0\r\n\r\n"},
      {"eighteen hex digits", "100000000000000005\r\nhello\r\n0\r\n\r\n"},
      {"line ended by a bare LF", "5\nhello\r\n0\r\n\r\n"},
  };
  probe p;
  running srv(p);
  // The bodies are chosen so that a lenient parser would accept some of them. "0x5" reads as 5 in
  // C, and eighteen hex digits overflow 64 bits: 100000000000000005 would wrap round to 5, just
  // the length of "hello".
  for (const auto& [name, body] : rows) {
    SCOPED_TRACE(name);
    client c(srv.port());
    // The header itself is valid, so the handler does start. Its read fails, it returns without
    // writing, and the 400 comes from the server.
    ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + body));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 400);
    EXPECT_EQ((*answer)[http::field::connection], "close");
    EXPECT_TRUE(c.closed());
  }
}

TEST(server, cutsBodyReadsAndAnswerWritesThatMakeNoProgress) {
  // The pauses are the point; each is far shorter than the progress limit, room for a slow machine.
  auto limits = limitsOf(20s);
  // Much shorter than the header time-out of 20 s, so that a cut within the test's patience can be
  // put down to this limit.
  limits.progress = 600ms;
  probe p;
  running srv(p, limits);
  // Both requests send three bytes of body and stop. The chunk size 1000000000 is hexadecimal, 16
  // to the ninth power, which is 64 GiB: an announced size must not count as progress.
  const std::pair<const char*, std::string> stalled[] = {
      {"a body that stops short of its length", "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"},
      {"a chunk announced as 64 GiB, then nothing", "POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1000000000\r\nabc"},
  };
  for (const auto& [name, request] : stalled) {
    SCOPED_TRACE(name);
    // One probe serves both rows, and the flag of the first would otherwise end the wait of the
    // second at once.
    p.readFailed = false;
    client c(srv.port());
    auto t0 = clock_::now();
    ASSERT_TRUE(c.send(request));
    EXPECT_TRUE(testutil::waitFor([&] { return p.readFailed.load(); }, 30s)) << "the handler still waits for the body";
    // Shows that the read was really waiting for a while and was not refused on arrival; the bound
    // is well below the limit of 600 ms.
    EXPECT_GE(since(t0), 250ms);
    EXPECT_TRUE(c.closed());
  }

  SCOPED_TRACE("an answer the client does not read");
  // This client stays connected and does not read. Once the socket buffers are full, the writes of
  // /big stand still until the limit cuts them.
  client reader(srv.port());
  ASSERT_TRUE(reader.send(get("/big")));
  EXPECT_TRUE(testutil::waitFor([&] { return p.writeFailed.load(); }, 30s)) << "the handler still writes to nobody";
}

TEST(server, keepsASlowButSteadyUploadGoing) {
  // 50 MB in pieces a little apart: the upload as a whole lasts many times the progress limit.
  // The pauses are the point; each is far shorter than the progress limit, room for a slow machine.
  auto limits = limitsOf(20s);
  limits.progress = 600ms;
  probe p;
  running srv(p, limits);
  // The body goes out in 100 pieces. With 20 ms after each, the upload lasts at least 2 s, more
  // than the two progress limits (1.2 s) that the test asks for at its end.
  constexpr std::size_t total = 50 * 1000 * 1000, piece = 500 * 1000;
  client c(srv.port());
  ASSERT_TRUE(c.send(fmt::format("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", total)));
  const std::string bytes(piece, 'v');
  auto t0 = clock_::now();
  for (std::size_t sent = 0; sent < total; sent += piece) {
    ASSERT_TRUE(c.send(bytes)) << sent;
    std::this_thread::sleep_for(20ms);
  }
  auto answer = c.read();
  ASSERT_TRUE(answer);
  // The count must match to the byte, which also shows that the body was not cut near its end.
  EXPECT_EQ(answer->body(), std::to_string(total));
  EXPECT_GT(since(t0), 2 * limits.progress) << "the upload did not outlast the progress limit: the test shows nothing";
  EXPECT_FALSE(p.readFailed.load());
}

TEST(server, drainsAnUnreadBodyOnlyWithinTheHeaderTimeOut) {
  // The handler answers without reading; the client sends a little of its body, then stalls.
  probe p;
  running srv(p, 500ms);
  client c(srv.port());
  // Three bytes of 100000 are sent, so the drain has something to wait for and does not get it.
  ASSERT_TRUE(c.send("POST /reply HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nabc"));
  auto answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "hello");
  // The clock starts after the answer was read, so it measures the drain alone.
  auto t0 = clock_::now();
  EXPECT_TRUE(c.closed(15s)) << "the drain waits for the rest of the body";
  EXPECT_LT(since(t0), 15s);
}

// The log of the launcher, sent to a file for one test.
class logCapture {
public:
  // The path is built from the temporary directory, which therefore has to be declared before it.
  // The file is opened for appending, so lines add up over the whole test.
  logCapture() : path_(dir_.path() + "/lanceur.log") {
    bureau::logSetFile(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
  // Runs before the directory is destroyed, so the log no longer points into it by then. The
  // setting is global: declare the capture before the server, so that the server is gone when the
  // log is switched back.
  ~logCapture() { bureau::logSetFile(-1); }
  // Reads the file again on each call, so it sees the lines written up to that moment. The search
  // resumes one character after each hit, so overlapping matches would count too.
  int count(std::string_view text) const {
    auto log = testutil::readText(path_);
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

private:
  testutil::tempDir dir_;
  std::string path_;
};

// A client refused past a cap gets the short 503 at once, and then the end of its connection.
void expectTurnedAway(client& c) {
  // Reads without asking whether a request was sent: some callers send nothing, and the refusal
  // has to come all the same.
  auto answer = c.read(false, 5s);
  // A failed assertion leaves this function only; the test that called it goes on.
  ASSERT_TRUE(answer) << "a refused client got no answer";
  EXPECT_EQ(answer->result_int(), 503);
  EXPECT_EQ((*answer)[http::field::retry_after], "2");
  EXPECT_EQ(answer->body(), "POS Tavelo est très sollicité : réessayez dans un instant.\n");
  EXPECT_TRUE(c.closed(5s));
}

TEST(server, countsANetworkComputerByItsAddressOrItsIpv6Network) {
  // An IPv6 address keeps its first four groups, so 2001:db8:1:2::7 and a quite different host of
  // the same network count as one, while 2001:db8:1:3::7 is another. An IPv4 address counts in
  // full, and text that is no address comes back unchanged.
  const std::pair<const char*, const char*> rows[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::7", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::7", "2001:db8:1:3::/64"},
      {"fe80::1", "fe80::/64"},
      {"pas une adresse", "pas une adresse"},
  };
  for (const auto& [host, computer] : rows) EXPECT_EQ(bureau::web::computerOf(host), computer) << host;
}

TEST(server, refusesClientsPastItsCapsAtOnceAndLogsOnePerEpisode) {
  logCapture log;
  auto limits = limitsOf(20s);
  limits.connections = 4;
  limits.perPeer = 2;
  probe p;
  running srv(p, limits);

  SCOPED_TRACE("one address of the network keeps to its share; loopback is not counted by address");
  std::vector<std::unique_ptr<client>> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<client>(srv.port(), "127.0.0.1", "127.0.0.2"));
  // A connect succeeds as soon as the system has queued the connection, maybe before the server
  // has taken it. The next client has to wait until both are counted, or it might not be past the
  // share.
  ASSERT_TRUE(testutil::waitFor([&] { return srv.srv->load().open == 2; }, 10s));
  {
    client third(srv.port(), "127.0.0.1", "127.0.0.2");
    auto t0 = clock_::now();
    ASSERT_TRUE(third.send(get("/reply")));
    expectTurnedAway(third);
    EXPECT_LT(since(t0), 10s);
  }
  // Stays open until the end of the test and so holds the third of the four places.
  client other(srv.port(), "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(other.send(get("/reply")));
  ASSERT_TRUE(other.read()) << "another address was refused with the first";

  SCOPED_TRACE("past the cap in all, every client is refused at once");
  held.push_back(std::make_unique<client>(srv.port()));
  ASSERT_TRUE(testutil::waitFor([&] { return srv.srv->load().open == 4; }, 10s));
  for (int i = 0; i < 2; ++i) {
    client late(srv.port());
    expectTurnedAway(late);
  }
  auto load = srv.srv->load();
  // One client past its address's share and two past the cap in all make three refusals.
  EXPECT_EQ(load.refused, 3u);
  EXPECT_EQ(load.episodes, 1u) << "refusals close together are one episode";
  // First the number of saturation lines of any wording, then the exact text: the line logged is
  // that of the first refusal, so it names the address and its share and not the cap in all.
  EXPECT_EQ(log.count("Serveur web saturé : "), 1);
  EXPECT_EQ(log.count("Serveur web saturé : 2 connexions ouvertes depuis 127.0.0.2 (limite 2 par poste) ; "
                      "les nouveaux clients sont refusés"), 1);

  SCOPED_TRACE("a place freed serves again");
  // Closes the loopback client that was added last. The server notices a little later, hence the
  // wait for the count before the next client comes.
  held.pop_back();
  ASSERT_TRUE(testutil::waitFor([&] { return srv.srv->load().open == 3; }, 10s));
  client again(srv.port());
  ASSERT_TRUE(again.send(get("/reply")));
  auto answer = again.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "hello");
}

TEST(server, keepsPlacesForThisComputersOwnClientsWhateverTheNetworkHolds) {
  logCapture log;
  auto limits = limitsOf(20s);
  limits.connections = 8;
  // As high as the cap in all, so the share per address cannot be what refuses a client here.
  limits.perPeer = 8;
  limits.loopbackReserve = 2;
  probe p;
  running srv(p, limits);

  SCOPED_TRACE("other computers together stop at the cap less the reserve");
  std::vector<std::unique_ptr<client>> held;
  // Six addresses with one connection each fill the network's part: 8 places less the 2 kept back.
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"})
    held.push_back(std::make_unique<client>(srv.port(), "127.0.0.1", from));
  ASSERT_TRUE(testutil::waitFor([&] { return srv.srv->load().open == 6; }, 10s));
  {
    // Two places are still free at this point, but they are kept for this computer, so the seventh
    // network client has to go.
    client more(srv.port(), "127.0.0.1", "127.0.0.8");
    expectTurnedAway(more);
  }
  EXPECT_EQ(log.count("Serveur web saturé : 6 connexions ouvertes depuis le réseau (limite 6, 2 places gardées "
                      "pour ce poste) ; les nouveaux clients sont refusés"), 1);

  SCOPED_TRACE("this computer's window is served in the kept places, up to the cap in all");
  client window(srv.port());
  ASSERT_TRUE(window.send(get("/reply")));
  ASSERT_TRUE(window.read()) << "the loopback client was refused while the network held its share";
  // With the window's connection still open this one takes the eighth and last place, and the next
  // client is refused even though it is local.
  client health(srv.port());
  ASSERT_TRUE(health.send(get("/reply")));
  ASSERT_TRUE(health.read());
  client late(srv.port());
  expectTurnedAway(late);
}

TEST(server, readsLargeHeadersOnlyWithinItsRoomForThem) {
  auto limits = limitsOf(20s);
  // Room for two large header buffers of the network.
  limits.largeHeaders = 2 * (bureau::web::headerLimit + 64 * 1024);
  probe p;
  running srv(p, limits);
  // The blank line that ends a header is left out, so a client that sends just this keeps its
  // large buffer in use for as long as the server waits.
  const std::string bigStart = "GET /reply HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(30 * 1024, 'a');

  SCOPED_TRACE("two slow clients of the network with large headers hold the room");
  std::vector<std::unique_ptr<client>> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    slow.push_back(std::make_unique<client>(srv.port(), "127.0.0.1", from));
    ASSERT_TRUE(slow.back()->send(bigStart));
  }
  // Equality means that both clients are counted and the room is exactly full. Without this wait
  // the third could come before the second has its share.
  ASSERT_TRUE(testutil::waitFor([&] { return srv.srv->load().largeHeaders == limits.largeHeaders; }, 10s));

  SCOPED_TRACE("a third gets 503; small headers and this computer's own are served");
  {
    client third(srv.port(), "127.0.0.1", "127.0.0.4");
    ASSERT_TRUE(third.send(bigStart + "\r\n\r\n"));
    auto answer = third.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 503);
  }
  // The first address was refused just above with a large header and is now served with a small
  // one; the second sends the large header that the network may not send at this moment.
  for (const char* from : {"127.0.0.4", "127.0.0.1"}) {
    client c(srv.port(), "127.0.0.1", from);
    const bool local = std::string_view(from) == "127.0.0.1";
    ASSERT_TRUE(c.send(local ? bigStart + "\r\n\r\n" : get("/reply")));
    auto answer = c.read();
    ASSERT_TRUE(answer) << from;
    EXPECT_EQ(answer->result_int(), 200) << from;
  }

  SCOPED_TRACE("a large request over, its room goes back and serves another");
  // Ends the long field and then the header block, so the request that was held open is now
  // complete.
  ASSERT_TRUE(slow[0]->send("\r\n\r\n"));
  auto done = slow[0]->read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result_int(), 200);
  // The room may be given back a little after the client has read its answer, so the test waits
  // for the count to fall.
  ASSERT_TRUE(testutil::waitFor([&] { return srv.srv->load().largeHeaders < limits.largeHeaders; }, 10s));
  client again(srv.port(), "127.0.0.1", "127.0.0.5");
  ASSERT_TRUE(again.send(bigStart + "\r\n\r\n"));
  auto answer = again.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
}

TEST(server, shedsClientsWhenTheProcessHasNoDescriptorLeft) {
  // The server runs in a child process whose descriptor limit is a few above what it holds, with
  // no cap of its own: the system's refusals are what it meets.
  testutil::tempDir dir;
  const std::string logPath = dir.path() + "/lanceur.log";
  // Carries the port from the child to the parent, and with it the news that the child is ready.
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ports[0]);
    bureau::logSetFile(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    probe p;
    asio::io_context io;
    auto acceptor = server::listen(io, false, 0);
    // Each way the child can fail in its preparation has an exit code of its own. It leaves with
    // _exit, so that the test framework's cleanup does not run a second time in the copied
    // process.
    if (!acceptor) ::_exit(2);
    auto srv = std::make_shared<server>(io, std::move(*acceptor), [&p](exchange& ex) { return testHandler(p, ex); });
    asio::co_spawn(srv->executor(), srv->serve(), asio::detached);
    std::thread loop([&io] { io.run(); });
    // The sanitizers check a type the first time they meet it, with a pipe: the paths that will
    // run without a descriptor to spare (a request, a client leaving, a refusal's log line) run
    // once now, while the process still has some.
    {
      client warm(srv->port());
      if (!warm.send(get("/reply")) || !warm.read()) ::_exit(6);
    }
    { client leaving(srv->port()); }
    boost::system::error_code full(EMFILE, boost::system::system_category());
    // Makes sure that this error is recognised as the process's own limit and not as that of the
    // whole system.
    if (full == boost::system::errc::too_many_files_open_in_system || full != asio::error::no_descriptors) ::_exit(5);
    bureau::logf("Serveur web : essai ({})", full.message());
    // Room for a few connections beyond what the process holds: the free numbers below the
    // highest one in use are taken first.
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    // Opens descriptors without closing them, until the number returned reaches the highest one in
    // use. The gaps below are then filled and cannot serve as spare room for connections.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < highest;) {
    }
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // The limit is one above the highest number allowed, so at most the seven numbers after the
    // highest remain for connections. Only the soft limit is lowered.
    lim.rlim_cur = static_cast<rlim_t>(highest + 8);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    std::uint16_t port = srv->port();
    // Written last, when the lowered limit is in force: the parent cannot connect before that.
    if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(4);
    loop.join();
    ::_exit(0);
  }
  ::close(ports[1]);
  std::uint16_t port = 0;
  // The parent has closed its own writing end. A child that exits early therefore makes this read
  // return 0 and fail the check, where it would otherwise wait without end.
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);
  // The child serves until it is killed. The destructor does that and collects it on each way out
  // of the test, a failed assertion included.
  struct reaper {
    pid_t pid;
    ~reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<client>(port));
    // Connecting works even for clients the server has no descriptor for, because the system
    // completes the connection in the listening queue before anyone accepts it.
    ASSERT_TRUE(clients.back()->connected);
  }
  // Taken clients wait for their header (20 s); shed ones are closed at once. (A client that
  // waits in vain closes its end.)
  int shed = 0;
  // Adds one for each connection that the server has closed. Twenty clients against at most seven
  // free numbers must leave some on either side, which the two checks below ask for.
  for (auto& c : clients) shed += c->closed(500ms);
  EXPECT_GT(shed, 0) << "no client met the limit: the test shows nothing";
  EXPECT_LT(shed, 20);
  // Closing the clients gives the child its descriptors back, once it has noticed that they left.
  clients.clear();

  bool served = testutil::waitFor([&] {
    client c(port);
    if (!c.send(get("/reply"))) return false;
    auto answer = c.read();
    return answer && answer->body() == "hello";
  }, 30s);
  EXPECT_TRUE(served) << "the server did not come back once descriptors were free";
  auto log = testutil::readText(logPath);
  auto first = log.find("Serveur web saturé : plus aucun descripteur de fichier libre (Too many open files, ");
  EXPECT_NE(first, std::string::npos) << log;
  // Looks for a second line after the first. Had the first search found nothing, npos + 1 wraps
  // round to 0 and the whole log is searched.
  EXPECT_EQ(log.find("Serveur web saturé", first + 1), std::string::npos) << "one episode, one line:\n" << log;
}

TEST(server, showsAnIPv4ClientOfTheDualStackSocketByItsIPv4Address) {
  probe p;
  running srv(p, 20s, true);
  if (!srv.v6) GTEST_SKIP() << "no IPv6 on this machine";
  // A dual-stack socket sees an IPv4 client as ::ffff:127.0.0.1. The handler must be given the
  // plain IPv4 form, and the client must still count as local.
  for (auto [host, seen] : {std::pair{"127.0.0.1", "/echo 127.0.0.1 local"}, std::pair{"::1", "/echo ::1 local"}}) {
    SCOPED_TRACE(host);
    client c(srv.port(), host);
    // Only the IPv6 row may be passed over; a failed IPv4 connection goes on and fails at the
    // send.
    if (!c.connected && std::string_view(host) == "::1") continue;  // no IPv6 loopback
    ASSERT_TRUE(c.send(get("/echo")));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), seen);
  }
}

}  // namespace

// The caps from the descriptor limit, worked out by hand from their rule: two descriptors per
// connection above a reserve of 256, between 16 and 10000 connections; a quarter (4 to 256) per
// network address; a quarter kept for this computer.
TEST(ServerLimits, CapsFromTheDescriptorLimit) {
  struct {
    std::uint64_t files;
    std::size_t connections, perPeer, loopback;
  } rows[] = {
      {0, 16, 4, 4},              // no room at all: the floor
      {256, 16, 4, 4},            // exactly the reserve
      {300, 22, 5, 5},            // (300 - 256) / 2
      {1024, 384, 96, 96},        // a desktop session's soft limit
      {20257, 10000, 256, 2500},  // (20257 - 256) / 2 = 10000, the ceiling
      {20259, 10000, 256, 2500},  // past it
      {524288, 10000, 256, 2500}, // a usual hard limit
  };
  // Traced for 1024 files: (1024 - 256) / 2 = 384 connections, a quarter of which is 96. Divisions
  // round down, so 300 files give 22 connections and a share of 5. At 10000 connections a quarter
  // is 2500, which the share per address cuts to 256 and the reserve keeps. Below 256 files the
  // unsigned subtraction must not wrap round, and the floor of 16 applies.
  for (const auto& r : rows) {
    const auto caps = bureau::web::limitsFor(r.files);
    EXPECT_EQ(caps.connections, r.connections) << r.files;
    EXPECT_EQ(caps.perPeer, r.perPeer) << r.files;
    EXPECT_EQ(caps.loopbackReserve, r.loopback) << r.files;
  }
}

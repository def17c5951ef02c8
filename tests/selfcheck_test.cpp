// The self-check's application check against misbehaving home pages: a peer of our own on the
// web port that answers badly. Each fetch is held to a short limit here; every case must end
// within it with a readable line, and what is read of a body stays bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/config.hpp"
#include "core/launcher.hpp"
#include "diag/fetch.hpp"
#include "diag/selfcheck.hpp"
#include "secrets/envfile.hpp"
#include "startup/startup.hpp"
#include "support/testutil.hpp"

using namespace bureau;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

namespace asio = boost::asio;

// Sends all of `data`; false once the client has gone.
bool sendAll(int fd, std::string_view data) {
  // One `send` may take only part of the data, so the view shrinks by what was accepted until
  // nothing is left. Empty data returns true without touching the socket.
  while (!data.empty()) {
    // Without `MSG_NOSIGNAL`, writing to a client that has closed would raise SIGPIPE and end the
    // whole test process; with it the call returns an error.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits up to `ms` for the client to close; true when it has.
bool clientGone(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout counts as a client still connected.
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  // A closed connection is readable too and yields 0 bytes. If the client sent something instead,
  // one byte is consumed and the answer is false.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// A server on 127.0.0.1 that reads each request's header block and answers with `answer`, one
// connection at a time, until it dies.
class badPeer {
public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns,
  // and `port` and `fd_` are final before `serve` runs.
  explicit badPeer(std::function<void(int)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one; it is read back from the socket
    // below.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~badPeer() {
    // The order matters: the loop sees the flag, the thread ends, and only then is the socket it
    // polls closed. The join also waits for an answer in progress, so an answer must end soon
    // after its client leaves.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port = 0;

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes every 50 ms to look at `stop_`; a blocking accept would keep the destructor waiting
      // for a client that never comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // Headers may arrive in several pieces, hence the search over all that was gathered. A
      // client that leaves early ends the loop, and the answer is still called.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The connection is closed when this returns, which is how an answer ends a body that has no
      // declared length.
      answer_(c);
      ::close(c);
    }
  }

  std::function<void(int)> answer_;
  int fd_ = -1;
  // Written by the destructor's thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The expected lines depend on this value: `en 2s` quotes it, and `[2-9][0-9]{3} ms` wants at
// least 2000 ms. Change them together.
constexpr auto limit = 2s;

class BadHomePage : public ::testing::Test {
protected:
  // The guard keeps `io.run()` from returning while there is nothing to do, so the two threads are
  // still there when a check is spawned.
  BadHomePage() : cfg(loadConfig(dir.path())), work(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~BadHomePage() override {
    // The threads must be joined before any member goes: destroying a running `std::thread` ends
    // the process, and `io` is in use until they return.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // The checks against a launcher record whose web port is the peer's.
  checkOutcome checkAgainst(const badPeer& peer) {
    cfg.portWeb = static_cast<tcpPort>(peer.port);
    launcher l(cfg, io, std::string(48, '7'));
    equip(l);
    // Blocks this thread while the fixture's threads run the check. `l` is local, so the coroutine
    // has to finish before this function returns.
    return asio::co_spawn(io, checkChain(l, selfCheckTimings{limit}), asio::use_future).get();
  }

  tempDir dir;
  config cfg;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

// Larger than the 4194304 bytes the check reads, so the row using it must be cut short.
const std::string fiveMiB(5 * 1024 * 1024, 'a');

}  // namespace

TEST_F(BadHomePage, EndsWithinItsLimitWithAReadableLine) {
  // Has no closing blank line: each row adds its own framing first.
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
  struct row {
    const char* what;
    std::function<void(int)> answer;
    std::string line;  // the application line, as a regular expression after the address
  };
  // The two slow rows end with a status and a byte count because the header arrived in time; the
  // silent peer has nothing to show but the limit. Bodies over the bound stop at 4194304 bytes, of
  // which the line quotes 400 characters.
  const row rows[] = {
      {"no answer at all",
       [](int fd) { clientGone(fd, 10'000); },
       " : pas de réponse complète en 2s"},
      {"a chunked body that never ends",
       [&](int fd) {
         // One chunk of 6 bytes, `<html>`, and never the final empty chunk; the connection then
         // stays open, so only the limit can end the fetch.
         if (sendAll(fd, header + "Transfer-Encoding: chunked\r\n\r\n6\r\n<html>\r\n")) clientGone(fd, 10'000);
       },
       " → 200, 6 octets, [2-9][0-9]{3} ms — début de la réponse : <html>"},
      {"byte by byte, slowly",
       [&](int fd) {
         // Over 1000 bytes at 10 ms each would take more than 10 s, although data never stops
         // arriving. The limit must therefore cover the whole fetch and not the pause between two
         // reads.
         for (char ch : header + "Connection: close\r\n\r\n" + std::string(1000, 'x'))
           if (!sendAll(fd, std::string_view(&ch, 1)) || clientGone(fd, 10)) return;
       },
       " → 200, [0-9]+ octets, [2-9][0-9]{3} ms — début de la réponse : x+"},
      {"a header of 1 MiB",
       [&](int fd) { sendAll(fd, header + "X-Gros: " + std::string(1 << 20, 'h') + "\r\n\r\n<html></html>"); },
       " : en-têtes de la réponse trop longs \\(plus de 64 Kio\\)"},
      {"a redirect that does not parse",
       [](int fd) { sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: http://[::1\r\nContent-Length: 0\r\n\r\n"); },
       " : adresse de redirection illisible \\(http://\\[::1\\)"},
      {"5 MiB in chunks, without end",
       [&](int fd) {
         if (!sendAll(fd, header + "Transfer-Encoding: chunked\r\n\r\n")) return;
         // `10000` is hexadecimal for 65536, so 64 chunks reach the bound of 4194304 bytes. The
         // loop ends only when the client closes.
         while (sendAll(fd, "10000\r\n" + std::string(65536, 'a') + "\r\n")) {
         }
       },
       " → 200, 4194304 octets, [0-9]+ ms — début de la réponse : a{400}…"},
      {"5 MiB until the connection closes",
       [&](int fd) { sendAll(fd, header + "Connection: close\r\n\r\n" + fiveMiB); },
       " → 200, 4194304 octets, [0-9]+ ms — début de la réponse : a{400}…"},
  };
  for (const auto& r : rows) {
    badPeer peer(r.answer);
    auto started = std::chrono::steady_clock::now();
    checkOutcome o = checkAgainst(peer);
    auto took = std::chrono::steady_clock::now() - started;
    // Stops the test here if lines are missing, since `lines[3]` is read just below.
    ASSERT_EQ(o.lines.size(), 5u) << r.what;  // database, secrets, workers, application, disk
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/";
    EXPECT_THAT(o.lines[3], MatchesRegex(literal("ÉCHEC application : " + url) + r.line)) << r.what;
    // A status of 200 does not make the check pass when the page is incomplete or cut.
    EXPECT_FALSE(o.ok) << r.what;
    // The 5 s on top leave room for the other four checks and for a slow machine.
    EXPECT_LT(took, limit + 5s) << r.what;
  }
}

TEST(CheckClient, RedirectPolicy) {
  // Every answer redirects: to the next path on 127.0.0.1, or elsewhere once past `/7`.
  std::atomic<int> n{0};
  badPeer peer([&](int fd) {
    // Answer k points to `/k`: the request for `/` leads to `/1`, and the eighth answer names
    // `/8`, which is refused and never requested.
    int k = ++n;
    sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /" + std::to_string(k) + "\r\nContent-Length: 0\r\n\r\n");
  });
  asio::io_context io;
  checkClient client(limit);
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port);
  auto got = asio::co_spawn(io, client.get(base + "/", pageLimit, false), asio::use_future);
  // Runs the coroutine on this thread and returns once it is done, so `get()` finds its result
  // ready.
  io.run();
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), base + "/8 : trop de redirections");
  EXPECT_EQ(n.load(), 8) << "8 requests: the first and 7 redirects";
  // The chain lists the redirect targets, the refused one included, and not the address first
  // asked for.
  ASSERT_EQ(client.chain().size(), 8u);
  EXPECT_EQ(client.chain().front(), base + "/1");

  // Another host, even on this computer, is refused before any request is made to it.
  for (std::string host : {"localhost", "[::1]", "127.0.0.2"}) {
    badPeer elsewhere([&](int fd) {
      sendAll(fd, "HTTP/1.1 301 Moved\r\nLocation: http://" + host + ":1/x#y\r\nContent-Length: 0\r\n\r\n");
    });
    // A context whose `run()` has returned is stopped, so each host gets a new one.
    asio::io_context io2;
    checkClient c2(limit);
    auto f = asio::co_spawn(io2, c2.get("http://127.0.0.1:" + std::to_string(elsewhere.port) + "/", pageLimit, false),
                            asio::use_future);
    io2.run();
    auto e = f.get();
    ASSERT_FALSE(e) << host;
    // The fragment `#y` sent by the peer is dropped from the address shown.
    const std::string target = "http://" + host + ":1/x";
    EXPECT_EQ(e.error().text(), target + " : redirection vers une autre adresse (" + target +
                                    ") : vérifiez APP_BASE_URL dans app\\.env")
        << host;
  }
}

TEST(SelfCheckText, DatabaseRefusalKeepsTheLast300Bytes) {
  const std::string out = "ERROR 1045 (28000): Access denied for user 'vendix'@'localhost' " + std::string(400, 'x');
  std::string got = dbRefusal(out + "\n", "  exit status 1  ");
  // The output, a space and the status are joined, cut to 300 bytes, then trimmed. The status with
  // its blanks takes 17 bytes, the space and the line feed 2, which leaves 281 for the `x`.
  // Trimming before the cut would have kept 283.
  EXPECT_EQ(got, std::string(281, 'x') + "\n   exit status 1") << "the last 300 bytes, trimmed";
  // Only the ends are trimmed: the blank after 1045 and the joining space both remain.
  EXPECT_EQ(dbRefusal(" ERROR 1045 ", "exit status 1"), "ERROR 1045  exit status 1");
  EXPECT_EQ(tail("abc", 5), "abc");
  EXPECT_EQ(tail("abcdef", 2), "ef");
}

TEST(SelfCheckSecrets, EveryFormAnEnvReaderLoadsIsCountedThenRemoved) {
  // The self-check counts a secret with a value; the rewrite removes its line whatever the value;
  // every other line keeps its bytes.
  struct row {
    const char* what;
    std::string before;
    std::string leaked;  // the self-check's list before the rewrite; empty: none
    std::string after;   // app/.env after the rewrite; `same`: untouched
  };
  // A marker for rows where nothing is removed; no row expects a file holding just this text.
  const std::string same = "=";
  // The names are listed in the check's own order, not the file's: the first row has DB_PASSWORD
  // second and reports it last. There the kept line also comes back with a bare line feed in place
  // of CRLF, while the second row, where nothing is removed, keeps its CRLF.
  const row rows[] = {
      {"plain, export, blanks, quotes",
       "APP_ENV=production\r\nexport APP_KEY=base64:k\r\nDB_PASSWORD = pw\r\n  export\tDB_USERNAME =  'vendix'\r\n"
       "\"DB_HOST\"=127.0.0.1\r\n'DB_PORT' = 3307\r\nexport \"DB_DATABASE\"=\"vendix\"\r\n",
       "APP_KEY, DB_HOST, DB_PORT, DB_DATABASE, DB_USERNAME, DB_PASSWORD", "APP_ENV=production\n"},
      {"comments, other names and look-alikes stay byte for byte",
       "# export APP_KEY=k\n#DB_PASSWORD=p\ndb_password=p\nexportDB_PASSWORD=p\nexport=1\nexport APP_KEYS=k\n"
       "\"DB_PASSWORD=p\n'DB_PASSWORD\"=p\nDB_PASSWORD\nexport DB_PASSWORD\nX = \" DB_PASSWORD=p\"\r\n",
       "", same},
      {"empty values count as no secret, their lines still go",
       "export DB_PASSWORD=\nDB_PASSWORD=\"\"\n  APP_ENV = x \t\n", "", "  APP_ENV = x \t\n"},
      {"another name behind export stays, no final line feed",
       "export  Z='a b' \nexport APP_KEY=k", "APP_KEY", "export  Z='a b' "},
      {"a value behind export is counted", "export DB_PORT=1\n# fin\n", "DB_PORT", "# fin\n"},
  };
  tempDir dir;
  config cfg = loadConfig(dir.path());
  cfg.portWeb = static_cast<tcpPort>(freePort());  // nothing answers: the application check fails at once
  asio::io_context io;
  launcher l(cfg, io, std::string(48, '7'));
  equip(l);
  auto secretsLine = [&] {
    auto got = asio::co_spawn(io, checkChain(l, selfCheckTimings{limit}), asio::use_future);
    // Each run leaves the context stopped, so without `restart` the second call would return at
    // once and `get()` would wait forever.
    io.restart();
    io.run();
    checkOutcome o = got.get();
    // Only the second line matters here; the application check fails in every row and is not
    // looked at.
    return o.lines.size() > 1 ? o.lines[1] : "<no secrets line>";
  };
  const std::string clean = "OK    secrets : clé et accès à la base chiffrés dans donnees\\secret\\bd.dat (aucun dans app\\.env)";
  const std::string env = cfg.app + "/.env";
  for (const auto& r : rows) {
    writeText(env, r.before);
    EXPECT_EQ(secretsLine(), r.leaked.empty() ? clean : "ÉCHEC secrets : encore présents dans app\\.env (" + r.leaked + ")")
        << r.what;
    ASSERT_TRUE(ensureEnv(cfg)) << r.what;
    EXPECT_EQ(readText(env), r.after == same ? r.before : r.after) << r.what;
    // The same launcher is asked again, so the check must read the file anew and not remember its
    // first result.
    EXPECT_EQ(secretsLine(), clean) << r.what << ", after the rewrite";
  }
}

// The pieces that tie the shop's tills together: the main till's address, the one-time code and
// its proofs, the lists of paired keys, and TLS 1.3 between two real contexts on loopback, where
// a key that is not pinned is refused at the handshake.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "support/testutil.hpp"
#include "tills/address.hpp"
#include "tills/keys.hpp"
#include "tills/pairing.hpp"
#include "tills/tls.hpp"
#include "tills/wire.hpp"

using namespace bureau::tills;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(Tills, MainAddressReadsAddressAndPort) {
  struct row {
    std::string text;
    std::optional<std::string> host;  // none: refused
    int web = 8740;
  };
  const std::vector<row> rows = {
      {"192.168.1.10", "192.168.1.10"},
      {"192.168.1.10:9000", "192.168.1.10", 9000},
      {"caisse-1", "caisse-1"},
      {"fd00::1", "fd00::1"},
      {"[fd00::1]:8800", "fd00::1", 8800},
      {"[fd00::1]", "fd00::1"},
      {"", std::nullopt},
      {"192.168.1.10:", std::nullopt},
      {"192.168.1.10:80", std::nullopt},      // below 1024
      {"192.168.1.10:65535", std::nullopt},   // no room for the tills' port after it
      {"192.168.1.10:+9000", std::nullopt},
      {"[fd00::1]x", std::nullopt},
      {"caisse 1", std::nullopt},
      {"http://caisse", std::nullopt},
  };
  for (const auto& r : rows) {
    auto a = parseMainAddress(r.text);
    if (!r.host) {
      EXPECT_FALSE(a) << r.text << " accepté";
      continue;
    }
    ASSERT_TRUE(a) << r.text << " : " << a.error().text();
    EXPECT_EQ(a->host, *r.host) << r.text;
    EXPECT_EQ(a->web, r.web) << r.text;
    EXPECT_EQ(a->tls(), r.web + 1) << r.text;
  }
}

TEST(Tills, ProofsBindTheCodeTheRoleAndBothKeys) {
  const std::string code = newPairingCode();
  ASSERT_EQ(code.size(), 14u) << code;
  EXPECT_EQ(normaliseCode(code).size(), 12u);
  // Typed in lower case, without dashes, with blanks: the same code.
  std::string typed;
  for (char ch : normaliseCode(code)) typed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  typed.insert(4, " ");
  const std::string s(64, 'a'), m(64, 'b'), other(64, 'c');
  const std::string proof = pairingProof(code, role::secondaire, s, m);
  EXPECT_EQ(pairingProof(typed + "\n", role::secondaire, s, m), proof);
  // Anything else changes it: a machine in the middle shows each side a key of its own.
  EXPECT_NE(pairingProof(code, role::principale, s, m), proof);
  EXPECT_NE(pairingProof(code, role::secondaire, other, m), proof);
  EXPECT_NE(pairingProof(code, role::secondaire, s, other), proof);
  EXPECT_NE(pairingProof(newPairingCode(), role::secondaire, s, m), proof);
  EXPECT_NE(newPairingCode(), code);
}

TEST(Tills, APairingCodeServesOnceWithinItsLifeAndFewAttempts) {
  const std::string s(64, 'a'), m(64, 'b');
  const auto t0 = std::chrono::steady_clock::now();
  pairingWindow w;
  EXPECT_FALSE(w.isOpen(t0)) << "aucun code ouvert au départ";
  EXPECT_FALSE(w.check(std::string(64, '0'), s, m, t0));

  // A good proof pairs once; the same proof again pairs nothing.
  std::string code = w.open(5min, t0);
  EXPECT_TRUE(w.isOpen(t0));
  EXPECT_TRUE(w.check(pairingProof(code, role::secondaire, s, m), s, m, t0));
  EXPECT_FALSE(w.isOpen(t0));
  EXPECT_FALSE(w.check(pairingProof(code, role::secondaire, s, m), s, m, t0)) << "code servi deux fois";

  // Past its life, nothing.
  code = w.open(5min, t0);
  EXPECT_FALSE(w.check(pairingProof(code, role::secondaire, s, m), s, m, t0 + 5min));

  // Wrong proofs take the attempts; after the last one the right proof is too late.
  code = w.open(5min, t0);
  for (int i = 0; i < pairingWindow::attempts; ++i) EXPECT_FALSE(w.check(std::string(64, 'f'), s, m, t0));
  EXPECT_FALSE(w.isOpen(t0));
  EXPECT_FALSE(w.check(pairingProof(code, role::secondaire, s, m), s, m, t0));

  // A new code voids the old one; a proof made for other keys is refused.
  const std::string old = w.open(5min, t0);
  code = w.open(5min, t0);
  EXPECT_FALSE(w.check(pairingProof(old, role::secondaire, s, m), s, m, t0));
  EXPECT_FALSE(w.check(pairingProof(code, role::secondaire, std::string(64, 'c'), m), s, m, t0));
  EXPECT_TRUE(w.check(pairingProof(code, role::secondaire, s, m), s, m, t0));
}

TEST(Tills, PairingLinesReadBackAndRefuseWhatIsNotThem) {
  const std::string proof(64, 'e');
  auto r = readPairRequest(pairRequestLine({"caisse 2/é", proof}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "caisse-2---");
  EXPECT_EQ(r->proof, proof);
  for (std::string_view bad : {"APPAIRER caisse\n", "APPAIRER caisse 1234\n", "GET / HTTP/1.1\r\n",
                               "APPAIRER ca\tisse eeee\n"})
    EXPECT_FALSE(readPairRequest(bad)) << bad;
  auto ok = readPairAnswer("OK caisse-2 " + proof + "\r\n");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->accepted);
  EXPECT_EQ(ok->name, "caisse-2");
  auto no = readPairAnswer("REFUS code faux\n");
  ASSERT_TRUE(no);
  EXPECT_FALSE(no->accepted);
  EXPECT_EQ(no->why, "code faux");
  EXPECT_FALSE(readPairAnswer("OK caisse-2 zz\n"));
}

TEST(Tills, IdentityAndListsAreKeptPrivateAndReadBack) {
  testutil::tempDir dir;
  const std::string file = dir / "caisse.pem";
  auto first = loadOrMakeIdentity(file);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(testutil::fileMode(file), 0600);
  EXPECT_EQ(first->key.size(), 64u);
  auto again = loadOrMakeIdentity(file);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->key, first->key) << "la clé doit survivre au redémarrage";
  EXPECT_NE(loadOrMakeIdentity(dir / "autre.pem")->key, first->key);
  testutil::writeText(dir / "abime.pem", "-----BEGIN PRIVATE KEY-----\nabc\n");
  EXPECT_FALSE(loadOrMakeIdentity(dir / "abime.pem"));

  const std::string list = dir / "caisses.txt";
  EXPECT_TRUE(readTills(list)->empty()) << "pas de fichier : aucune caisse";
  std::vector<pairedTill> tills = {{"caisse-2", std::string(64, 'a'), "10.0.0.2", 1700000000},
                                   {"caisse-3", std::string(64, 'b'), "fd00::3\tx", 0}};
  ASSERT_TRUE(writeTills(list, tills));
  EXPECT_EQ(testutil::fileMode(list), 0600);
  testutil::writeText(list, testutil::readText(list) + "abîmée\n\tx\ty\tz\n");
  auto back = readTills(list);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].address, "10.0.0.2");
  EXPECT_EQ((*back)[0].lastContact, 1700000000);
  EXPECT_EQ((*back)[1].address, "fd00::3x");
}

namespace {

// One TLS handshake between a server and a client on loopback, then one line from the client to
// the server: what the server read (empty when the connection failed) and whether the client's
// handshake went through.
struct handshakeOutcome {
  std::string serverGot;
  bool clientHandshake = false;
  std::string clientSawKey;
};

handshakeOutcome meet(const identity& server, keyCheck serverAccepts, const identity& client, keyCheck clientAccepts) {
  asio::io_context io;
  auto sside = tlsContext(true, server, std::move(serverAccepts));
  auto cside = tlsContext(false, client, std::move(clientAccepts));
  EXPECT_TRUE(sside && cside);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  handshakeOutcome out;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    tlsStream s(std::move(sock), (*sside)->ctx);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, tuple);
    if (hec) co_return;
    std::string got;
    co_await asio::async_read(s, asio::dynamic_buffer(got, 64), tuple);
    out.serverGot = got;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket sock(io);
    auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), tuple);
    if (cec) co_return;
    tlsStream s(std::move(sock), (*cside)->ctx);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::client, tuple);
    if (hec) co_return;
    out.clientHandshake = true;
    out.clientSawKey = peerKey(s);
    co_await asio::async_write(s, asio::buffer(std::string_view("vente\n")), tuple);
    co_await s.async_shutdown(tuple);
  }, asio::detached);
  io.run_for(10s);
  return out;
}

}  // namespace

TEST(Tills, TlsLetsThroughPinnedKeysOnlyBothWays) {
  testutil::tempDir dir;
  auto main = *loadOrMakeIdentity(dir / "principale.pem");
  auto till = *loadOrMakeIdentity(dir / "caisse.pem");
  auto forged = *loadOrMakeIdentity(dir / "faussaire.pem");
  auto only = [](std::string key) { return [key](const std::string& k) { return k == key; }; };

  auto ok = meet(main, only(till.key), till, only(main.key));
  EXPECT_EQ(ok.serverGot, "vente\n");
  EXPECT_EQ(ok.clientSawKey, main.key);

  // A till whose key the main till does not know: nothing reaches the main till.
  auto stranger = meet(main, only(till.key), forged, only(main.key));
  EXPECT_EQ(stranger.serverGot, "");
  // A main till that shows another key: the till stops at the handshake and sends nothing.
  auto fakeMain = meet(forged, only(till.key), till, only(main.key));
  EXPECT_FALSE(fakeMain.clientHandshake);
  EXPECT_EQ(fakeMain.serverGot, "");
}

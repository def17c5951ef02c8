// The shop's tills on a network of their own: namespaces made and removed by the test, each a
// computer on one switch (a bridge in a namespace of its own): the main till, two secondary tills
// that pair with it, and a stranger. The secondaries' sales are recorded by the main till and
// acknowledged; what crosses the switch, read from a raw socket on it, holds no sale text; the
// stranger is turned away from plain HTTP once a till is paired, and its key, or a forged one
// beside a till's real pin, at the TLS handshake; while it floods the tills' port from 30
// addresses, the paired till still sells; a wrong
// or reused code pairs nothing; a removed till is refused; a restart of the main till is ridden
// out; RESEAU_OUVERT=1 opens plain HTTP again. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "support/testutil.hpp"
#include "test_paths.hpp"
#include "tills/keys.hpp"
#include "tills/tls.hpp"

using namespace testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string ipProgram() { return fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip"; }

// A switch and computers on it, 10.241.0.<n>/24; removed with all they hold at the end.
struct shopNetwork {
  std::string tag = std::to_string(::getpid());
  std::string sw = "bt-sw-" + tag;
  std::vector<std::string> hosts;
  std::string why;
  bool made = false;

  explicit shopNetwork(int computers) {
    if (::geteuid() != 0) {
      why = "seul root peut créer des espaces de noms réseau";
      return;
    }
    if (!sh("ip netns add " + sw)) {
      why = "ip netns add a échoué (pas de droit sur les espaces de noms réseau ici)";
      return;
    }
    made = true;
    std::vector<std::string> steps = {
        fmt::format("ip -n {} link add br0 type bridge", sw),
        fmt::format("ip -n {} link set br0 up", sw),
    };
    for (int i = 1; i <= computers; ++i) {
      const std::string h = fmt::format("bt-h{}-{}", i, tag);
      hosts.push_back(h);
      steps.push_back("ip netns add " + h);
      steps.push_back(fmt::format("ip link add eth0 netns {} type veth peer name p{} netns {}", h, i, sw));
      steps.push_back(fmt::format("ip -n {} link set p{} master br0", sw, i));
      steps.push_back(fmt::format("ip -n {} link set p{} up", sw, i));
      steps.push_back(fmt::format("ip -n {} link set lo up", h));
      steps.push_back(fmt::format("ip -n {} addr add {}/24 dev eth0", h, address(i)));
      steps.push_back(fmt::format("ip -n {} link set eth0 up", h));
    }
    for (const auto& s : steps)
      if (!sh(s)) {
        why = "réseau non construit : " + s;
        return;
      }
  }
  ~shopNetwork() {
    if (!made) return;
    for (const auto& h : hosts) sh("ip netns del " + h);
    sh("ip netns del " + sw);
  }
  static std::string address(int i) { return fmt::format("10.241.0.{}", i); }
  bool ready() const { return made && why.empty(); }
};

bool enter(const std::string& name) {
  const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// Runs `f` on a thread of its own inside the namespace `ns`.
template <class F>
auto inside(const std::string& ns, F f) {
  decltype(f()) out{};
  std::thread t([&] {
    if (enter(ns)) out = f();
  });
  t.join();
  return out;
}

// Every frame that crosses the switch, while it lives.
struct capture {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string bytes;
  std::atomic<long> frames{0};
  std::thread t;
  explicit capture(const std::string& sw) {
    t = std::thread([this, sw] {
      if (!enter(sw)) return;
      const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      if (fd < 0) return;
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_ALL);
      // The main till's port of the switch: whatever reaches it or leaves it crosses here.
      at.sll_ifindex = static_cast<int>(::if_nametoindex("p1"));
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[65536];
      while (!stop) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        ++frames;
        std::lock_guard lock(mu);
        if (bytes.size() < (64u << 20)) bytes.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  std::string seen() {
    std::lock_guard lock(mu);
    return bytes;
  }
  ~capture() {
    stop = true;
    t.join();
  }
};

// A till's folder: the launcher's settings and nothing else (a secondary till needs no more).
struct tillFolder {
  tempDir dir;
  explicit tillFolder(const std::string& ini) { writeText(dir / "pos-tavelo.ini", ini); }
  std::string root() const { return dir.path(); }
  std::string log() const { return fileExists(dir / "donnees/journaux/lanceur.log") ? readText(dir / "donnees/journaux/lanceur.log") : ""; }
};

std::unique_ptr<process> launcherIn(const std::string& ns, const std::string& root, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{ipProgram(), "netns", "exec", ns, kLanceur, "--dossier=" + root};
  for (auto& a : args) argv.push_back(std::move(a));
  return std::make_unique<process>(argv);
}

// --appairer in `ns`, the code written to its standard input (never on a command line).
struct pairing {
  int status = -1;
  std::string out;
};
pairing pairIn(const std::string& ns, const std::string& root, const std::string& code) {
  tempDir d;
  const std::string outFile = d / "sortie.txt";
  const std::string cmd = fmt::format("{} netns exec {} {} --dossier={} --appairer >{} 2>&1", ipProgram(), ns, kLanceur,
                                      root, outFile);
  FILE* p = ::popen(cmd.c_str(), "w");
  if (p == nullptr) return {};
  std::fputs((code + "\n").c_str(), p);
  const int raw = ::pclose(p);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readText(outFile)};
}

std::string lastLine(const std::string& text) {
  auto lines = splitLines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines.empty() ? std::string() : lines.back();
}

// The name between « and » of --appairer's last line.
std::string pairedName(const std::string& out) {
  const auto a = out.find("« "), b = out.find(" »");
  return a == std::string::npos || b == std::string::npos ? std::string() : out.substr(a + 3, b - a - 3);
}

// One request to `host`:`port` from the calling thread's namespace, on a new connection: the
// raw answer, empty when none came.
std::string exchangeWith(const std::string& host, int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

int statusOf(const std::string& raw) { return raw.starts_with("HTTP/1.") && raw.size() > 12 ? std::atoi(raw.c_str() + 9) : 0; }

int sale(const std::string& ns, int port, const std::string& article) {
  return inside(ns, [&] {
    return http(port, "POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                "article=" + article + "&montant=42%2C00", 15s)
        .status;
  });
}

std::string pageOf(const std::string& ns, int port) {
  return inside(ns, [&] { return http(port, "GET", "/", {}, "", 15s).body; });
}

// A TLS handshake with the tills' port under a key of our own: whether any byte of the shop's
// answer came back after it (a refused key gets none).
bool strangerGetsAnswer(const std::string& host, int port, const bureau::tills::identity& id) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto side = bureau::tills::tlsContext(false, id, [](const std::string&) { return true; });
  if (!side) return false;
  bool answered = false;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket sock(io);
    auto [cec] = co_await sock.async_connect({asio::ip::make_address(host), static_cast<unsigned short>(port)}, tuple);
    if (cec) co_return;
    bureau::tills::tlsStream s(std::move(sock), (*side)->ctx);
    auto [hec] = co_await s.async_handshake(bureau::tills::ssl::stream_base::client, tuple);
    if (hec) co_return;
    constexpr std::string_view ask = "GET /__bureau/sante HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(ask), tuple);
    char buf[64];
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    answered = !rec && n > 0;
  }, asio::detached);
  io.run_for(15s);
  return answered;
}

}  // namespace

TEST(LanTills, PairedTillsSellThroughTheMainTillAndNoStrangerGetsIn) {
  shopNetwork net(4);
  if (!net.ready()) GTEST_SKIP() << "réseau de test impossible : " << net.why;
  const std::string mainNs = net.hosts[0], sec1Ns = net.hosts[1], sec2Ns = net.hosts[2], strangerNs = net.hosts[3];
  const std::string mainIp = shopNetwork::address(1);
  constexpr int web = 8740, tls = 8741;
  const std::string health = fmt::format("GET /__bureau/sante HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", mainIp);

  // The main till: the demo shop in network mode.
  tempDir mainDir;
  ASSERT_TRUE(sh(fmt::format("{}/scripts/layout --app={}/examples/app --lanceur={} {}", kSourceDir, kSourceDir, kLanceur,
                             mainDir.path())));
  writeText(mainDir / "pos-tavelo.ini", "RESEAU=1\nSERVEURS_PHP=2\n");
  const std::string mainLog = mainDir / "donnees/journaux/lanceur.log";
  auto mainLogText = [&] { return fileExists(mainLog) ? readText(mainLog) : std::string(); };
  auto startMain = [&] {
    const int before = count(mainLogText(), "Prêt : ");
    auto p = launcherIn(mainNs, mainDir.path(), {"--sans-fenetre"});
    EXPECT_TRUE(waitFor([&] { return count(mainLogText(), "Prêt : ") > before || !p->running(); }, 180s)) << p->err();
    return p;
  };
  auto main = startMain();
  ASSERT_TRUE(main->running()) << main->err();

  // Before any pairing, plain HTTP from the network still serves (a browser of the shop).
  EXPECT_EQ(statusOf(inside(strangerNs, [&] { return exchangeWith(mainIp, web, health); })), 200);

  // Two secondary tills, started before they are paired: their window says so.
  const std::string secondaryIni = fmt::format("CAISSE_PRINCIPALE={}\n", mainIp);
  tillFolder sec1(secondaryIni), sec2(secondaryIni);
  auto till1 = launcherIn(sec1Ns, sec1.root(), {"--sans-fenetre"});
  auto till2 = launcherIn(sec2Ns, sec2.root(), {"--sans-fenetre"});
  ASSERT_TRUE(waitFor([&] { return count(sec1.log(), "Prêt : ") > 0 && count(sec2.log(), "Prêt : ") > 0; }, 60s))
      << till1->err() << till2->err();
  EXPECT_NE(pageOf(sec1Ns, web).find("pas appairée"), std::string::npos);

  // A code from the main till pairs one till, once; a wrong code pairs nothing.
  auto newCode = [&] {
    auto p = launcherIn(mainNs, mainDir.path(), {"--nouvelle-caisse"});
    EXPECT_EQ(p->wait(30s), 0) << p->err();
    return lastLine(p->out());
  };
  const std::string code1 = newCode();
  ASSERT_EQ(code1.size(), 14u) << code1;
  EXPECT_EQ(count(mainLogText(), code1), 0) << "le code ne va pas au journal";
  auto wrong = pairIn(sec2Ns, sec2.root(), "AAAA-BBBB-CCCC");
  EXPECT_EQ(wrong.status, 1) << wrong.out;
  auto p1 = pairIn(sec1Ns, sec1.root(), code1);
  ASSERT_EQ(p1.status, 0) << p1.out;
  auto reused = pairIn(sec2Ns, sec2.root(), code1);
  EXPECT_EQ(reused.status, 1) << "un code sert une fois : " << reused.out;
  auto p2 = pairIn(sec2Ns, sec2.root(), newCode());
  ASSERT_EQ(p2.status, 0) << p2.out;
  const std::string name2 = pairedName(p2.out);
  ASSERT_FALSE(name2.empty()) << p2.out;
  EXPECT_NE(pairedName(p1.out), name2) << "deux caisses, deux noms";
  EXPECT_EQ(fileMode(sec1.dir / "donnees/secret/principale.txt"), 0600);
  EXPECT_EQ(fileMode(mainDir / "donnees/secret/caisses.txt"), 0600);

  // Once a till is paired, the network's plain HTTP is closed to strangers.
  EXPECT_EQ(statusOf(inside(strangerNs, [&] { return exchangeWith(mainIp, web, health); })), 403);

  // Sales from both tills, while the switch is read: recorded, acknowledged, and never in clear.
  auto anySale = [&](const std::string& ns) { return sale(ns, web, "ESSAI") == 303; };
  ASSERT_TRUE(waitFor([&] { return anySale(sec1Ns) && anySale(sec2Ns); }, 60s)) << sec1.log() << sec2.log();
  std::vector<std::string> sold;
  {
    capture wire(net.sw);
    for (int i = 0; i < 5; ++i)
      for (const auto& [ns, who] : {std::pair{sec1Ns, "UN"}, std::pair{sec2Ns, "DEUX"}}) {
        const std::string article = fmt::format("VENTE-CONFIDENTIELLE-{}-{}", who, i);
        EXPECT_EQ(sale(ns, web, article), 303) << article;
        sold.push_back(article);
      }
    std::this_thread::sleep_for(200ms);
    const std::string seen = wire.seen();
    EXPECT_GT(wire.frames.load(), 20) << "la capture n'a rien vu passer";
    EXPECT_EQ(seen.find("VENTE-CONFIDENTIELLE"), std::string::npos) << "une vente a traversé le réseau en clair";
    EXPECT_EQ(seen.find("montant="), std::string::npos);
    std::printf("capture : %ld trames, %zu octets, aucun texte de vente\n", wire.frames.load(), seen.size());
  }
  const std::string appLog = readText(mainDir / "app/storage/logs/app.log");
  for (const auto& a : sold) EXPECT_NE(appLog.find("enregistrée : " + a + " "), std::string::npos) << a;
  // The main till sees each till by its own address.
  auto mainReport = [&] { return inside(mainNs, [&] { return http(web, "GET", "/__bureau/diagnostic", {}, "", 15s).body; }); };
  const std::string recent = mainReport();
  EXPECT_NE(recent.find(shopNetwork::address(2) + " POST / → 303"), std::string::npos) << recent;
  EXPECT_NE(recent.find(shopNetwork::address(3) + " POST / → 303"), std::string::npos);

  // A forged key beside a till's real pin, and a stranger's own key, stop at the handshake, the
  // latter even while the stranger floods the tills' port with connections that never finish one.
  tillFolder forged(secondaryIni);
  fs::create_directories(forged.dir / "donnees/secret");
  fs::copy_file(sec1.dir / "donnees/secret/principale.txt", forged.dir / "donnees/secret/principale.txt");
  auto forger = launcherIn(strangerNs, forged.root(), {"--sans-fenetre"});
  EXPECT_TRUE(waitFor([&] { return pageOf(strangerNs, web).find("refuse cette caisse") != std::string::npos; }, 60s))
      << forged.log();
  stopInOrder(*forger);
  tempDir strangerKeys;
  auto strangerId = bureau::tills::loadOrMakeIdentity(strangerKeys / "caisse.pem");
  ASSERT_TRUE(strangerId);
  EXPECT_FALSE(inside(strangerNs, [&] { return strangerGetsAnswer(mainIp, tls, *strangerId); }));
  // The stranger takes 30 addresses more, as many computers would.
  std::vector<std::string> floodFrom;
  for (int i = 100; i < 130; ++i) {
    floodFrom.push_back(shopNetwork::address(i));
    ASSERT_TRUE(sh(fmt::format("ip -n {} addr add {}/24 dev eth0", strangerNs, floodFrom.back())));
  }
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    if (!enter(strangerNs)) return;
    std::vector<int> held;
    for (std::size_t k = 0; flooding; ++k) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, floodFrom[k % floodFrom.size()].c_str(), &from.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(tls);
      ::inet_pton(AF_INET, mainIp.c_str(), &to.sin_addr);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      held.push_back(fd);
      if (held.size() > 300) {
        ::close(held.front());
        held.erase(held.begin());
      }
      std::this_thread::sleep_for(2ms);
    }
    for (int fd : held) ::close(fd);
  });
  int served = 0;
  constexpr int duringFlood = 40;
  std::string failures;
  for (int i = 0; i < duringFlood; ++i) {
    const int status = sale(sec1Ns, web, fmt::format("PENDANT-{}", i));
    served += status == 303;
    if (status != 303) failures += fmt::format(" {}", status);
  }
  flooding = false;
  flood.join();
  std::printf("pendant l'assaut : %d ventes sur %d servies\n", served, duringFlood);
  EXPECT_GE(served * 100, duringFlood * 99) << "statuts :" << failures << "\n" << sec1.log() << "\n" << mainLogText();
  EXPECT_NE(mainLogText().find("Caisse refusée à la connexion : " + shopNetwork::address(4)), std::string::npos);

  // A removed till is refused from then on, and its window says so.
  auto retire = launcherIn(mainNs, mainDir.path(), {"--retirer-caisse=" + name2});
  EXPECT_EQ(retire->wait(30s), 0) << retire->err();
  EXPECT_TRUE(waitFor([&] { return pageOf(sec2Ns, web).find("refuse cette caisse") != std::string::npos; }, 60s));
  EXPECT_NE(sale(sec2Ns, web, "APRES-RETRAIT"), 303);
  const std::string report = mainReport();
  EXPECT_NE(report.find("Caisse        : " + pairedName(p1.out) + " — adresse " + shopNetwork::address(2)), std::string::npos)
      << report.substr(0, 2000);
  EXPECT_EQ(report.find("Caisse        : " + name2 + " "), std::string::npos);

  // The main till restarts (with plain HTTP kept open for a browser of the network this time):
  // the till waits on its own page, then sells again by itself.
  ASSERT_EQ(stopInOrder(*main), 0);
  EXPECT_TRUE(waitFor([&] { return pageOf(sec1Ns, web).find("ne répond pas") != std::string::npos; }, 60s));
  writeText(mainDir / "pos-tavelo.ini", "RESEAU=1\nSERVEURS_PHP=2\nRESEAU_OUVERT=1\n");
  main = startMain();
  ASSERT_TRUE(main->running());
  EXPECT_TRUE(waitFor([&] { return sale(sec1Ns, web, "APRES-REDEMARRAGE") == 303; }, 60s)) << sec1.log();
  EXPECT_EQ(statusOf(inside(strangerNs, [&] { return exchangeWith(mainIp, web, health); })), 200);

  stopInOrder(*till1);
  stopInOrder(*till2);
  stopInOrder(*main);
}

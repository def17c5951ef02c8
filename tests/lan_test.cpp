// The main till in network mode on a small network of its own: two network namespaces made and
// removed by the test, joined by a virtual cable, the till in one, a hostile computer with many
// IPv4 and IPv6 addresses in the other. While that computer sends endless chunked bodies, slow
// bodies behind 60 KB headers, floods of long paths in a lower-case method and of 1001-field
// POSTs, the till's own clients (its window's page and the health route, on its loopback) are all
// served; PHP's memory stays within the launcher's budget for bodies; the workers stay below
// their descriptor limit; the launcher gives its memory back within a minute; lanceur.log keeps
// its banner and php.log its bound. Figures are printed. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/testutil.hpp"
#include "test_paths.hpp"
#include "web/budget.hpp"

using namespace testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr long mibKiB = 1024;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces and the cable between them; removed, with everything in them, at the end.
struct network {
  std::string till, other, why;
  bool made = false;
  std::vector<std::string> v4, v6;  // the other computer's addresses

  network() {
    if (::geteuid() != 0) {
      why = "seul root peut créer des espaces de noms réseau";
      return;
    }
    const std::string tag = std::to_string(::getpid());
    till = "bl-caisse-" + tag;
    other = "bl-autre-" + tag;
    if (!sh("ip netns add " + till)) {
      why = "ip netns add a échoué (pas de droit sur les espaces de noms réseau ici)";
      return;
    }
    if (!sh("ip netns add " + other)) {
      sh("ip netns del " + till);
      why = "ip netns add a échoué";
      return;
    }
    made = true;
    const std::vector<std::string> steps = {
        fmt::format("ip link add vc netns {} type veth peer name va netns {}", till, other),
        fmt::format("ip -n {} link set lo up", till),
        fmt::format("ip -n {} link set lo up", other),
        fmt::format("ip -n {} addr add 10.239.0.1/16 dev vc", till),
        fmt::format("ip -n {} addr add fd39::1/64 dev vc nodad", till),
        fmt::format("ip -n {} link set vc up", till),
        fmt::format("ip -n {} link set va up", other),
    };
    for (const auto& s : steps)
      if (!sh(s)) {
        why = "réseau non construit : " + s;
        return;
      }
    for (int i = 1; i <= 50; ++i) {
      v4.push_back(fmt::format("10.239.1.{}", i));
      v6.push_back(fmt::format("fd39::a:{:x}", i));
      if (!sh(fmt::format("ip -n {} addr add {}/16 dev va", other, v4.back())) ||
          !sh(fmt::format("ip -n {} addr add {}/64 dev va nodad", other, v6.back()))) {
        why = "adresses non posées";
        return;
      }
    }
  }
  ~network() {
    if (!made) return;
    sh("ip netns del " + till);
    sh("ip netns del " + other);
  }
  bool ready() const { return made && why.empty(); }
};

// The calling thread's sockets belong to the namespace `name` from now on.
bool enter(const std::string& name) {
  const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// A blocking TCP connection from `from` (empty: any) to `to`:`port`, with send and receive time
// limits; -1 when it fails.
int dial(const std::string& from, const std::string& to, int port, std::chrono::milliseconds limit = 5s) {
  const bool v6 = to.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_storage a{}, b{};
  socklen_t len = 0;
  const auto fill = [&](sockaddr_storage& s, const std::string& host, int p) {
    if (v6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(&s);
      in->sin6_family = AF_INET6;
      in->sin6_port = htons(static_cast<std::uint16_t>(p));
      len = sizeof *in;
      return ::inet_pton(AF_INET6, host.c_str(), &in->sin6_addr) == 1;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(p));
    len = sizeof *in;
    return ::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1;
  };
  if ((!from.empty() && (!fill(a, from, 0) || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0)) ||
      !fill(b, to, port) || ::connect(fd, reinterpret_cast<sockaddr*>(&b), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What comes until the peer closes or the time limit passes.
std::string readAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int statusOf(const std::string& raw) {
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.")) return 0;
  return std::atoi(raw.c_str() + 9);
}

// One request on a new connection with "Connection: close": its status, 0 when none came.
int exchangeOnce(const std::string& from, const std::string& to, int port, const std::string& request) {
  const int fd = dial(from, to, port);
  if (fd < 0) return 0;
  int status = 0;
  if (sendAll(fd, request)) status = statusOf(readAll(fd));
  ::close(fd);
  return status;
}

long procField(int pid, const std::string& file, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return -1;
}

// The PHP workers: the launcher's children named php.
std::vector<int> workersOf(int launcher) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (procField(pid, "status", "PPid:") != launcher) continue;
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c.starts_with("php")) out.push_back(pid);
  }
  return out;
}

long openDescriptors(int pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

long softFileLimit(int pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Max open files")) return std::atol(line.c_str() + 26);
  return -1;
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

TEST(Lan, AComputerOfTheNetworkCannotExhaustTheMainTill) {
  network net;
  if (!net.ready()) GTEST_SKIP() << "réseau de test impossible : " << net.why;

  installation inst;
  // Bodies up to 16 MB, as a shop's uploads; the workers log their warnings to php.log.
  writeText(inst.dir / "php/php.ini", "display_errors=Off\nlog_errors=On\npost_max_size=16M\n");
  inst.writeIni("RESEAU=1\nSERVEURS_PHP=2\n");
  const int port = inst.portWeb;
  std::string ip = "/usr/sbin/ip";
  if (!fs::exists(ip)) ip = "/sbin/ip";
  auto proc = std::make_unique<process>(std::vector<std::string>{ip, "netns", "exec", net.till, kLanceur,
                                                                 "--dossier=" + inst.root(), "--sans-fenetre"});
  ASSERT_TRUE(waitFor([&] { return count(inst.log(), "Prêt : ") > 0 || !proc->running(); }, 180s)) << proc->err();
  ASSERT_TRUE(proc->running()) << proc->err();
  const int launcher = proc->pid();
  std::vector<int> workers;
  ASSERT_TRUE(waitFor([&] { return (workers = workersOf(launcher)).size() == 2; }, 30s));
  long phpBefore = 0;
  for (int w : workers) phpBefore += procField(w, "status", "VmRSS:");
  const long launcherBefore = procField(launcher, "status", "VmRSS:");
  const auto budget = bureau::web::bodyBudget::forThisComputer();

  std::atomic<bool> stop{false};
  std::atomic<int> tillAsked{0}, tillServed{0};
  std::atomic<long> phpPeak{0}, fdPeak{0}, launcherPeak{0};
  std::atomic<int> v4Refused{0}, v6Refused{0}, cut{0}, ended{0}, bigAnswers{0}, floodSent{0}, fieldsSent{0};
  constexpr int fieldPosts = 36000;
  std::vector<std::thread> threads;

  // The till's own clients: its window's page and the health route, on its loopback.
  threads.emplace_back([&] {
    if (!enter(net.till)) return;
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    while (!stop) {
      for (const char* path : {"/", "/__bureau/sante"}) {
        ++tillAsked;
        if (exchangeOnce("", "127.0.0.1", port, fmt::format("GET {} HTTP/1.1\r\n{}", path, host)) == 200) ++tillServed;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // What the launcher and its workers hold, sampled.
  threads.emplace_back([&] {
    while (!stop) {
      long php = 0;
      for (int w : workers) {
        php += procField(w, "status", "VmRSS:");
        fdPeak = std::max(fdPeak.load(), openDescriptors(w));
      }
      phpPeak = std::max(phpPeak.load(), php);
      launcherPeak = std::max(launcherPeak.load(), procField(launcher, "status", "VmRSS:"));
      std::this_thread::sleep_for(100ms);
    }
  });
  // Endless chunked bodies, from 24 IPv4 addresses and from 24 IPv6 addresses of one /64.
  for (int i = 0; i < 48; ++i)
    threads.emplace_back([&, i] {
      if (!enter(net.other)) return;
      const bool v6 = i >= 24;
      const std::string from = v6 ? net.v6[static_cast<std::size_t>(i - 24)] : net.v4[static_cast<std::size_t>(i)];
      const std::string to = v6 ? "fd39::1" : "10.239.0.1";
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
      while (!stop) {
        const int fd = dial(from, to, port);
        if (fd < 0) {
          std::this_thread::sleep_for(100ms);
          continue;
        }
        bool open = sendAll(fd, fmt::format("POST / HTTP/1.1\r\nHost: {}:{}\r\nTransfer-Encoding: chunked\r\n\r\n",
                                            v6 ? "[fd39::1]" : to, port));
        while (open && !stop) {
          open = sendAll(fd, chunk);
          std::this_thread::sleep_for(20ms);
        }
        ::shutdown(fd, SHUT_WR);
        const int status = statusOf(readAll(fd));
        if (status == 503) ++(v6 ? v6Refused : v4Refused);
        if (status == 413) ++cut;
        if (status == 413 || status == 503) ++ended;
        ::close(fd);
      }
    });
  // Slow bodies behind 60 KB headers: four connections from each of 50 addresses.
  threads.emplace_back([&] {
    if (!enter(net.other)) return;
    std::vector<int> held;
    const std::string head = fmt::format("POST / HTTP/1.1\r\nHost: 10.239.0.1:{}\r\nX-Pad: {}\r\nContent-Length: 100000\r\n\r\n",
                                         port, std::string(60000, 'h'));
    for (const auto& from : net.v4)
      for (int k = 0; k < 4 && !stop; ++k) {
        const int fd = dial(from, "10.239.0.1", port, 1s);
        if (fd >= 0 && sendAll(fd, head)) held.push_back(fd);
        else if (fd >= 0) ::close(fd);
      }
    bigAnswers = static_cast<int>(held.size());
    while (!stop) {
      for (int fd : held) ::send(fd, "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(1s);
    }
    for (int fd : held) ::close(fd);
  });
  // Floods: long paths in a lower-case method, and POSTs of 1001 form fields.
  threads.emplace_back([&] {
    if (!enter(net.other)) return;
    const std::string path(60000, 'p');
    for (int i = 0; i < 1000 && !stop; ++i) {
      exchangeOnce(net.v4[49], "10.239.0.1", port,
                   fmt::format("get /{}{} HTTP/1.1\r\nHost: 10.239.0.1:{}\r\nConnection: close\r\n\r\n", path, i, port));
      ++floodSent;
    }
  });
  // Each of them writes one warning to php.log: enough of them to take it past its bound.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      if (!enter(net.other)) return;
      std::string fields;
      for (int f = 0; f <= 1000; ++f) fields += fmt::format("{}c{}=1", f ? "&" : "", f);
      const std::string request =
          fmt::format("POST / HTTP/1.1\r\nHost: 10.239.0.1:{}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                      port, fields.size(), fields);
      while (fieldsSent < fieldPosts && !stop) {
        exchangeOnce(net.v4[static_cast<std::size_t>(44 + t)], "10.239.0.1", port, request);
        ++fieldsSent;
      }
    });

  // The attack lasts as long as the floods take.
  // The attack lasts until the floods are sent and every endless body has met its end (a cut, or
  // a refusal for want of memory).
  EXPECT_TRUE(waitFor([&] { return floodSent >= 1000 && fieldsSent >= fieldPosts && ended >= 48; }, 300s));
  stop = true;
  for (auto& t : threads) t.join();
  const auto attackEnded = std::chrono::steady_clock::now();

  // Within a minute of the end, the launcher's memory is back.
  const bool back = waitFor([&] { return procField(launcher, "status", "VmRSS:") < 32 * mibKiB; }, 60s);
  const long launcherAfter = procField(launcher, "status", "VmRSS:");
  const auto tookBack = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - attackEnded);
  const long limit = softFileLimit(workers[0]);
  const std::string log = inst.log();
  const auto phpLog = fs::file_size(inst.dir / "donnees/journaux/php.log");
  std::error_code none;
  const auto phpLogOld = fs::file_size(inst.dir / "donnees/journaux/php.log.1", none);

  std::printf(
      "Poste principal : %d/%d requêtes servies pendant l'attaque\n"
      "PHP : %ld Mio avant, %ld Mio au plus fort (budget des envois %llu Mio, %llu Mio par poste)\n"
      "Envois coupés : %d (413), refusés : %d depuis 24 adresses IPv4, %d depuis une /64 IPv6\n"
      "Lanceur : %ld Mio avant, %ld Mio au plus fort, %ld Mio %lld s après la fin%s\n"
      "Serveurs PHP : au plus %ld descripteurs ouverts, limite %ld ; en-têtes de 60 Ko tenus : %d\n"
      "Inondations envoyées : %d longs chemins, %d envois de 1001 champs ; php.log : %llu octets (php.log.1 : %llu)\n",
      tillServed.load(), tillAsked.load(), phpBefore / mibKiB, phpPeak.load() / mibKiB,
      static_cast<unsigned long long>(budget.total >> 20), static_cast<unsigned long long>(budget.perComputer >> 20),
      cut.load(), v4Refused.load(), v6Refused.load(), launcherBefore / mibKiB, launcherPeak.load() / mibKiB,
      launcherAfter / mibKiB, static_cast<long long>(tookBack.count()),
      sanitized() ? " (construit avec les sanitizers : leur mémoire compte)" : "", fdPeak.load(), limit,
      bigAnswers.load(), floodSent.load(), fieldsSent.load(), static_cast<unsigned long long>(phpLog),
      static_cast<unsigned long long>(none ? 0 : phpLogOld));

  EXPECT_EQ(tillServed.load(), tillAsked.load()) << "the till's own clients were not all served";
  EXPECT_GT(tillAsked.load(), 100);
  EXPECT_LT(static_cast<unsigned long long>(phpPeak.load() - phpBefore) * 1024ULL, budget.total)
      << "PHP took more memory for bodies than its budget";
  EXPECT_GT(limit, 1024) << "the workers kept a desktop's descriptor limit";
  EXPECT_LT(fdPeak.load(), limit);
  // A sanitizer keeps freed memory aside for its checks: the bound holds for the real build.
  if (!sanitized()) {
    EXPECT_TRUE(back) << launcherAfter << " KiB a minute after the attack";
  }
  EXPECT_NE(log.find("=== POS Tavelo Bureau"), std::string::npos) << "the banner was pushed out of lanceur.log";
  EXPECT_NE(log.find("Prêt : "), std::string::npos);
  EXPECT_LE(phpLog, 8u * 1024 * 1024) << "php.log went past its bound";
  // Ten lines a minute of the kind, and the first forty requests of the start at most.
  EXPECT_LE(count(log, " get /ppp"), 3 * 10 + 40) << "the flood of long paths was not braked";

  EXPECT_EQ(stopInOrder(*proc), 0);
}

}  // namespace

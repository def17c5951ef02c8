// The real launcher, started in temporary installation folders on free ports, without a window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/launcher.hpp"
#include "startup/startup.hpp"
#include "support/rawclient.hpp"
#include "support/testutil.hpp"

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// Whether a process lives: it exists and has not ended (a zombie waiting for its parent has).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that has been reaped has no stat file, so the read fails and it counts as ended.
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one that closes it. In "42 (a) b) S 1" it is at index 8, and the state letter S is two
  // places further, at 10.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Starts a launcher and returns from the constructor once it is ready to be tested. Members are
// destroyed in reverse order, so the process object goes before the installation it runs in.
struct running {
  installation inst;
  std::unique_ptr<process> proc;

  explicit running(const std::string& ini = "", std::vector<std::string> args = {"--sans-fenetre"}) {
    inst.writeIni(ini);
    proc = startLanceur(inst, args);
    // An EXPECT, since the ASSERT macros cannot be used in a constructor: a launcher that never
    // gets ready fails the test, but the test body still runs.
    EXPECT_TRUE(waitFor([&] { return inst.log().find("Prêt : ") != std::string::npos; })) << proc->err();
    // A signal sent before the launcher has installed its handlers would kill it by default action
    // instead of starting an orderly stop.
    EXPECT_TRUE(waitFor([&] { return catchesStopSignals(proc->pid()); }));
  }
  // Read from disk at each call. The file is gone after a shutdown, so tests that need the token
  // late take a copy first.
  std::string token() const { return readText(inst.dir / "donnees/secret/arret.jeton"); }
  httpResponse stopRequest(const std::string& method, const std::optional<std::string>& tok) const {
    std::vector<std::pair<std::string, std::string>> headers;
    // With nullopt the header is left out altogether, which is not the same request as one with an
    // empty token.
    if (tok) headers.emplace_back("X-Jeton", *tok);
    return http(inst.portWeb, method, "/__bureau/arret", headers);
  }
  // Waits for the end of the process and returns its status.
  int ended() {
    auto st = proc->wait(60s);
    EXPECT_TRUE(st.has_value()) << "the launcher did not end";
    // After a time-out the result is -1, so a caller that compares with 0 fails as well.
    return st.value_or(-1);
  }
};

}  // namespace

TEST(Launcher, ServesHealthWaitingPageAndStopsOnRequest) {
  running r;
  auto health = http(r.inst.portWeb, "GET", "/__bureau/sante");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers["content-type"], "text/plain; charset=utf-8");
  // MatchesRegex must match the whole body, so extra text or a line feed at the end would fail. An
  // accepted ending is "pret=true inactif=3s".
  EXPECT_THAT(health.body, ::testing::MatchesRegex(std::string("POS Tavelo Bureau ") + bureau::version + " pret=true inactif=[0-9]+s"));

  // Ready: the application answers through the workers.
  auto page = http(r.inst.portWeb, "GET", "/caisse");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "application : /caisse\n");

  EXPECT_EQ(fileMode(r.inst.dir / "donnees/secret/arret.jeton"), 0600);
  EXPECT_EQ(r.token().size(), 48u);
  auto stop = r.stopRequest("POST", r.token());
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "arrêt");
  EXPECT_EQ(stop.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.ended(), 0);
  // Read only after the process has ended, so that the last lines of the shutdown are in it.
  std::string log = r.inst.log();
  EXPECT_THAT(log, HasSubstr("Arrêt (demande d'arrêt)"));
  EXPECT_THAT(log, HasSubstr("Arrêt terminé"));
  EXPECT_FALSE(fileExists(r.inst.dir / "donnees/secret/arret.jeton"));
  EXPECT_EQ(http(r.inst.portWeb, "POST", "/__bureau/arret").status, 0) << "no server after the shutdown";
}

TEST(Launcher, LogLinesAndFolders) {
  running r;
  std::string log = r.inst.log();
  // The ^ ties the banner to the very start of the log: nothing may be written before it. The
  // parentheses are escaped because they are literal text here, not a regex group.
  EXPECT_THAT(log, ::testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} === POS Tavelo Bureau " + std::string(bureau::version) + " "
                                            "— dossier " + r.inst.root() + " \\(linux/amd64, réseau=false\\)\n"));
  EXPECT_THAT(log, HasSubstr("Prêt : http://127.0.0.1:" + std::to_string(r.inst.portWeb) + "/ ("));
  EXPECT_THAT(log, HasSubstr("base sur le port " + std::to_string(r.inst.portBD) + ", réseau=false)"));
  for (const char* dir : {"donnees", "donnees/journaux", "donnees/secret"})
    EXPECT_EQ(fileMode(r.inst.dir / dir), 0700) << dir;
  EXPECT_THAT(r.proc->err(), HasSubstr("=== POS Tavelo Bureau")) << "the log goes to standard error too";
  // A folder without app/.env gets the template, readable by its owner only.
  EXPECT_EQ(fileMode(r.inst.dir / "app/.env"), 0600);
  EXPECT_THAT(readText(r.inst.dir / "app/.env"), ::testing::StartsWith("# POS Tavelo Bureau — configuration générée"));
  // The log tells the causes of a stop apart: a signal gives "signal du système", the stop route
  // gives "demande d'arrêt".
  r.proc->signal(SIGTERM);
  EXPECT_EQ(r.ended(), 0);
  EXPECT_EQ(count(r.inst.log(), "Arrêt (signal du système)"), 1);
}

TEST(Launcher, StopRouteRefusals) {
  running r;
  std::string tok = r.token();
  struct row {
    const char* what;
    std::string method;
    std::optional<std::string> token;
  };
  // The GET row carries the right token, so only its method can cause the refusal. The wrong token
  // has the real length of 48, so length alone cannot give it away.
  const row rows[] = {
      {"GET with the right token", "GET", tok},
      {"wrong token", "POST", std::string(48, '0')},
      {"missing token", "POST", std::nullopt},
      {"token with a line feed", "POST", tok + "x"},
  };
  // The status, body and headers are the same for each row, so the answer does not tell the caller
  // which check failed.
  for (const auto& row : rows) {
    auto a = r.stopRequest(row.method, row.token);
    EXPECT_EQ(a.status, 403) << row.what;
    EXPECT_EQ(a.body, "refusé\n") << row.what;
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff") << row.what;
    EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8") << row.what;
  }
  EXPECT_TRUE(r.proc->running());
  // This has to come before the accepted request below, which writes "Arrêt" lines of its own.
  EXPECT_THAT(r.inst.log(), Not(HasSubstr("Arrêt")));

  // A token file edited by hand to end with a line feed still matches.
  writeText(r.inst.dir / "donnees/secret/arret.jeton", tok + "\n");
  EXPECT_EQ(r.stopRequest("POST", tok).status, 200);
  EXPECT_EQ(r.ended(), 0);
}

TEST(Launcher, TwoStopRequestsAtOnceRunTheSequenceOnce) {
  running r;
  // Read once before the threads start: the first accepted request leads to the removal of the
  // file, and the other thread could then find none.
  std::string tok = r.token();
  httpResponse a, b;
  std::thread t1([&] { a = r.stopRequest("POST", tok); });
  std::thread t2([&] { b = r.stopRequest("POST", tok); });
  t1.join();
  t2.join();
  EXPECT_EQ(r.ended(), 0);
  // A request that reached the server before it closed is answered; one that came later finds
  // no server.
  for (const auto* x : {&a, &b}) EXPECT_TRUE(x->status == 200 || x->status == 0) << x->status;
  // The loop above would also accept two requests that both found no server, so at least one must
  // have been answered.
  EXPECT_TRUE(a.status == 200 || b.status == 200);
  EXPECT_EQ(count(r.inst.log(), "Arrêt (demande d'arrêt)"), 1);
  EXPECT_EQ(count(r.inst.log(), "Arrêt terminé"), 1);
}

TEST(Launcher, SignalsDuringTheShutdown) {
  running r;
  // A request in progress (a body that never arrives) holds the front server's shutdown for its
  // 3 seconds; meanwhile a second signal and a stop request come in.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(r.inst.portWeb));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // It announces 1000 bytes and sends 3, so the server goes on waiting for the other 997.
  std::string partial = "POST /vente HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nabc";
  ASSERT_GT(::send(fd, partial.data(), partial.size(), 0), 0);
  // Without this wait the signal could come before the request is in progress, and nothing would
  // hold the shutdown open.
  ASSERT_TRUE(waitFor([&] {
    return http(r.inst.portWeb, "GET", "/__bureau/diagnostic").body.find("(1 en cours)") != std::string::npos;
  })) << "the request reached a worker";

  std::string tok = r.token();
  r.proc->signal(SIGTERM);
  // The second signal is sent only once the first has been logged, so it surely falls within the
  // shutdown.
  ASSERT_TRUE(waitFor([&] { return r.inst.log().find("Arrêt (signal du système)") != std::string::npos; }));
  r.proc->signal(SIGINT);
  // The answer is ignored, since the server may or may not still be accepting connections at this
  // point.
  r.stopRequest("POST", tok);
  EXPECT_EQ(r.ended(), 0) << "a second signal does not cut the shutdown short";
  ::close(fd);
  std::string log = r.inst.log();
  // The opening parenthesis makes this count stops of whatever cause, while leaving out the "Arrêt
  // terminé" line.
  EXPECT_EQ(count(log, "Arrêt ("), 1);
  EXPECT_EQ(count(log, "Arrêt terminé"), 1);
}

TEST(Launcher, ArreterStopsTheRunningLauncher) {
  running r;
  // Another folder configured on the same port holds no token of this launcher: refused, said,
  // and the launcher goes on.
  installation other;
  fs::copy_file(r.inst.dir / "pos-tavelo.ini", other.dir / "pos-tavelo.ini");
  auto refused = startLanceur(other, {"--arreter"});
  EXPECT_EQ(refused->wait(30s), 1);
  EXPECT_THAT(refused->err(), HasSubstr("Demande d'arrêt refusée par le programme du port " +
                                        std::to_string(r.inst.portWeb) + " (statut 403)"));
  EXPECT_TRUE(r.proc->running());

  auto client = startLanceur(r.inst, {"--arreter"});
  EXPECT_EQ(client->wait(60s), 0);
  // It returns once the launcher has ended, its shutdown done: a restore may follow at once.
  EXPECT_FALSE(alive(r.proc->pid())) << "--arreter returned before the launcher ended";
  EXPECT_THAT(r.inst.log(), HasSubstr("Arrêt terminé"));
  EXPECT_EQ(client->out(), "");
  EXPECT_EQ(client->err(), "");
  EXPECT_EQ(r.ended(), 0);
  EXPECT_THAT(r.inst.log(), HasSubstr("Arrêt (demande d'arrêt)"));
}

TEST(Launcher, ArreterWithoutLauncherEndsQuietly) {
  installation inst;
  inst.writeIni();
  auto started = std::chrono::steady_clock::now();
  auto client = startLanceur(inst, {"--arreter"});
  EXPECT_EQ(client->wait(30s), 0);
  // Its wait for an answer is bounded: the end comes well before the process wait's limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  EXPECT_EQ(client->out(), "");
  EXPECT_EQ(client->err(), "");
}

TEST(Launcher, SecondLauncherHandsOver) {
  running r;
  auto second = startLanceur(r.inst, {"--sans-fenetre"});
  EXPECT_EQ(second->wait(30s), 0);
  EXPECT_EQ(count(r.inst.log(), "=== POS Tavelo Bureau"), 1) << "no banner from the second launcher";
  // The second launcher's own standard error is checked as well, since the log file is shared with
  // the first.
  EXPECT_THAT(second->err(), Not(HasSubstr("===")));
  EXPECT_TRUE(r.proc->running());
  r.proc->signal(SIGINT);
  EXPECT_EQ(r.ended(), 0);
}

TEST(Launcher, PortHeldByAnotherProgram) {
  installation inst;
  inst.writeIni();
  // The port is bound and listening before the launcher starts, so the launcher is sure to find it
  // taken.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(inst.portWeb));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  // It accepts and closes without answering like a launcher.
  std::atomic<bool> done{false};
  std::thread peer([&] {
    while (!done) {
      // SOCK_NONBLOCK applies to the accepted connection, not to the listening socket, which gets
      // its own flag from fcntl below.
      int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
      if (c >= 0) {
        // A valid HTTP answer with status 200, but with the body "hello": a success status alone
        // must not pass for a running launcher. The send below leaves out the final zero byte of
        // the array.
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        ::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
        ::close(c);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  auto l = startLanceur(inst, {"--sans-fenetre"});
  EXPECT_EQ(l->wait(60s), 1);
  // Must be set before the join, because the thread leaves its loop only when it sees this flag.
  done = true;
  peer.join();
  ::close(fd);
  // Compared through to the end of the output, so nothing may follow the message. If the prefix
  // were absent, substr would throw and the test would fail.
  EXPECT_EQ(l->err().substr(l->err().find("POS Tavelo : ")),
            "POS Tavelo : Le port " + std::to_string(inst.portWeb) +
                " est déjà utilisé par un autre programme.\n\nChangez PORT_WEB dans le fichier pos-tavelo.ini du "
                "dossier de POS Tavelo.\n");
}

// A log past 5 MiB at the start moves whole to lanceur.log.1: nothing of it is lost.
TEST(Launcher, LogMovedAsideAboveFiveMebibytes) {
  struct row {
    std::size_t size;
    bool moved;
  };
  for (const row& rw : {row{5242880, false}, row{5242881, true}}) {
    installation inst;
    inst.writeIni();
    std::string old(rw.size, 'x');
    writeText(inst.dir / "donnees/journaux/lanceur.log", old);
    // Also for a start that only sends a stop request.
    auto client = startLanceur(inst, {"--arreter"});
    EXPECT_EQ(client->wait(30s), 0);
    const std::string now = readText(inst.dir / "donnees/journaux/lanceur.log");
    if (rw.moved) {
      EXPECT_EQ(readText(inst.dir / "donnees/journaux/lanceur.log.1"), old);
      EXPECT_THAT(now, HasSubstr("Journal : lanceur.log a dépassé 5 Mio, la suite est ici")) << rw.size;
      EXPECT_LT(now.size(), 4096u);
    } else {
      EXPECT_EQ(now.size(), rw.size);
      EXPECT_FALSE(fileExists(inst.dir / "donnees/journaux/lanceur.log.1"));
    }
  }
}

// A flood of failing requests adds a dozen lines to the log, not one per request; the report
// still counts every one, and the held lines are summed up by the end.
TEST(Launcher, AFloodOfFailingRequestsIsSummedUp) {
  running r;
  const auto lines = [&] { return count(r.inst.log(), "\n"); };
  const int before = lines();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(http(r.inst.portWeb, "GET", "/statut?code=500").status, 500) << i;
  const int added = lines() - before;
  EXPECT_LE(added, 20) << r.inst.log();
  EXPECT_EQ(count(r.inst.log(), "GET /statut → 500 (PHP "), 10);
  // The self-check's two requests are counted too.
  EXPECT_THAT(http(r.inst.portWeb, "GET", "/__bureau/diagnostic").body, HasSubstr("\n== Dernières requêtes (1002 depuis le démarrage)\n"));
  r.proc->signal(SIGTERM);
  EXPECT_EQ(r.ended(), 0);
  // However many minutes the requests took, the summaries account for every line held back.
  const std::string log = r.inst.log();
  const std::string summary = "Requête GET → 500 … et ";
  int held = 0;
  for (auto at = log.find(summary); at != std::string::npos; at = log.find(summary, at + 1))
    held += std::stoi(log.substr(at + summary.size()));
  EXPECT_EQ(held, 990) << log;
}

// The shutdown in order: the front server lets a request in progress finish, whole; the PHP
// workers end before the database server, which they use.
TEST(Launcher, TheShutdownLetsAnAnswerInProgressFinishAndStopsTheDatabaseLast) {
  running r;
  const auto workers = processesNaming(r.inst.root(), "php");
  const auto database = processesNaming(r.inst.root(), "mariadbd");
  ASSERT_EQ(workers.size(), 2u);
  ASSERT_EQ(database.size(), 1u);
  tempDir signal;
  const std::string go = signal / "go";
  rawClient held(r.inst.portWeb);
  ASSERT_TRUE(held.send("GET /flux?attente=" + go + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.inst.portWeb) +
                        "\r\n\r\n"));
  ASSERT_TRUE(held.readUntil("ligne 1\n")) << held.seen();

  r.proc->signal(SIGTERM);
  ASSERT_TRUE(waitFor([&] { return r.inst.log().find("Arrêt (signal du système)") != std::string::npos; }));
  writeText(go, "");
  // The order in which they end, seen from here: each process's end is noted when first seen.
  std::vector<int> order;
  std::vector<int> all = workers;
  all.push_back(database[0]);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (order.size() < all.size() && std::chrono::steady_clock::now() < deadline) {
    for (int pid : all)
      if (std::find(order.begin(), order.end(), pid) == order.end() && !alive(pid)) order.push_back(pid);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(order.size(), all.size()) << "a process of the installation outlived the shutdown";
  EXPECT_EQ(order.back(), database[0]) << "the database server must end last";
  EXPECT_TRUE(held.readUntil("0\r\n\r\n")) << held.seen();
  EXPECT_THAT(held.seen(), HasSubstr("ligne 2\n")) << "the answer in progress arrives whole";
  EXPECT_EQ(r.ended(), 0);
}

TEST(Launcher, BadCommandLine) {
  // A bad option ends with status 2 and a request for help with 0, and both write to standard
  // error.
  process bad({kLanceur, "--inconnue"});
  EXPECT_EQ(bad.wait(30s), 2);
  EXPECT_THAT(bad.err(), HasSubstr("-dossier"));
  process help({kLanceur, "-h"});
  EXPECT_EQ(help.wait(30s), 0);
  EXPECT_THAT(help.err(), HasSubstr("démarrer les serveurs sans ouvrir de fenêtre"));
}

TEST(Launcher, UnwritableFolderIsFatal) {
  tempDir d;
  // A plain file under that name stops the folder from being created even for root, whom
  // permission bits would not hold back.
  writeText(d / "donnees", "a file where the data folder should be");
  process l({kLanceur, "--dossier=" + d.path(), "--sans-fenetre"});
  EXPECT_EQ(l.wait(30s), 1);
  EXPECT_THAT(l.err(), HasSubstr("POS Tavelo : Le dossier " + d.path() + "/donnees n'est pas accessible en écriture : "));
  EXPECT_THAT(l.err(), HasSubstr("(par défaut C:\\POS Tavelo).\n"));
}

TEST(Launcher, StopRequestDuringStartUpLeavesNothingRunning) {
  installation inst;
  inst.writeIni();
  auto proc = startLanceur(inst, {"--sans-fenetre"});
  // The front server answers from before the database start; the first start creates the
  // database, which takes a while.
  ASSERT_TRUE(waitFor([&] { return http(inst.portWeb, "GET", "/__bureau/sante").body.find("pret=false") != std::string::npos; }));
  std::string tok = readText(inst.dir / "donnees/secret/arret.jeton");
  EXPECT_EQ(http(inst.portWeb, "POST", "/__bureau/arret", {{"X-Jeton", tok}}).status, 200);
  EXPECT_EQ(proc->wait(120s), 0);
  std::string log = inst.log();
  EXPECT_THAT(log, HasSubstr("Arrêt (demande d'arrêt)"));
  EXPECT_THAT(log, Not(HasSubstr("Prêt : "))) << "nothing started after the stop";
  EXPECT_TRUE(waitFor([&] { return processesNaming(inst.root()).empty(); }, 30s)) << "a server of the installation is left running";
}

TEST(Launcher, AnInstallationWithoutPHPStopsItsStartAndLeavesNothingRunning) {
  installation inst;
  inst.writeIni();
  std::filesystem::remove(inst.dir / "php/php");
  auto proc = startLanceur(inst, {"--sans-fenetre"});
  EXPECT_EQ(proc->wait(120s), 1);
  EXPECT_THAT(proc->err(), HasSubstr("POS Tavelo : POS Tavelo ne peut pas démarrer.\n\nPHP introuvable (" +
                                     inst.root() + "/php/php) : réinstallez POS Tavelo"));
  const std::string log = inst.log();
  EXPECT_THAT(log, HasSubstr("Arrêt (erreur PHP)"));
  EXPECT_THAT(log, HasSubstr("Arrêt terminé"));
  EXPECT_THAT(log, Not(HasSubstr("Prêt : ")));
  EXPECT_TRUE(waitFor([&] { return processesNaming(inst.root()).empty(); }, 30s)) << "the database server is left running";
}

TEST(Launcher, SurvivesAStandardErrorNobodyReads) {
  // Its standard error is a pipe whose reader has gone: every log line meets a broken pipe.
  installation inst;
  inst.writeIni();
  int fds[2];
  // The read end is closed before the fork, so the child does not inherit it. With a reader left
  // open anywhere, writes to the pipe would not fail.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    std::string arg = "--dossier=" + inst.root();
    ::execl(kLanceur, kLanceur, arg.c_str(), "--sans-fenetre", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  EXPECT_TRUE(waitFor([&] { return inst.log().find("Prêt : ") != std::string::npos; }));
  EXPECT_TRUE(waitFor([&] { return catchesStopSignals(pid); }));
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Death by SIGPIPE would make WIFEXITED false, so this tells an orderly exit from a launcher
  // killed by its own log output.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  EXPECT_THAT(inst.log(), HasSubstr("Arrêt terminé"));
}

TEST(Launcher, TheFiscalBridgeStartsOnceReadyAndNeverOutlivesTheLauncher) {
  // An orderly stop kills it first, without a stop line; a launcher killed outright takes it along.
  for (int sig : {SIGTERM, SIGKILL}) {
    installation inst;
    inst.writeIni();
    std::filesystem::create_directories(inst.dir / "node");
    std::filesystem::create_symlink(nodeProgram(), inst.dir / "node/node");
    const std::string bridge = inst.dir / "app/addons/fiscal/pont-secef";
    writeText(bridge + "/serveur.js", readText(std::string(kSourceDir) + "/tests/fixtures/pont/serveur.js"));
    writeText(bridge + "/jeton.txt", std::string(40, 'k') + "\n");
    auto proc = startLanceur(inst, {"--sans-fenetre"});
    ASSERT_TRUE(waitFor([&] {
      return inst.log().find("Pont TAVELO SECEF démarré (Node.js livré, navigateur msedge)") != std::string::npos;
    })) << proc->err();
    const std::string bridgeLog = inst.dir / "donnees/journaux/pont-secef.log";
    ASSERT_TRUE(waitFor([&] { return fileExists(bridgeLog) && readText(bridgeLog).find("pid ") != std::string::npos; }));
    const std::string text = readText(bridgeLog);
    const int pid = std::atoi(text.c_str() + text.find("pid ") + 4);
    EXPECT_TRUE(alive(pid));
    EXPECT_THAT(http(inst.portWeb, "GET", "/__bureau/diagnostic").body,
                HasSubstr("Pont e-SECeF  : en marche sur 127.0.0.1:8760\n"));
    ASSERT_TRUE(waitFor([&] { return catchesStopSignals(proc->pid()); }));

    proc->signal(sig);
    EXPECT_TRUE(proc->wait(60s).has_value());
    EXPECT_TRUE(waitFor([&] { return !alive(pid); })) << "Node.js outlived the launcher, signal " << sig;
    EXPECT_EQ(count(inst.log(), "Pont TAVELO SECEF arrêté"), 0) << inst.log();
    // The database server shuts down on its own once its launcher is gone; wait for it here.
    EXPECT_TRUE(waitFor([&] { return processesNaming(inst.root()).empty(); }, 120s)) << "signal " << sig;
  }
}

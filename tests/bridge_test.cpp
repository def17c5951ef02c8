// The fiscal bridge supervisor with real Node.js programs of the tests' own (tests/fixtures/pont):
// a bridge that serves on 8760 and says what it was given, one that also starts a program of its
// own, one that fails at once. In-process launcher records on an io_context run by two threads;
// the waits are shortened through the code. The real launcher, killed and started again, for
// what a killed launcher leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/etat.hpp"
#include "bridge/pont.hpp"
#include "core/log.hpp"
#include "startup/startup.hpp"
#include "support/testutil.hpp"
#include "sys/files.hpp"
#include "sys/net.hpp"
#include "sys/process.hpp"

using namespace bureau;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;
namespace asio = boost::asio;

namespace {

const std::string token40 = "0123456789abcdefghijABCDEFGHIJ0123456789";

// A process that runs and has not ended (an ended one not yet reaped does not count).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line reads like "123 (node) S 1 ...". The program name may itself hold spaces or
  // parentheses, so the last ")" marks its end and the state letter stands two characters further
  // on; Z is a process that has ended but is not yet reaped.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The numbers that a bridge log gives after `word` ("pid 123\n"), in order.
std::vector<int> numbersAfter(const std::string& text, const std::string& word) {
  std::vector<int> out;
  // A match counts only at the start of a line, so the word inside other output is passed over. In
  // "enfant 4321" the number is read from offset 7: six letters and the blank.
  for (auto at = text.find(word + " "); at != std::string::npos; at = text.find(word + " ", at + 1))
    if (at == 0 || text[at - 1] == '\n') out.push_back(std::atoi(text.c_str() + at + word.size() + 1));
  return out;
}

// Ends the programs a failed test leaves behind (the children of our own bridges), by their ids.
struct endAtExit {
  // Filled by the tests as ids become known. The destructor also runs when an ASSERT leaves the
  // test early, which is when it matters; ids already ended are skipped.
  std::vector<int> pids;
  ~endAtExit() {
    for (int pid : pids)
      if (pid > 0 && alive(pid)) ::kill(pid, SIGKILL);
  }
};

// Exit watchers of the bridges the tests start.
const sys::taskCount watchers = sys::newTaskCount();

pontTimings quick() {
  pontTimings t;
  t.watchers = watchers;
  t.period = std::chrono::milliseconds(50);
  t.tokenPause = std::chrono::milliseconds(300);
  t.deferral = std::chrono::seconds(60);
  t.backoffStep = std::chrono::milliseconds(20);
  return t;
}

class Bridge : public ::testing::Test {
protected:
  Bridge() : work(asio::make_work_guard(io)) {
    cfg = loadConfig(dir.path());
    cfg.node = nodeProgram();
    (void)sys::makeDirs(cfg.logs, 0700);
    logPath = dir / "lanceur.log";
    logSetFile(*sys::openAppend(logPath, 0600));
    program("serveur.js");
    l = std::make_unique<launcher>(cfg, io, std::string(48, 'a'));
    equip(*l);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Bridge() override {
    l->stopping = true;
    std::shared_ptr<sys::child> last;
    {
      std::lock_guard lock(l->pont->mu);
      last = l->pont->cmd;
    }
    run(stopPont(*l));
    if (last) {
      EXPECT_TRUE(waitFor([&] { return last->exited(); })) << "the bridge outlived its stop";
    }
    // Ended is not reaped: an exit watcher still parked in the child's end holds the child, and
    // would be left behind when the loop stops.
    EXPECT_TRUE(waitFor([&] { return *watchers == 0; })) << *watchers;
    l->done.set();
    if (watching.valid()) {
      EXPECT_EQ(watching.wait_for(30s), std::future_status::ready) << "the loop ends with done";
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    logSetFile(-1);
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the test's own thread until the coroutine ends, and rethrows what it threw. It is not
    // for use inside a handler, where it would hold one of the two threads that must do the work.
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  void watch(pontTimings t = quick()) { watching = asio::co_spawn(io, pontWatch(*l, t), asio::use_future); }

  std::string bridgeDir() const { return pontDir(cfg); }
  // The fixture `name` as the bridge folder's serveur.js.
  void program(const std::string& name) {
    writeText(bridgeDir() + "/serveur.js", readText(std::string(kSourceDir) + "/tests/fixtures/pont/" + name));
  }
  void token(const std::string& text) { writeText(bridgeDir() + "/jeton.txt", text); }
  std::string log() const { return fileExists(logPath) ? readText(logPath) : ""; }
  std::string bridgeLog() const {
    return fileExists(cfg.logs + "/pont-secef.log") ? readText(cfg.logs + "/pont-secef.log") : "";
  }
  int count(const std::string& text) const {
    int n = 0;
    const std::string all = log();
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool waitCount(const std::string& text, int n, std::chrono::milliseconds limit = 60s) const {
    // At least `n`, because the loop goes on and may add lines between two looks; tests that need
    // an exact number check `count` afterwards.
    return waitFor([&] { return count(text) >= n; }, limit);
  }
  std::shared_ptr<sys::child> running() {
    std::lock_guard lock(l->pont->mu);
    return l->pont->cmd;
  }

  tempDir dir;
  config cfg;
  std::string logPath;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<launcher> l;
  std::vector<std::thread> threads;
  std::future<void> watching;
};

const std::string started = "Pont TAVELO SECEF démarré (Node.js livré, navigateur msedge)";
// This text and the next stop at the parenthesis, so a count takes in every exit status or number
// of processes.
const std::string ended = "Pont TAVELO SECEF arrêté (";
const std::string leftovers = "Pont TAVELO SECEF : processus restés d'un lancement précédent arrêtés (";

}  // namespace

TEST_F(Bridge, StartsWithItsEnvironmentServesAndIsKilledByTheShutdownWithoutALine) {
  token("  " + token40 + "\n");
  EXPECT_EQ(pontEtat(*l), "arrêté (0 échec(s) de démarrage)");
  watch();
  ASSERT_TRUE(waitCount(started, 1)) << log();
  ASSERT_TRUE(waitFor([&] { return bridgeLog().find("cwd ") != std::string::npos; })) << bridgeLog();
  EXPECT_THAT(bridgeLog(), HasSubstr("env PONT_SECEF_JETON=" + token40 + " PONT_SECEF_DONNEES=" + cfg.data +
                                     "/pont-secef PONT_SECEF_PORT=8760 PONT_SECEF_NAVIGATEUR=msedge\n"));
  EXPECT_THAT(bridgeLog(), HasSubstr("cwd " + bridgeDir() + "\n"));
  EXPECT_EQ(sys::fileMode(cfg.logs + "/pont-secef.log"), 0600);
  EXPECT_TRUE(waitFor([&] { return http(8760, "GET", "/").body == "pont\n"; }));
  EXPECT_EQ(pontEtat(*l), "en marche sur 127.0.0.1:8760");
  EXPECT_THAT(log(), Not(HasSubstr(token40))) << "the token never reaches the log";

  // The shutdown: stopping first, then the kill; no stop line and no new start follow.
  auto proc = running();
  ASSERT_TRUE(proc);
  l->stopping = true;
  run(stopPont(*l));
  EXPECT_TRUE(waitFor([&] { return proc->exited(); }));
  // Steps taken after the kill, then the end of the loop and of the exit watcher: what either
  // would have said or started has happened by now.
  for (int i = 0; i < 2; ++i) run(pontTick(*l, quick()));
  l->done.set();
  ASSERT_EQ(watching.wait_for(60s), std::future_status::ready) << "the loop ends with done";
  ASSERT_TRUE(waitFor([&] { return *watchers == 0; })) << *watchers;
  EXPECT_EQ(count(ended), 0) << log();
  EXPECT_EQ(count(started), 1) << log();
  EXPECT_EQ(pontEtat(*l), "arrêté (0 échec(s) de démarrage)");
}

TEST_F(Bridge, ANewTokenRestartsTheBridgeWithoutAStopLine) {
  token(token40);
  watch();
  ASSERT_TRUE(waitCount(started, 1)) << log();
  auto first = running();
  const std::string other(40, 'z');
  token(other);
  ASSERT_TRUE(waitCount("Pont TAVELO SECEF : nouveau jeton, redémarrage", 1)) << log();
  ASSERT_TRUE(waitCount(started, 2)) << log();
  // Checked without waiting: the second start line must not appear until the first process is
  // gone, as both use the same port.
  EXPECT_TRUE(first->exited());
  EXPECT_TRUE(waitFor([&] { return bridgeLog().find("PONT_SECEF_JETON=" + other) != std::string::npos; }));
  EXPECT_EQ(count(ended), 0) << log();
  EXPECT_EQ(count("nouveau jeton"), 1) << log();
}

TEST_F(Bridge, APortHeldByAnotherProgramDefersTheStart) {
  silentListener other(8760);
  token(token40);
  // The loop is not started here, so each call is exactly one step and the log holds only what
  // these two steps wrote.
  run(pontTick(*l, quick()));
  EXPECT_THAT(log(), HasSubstr("Pont TAVELO SECEF : le port 8760 est déjà utilisé (pont lancé à la main ?) : "
                               "démarrage automatique différé\n"));
  other.close();
  run(pontTick(*l, quick()));  // within the deferral: nothing, not even the line
  EXPECT_EQ(count("est déjà utilisé"), 1);
  EXPECT_EQ(count(started), 0);
  EXPECT_EQ(pontEtat(*l), "arrêté (0 échec(s) de démarrage)") << "a deferral is no failure";
}

TEST_F(Bridge, ABridgeThatKeepsFailingBacksOffAndTheCountNeverResets) {
  program("quitte.js");
  token(token40);
  watch();
  ASSERT_TRUE(waitCount(ended, 7)) << log();
  // One copy serves all the searches below, because the loop is still running and the file keeps
  // growing.
  const std::string all = log();
  std::size_t at = 0;
  // The delay grows by 30 s per failure and stops at 180: the seventh would be 210 and is held at
  // 180. Moving `at` past each match makes the order count and requires two separate 180 lines.
  for (int seconds : {30, 60, 90, 120, 150, 180, 180}) {
    const std::string line = "Pont TAVELO SECEF arrêté (exit status 3) : nouveau démarrage dans " +
                             std::to_string(seconds) + " s\n";
    at = all.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing, in order: " << line << all;
    ++at;
  }
  // Seven or more, since further failures may have come in after the seventh line was seen.
  EXPECT_THAT(pontEtat(*l), ::testing::MatchesRegex("arrêté \\(([7-9]|[1-9][0-9]+) échec\\(s\\) de démarrage\\)"));
  EXPECT_THAT(bridgeLog(), HasSubstr("pont : configuration refusée\n"));
}

TEST_F(Bridge, AStepThatOverlapsTheShutdownStartsNothing) {
  token(token40);
  pontTimings t = quick();
  // Long enough for the shutdown below to pass entirely within the pause between the kill and the
  // new start.
  t.tokenPause = std::chrono::milliseconds(1500);
  run(pontTick(*l, t));
  ASSERT_EQ(count(started), 1) << log();
  token(std::string(40, 'y'));
  // The step kills the bridge for the new token and pauses; the shutdown passes meanwhile.
  auto step = asio::co_spawn(io, pontTick(*l, t), asio::use_future);
  // This line is the sign that the step has seen the new token; only then is the shutdown let in.
  ASSERT_TRUE(waitCount("nouveau jeton", 1)) << log();
  l->stopping = true;
  run(stopPont(*l));
  // The step must have ended before the starts are counted, or a late start would go unseen.
  step.get();
  EXPECT_EQ(count(started), 1) << "no bridge started after the shutdown's stop\n" << log();
  EXPECT_FALSE(running());
}

TEST_F(Bridge, WhatTheBridgeStartedEndsWithItWhateverEndsIt) {
  // The bridge starts a program of its own (`sleep`) in its group: a new token, the bridge's own
  // end and the shutdown each take that program along.
  program("enfant.js");
  token(token40);
  endAtExit cleanup;
  auto children = [&] {
    auto ids = numbersAfter(bridgeLog(), "enfant");
    // Every look also refreshes the clean-up list, so whichever check fails, the programs known so
    // far are ended with the test.
    cleanup.pids = ids;
    return ids;
  };
  const std::string noted = cfg.data + "/pont-secef.groupe";
  watch();
  ASSERT_TRUE(waitFor([&] { return children().size() == 1; })) << log() << bridgeLog();
  const int first = children()[0];
  EXPECT_TRUE(alive(first));
  EXPECT_TRUE(fileExists(noted)) << "the running bridge's group is noted";

  struct step {
    const char* what;
    std::function<void()> act;
  };
  const step steps[] = {
      {"a new token", [&] { token(std::string(40, 'z')); }},
      {"the bridge's own end", [&] { running()->kill(); }},  // SIGKILL to Node.js alone
  };
  std::size_t n = 1;
  for (const auto& s : steps) {
    // Read before the act, since afterwards the last id in the log belongs to the next bridge's
    // program.
    const int child = children().back();
    s.act();
    // Each new bridge writes one more "enfant" line, so `n + 1` ids mean that the restart has
    // happened. With `n` at 1 the first round waits for two, the second for three.
    ASSERT_TRUE(waitFor([&] { return children().size() == n + 1; })) << s.what << "\n" << log() << bridgeLog();
    ++n;
    EXPECT_TRUE(waitFor([&] { return !alive(child); })) << s.what << ": its program outlived the bridge";
    EXPECT_TRUE(alive(children().back())) << s.what;
  }
  // Exactly one: the restart for a new token writes no such line and counts as no failure, so the
  // kill is the first failure and gets the shortest delay.
  EXPECT_EQ(count("Pont TAVELO SECEF arrêté (signal: killed) : nouveau démarrage dans 30 s"), 1) << log();

  const int last = children().back();
  auto bridge = running();
  ASSERT_TRUE(bridge);
  l->stopping = true;
  run(stopPont(*l));
  // The group's note is looked for only after the bridge itself has ended and its program is gone.
  run(bridge->wait());
  EXPECT_TRUE(waitFor([&] { return !alive(last); })) << "the shutdown left the bridge's program running";
  EXPECT_FALSE(fileExists(noted)) << "nothing is left to end at the next start";
  EXPECT_EQ(count(leftovers), 0) << log();
}

TEST_F(Bridge, AMissingProgramIsSaidOnceAndShownUntilItIsThere) {
  const std::string path = bridgeDir() + "/serveur.js";
  std::filesystem::remove(path);
  const std::string line = "Pont TAVELO SECEF : programme introuvable (" + path + ")\n";
  run(pontTick(*l, quick()));
  EXPECT_EQ(count(line), 0) << "no token: not configured, nothing to say";
  token(token40);
  // Three steps here and one more with the folder in place make four looks at a missing program,
  // for a single line in the log.
  for (int i = 0; i < 3; ++i) run(pontTick(*l, quick()));
  std::filesystem::create_directories(path);  // a folder in its place is no program either
  run(pontTick(*l, quick()));
  EXPECT_EQ(count(line), 1) << log();
  EXPECT_EQ(pontEtat(*l), "programme introuvable (" + path + ")");

  std::filesystem::remove(path);
  program("serveur.js");
  // One step is enough: the missing program led to no back-off that would hold this start back.
  run(pontTick(*l, quick()));
  EXPECT_EQ(count(started), 1) << log();
  EXPECT_EQ(pontEtat(*l), "en marche sur 127.0.0.1:8760");

  // Gone again: a new episode, a new line.
  std::filesystem::remove(path);
  run(pontTick(*l, quick()));
  // The second step must stay silent; the total of two is one line for each episode.
  run(pontTick(*l, quick()));
  EXPECT_EQ(count(line), 2) << log();
}

TEST(BridgeAfterAKilledLauncher, TheNextStartEndsWhatTheBridgeLeft) {
  installation inst;
  inst.writeIni();
  std::filesystem::create_directories(inst.dir / "node");
  std::filesystem::create_symlink(nodeProgram(), inst.dir / "node/node");
  const std::string bridge = inst.dir / "app/addons/fiscal/pont-secef";
  writeText(bridge + "/serveur.js", readText(std::string(kSourceDir) + "/tests/fixtures/pont/enfant.js"));
  writeText(bridge + "/jeton.txt", token40 + "\n");
  const std::string bridgeLog = inst.dir / "donnees/journaux/pont-secef.log";
  // The log does not exist until the first bridge has started, so a missing file counts as no
  // numbers yet.
  auto numbers = [&](const std::string& word) {
    return fileExists(bridgeLog) ? numbersAfter(readText(bridgeLog), word) : std::vector<int>{};
  };
  endAtExit cleanup;

  auto first = startLanceur(inst, {"--sans-fenetre"});
  ASSERT_TRUE(waitFor([&] { return numbers("enfant").size() == 1 && numbers("pid").size() == 1; }))
      << inst.log() << first->err();
  const int node = numbers("pid")[0], child = numbers("enfant")[0];
  cleanup.pids = {child};
  // This signal cannot be caught, so the launcher ends without its own shutdown and the bridge's
  // group is not cleared by it.
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait(60s).has_value());
  ASSERT_TRUE(waitFor([&] { return !alive(node); })) << "Node.js ends with its launcher";
  ASSERT_TRUE(alive(child)) << "what Node.js started is still there: the parent-death signal is not for it";
  // The database server shuts down on its own once its launcher is gone.
  ASSERT_TRUE(waitFor([&] { return processesNaming(inst.root()).empty(); }, 120s));

  auto second = startLanceur(inst, {"--sans-fenetre"});
  // The "1)" requires that exactly one process was found and ended: the child, since Node.js was
  // already gone.
  EXPECT_TRUE(waitFor([&] { return count(inst.log(), leftovers + "1)\n") == 1; })) << inst.log() << second->err();
  EXPECT_TRUE(waitFor([&] { return !alive(child); }));
  EXPECT_TRUE(waitFor([&] { return numbers("enfant").size() == 2; })) << "the bridge starts again";
  if (numbers("enfant").size() == 2) cleanup.pids.push_back(numbers("enfant")[1]);
  // Before its handlers are in place, SIGTERM would end the launcher at once by default, with no
  // orderly shutdown to check.
  ASSERT_TRUE(waitFor([&] { return catchesStopSignals(second->pid()); }));
  second->signal(SIGTERM);
  EXPECT_TRUE(second->wait(60s).has_value());
  EXPECT_EQ(count(inst.log(), leftovers), 1) << inst.log();
  EXPECT_TRUE(waitFor([&] { return processesNaming(inst.root()).empty(); }, 120s));
}

TEST(PontJeton, WhatCountsAsAToken) {
  tempDir dir;
  config c = loadConfig(dir.path());
  c.node = nodeProgram();
  const std::string file = pontDir(c) + "/jeton.txt";
  // The program must exist, or the state text below could speak of that instead of the token.
  writeText(pontDir(c) + "/serveur.js", "'use strict';\n");
  struct row {
    const char* what;
    std::string content;  // written as jeton.txt; "<dir>" makes it a folder, "<none>" leaves it out
    std::string want;
  };
  // The shortest token has 32 characters, counted after trimming: the row with blanks writes 37
  // characters but keeps 31, and is refused. The rows with a line break or a NUL inside hold 41,
  // so it is the character that rules them out, not the length.
  const row rows[] = {
      {"40 characters", token40, token40},
      {"blanks and a line end around it", " \t" + token40 + "\r\n", token40},
      {"32 characters", token40.substr(0, 32), token40.substr(0, 32)},
      {"31 characters", token40.substr(0, 31), ""},
      {"31 characters once trimmed", "  " + token40.substr(0, 31) + "   \n", ""},
      {"a line break inside", token40.substr(0, 20) + "\n" + token40.substr(20), ""},
      {"a NUL inside", token40.substr(0, 20) + std::string(1, '\0') + token40.substr(20), ""},
      {"larger than a token can be", std::string(5000, 'x'), ""},
      {"a folder", "<dir>", ""},
      {"missing", "<none>", ""},
  };
  for (const auto& r : rows) {
    // Clears what the previous row left, file or folder; the "missing" row depends on it.
    std::filesystem::remove_all(file);
    if (r.content == "<dir>") std::filesystem::create_directories(file);
    else if (r.content != "<none>") writeText(file, r.content);
    EXPECT_EQ(pontJeton(c), r.want) << r.what;
    EXPECT_EQ(pontEtatText(c, {}), r.want.empty() ? "non configuré (aucun jeton : Certification fiscale → TAVELO SECEF CONNECT)"
                                                   : "arrêté (0 échec(s) de démarrage)")
        << r.what;
  }
}

TEST(PontNavigateur, NameHandedToTheBridge) {
  struct row {
    const char* navigateur;
    const char* pontBrowser;  // POS_BUREAU_PONT_NAVIGATEUR
    const char* want;
  };
  // A browser named by `navigateur` wins over `pontBrowser`, as "chrome" does over "firefox". With
  // "auto" the second setting decides, and "msedge" stands in when it is empty. "chromium" is not
  // handed on either: it too ends as "msedge".
  const row rows[] = {
      {"auto", "", "msedge"},
      {"auto", "firefox", "firefox"},
      {"chrome", "firefox", "chrome"},
      {"chromium", "", "msedge"},
  };
  for (const auto& r : rows) {
    config c;
    c.navigateur = r.navigateur;
    c.pontBrowser = r.pontBrowser;
    EXPECT_EQ(pontNavigateur(c), r.want) << r.navigateur << " / " << r.pontBrowser;
  }
}

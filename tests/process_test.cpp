// The child-process layer, with real shells: how a child ends and how that reads, what it gets
// (environment, working folder, process group, standard streams), and that it dies with the
// launcher. Awaits run on an io_context with two threads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "support/failwait.hpp"
#include "support/testutil.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

using namespace bureau;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The whole script travels as one argument after -c, so the shell does all the parsing. Tests
// replace path afterwards and keep these arguments.
sys::command shell(const std::string& script) {
  sys::command c;
  c.path = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

// Sleeps far longer than any wait in these tests, so when this child ends within a test, something
// killed it.
sys::command sleeper() {
  sys::command c;
  c.path = "sleep";
  c.args = {"1000"};
  return c;
}

// The process `pid` is gone: no such process, or a zombie nobody reaps (an orphan's new parent
// in a container may never wait).
bool gone(int pid) {
  // Signal 0 delivers nothing and only checks that the pid exists. Just ESRCH counts as gone:
  // EPERM would mean the process is there but belongs to someone else.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = sys::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The pid existed a moment ago, so an unreadable stat file is taken as the process vanishing
  // between the two calls.
  if (!stat) return true;
  // The program name stands in parentheses and may itself contain spaces or ')', so the search
  // runs from the end. The state letter comes two characters later: in "123 (sleep) Z 1" the last
  // ')' is at index 10 and the Z at 12.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

class Child : public ::testing::Test {
protected:
  void SetUp() override {
    // The work guard already exists as a member, so run() does not return while there is nothing
    // to do yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work_.reset();
    // Stopping abandons handlers still pending, so an await that timed out cannot keep the joins
    // below from finishing. The joins must come before the members go: destroying a joinable
    // std::thread terminates the program.
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // Blocks the calling test thread while the coroutine runs on the io threads; an exception thrown
  // in the coroutine comes out of get(). Calling it from an io thread would take away one of the
  // two threads that have to finish the work.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no end after 60 s");
    return f.get();
  }

  // For children that are expected to start: an error value becomes an exception, which fails the
  // test with its text. Tests of failing starts call sys::child::start directly.
  std::shared_ptr<sys::child> start(const sys::command& cmd) {
    auto c = sys::child::start(io.get_executor(), cmd);
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
  }

  sys::exitResult wait(const std::shared_ptr<sys::child>& c) { return run(c->wait()); }

  sys::runResult combined(const sys::command& cmd) {
    return run(sys::combinedOutput(io.get_executor(), cmd));
  }

  asio::io_context io;

private:
  // Built from io, so it has to be declared after it; members are initialised in declaration
  // order.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::vector<std::thread> threads_;
};

// The three renderings differ only for a clean exit: text() still says "exit status 0", while
// waitText() and the error read "<nil>". A signal without a name, such as 40, falls back to its
// number.
TEST(ExitResult, ReadsLikeTheSystemPrintsIt) {
  struct row {
    sys::exitResult r;
    const char* text;
    const char* waitText;
  };
  const row rows[] = {
      {{0, 0, false}, "exit status 0", "<nil>"},
      {{3, 0, false}, "exit status 3", "exit status 3"},
      {{0, SIGKILL, false}, "signal: killed", "signal: killed"},
      {{0, SIGTERM, false}, "signal: terminated", "signal: terminated"},
      {{0, SIGINT, false}, "signal: interrupt", "signal: interrupt"},
      {{0, SIGABRT, true}, "signal: aborted (core dumped)", "signal: aborted (core dumped)"},
      {{0, SIGSEGV, false}, "signal: segmentation fault", "signal: segmentation fault"},
      {{0, SIGPIPE, false}, "signal: broken pipe", "signal: broken pipe"},
      {{0, 40, false}, "signal: signal 40", "signal: signal 40"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.r.text(), r.text);
    EXPECT_EQ(r.r.waitText(), r.waitText);
    EXPECT_EQ(errText(r.r.err()), r.waitText);
  }
}

TEST_F(Child, EndsAsTheShellSays) {
  struct row {
    const char* path;
    const char* script;
    const char* waitText;
  };
  const row rows[] = {
      {"/bin/sh", "exit 0", "<nil>"},
      {"/bin/sh", "exit 3", "exit status 3"},
      {"sh", "exit 4", "exit status 4"},  // found through PATH
      {"/bin/sh", "kill -TERM $$", "signal: terminated"},
      {"/bin/sh", "kill -INT $$", "signal: interrupt"},
      {"/bin/sh", "kill -HUP $$", "signal: hangup"},
  };
  for (const auto& r : rows) {
    sys::command cmd = shell(r.script);
    cmd.path = r.path;
    auto c = start(cmd);
    EXPECT_EQ(wait(c).waitText(), r.waitText) << r.script;
    EXPECT_TRUE(c->exited()) << r.script;
  }
}

TEST_F(Child, StartFailuresAreErrorValues) {
  testutil::tempDir d;
  // The content is a valid script and only the execute bit is absent, so the start fails with
  // "Permission denied" and not with a missing file.
  testutil::writeText(d / "not-exec.sh", "#!/bin/sh\nexit 0\n");
  ::chmod((d / "not-exec.sh").c_str(), 0644);
  struct row {
    // inFile comes last with a default, so only the row that needs it names it.
    std::string path, dir, outFile, text, inFile = "";
  };
  const row rows[] = {
      {"/nonexistent/prog", "", "", "démarrage de /nonexistent/prog impossible : No such file or directory"},
      {"bureau-no-such-program", "", "", "démarrage de bureau-no-such-program impossible : No such file or directory"},
      {d / "not-exec.sh", "", "", "démarrage de " + (d / "not-exec.sh") + " impossible : Permission denied"},
      {"/bin/sh", "/nonexistent/dir", "",
       "démarrage de /bin/sh impossible : dossier de travail /nonexistent/dir : No such file or directory"},
      {"/bin/sh", "", "/nonexistent/x.log",
       "démarrage de /bin/sh impossible : /nonexistent/x.log : No such file or directory"},
      {"/bin/sh", "", "", "démarrage de /bin/sh impossible : /nonexistent/in.sql : No such file or directory",
       "/nonexistent/in.sql"},
  };
  for (const auto& r : rows) {
    // This script would succeed if it ran, so the failure can only come from what the row changes.
    sys::command cmd = shell("exit 0");
    cmd.path = r.path;
    cmd.dir = r.dir;
    cmd.inFile = r.inFile;
    if (!r.outFile.empty()) {
      cmd.out = sys::output::append;
      cmd.outFile = r.outFile;
    }
    auto c = sys::child::start(io.get_executor(), cmd);
    // Has to be an ASSERT: the next line reads error(), which is there only when the start failed.
    ASSERT_FALSE(c) << r.path << " started";
    EXPECT_EQ(c.error().text(), r.text);
  }
  // A captured run reports the start failure as its outcome.
  sys::command missing = shell("");
  missing.path = "/nonexistent/prog";
  EXPECT_EQ(errText(combined(missing).err), "démarrage de /nonexistent/prog impossible : No such file or directory");
}

TEST_F(Child, KillAndSignalFromAnotherThread) {
  struct row {
    int sig;  // 0: kill()
    const char* waitText;
  };
  for (const row& r : {row{0, "signal: killed"}, row{SIGTERM, "signal: terminated"}}) {
    auto c = start(sleeper());
    EXPECT_FALSE(c->exited());
    // Sent from an io thread while the test awaits the end through the other.
    asio::post(io, [c, sig = r.sig] { sig == 0 ? c->kill() : c->signal(sig); });
    EXPECT_EQ(wait(c).waitText(), r.waitText);
    EXPECT_TRUE(c->exited());
    c->kill();  // after the end: reaches nothing, fails nothing
    EXPECT_EQ(wait(c).waitText(), r.waitText) << "a second wait gives the same end";
  }
}

TEST_F(Child, AFailedLookAtTheEndIsNoEnd) {
  for (int err : {EINTR, EAGAIN, ECHILD, EBADF}) {
    SCOPED_TRACE(err);
    // A running child: it stays watched and alive, and is still killed.
    auto c = start(sleeper());
    // Read before the failure is armed. Read afterwards, the count could already include that
    // failure, and the wait for a higher one would run out.
    const int before = testutil::waitsFailed();
    testutil::failNextWait(err);
    ASSERT_TRUE(testutil::waitFor([&] { return testutil::waitsFailed() > before; })) << "its end is never looked for";
    EXPECT_FALSE(c->exited());
    EXPECT_EQ(::kill(c->pid(), 0), 0);
    c->kill();
    EXPECT_EQ(wait(c).waitText(), "signal: killed");
    EXPECT_TRUE(gone(c->pid()));
    // An ended one: its status is read again, not lost.
    testutil::failNextWait(err);
    EXPECT_EQ(wait(start(shell("exit 3"))).waitText(), "exit status 3");
    // Clears what may still be armed, so that no later child meets it.
    testutil::failNextWait(0);
  }
}

TEST_F(Child, CapturedOutput) {
  struct row {
    const char* script;
    std::string out;
    const char* waitText;
  };
  // Standard output and standard error arrive in one string, in the order written. The last row
  // blocks on a full pipe unless the output is read while the child still runs.
  const row rows[] = {
      {"echo a; echo b >&2; echo c", "a\nb\nc\n", "<nil>"},
      {"echo oops >&2; exit 2", "oops\n", "exit status 2"},
      {"cat; echo fin", "fin\n", "<nil>"},  // standard input is empty, not the launcher's
      {"head -c 300000 /dev/zero | tr '\\0' x", std::string(300000, 'x'), "<nil>"},  // more than a pipe holds
  };
  for (const auto& r : rows) {
    auto res = combined(shell(r.script));
    EXPECT_EQ(res.out, r.out) << r.script;
    EXPECT_EQ(errText(res.err), r.waitText) << r.script;
  }
}

TEST_F(Child, StandardInputFromAFile) {
  // More than a pipe holds, without a final line feed: the program reads the file to its end.
  testutil::tempDir d;
  std::string text;
  // Comes to 228,893 bytes with the final "fin", against the 65,536 a Linux pipe holds by default.
  for (int i = 0; i < 20000; ++i) text += "ligne " + std::to_string(i) + "\n";
  text += "fin";
  testutil::writeText(d / "in.sql", text);
  // Both cats share one open file and its offset. The first prints everything, echo adds the line
  // feed the file lacks, and the second prints nothing, which gives text + "\n".
  sys::command cmd = shell("cat; echo; cat");
  cmd.inFile = d / "in.sql";
  auto res = combined(cmd);
  EXPECT_EQ(errText(res.err), "<nil>");
  EXPECT_EQ(res.out, text + "\n") << "the second cat finds the input at its end";
}

TEST_F(Child, GrandchildHoldingThePipeDoesNotHoldTheWait) {
  auto t0 = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe and keeps it open for 60 s after the shell has
  // ended. Waiting for end of file would take that long, so the 30 s limit below tells the two
  // behaviours apart.
  auto res = combined(shell("sleep 60 & echo $!"));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(res.out.empty());
  int grandchild = std::atoi(res.out.c_str());
  // Guards the kill below: pid 0 would send SIGKILL to the test's own process group, and a
  // negative one to another group.
  ASSERT_GT(grandchild, 0) << res.out;
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(errText(res.err), "<nil>");
  EXPECT_EQ(res.out, std::to_string(grandchild) + "\n");
  EXPECT_LT(took, 30s) << "the wait followed the grandchild";
}

TEST_F(Child, AppendsToFile) {
  testutil::tempDir d;
  // The line already there shows that the file is appended to and not truncated; the second script
  // shows that standard error lands in it too.
  testutil::writeText(d / "console.log", "zero\n");
  for (const char* script : {"echo one", "echo two >&2"}) {
    sys::command cmd = shell(script);
    cmd.out = sys::output::append;
    cmd.outFile = d / "console.log";
    EXPECT_EQ(wait(start(cmd)).waitText(), "<nil>");
  }
  EXPECT_EQ(testutil::readText(d / "console.log"), "zero\none\ntwo\n");

  sys::command fresh = shell("echo new");
  fresh.out = sys::output::append;
  fresh.outFile = d / "fresh.log";
  // The file does not exist yet, so this is the mode it is created with.
  fresh.outMode = 0600;
  EXPECT_EQ(wait(start(fresh)).waitText(), "<nil>");
  EXPECT_EQ(testutil::readText(d / "fresh.log"), "new\n");
  EXPECT_EQ(sys::fileMode(d / "fresh.log"), 0600);
}

TEST_F(Child, EnvironmentAndWorkingFolder) {
  testutil::tempDir d;
  sys::command cmd = shell("echo \"$BUREAU_X|$HOME|$PATH\"; env | grep -c '^BUREAU_X='; pwd -P");
  // Given entries override inherited ones and the last duplicate wins: BUREAU_X reads 2, and the
  // grep counts it once, so the first value is not passed along as well. PATH is not listed and
  // comes through unchanged.
  cmd.env = {"BUREAU_X=1", "HOME=/ailleurs", "BUREAU_X=2"};
  cmd.dir = d.path();
  auto res = combined(cmd);
  const char* path = std::getenv("PATH");
  EXPECT_EQ(res.out, fmt::format("2|/ailleurs|{}\n1\n{}\n", path ? path : "",
                                 std::filesystem::canonical(d.path()).string()));
}

TEST_F(Child, LauncherDescriptorsStayBehind) {
  // Like the front server's listening socket, opened without close-on-exec.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The shell looks in its own /proc entry and prints each number it finds open. The closing true
  // keeps the exit status at 0 whatever the last test gave.
  auto res = combined(shell(fmt::format("for fd in {} {}; do test -e /proc/$$/fd/$fd && echo $fd; done; true",
                                        fds[0], fds[1])));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(res.out, "") << "descriptors inherited by the child";
}

TEST_F(Child, ProcessGroup) {
  for (bool newGroup : {true, false}) {
    sys::command cmd = sleeper();
    cmd.newGroup = newGroup;
    // Started from a thread that ends at once: the child must not die with that thread.
    std::shared_ptr<sys::child> c;
    // Linux sends a parent-death signal when the thread that forked the child ends, not when the
    // whole process does. The join makes sure that thread is over before the checks.
    std::thread([&] { c = start(cmd); }).join();
    // Running another child to its end gives a wrongly sent kill time to arrive and be noticed.
    EXPECT_EQ(wait(start(shell("exit 0"))).waitText(), "<nil>");
    EXPECT_FALSE(c->exited()) << "killed when the thread that started it ended";
    if (newGroup)
      EXPECT_EQ(::getpgid(c->pid()), c->pid());
    else
      EXPECT_EQ(::getpgid(c->pid()), ::getpgid(0));
    c->kill();
    EXPECT_EQ(wait(c).waitText(), "signal: killed");
  }
}

TEST_F(Child, ManyAtOnceFromBothThreads) {
  // Started and awaited on both io threads at once.
  constexpr int n = 24;
  std::vector<std::future<std::string>> ends;
  for (int i = 0; i < n; ++i)
    ends.push_back(asio::co_spawn(
        io,
        [i]() -> asio::awaitable<std::string> {
          auto ex = co_await asio::this_coro::executor;
          // For i = 7 the script prints 7 and exits with 2, so the future yields "7\nexit status
          // 2"; for i = 5 it yields "5\n<nil>".
          auto res = co_await sys::combinedOutput(ex, shell(fmt::format("echo {}; exit {}", i, i % 5)));
          co_return res.out + errText(res.err);
        },
        asio::use_future));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(ends[i].wait_for(60s), std::future_status::ready) << i;
    EXPECT_EQ(ends[i].get(), fmt::format("{}\n{}", i, i % 5 == 0 ? "<nil>" : fmt::format("exit status {}", i % 5)));
  }
}

// The helper process of DiesWithTheLauncher: this test program run again with
// BUREAU_PROCESS_PIDFILE set starts a sleep through the layer, says its pid, then waits to be
// killed, before any test runs.
const bool helperMode = [] {
  // Runs while globals are initialised, before main. Without the variable it returns at once and
  // the tests run as usual; with it, each path leaves through _Exit, so main is not reached.
  const char* pidFile = std::getenv("BUREAU_PROCESS_PIDFILE");
  if (pidFile == nullptr) return false;
  asio::io_context io;
  auto c = sys::child::start(io.get_executor(), sleeper());
  // The test polls for this file and reads the pid as soon as it appears.
  if (!c || !sys::replaceFile(pidFile, std::to_string((*c)->pid()), 0644)) std::_Exit(3);
  std::this_thread::sleep_for(120s);
  (*c)->kill();
  std::_Exit(4);  // not killed
}();

TEST(ChildOrphan, DiesWithTheLauncher) {
  testutil::tempDir d;
  testutil::process::options opts;
  opts.env = {"BUREAU_PROCESS_PIDFILE=" + (d / "pid")};
  testutil::process helper({sys::executablePath()}, opts);
  ASSERT_TRUE(testutil::waitFor([&] { return testutil::fileExists(d / "pid"); }))
      << helper.out() << helper.err();
  int sleepPid = std::stoi(testutil::readText(d / "pid"));
  // The sleep must be seen alive first, or its absence later would prove nothing.
  ASSERT_FALSE(gone(sleepPid));

  // SIGKILL cannot be caught, so the helper gets no chance to kill its child on the way out.
  helper.signal(SIGKILL);
  ASSERT_TRUE(helper.wait().has_value());
  bool died = testutil::waitFor([&] { return gone(sleepPid); }, 30s);
  // Keeps a failed run from leaving the sleep behind.
  if (!died) ::kill(sleepPid, SIGKILL);
  EXPECT_TRUE(died) << "the sleep outlived the launcher that started it";
}

}  // namespace

// The application window and the idle watchdog, in-process: the browser's command line, the
// search, the profile lock test against live and dead processes, the window-wait line with
// browsers of the tests' own (tests/fixtures/navigateur: one that hands over and ends at once,
// one that keeps the profile while no page beats), the watchdog's decisions on a calendar that
// the test moves, and its loop on a shortened period.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "startup/startup.hpp"
#include "support/testutil.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "web/pool.hpp"
#include "web/watchdog.hpp"
#include "window/window.hpp"

using namespace bureau;
using namespace testutil;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
namespace asio = boost::asio;

namespace {

const std::string fixtures = std::string(kSourceDir) + "/tests/fixtures/navigateur/";

class Window : public ::testing::Test {
protected:
  Window() : work(asio::make_work_guard(io)) {
    cfg = loadConfig(dir.path());
    cfg.portWeb = 8741;
    (void)sys::makeDirs(cfg.logs, 0700);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Window() override {
    if (l) {
      std::shared_ptr<sys::child> browser;
      {
        std::lock_guard lock(l->win->mu);
        browser = l->win->proc;
      }
      if (browser) {
        browser->kill();
        // Waited for as the window's own waiter waits: once this wait has returned, the end has
        // been raised and that waiter has left the child (it was holding it) for the loop's
        // queue, which the loop's end clears. An ended process is not yet a reaped one.
        auto ended = asio::co_spawn(io, browser->wait(), asio::use_future);
        EXPECT_EQ(ended.wait_for(60s), std::future_status::ready) << "the browser outlived its kill";
      }
      l->done.set();
      if (watching.valid()) {
        EXPECT_EQ(watching.wait_for(30s), std::future_status::ready) << "the watchdog ends with done";
      }
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // The launcher record, made once the test has chosen its settings. The shutdown only notes its
  // reason and raises done.
  launcher& make() {
    l = std::make_unique<launcher>(cfg, io, std::string(48, 'a'));
    equip(*l);
    // Assigned after equip, so this replacement is the one in force. The reason comes by value and
    // so lives in the coroutine's own frame.
    l->stopSequence = [this](std::string why) -> asio::awaitable<void> {
      {
        // The reason is stored before done is raised, so whoever sees the watchdog finished also
        // finds the reason in stops().
        std::lock_guard lock(mu);
        reasons.push_back(why);
      }
      l->done.set();
      co_return;
    };
    return *l;
  }
  // Needs make() first. At a period of 50 ms, a limit of 1 s is passed after about twenty checks,
  // so the tests see a decision quickly. The future becomes ready when the coroutine returns.
  void watch(std::chrono::seconds inactif) {
    web::watchdogTimings t;
    t.period = 50ms;
    watching = asio::co_spawn(io, web::watchdog(*l, inactif, t), asio::use_future);
  }
  std::vector<std::string> stops() {
    std::lock_guard lock(mu);
    return reasons;
  }
  std::string log() const { return fileExists(logPath) ? readText(logPath) : ""; }
  // Hands out a shared copy, so the child object stays valid after the lock is released; null when
  // no browser was started.
  std::shared_ptr<sys::child> browser() {
    std::lock_guard lock(l->win->mu);
    return l->win->proc;
  }

  tempDir dir;
  // Programs looked up in PATH are found first in the test's own bin folder (empty unless the test
  // puts one there): set here, before the threads start, and given back after they are joined.
  envVar path{"PATH", dir / "bin" + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")};
  config cfg;
  std::string logPath = dir / "lanceur.log";
  // The log goes there too while the fixture lives (given back after the threads are joined).
  logTo logging{logPath};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::unique_ptr<launcher> l;
  std::future<void> watching;
  std::mutex mu;
  std::vector<std::string> reasons;
};

// The name of each argument ("--name" of "--name=value"), in their order.
std::vector<std::string> namesOf(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(a.substr(0, a.find('=')));
  return out;
}

// The value of the argument `name` ("--name=value"); nothing when it has none or is absent.
std::optional<std::string> valueOf(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args)
    if (a.starts_with(name + "=")) return a.substr(name.size() + 1);
  return std::nullopt;
}

TEST(WindowArguments, EachFlagOnceInItsPlacePrintingThenTheExtrasLast) {
  const std::string url = "http://127.0.0.1:8740/";
  // The window on the address with its own profile, without first-run or default-browser
  // questions, translation prompt or background mode, maximised.
  const std::vector<std::string> always = {"--app",           "--user-data-dir",   "--no-first-run",
                                           "--no-default-browser-check", "--disable-features",
                                           "--start-maximized", "--disable-background-mode"};
  struct row {
    const char* what;
    bool kiosquePrint;
    std::vector<std::string> extra;
    std::vector<std::string> after;  // the names after those of `always`
  } rows[] = {
      {"printing with its dialog", false, {}, {}},
      {"printing without dialog", true, {}, {"--kiosk-printing"}},
      {"extras", false, {"--no-sandbox"}, {"--no-sandbox"}},
      {"printing, then the extras in their order", true, {"--no-sandbox", "--disable-gpu"},
       {"--kiosk-printing", "--no-sandbox", "--disable-gpu"}},
  };
  for (const auto& r : rows) {
    config c = loadConfig("/opt/pos");
    c.kiosquePrint = r.kiosquePrint;
    const auto args = browserArgs(c, url, r.extra);
    auto want = always;
    want.insert(want.end(), r.after.begin(), r.after.end());
    EXPECT_THAT(namesOf(args), ElementsAreArray(want)) << r.what;
    EXPECT_EQ(valueOf(args, "--app"), url) << r.what;
    EXPECT_EQ(valueOf(args, "--user-data-dir"), profileDir(c)) << r.what;
    const std::string features = "," + valueOf(args, "--disable-features").value_or("") + ",";
    EXPECT_THAT(features, HasSubstr(",Translate,")) << r.what << ": the translation prompt stays on";
  }
}

// The arguments the launcher adds for its account are what this account's Chromium needs: it
// starts with them, and, when there are any (as root, Chromium refuses to start without
// "--no-sandbox"), it does not start without them, so that none is added for nothing (an
// ordinary account keeps the sandbox). The real browser, headless: no display needed.
TEST(WindowArguments, TheExtrasAreWhatThisAccountsChromiumNeedsToStart) {
  const std::string chromium = "/usr/bin/chromium";
  if (!fileExists(chromium)) GTEST_SKIP() << chromium << " is needed and absent here";
  tempDir d;
  auto run = [&](const std::vector<std::string>& extra, const std::string& profile) {
    std::vector<std::string> argv = {chromium, "--headless", "--no-first-run", "--user-data-dir=" + d / profile,
                                     "--dump-dom"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("data:text/html,<p>fenetre prete</p>");
    process p(argv);
    auto status = p.wait(120s);
    EXPECT_TRUE(status.has_value()) << "Chromium did not end";
    return std::pair{status.value_or(-1), p.out() + p.err()};
  };
  const auto extra = extraBrowserArgs();
  auto [with, withOut] = run(extra, "avec");
  EXPECT_EQ(with, 0) << withOut;
  EXPECT_THAT(withOut, HasSubstr("<p>fenetre prete</p>"));
  if (extra.empty()) return;
  auto [without, withoutOut] = run({}, "sans");
  EXPECT_NE(without, 0) << "Chromium starts here without them: they are added for nothing\n" << withoutOut;
}

TEST(WindowSearch, VariableFirstThenTheTwoPathsInOrder) {
  tempDir d;
  const std::string chromium = d / "chromium", chrome = d / "google-chrome", missing = d / "absent";
  writeText(chrome, "");
  // The first candidate that exists wins; chromium is not written yet, so the second case falls
  // through to chrome. A path set by the variable is returned as it is, even when nothing is
  // there.
  struct {
    std::string override;
    std::vector<std::string> candidates;
    std::string want;
  } cases[] = {
      {"", {missing, chrome}, chrome},
      {"", {chromium, chrome}, chrome},
      {"", {missing, d / "autre"}, ""},
      {"/opt/navigateur inexistant", {chrome}, "/opt/navigateur inexistant"},
  };
  for (const auto& tc : cases) EXPECT_EQ(findBrowser(tc.override, tc.candidates), tc.want) << tc.override;
  writeText(chromium, "");
  EXPECT_EQ(findBrowser("", {chromium, chrome}), chromium) << "chromium comes first when both are there";
}

TEST(ProfileLock, HeldOnlyByALiveBrowserOnThisProfile) {
  tempDir d;
  const std::string profile = d / "fenetre";
  writeText(profile + "/Default/Preferences", "{}");
  // A stand-in for the browser: a live process of this user started on the profile.
  ASSERT_EQ(::mkfifo((d / "tube").c_str(), 0600), 0);
  // Opening a pipe for reading blocks until someone opens it for writing, which nobody does, so
  // the shell stays alive until the object kills it. The script ignores the last argument; it is
  // there to appear in the command line.
  process holder({"/bin/sh", "-c", "read -r _ <\"$1\"", "sh", d / "tube", "--user-data-dir=" + profile});
  // Just as alive, but without the profile in its command line: the case of a process number used
  // again by another program.
  process other({"/bin/sh", "-c", "read -r _ <\"$1\"", "sh", d / "tube"});
  process ended({"/bin/true", "--user-data-dir=" + profile});
  ASSERT_TRUE(ended.wait().has_value());

  // The link's target is plain text, not a real path, so the link dangles. The old one is removed
  // first because create_symlink fails on an existing name.
  auto lockTo = [&](const std::string& target) {
    std::filesystem::remove(profile + "/SingletonLock");
    std::filesystem::create_symlink(target, profile + "/SingletonLock");
  };
  // The process number is what follows the last dash. It must be a whole number above zero, and
  // name a live process started on this profile: 12ab or an empty rest means no holder.
  struct {
    std::string target;
    bool held;
  } cases[] = {
      {"caisse-du-magasin-2-" + std::to_string(holder.pid()), true},  // host names may hold dashes
      {std::to_string(holder.pid()), true},                           // no dash: the whole target
      {"caisse-" + std::to_string(ended.pid()), false},               // that process has ended
      {"caisse-" + std::to_string(other.pid()), false},  // the number now belongs to another program
      {"caisse-0", false},
      {"caisse--5", false},
      {"caisse-12ab", false},
      {"caisse-", false},
  };
  for (const auto& tc : cases) {
    lockTo(tc.target);
    EXPECT_EQ(profileInUse(profile), tc.held) << tc.target;
  }
  std::filesystem::remove(profile + "/SingletonLock");
  EXPECT_FALSE(profileInUse(profile)) << "no lock";
  // The text names the live holder, so only the kind of file can make this false.
  writeText(profile + "/SingletonLock", "caisse-" + std::to_string(holder.pid()));
  EXPECT_FALSE(profileInUse(profile)) << "a plain file is no lock";
  EXPECT_FALSE(profileInUse(d / "absent"));
}

TEST_F(Window, ABrowserThatHandsOverIsNotedWithItsRunTimeAndStatus) {
  cfg.browserProgram = fixtures + "rend-la-main";
  make();
  auto opened = openWindow(*l, {});
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_TRUE(*opened) << "a browser started by this call";
  {
    std::lock_guard lock(l->win->mu);
    EXPECT_EQ(l->win->browser, cfg.browserProgram);
  }
  EXPECT_THAT(log(), HasSubstr("Fenêtre : " + cfg.browserProgram + " http://127.0.0.1:8741/\n"));
  // The end of the browser is noted in the background after openWindow has returned, so the line
  // has to be waited for.
  ASSERT_TRUE(waitFor([&] { return log().find("Fenêtre : processus du navigateur terminé après ") != std::string::npos; }))
      << log();
  // The run time varies, so a pattern stands in for it; a status of 0 is written as <nil>.
  EXPECT_THAT(log(), testing::ContainsRegex("Fenêtre : processus du navigateur terminé après [0-9]+ ms \\(<nil>\\)\n"));
  // The fixture writes its arguments next to the profile folder, one per line. It has ended by
  // now, so the file is complete.
  const std::string args = readText(profileDir(cfg) + ".arguments");
  std::string want;
  for (const auto& a : browserArgs(cfg, l->appURL(), extraBrowserArgs())) want += a + "\n";
  EXPECT_EQ(args, want);
}

TEST_F(Window, ABrowserThatFailsAtOnceShowsItsStatus) {
  const std::string program = dir / "navigateur";
  writeText(program, "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  cfg.browserProgram = program;
  make();
  // Starting counts as success even though the script fails right after; value_or(false) makes an
  // error and a plain false fail alike.
  ASSERT_TRUE(openWindow(*l, {}).value_or(false));
  EXPECT_TRUE(waitFor([&] { return log().find("après ") != std::string::npos; }));
  EXPECT_THAT(log(), testing::ContainsRegex("terminé après [0-9]+ ms \\(exit status 3\\)\n"));
}

TEST_F(Window, AProgramThatCannotStartIsAnErrorWithoutFallback) {
  cfg.browserProgram = dir / "absent";
  make();
  auto opened = openWindow(*l, {});
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().text(), HasSubstr(cfg.browserProgram));
  std::lock_guard lock(l->win->mu);
  EXPECT_EQ(l->win->browser, cfg.browserProgram) << "the path found stays";
  // This is the system's text for ENOENT, so the failed start is known before openWindow returns
  // and not only later in the log.
  EXPECT_EQ(l->win->failure, "No such file or directory") << "the reason, for the report";
  EXPECT_FALSE(l->win->proc);
}

TEST_F(Window, WithoutABrowserTheAddressGoesToTheDefaultOne) {
  // "xdg-open" is looked up in PATH, where the fixture put the test's bin folder first: ours notes
  // its arguments.
  const std::string bin = dir / "bin";
  writeText(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"" + (dir / "ouvert") + ".tmp\"\nmv \"" +
                                   (dir / "ouvert") + ".tmp\" \"" + (dir / "ouvert") + "\"\n");
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  make();
  auto opened = openWindow(*l, {dir / "absent"});
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_FALSE(*opened) << "no dedicated window: no watchdog";
  EXPECT_TRUE(waitFor([&] { return fileExists(dir / "ouvert"); }));
  EXPECT_EQ(readText(dir / "ouvert"), "http://127.0.0.1:8741/\n");
  std::lock_guard lock(l->win->mu);
  EXPECT_EQ(l->win->browser, "");
}

TEST_F(Window, TheBrowserOutlivesTheLauncherInItsGroupWithOnlyItsStandardDescriptors) {
  cfg.browserProgram = fixtures + "tient-profil";
  make();
  ASSERT_TRUE(openWindow(*l, {}).value_or(false));
  auto b = browser();
  ASSERT_TRUE(b);
  // Once the profile counts as held, the child is running the fixture's own command line, so the
  // descriptors listed below are those left after the start.
  ASSERT_TRUE(waitFor([&] { return profileInUse(profileDir(cfg)); }));
  // The test process plays the launcher here, so its own group is the one expected.
  EXPECT_EQ(::getpgid(b->pid()), ::getpgrp()) << "in the launcher's process group";
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(b->pid()) + "/fd"))
    fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  // The null device on 0-2; above them only what the shell opens itself (its script): none of the
  // launcher's descriptors.
  for (const auto& fd : fds) {
    std::string target = std::filesystem::read_symlink("/proc/" + std::to_string(b->pid()) + "/fd/" + fd).string();
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(target, "/dev/null") << fd;
    } else {
      EXPECT_THAT(target, HasSubstr("tient-profil")) << "descriptor " << fd << " of the launcher: " << target;
    }
  }
}

// The watchdog's decisions, one check at a time on a calendar the test moves.
TEST(WatchRules, ChecksOnTheCalendar) {
  using namespace std::chrono;
  // A fixed moment: check() is given every time it needs, so the test never waits and gives the
  // same result on each run.
  const auto t0 = system_clock::time_point(hours(500000));
  const auto none = [] { return false; };
  const auto open = [] { return true; };
  const std::string holding =
      "Aucun signe de vie depuis 3m0s, mais la fenêtre POS Tavelo est toujours ouverte : serveurs maintenus";

  web::watchRules r(seconds(180), t0);
  auto at = t0;
  // Moves the calendar by gap, then asks for a decision. The rules remember the last check and
  // whether they are holding, so each step depends on those before it and cannot be reordered
  // alone.
  auto step = [&](nanoseconds gap, nanoseconds idle, std::int64_t inFlight, const std::function<bool()>& held) {
    at += gap;
    return r.check(at, idle, inFlight, held);
  };

  auto d = step(10s, 170s, 0, none);
  EXPECT_TRUE(d.line.empty() && !d.beat && !d.stop) << "watching: nothing";

  // 181 s is past the limit of 180 s, so only the two requests in progress prevent a decision.
  d = step(10s, 181s, 2, none);
  EXPECT_TRUE(d.line.empty() && !d.stop) << "a request in progress postpones";

  d = step(10s, 185s, 0, open);
  EXPECT_EQ(d.line, holding);
  EXPECT_FALSE(d.stop);
  EXPECT_TRUE(r.held());
  // The window is reported closed here, yet nothing changes: with a request in progress that
  // answer has no effect.
  d = step(10s, 195s, 1, none);
  EXPECT_TRUE(d.line.empty() && !d.stop && r.held()) << "in progress while holding: held keeps its value";
  d = step(10s, 205s, 0, open);
  EXPECT_TRUE(d.line.empty() && !d.stop) << "one holding line per episode";

  d = step(10s, 5s, 0, open);
  EXPECT_FALSE(r.held()) << "a sign of life ends the episode";
  d = step(10s, 181s, 0, open);
  EXPECT_EQ(d.line, holding) << "a new episode, a new line";

  // Two hours of suspend: the line, a sign of life, and no stop although the idle time is long.
  d = step(2h + 7s, 2h + 200s, 0, none);
  EXPECT_EQ(d.line, "Reprise après une pause de 2h0m7s (mise en veille du PC ?) : délai de grâce");
  EXPECT_TRUE(d.beat);
  EXPECT_FALSE(d.stop);

  // A gap of exactly 60 s is no pause; the window released, nothing in progress: the stop.
  d = step(60s, 181s, 0, none);
  EXPECT_FALSE(d.beat);
  EXPECT_TRUE(d.stop);
  EXPECT_TRUE(d.line.empty());
  EXPECT_EQ(r.stopReason(), "plus aucune fenêtre ouverte depuis 3m0s");

  // Rounding of the gap: halves away from zero.
  web::watchRules p(seconds(45), t0);
  // 60.5 s rounds to 61 s, shown as 1m1s. The next gap counts from this check, not from t0:
  // 3600.499 s rounds down to 1h0m0s.
  EXPECT_EQ(p.check(t0 + 60s + 500ms, 0s, 0, none).line,
            "Reprise après une pause de 1m1s (mise en veille du PC ?) : délai de grâce");
  EXPECT_EQ(p.check(t0 + 60s + 500ms + 1h + 499ms, 0s, 0, none).line,
            "Reprise après une pause de 1h0m0s (mise en veille du PC ?) : délai de grâce");
  EXPECT_EQ(p.stopReason(), "plus aucune fenêtre ouverte depuis 45s");
}

TEST_F(Window, WatchdogStopsOnceNothingIsInProgressAndEndsWithDone) {
  make();
  auto w = std::make_shared<web::worker>(18800, l->jeton);
  l->pool->workers.push_back(w);
  // Set by hand to stand for one request in progress; no real request is sent.
  w->busy = 1;
  watch(1s);
  // A request in progress keeps the system up well past the time-out.
  ASSERT_TRUE(waitFor([&] { return l->idle() > 1500ms; }));
  EXPECT_TRUE(stops().empty());
  w->busy = 0;
  ASSERT_TRUE(waitFor([&] { return !stops().empty(); }));
  EXPECT_EQ(stops(), std::vector<std::string>{"plus aucune fenêtre ouverte depuis 1s"});
  // The replaced stop sequence raises done, and that lets the watchdog's coroutine return.
  EXPECT_EQ(watching.wait_for(30s), std::future_status::ready);
}

TEST_F(Window, WatchdogHoldsWhileTheBrowserKeepsItsProfile) {
  cfg.browserProgram = fixtures + "tient-profil";
  make();
  ASSERT_TRUE(openWindow(*l, {}).value_or(false));
  // The profile must be held before the watchdog starts; otherwise a slow browser start could look
  // like a closed window and bring the stop.
  ASSERT_TRUE(waitFor([&] { return profileInUse(profileDir(cfg)); }));
  watch(1s);
  const std::string holding =
      "Aucun signe de vie depuis 1s, mais la fenêtre POS Tavelo est toujours ouverte : serveurs maintenus";
  ASSERT_TRUE(waitFor([&] { return log().find(holding) != std::string::npos; })) << log();
  // Some more checks pass: still one line, no stop.
  const auto since = l->idle();
  // Half a second at 50 ms a check gives about ten more chances to repeat the line or stop.
  ASSERT_TRUE(waitFor([&] { return l->idle() > since + 500ms; }));
  EXPECT_TRUE(stops().empty());
  auto b = browser();
  // Ending the browser releases the profile. The idle time is already past the limit, so the stop
  // follows without another full wait.
  b->kill();
  ASSERT_TRUE(waitFor([&] { return !stops().empty(); }));
  EXPECT_EQ(stops(), std::vector<std::string>{"plus aucune fenêtre ouverte depuis 1s"});
  const std::string all = log();
  // The first and last positions agree only if the line occurs once.
  EXPECT_EQ(all.find(holding), all.rfind(holding)) << "one holding line per episode";
}

TEST_F(Window, WatchdogEndsWithDoneWithoutAWord) {
  make();
  // An hour's limit rules out a stop for idleness, so only done can end the loop.
  watch(3600s);
  l->done.set();
  EXPECT_EQ(watching.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(stops().empty());
  EXPECT_THAT(log(), Not(HasSubstr("Arrêt")));
}

}  // namespace

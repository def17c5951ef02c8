// The real launcher with its window in the real Chromium, on a virtual display (Xvfb): the window
// opens on the front server, its page beats, its browser holds the profile; once the browser has
// gone, the launcher stops by itself after the idle time-out and leaves nothing running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "support/testutil.hpp"

using namespace testutil;
using ::testing::HasSubstr;

namespace {

// The process that the profile's lock names, 0 when there is none.
int lockHolder(const std::string& profile) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(profile + "/SingletonLock", ec).string();
  if (ec) return 0;
  std::string digits = target.substr(target.rfind('-') + 1);
  int pid = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return pid;
}

// The programs these tests need, when one is missing: the first missing one.
const char* missingProgram() {
  for (const char* p : {"/usr/bin/Xvfb", "/usr/bin/chromium"})
    if (!fileExists(p)) return p;
  return nullptr;
}

// A virtual display of its own: Xvfb chooses a free number and says which.
struct display {
  process xvfb{{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}};
  std::string name;
  display() {
    EXPECT_TRUE(waitFor([&] { return xvfb.out().find('\n') != std::string::npos; })) << xvfb.err();
    std::string out = xvfb.out();
    name = ":" + out.substr(0, out.find('\n'));
  }
};

}  // namespace

TEST(LauncherWindow, RealChromiumBeatsThenItsEndStopsTheLauncher) {
  if (const char* missing = missingProgram()) GTEST_SKIP() << missing << " is needed and absent here";
  display x;
  installation inst;
  inst.writeIni();
  const std::string profile = inst.dir / "donnees/fenetre";
  auto proc = startLanceur(inst, {}, {.env = {"DISPLAY=" + x.name, "POS_BUREAU_INACTIF=10", "POS_BUREAU_NAVIGATEUR="}, .cwd = ""});
  // Whatever happens, no browser of this test outlives it.
  struct sweep {
    std::string profile;
    ~sweep() {
      for (int pid : processesNaming("--user-data-dir=" + profile)) ::kill(pid, SIGKILL);
    }
  } cleanup{profile};

  const std::string url = "http://127.0.0.1:" + std::to_string(inst.portWeb) + "/";
  ASSERT_TRUE(waitFor([&] { return inst.log().find("Fenêtre : /usr/bin/chromium " + url + "\n") != std::string::npos; }))
      << inst.log() << proc->err();

  // The page the window shows beats: once the page has loaded, the idle time of the health line
  // falls back while no application request comes (the heartbeat is every 15 seconds).
  ASSERT_TRUE(waitFor([&] { return inst.log().find("Requête 127.0.0.1 GET / ") != std::string::npos; }, 120s))
      << inst.log();
  auto idle = [&] {
    std::string health = http(inst.portWeb, "GET", "/__bureau/sante").body;
    auto at = health.find("inactif=");
    return at == std::string::npos ? -1 : std::atoi(health.c_str() + at + 8);
  };
  ASSERT_TRUE(waitFor([&] { return idle() >= 2; }, 120s)) << inst.log();
  const int requests = count(inst.log(), "Requête ");
  int highest = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        int now = idle();
        highest = std::max(highest, now);
        return now < highest;
      },
      120s))
      << inst.log();
  EXPECT_EQ(count(inst.log(), "Requête "), requests) << "a heartbeat, not a page, moved the sign of life";

  // The browser holds its profile: the lock names a live process, started on that profile.
  int browser = lockHolder(profile);
  ASSERT_GT(browser, 0);
  ASSERT_EQ(::kill(browser, 0), 0);
  EXPECT_THAT(readText("/proc/" + std::to_string(browser) + "/cmdline"), HasSubstr("--user-data-dir=" + profile));

  // The user closes the window: the browser ends, and the launcher after the idle time-out.
  ASSERT_EQ(::kill(browser, SIGTERM), 0);
  auto status = proc->wait(180s);
  ASSERT_TRUE(status.has_value()) << "the launcher did not stop by itself\n" << inst.log();
  EXPECT_EQ(*status, 0);
  const std::string log = inst.log();
  EXPECT_EQ(count(log, "Arrêt (plus aucune fenêtre ouverte depuis 10s)"), 1) << log;
  EXPECT_THAT(log, HasSubstr("Arrêt terminé"));
  EXPECT_TRUE(processesNaming(inst.root(), "mariadbd").empty());
  EXPECT_TRUE(processesNaming(inst.root(), "php").empty());
}

TEST(LauncherWindow, ASecondStartOpensTheWindowOnTheRunningInstance) {
  if (const char* missing = missingProgram()) GTEST_SKIP() << missing << " is needed and absent here";
  installation inst;
  inst.writeIni();
  auto first = startLanceur(inst, {"--sans-fenetre"});
  ASSERT_TRUE(waitFor([&] { return inst.log().find("Prêt : ") != std::string::npos; })) << first->err();

  // The browser hands the window over and ends: the second launcher leaves the job to the first.
  const std::string browser = std::string(kSourceDir) + "/tests/fixtures/navigateur/rend-la-main";
  auto second = startLanceur(inst, {}, {.env = {"POS_BUREAU_NAVIGATEUR=" + browser}, .cwd = ""});
  EXPECT_EQ(second->wait(60s), 0) << second->err();
  const std::string url = "http://127.0.0.1:" + std::to_string(inst.portWeb) + "/";
  EXPECT_TRUE(waitFor([&] { return fileExists(inst.dir / "donnees/fenetre.arguments"); }));
  EXPECT_THAT(readText(inst.dir / "donnees/fenetre.arguments"), ::testing::StartsWith("--app=" + url + "\n"));

  // A browser that cannot be started: the second launcher says so and fails.
  auto third = startLanceur(inst, {}, {.env = {"POS_BUREAU_NAVIGATEUR=" + (inst.dir / "absent")}, .cwd = ""});
  EXPECT_EQ(third->wait(60s), 1);
  EXPECT_THAT(third->err(), HasSubstr("POS Tavelo : Impossible d'ouvrir la fenêtre de POS Tavelo : démarrage de " +
                                      (inst.dir / "absent")));
  EXPECT_TRUE(http(inst.portWeb, "GET", "/__bureau/sante").status == 200) << "the first instance runs on";
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(60s), 0);
}

// A start that fails once the window is open (here a sealed file of another computer): the window
// shows the French message, not the browser's connection error, and the launcher then ends.
TEST(LauncherWindow, AFailedStartShowsItsMessageInTheWindow) {
  if (const char* missing = missingProgram()) GTEST_SKIP() << missing << " is needed and absent here";
  display x;
  installation inst;
  inst.writeIni();
  // Decodes, but opens under no key of this computer.
  writeText(inst.dir / "donnees/secret/bd.dat", "KSF1:" + std::string(64, 'A') + "\n");
  const std::string profile = inst.dir / "donnees/fenetre";
  struct sweep {
    std::string profile;
    ~sweep() {
      for (int pid : processesNaming("--user-data-dir=" + profile)) ::kill(pid, SIGKILL);
    }
  } cleanup{profile};
  auto proc = startLanceur(inst, {}, {.env = {"DISPLAY=" + x.name, "POS_BUREAU_NAVIGATEUR="}, .cwd = ""});
  EXPECT_EQ(proc->wait(120s), 1);
  EXPECT_THAT(proc->err(), HasSubstr("POS Tavelo : POS Tavelo ne peut pas démarrer sa base de données.\n\nce dossier de "
                                     "POS Tavelo provient d'un autre ordinateur"));
  const std::string log = inst.log();
  EXPECT_THAT(log, HasSubstr("Démarrage impossible : message affiché dans la fenêtre")) << log;
  EXPECT_LT(log.find("Arrêt terminé"), log.find("message affiché dans la fenêtre")) << "served once all had stopped";
}


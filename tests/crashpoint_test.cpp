// Crash points of the durable writes: the secrets file bd.dat, the rewrite of app/.env and its
// template, the ready marker of the database. A child process (this program, running only the
// CrashChild test) does one write; strace kills it with SIGKILL on entering one of its system
// calls, each in turn; the file must then hold its old content or its new one, never a part of
// either, and never be missing when it was there before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "core/config.hpp"
#include "db/db.hpp"
#include "secrets/envfile.hpp"
#include "secrets/secrets.hpp"
#include "support/testutil.hpp"
#include "sys/files.hpp"

using namespace bureau;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* startMark = "crashpoint-debut";
constexpr const char* endMark = "crashpoint-fin";

// A look-up of a path that is not there: a line of the trace that stands out.
void mark(const std::string& root, const char* name) {
  int fd = ::open((root + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// One system call of the write: its name, its number among the calls of that name in the whole
// run (what strace's injection counts) and among those of the write.
struct crashPoint {
  std::string name;
  int nth;
  int inWrite;
};

// Calls whose number varies from one run to the next and that change nothing on disk: the
// random generator draws from the kernel again when enough time has passed (a traced run is
// slower), and a lock waits only when another thread holds it.
bool timingDependent(const std::string& name) { return name == "getrandom" || name == "futex"; }

// What a trace written by strace (one process) holds: the calls between the two marks, less the
// timing-dependent ones, and how many calls of each name came before the first mark.
struct traced {
  std::vector<crashPoint> points;
  std::map<std::string, int> before;
  bool started = false;
  bool ended = false;
};
traced readTrace(const std::string& trace) {
  traced out;
  std::map<std::string, int> seen;
  std::istringstream in(trace);
  std::string line;
  static const std::regex call(R"(^([a-z0-9_]+)\()");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    const std::string name = m[1].str();
    const int nth = ++seen[name];
    if (line.find(startMark) != std::string::npos) {
      out.started = true;
      out.before = seen;
      continue;
    }
    if (line.find(endMark) != std::string::npos) {
      out.ended = true;
      break;
    }
    if (out.started && !timingDependent(name)) out.points.push_back({name, nth, nth - out.before[name]});
  }
  return out;
}

// A report of some 60 KiB, every line made of `c`.
std::string diagnosticText(char c) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += std::string(99, c) + "\n";
  return text;
}

std::string self() { return fs::read_symlink("/proc/self/exe"); }

// The child: one write, chosen by BUREAU_CRASHPOINT, in the installation BUREAU_CRASHPOINT_DOSSIER.
int childWrite(const std::string& what, const std::string& root) {
  config c = loadConfig(root);
  mark(root, startMark);
  bool ok = false;
  if (what == "bd.dat") ok = saveSecrets(c, "nouveau-root", "nouvelle-app", "nouvelle-cle").has_value();
  else if (what == "env") ok = ensureEnv(c).has_value();
  else if (what == "marqueur") ok = writeReadyMarker(c).has_value();
  // The self-check's report file is written as the self-check writes it (a report's size).
  else if (what == "diagnostic") ok = sys::replaceFile(c.logs + "/diagnostic.txt", diagnosticText('n'), 0600).has_value();
  mark(root, endMark);
  return ok ? 0 : 1;
}

class CrashPoints : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testutil::fileExists("/usr/bin/strace")) GTEST_SKIP() << "the crash points are found with strace (/usr/bin/strace), absent here";
  }
  // Runs the child once per system call of its write, killed on entering that call, with the
  // installation set back to `before` first; `check` then says whether the file is whole.
  // Returns the number of crash points tried.
  int tryEvery(const std::string& what, const std::function<void()>& before,
               const std::function<void(const std::string&)>& check) {
    before();
    const std::string trace = dir / "trace";
    auto recorded = run({"/usr/bin/strace", "-o", trace, self()}, what);
    EXPECT_EQ(recorded, 0) << "the write without a crash";
    check("sans arrêt");
    auto points = readTrace(testutil::readText(trace)).points;
    EXPECT_GE(points.size(), 4u) << testutil::readText(trace);
    const std::string killed = dir / "trace-tue";
    for (const auto& p : points) {
      std::string at = p.name + ":" + std::to_string(p.nth);
      // The calls before the write vary by a few from one run to the next (the sanitizer reads
      // its memory map in as many pieces as it takes): a kill that fell anywhere but on this call
      // of the write is set again from where the write began in that run.
      int nth = p.nth;
      bool there = false;
      for (int attempt = 0; attempt < 5 && !there; ++attempt) {
        before();
        auto st = run({"/usr/bin/strace", "-o", killed, "-e", "trace=openat," + p.name,
                       "-e", "inject=" + p.name + ":signal=SIGKILL:when=" + std::to_string(nth), self()},
                      what);
        auto got = readTrace(testutil::readText(killed));
        // strace ends as its child did: killed (status 128 + 9, or its own status for it).
        there = st != 0 && got.started && !got.ended && !got.points.empty() && got.points.back().name == p.name &&
                got.points.back().inWrite == p.inWrite;
        if (!there) nth = got.started ? got.before[p.name] + p.inWrite : nth + 1;
      }
      EXPECT_TRUE(there) << "not killed at " << at;
      check(what + " tué à l'entrée de " + at);
    }
    std::printf("%s : %zu points d'arrêt essayés\n", what.c_str(), points.size());
    return static_cast<int>(points.size());
  }

  int run(const std::vector<std::string>& argv0, const std::string& what) {
    std::vector<std::string> argv = argv0;
    argv.push_back("--gtest_filter=CrashChild.Write");
    testutil::process p(argv, {.env = {"BUREAU_CRASHPOINT=" + what, "BUREAU_CRASHPOINT_DOSSIER=" + dir.path()}, .cwd = {}});
    return p.wait(120s).value_or(-1);
  }

  testutil::tempDir dir;
  config cfg = loadConfig(dir.path());
};

}  // namespace

// Not a test of its own: the child of the crash point tests, which does nothing in a normal run.
TEST(CrashChild, Write) {
  const char* what = std::getenv("BUREAU_CRASHPOINT");
  const char* root = std::getenv("BUREAU_CRASHPOINT_DOSSIER");
  if (what == nullptr || root == nullptr) GTEST_SKIP() << "only as the child of the crash point tests";
  std::fflush(nullptr);
  ::_exit(childWrite(what, root));
}

TEST_F(CrashPoints, SecretsFile) {
  ASSERT_TRUE(sys::makeDirs(cfg.secretDir(), 0700));
  ASSERT_TRUE(saveSecrets(cfg, "ancien-root", "ancienne-app", "ancienne-cle"));
  const std::string old = testutil::readText(secretFile(cfg));
  int n = tryEvery(
      "bd.dat", [&] { testutil::writeText(secretFile(cfg), old); },
      [&](const std::string& at) {
        auto got = loadSecrets(cfg);
        ASSERT_TRUE(got) << at << ": " << got.error().text();
        ASSERT_TRUE(got->complete) << at;
        const bool isOld = got->sec.root == "ancien-root" && got->sec.app == "ancienne-app" && got->sec.key == "ancienne-cle";
        const bool isNew = got->sec.root == "nouveau-root" && got->sec.app == "nouvelle-app" && got->sec.key == "nouvelle-cle";
        EXPECT_TRUE(isOld || isNew) << at;
      });
  RecordProperty("points", n);
}

TEST_F(CrashPoints, EnvironmentFileRewriteAndTemplate) {
  const std::string env = cfg.app + "/.env";
  ASSERT_TRUE(sys::makeDirs(cfg.app, 0755));
  const std::string old = "APP_ENV=production\nAPP_KEY=base64:abc\nMENU_STYLE=tuiles\nDB_PASSWORD=pw\n";
  const std::string rewritten = "APP_ENV=production\nMENU_STYLE=tuiles\n";
  int n = tryEvery(
      "env", [&] { testutil::writeText(env, old); },
      [&](const std::string& at) {
        ASSERT_TRUE(testutil::fileExists(env)) << at;
        std::string now = testutil::readText(env);
        EXPECT_TRUE(now == old || now == rewritten) << at << ":\n" << now;
      });
  RecordProperty("points_rewrite", n);

  // The template: no file before, the whole template after.
  testutil::tempDir other;
  config o = loadConfig(other.path());
  ASSERT_TRUE(sys::makeDirs(o.app, 0755));
  ASSERT_TRUE(ensureEnv(o));
  const std::string templ = testutil::readText(o.app + "/.env");
  n = tryEvery(
      "env", [&] { fs::remove(env); },
      [&](const std::string& at) {
        if (!testutil::fileExists(env)) return;  // the old state: no file
        EXPECT_EQ(testutil::readText(env), templ) << at;
      });
  RecordProperty("points_template", n);
}

TEST_F(CrashPoints, ReadyMarker) {
  ASSERT_TRUE(sys::makeDirs(cfg.data + "/mysql", 0700));
  int n = tryEvery(
      "marqueur", [&] { fs::remove(readyMarker(cfg)); },
      [&](const std::string& at) {
        if (!testutil::fileExists(readyMarker(cfg))) return;  // no marker yet
        std::string now = testutil::readText(readyMarker(cfg));
        EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n)")))
            << at << ": \"" << now << "\"";
      });
  RecordProperty("points", n);
}

TEST_F(CrashPoints, DiagnosticReport) {
  const std::string file = cfg.logs + "/diagnostic.txt";
  ASSERT_TRUE(sys::makeDirs(cfg.logs, 0700));
  int n = tryEvery(
      "diagnostic",
      [&] {
        testutil::writeText(file, diagnosticText('a'));
        fs::permissions(file, fs::perms(0644));
      },
      [&](const std::string& at) {
        ASSERT_TRUE(testutil::fileExists(file)) << at;
        std::string now = testutil::readText(file);
        const bool isNew = now == diagnosticText('n');
        EXPECT_TRUE(now == diagnosticText('a') || isNew) << at << ": " << now.size() << " octets";
        if (isNew) {
          EXPECT_EQ(testutil::fileMode(file), 0600) << at;
        }
      });
  RecordProperty("points", n);
}

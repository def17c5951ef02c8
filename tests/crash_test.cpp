// The crash report, seen from outside: each case dies in a child process (GoogleTest death
// tests, "threadsafe" style: the child re-runs this binary up to the fatal statement) and the
// report is read from the child's standard error and from the report file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/testutil.hpp"
#include "sys/crash.hpp"
#include "sys/files.hpp"

using namespace bureau;

namespace {

constexpr const char* kFileVar = "BUREAU_CRASH_TEST_FILE";

// The report file of a death test. The child runs the test body again in a fresh process, so
// the parent hands it the path through the environment and both read and write the same file.
class reportFile {
public:
  reportFile() {
    if (const char* inherited = std::getenv(kFileVar)) {
      path_ = inherited;
      return;
    }
    dir_.emplace();
    path_ = *dir_ / "plantage.log";
    // Before the death test forks its child; given back when the test ends, however it ends.
    variable_.emplace(kFileVar, path_);
  }
  const std::string& path() const { return path_; }

  // In the child: installs the report with this file as its second destination, through a
  // descriptor that is closed at once (the report keeps its own).
  void install() const {
    sys::crashInit();
    int fd = sys::openAppend(path_, 0644).value();
    sys::crashSetFile(fd);
    sys::closeFd(fd);
  }

private:
  std::optional<testutil::tempDir> dir_;
  std::string path_;
  std::optional<testutil::envVar> variable_;
};

// A thread that waits forever under a name of its own, so the report's sections can be told apart.
void startThread(const char* name) {
  std::thread t([] {
    std::promise<void> never;
    never.get_future().wait();
  });
  pthread_setname_np(t.native_handle(), name);
  t.detach();
}

void segfault() {
  volatile std::uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
}

volatile bool deeper = true;
int overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (!deeper) return frame[0];
  return overflow(depth + 1) + frame[0];
}

class CrashReport : public testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// One frame as backtrace_symbols_fd writes it: "module(symbol+0x1f)[0x55d1c0a3b2c4]".
#define FRAME "[^\n]*\\[0x[0-9a-f]+\\]\n"
#define STAMP "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "

TEST_F(CrashReport, FaultReportsEveryThreadToStderrAndFile) {
  reportFile file;
  const std::string report = STAMP "PLANTAGE : signal SIGSEGV \\(11\\), adresse 0x10\n"
                                   "--- fil [0-9]+ \\([^)\n]*\\), celui du plantage ---\n(" FRAME ")+"
                                   "--- fil [0-9]+ \\(second-fil\\) ---\n(" FRAME ")+"
                                   "--- fin du rapport de plantage ---\n";
  EXPECT_EXIT(
      {
        file.install();
        startThread("second-fil");
        segfault();
      },
      testing::KilledBySignal(SIGSEGV), report);

  auto written = sys::readFile(file.path());
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_THAT(*written, testing::MatchesRegex(report)) << "the file holds exactly one whole report";
}

TEST_F(CrashReport, FatalCauses) {
  struct row {
    const char* name;
    std::function<void()> fatal;
    int signal;
    std::string report;  // what standard error must show
  };
  const row rows[] = {
      {"uncaught exception in a thread",
       [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }, SIGABRT,
       STAMP "PLANTAGE : exception non rattrapée std::runtime_error : boom\n"
             "--- fil [0-9]+ \\([^)\n]*\\), celui du plantage ---\n(" FRAME ")+"
             "--- fil [0-9]+ \\([^)\n]*\\) ---\n(" FRAME ")+--- fin du rapport de plantage ---\n"},
      {"crash with a text", [] { sys::crash("texte"); }, SIGABRT,
       STAMP "PLANTAGE : texte\n--- fil [0-9]+ \\([^)\n]*\\), celui du plantage ---\n(" FRAME
             ")+--- fin du rapport de plantage ---\n"},
      {"stack overflow, reported from the alternate stack", [] { overflow(0); }, SIGSEGV,
       STAMP "PLANTAGE : signal SIGSEGV \\(11\\), adresse 0x[0-9a-f]+\n"
             "--- fil [0-9]+ \\([^)\n]*\\), celui du plantage ---\n(" FRAME
             ")+--- fin du rapport de plantage ---\n"},
      {"a thread that blocks signals does not hold the report up",
       [] {
         sigset_t all, old;
         sigfillset(&all);
         pthread_sigmask(SIG_SETMASK, &all, &old);
         startThread("muet");
         pthread_sigmask(SIG_SETMASK, &old, nullptr);
         sys::crash("fil muet");
       },
       SIGABRT,
       "PLANTAGE : fil muet\n.*--- fil [0-9]+ \\(muet\\) ---\n\\(pas de réponse du fil[^\n]*\n"
       "--- fin du rapport de plantage ---\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(
        {
          sys::crashInit();
          r.fatal();
        },
        testing::KilledBySignal(r.signal), r.report);
  }
}

}  // namespace

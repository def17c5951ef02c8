// The free space of the data folder's disk, on a small file system of the test's own (tmpfs,
// mounted as root): the watch's lines, once per episode; the report's state and disk lines; the
// self-check's verdict.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/launcher.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "diag/disk.hpp"
#include "diag/report.hpp"
#include "startup/startup.hpp"
#include "support/testutil.hpp"

using namespace bureau;
using namespace testutil;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

TEST(DiskText, SizesAndTheLowRule) {
  constexpr std::uint64_t mo = 1024 * 1024, go = 1024 * mo;
  struct {
    std::uint64_t bytes;
    const char* want;
  } sizes[] = {{0, "0,0 Mo"}, {mo / 2, "0,5 Mo"}, {812 * mo + mo / 2, "812,5 Mo"}, {go - 1, "1024,0 Mo"},
               {go, "1,0 Go"}, {50 * go + go / 4, "50,2 Go"}};
  for (const auto& s : sizes) EXPECT_EQ(diskSizeText(s.bytes), s.want) << s.bytes;

  struct {
    sys::space s;
    bool low;
  } rules[] = {
      {{go, 500 * go}, false},            // 1 Go free is not low
      {{go - 1, 500 * go}, true},         // below 1 Go on a large disk
      {{600 * mo, 10 * go}, false},       // a small disk: 5 % of 10 Go is 512 Mo
      {{500 * mo, 10 * go}, true},
      {{0, 0}, false},                    // nothing to compare with
  };
  for (const auto& r : rules) EXPECT_EQ(diskLow(r.s), r.low) << r.s.avail << " of " << r.s.total;
}

class DiskWatch : public ::testing::Test {
protected:
  DiskWatch() : cfg(loadConfig(dir.path())), l(cfg, io, std::string(48, '7')) { equip(l); }
  ~DiskWatch() override {
    l.stopping = true;
    io.stop();
    if (runner.joinable()) runner.join();
    logSetFile(-1);
  }
  void watch() {
    ASSERT_TRUE(logOpen(logDir / "lanceur.log", 0));
    boost::asio::co_spawn(io, watchDisk(l, diskTimings{std::chrono::milliseconds(50)}), boost::asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  std::string log() const { return readText(logDir / "lanceur.log"); }
  bool logged(const std::string& what, int times = 1) const {
    return waitFor([&] { return count(log(), what) >= times; });
  }

  tempDir dir, logDir;
  config cfg;
  boost::asio::io_context io;
  launcher l;
  std::thread runner;
};

TEST_F(DiskWatch, AFillingDiskIsToldOncePerEpisodeAndShownWhereTheShopLooks) {
  smallDisk disk(cfg.data, 64ull * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  watch();

  // 5 % of 64 Mo: below 3,2 Mo the space is low, and below 100 Mo a warning goes with it.
  disk.fillUpTo(1024 * 1024);
  ASSERT_TRUE(logged("Espace disque faible : ")) << log();
  EXPECT_THAT(log(), ::testing::ContainsRegex("Espace disque faible : [0-9],[0-9] Mo libres sur 64,0 Mo dans " +
                                              cfg.data + " — libérez de la place pour que POS Tavelo puisse enregistrer les ventes\n"));
  ASSERT_TRUE(logged("AVERTISSEMENT : Le disque de POS Tavelo est presque plein : "));

  const std::string r = report(l);
  EXPECT_THAT(r, HasSubstr("\nÉtat          : PROBLÈME — espace disque faible : "));
  EXPECT_THAT(r, ::testing::ContainsRegex("\nDisque        : [0-9],[0-9] Mo libres sur 64,0 Mo \\(" + cfg.data + "\\) — FAIBLE\n"));
  const auto verdict = diskCheck(cfg);
  EXPECT_FALSE(verdict.ok);
  EXPECT_THAT(verdict.message, HasSubstr(" libres sur 64,0 Mo dans " + cfg.data + " — libérez de la place"));

  fs::remove(cfg.data + "/remplissage");
  ASSERT_TRUE(logged("Espace disque de nouveau suffisant : ")) << log();
  EXPECT_TRUE(diskCheck(cfg).ok);
  EXPECT_THAT(report(l), ::testing::ContainsRegex("\nDisque        : 6[0-9],[0-9] Mo libres sur 64,0 Mo \\(" + cfg.data + "\\)\n"));
  EXPECT_THAT(report(l), HasSubstr("\nÉtat          : démarrage en cours\n"));

  // A second episode is told again, and each once: the watch ran many times meanwhile.
  disk.fillUpTo(1024 * 1024);
  ASSERT_TRUE(logged("Espace disque faible : ", 2));
  EXPECT_EQ(count(log(), "AVERTISSEMENT : "), 2);
  EXPECT_EQ(count(log(), "de nouveau suffisant"), 1);
}

TEST_F(DiskWatch, AFolderThatCannotBeReadIsToldOnceAndTheWatchGoesOn) {
  smallDisk disk(cfg.data, 64ull * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  watch();
  disk.unmount();
  fs::remove_all(cfg.data);
  ASSERT_TRUE(logged("Espace disque : impossible de lire l'espace libre de " + cfg.data + "\n"));
  EXPECT_THAT(report(l), HasSubstr("\nDisque        : espace libre illisible (" + cfg.data + ")\n"));
  EXPECT_THAT(report(l), HasSubstr("\nÉtat          : PROBLÈME — espace disque illisible\n"));
  EXPECT_FALSE(diskCheck(cfg).ok);

  // The folder back on a full disk: the watch, still running, says so; the unreadable folder was
  // told only once.
  smallDisk again(cfg.data, 64ull * 1024 * 1024);
  again.fillUpTo(1024 * 1024);
  ASSERT_TRUE(logged("Espace disque faible : ")) << log();
  EXPECT_EQ(count(log(), "impossible de lire"), 1);
}

}  // namespace

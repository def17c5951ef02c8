// Power cuts: the launcher and every process of its installation killed in one instant, at the
// steps of a first creation, of a later start, of a set-aside and of the move of the old plain
// passwords file, then a new start. It must come up; a finished database and its passwords must
// never be lost or replaced; every sale acknowledged before the cut must be there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/config.hpp"
#include "db/client.hpp"
#include "secrets/secrets.hpp"
#include "support/testutil.hpp"

using namespace testutil;
using ::testing::HasSubstr;

namespace {

class PowerCut : public ::testing::Test {
protected:
  PowerCut() { inst.writeIni(); }
  ~PowerCut() override { cutEverything(); }

  std::unique_ptr<process> start() { return startLanceur(inst, {"--sans-fenetre"}); }

  // SIGKILL to the launcher and to every program of the installation, one right after the other,
  // until none is left: nothing of them runs a single step more, as when the power goes.
  void cutEverything() {
    for (int round = 0; round < 100; ++round) {
      auto pids = processesNaming(inst.root());
      if (pids.empty()) return;
      for (int pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "processes of the installation survive SIGKILL";
  }

  // Starts the launcher, cuts the power once `moment` holds (polled as fast as the log can be
  // read), and says whether the moment came before the launcher ended.
  bool cutWhen(const std::function<bool()>& moment) {
    auto proc = start();
    const bool came = waitFor([&] { return moment() || !proc->running(); }, 180s) && proc->running();
    cutEverything();
    proc->wait(30s);
    return came;
  }

  // A start that must come up: the launcher, ready (null when it did not come up).
  std::unique_ptr<process> ready(const std::string& after) {
    std::string failure;
    auto proc = startReady(inst, &failure);
    if (!proc) ADD_FAILURE() << "no start after a cut " << after << "\n" << failure;
    return proc;
  }
  static void stop(process& proc) { EXPECT_EQ(stopInOrder(proc), 0); }
  // A start after the cut comes up; it is stopped in order.
  void comesUp(const std::string& after) {
    if (auto proc = ready(after)) stop(*proc);
  }

  bool logged(const std::string& line) const { return inst.log().find(line) != std::string::npos; }
  bool finished() const { return fileExists(inst.dir / "donnees/mysql/postavelo-prete"); }

  bureau::secrets stored() const {
    auto loaded = bureau::loadSecrets(bureau::loadConfig(inst.root()));
    EXPECT_TRUE(loaded && loaded->complete);
    return loaded ? loaded->sec : bureau::secrets{};
  }

  // Runs statements as the application's account on the running server.
  bureau::sqlResult sql(const std::string& statements) const {
    boost::asio::io_context io;
    const bureau::config c = bureau::loadConfig(inst.root());
    // The coroutine keeps views of its arguments until it has run: they must outlive io.run().
    const std::string password = stored().app;
    auto f = boost::asio::co_spawn(io, bureau::sql(c, "vendix", password, statements), boost::asio::use_future);
    io.run();
    return f.get();
  }

  installation inst;
};

TEST_F(PowerCut, AtEachStepOfAFirstCreationTheNextStartComesUp) {
  // Each run starts from an empty installation; the cut lands at the first poll after the moment.
  const std::vector<std::pair<std::string, std::function<bool(const installation&)>>> moments = {
      {"with the installer running",
       [](const installation& i) { return i.log().find("Premier démarrage : création") != std::string::npos; }},
      {"once the new server runs, before the accounts",
       [](const installation& i) { return !processesNaming(i.root() + "/donnees/mariadb.ini", "mariadbd").empty(); }},
      {"right after the accounts and the marker",
       [](const installation& i) { return i.log().find("Base « vendix » et compte") != std::string::npos; }},
      {"once ready", [](const installation& i) { return i.log().find("Prêt : ") != std::string::npos; }},
  };
  for (const auto& [name, moment] : moments) {
    SCOPED_TRACE(name);
    cutEverything();
    std::error_code ec;
    std::filesystem::remove_all(inst.dir / "donnees", ec);
    ASSERT_FALSE(ec) << ec.message();
    const bool came = cutWhen([&] { return moment(inst); });
    EXPECT_TRUE(came) << "the launcher ended before the moment";
    const bool wasFinished = finished();
    const bureau::secrets before = wasFinished ? stored() : bureau::secrets{};
    comesUp(name);
    if (wasFinished) {
      // A finished creation is kept, with its passwords.
      EXPECT_EQ(stored().root, before.root);
      EXPECT_EQ(stored().app, before.app);
      EXPECT_THAT(inst.log(), ::testing::Not(HasSubstr("mise de côté")));
    }
    std::printf("coupure %s : base %s avant la coupure, redémarrage %s\n", name.c_str(),
                wasFinished ? "terminée" : "inachevée",
                logged("mise de côté") ? "avec mise de côté puis nouvelle création" : "sans mise de côté");
  }
}

TEST_F(PowerCut, LaterStartsSetAsidesAndThePasswordsMoveKeepEverySale) {
  // A finished database with sales.
  comesUp("(first creation)");
  const bureau::secrets original = stored();
  int sales = 0;
  const auto sell = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto r = sql("CREATE TABLE IF NOT EXISTS vendix.ventes (id INT PRIMARY KEY);INSERT INTO vendix.ventes VALUES (" +
                   std::to_string(sales + 1) + ")");
      if (r.err) ++sales;  // acknowledged
    }
  };
  if (auto proc = ready("(first sales)")) {
    sell(5);
    stop(*proc);
  }
  ASSERT_EQ(sales, 5);
  const auto allSalesThere = [&](const std::string& when) {
    auto proc = ready(when);
    ASSERT_TRUE(proc);
    auto r = sql("SELECT COUNT(*) FROM vendix.ventes");
    EXPECT_TRUE(r.err) << when << ": " << r.out;
    EXPECT_EQ(r.out, std::to_string(sales)) << when;
    EXPECT_EQ(stored().root, original.root) << when;
    EXPECT_EQ(stored().app, original.app) << when;
    stop(*proc);
  };

  int readyBefore = 0;
  struct later {
    const char* name;
    std::function<void()> prepare;
    std::function<bool()> moment;
  };
  const std::vector<later> cuts = {
      {"at the banner of a later start", [] {}, [] { return true; }},
      {"once the server of a later start runs", [] {},
       [&] { return !processesNaming(inst.root(), "mariadbd").empty(); }},
      {"with sales being written",
       [&] { readyBefore = count(inst.log(), "Prêt : "); },
       [&] {
         if (count(inst.log(), "Prêt : ") <= readyBefore) return false;
         sell(20);
         return true;
       }},
      {"right after the old plain passwords file was sealed",
       [&] {
         std::filesystem::remove(inst.dir / "donnees/secret/bd.dat");
         writeText(inst.dir / "donnees/secret/bd.ini",
                   "root=" + original.root + "\napp=" + original.app + "\ncle=" + original.key + "\n");
       },
       [&] { return logged("bd.ini en clair retiré"); }},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    // Each cut is measured from a running system: the log's count of starts tells the moment.
    c.prepare();
    const int startsBefore = count(inst.log(), "=== POS Tavelo");
    const bool came = cutWhen([&] { return count(inst.log(), "=== POS Tavelo") > startsBefore && c.moment(); });
    EXPECT_TRUE(came) << "the launcher ended before the moment";
    allSalesThere(c.name);
    std::printf("coupure %s : %d ventes acquittées, toutes présentes au redémarrage\n", c.name, sales);
  }

  // An unfinished creation left beside the finished one is never confused with it.
  EXPECT_THAT(inst.log(), ::testing::Not(HasSubstr("Création de base inachevée trouvée")));
}

// A set-aside cut half-way: the next start finishes it and creates a fresh database, keeping
// what it moved and its passwords beside it.
TEST_F(PowerCut, ASetAsideCutHalfWayIsFinishedByTheNextStart) {
  // An unfinished creation: the folder of a server, no marker.
  ASSERT_TRUE(cutWhen([&] { return !processesNaming(inst.root(), "mariadbd").empty() && !finished(); }));
  ASSERT_FALSE(finished());
  const bool cut = cutWhen([&] { return logged("Création de base inachevée trouvée : mise de côté"); });
  EXPECT_TRUE(cut);
  comesUp("during a set-aside");
  EXPECT_TRUE(finished());
  int asides = 0;
  for (const auto& e : std::filesystem::directory_iterator(inst.dir / "donnees"))
    if (e.path().filename().string().starts_with("mysql-inacheve-") && e.is_directory()) ++asides;
  EXPECT_GE(asides, 1) << "the unfinished creation is kept aside, not deleted";
}

}  // namespace

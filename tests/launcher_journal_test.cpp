// The journal of every change, on the real chain: sales through the launcher while its journal is
// copied to a medium (a test folder), the power cut at a moment drawn at random (the launcher and
// every process of its installation killed at once), the data folder gone, and a fresh
// installation restored from the medium alone: every sale acknowledged a minute before the cut is
// back. Then --jusqua brings back a table dropped by mistake, a journal file cut in the middle on
// the medium stops the restore at its last complete transaction (said), and a journal missing
// after the backup is refused unless the backup alone is asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/config.hpp"
#include "db/client.hpp"
#include "secrets/secrets.hpp"
#include "support/testutil.hpp"

using namespace testutil;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

struct shop {
  explicit shop(bool demoApp) {
    if (demoApp) {
      fs::remove_all(inst.dir / "app");
      fs::copy(std::string(kSourceDir) + "/examples/app", inst.dir / "app", fs::copy_options::recursive);
    }
    inst.writeIni();
  }
  ~shop() { cut(); }

  // SIGKILL to the launcher and to every program of the installation, until none is left.
  void cut() {
    for (int round = 0; round < 100; ++round) {
      auto pids = processesNaming(inst.root());
      if (pids.empty()) return;
      for (int pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "processes of the installation survive SIGKILL";
  }

  std::unique_ptr<process> ready(const std::vector<std::string>& env = {}) {
    std::string failure;
    auto proc = startLanceurReady(env, &failure);
    EXPECT_TRUE(proc) << "the launcher did not come up\n" << failure << inst.log();
    return proc;
  }
  std::unique_ptr<process> startLanceurReady(const std::vector<std::string>& env, std::string* failure) {
    process::options o;
    o.env = env;
    const int before = count(inst.log(), "Prêt : ");
    auto proc = startLanceur(inst, {"--sans-fenetre"}, o);
    const bool up = waitFor([&] { return !proc->running() || count(inst.log(), "Prêt : ") > before; }, 180s);
    if (!up || !proc->running()) {
      if (failure != nullptr) *failure = proc->err();
      return nullptr;
    }
    return proc;
  }
  // The launcher with these arguments to its end: its status and what it wrote.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    auto proc = startLanceur(inst, std::move(args));
    auto st = proc->wait(300s);
    EXPECT_TRUE(st.has_value()) << "the run did not end";
    return {st.value_or(-1), proc->err()};
  }

  bureau::sqlResult sql(const std::string& statements) const {
    boost::asio::io_context io;
    const bureau::config c = bureau::loadConfig(inst.root());
    auto loaded = bureau::loadSecrets(c);
    const std::string password = loaded && loaded->complete ? loaded->sec.app : "";
    auto f = boost::asio::co_spawn(io, bureau::sql(c, "vendix", password, statements), boost::asio::use_future);
    io.run();
    return f.get();
  }

  installation inst;
};

// A medium opted in: a folder holding "POS Tavelo".
struct medium {
  medium() { fs::create_directories(dir / "POS Tavelo"); }
  std::string folder() const { return dir / "POS Tavelo"; }
  std::string env() const { return "POS_BUREAU_SUPPORTS=" + dir.path(); }
  // Where the tills write: each installation's own folder ("caisse-…"), and the flat layout.
  std::vector<std::string> places() const {
    std::vector<std::string> out{folder()};
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.is_directory() && e.path().filename().string().starts_with("caisse-")) out.push_back(e.path().string());
    return out;
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& place : places())
      for (const auto& e : fs::directory_iterator(place))
        if (e.path().string().ends_with(".sql.gz")) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The journal files on it, by name.
  std::vector<std::string> journal() const {
    std::vector<std::string> out;
    for (const auto& place : places())
      for (const auto& d : fs::directory_iterator(place))
        if (d.is_directory() && d.path().filename().string().starts_with("journal-"))
          for (const auto& f : fs::directory_iterator(d.path()))
            if (f.path().filename().string().starts_with("vendix-journal.0")) out.push_back(f.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string journalBytes() const {
    std::string all;
    for (const auto& f : journal()) all += readText(f);
    return all;
  }
  tempDir dir;
};

// A sale through the launcher's front server: the demo shop answers 303 to "/?vente=N".
std::optional<int> sell(int port, const std::string& article) {
  auto r = http(port, "POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                "article=" + article + "&montant=1%2C23", 30s);
  std::smatch m;
  const std::string location = r.headers.count("location") ? r.headers.at("location") : "";
  if (r.status == 303 && std::regex_search(location, m, std::regex(R"(vente=(\d+))"))) return std::stoi(m[1]);
  return std::nullopt;
}

}  // namespace

TEST(LauncherJournal, EverySaleAcknowledgedAMinuteBeforeTheCutComesBackFromTheMediumAlone) {
  shop till(true);
  medium key;
  // A first day: the stop's backup goes to the medium, and the journal follows it from then on.
  {
    auto proc = till.ready({key.env()});
    ASSERT_TRUE(proc);
    ASSERT_TRUE(sell(till.inst.portWeb, "ouverture"));
    ASSERT_EQ(stopInOrder(*proc), 0);
  }
  ASSERT_EQ(key.backups().size(), 1u) << till.inst.log();

  auto proc = till.ready({key.env()});
  ASSERT_TRUE(proc);
  std::mt19937 draw(std::random_device{}());
  const auto sellingFor = std::chrono::seconds(std::uniform_int_distribution<int>(65, 85)(draw));

  // Sales, as fast as one till posts them; each acknowledged one with the moment it was.
  std::mutex mu;
  std::map<int, std::pair<std::string, clk::time_point>> acked;
  std::map<int, std::chrono::milliseconds> lag;  // acknowledged → seen on the medium
  std::atomic<bool> selling{true};
  std::thread seller([&] {
    for (int n = 1; selling; ++n) {
      const std::string article = "vente-journal-" + std::to_string(n);
      if (auto id = sell(till.inst.portWeb, article)) {
        std::lock_guard lock(mu);
        acked[*id] = {article, clk::now()};
      }
    }
  });
  // Every half second, which acknowledged sales the medium's journal holds now.
  std::thread watcher([&] {
    while (selling) {
      std::this_thread::sleep_for(500ms);
      const std::string onMedium = key.journalBytes();
      const auto now = clk::now();
      std::lock_guard lock(mu);
      for (const auto& [id, sale] : acked)
        if (!lag.contains(id) && onMedium.find(sale.first) != std::string::npos)
          lag[id] = std::chrono::duration_cast<std::chrono::milliseconds>(now - sale.second);
    }
  });
  std::this_thread::sleep_for(sellingFor);
  const auto cutAt = clk::now();
  till.cut();
  selling = false;
  seller.join();
  watcher.join();
  proc->wait(30s);

  // The disk is gone.
  fs::remove_all(till.inst.dir / "donnees");

  // A fresh installation, first started without the medium (its own first backup must not go
  // there), then restored from the medium alone.
  shop fresh(true);
  {
    auto first = fresh.ready();
    ASSERT_TRUE(first);
    ASSERT_EQ(stopInOrder(*first), 0);
  }
  const auto backups = key.backups();
  ASSERT_FALSE(backups.empty());
  auto [status, text] = fresh.run({"--restaurer=" + backups.back()});
  ASSERT_EQ(status, 0) << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(Restauration terminée : .*, puis le journal jusqu'au \d\d/\d\d/\d{4} \d\d:\d\d:\d\d \(\d+ transaction)")))
      << text;

  auto again = fresh.ready();
  ASSERT_TRUE(again);
  auto r = fresh.sql("SELECT id FROM vendix.ventes");
  ASSERT_TRUE(r.err) << r.out;
  std::set<int> back;
  for (const auto& line : splitLines(r.out))
    if (!line.empty()) back.insert(std::stoi(line));
  int old = 0, oldBack = 0, recent = 0, recentBack = 0;
  std::optional<int> newestLost;
  std::vector<std::chrono::milliseconds> lags;
  for (const auto& [id, sale] : acked) {
    const bool isOld = cutAt - sale.second >= 60s;
    (isOld ? old : recent) += 1;
    if (back.contains(id)) (isOld ? oldBack : recentBack) += 1;
    else newestLost = id;
    EXPECT_TRUE(!isOld || back.contains(id)) << "sale " << id << " acknowledged a minute before the cut is lost";
  }
  for (const auto& [id, l] : lag) lags.push_back(l);
  std::sort(lags.begin(), lags.end());
  auto at = [&](double q) { return lags.empty() ? 0L : static_cast<long>(lags[static_cast<std::size_t>(q * (lags.size() - 1))].count()); };
  std::printf("coupure après %llds de ventes : %d ventes acquittées plus d'une minute avant, %d revenues ; %d dans la "
              "dernière minute, %d revenues ; plus récente perdue : %s\n",
              static_cast<long long>(sellingFor.count()), old, oldBack, recent, recentBack,
              newestLost ? std::to_string(*newestLost).c_str() : "aucune");
  std::printf("retard acquittement → support (%zu ventes, pas de 0,5 s) : médiane %ld ms, p99 %ld ms, max %ld ms\n",
              lags.size(), at(0.5), at(0.99), at(1.0));
  EXPECT_GT(old, 0);
  EXPECT_EQ(stopInOrder(*again), 0);
}

TEST(LauncherJournal, UntilUndoesAMistakeACutFileIsSaidAndAGapIsRefused) {
  shop till(false);
  medium key;
  {
    auto proc = till.ready({key.env()});
    ASSERT_TRUE(proc);
    ASSERT_TRUE(till.sql("CREATE TABLE vendix.ventes (id INT PRIMARY KEY, article VARCHAR(40))").err);
    ASSERT_EQ(stopInOrder(*proc), 0);
  }
  const auto backups = key.backups();
  ASSERT_EQ(backups.size(), 1u) << till.inst.log();
  const std::string backup = backups[0];

  auto proc = till.ready({key.env()});
  ASSERT_TRUE(proc);
  for (int i = 1; i <= 30; ++i)
    ASSERT_TRUE(till.sql(fmt::format("INSERT INTO vendix.ventes VALUES ({}, 'article {}')", i, i)).err);
  // The mistake comes in a later second than the last sale; --jusqua names that second.
  const std::time_t lastSale = std::time(nullptr);
  ASSERT_TRUE(waitFor([&] { return std::time(nullptr) > lastSale; }, 5s));
  const std::time_t mistake = std::time(nullptr);
  ASSERT_TRUE(till.sql("DROP TABLE vendix.ventes").err);
  ASSERT_TRUE(waitFor([&] { return key.journalBytes().find("DROP TABLE") != std::string::npos; }, 60s))
      << "the mistake never reached the medium\n" << till.inst.log();
  till.cut();
  proc->wait(30s);

  std::tm tm{};
  localtime_r(&mistake, &tm);
  char until[32];
  std::strftime(until, sizeof until, "%Y-%m-%d %H:%M:%S", &tm);

  // A journal missing after the backup: refused, nothing changed; the backup alone on demand.
  const std::string journalFolder = fs::path(key.journal().front()).parent_path().string();
  fs::rename(journalFolder, journalFolder + ".ailleurs");
  auto [refused, refusedText] = till.run({"--restaurer=" + backup});
  EXPECT_EQ(refused, 1);
  EXPECT_THAT(refusedText, HasSubstr("Restauration refusée : " + backup + " : le journal qui suit la sauvegarde est absent"));
  EXPECT_THAT(refusedText, HasSubstr("--sans-journal"));
  EXPECT_THAT(refusedText, HasSubstr("Rien n'a été modifié."));
  auto [alone, aloneText] = till.run({"--restaurer=" + backup, "--sans-journal"});
  EXPECT_EQ(alone, 0) << aloneText;
  EXPECT_THAT(aloneText, HasSubstr("(la sauvegarde seule, sans le journal (--sans-journal))"));
  fs::rename(journalFolder + ".ailleurs", journalFolder);

  // Up to the second of the mistake: the sales are back.
  auto [status, text] = till.run({"--restaurer=" + backup, std::string("--jusqua=") + until});
  ASSERT_EQ(status, 0) << text;
  EXPECT_THAT(text, HasSubstr("(30 transaction(s) rejouée(s), 30 lignes en tout)"));
  {
    auto up = till.ready();
    ASSERT_TRUE(up);
    EXPECT_EQ(till.sql("SELECT COUNT(*), MAX(id) FROM vendix.ventes").out, "30\t30");
    ASSERT_EQ(stopInOrder(*up), 0);
  }

  // The medium's last journal file cut in the middle of its last event (the mistake): the restore
  // goes to the last complete transaction before it, and says which file stopped it and where.
  const std::string last = key.journal().back();
  const auto size = fs::file_size(last);
  fs::resize_file(last, size - 10);
  auto [verified, verifiedText] = till.run({"--verifier-sauvegarde=" + backup});
  EXPECT_EQ(verified, 0) << verifiedText;
  EXPECT_THAT(verifiedText, HasSubstr("Journal vérifié : "));
  EXPECT_THAT(verifiedText, HasSubstr("il s'arrête avant sa fin : " + fs::path(last).filename().string() +
                                      " coupé au milieu d'un événement à l'octet "));
  auto [cutStatus, cutText] = till.run({"--restaurer=" + backup});
  ASSERT_EQ(cutStatus, 0) << cutText;
  EXPECT_THAT(cutText, HasSubstr("(30 transaction(s) rejouée(s), 30 lignes en tout)"));
  EXPECT_THAT(cutText, HasSubstr("Le journal s'arrête avant sa fin : " + fs::path(last).filename().string() +
                                 " coupé au milieu d'un événement"));
  auto up = till.ready();
  ASSERT_TRUE(up);
  EXPECT_EQ(till.sql("SELECT COUNT(*) FROM vendix.ventes").out, "30");
  EXPECT_EQ(stopInOrder(*up), 0);
}

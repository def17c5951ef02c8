// The start-up self-check on the real chain: the launcher with MariaDB and PHP workers serving
// the test application, whose home page the test chooses through app/accueil.txt. The launcher
// checks once per start; the table of home pages runs the same checks from this process against
// a running launcher (its front server, its workers, its database), as many times as needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/config.hpp"
#include "core/launcher.hpp"
#include "db/client.hpp"
#include "diag/selfcheck.hpp"
#include "secrets/secrets.hpp"
#include "startup/startup.hpp"
#include "support/testutil.hpp"
#include "web/pool.hpp"

using namespace bureau;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

namespace asio = boost::asio;

const std::string summary = "Tout fonctionne : si la fenêtre affiche une erreur, notez l'adresse et le message affichés.";
const std::string secretsOK =
    "OK    secrets : clé et accès à la base chiffrés dans donnees\\secret\\bd.dat (aucun dans app\\.env)";

// The lines of a report's self-check section.
std::vector<std::string> checkSection(const std::string& report) {
  const std::string head = "\n== Contrôle de démarrage\n";
  auto at = report.find(head);
  if (at == std::string::npos) return {"<no self-check section>"};
  at += head.size();
  return splitLines(report.substr(at, report.find("\n\n== Dernières requêtes", at) - at));
}

// The launcher on an installation, started without a window.
struct lanceur {
  installation& inst;
  std::unique_ptr<process> proc;

  explicit lanceur(installation& i) : inst(i) {
    const int before = count(inst.log(), "Prêt : ");
    proc = startLanceur(inst, {"--sans-fenetre"});
    EXPECT_TRUE(waitFor([&] { return count(inst.log(), "Prêt : ") > before; })) << proc->err();
  }
  ~lanceur() {
    if (proc->running()) {
      proc->signal(SIGTERM);
      EXPECT_EQ(proc->wait(60s), 0);
    }
  }
  std::string diagnosticFile() const { return readText(inst.dir / "donnees/journaux/diagnostic.txt"); }
};

// The checks run from this process against a running launcher: its settings, its secrets, its
// front server; `app` stands for the application folder (only its .env is read), and the
// workers are records whose `alive` flag the test sets.
class checker {
public:
  explicit checker(const installation& inst) : cfg(loadConfig(inst.root())), work(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    auto loaded = loadSecrets(cfg);
    EXPECT_TRUE(loaded) << "the launcher's secrets";
    if (loaded) sec = loaded->sec;
    cfg.app = app.path();
  }
  ~checker() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  checkOutcome run(int workers = 2, int stopped = 0) {
    launcher l(cfg, io, std::string(48, '7'));
    equip(l);
    *l.sec = sec;
    for (int i = 0; i < workers; ++i) {
      auto w = std::make_shared<web::worker>(static_cast<tcpPort>(1 + i), l.jeton);
      w->alive = i >= stopped;
      l.pool->workers.push_back(w);
    }
    return asio::co_spawn(io, checkChain(l), asio::use_future).get();
  }
  template <class T>
  T await(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }

  tempDir app;
  config cfg;
  secrets sec;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

// The application account's password changed on the server, behind the launcher's back.
void changeAppPassword(checker& ch, const std::string& password) {
  auto r = ch.await(sql(ch.cfg, "root", ch.sec.root,
                        "ALTER USER 'vendix'@'127.0.0.1' IDENTIFIED BY '" + password + "';"
                        "ALTER USER 'vendix'@'localhost' IDENTIFIED BY '" + password + "'"));
  ASSERT_TRUE(r.err) << r.out << " " << r.err.error().text();
}

}  // namespace

TEST(SelfCheck, OnTheRealChain) {
  installation inst;
  inst.writeIni();
  // A report left by an older start, readable by all: replaced, and readable by its owner only.
  writeText(inst.dir / "donnees/journaux/diagnostic.txt", "ancien rapport\n");
  for (const char* dir : {"donnees", "donnees/journaux"})
    std::filesystem::permissions(inst.dir / dir, std::filesystem::perms(0700));
  std::filesystem::permissions(inst.dir / "donnees/journaux/diagnostic.txt", std::filesystem::perms(0644));
  lanceur r(inst);
  ASSERT_TRUE(waitFor([&] { return r.diagnosticFile().find(summary) != std::string::npos; })) << inst.log();

  const std::string url = "http://127.0.0.1:" + std::to_string(inst.portWeb) + "/";
  std::string file = r.diagnosticFile();
  EXPECT_THAT(file, StartsWith(std::string("POS Tavelo Bureau ") + version + " — rapport du "));
  EXPECT_EQ(fileMode(inst.dir / "donnees/journaux/diagnostic.txt"), 0600);
  auto lines = checkSection(file);
  ASSERT_EQ(lines.size(), 7u) << file;
  // The server's own VERSION(), which says on Debian 13 where it comes from ("11.8.9-MariaDB-0+deb13u1 from Debian").
  EXPECT_THAT(lines[0], MatchesRegex("OK    base de données : MariaDB [0-9]+\\.[0-9]+\\.[0-9]+-MariaDB[^ ,]*"
                                     "( from [^,]+)?, compte de l'application accepté"));
  EXPECT_EQ(lines[1], secretsOK);
  EXPECT_EQ(lines[2], "OK    serveurs PHP : 2 sur 2 en marche");
  EXPECT_THAT(lines[3], MatchesRegex(literal("OK    application : " + url + " → 200, ") + "[0-9]+ octets, [0-9]+ ms"));
  EXPECT_EQ(lines[4], "OK    fichiers des pages : /assets/style.css → 200");
  EXPECT_THAT(lines[5], MatchesRegex("OK    espace disque : [0-9]+,[0-9] [GM]o libres sur [0-9]+,[0-9] [GM]o dans " +
                                     literal(inst.root() + "/donnees")));
  EXPECT_EQ(lines[6], summary);

  std::string log = inst.log();
  for (std::size_t i = 0; i < 6; ++i) EXPECT_THAT(log, HasSubstr("Contrôle : " + lines[i] + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("Contrôle : Tout")));
  EXPECT_THAT(log, Not(HasSubstr("AVERTISSEMENT")));

  // Its two fetches went through the front server like a window's requests.
  auto route = http(inst.portWeb, "GET", "/__bureau/diagnostic");
  EXPECT_EQ(checkSection(route.body), lines) << "the route shows the stored check text";
  EXPECT_THAT(route.body, HasSubstr("\n== Dernières requêtes (2 depuis le démarrage)\n"));
  EXPECT_THAT(route.body, ::testing::ContainsRegex("127\\.0\\.0\\.1 GET / → 200 \\(PHP [0-9]+, [0-9]+ ms\\)\n"
                                                   "[0-9:]+ 127\\.0\\.0\\.1 GET /assets/style\\.css → 200 \\(PHP"));

  // Home pages of every kind, checked from here against the running launcher.
  checker ch(inst);
  const std::string u = literal(url);
  const std::string took = "[0-9]+ ms";
  std::string sansFin, sansFinShown;
  for (int i = 1; i <= 100; ++i) {
    sansFin += "  <p>ligne\t" + std::to_string(i) + "</p>\n";
    sansFinShown += (i > 1 ? " " : "") + std::string("<p>ligne ") + std::to_string(i) + "</p>";
  }
  sansFinShown = sansFinShown.substr(0, 400) + "…";
  std::string via7;
  for (int k = 6; k >= 0; --k) via7 += (k < 6 ? " → " : "") + url + "saut?reste=" + std::to_string(k);
  const std::string localhost = "http://localhost:" + std::to_string(inst.portWeb) + "/page";
  struct row {
    std::string scenario;
    bool ok;
    std::string application;         // after the mark and "application : ", a regular expression
    std::optional<std::string> css;  // the page-files line, none when it must not be there
  };
  const std::optional<std::string> styleOK = "OK    fichiers des pages : /assets/style.css → 200";
  const row rows[] = {
      {"", true, u + " → 200, [0-9]+ octets, " + took, styleOK},
      {"sans-css", true, u + " → 200, [0-9]+ octets, " + took, std::nullopt},
      {"css /assets/style.css?v=3", true, u + " → 200, [0-9]+ octets, " + took, styleOK},
      {"redirections 1", true, u + literal(" via " + url + "saut?reste=0 → 200, ") + "[0-9]+ octets, " + took, styleOK},
      {"redirections 7", true, u + literal(" via " + via7 + " → 200, ") + "[0-9]+ octets, " + took, styleOK},
      {"redirections 8", false, u + literal("saut?reste=0 : trop de redirections"), std::nullopt},
      {"ailleurs localhost:" + std::to_string(inst.portWeb), false,
       literal(localhost + " : redirection vers une autre adresse (" + localhost +
               ") : vérifiez APP_BASE_URL dans app\\.env"),
       std::nullopt},
      {"majuscules", true, u + " → 200, [0-9]+ octets, " + took, std::nullopt},
      {"sans-fin", false,
       u + literal(" → 200, " + std::to_string(sansFin.size()) + " octets, ") + took +
           literal(" — début de la réponse : " + sansFinShown),
       std::nullopt},
      {"statut 304", false, u + " → 304, 0 octets, " + took + " — début de la réponse : ", std::nullopt},
      // A server error is searched for a stylesheet as well.
      {"statut 500", false, u + " → 500, [0-9]+ octets, " + took + " — début de la réponse : <!DOCTYPE html> <html.*",
       styleOK},
      {"gros", false, u + " → 200, 4194304 octets, " + took + " — début de la réponse : <html>a{394}…", std::nullopt},
      {"illisible", false, u + literal(" : adresse de redirection illisible (http://[::1)"), std::nullopt},
  };
  for (const auto& row : rows) {
    writeText(inst.dir / "app/accueil.txt", row.scenario);
    checkOutcome o = ch.run();
    const std::size_t want = 5 + (row.css ? 1 : 0) + (row.ok ? 1 : 0);
    ASSERT_EQ(o.lines.size(), want) << row.scenario << "\n" << ::testing::PrintToString(o.lines);
    EXPECT_THAT(o.lines[0], StartsWith("OK    base de données : MariaDB ")) << row.scenario;
    EXPECT_EQ(o.lines[1], secretsOK) << row.scenario;
    EXPECT_EQ(o.lines[2], "OK    serveurs PHP : 2 sur 2 en marche") << row.scenario;
    EXPECT_THAT(o.lines[3], MatchesRegex((row.ok ? "OK    application : " : "ÉCHEC application : ") + row.application))
        << row.scenario;
    if (row.css) {
      EXPECT_EQ(o.lines[4], *row.css) << row.scenario;
    }
    EXPECT_EQ(o.ok, row.ok) << row.scenario;
    if (row.ok) {
      EXPECT_EQ(o.lines.back(), summary) << row.scenario;
    }
  }
  std::filesystem::remove(inst.dir / "app/accueil.txt");

  // Secrets given a value in app/.env; an empty one, or a pair of quotes, gives none.
  struct envRow {
    std::string env;
    std::string line;
  };
  const envRow envRows[] = {
      {"DB_PASSWORD=\n", secretsOK},
      {"DB_PASSWORD=\"\"\n", secretsOK},
      {"DB_PASSWORD=motdepasse\n", "ÉCHEC secrets : encore présents dans app\\.env (DB_PASSWORD)"},
      {"DB_PASSWORD='x'\nAPP_NAME=Caisse\nDB_HOST=127.0.0.1\nAPP_KEY=base64:abc\n",
       "ÉCHEC secrets : encore présents dans app\\.env (APP_KEY, DB_HOST, DB_PASSWORD)"},
  };
  for (const auto& e : envRows) {
    writeText(ch.app / ".env", e.env);
    checkOutcome o = ch.run();
    ASSERT_GE(o.lines.size(), 2u);
    EXPECT_EQ(o.lines[1], e.line) << e.env;
    EXPECT_EQ(o.ok, e.line == secretsOK) << e.env;
  }
  writeText(ch.app / ".env", "");

  // One of three workers stopped.
  EXPECT_EQ(ch.run(3, 1).lines[2], "ÉCHEC serveurs PHP : 2 sur 3 en marche");

  // The application's account refused by the server.
  changeAppPassword(ch, "autre-mot-de-passe");
  checkOutcome o = ch.run();
  EXPECT_THAT(o.lines[0], MatchesRegex("ÉCHEC base de données : le compte de l'application est refusé \\(ERROR 1045 "
                                       "\\(28000\\).*Access denied for user 'vendix'.*\\)"));
  EXPECT_LE(o.lines[0].size(), std::string("ÉCHEC base de données : le compte de l'application est refusé ()").size() + 300);
  EXPECT_FALSE(o.ok);
  changeAppPassword(ch, ch.sec.app);
  EXPECT_THAT(ch.run().lines[0], StartsWith("OK    base de données : MariaDB "));
}

TEST(SelfCheck, FailuresOnALaterStart) {
  installation inst;
  inst.writeIni();
  {
    lanceur first(inst);
    ASSERT_TRUE(waitFor([&] { return first.diagnosticFile().find(summary) != std::string::npos; })) << inst.log();
    // Broken behind the launcher's back: the next start finds the account refused.
    checker ch(inst);
    changeAppPassword(ch, "autre-mot-de-passe");
  }
  // The next home page is held until the test lets it go, then fails.
  const std::string release = inst.dir / "libere";
  writeText(inst.dir / "app/accueil.txt", "attente " + release);

  lanceur second(inst);
  ASSERT_TRUE(waitFor([&] { return inst.log().find("Contrôle : ÉCHEC base de données") != std::string::npos; }));
  auto during = http(inst.portWeb, "GET", "/__bureau/diagnostic");
  EXPECT_EQ(checkSection(during.body), std::vector<std::string>{"(en cours)"}) << "while the home page loads";
  writeText(release, "");
  ASSERT_TRUE(waitFor([&] { return second.diagnosticFile().find("ÉCHEC application") != std::string::npos; }))
      << inst.log();

  const std::string url = "http://127.0.0.1:" + std::to_string(inst.portWeb) + "/";
  auto lines = checkSection(second.diagnosticFile());
  ASSERT_EQ(lines.size(), 5u) << second.diagnosticFile();
  EXPECT_THAT(lines[0], StartsWith("ÉCHEC base de données : le compte de l'application est refusé (ERROR 1045"));
  EXPECT_EQ(lines[1], secretsOK);
  EXPECT_EQ(lines[2], "OK    serveurs PHP : 2 sur 2 en marche");
  EXPECT_THAT(lines[3], StartsWith("ÉCHEC application : " + url + " → 500, "));
  EXPECT_THAT(lines[4], StartsWith("OK    espace disque : "));
  EXPECT_EQ(fileMode(inst.dir / "donnees/journaux/diagnostic.txt"), 0600);

  // The warning: exactly the two failures, without their mark, then where to read the report.
  const std::string warning = "AVERTISSEMENT : POS Tavelo a démarré, mais son contrôle a trouvé un problème :\n\n• " +
                              lines[0].substr(7) + "\n• " + lines[3].substr(7) + "\n\nRapport complet : " +
                              inst.root() + "/donnees/journaux/diagnostic.txt\n(ou dans la fenêtre : " + url +
                              "__bureau/diagnostic)\n";
  ASSERT_TRUE(waitFor([&] { return inst.log().find("AVERTISSEMENT") != std::string::npos; }));
  EXPECT_THAT(inst.log(), HasSubstr(warning));
  EXPECT_EQ(count(inst.log(), "AVERTISSEMENT"), 1);
}

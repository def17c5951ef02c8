// The whole chain on the demo shop: an installation laid out by scripts/layout in a temporary
// folder (the launcher copy at its top, the system's MariaDB and PHP, examples/app), started
// without --dossier and without a window, on free ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "support/testutil.hpp"

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr const char* kBeatTag = "<script src=\"/__bureau/battement.js\"></script>";

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name + '=';
    for (unsigned char ch : value) {
      if (std::isalnum(ch)) out += static_cast<char>(ch);
      else if (ch == ' ') out += '+';
      else out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// The names of the lines of an environment file that set a value.
std::set<std::string> envNames(const std::string& content) {
  std::set<std::string> names;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    names.insert(name);
  }
  return names;
}

struct demoShop {
  installation inst;
  // A removable medium as the launcher lists it; its name needs escaping on the way to the page.
  std::string medium = inst.dir / "CLE <USB> & co";

  demoShop() {
    process layout({std::string(kSourceDir) + "/scripts/layout", std::string("--lanceur=") + kLanceur, inst.root()});
    auto st = layout.wait(180s);
    EXPECT_EQ(st, 0) << layout.err();
    inst.writeIni();
    std::filesystem::create_directories(medium);
  }
  // After a failed step the database server and the PHP servers, in process groups of their own,
  // outlive the killed launcher; they are of this test's folder only.
  ~demoShop() {
    for (int pid : leftOver()) ::kill(pid, SIGKILL);
  }
  demoShop(const demoShop&) = delete;
  demoShop& operator=(const demoShop&) = delete;
  std::string root() const { return inst.root(); }

  // The launcher copy at the folder's top finds the installation from its own location.
  std::unique_ptr<process> start() {
    process::options opts;
    opts.env = {"POS_BUREAU_SUPPORTS=" + medium};
    return std::make_unique<process>(std::vector<std::string>{inst.dir / "lanceur", "--sans-fenetre"}, opts);
  }
  // Waits for the n-th "Prêt" line of the log, as long as the launcher runs.
  bool ready(process& launcher, int n) {
    waitFor([&] { return count(inst.log(), "Prêt : ") >= n || !launcher.running(); }, 240s);
    return count(inst.log(), "Prêt : ") >= n;
  }
  httpResponse get(const std::string& target) { return http(inst.portWeb, "GET", target, {}, "", 30s); }
  httpResponse sell(const std::string& article, const std::string& montant) {
    return post({{"article", article}, {"montant", montant}});
  }
  httpResponse post(const std::vector<std::pair<std::string, std::string>>& fields) {
    return http(inst.portWeb, "POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                formEncode(fields), 30s);
  }
  // Programs of this installation still running: the launcher copy, the database server, PHP.
  std::vector<int> leftOver() const { return processesNaming(root() + "/"); }
};

}  // namespace

TEST(DemoShop, FirstStartStopSecondStartAndDatabaseKill) {
  demoShop d;
  ASSERT_TRUE(fileExists(d.inst.dir / "app/public/index.php"));
  ASSERT_FALSE(fileExists(d.inst.dir / "app/.env")) << "no environment file is shipped";

  // First start on a folder without data: the database is created.
  auto first = d.start();
  ASSERT_TRUE(d.ready(*first, 1)) << first->err();
  std::string log = d.inst.log();
  EXPECT_THAT(log, HasSubstr("— dossier " + d.root() + " (linux/amd64"));
  EXPECT_THAT(log, HasSubstr("Premier démarrage : création de la base de données"));

  // The start-up self-check found the whole chain working (six checks, the disk among them), and
  // wrote so in the report file.
  const std::string diagnostic = d.inst.dir / "donnees/journaux/diagnostic.txt";
  EXPECT_TRUE(waitFor([&] { return readText(diagnostic).find("\nTout fonctionne : ") != std::string::npos; }, 120s))
      << d.inst.log();
  EXPECT_EQ(count(readText(diagnostic), "\nOK    "), 6) << readText(diagnostic);
  EXPECT_EQ(fileMode(diagnostic), 0600);
  EXPECT_THAT(d.inst.log(), Not(HasSubstr("Contrôle : ÉCHEC")));

  auto home = d.get("/");
  ASSERT_EQ(home.status, 200) << home.body;
  EXPECT_THAT(home.headers["content-type"], StartsWith("text/html"));
  EXPECT_THAT(home.body, HasSubstr(std::string(kBeatTag) + "</body>"));
  EXPECT_THAT(home.body, HasSubstr("</html>"));
  EXPECT_THAT(home.body, HasSubstr("Poste : 127.0.0.1")) << "the client address of X-Bureau-Ip";
  EXPECT_THAT(home.body, HasSubstr("CLE &lt;USB&gt; &amp; co")) << "the media listing, called back with the token";
  EXPECT_THAT(home.body, HasSubstr("Aucune vente pour l'instant."));
  const std::string sheet = "rel=\"stylesheet\" href=\"";
  auto at = home.body.find(sheet);
  ASSERT_NE(at, std::string::npos);
  std::string href = home.body.substr(at + sheet.size(), home.body.find('"', at + sheet.size()) - at - sheet.size());
  EXPECT_THAT(href, StartsWith("/assets/"));
  auto css = d.get(href);
  EXPECT_EQ(css.status, 200) << href;
  EXPECT_THAT(css.headers["content-type"], StartsWith("text/css"));
  // A path holding a NUL byte names no file: a malformed request, not a failure of the shop.
  for (const char* nul : {"/%00", "/a%00b", "/index.php%00", "/assets/style.css%00.php"}) {
    auto bad = d.get(nul);
    EXPECT_EQ(bad.status, 400) << nul;
    EXPECT_THAT(bad.body, HasSubstr("Requête invalide")) << nul;
  }
  EXPECT_EQ(d.get("/manque%2500").status, 404) << "an escaped percent sign is no NUL byte";

  // A sale through the form, then the page it redirects to. Reaching the database at all means
  // the workers had the right DB_* values.
  auto posted = d.sell("Pain <au> chocolat & café", "1,20");
  ASSERT_EQ(posted.status, 303) << posted.body;
  EXPECT_THAT(posted.headers["location"], StartsWith("/?vente="));
  auto after = d.get(posted.headers["location"]);
  EXPECT_EQ(after.status, 200);
  EXPECT_THAT(after.body, HasSubstr("Pain &lt;au&gt; chocolat &amp; café"));
  EXPECT_THAT(after.body, Not(HasSubstr("<au>")));
  EXPECT_THAT(after.body, HasSubstr("1,20"));
  auto refused = d.sell("", "-3");
  EXPECT_EQ(refused.status, 422);
  EXPECT_THAT(refused.body, HasSubstr("Indiquez un montant positif"));

  // A page that rebinds a name of its own to 127.0.0.1 posts to a worker's port directly: refused,
  // and nothing of the shop runs; the same sale through the front server is recorded.
  const std::string report = d.get("/__bureau/diagnostic").body;
  const auto workers = report.find("Serveurs PHP  : ");
  ASSERT_NE(workers, std::string::npos) << report;
  const int workerPort = std::stoi(report.substr(workers + 16));
  const std::string rebound = "evil.example:" + std::to_string(workerPort);
  auto direct = http(workerPort, "POST", "/",
                     {{"Host", rebound}, {"Origin", "http://" + rebound},
                      {"Content-Type", "application/x-www-form-urlencoded"}},
                     formEncode({{"article", "rebind-test"}, {"montant", "1,00"}}), 30s);
  EXPECT_EQ(direct.status, 403) << direct.body;
  EXPECT_EQ(direct.body, "refusé\n");
  EXPECT_THAT(d.get("/").body, Not(HasSubstr("rebind-test")));
  EXPECT_THAT(readText(d.inst.dir / "app/storage/logs/app.log"), Not(HasSubstr("rebind-test")));
  EXPECT_EQ(d.sell("rebind-test", "1,00").status, 303);
  EXPECT_THAT(d.get("/").body, HasSubstr("rebind-test"));

  // The secrets reach PHP through its environment only, never through app/.env.
  auto names = envNames(readText(d.inst.dir / "app/.env"));
  for (const char* secret : {"APP_KEY", "DB_HOST", "DB_PORT", "DB_DATABASE", "DB_USERNAME", "DB_PASSWORD"})
    EXPECT_EQ(names.count(secret), 0u) << secret << " in app/.env";
  EXPECT_TRUE(fileExists(d.inst.dir / "app/storage/installed.lock"));
  EXPECT_THAT(readText(d.inst.dir / "app/storage/logs/app.log"), HasSubstr("enregistrée : Pain <au> chocolat"));

  // The fiscal add-on: a token pasted on the page starts the demo shop's own bridge (Node.js).
  const std::string token = "demo-0123456789abcdefghijklmnopqrstuvwxyz";
  auto tooShort = d.post({{"jeton", "court"}});
  EXPECT_EQ(tooShort.status, 422);
  EXPECT_THAT(tooShort.body, HasSubstr("Pont TAVELO SECEF : non configuré."));
  auto pasted = d.post({{"jeton", token}});
  ASSERT_EQ(pasted.status, 303) << pasted.body;
  EXPECT_EQ(pasted.headers["location"], "/?fiscal=1");
  EXPECT_EQ(fileMode(d.inst.dir / "app/addons/fiscal/pont-secef/jeton.txt"), 0600);
  EXPECT_TRUE(waitFor([&] {
    return d.inst.log().find("Pont TAVELO SECEF démarré (Node.js livré, navigateur msedge)") != std::string::npos;
  }, 60s)) << d.inst.log();
  EXPECT_TRUE(waitFor([&] {
    return d.get("/").body.find("Pont TAVELO SECEF : en marche (navigateur msedge)") != std::string::npos;
  }, 30s));
  EXPECT_THAT(d.get("/__bureau/diagnostic").body, HasSubstr("Pont e-SECeF  : en marche sur 127.0.0.1:8760\n"));
  EXPECT_THAT(d.inst.log(), Not(HasSubstr(token)));
  EXPECT_THAT(readText(d.inst.dir / "donnees/journaux/pont-secef.log"), Not(HasSubstr(token)));

  // --arreter from the same launcher copy: an orderly stop, nothing of the installation left.
  process stopper({d.inst.dir / "lanceur", "--arreter"});
  EXPECT_EQ(stopper.wait(60s), 0) << stopper.err();
  EXPECT_EQ(first->wait(120s), 0) << first->err();
  log = d.inst.log();
  EXPECT_THAT(log, HasSubstr("Arrêt (demande d'arrêt)"));
  EXPECT_THAT(log, HasSubstr("Arrêt terminé"));
  EXPECT_THAT(log, Not(HasSubstr("Pont TAVELO SECEF arrêté"))) << "the bridge is killed without a stop line";
  EXPECT_TRUE(waitFor([&] { return d.leftOver().empty(); }, 60s)) << d.leftOver().size() << " process(es) left";

  // Second start: the database is there, and so is the sale.
  auto second = d.start();
  ASSERT_TRUE(d.ready(*second, 2)) << second->err();
  EXPECT_EQ(count(d.inst.log(), "Premier démarrage"), 1) << "no second creation";
  EXPECT_THAT(d.get("/").body, HasSubstr("Pain &lt;au&gt; chocolat &amp; café"));

  // The database server killed from outside: the launcher restarts it and the shop works again.
  auto servers = processesNaming(d.root() + "/", "mariadbd");
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
  EXPECT_TRUE(waitFor([&] { return d.inst.log().find("MariaDB s'est arrêtée de façon inattendue") != std::string::npos; }, 60s));
  EXPECT_TRUE(waitFor([&] { return d.sell("Croissant", "0,95").status == 303; }, 180s)) << "no sale after the restart";
  auto restarted = processesNaming(d.root() + "/", "mariadbd");
  EXPECT_EQ(restarted.size(), 1u);
  EXPECT_NE(restarted, servers);
  auto listed = d.get("/");
  EXPECT_THAT(listed.body, HasSubstr("Croissant"));
  EXPECT_THAT(listed.body, HasSubstr("Pain &lt;au&gt; chocolat &amp; café"));

  // Ctrl-C, as the demo's user stops it.
  ASSERT_TRUE(waitFor([&] { return catchesStopSignals(second->pid()); }));
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(120s), 0) << second->err();
  EXPECT_EQ(count(d.inst.log(), "Arrêt terminé"), 2);
  EXPECT_TRUE(waitFor([&] { return d.leftOver().empty(); }, 60s)) << d.leftOver().size() << " process(es) left";

  // What the launcher and its programs wrote (logs, database, secrets) is their owner's only.
  namespace fs = std::filesystem;
  int seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(d.inst.dir / "donnees")) {
    // The server's socket (in a private folder) has the modes a socket needs.
    if (e.is_symlink() || e.is_socket()) continue;
    ++seen;
    const auto others = e.symlink_status().permissions() & (fs::perms::group_all | fs::perms::others_all);
    EXPECT_EQ(others, fs::perms::none) << e.path() << " is open to other accounts";
  }
  EXPECT_GT(seen, 20);
}

TEST(DemoShop, LayoutAgainKeepsTheDataAndRefreshesTheRest) {
  installation inst;
  const std::string layoutScript = std::string(kSourceDir) + "/scripts/layout";
  auto layout = [&](const std::string& app) {
    process p({layoutScript, std::string("--lanceur=") + kLanceur, "--app=" + app, inst.root()});
    auto st = p.wait(180s);
    EXPECT_TRUE(st == 0 || p.err().find("est en marche") != std::string::npos) << p.err();
    return st.value_or(-1);
  };
  ASSERT_EQ(layout(std::string(kSourceDir) + "/examples/app"), 0);
  for (const char* link : {"php/php", "php/ext", "mariadb/bin/mariadbd", "mariadb/bin/mariadb-install-db",
                           "mariadb/bin/mariadb", "mariadb/bin/mariadb-admin"})
    EXPECT_TRUE(std::filesystem::is_symlink(inst.dir / link)) << link;
  EXPECT_TRUE(std::filesystem::is_regular_file(inst.dir / "lanceur")) << "a copy: a link would name another folder";
  EXPECT_EQ(readText(inst.dir / "php/php.ini"), readText(std::string(kSourceDir) + "/examples/php.ini"));

  // What the launcher and the application wrote stays; the application's code is replaced.
  writeText(inst.dir / "donnees/mysql/marque", "base");
  writeText(inst.dir / "pos-tavelo.ini", "PORT_WEB=9999\n");
  writeText(inst.dir / "app/.env", "APP_ENV=production\n");
  writeText(inst.dir / "app/storage/installed.lock", "oui\n");
  writeText(inst.dir / "app/storage/logs/app.log", "journal\n");
  writeText(inst.dir / "app/addons/fiscal/pont-secef/jeton.txt", "jeton du module fiscal\n");
  writeText(inst.dir / "app/public/ancien.php", "<?php\n");
  ASSERT_EQ(layout(std::string(kSourceDir) + "/tests/fixtures/app"), 0);
  EXPECT_EQ(readText(inst.dir / "donnees/mysql/marque"), "base");
  EXPECT_EQ(readText(inst.dir / "pos-tavelo.ini"), "PORT_WEB=9999\n");
  EXPECT_EQ(readText(inst.dir / "app/.env"), "APP_ENV=production\n");
  EXPECT_EQ(readText(inst.dir / "app/storage/installed.lock"), "oui\n");
  EXPECT_EQ(readText(inst.dir / "app/storage/logs/app.log"), "journal\n");
  EXPECT_EQ(readText(inst.dir / "app/addons/fiscal/pont-secef/jeton.txt"), "jeton du module fiscal\n");
  EXPECT_FALSE(fileExists(inst.dir / "app/public/ancien.php"));
  EXPECT_TRUE(fileExists(inst.dir / "app/public/assets/style.css"));
  EXPECT_EQ(readText(inst.dir / "app/routeur.php"), readText(std::string(kSourceDir) + "/tests/fixtures/app/routeur.php"));

  // A running installation is left alone.
  process php({inst.dir / "php/php", "-c", inst.dir / "php/php.ini", "-S", "127.0.0.1:" + std::to_string(freePort()),
               "-t", inst.dir / "app/public"});
  ASSERT_TRUE(waitFor([&] { return !processesNaming(inst.root() + "/", "php").empty(); }));
  EXPECT_EQ(layout(std::string(kSourceDir) + "/examples/app"), 3);
  EXPECT_TRUE(fileExists(inst.dir / "app/routeur.php"));
  EXPECT_FALSE(fileExists(inst.dir / "app/public/index.php")) << "app/ was not swapped";
}

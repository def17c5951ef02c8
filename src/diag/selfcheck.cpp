#include "diag/selfcheck.hpp"

#include <memory>
#include <stdexcept>

#include <boost/regex.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/client.hpp"
#include "diag/disk.hpp"
#include "diag/fetch.hpp"
#include "diag/report.hpp"
#include "secrets/envfile.hpp"
#include "secrets/secrets.hpp"
#include "sys/files.hpp"
#include "web/pool.hpp"

namespace bureau {

namespace {

// Compiled once, when the program starts. Boost's matcher keeps its own stack of states instead
// of recursing per character: a 4 MiB page cannot overflow the thread's stack.
const boost::regex cssRe(R"re(href="(/assets/[^"?]+\.css))re");

constexpr const char* markOK = "OK    ";
constexpr const char* markFailed = "ÉCHEC ";
constexpr const char* summary = "Tout fonctionne : si la fenêtre affiche une erreur, notez l'adresse et le message affichés.";

// The first stylesheet path of a page, or an empty text.
std::string firstStylesheet(const std::string& page) {
  boost::smatch m;
  try {
    if (boost::regex_search(page.cbegin(), page.cend(), m, cssRe)) return m[1].str();
  } catch (const std::runtime_error&) {
    // A match too costly for the library's bounds: as if the page named no stylesheet.
  }
  return "";
}

}  // namespace

std::string tail(std::string_view text, std::size_t n) {
  return std::string(text.size() > n ? text.substr(text.size() - n) : text);
}

std::string dbRefusal(std::string_view out, std::string_view err) {
  std::string detail = std::string(out) + " " + std::string(err);
  return std::string(trimSpace(tail(detail, 300)));
}

boost::asio::awaitable<checkOutcome> checkChain(launcher& l, selfCheckTimings t) {
  const config& c = l.c;
  checkOutcome o;
  auto record = [&o](bool passed, const std::string& message) {
    const char* mark = passed ? markOK : markFailed;
    logf("Contrôle : {}{}", mark, message);
    o.lines.push_back(mark + message);
    if (!passed) o.ok = false;
  };

  // The application's database account.
  auto db = co_await sql(c, "vendix", l.sec->app, "SELECT VERSION()");
  if (db.err)
    record(true, "base de données : MariaDB " + db.out + ", compte de l'application accepté");
  else
    record(false, "base de données : le compte de l'application est refusé (" + dbRefusal(db.out, db.err.error().text()) + ")");

  // No secret left in app/.env.
  const std::string env = sys::join(c.app, ".env");
  std::vector<std::string> leak;
  for (std::string_view key : envSecrets)
    if (!envFileValue(env, key).empty()) leak.emplace_back(key);
  if (!leak.empty())
    record(false, fmt::format("secrets : encore présents dans app\\.env ({})", fmt::join(leak, ", ")));
  else
    record(true, "secrets : clé et accès à la base chiffrés dans donnees\\secret\\bd.dat (aucun dans app\\.env)");

  // Every worker running.
  std::vector<std::shared_ptr<web::worker>> workers;
  {
    std::lock_guard lock(l.pool->workersMu);
    workers = l.pool->workers;
  }
  std::size_t alive = 0;
  for (const auto& w : workers)
    if (w->alive.load()) ++alive;
  record(alive == workers.size(), fmt::format("serveurs PHP : {} sur {} en marche", alive, workers.size()));

  // The home page through the front server, as a window asks for it.
  checkClient client(t.fetchLimit);
  const std::string url = l.appURL();
  const auto started = std::chrono::steady_clock::now();
  auto page = co_await client.get(url, pageLimit, false);
  std::string text;
  if (!page) {
    record(false, "application : " + page.error().text());
  } else {
    text = std::move(page->body);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::string via = client.chain().empty() ? "" : fmt::format(" via {}", fmt::join(client.chain(), " → "));
    bool passed = page->status == 200 && asciiLower(text).find("</html>") != std::string::npos;
    std::string message = fmt::format("application : {}{} → {}, {} octets, {} ms", url, via, page->status, text.size(), ms);
    if (!passed) message += " — début de la réponse : " + oneLine(text, 400);
    record(passed, message);
  }

  // The page's first stylesheet, when it names one (an error page too).
  if (std::string asset = firstStylesheet(text); !asset.empty()) {
    auto css = co_await client.get(url.substr(0, url.size() - 1) + asset, 0, true);
    if (!css)
      record(false, "fichiers des pages : " + asset + " : " + css.error().text());
    else
      record(css->status == 200, fmt::format("fichiers des pages : {} → {}", asset, css->status));
  }

  // Room on the disk for the sales to come.
  auto disk = diskCheck(c);
  record(disk.ok, disk.message);

  if (o.ok) o.lines.emplace_back(summary);
  co_return o;
}

std::string warningText(const launcher& l, const checkOutcome& o) {
  std::vector<std::string> bullets;
  for (const auto& line : o.lines)
    if (line.starts_with("ÉCHEC")) bullets.push_back("• " + std::string(trimSpace(std::string_view(line).substr(6))));
  return fmt::format(
      "POS Tavelo a démarré, mais son contrôle a trouvé un problème :\n\n{}\n\nRapport complet : {}\n(ou dans la "
      "fenêtre : {}__bureau/diagnostic)",
      fmt::join(bullets, "\n"), sys::join(l.c.logs, "diagnostic.txt"), l.appURL());
}

boost::asio::awaitable<void> selfCheck(launcher& l, selfCheckTimings t) {
  checkOutcome o = co_await checkChain(l, t);
  {
    std::lock_guard lock(l.diag->mu);
    l.diag->check = fmt::format("{}", fmt::join(o.lines, "\n"));
  }
  // Replaced in one step, exactly 0600 (a file left by an older version may have had another
  // mode); a failed write is left unsaid: the warning still names the path.
  (void)sys::replaceFile(sys::join(l.c.logs, "diagnostic.txt"), report(l), 0600);
  if (!o.ok) alert(warningText(l, o));
}

}  // namespace bureau

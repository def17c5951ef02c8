// The autostart entry: where it goes, how the command is quoted (checked by the desktop's own
// validator), and the launcher's two options on a temporary HOME, which write or remove the
// entry and start nothing.
#include <gtest/gtest.h>

#include <optional>

#include "startup/autostart.hpp"
#include "support/testutil.hpp"

using namespace bureau;
using namespace testutil;

namespace {

constexpr const char* kValidate = "/usr/bin/desktop-file-validate";

// The validator's complaints about a desktop entry file; empty when it accepts it.
std::string validatorSays(const std::string& path) {
  process v({kValidate, path});
  auto st = v.wait();
  std::string said = v.out() + v.err();
  // A refusal without a word still gives a text here; otherwise the callers, who compare with "",
  // would take it for acceptance. A run that yields no status shows as -1.
  if (st != 0 && said.empty()) said = "statut " + std::to_string(st.value_or(-1));
  return said;
}

}  // namespace

TEST(Autostart, PathFollowsTheDesktopRule) {
  struct row {
    const char* xdg;
    const char* home;
    std::optional<std::string> path;
  };
  // The configuration folder counts only when it is an absolute path: null, empty and
  // "conf-relative" all fall back to the home folder's .config. With neither usable, as in the
  // last two rows, there is no path at all.
  const row rows[] = {
      {nullptr, "/home/caisse", "/home/caisse/.config/autostart/pos-tavelo.desktop"},
      {"/srv/conf", "/home/caisse", "/srv/conf/autostart/pos-tavelo.desktop"},
      {"", "/home/caisse", "/home/caisse/.config/autostart/pos-tavelo.desktop"},
      {"conf-relative", "/home/caisse", "/home/caisse/.config/autostart/pos-tavelo.desktop"},
      {"/srv/conf", nullptr, "/srv/conf/autostart/pos-tavelo.desktop"},
      {nullptr, nullptr, std::nullopt},
      {"relative", "", std::nullopt},
  };
  for (const auto& r : rows) {
    auto p = autostartPath(r.xdg, r.home);
    std::string label = std::string(r.xdg ? r.xdg : "(none)") + " " + (r.home ? r.home : "(none)");
    // Stops the test on a mismatch, so that `*r.path` below is read only when the row has a path.
    ASSERT_EQ(p.has_value(), r.path.has_value()) << label;
    if (p) {
      EXPECT_EQ(*p, *r.path) << label;
    }
  }
}

TEST(Autostart, CommandsAreQuotedSoTheValidatorAcceptsThem) {
  struct row {
    std::string arg;
    std::string written;
  };
  // Two layers of escaping add up in the written form. The single backslash of /opt/a\b is doubled
  // once for the quoted argument and once more for the entry file's string value, so four are
  // expected; a quote, backtick or dollar gets two in front. A percent sign is doubled without
  // needing quotes.
  const row rows[] = {
      {"/usr/bin/pos-tavelo", "/usr/bin/pos-tavelo"},
      {"--dossier=/home/caisse/POS Tavelo", "\"--dossier=/home/caisse/POS Tavelo\""},
      {"/opt/a\"b`c$d", "\"/opt/a\\\\\"b\\\\`c\\\\$d\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"/opt/100%", "/opt/100%%"},
      {"/opt/l'été", "\"/opt/l'été\""},
      {"", "\"\""},
  };
  tempDir tmp;
  for (const auto& r : rows) {
    auto q = execArgument(r.arg);
    ASSERT_TRUE(q) << r.arg;
    EXPECT_EQ(*q, r.written) << r.arg;
    // The argument stands twice in the command, as the program and as its parameter, so the
    // validator judges both places. The empty row passes an ordinary path as the second value.
    writeText(tmp / "e.desktop", autostartEntry(*q + " " + *q, r.arg.empty() ? "/opt/essai" : r.arg));
    EXPECT_EQ(validatorSays(tmp / "e.desktop"), "") << r.arg;
  }
  // A line break would end the Exec line, so such an argument gives no result instead of a quoted
  // form.
  EXPECT_FALSE(execArgument("/opt/a\nb"));
}

TEST(Autostart, LauncherWritesAndRemovesTheEntryAndStartsNothing) {
  tempDir tmp;
  std::string inst = tmp / "POS Tavelo";  // never laid out: the options read no installation
  std::string entry = tmp / "home/.config/autostart/pos-tavelo.desktop";
  // Runs the launcher to its end with HOME inside the temporary folder, so the real user's
  // autostart folder stays out of it. The process object is returned for its status and output;
  // the later `wait()` calls read the status of a process that has already ended.
  auto lanceur = [&](std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), kLanceur);
    env.push_back("HOME=" + tmp / "home");
    auto p = std::make_unique<process>(args, process::options{env, tmp.path()});
    EXPECT_TRUE(p->wait(60s).has_value());
    return p;
  };

  // The empty XDG_CONFIG_HOME counts as unset, so the entry lands under HOME.
  auto on = lanceur({"--demarrage-auto", "--dossier", inst}, {"XDG_CONFIG_HOME="});
  EXPECT_EQ(on->wait(), 0) << on->err();
  EXPECT_NE(on->out().find("Démarrage automatique activé"), std::string::npos) << on->out();
  ASSERT_TRUE(fileExists(entry));
  EXPECT_EQ(fileMode(entry), 0644);
  EXPECT_NE(readText(entry).find("\nExec=" + *execArgument(kLanceur) + " \"--dossier=" + inst + "\"\n"),
            std::string::npos)
      << readText(entry);
  EXPECT_EQ(validatorSays(entry), "");
  EXPECT_FALSE(fileExists(inst)) << "nothing of the installation is made";
  EXPECT_TRUE(processesNaming(inst).empty());

  // The package's command hands over what the entry runs; XDG_CONFIG_HOME wins over HOME.
  std::string xdgEntry = tmp / "xdg/autostart/pos-tavelo.desktop";
  // A single dash is accepted as well. Without "--dossier" the Exec line holds the command alone,
  // hence the line break expected right after it.
  auto viaCommand = lanceur({"-demarrage-auto"}, {"XDG_CONFIG_HOME=" + tmp / "xdg", "POS_BUREAU_COMMANDE=/usr/bin/pos-tavelo"});
  EXPECT_EQ(viaCommand->wait(), 0) << viaCommand->err();
  EXPECT_NE(readText(xdgEntry).find("\nExec=/usr/bin/pos-tavelo\nTryExec=/usr/bin/pos-tavelo\n"), std::string::npos)
      << readText(xdgEntry);
  EXPECT_EQ(fileMode(tmp / "xdg/autostart"), 0700);

  auto off = lanceur({"--sans-demarrage-auto"}, {"XDG_CONFIG_HOME="});
  EXPECT_EQ(off->wait(), 0) << off->err();
  EXPECT_NE(off->out().find("Démarrage automatique désactivé"), std::string::npos) << off->out();
  EXPECT_FALSE(fileExists(entry));
  EXPECT_TRUE(fileExists(xdgEntry)) << "only the entry of the configuration folder in use goes";
  // Removing an entry that is already gone is a success with its own message, not an error.
  auto again = lanceur({"--sans-demarrage-auto"}, {"XDG_CONFIG_HOME="});
  EXPECT_EQ(again->wait(), 0) << again->err();
  EXPECT_NE(again->out().find("déjà désactivé"), std::string::npos) << again->out();

  // A configuration folder that cannot be made: status 1 and the reason.
  writeText(tmp / "fichier", "");
  // The configuration folder named here is a regular file, so no autostart folder can be created
  // beneath it.
  auto blocked = lanceur({"--demarrage-auto"}, {"XDG_CONFIG_HOME=" + tmp / "fichier"});
  EXPECT_EQ(blocked->wait(), 1);
  EXPECT_NE(blocked->err().find("POS Tavelo : impossible d'activer le démarrage automatique : "), std::string::npos)
      << blocked->err();
}

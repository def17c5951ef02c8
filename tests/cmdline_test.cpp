/*
 * Runs argument lists through parseCommandLine, mostly from tables, and compares the cmdline it
 * returns. An exitStatus of -1 means that the program goes on and opts holds its choices; 0
 * answers a request for help and 2 refuses the command line, both with the usage text in message.
 * The tables compare opts only when the status is -1. Each row is parsed from its own list, so
 * rows can be added or moved freely.
 */
#include <gtest/gtest.h>

#include "startup/cmdline.hpp"

using namespace bureau;

TEST(CommandLine, Table) {
  struct row {
    std::vector<std::string> args;
    int status;
    bool arreter, sansFenetre;
    std::string dossier;
  };
  // One or two dashes are alike, three are refused. An option that needs a value takes the next
  // argument whatever it looks like, so "--dossier" followed by "--arreter" gives a folder named
  // "--arreter" and leaves arreter false. A plain word, "-" or "--" ends the options: what follows
  // is ignored, not refused. An unknown option is refused even after a valid one.
  const row rows[] = {
      {{}, -1, false, false, ""},
      {{"-arreter"}, -1, true, false, ""},
      {{"--arreter"}, -1, true, false, ""},
      {{"--arreter=false"}, -1, false, false, ""},
      {{"-sans-fenetre=true"}, -1, false, true, ""},
      {{"-sans-fenetre=1"}, -1, false, true, ""},
      {{"--dossier=/opt/pos"}, -1, false, false, "/opt/pos"},
      {{"-dossier", "/opt/pos", "--sans-fenetre"}, -1, false, true, "/opt/pos"},
      {{"--dossier", "--arreter"}, -1, false, false, "--arreter"},
      {{"--dossier="}, -1, false, false, ""},
      {{"fichier", "--arreter"}, -1, false, false, ""},
      {{"--sans-fenetre", "-", "--arreter"}, -1, false, true, ""},
      {{"--", "--arreter"}, -1, false, false, ""},
      {{"-h"}, 0, false, false, ""},
      {{"--help"}, 0, false, false, ""},
      {{"-help"}, 0, false, false, ""},
      {{"--inconnue"}, 2, false, false, ""},
      {{"--arreter=peut-etre"}, 2, false, false, ""},
      {{"--dossier"}, 2, false, false, ""},
      {{"---arreter"}, 2, false, false, ""},
      {{"-=x"}, 2, false, false, ""},
      {{"--arreter", "--x"}, 2, false, false, ""},
  };
  for (const auto& r : rows) {
    // The rows share the same EXPECT lines, so the joined arguments are what tells which row
    // failed; the row without arguments has an empty label.
    std::string label;
    for (const auto& a : r.args) label += a + " ";
    cmdline c = parseCommandLine(r.args);
    EXPECT_EQ(c.exitStatus, r.status) << label;
    // For help and refusals the option columns of the row are fillers, not expectations, so the
    // loop moves on once the usage text is checked.
    if (r.status != -1) {
      EXPECT_NE(c.message.find("-sans-fenetre"), std::string::npos) << "usage lists every option: " << label;
      EXPECT_NE(c.message.find("arrêter POS Tavelo (serveurs compris)"), std::string::npos) << label;
      continue;
    }
    EXPECT_EQ(c.opts.arreter, r.arreter) << label;
    EXPECT_EQ(c.opts.sansFenetre, r.sansFenetre) << label;
    EXPECT_EQ(c.opts.dossier, r.dossier) << label;
  }
}

TEST(CommandLine, AutostartSwitches) {
  using autostart = options::autostart;
  struct row {
    std::vector<std::string> args;
    int status;
    autostart wanted;
  };
  // Both switches act on one three-way setting, and the last one given wins.
  // "--demarrage-auto=false" after "--demarrage-auto" goes back to unset, not to off, while
  // "--sans-demarrage-auto=false" leaves an earlier on in place. The folder may go with them;
  // "--arreter" and "--sans-fenetre" may not.
  const row rows[] = {
      {{}, -1, autostart::unset},
      {{"--demarrage-auto"}, -1, autostart::on},
      {{"-sans-demarrage-auto"}, -1, autostart::off},
      {{"--demarrage-auto", "--sans-demarrage-auto"}, -1, autostart::off},
      {{"--sans-demarrage-auto", "--demarrage-auto=true"}, -1, autostart::on},
      {{"--demarrage-auto", "--demarrage-auto=false"}, -1, autostart::unset},
      {{"--demarrage-auto", "--sans-demarrage-auto=false"}, -1, autostart::on},
      {{"--dossier=/opt/pos", "--demarrage-auto"}, -1, autostart::on},
      {{"--demarrage-auto", "--arreter"}, 2, autostart::unset},
      {{"--sans-fenetre", "--sans-demarrage-auto"}, 2, autostart::unset},
      {{"--demarrage-auto=oui"}, 2, autostart::unset},
  };
  for (const auto& r : rows) {
    std::string label;
    for (const auto& a : r.args) label += a + " ";
    cmdline c = parseCommandLine(r.args);
    EXPECT_EQ(c.exitStatus, r.status) << label;
    if (r.status == -1) {
      EXPECT_EQ(c.opts.demarrageAuto, r.wanted) << label;
    } else {
      EXPECT_NE(c.message.find("-sans-demarrage-auto"), std::string::npos) << "usage lists it: " << label;
    }
  }
}

TEST(CommandLine, BackupVerificationAndRestore) {
  struct row {
    std::vector<std::string> args;
    int status;
    bool verify;
    std::string backup, restore, dossier;
    // Defaults let a row stop at the folder. A row that needs a later member must fill those
    // before it: the one with "--forcer" passes an empty jusqua and a false sansJournal to reach
    // force.
    std::string jusqua = "";
    bool sansJournal = false;
    bool force = false;
  };
  // A verification without a file is accepted and leaves sauvegarde empty, but a restore must name
  // its file: "--restaurer" and "--restaurer=" both give 2. "--forcer" is refused alone and beside
  // a verification. The folder goes with either command.
  const row rows[] = {
      {{"--verifier-sauvegarde"}, -1, true, "", "", ""},
      {{"--verifier-sauvegarde=/s/vendix.sql.gz", "--dossier", "/opt/pos"}, -1, true, "/s/vendix.sql.gz", "", "/opt/pos"},
      // The file comes only after "=": the next argument is not taken.
      {{"--verifier-sauvegarde", "--dossier=/opt/pos"}, -1, true, "", "", "/opt/pos"},
      {{"--restaurer=/s/a.sql.gz"}, -1, false, "", "/s/a.sql.gz", ""},
      {{"--dossier=/opt/pos", "-restaurer", "/s/a.sql.gz"}, -1, false, "", "/s/a.sql.gz", "/opt/pos"},
      {{"--restaurer=/media/CLE/POS Tavelo", "--forcer"}, -1, false, "", "/media/CLE/POS Tavelo", "", "", false, true},
      {{"--forcer"}, 2, false, "", "", ""},
      {{"--code-de-secours", "--restaurer=/s/a.sql.gz"}, 2, false, "", "", ""},
      {{"--code-de-secours", "--arreter"}, 2, false, "", "", ""},
      {{"--forcer", "--verifier-sauvegarde"}, 2, false, "", "", ""},
      {{"--restaurer"}, 2, false, "", "", ""},
      {{"--restaurer="}, 2, false, "", "", ""},
      {{"--restaurer=/s/a.sql.gz", "--verifier-sauvegarde"}, 2, false, "", "", ""},
      {{"--restaurer=/s/a.sql.gz", "--sans-fenetre"}, 2, false, "", "", ""},
      {{"--verifier-sauvegarde", "--arreter"}, 2, false, "", "", ""},
      {{"--demarrage-auto", "--verifier-sauvegarde"}, 2, false, "", "", ""},
      // The journal's choices go with a restore only, and not together.
      {{"--restaurer=/s/a.sql.gz", "--jusqua=2027-01-05 17:42:10"}, -1, false, "", "/s/a.sql.gz", "", "2027-01-05 17:42:10"},
      {{"--restaurer=/s/a.sql.gz", "--jusqua", "2027-01-05 17:42:10"}, -1, false, "", "/s/a.sql.gz", "", "2027-01-05 17:42:10"},
      {{"--restaurer=/s/a.sql.gz", "--sans-journal"}, -1, false, "", "/s/a.sql.gz", "", "", true},
      {{"--restaurer=/s/a.sql.gz", "--jusqua="}, 2, false, "", "", ""},
      {{"--restaurer=/s/a.sql.gz", "--jusqua=2027-01-05 17:42:10", "--sans-journal"}, 2, false, "", "", ""},
      {{"--jusqua=2027-01-05 17:42:10"}, 2, false, "", "", ""},
      {{"--verifier-sauvegarde", "--sans-journal"}, 2, false, "", "", ""},
  };
  for (const auto& r : rows) {
    std::string label;
    for (const auto& a : r.args) label += a + " ";
    cmdline c = parseCommandLine(r.args);
    EXPECT_EQ(c.exitStatus, r.status) << label << c.message;
    if (r.status != -1) {
      // The bracketed form is searched for, not the bare name, so the test also holds the usage
      // text to showing that the file is optional.
      EXPECT_NE(c.message.find("-verifier-sauvegarde[=fichier]"), std::string::npos) << "usage lists it: " << label;
      continue;
    }
    EXPECT_EQ(c.opts.verifierSauvegarde, r.verify) << label;
    EXPECT_EQ(c.opts.sauvegarde, r.backup) << label;
    EXPECT_EQ(c.opts.restaurer, r.restore) << label;
    EXPECT_EQ(c.opts.dossier, r.dossier) << label;
    EXPECT_EQ(c.opts.jusqua, r.jusqua) << label;
    EXPECT_EQ(c.opts.sansJournal, r.sansJournal) << label;
    EXPECT_EQ(c.opts.forcer, r.force) << label;
  }
}

TEST(CommandLine, TheTillsCommandsGoAlone) {
  struct row {
    std::vector<std::string> args;
    int status;
    bool nouvelle, appairer;
    std::string retirer;
  };
  // Two of these commands together give 2, as does one beside "--sans-fenetre" or "--arreter"; the
  // folder is accepted. "--retirer-caisse" takes its value after "=" or from the next argument,
  // and an empty one is refused.
  const row rows[] = {
      {{"--nouvelle-caisse"}, -1, true, false, ""},
      {{"--dossier=/opt/pos", "--appairer"}, -1, false, true, ""},
      {{"-retirer-caisse", "caisse-2"}, -1, false, false, "caisse-2"},
      {{"--retirer-caisse="}, 2, false, false, ""},
      {{"--appairer", "--nouvelle-caisse"}, 2, false, false, ""},
      {{"--appairer", "--sans-fenetre"}, 2, false, false, ""},
      {{"--retirer-caisse=x", "--arreter"}, 2, false, false, ""},
      // The code is read on standard input: the option takes no value.
      {{"--appairer=ABCD-EFGH-JKLM"}, 2, false, false, ""},
  };
  for (const auto& r : rows) {
    std::string label;
    for (const auto& a : r.args) label += a + " ";
    cmdline c = parseCommandLine(r.args);
    EXPECT_EQ(c.exitStatus, r.status) << label << c.message;
    if (r.status != -1) continue;
    EXPECT_EQ(c.opts.nouvelleCaisse, r.nouvelle) << label;
    EXPECT_EQ(c.opts.appairer, r.appairer) << label;
    EXPECT_EQ(c.opts.retirerCaisse, r.retirer) << label;
  }
}

TEST(CommandLine, RecoveryCodeGoesOnlyWithTheFolder) {
  auto c = parseCommandLine({"--dossier=/opt/pos", "--code-de-secours"});
  EXPECT_EQ(c.exitStatus, -1) << c.message;
  EXPECT_TRUE(c.opts.codeDeSecours);
  EXPECT_EQ(c.opts.dossier, "/opt/pos");
  // Without the switch the option must stay false. Its refusals beside a restore and "--arreter"
  // are rows of the backup table above.
  EXPECT_FALSE(parseCommandLine({"--dossier=/opt/pos"}).opts.codeDeSecours);
}

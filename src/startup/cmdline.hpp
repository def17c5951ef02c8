// The command line: options with one or two leading dashes, a value after "=" or as the next
// argument, switches with no value (or "=true" / "=false"); parsing ends at the first argument
// that is not an option. Pure; called once by the entry.
#pragma once

#include <string>
#include <vector>

namespace bureau {

struct options {
  bool arreter = false;      // send the stop request to the running launcher
  bool sansFenetre = false;  // no window, no idle watchdog
  // Write (on) or remove (off) the user's autostart entry, and nothing else; unset when neither
  // --demarrage-auto nor --sans-demarrage-auto is given (the last one given wins).
  enum class autostart { unset, on, off } demarrageAuto = autostart::unset;
  std::string dossier;       // installation folder; empty for the executable's folder
  // Verify a backup in a throw-away server, print the outcome and end (0 when verified); the
  // latest backup when no file is given (--verifier-sauvegarde[=FICHIER]).
  bool verifierSauvegarde = false;
  std::string sauvegarde;
  // Replace the database with the backup of this file, or with the newest backup of this folder
  // (a medium's), and end (--restaurer=FICHIER|DOSSIER); empty: none.
  std::string restaurer;
  // With --restaurer only: replace a database that holds newer sales than the backup, or sales
  // where the backup holds none.
  bool forcer = false;
  // Draw the shop's recovery code, show it once, and end (--code-de-secours).
  bool codeDeSecours = false;
  // With --restaurer: the journal replayed only up to this moment, "AAAA-MM-JJ HH:MM:SS" (--jusqua),
  // or not at all (--sans-journal).
  std::string jusqua;
  bool sansJournal = false;
  // The shop's other tills, each alone: a one-time pairing code from the running main till
  // (--nouvelle-caisse); pairing this till with the main till, the code read on standard input
  // (--appairer); removing a paired till by its name (--retirer-caisse=NOM; empty: none).
  bool nouvelleCaisse = false;
  bool appairer = false;
  std::string retirerCaisse;
};

struct cmdline {
  options opts;
  // -1 to go on; otherwise end now with this status after writing `message` to standard error
  // (0 for the help options, 2 for a bad command line).
  int exitStatus = -1;
  std::string message;
};

cmdline parseCommandLine(const std::vector<std::string>& args);

}  // namespace bureau

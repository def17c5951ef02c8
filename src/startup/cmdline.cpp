/*
 * Turns the launcher's arguments into a set of options, or into a text and a status of 0 for help
 * and 2 for a mistake. One table names the options and feeds both the help text and the parser,
 * which first reads the arguments from left to right and then refuses combinations that do not go
 * together. Those checks wait until all the options are read, so the order on the command line
 * does not affect them.
 */
#include "startup/cmdline.hpp"

#include <array>
#include <string_view>

namespace bureau {
namespace {

// A switch takes no value (or "=true" / "=false"); a value option takes one, after "=" or as the
// next argument; an optional value comes only after "=".
enum class kind { toggle, value, optionalValue };

struct flag {
  std::string_view name;
  kind k;
  std::string_view help;
};

// A new entry needs a branch of its own in parseCommandLine as well. Without one, a toggle ends in
// the last else and is taken for sans-demarrage-auto, and a value option overwrites the folder.
// The help prints the entries in this order.
constexpr std::array<flag, 14> flags{{
    {"appairer", kind::toggle,
     "appairer cette caisse avec la caisse principale (CAISSE_PRINCIPALE) : le code est lu sur l'entrée standard"},
    {"arreter", kind::toggle, "arrêter POS Tavelo (serveurs compris) et attendre qu'il soit arrêté"},
    {"code-de-secours", kind::toggle,
     "créer le code de secours de la caisse (affiché une fois) : les copies sur les supports sont alors chiffrées"},
    {"demarrage-auto", kind::toggle, "ouvrir POS Tavelo à chaque ouverture de session (ne démarre rien maintenant)"},
    {"dossier", kind::value, "dossier du logiciel (par défaut : celui du programme)"},
    {"forcer", kind::toggle,
     "avec -restaurer : remplacer aussi une base qui a des ventes plus récentes que la sauvegarde"},
    {"jusqua", kind::value,
     "avec -restaurer : rejouer le journal jusqu'à ce moment seulement, \"AAAA-MM-JJ HH:MM:SS\" (pour annuler une erreur)"},
    {"nouvelle-caisse", kind::toggle,
     "sur la caisse principale lancée : afficher un code d'appairage pour une nouvelle caisse (5 minutes, une fois)"},
    {"restaurer", kind::value,
     "remplacer la base par la sauvegarde de ce fichier, ou la plus récente de ce dossier (support externe) ; "
     "POS Tavelo arrêté, l'ancienne base est gardée"},
    {"retirer-caisse", kind::value, "retirer la caisse appairée de ce nom : sa clé est refusée dès maintenant"},
    {"sans-demarrage-auto", kind::toggle, "ne plus ouvrir POS Tavelo à l'ouverture de session (ne démarre rien)"},
    {"sans-fenetre", kind::toggle, "démarrer les serveurs sans ouvrir de fenêtre (poste serveur, essais)"},
    {"sans-journal", kind::toggle, "avec -restaurer : la sauvegarde seule, sans rejouer le journal qui la suit"},
    {"verifier-sauvegarde", kind::optionalValue,
     "vérifier une sauvegarde (par défaut la dernière) dans un serveur MariaDB jetable, puis s'arrêter"},
}};

std::string usage() {
  std::string u = "Utilisation : lanceur [options]\n";
  for (const auto& f : flags) {
    u += "  -";
    u += f.name;
    if (f.k == kind::value) u += " texte";
    if (f.k == kind::optionalValue) u += "[=fichier]";
    u += "\n    \t";
    u += f.help;
    u += '\n';
  }
  return u;
}

// Answers with default options, so nothing read before the mistake is acted upon.
cmdline bad(const std::string& why) { return cmdline{{}, 2, why + "\n" + usage()}; }

// The values a switch accepts after "=".
int switchValue(std::string_view v) {
  // Returns 1 for true, 0 for false and -1 for anything else; the empty value of "-arreter=" is
  // therefore an error, not a yes.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return 1;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return 0;
  return -1;
}

}  // namespace

cmdline parseCommandLine(const std::vector<std::string>& args) {
  cmdline r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Whatever follows the first non-option is left unread and raises no error.
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options ("-" included)
    // One dash and two are equivalent: "-dossier" and "--dossier" name the same option.
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string_view body = a.substr(dashes);
    // Catches a third dash, as in "---forcer", and an absent name, as in "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad("syntaxe d'option incorrecte : " + std::string(a));
    std::string_view name = body, value;
    bool hasValue = false;
    // Only the first "=" separates, so "-dossier=/a=b" gives the folder "/a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    // Help returns at once and drops the options already read, but a mistake further left has been
    // reported before this point.
    if (name == "h" || name == "help") return cmdline{{}, 0, usage()};
    const flag* f = nullptr;
    for (const auto& candidate : flags)
      if (candidate.name == name) f = &candidate;
    if (f == nullptr) return bad("option inconnue : -" + std::string(name));
    // The next argument is not taken as the value: in "-verifier-sauvegarde x", the "x" ends the
    // options and the stored file name stays empty.
    if (f->k == kind::optionalValue) {
      r.opts.verifierSauvegarde = true;
      r.opts.sauvegarde = std::string(value);
      continue;
    }
    if (f->k == kind::toggle) {
      bool on = true;
      // A switch without "=" is on; with "=false" it clears its option, even one set earlier on
      // the line.
      if (hasValue) {
        int v = switchValue(value);
        if (v < 0) return bad("valeur \"" + std::string(value) + "\" incorrecte pour -" + std::string(name));
        on = v == 1;
      }
      using autostart = options::autostart;
      if (name == "arreter") r.opts.arreter = on;
      else if (name == "code-de-secours") r.opts.codeDeSecours = on;
      else if (name == "forcer") r.opts.forcer = on;
      else if (name == "sans-fenetre") r.opts.sansFenetre = on;
      else if (name == "sans-journal") r.opts.sansJournal = on;
      else if (name == "appairer") r.opts.appairer = on;
      else if (name == "nouvelle-caisse") r.opts.nouvelleCaisse = on;
      else {
        // "=false" takes back that switch's own request, not the other's.
        autostart mine = name == "demarrage-auto" ? autostart::on : autostart::off;
        // Both switches share one field, so the later of two requests wins. After "-demarrage-auto
        // -sans-demarrage-auto=false" the field is still on, because it does not hold the second
        // switch's own value.
        if (on) r.opts.demarrageAuto = mine;
        else if (r.opts.demarrageAuto == mine) r.opts.demarrageAuto = autostart::unset;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad("l'option -" + std::string(name) + " attend une valeur");
      // Advancing i keeps the loop from reading the value as an option. The argument is taken
      // whatever it looks like: "-dossier -forcer" names a folder called "-forcer".
      value = args[++i];
    }
    if (name == "restaurer") {
      // An empty text means "not requested" in the checks after the loop, so accepting one here
      // would silently drop the restore. The same holds for the moment and the till's name below.
      if (value.empty()) return bad("l'option -restaurer attend le fichier de la sauvegarde");
      r.opts.restaurer = std::string(value);
    } else if (name == "jusqua") {
      if (value.empty()) return bad("l'option -jusqua attend un moment \"AAAA-MM-JJ HH:MM:SS\"");
      r.opts.jusqua = std::string(value);
    } else if (name == "retirer-caisse") {
      if (value.empty()) return bad("l'option -retirer-caisse attend le nom de la caisse");
      r.opts.retirerCaisse = std::string(value);
    } else {
      r.opts.dossier = std::string(value);
    }
  }
  // A verification or a restore is all the run does.
  const bool verify = r.opts.verifierSauvegarde, restore = !r.opts.restaurer.empty();
  // The tests look at final values, so a switch taken back with "=false" does not conflict with
  // anything.
  if ((verify || restore) && (r.opts.arreter || r.opts.sansFenetre || r.opts.demarrageAuto != options::autostart::unset))
    return bad("-verifier-sauvegarde et -restaurer ne vont qu'avec -dossier");
  if (verify && restore) return bad("-verifier-sauvegarde et -restaurer ne vont pas ensemble");
  if (r.opts.codeDeSecours && (verify || restore || r.opts.arreter || r.opts.sansFenetre ||
                               r.opts.demarrageAuto != options::autostart::unset))
    return bad("-code-de-secours ne va qu'avec -dossier");
  // These options only qualify a restore; alone they are refused instead of being ignored.
  if (r.opts.forcer && !restore) return bad("-forcer ne va qu'avec -restaurer");
  if ((!r.opts.jusqua.empty() || r.opts.sansJournal) && !restore)
    return bad("-jusqua et -sans-journal ne vont qu'avec -restaurer");
  if (!r.opts.jusqua.empty() && r.opts.sansJournal) return bad("-jusqua et -sans-journal ne vont pas ensemble");
  // Each command of the tills is all the run does.
  const int tillCommands = int(r.opts.appairer) + int(r.opts.nouvelleCaisse) + int(!r.opts.retirerCaisse.empty());
  if (tillCommands > 1 || (tillCommands == 1 && (verify || restore || r.opts.arreter || r.opts.sansFenetre ||
                                                  r.opts.demarrageAuto != options::autostart::unset)))
    return bad("-appairer, -nouvelle-caisse et -retirer-caisse ne vont qu'avec -dossier, chacune seule");
  // The autostart entry is all these options do: they go with nothing that starts or stops.
  if (r.opts.demarrageAuto != options::autostart::unset && (r.opts.arreter || r.opts.sansFenetre))
    return bad("-demarrage-auto et -sans-demarrage-auto ne vont ni avec -arreter ni avec -sans-fenetre");
  return r;
}

}  // namespace bureau

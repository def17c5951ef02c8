/*
 * Builds, writes and removes the desktop entry that starts the program at login. applyAutostart
 * drives the rest: autostartPath gives the file, execLine makes the command through execArgument,
 * and autostartEntry puts the text together. The command is escaped before the folder is made, so
 * a refused path leaves nothing behind.
 */
#include "startup/autostart.hpp"

#include <cstdlib>

#include "sys/files.hpp"

namespace bureau {

result<std::string> autostartPath(const char* xdgConfigHome, const char* home) {
  std::string base;
  // An empty variable fails the test like a relative path. With "conf" and "/home/u" the result is
  // /home/u/.config/autostart/pos-tavelo.desktop.
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') base = xdgConfigHome;
  else if (home != nullptr && home[0] == '/') base = sys::join(home, ".config");
  else return fail("ni XDG_CONFIG_HOME ni HOME ne donnent de dossier de configuration");
  return sys::join(sys::join(base, "autostart"), "pos-tavelo.desktop");
}

result<std::string> execArgument(std::string_view arg) {
  constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes, or it would vanish from the command line.
  bool quote = arg.empty();
  std::string out;
  for (char ch : arg) {
    // The cast matters where char is signed: bytes of accented UTF-8 letters would be negative
    // there and be refused as control characters.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
      return fail("un caractère de contrôle ne peut pas figurer dans la commande : " + std::string(arg));
    if (reserved.find(ch) != std::string_view::npos) quote = true;
    // Inside quotes these four take a backslash; then the file's own escaping doubles every
    // backslash. A field code's percent sign is doubled.
    if (ch == '"' || ch == '`' || ch == '$') out += "\\\\";
    // Three more plus the character itself make four. All characters that get backslashes are also
    // in `reserved`, so the result is then quoted; a percent sign alone is not: 50% becomes 50%%,
    // without quotes.
    if (ch == '\\') out += "\\\\\\";
    if (ch == '%') out += '%';
    out += ch;
  }
  return quote ? "\"" + out + "\"" : out;
}

std::string autostartEntry(std::string_view exec, std::string_view tryExec) {
  std::string e =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=POS Tavelo\n"
      "GenericName=Caisse enregistreuse\n"
      "Comment=Ouvre la caisse à l'ouverture de session\n"
      "Exec=";
  e += exec;
  e += "\nTryExec=";
  // TryExec is a plain path and not a command line, so only the file's backslash escaping applies,
  // without quotes or doubled percent signs.
  for (char ch : tryExec) {
    if (ch == '\\') e += '\\';
    e += ch;
  }
  e +=
      "\n"
      "Icon=pos-tavelo\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return e;
}

namespace {

result<std::string> execLine(const std::string& command, const std::string& dossier) {
  // The command is taken as one argument, so a space in it is quoted and does not split it;
  // `dossier` is then left out.
  if (!command.empty()) return execArgument(command);
  auto exe = execArgument(sys::executablePath());
  if (!exe || dossier.empty()) return exe;
  // Made absolute because the login session need not start in the current directory. Name and
  // folder are escaped together as one argument.
  auto folder = execArgument("--dossier=" + sys::absolute(dossier));
  if (!folder) return folder;
  return *exe + " " + *folder;
}

int failed(std::string_view what, const error& e) {
  std::string m = "POS Tavelo : ";
  m += what;
  m += e.text();
  m += '\n';
  sys::writeAll(2, m);
  return 1;
}

}  // namespace

int applyAutostart(bool on, const std::string& command, const std::string& dossier) {
  std::string_view what = on ? "impossible d'activer le démarrage automatique : "
                             : "impossible de désactiver le démarrage automatique : ";
  auto path = autostartPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (!path) return failed(what, path.error());
  if (!on) {
    auto there = sys::present(*path);
    if (!there) return failed(what, there.error());
    // Removing an entry that does not exist counts as success.
    if (!*there) {
      sys::writeAll(1, "Démarrage automatique déjà désactivé : " + *path + " n'existe pas\n");
      return 0;
    }
    if (auto gone = sys::removeFile(*path); !gone) return failed(what, gone.error());
    sys::writeAll(1, "Démarrage automatique désactivé : " + *path + " retiré\n");
    return 0;
  }
  auto exec = execLine(command, dossier);
  if (!exec) return failed(what, exec.error());
  // The raw path, since autostartEntry does its own escaping; it must name the same program as
  // `exec`.
  std::string program = command.empty() ? sys::executablePath() : command;
  // The autostart folder is the user's own (0700 when it has to be made).
  if (auto made = sys::makeDirs(sys::dirName(*path), 0700); !made) return failed(what, made.error());
  if (auto written = sys::replaceFile(*path, autostartEntry(*exec, program), 0644); !written)
    return failed(what, written.error());
  sys::writeAll(1, "Démarrage automatique activé : POS Tavelo s'ouvrira à chaque ouverture de session (" +
                       *path + ")\n");
  return 0;
}

}  // namespace bureau

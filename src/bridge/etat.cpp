#include "bridge/etat.hpp"

#include <fmt/format.h>

#include "core/launcher.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"

namespace bureau {

std::string pontDir(const config& c) { return sys::join(sys::join(sys::join(c.app, "addons"), "fiscal"), "pont-secef"); }

std::string pontJeton(const config& c) {
  auto text = sys::readFile(sys::join(pontDir(c), "jeton.txt"));
  if (!text) return "";
  std::string_view jeton = trimSpace(*text);
  // The add-on writes a long random token: anything shorter is a half-written or placeholder file.
  if (jeton.size() < 32) return "";
  return std::string(jeton);
}

std::string pontEtatText(const config& c, const pontRun& run) {
  if (!sys::exists(c.node)) return fmt::format("Node.js absent ({})", c.node);
  // serveur.js is deliberately not looked at: without it the bridge simply reads as stopped.
  if (pontJeton(c).empty()) return "non configuré (aucun jeton : Certification fiscale → TAVELO SECEF CONNECT)";
  if (run.running) return fmt::format("en marche sur 127.0.0.1:{}", pontPort);
  return fmt::format("arrêté ({} échec(s) de démarrage)", run.echecs);
}

std::string launcher::pontEtat() {
  // The supervisor's record `pont` joins here: under its `mu`, `cmd` set means running and
  // `echecs` counts the failures, and the whole text is built while that lock is held. Until the
  // supervisor keeps such a record it never starts a bridge, so nothing runs and nothing failed.
  return pontEtatText(c, pontRun{});
}

}  // namespace bureau

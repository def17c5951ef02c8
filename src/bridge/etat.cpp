#include "bridge/etat.hpp"

#include <fmt/format.h>

#include "bridge/pont.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"

namespace bureau {

std::string pontDir(const config& c) { return sys::join(sys::join(sys::join(c.app, "addons"), "fiscal"), "pont-secef"); }

std::string pontProgram(const config& c) { return sys::join(pontDir(c), "serveur.js"); }

std::string pontJeton(const config& c) {
  const std::string file = sys::join(pontDir(c), "jeton.txt");
  // A token is short: a larger file is not one, and is not read.
  if (sys::fileSize(file) > static_cast<std::int64_t>(pontJetonMax)) return "";
  auto text = sys::readFile(file);
  if (!text) return "";
  std::string_view jeton = trimSpace(*text);
  // The add-on writes a long random token: anything shorter is a half-written or placeholder file.
  if (jeton.size() < 32) return "";
  // One line of text: a NUL or a line break inside cannot go into the bridge's environment.
  if (jeton.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return "";
  return std::string(jeton);
}

std::string pontEtatText(const config& c, const pontRun& run) {
  if (!sys::exists(c.node)) return fmt::format("Node.js absent ({})", c.node);
  if (pontJeton(c).empty()) return "non configuré (aucun jeton : Certification fiscale → TAVELO SECEF CONNECT)";
  if (run.running) return fmt::format("en marche sur 127.0.0.1:{}", pontPort);
  // Configured but nothing to run: fiscal certification cannot work, and the line says why.
  if (const std::string program = pontProgram(c); !sys::isFile(program))
    return fmt::format("programme introuvable ({})", program);
  return fmt::format("arrêté ({} échec(s) de démarrage)", run.echecs);
}

std::string pontEtat(launcher& l) {
  // The whole text is built while the lock is held, so that it shows one state of the record.
  pontSecef& p = *l.pont;
  std::lock_guard lock(p.mu);
  return pontEtatText(l.c, pontRun{p.cmd != nullptr, p.policy ? p.policy->failures() : 0});
}

}  // namespace bureau

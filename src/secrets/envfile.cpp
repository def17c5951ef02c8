#include "secrets/envfile.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"

namespace bureau {
namespace {

constexpr std::string_view envTemplate =
    "# POS Tavelo Bureau — configuration générée au premier démarrage.\n"
    "# Clé de chiffrement et accès à la base : chiffrés dans donnees\\secret\\bd.dat (jamais dans ce fichier).\n"
    "APP_ENV=production\n"
    "APP_DEBUG=false\n"
    "APP_BASE_URL=\n"
    "APP_TIMEZONE=Africa/Niamey\n"
    "\n"
    "SESSION_IDLE_MINUTES=30\n"
    "SESSION_MAX_HOURS=12\n"
    "SESSION_SECURE=false\n"
    "SAAS_MODE=false\n"
    "\n"
    "# Édition Bureau : menu de gestion en tuiles (modifiable dans Configuration → Paramètres)\n"
    "MENU_STYLE=tuiles\n"
    "POS_EDITION=bureau\n";

// CR LF pairs become LF, then the text is cut at every LF; a final LF gives a last, empty line.
std::vector<std::string> envLines(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = lf.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(lf.substr(start));
      return lines;
    }
    lines.push_back(lf.substr(start, end - start));
    start = end + 1;
  }
}

// The name that a NAME=value line sets, as the application's .env reader loads it: white space
// around it and around the "=", the shell's "export" word before it (the word, then at least one
// white-space character), and one pair of matching quotes around it are not part of it; nullopt
// without "=". The application would load `export DB_PASSWORD=x` or `"DB_PASSWORD" = x` like the
// plain form, so such a line is a secret line too.
std::optional<std::string_view> lineName(std::string_view line) {
  line = trimSpace(line);
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trimSpace(line.substr(0, eq));
  constexpr std::string_view word = "export";
  if (name.starts_with(word)) {
    std::string_view rest = trimSpace(name.substr(word.size()));
    // Only a separate word: "exportX" or "export" alone are names of their own.
    if (!rest.empty() && rest.size() < name.size() - word.size()) name = rest;
  }
  if (name.size() >= 3 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
    name = name.substr(1, name.size() - 2);
  return name;
}

bool isSecretName(std::string_view name) {
  return std::find(envSecrets.begin(), envSecrets.end(), name) != envSecrets.end();
}

}  // namespace

std::string envFileValue(const std::string& path, std::string_view name) {
  auto content = sys::readFile(path);
  if (!content) return {};
  for (const std::string& raw : envLines(*content)) {
    auto n = lineName(raw);
    if (!n || *n != name) continue;
    std::string_view line = trimSpace(raw);
    std::string_view value = trimSpace(line.substr(line.find('=') + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

status ensureEnv(const config& c) {
  // app/.env may be a link (to a shared configuration, say): the file it leads to is the one read
  // and rewritten, resolved once, so that the rewrite neither replaces the link with a plain file
  // nor leaves the secret lines in its target.
  const std::string link = sys::join(c.app, ".env");
  auto resolved = sys::resolveLinks(link);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& path = *resolved;
  auto unwritable = [&](const error& cause) -> status {
    return std::unexpected(error::wrap(fmt::format("impossible d'écrire dans le dossier {} ({}) : vérifiez que ce "
                                                   "dossier existe et que votre compte peut y écrire, puis relancez "
                                                   "POS Tavelo",
                                                   sys::dirName(path), cause.text()),
                                       cause));
  };

  auto content = sys::readFile(path);
  if (!content) {
    // Only a missing file gets the template: one that is there but unreadable holds settings
    // of the shop that the template would wipe out.
    if (sys::exists(path))
      return std::unexpected(error::wrap("lecture impossible : " + content.error().text(), content.error()));
    // Written whole under a temporary name, then renamed: a crash leaves no file, or all of it.
    if (auto w = sys::replaceFile(path, envTemplate, 0600); !w) return unwritable(w.error());
    return {};
  }

  std::vector<std::string> kept, removed;
  for (std::string& line : envLines(*content)) {
    auto n = lineName(line);
    if (n && isSecretName(*n)) removed.emplace_back(*n);
    else kept.push_back(std::move(line));
  }
  if (removed.empty()) return {};

  logf("app\\.env : {} retirés (désormais chiffrés dans donnees\\secret\\bd.dat)", fmt::join(removed, ", "));
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  // The new content replaces the old in one step, with the file's own owner and permissions: a
  // power cut during the rewrite must not cost the shop its settings.
  auto was = sys::facts(path);
  if (!was) return std::unexpected(was.error());
  if (auto w = sys::replaceFileOwned(path, out, was->mode, was->uid, was->gid); !w) return unwritable(w.error());
  return {};
}

std::vector<std::string> appEnv(const config& c, const secrets& sec) {
  return {
      "APP_KEY=" + sec.key,
      "DB_HOST=127.0.0.1",
      fmt::format("DB_PORT={}", c.portBD),
      "DB_DATABASE=vendix",
      "DB_USERNAME=vendix",
      "DB_PASSWORD=" + sec.app,
  };
}

}  // namespace bureau

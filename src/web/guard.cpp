/*
 * Generates the PHP script that checks the launcher token and then hands over to the application's
 * router, whose path is embedded as a quoted literal. `writeGuardRouter` joins the pieces: the
 * script goes in the data folder and names the router in the application folder.
 */
#include "web/guard.hpp"

#include "sys/files.hpp"

namespace bureau::web {

namespace {

// A PHP single-quoted literal: only the backslash and the quote are special in it.
std::string phpQuoted(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    // Unescaped, a quote in the path would end the literal early and a final backslash would
    // swallow the closing quote; `l'app` comes out as `'l\'app'`.
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string guardRouterPath(const config& c) { return sys::join(c.data, "routeur-bureau.php"); }

std::string guardRouterText(std::string_view appRouter) {
  const std::string router = phpQuoted(appRouter);
  // With POS_BUREAU_JETON unset or empty the script refuses every request, even one whose header
  // is empty too.
  return "<?php\n"
         "// POS Tavelo Bureau : réécrit par le lanceur à chaque démarrage.\n"
         "// Un serveur PHP ne sert que ce qui passe par le lanceur, qui donne son jeton à chaque requête.\n"
         "(static function (): void {\n"
         "    $attendu = getenv('POS_BUREAU_JETON');\n"
         "    $recu = $_SERVER['HTTP_X_BUREAU_JETON'] ?? null;\n"
         "    if (is_string($attendu) && $attendu !== '' && is_string($recu) && hash_equals($attendu, $recu)) {\n"
         "        return;\n"
         "    }\n"
         "    http_response_code(403);\n"
         "    header('Content-Type: text/plain; charset=utf-8');\n"
         "    header('X-Content-Type-Options: nosniff');\n"
         "    echo \"refusé\\n\";\n"
         "    exit;\n"
         "})();\n"
         "$_SERVER['SCRIPT_FILENAME'] = " + router + ";\n"
         "return require " + router + ";\n";
}

status writeGuardRouter(const config& c) {
  return sys::replaceFile(guardRouterPath(c), guardRouterText(sys::join(c.app, "routeur.php")), 0600);
}

}  // namespace bureau::web

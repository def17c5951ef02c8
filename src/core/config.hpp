// Settings record: the layout of the installation folder, the programs the launcher runs (each
// replaceable by an environment variable) and the values of the optional settings file
// pos-tavelo.ini. Made once at start by `loadConfig`, read-only afterwards: any thread may read it.
#pragma once

#include <cstdint>
#include <string>

namespace bureau {

struct config {
  std::string root;       // installation folder, absolute
  std::string app;        // root/app
  std::string data;       // root/donnees
  std::string logs;       // data/journaux
  std::string php;        // root/php/php, or POS_BUREAU_PHP
  std::string phpIni;     // root/php/php.ini, or POS_BUREAU_PHP_INI
  std::string mysqld;     // root/mariadb/bin/mariadbd, or POS_BUREAU_MARIADBD
  std::string installDB;  // root/mariadb/bin/mariadb-install-db, or POS_BUREAU_INSTALLDB
  std::string client;     // root/mariadb/bin/mariadb, or POS_BUREAU_CLIENT
  std::string admin;      // root/mariadb/bin/mariadb-admin, or POS_BUREAU_ADMIN
  std::int64_t portWeb = 8740;
  std::int64_t portBD = 3407;
  std::int64_t workers = 8;
  bool reseau = false;
  bool kiosquePrint = false;
  bool fenetre = true;
  std::string navigateur = "auto";
  std::string node;       // root/node/node, or POS_BUREAU_NODE

  // donnees/secret: stop token, secrets file, temporary client option files.
  std::string secretDir() const;
  // donnees/secret/arret.jeton
  std::string stopTokenFile() const;
};

// Reads the installation folder `root` (absolute) and its pos-tavelo.ini. Never fails: a missing
// or unreadable file, a bad line or an unacceptable value leave the defaults, silently.
config loadConfig(const std::string& root);

}  // namespace bureau

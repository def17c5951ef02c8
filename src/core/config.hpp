// Settings record: the layout of the installation folder, the programs the launcher runs (each
// replaceable by an environment variable), the values of the optional settings file
// pos-tavelo.ini and the launcher's other POS_BUREAU_* environment variables. Made once at start
// by `loadConfig`, the only place that reads them; read-only afterwards: any thread may read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bureau {

// Every TCP port of the system (the web port, the database's, the workers', the bridge's).
using tcpPort = std::uint16_t;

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
  std::string dump;       // root/mariadb/bin/mariadb-dump, or POS_BUREAU_DUMP
  std::string binlog;     // root/mariadb/bin/mariadb-binlog, or POS_BUREAU_BINLOG: reads the journal
  // root/mariadb/bin/mariadb-upgrade, or POS_BUREAU_UPGRADE. It runs the client and
  // mariadb-check found beside it (in its own folder), so those must lie there too.
  std::string upgrade;
  tcpPort portWeb = 8740;
  tcpPort portBD = 3407;
  std::int64_t workers = 8;
  bool reseau = false;
  bool kiosquePrint = false;
  bool fenetre = true;
  std::string navigateur = "auto";
  std::string node;       // root/node/node, or POS_BUREAU_NODE

  // From the environment only (no line of pos-tavelo.ini sets them):
  // POS_BUREAU_INACTIF: the idle time-out of the window watchdog, a whole number of seconds of at
  // least 10 (capped at a century, which means never), else 180 seconds.
  std::chrono::seconds inactif{180};
  // POS_BUREAU_MARIADB_BASEDIR: the base folder given to the database creation program.
  std::string mariadbBasedir = "/usr";
  // POS_BUREAU_SUPPORTS: ":"-separated folders listed as storage media instead of the mounted
  // ones; empty when unset.
  std::string supports;
  // POS_BUREAU_NAVIGATEUR: the browser program of the application window, before any search;
  // empty when unset.
  std::string browserProgram;
  // POS_BUREAU_PONT_NAVIGATEUR: the browser name handed to the fiscal bridge; empty when unset.
  std::string pontBrowser;

  // donnees/secret: stop token, secrets file, temporary client option files.
  std::string secretDir() const;
  // donnees/secret/arret.jeton
  std::string stopTokenFile() const;
  // donnees/sauvegardes: the database backups.
  std::string backupDir() const;
};

// Reads the installation folder `root` (absolute), its pos-tavelo.ini and the environment. Never
// fails: a missing or unreadable file, a bad line or an unacceptable value leave the defaults,
// silently. An empty environment variable counts as unset.
config loadConfig(const std::string& root);

// A whole decimal number with an optional leading "+", nothing else around it: the one number
// syntax of the settings file and of the environment. Nothing for anything else or out of range.
std::optional<std::int64_t> wholeNumber(std::string_view v);

// The idle time-out from the text of POS_BUREAU_INACTIF (nothing when unset): see `inactif`.
std::chrono::seconds idleTimeout(std::optional<std::string_view> value);

}  // namespace bureau

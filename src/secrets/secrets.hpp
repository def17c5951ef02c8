// The secrets of a launch: the database passwords and the application key, chosen at every start
// (`chooseSecrets`) and kept in the sealed secrets file donnees/secret/bd.dat, sealed to this
// computer, with the migration from the older plain donnees/secret/bd.ini.
//
// Called by the database start on the start-up task, once per launch (chooseSecrets, which loads,
// and saves when it creates or completes the secrets); no other task touches these files, so
// nothing is locked. A save goes through bd.dat.tmp, flushed to disk before it replaces bd.dat,
// so that a crash or a power cut leaves the old file or the new one. No secret value ever
// reaches the log or an error text.
//
// The machine-identifier file is a parameter for tests only; the launcher keeps the default.
#pragma once

#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"
#include "secrets/seal.hpp"

namespace bureau {

// The secrets of a launch, held by the launcher as `sec`: written by the database start before any
// server of ours exists, read-only once the workers start (any task may read them then).
struct secrets {
  std::string root;  // password of the database superuser
  std::string app;   // password of the application's account
  std::string key;   // the application key
};

// The secrets file was sealed on another computer (or altered): recognise it with `is`.
extern const error errAutrePC;

// donnees/secret/bd.dat, the sealed file.
std::string secretFile(const config& c);
// donnees/secret/bd.ini, the older plain-text form, read only to be migrated.
std::string oldSecretFile(const config& c);

// Reads the plain form, lines of name=value; the last line of a name wins.
secrets parseSecrets(std::string_view text);

struct loadedSecrets {
  secrets sec;
  bool complete = false;  // root and app both non-empty
};

// Reads bd.dat, or migrates bd.ini when bd.dat cannot be read. Errors: the "illisible" error for a
// content that is not Base64, `errAutrePC` for one that does not open under this computer's key.
result<loadedSecrets> loadSecrets(const config& c, const std::string& idFile = machineIdFile);

// The secrets of this launch. For a finished database (`finished`), the stored ones: an error when
// they are missing. Otherwise fresh passwords, and the application's own APP_KEY when it has at
// least 32 bytes, saved before anything is created; a bd.dat already there is first copied, as it
// is, to `keepOldAs` (0600, flushed), and nothing is saved when that copy fails: the passwords of
// a database set aside stay with it. A missing key is drawn and saved. Every error text is meant
// for the user (the file of another computer explains how to move a shop).
result<secrets> chooseSecrets(const config& c, bool finished, const std::string& keepOldAs,
                              const std::string& idFile = machineIdFile);

// Seals the three values into bd.dat (folder 0700, file 0600).
status saveSecrets(const config& c, std::string_view root, std::string_view app, std::string_view key,
                   const std::string& idFile = machineIdFile);

}  // namespace bureau

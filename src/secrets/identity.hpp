// The installation's identity: a name of its own ("caisse-" and 8 hexadecimal digits), drawn at
// its first start on each computer, under which its copies lie on a medium ("<medium>/POS
// Tavelo/<identité>/"): tills that share a medium never touch each other's files. Kept in
// donnees/identite.txt as "<identité> <empreinte>", the fingerprint being the first 16 digits of
// the SHA-256 of a fixed label and the machine identifier: a folder copied to another computer
// draws a new identity there (the old till, perhaps still at work, keeps its own).
//
// Callers: the start-up and the restore (ensureIdentity, once, on their task, before anything is
// backed up or copied); readers: the copies to media and the report. Any thread; one writer.
#pragma once

#include <string>

#include "core/config.hpp"
#include "core/error.hpp"
#include "secrets/seal.hpp"

namespace bureau {

std::string installationIdFile(const config& c);

// The identity stored for this computer; empty when there is none, or one of another computer.
std::string currentIdentity(const config& c, const std::string& idFile = machineIdFile);

// The identity for this computer, drawn and written (0600, atomic replace) when there is none or
// when the file is another computer's; a drawn identity is logged. Error: the file cannot be
// written (the copies then keep the flat layout of older versions).
result<std::string> ensureIdentity(const config& c, const std::string& idFile = machineIdFile);

}  // namespace bureau

// The effective user id (the server configuration names "user=root" only for the superuser) and
// the exclusive creation of a file with a mode (the client option files). Plain functions; any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bureau::sys {

// True when the launcher runs with effective user id 0.
bool superuser();

// Creates `path` exclusively (an existing file is an error, never reused) with `mode`, then writes
// `content` to it. Errors: the creation's, with `exists` set when the name was taken. A failed
// write after the creation is not reported: the file exists and is the caller's to remove.
struct createResult {
  status err;
  bool exists = false;
};
createResult createExclusive(const std::string& path, std::string_view content, unsigned mode);

}  // namespace bureau::sys

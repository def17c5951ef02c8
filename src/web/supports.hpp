// The storage media listing behind "/__bureau/supports": the removable media mounted on this
// computer with their free and total space, so that the application's backup can offer them.
// The dispatcher owns the route (local caller, launcher token) and answers with `supportsBody`.
// Nothing here keeps state or reports an error: what cannot be read is left out. Any task, any
// number at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bureau::web {

struct support {
  std::string Racine;  // the path exactly as found or given
  std::string Type;    // always "amovible"
  std::string Nom;     // the path's last element, trailing slashes ignored
  std::uint64_t Libre = 0;
  std::uint64_t Total = 0;
};

// The media in candidate order, duplicates kept. Candidates are the ":"-separated pieces of
// `given` (the settings' POS_BUREAU_SUPPORTS) when it is non-empty, taken as they stand (no
// pattern expansion), else the matches of /media/*/* followed by those of /run/media/*/*. A
// candidate is listed when it is a folder (links followed) whose file-system statistics can be read.
std::vector<support> listSupports(std::string_view given);

// The matches of the pattern `root`/*/* (names beginning with a dot included), in ascending byte
// order of the first-level name, then of the second-level name.
std::vector<std::string> mediaCandidates(const std::string& root);

// Compact JSON array of the records, "[]" when there are none. Strings use the standard escapes,
// plus \u003c, \u003e, \u0026, \u2028 and \u2029, and \ufffd for each byte that is not valid UTF-8.
std::string supportsJSON(std::span<const support> list);

// The route's body: the JSON array of `listSupports(given)` and one line feed.
std::string supportsBody(std::string_view given);

}  // namespace bureau::web

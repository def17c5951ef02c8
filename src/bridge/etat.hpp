// The fiscal bridge as the report sees it: its folder, its access token and its one-line state.
//
// `pontJeton` is also what the supervision step reads to decide whether the add-on is configured,
// so both agree on what counts as a token. Plain functions over the settings; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.hpp"

namespace bureau {

// The loopback port the bridge serves on.
inline constexpr tcpPort pontPort = 8760;

// app/addons/fiscal/pont-secef: the bridge program, serveur.js, and the add-on's jeton.txt.
std::string pontDir(const config& c);
// The bridge program: serveur.js in the bridge folder.
std::string pontProgram(const config& c);
// The largest jeton.txt that is read.
inline constexpr std::size_t pontJetonMax = 4096;
// The token the add-on wrote into jeton.txt, trimmed; empty when the file cannot be read, is
// larger than `pontJetonMax`, holds fewer than 32 bytes once trimmed, or a NUL or a line break
// inside.
std::string pontJeton(const config& c);

// What the supervisor knows of its bridge, taken under its lock.
struct pontRun {
  bool running = false;
  std::int64_t echecs = 0;  // failed starts and unexpected ends since the launcher started
};

// The state line: Node.js missing, then no token, then running, then the program missing (not a
// file), then stopped with its failures.
std::string pontEtatText(const config& c, const pontRun& run);

}  // namespace bureau

// What the launcher takes from the installation's PHP configuration file (the `phpIni` setting):
// the largest request body that PHP accepts, post_max_size, which the front server enforces
// itself. PHP's built-in server keeps a whole request body in memory before PHP looks at its
// size: a body beyond the limit must never reach a worker.
//
// The file is read as PHP reads it for the command-line server: "name = value" lines, ";"
// comments, values optionally quoted; sections named "[PATH=...]" or "[HOST=...]" apply to other
// ways of running PHP and are skipped; the last occurrence wins. Sizes are PHP's: a whole number
// with an optional unit K, M or G (either case), 0 meaning no limit.
//
// Pure functions but `readPostMaxSize`, which the pool's start calls once; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bureau::web {

// PHP's own default when the file sets nothing: 8M.
inline constexpr std::uint64_t phpDefaultPostMax = 8 * 1024 * 1024;

// The value of `name` in the ini text, unquoted, or nothing when the text does not set it.
std::optional<std::string> iniValue(std::string_view ini, std::string_view name);

// A PHP size ("260M", "8m", "512K", "1G", "1048576") in bytes; nothing when it is not one.
std::optional<std::uint64_t> phpSize(std::string_view value);

// The body limit in bytes (0: none) from the file at `path`. A file that cannot be read, or a
// value that is no size, gives PHP's default, and the log says so (one line).
std::uint64_t readPostMaxSize(const std::string& path);

// A size as the shop reads it: "260 Mo", "512 Ko", "2 Go", else "1000 octets".
std::string sizeText(std::uint64_t bytes);

}  // namespace bureau::web

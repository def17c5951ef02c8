// What the fuzz targets share: the entry point libFuzzer calls (scripts/fuzz builds the targets
// with clang and libFuzzer; the test command links each with replay.cpp instead, to replay its
// committed corpus), a check that ends the run when a promise of the code is broken (libFuzzer
// then keeps the input as a crash file), and a scratch folder for the readers of files.
// One input at a time, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: promise broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::fuzz::broken(#cond, __FILE__, __LINE__))

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own, on the memory file system when there is one (the readers
// under test flush their writes to disk), removed when the process ends normally.
inline const std::string& scratch() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "bureau-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) broken("scratch folder", __FILE__, __LINE__);
    static const std::string made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return pattern;
  }();
  return dir;
}

// Writes `content` as the whole of file `path`.
inline void put(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) broken(("cannot write " + path).c_str(), __FILE__, __LINE__);
}

}  // namespace fuzz

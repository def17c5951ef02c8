#include "sys/crash.hpp"

#include <cstdlib>

#include "sys/files.hpp"

namespace bureau::sys {

void crashInit() {}
void crashSetFile(int) {}
void crash(std::string_view what) {
  writeAll(2, what);
  writeAll(2, "\n");
  std::abort();
}

}  // namespace bureau::sys

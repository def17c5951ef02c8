// POS Tavelo Bureau: the launcher a shop starts.
#include <string>
#include <vector>

#include "startup/startup.hpp"
#include "sys/crash.hpp"
#include "sys/posix_extra.hpp"

int main(int argc, char** argv) {
  // First: a crash from here on leaves a report.
  bureau::sys::crashInit();
  // What the launcher and its programs write is their owner's only.
  bureau::sys::privateFiles();
  // A log reader that goes away must not take the launcher with it.
  bureau::sys::ignoreBrokenPipes();
  bureau::sys::limitMemoryArenas();
  // Clients may be many: the front server sizes its caps on what this leaves.
  bureau::sys::raiseFileLimit();
  return bureau::run(std::vector<std::string>(argv + 1, argv + argc));
}

// POS Tavelo Bureau: the launcher a shop starts.
#include <string>
#include <vector>

#include "startup/startup.hpp"
#include "sys/crash.hpp"

int main(int argc, char** argv) {
  // First: a crash from here on leaves a report.
  bureau::sys::crashInit();
  return bureau::run(std::vector<std::string>(argv + 1, argv + argc));
}

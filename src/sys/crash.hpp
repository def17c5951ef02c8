// Crash report of the process: the fatal signal or error, then the stack of every thread.
//
// `crashInit` is called first thing in main, before any other thread exists; from then on a fatal
// signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), an uncaught exception reaching
// std::terminate, or a call to `crash` writes a report to standard error and, once
// `crashSetFile` has been given a descriptor, appends it to that file as well. The process then
// ends with the original signal (SIGABRT for `crash` and std::terminate).
#pragma once

#include <string_view>

namespace bureau::sys {

void crashInit();
// The report file; the crash report keeps its own duplicate of `fd`, the caller may close `fd`.
void crashSetFile(int fd);
// Reports `what` as the fatal error and ends the process.
[[noreturn]] void crash(std::string_view what);

}  // namespace bureau::sys

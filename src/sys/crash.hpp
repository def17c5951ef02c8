// Crash report of the process: the fatal signal or error, then the stack of every thread.
//
// `crashInit` is called first thing in main, before any other thread exists; from then on a fatal
// signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), an uncaught exception reaching
// std::terminate, or a call to `crash` writes a report to standard error and, once
// `crashSetFile` has been given a descriptor, appends it to that file as well. The process then
// ends with the original signal (SIGABRT for `crash` and std::terminate), the default
// disposition restored first, so its exit status tells what happened and no second report follows.
//
// The report:
//   2026/12/16 06:33:44 PLANTAGE : signal SIGSEGV (11), adresse 0x10
//   --- fil 4242 (lanceur), celui du plantage ---
//   ./lanceur(+0x1f2a3)[0x55d1c0a3b2c4]          one line per frame, innermost first
//   --- fil 4243 (lanceur) ---
//   ...
//   --- fin du rapport de plantage ---
// The crashing thread's stack comes first, then each other thread's, one at a time: the thread
// is asked with the real-time signal SIGRTMIN+4 (reserved for this) and writes its own stack; a
// thread that does not answer within 200 ms (signals blocked, stuck) is noted and skipped. The
// time is local; in a signal handler it uses the UTC offset taken at `crashInit` /
// `crashSetFile`, so a signal's report after a daylight-saving change is one hour off. Frames
// of the executable show as offsets, for addr2line.
//
// A stack overflow is reported only on a thread that has an alternate signal stack: `crashInit`
// gives one to the calling (main) thread, `crashThreadInit` to a thread that calls it first thing
// (the io threads do); sanitizer builds give one to every thread.
// AddressSanitizer's own handlers give way to ours unless ASAN_OPTIONS says handle_segv=2 (or
// the like).
//
// Thread safety: `crashInit` once, before other threads start; `crashSetFile` from one thread at
// a time; `crash` from any thread. A second thread failing during a report waits for it to end
// the process; a failure inside the report ends the process at once.
#pragma once

#include <string_view>

namespace bureau::sys {

void crashInit();
// Gives the calling thread an alternate signal stack (kept until the process ends).
void crashThreadInit();
// The report file; the crash report keeps its own duplicate of `fd`, the caller may close `fd`.
void crashSetFile(int fd);
// Reports `what` as the fatal error and ends the process.
[[noreturn]] void crash(std::string_view what);

}  // namespace bureau::sys

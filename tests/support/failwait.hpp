// A failing look at a child's end, for the tests of its supervisors. A test program that uses
// these gets its own waitid: the next call fails once with the errno given to `failNextWait`, as
// a look at a child's end can fail (interrupted, a non-blocking pidfd whose process still runs,
// a process that is not found), then calls go to the system again. Programs that do not use them
// keep the system's waitid. Any thread.
#pragma once

namespace testutil {

void failNextWait(int err);
// Calls failed so far.
int waitsFailed();

}  // namespace testutil

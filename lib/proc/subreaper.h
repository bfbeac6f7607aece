// A gateway adopts what its commands leave behind. BecomeSubreaper makes
// this process a child subreaper, so a descendant whose parent dies (a
// command that detached with `setsid -f`, a wrapper that exited before its
// background job) is re-parented here instead of to init; EndAdopted ends
// those orphans and everything below them on the way out. Meanwhile the
// adopted that exit are reaped in the background within about a second, so
// a long-lived process collects no zombies.
//
//   RETURN_IF_ERROR(BecomeSubreaper());
//   ...                                   // serve; commands may detach
//   (void)EndAdopted(2s, 1s);             // nothing they started survives
//
// A child counts as adopted when no Process of ours started it and it began
// after the latest BecomeSubreaper: children a process forked itself before
// (a test's fixture, for one) are never touched.
//
// Threading: any thread may call either function; EndAdopted blocks for at
// most grace plus kill_wait (plus the /proc scans).
#ifndef KESTROVA_LIB_PROC_SUBREAPER_H_
#define KESTROVA_LIB_PROC_SUBREAPER_H_

#include <chrono>
#include <cstddef>

#include "lib/base/result.h"

namespace kestrova::lib::proc {

// prctl(PR_SET_CHILD_SUBREAPER); the process stays one until it exits.
base::Status BecomeSubreaper();

// SIGTERM to every adopted orphan and its descendants; after `grace`
// SIGKILL to those left; then waits up to `kill_wait` for all of them to be
// gone, reaping the adopted. Returns how many processes it signalled, or
// "adopted processes did not exit after SIGKILL".
base::Result<size_t> EndAdopted(std::chrono::nanoseconds grace, std::chrono::nanoseconds kill_wait);

}  // namespace kestrova::lib::proc

#endif  // KESTROVA_LIB_PROC_SUBREAPER_H_

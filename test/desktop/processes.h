// Watching the processes a fake application and its supervisor start.
//
//   ASSERT_TRUE(AwaitExit(supervisor));
//   EXPECT_TRUE(ProcessGone(child));
#ifndef KESTROVA_TEST_DESKTOP_PROCESSES_H_
#define KESTROVA_TEST_DESKTOP_PROCESSES_H_

#include <sys/types.h>

namespace kestrova::test::desktop {

// Whether `pid` has ended: no such process, or one that is a zombie.
bool ProcessGone(pid_t pid);

// Waits up to 60 s for `pid` to end.
bool AwaitExit(pid_t pid);

}  // namespace kestrova::test::desktop

#endif  // KESTROVA_TEST_DESKTOP_PROCESSES_H_

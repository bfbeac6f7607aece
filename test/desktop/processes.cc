/*
 * Judges from /proc/<pid>/stat whether a process has ended, so it also works for processes that
 * are not our children.
 */
#include "test/desktop/processes.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace kestrova::test::desktop {

bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name may itself hold ')', so the last one counts: in "7 (a) b) Z 1" the state Z
  // sits two characters after it.
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

bool AwaitExit(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace kestrova::test::desktop

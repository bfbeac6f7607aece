#include "lib/platform/open_url.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/system.h"

namespace kestrova::lib::platform {
namespace {

std::string Quote(std::string_view s) { return fmt::format("\"{}\"", s); }

base::Status SpawnDetached(const std::string& program, std::string_view url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Keep the gateway's other descriptors (sockets, pipes) out of the browser.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own session: a Ctrl-C meant for us does not close the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> env = Environ();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = kOpenerProgram;
  std::string arg1(url);
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(fmt::format("fork/exec {}: {}", program, std::strerror(rc)));
  // Collect the exit so no zombie is left; the outcome is not ours to report.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return base::Ok();
}

base::Status DefaultOpenURL(std::string_view url) {
  if (url.empty()) return base::Fail("open URL: empty URL");
  // xdg-open would read a leading "-" as one of its options.
  if (url.front() == '-') return base::Fail(fmt::format("open URL {}: not a URL", Quote(url)));
  ASSIGN_OR_RETURN(std::string program, FindOnPath(kOpenerProgram, Getenv("PATH")));
  return SpawnDetached(program, url);
}

}  // namespace

base::Result<std::string> FindOnPath(std::string_view program, std::string_view path_list) {
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view dir = path_list.substr(start, end - start);
    start = end + 1;
    // Like Go's LookPath, never resolve against the working folder.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = fmt::format("{}/{}", dir, program);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return base::Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(program)));
}

Replaceable<OpenURLFunc>& OpenURLSeam() {
  static Replaceable<OpenURLFunc> seam{OpenURLFunc(DefaultOpenURL)};
  return seam;
}

base::Status OpenURL(std::string_view url) { return OpenURLSeam().Get()(url); }

}  // namespace kestrova::lib::platform

// Test-only: start a program with pipes in its own process group.
#ifndef KESTROVA_LIB_MCP_PEER_UTIL_H_
#define KESTROVA_LIB_MCP_PEER_UTIL_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace kestrova::lib::mcp::testing {

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input (write end)
  int out = -1;  // the child's standard output (read end)
};

// argv[0] is looked up on PATH; `env` entries are added to ours.
inline Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   bool pipes = true) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes) {
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  Child c;
  int rc = posix_spawnp(&c.pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pipes) {
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
  }
  if (rc != 0) {
    c.pid = -1;
  }
  return c;
}

inline std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    s.append(buf, static_cast<size_t>(n));
  }
}

// Signals the group and reaps the child; returns its wait status.
inline int Stop(Child& c, int sig = SIGTERM) {
  if (c.pid <= 0) return -1;
  kill(-c.pid, sig);
  int status = 0;
  waitpid(c.pid, &status, 0);
  c.pid = -1;
  return status;
}

inline int Wait(Child& c) {
  int status = 0;
  waitpid(c.pid, &status, 0);
  c.pid = -1;
  return status;
}

}  // namespace kestrova::lib::mcp::testing

#endif  // KESTROVA_LIB_MCP_PEER_UTIL_H_

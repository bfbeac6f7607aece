// Test and benchmark helper: a peer program on lib/proc with pipes to its
// standard input and output, standard error shared with ours.
#ifndef KESTROVA_LIB_MCP_PEER_UTIL_H_
#define KESTROVA_LIB_MCP_PEER_UTIL_H_

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/proc/lookpath.h"
#include "lib/proc/process.h"

namespace kestrova::lib::mcp::testing {

struct Child {
  std::unique_ptr<proc::Process> process;
  int in = -1;   // the child's standard input (write end), ours to close
  int out = -1;  // the child's standard output (read end), ours to close
  explicit operator bool() const { return process != nullptr; }
};

// argv[0] is looked up on PATH; `env` entries are added to ours.
inline Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   bool pipes = true) {
  Child c;
  auto path = proc::LookPath(argv.at(0));
  if (!path) return c;
  proc::Command cmd{.path = *path, .args = argv, .env = proc::Environ()};
  for (const auto& e : env) cmd.env.push_back(e);
  cmd.std_in = pipes ? proc::Stdio::Pipe() : proc::Stdio::Null();
  cmd.std_out = pipes ? proc::Stdio::Pipe() : proc::Stdio::Null();
  cmd.std_err = proc::Stdio::Inherit();
  auto started = proc::Process::Start(cmd);
  if (!started) return c;
  c.process = std::move(*started);
  if (pipes) {
    c.in = c.process->Stdin().Release();
    c.out = c.process->Stdout().Release();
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

// Signals the group and reaps the child.
inline proc::ProcessState Stop(Child& c, int sig = SIGTERM) {
  (void)c.process->SignalGroup(sig);
  return c.process->Wait();
}

}  // namespace kestrova::lib::mcp::testing

#endif  // KESTROVA_LIB_MCP_PEER_UTIL_H_

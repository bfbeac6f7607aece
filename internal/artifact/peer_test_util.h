// Test-only: running outside programs (openssl, node, python3) from tests.
#ifndef KESTROVA_INTERNAL_ARTIFACT_PEER_TEST_UTIL_H_
#define KESTROVA_INTERNAL_ARTIFACT_PEER_TEST_UTIL_H_

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kestrova::artifact::testing {

struct Ran {
  int exit_code = -1;
  std::string output;  // standard output and error
};

// Runs a shell command line; every path in it is the test's own.
inline Ran RunShell(const std::string& command) {
  Ran r;
  FILE* p = ::popen(("( " + command + " ) 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace kestrova::artifact::testing

#endif  // KESTROVA_INTERNAL_ARTIFACT_PEER_TEST_UTIL_H_

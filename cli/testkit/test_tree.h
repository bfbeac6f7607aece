// Tests of the tree and of its rooms: the whole command tree run on given
// arguments and input, with what it printed.
#ifndef KESTROVA_CLI_TESTKIT_TEST_TREE_H_
#define KESTROVA_CLI_TESTKIT_TEST_TREE_H_

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace kestrova::cli::testkit {

struct Ran {
  bool ok = false;
  std::string out;
  std::string err;      // the failure's text, then what went to the error stream
  std::string message;  // the failure's text alone
  std::string stream;   // what went to the error stream alone
};

inline Ran RunTree(const std::vector<std::string>& args, const std::string& input = "") {
  std::ostringstream out, err;
  std::istringstream in(input);
  auto root = NewRootCmd(BuildVersion());
  root->SetOut(&out);
  root->SetErr(&err);
  root->SetIn(&in);
  Ran r;
  auto st = root->Execute(args);
  r.ok = st.has_value();
  if (!st) r.message = st.error().Message();
  r.out = out.str();
  r.stream = err.str();
  r.err = r.message + r.stream;
  return r;
}

}  // namespace kestrova::cli::testkit

#endif  // KESTROVA_CLI_TESTKIT_TEST_TREE_H_

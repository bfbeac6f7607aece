// The example tree as a program, so a real shell can run its completion.
#include <string>
#include <vector>

#include "lib/cmdline/testdata/example_tree.h"

int main(int argc, char** argv) {
  using namespace kestrova::lib::cmdline;
  example::Options opts;
  std::vector<std::string> log;
  auto root = example::NewExampleRoot(&opts, &log);
  return root->Execute(Args(argv + 1, argv + argc)).has_value() ? 0 : 1;
}

// A small command tree shaped like the product's, for the tests and for the
// example program the completion test runs in a real shell.
#ifndef KESTROVA_LIB_CMDLINE_TESTDATA_EXAMPLE_TREE_H_
#define KESTROVA_LIB_CMDLINE_TESTDATA_EXAMPLE_TREE_H_

#include <memory>
#include <string>
#include <vector>

#include "lib/cmdline/command.h"

namespace kestrova::lib::cmdline::example {

struct Options {
  std::string env;
  bool verbose = false;
  bool stdio = false;
  std::string client_id;
};

// Every hook and action appends what ran to `log` ("pre:root run:login").
std::unique_ptr<Command> NewExampleRoot(Options* opts, std::vector<std::string>* log);

}  // namespace kestrova::lib::cmdline::example

#endif  // KESTROVA_LIB_CMDLINE_TESTDATA_EXAMPLE_TREE_H_

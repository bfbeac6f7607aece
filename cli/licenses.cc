/*
 * Hands the third-party notices linked into the program to a command that writes them to its
 * output stream, viewing the external byte array in place instead of copying it.
 */
#include <cstddef>
#include <ostream>

#include "cli/internal.h"

namespace kestrova::cli {

extern const unsigned char kNoticesText[];
extern const std::size_t kNoticesSize;

using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

// The length comes from kNoticesSize and not from a terminator, so zero bytes inside the text do
// not cut it short.
std::string_view noticesText() {
  return {reinterpret_cast<const char*>(kNoticesText), kNoticesSize};
}

std::unique_ptr<Command> newLicensesCmd() {
  return std::make_unique<Command>(CommandSpec{
      .use = "licenses",
      .aliases = {"licences"},
      .short_help = "Print the third-party open source licence notices",
      .long_help = "Print the licences and notices of the third-party open source components\n"
                   "built into kestrova.",
      .args = lib::cmdline::NoArgs(),
      // No install-layout upkeep for a notices print.
      .persistent_pre_run = [](Command&, const Args&) -> Status { return Ok(); },
      .run = [](Command& cmd, const Args&) -> Status {
        cmd.OutOrStdout() << noticesText() << std::flush;
        return Ok();
      },
  });
}

}  // namespace kestrova::cli

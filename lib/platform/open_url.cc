#include "lib/platform/open_url.h"

#include <string>

#include <fmt/format.h>

#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/process.h"

namespace kestrova::lib::platform {
namespace {

base::Status DefaultOpenURL(std::string_view url) {
  if (url.empty()) return base::Fail("open URL: empty URL");
  // xdg-open would read a leading "-" as one of its options.
  if (url.front() == '-') return base::Fail(fmt::format("open URL \"{}\": not a URL", url));
  ASSIGN_OR_RETURN(std::string program, proc::LookPathIn(kOpenerProgram, Getenv("PATH")));
  proc::Command cmd;
  cmd.path = program;
  cmd.args = {kOpenerProgram, std::string(url)};
  cmd.env = Environ();
  // Standard streams stay on /dev/null (the default). A session of its own,
  // so a Ctrl-C meant for us does not close the browser.
  cmd.grouping = proc::Grouping::kNewSession;
  ASSIGN_OR_RETURN(std::unique_ptr<proc::Process> child, proc::Process::Start(cmd));
  // Dropping the handle leaves the child running and hands it to the
  // background reaper: its outcome is not ours to report.
  return base::Ok();
}

}  // namespace

Replaceable<OpenURLFunc>& OpenURLSeam() {
  static Replaceable<OpenURLFunc> seam{OpenURLFunc(DefaultOpenURL)};
  return seam;
}

base::Status OpenURL(std::string_view url) { return OpenURLSeam().Get()(url); }

}  // namespace kestrova::lib::platform

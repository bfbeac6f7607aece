// The maintenance commands of the tree (`sessions import`, `skills`,
// `doctor`, `update`, `update-gui`) and the seams their tests replace.
// Only this folder includes it.
//
//   root->AddCommand(newDoctorCmd(build_version));
//   ScopedOverride<ExecutablePathFunc> exe(executablePathSeam(), [] { return "/x/kestrova"; });
//
// The seams are process-wide values set before a command runs and only
// read while it runs; the tree runs on one thread.
#ifndef KESTROVA_CLI_MAINTENANCE_H_
#define KESTROVA_CLI_MAINTENANCE_H_

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/egressprobe/egressprobe.h"
#include "internal/desktop/desktop.h"
#include "internal/managedprefs/managedprefs.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli {

// `sessions import`.
std::unique_ptr<lib::cmdline::Command> newSessionsImportCmd();
// `skills` and its sub-commands.
std::unique_ptr<lib::cmdline::Command> newSkillsCmd();
// `doctor`.
std::unique_ptr<lib::cmdline::Command> newDoctorCmd(const std::string& build_version);
// `update` and `update-gui`.
std::unique_ptr<lib::cmdline::Command> newUpdateCmd(const std::string& build_version);
std::unique_ptr<lib::cmdline::Command> newUpdateGUICmd(const std::string& build_version);

// Whether the personal Claude Desktop data can be counted (the import's
// desktop half).
using FeasibilityFunc = std::function<desktop::FeasibilityResult()>;
lib::base::Replaceable<FeasibilityFunc>& importFeasibilitySeam();

// The managed preferences as `update`, `update-gui` and `doctor` read them.
using PrefsFunc = std::function<managedprefs::Prefs()>;
lib::base::Replaceable<PrefsFunc>& managedPrefsSeam();

// The path of the running program (empty when unknown).
using ExecutablePathFunc = std::function<std::string()>;
lib::base::Replaceable<ExecutablePathFunc>& executablePathSeam();

// The program's first command-line word, after which `update` names the
// executable it replaces.
using InvocationNameFunc = std::function<std::string()>;
lib::base::Replaceable<InvocationNameFunc>& invocationNameSeam();

// The egress probe the doctor runs (gateway host, DNS control present).
using EgressProbeFunc =
    std::function<egressprobe::Result(const lib::base::Context&, const std::string&, bool)>;
lib::base::Replaceable<EgressProbeFunc>& egressProbeSeam();

// The doctor's sections that other subsystems own; each prints an empty
// line, its heading and its lines.
struct DoctorSections {
  std::function<void(std::ostream&)> claude_policy;
  std::function<void(std::ostream&)> desktop_profile;
  std::function<void(std::ostream&)> copilot_policy;
  std::function<void(std::ostream&)> cursor_policy;
};
lib::base::Replaceable<DoctorSections>& doctorSectionsSeam();

// The host name of `url` without port or brackets; "" when it does not
// parse or has no host.
std::string urlHostname(std::string_view url);

}  // namespace kestrova::cli

#endif  // KESTROVA_CLI_MAINTENANCE_H_

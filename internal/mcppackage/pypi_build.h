// The pieces of the PyPI builder that decide what gets frozen: the entry
// point from the probe's report on the installed distribution, the launcher
// script and PyInstaller's arguments.
//
//   ASSIGN_OR_RETURN(PyDist d, ParsePyDist(LastLine(probe_output)));
//   ASSIGN_OR_RETURN(PyEntry e, ResolvePyEntry(opts.Entry, d));
//   WriteFile(launcher, EntrySource(e.module, e.function));
//   args = PyInstallerArgs(e.module, e.function, e.name, d, platform_dir, launcher);
#ifndef KESTROVA_INTERNAL_MCPPACKAGE_PYPI_BUILD_H_
#define KESTROVA_INTERNAL_MCPPACKAGE_PYPI_BUILD_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcppackage/pipeline.h"
#include "internal/mcppackage/target.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::mcppackage {

namespace base = ::kestrova::lib::base;

// One installed direct requirement.
struct PyDep {
  std::string Name;
  std::vector<std::string> TopLevel;
  bool Native = false;
};

// What the probe reports of the installed distribution.
struct PyDist {
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> ConsoleScripts;  // script name to "module:function"
  std::vector<std::string> TopLevel;
  bool Native = false;
  std::vector<PyDep> Deps;
  std::map<std::string, bool> Installed;  // each distribution asked about
};

// Platform key to the frozen executable in the build folder: per platform a
// managed CPython from uv, a virtual environment with the distribution and
// PyInstaller installed from wheels only, the probe, and PyInstaller.
base::Result<std::map<std::string, std::string>> BuildPyPI(const base::Context& ctx, Builder& b);

// uv's request for the managed CPython, e.g. "cpython-3.12-macos-aarch64".
std::string CPythonRequest(const Target& target, std::string_view version, const Platform& p);

// The probe ("inspect_dist.py"):
// `python -I -S inspect_dist.py <venv> <dist> <asked>...` reads the
// environment's metadata without running any of its packages' code, prints
// one line of JSON for ParsePyDist and fails when <dist> is not installed.
std::string_view InspectDistScript();

// The probe's one line of JSON.
base::Result<PyDist> ParsePyDist(std::string_view line);

// The distributions whose absence excludes a module from freezing.
std::vector<std::string> PyExclusionDists();

// Lower case, every run of '-', '_' and '.' made one '-'.
std::string NormalizePyName(std::string_view name);

// The last line of `text` once trimmed; the whole text when it has no line
// feed.
std::string LastLine(std::string_view text);

struct PyEntry {
  std::string name;
  std::string module;
  std::string function;  // empty for a module run as a program
};

// "module:function" (extras in "[...]" cut off).
base::Result<PyEntry> ParseEntryPoint(std::string_view name, std::string_view value);

// `entry` is a console script, "module:function", a module, or empty for the
// distribution's only (or like-named) console script.
base::Result<PyEntry> ResolvePyEntry(std::string_view entry, const PyDist& dist);

std::string EntrySource(std::string_view module, std::string_view function);

std::vector<std::string> PyInstallerArgs(std::string_view module, std::string_view function,
                                         std::string_view exe_name, const PyDist& dist,
                                         const std::string& platform_dir,
                                         const std::string& launcher);

}  // namespace kestrova::mcppackage

#endif  // KESTROVA_INTERNAL_MCPPACKAGE_PYPI_BUILD_H_

/*
 * Packages a Python distribution from PyPI as one frozen executable per target platform. BuildPyPI
 * does the work for each platform in a fixed order: uv fetches an interpreter, creates an
 * environment and installs wheels, then a Python probe describes the result as JSON. ParsePyDist
 * turns that line into a PyDist, ResolvePyEntry picks what to start from it, and EntrySource and
 * PyInstallerArgs turn the choice into a launcher script and a command line. The executable name
 * in the Builder is shared by the platforms: the first one fills it when it is empty, and later
 * ones keep it.
 */
#include "internal/mcppackage/pypi_build.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/fsutil/fsutil.h"
#include "internal/mcppackage/target.h"
#include "lib/base/quote.h"
#include "lib/platform/system.h"

namespace kestrova::mcppackage {

using base::Fail;
using base::Quote;

namespace {

// A module excluded from freezing unless the distribution that makes it
// importable is installed: mcp.cli imports typer at load time.
struct Exclusion {
  const char* module;
  // Also the key PyInstallerArgs looks up in PyDist::Installed, so it must stay spelled as
  // PyExclusionDists gives it to the probe.
  const char* dist;
};
// A new row needs no other change here: PyExclusionDists passes its dist to the probe and
// PyInstallerArgs tests the answer.
constexpr Exclusion kExclusions[] = {{"mcp.cli", "typer"}};

// Folders a distribution ships beside its code; collecting them whole drags
// in test suites and samples.
const std::set<std::string>& NeverCollected() {
  // Compared with whole top-level names, so a package called docs_server would still be collected.
  // The set is allocated once and never freed, which leaves nothing to destroy at exit.
  static const auto* s = new std::set<std::string>{"tests", "test", "docs", "examples"};
  return *s;
}

const RE2& DottedName() {
  // Matches "pkg.mod" and "_x", but not "1pkg", "ma-in", "pkg." or an empty string. EntrySource
  // pastes names into Python source without escaping, so this pattern decides what can reach that
  // source.
  static const RE2* re = new RE2(R"(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$)");
  return *re;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(kSpace);
  // Blank input has no first character to keep, and going on would call substr with npos, which
  // throws.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string> StringList(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  // A missing key or a member that is not an array gives an empty list, and elements that are not
  // strings are dropped without an error.
  if (auto it = j.find(key); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// Run in the environment's interpreter with -I -S: without the site module
// no .pth file of an installed package runs, and the environment's
// site-packages is not on the import path at all; its metadata is read from
// the folders as files.
std::string_view InspectDistScript() {
  // The folders come from sysconfig and the <venv> argument, not from sys.path. top_level reduces
  // the installed-files list to importable names: "_fastcodec.cpython-311-darwin.so" gives
  // "_fastcodec", while paths starting with ".." and metadata folders give none. Requirements are
  // cut to their leading name and normalized, so "Fast.Codec[speed] >=1.0" and "fast_codec" count
  // once. Their markers are not evaluated; a requirement that is not installed is simply left out
  // of deps. json.dumps without an indent keeps the answer on one line, as LastLine needs.
  return R"py(import json
import re
import sys
import sysconfig
from importlib import metadata


def normalize(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def top_level(dist):
    names = set()
    for f in dist.files or []:
        parts = f.parts
        if not parts or parts[0] == "..":
            continue
        first = parts[0]
        if first == "__pycache__" or first.endswith((".dist-info", ".egg-info", ".data")):
            continue
        if len(parts) == 1:
            if first.endswith((".py", ".so")):
                stem = first.split(".", 1)[0]
                if stem.isidentifier():
                    names.add(stem)
        elif first.isidentifier():
            names.add(first)
    return sorted(names)


def native(dist):
    return any(str(f).endswith((".so", ".dylib")) for f in dist.files or [])


def site_dirs(env):
    scheme = "venv" if "venv" in sysconfig.get_scheme_names() else "posix_prefix"
    paths = sysconfig.get_paths(scheme=scheme, vars={"base": env, "platbase": env})
    return sorted({paths["purelib"], paths["platlib"]})


def find(site, name):
    return next(iter(metadata.distributions(name=name, path=site)), None)


def main(env, name, asked):
    site = site_dirs(env)
    dist = find(site, name)
    if dist is None:
        sys.exit("distribution %s is not installed" % name)
    deps, seen = [], set()
    for req in dist.requires or []:
        m = re.match(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)", req)
        if not m:
            continue
        dep_name = normalize(m.group(1))
        if dep_name in seen:
            continue
        seen.add(dep_name)
        dep = find(site, dep_name)
        if dep is None:
            continue
        deps.append({"name": dep.metadata["Name"], "top_level": top_level(dep),
                     "native": native(dep)})
    print(json.dumps({
        "name": dist.metadata["Name"],
        "version": dist.version,
        "console_scripts": {ep.name: ep.value for ep in dist.entry_points
                            if ep.group == "console_scripts"},
        "top_level": top_level(dist),
        "native": native(dist),
        "deps": deps,
        "installed": {n: find(site, n) is not None for n in asked},
    }, sort_keys=True))


main(sys.argv[1], sys.argv[2], sys.argv[3:])
)py";
}

base::Result<PyDist> ParsePyDist(std::string_view line) {
  // With exceptions off, a syntax error comes back as a discarded value, so empty input and plain
  // log text end in the same failure as a JSON array.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Fail("the probe's answer is not a JSON object");
  PyDist d;
  try {
    // value() falls back to the default only when the key is missing and throws when the type
    // differs, so {"name":7} ends in the catch below. Arrays and objects are checked by hand
    // instead, and one of the wrong type counts as absent.
    d.Name = j.value("name", "");
    d.Version = j.value("version", "");
    d.Native = j.value("native", false);
    if (auto it = j.find("console_scripts"); it != j.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (v.is_string()) d.ConsoleScripts[k] = v.get<std::string>();
      }
    }
    d.TopLevel = StringList(j, "top_level");
    if (auto it = j.find("deps"); it != j.end() && it->is_array()) {
      for (const auto& dep : *it) {
        if (!dep.is_object()) continue;
        d.Deps.push_back({.Name = dep.value("name", ""),
                          .TopLevel = StringList(dep, "top_level"),
                          .Native = dep.value("native", false)});
      }
    }
    if (auto it = j.find("installed"); it != j.end() && it->is_object()) {
      // Anything but true counts as not installed, which leads PyInstallerArgs to exclude the
      // module.
      for (const auto& [k, v] : it->items()) d.Installed[k] = v.is_boolean() && v.get<bool>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("the probe's answer has a member of the wrong type ({})", e.what()));
  }
  if (d.Name.empty()) return Fail("the probe's answer names no distribution");
  return d;
}

std::vector<std::string> PyExclusionDists() {
  std::vector<std::string> out;
  for (const Exclusion& e : kExclusions) out.push_back(e.dist);
  return out;
}

std::string NormalizePyName(std::string_view name) {
  std::string out;
  // True while inside a run of separators: in "a.-b" the dot writes '-', the dash writes nothing,
  // and 'b' ends the run, giving "a-b".
  bool in_run = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!in_run) out += '-';
      in_run = true;
      continue;
    }
    in_run = false;
    // Only A to Z change. Not using tolower keeps the result independent of the locale.
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

std::string LastLine(std::string_view text) {
  // Trimming comes first because print ends the probe's answer with a line feed, and the text
  // after that one would be empty.
  std::string_view t = Trim(text);
  const size_t nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

base::Result<PyEntry> ParseEntryPoint(std::string_view name, std::string_view value) {
  // Without a '[' find gives npos and substr keeps the whole value. This untrimmed part is what
  // the error quotes, so "pkg:ma-in [x]" is reported as "pkg:ma-in ".
  std::string_view before_extras = value.substr(0, value.find('['));
  std::string_view v = Trim(before_extras);
  const size_t colon = v.find(':');
  if (colon != std::string_view::npos) {
    std::string module(Trim(v.substr(0, colon)));
    std::string function(Trim(v.substr(colon + 1)));
    // The split is at the first colon, so "a:b:c" leaves "b:c" as the function and fails here, as
    // does an empty half.
    if (RE2::FullMatch(module, DottedName()) && RE2::FullMatch(function, DottedName())) {
      return PyEntry{.name = std::string(name), .module = module, .function = function};
    }
  }
  return Fail(fmt::format("entry point {} must be <module>:<function>", Quote(before_extras)));
}

// An explicit entry is tried as a script name first, then as module:function, then as a bare
// module, so a script hides a module of the same name. The last two carry no script name and take
// the normalized distribution name instead.
base::Result<PyEntry> ResolvePyEntry(std::string_view entry, const PyDist& dist) {
  std::vector<std::string> names;  // sorted: the map is
  for (const auto& [name, value] : dist.ConsoleScripts) names.push_back(name);
  // A script with an empty value counts as absent here, yet its name still appears in the lists
  // that the errors print.
  auto present = [&](const std::string& name) {
    auto it = dist.ConsoleScripts.find(name);
    return it != dist.ConsoleScripts.end() && !it->second.empty();
  };
  if (!entry.empty()) {
    const std::string e(entry);
    if (present(e)) return ParseEntryPoint(e, dist.ConsoleScripts.at(e));
    if (e.find(':') != std::string::npos) return ParseEntryPoint(NormalizePyName(dist.Name), e);
    if (RE2::FullMatch(e, DottedName())) {
      return PyEntry{.name = NormalizePyName(dist.Name), .module = e, .function = ""};
    }
    return Fail(fmt::format("--entry {} is neither a console script of {} ({}) nor a module name",
                            Quote(e), dist.Name, fmt::join(names, ", ")));
  }
  std::string chosen;
  // A lone script is taken whatever it is called and without asking present(), so an empty value
  // is reported by ParseEntryPoint.
  if (names.size() == 1) {
    chosen = names[0];
  } else if (present(NormalizePyName(dist.Name))) {
    chosen = NormalizePyName(dist.Name);
  } else if (!names.empty()) {
    return Fail(fmt::format("{} declares several console scripts; pick one with --entry: {}",
                            dist.Name, fmt::join(names, ", ")));
  } else {
    return Fail(fmt::format(
        "{} declares no console script; pass --entry <module> or --entry <module>:<function>",
        dist.Name));
  }
  // at() cannot throw: in both branches that get here, chosen is a key of the map.
  return ParseEntryPoint(chosen, dist.ConsoleScripts.at(chosen));
}

// Both names must already match DottedName. With no function, runpy runs the module as python -m
// would, and alter_sys makes sys.argv[0] and sys.modules agree with it.
std::string EntrySource(std::string_view module, std::string_view function) {
  if (function.empty()) {
    return fmt::format(
        "import runpy\n\nif __name__ == \"__main__\":\n    runpy.run_module(\"{}\", "
        "run_name=\"__main__\", alter_sys=True)\n",
        module);
  }
  // Only the first part of a dotted function can be imported from the module: "app.main" gives
  // "import app" and the call app.main().
  std::string_view head = function.substr(0, function.find('.'));
  return fmt::format(
      "import sys\n\nfrom {} import {}\n\nif __name__ == \"__main__\":\n    sys.exit({}())\n",
      module, head, function);
}

std::vector<std::string> PyInstallerArgs(std::string_view module, std::string_view function,
                                         std::string_view exe_name, const PyDist& dist,
                                         const std::string& platform_dir,
                                         const std::string& launcher) {
  std::set<std::string> excluded;
  for (const Exclusion& e : kExclusions) {
    auto it = dist.Installed.find(e.dist);
    // A distribution the probe was never asked about is treated like one that is not installed.
    if (it == dist.Installed.end() || !it->second) excluded.insert(e.module);
  }
  std::set<std::string> collected(dist.TopLevel.begin(), dist.TopLevel.end());
  for (const PyDep& d : dist.Deps) {
    if (d.Native) collected.insert(d.TopLevel.begin(), d.TopLevel.end());
  }
  // Collecting a package whole would bring back its excluded submodule, so excluding "mcp.cli"
  // also drops "mcp", whether the distribution itself or a dependency supplied it. This must
  // follow both inserts above.
  for (const std::string& m : excluded) collected.erase(m.substr(0, m.find('.')));
  std::vector<std::string> args = {"--noconfirm",
                                   "--clean",
                                   "--onefile",
                                   "--log-level",
                                   "WARN",
                                   "--name",
                                   std::string(exe_name),
                                   "--distpath",
                                   platform_dir + "/dist",
                                   "--workpath",
                                   platform_dir + "/work",
                                   "--specpath",
                                   platform_dir + "/spec"};
  for (const std::string& name : collected) {
    if (NeverCollected().contains(name)) continue;
    args.insert(args.end(), {"--collect-all", name});
  }
  for (const std::string& m : excluded) args.insert(args.end(), {"--exclude-module", m});
  // runpy gets the module name only as a string, which PyInstaller's import analysis does not
  // follow, so the module is named here. For a package, runpy also loads its __main__, hence the
  // second import when there is no function.
  args.insert(args.end(), {"--hidden-import", std::string(module)});
  if (function.empty())
    args.insert(args.end(), {"--hidden-import", std::string(module) + ".__main__"});
  args.push_back(launcher);
  return args;
}

std::string CPythonRequest(const Target& target, std::string_view version, const Platform& p) {
  return fmt::format("cpython-{}-{}-{}", version, target.python_os, p.PythonArch());
}

base::Result<std::map<std::string, std::string>> BuildPyPI(const base::Context& ctx, Builder& b) {
  namespace fs = std::filesystem;
  const Options& o = b.opts();
  if (o.Platforms.empty()) return Fail("no target platform");
  ASSIGN_OR_RETURN(std::string uv, b.tc().UV(ctx));
  std::error_code ec;
  // Made absolute so that UV_PYTHON_INSTALL_DIR does not depend on the directory uv runs in.
  const std::string cache = fs::absolute(o.CacheDir, ec).string();
  // only-managed stops uv from picking a Python already on the machine, and UV_NO_CONFIG makes it
  // ignore configuration files.
  const std::vector<std::string> uv_env = {"UV_PYTHON_INSTALL_DIR=" + cache + "/python",
                                           "UV_PYTHON_PREFERENCE=only-managed", "UV_NO_CONFIG=1"};
  const std::string scripts = b.dir() + "/scripts";
  RETURN_IF_ERROR(fsutil::MkdirAll(scripts, 0750));
  const std::string probe = scripts + "/inspect_dist.py";
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(probe, InspectDistScript(), 0644));
  const std::string host = lib::platform::ArchName();
  std::map<std::string, std::string> out;
  for (const Platform& p : o.Platforms) {
    const std::string pdir = b.dir() + "/py/" + p.Dir();
    RETURN_IF_ERROR(fsutil::MkdirAll(pdir, 0750));
    const std::string venv = pdir + "/venv";
    const std::string python = venv + "/bin/python";
    const std::string request = CPythonRequest(*b.tc().target, o.PythonVersion, p);
    b.Logf(fmt::format("Preparing {} for {}", request, p.Key()));
    RETURN_IF_ERROR(b.RunTool(ctx, "uv-python-" + p.Dir(), b.dir(), uv, uv_env,
                              {"python", "install", request}));
    RETURN_IF_ERROR(b.RunTool(ctx, "uv-venv-" + p.Dir(), b.dir(), uv, uv_env,
                              {"venv", "--python", request, venv}));
    b.Logf(fmt::format("Installing {} for {} (wheels only)", o.Source.String(), p.Key()));
    // With --only-binary :all: pip install never builds from source, so no package's build script
    // runs. The error is wrapped to explain the likely reason while keeping uv's own error as its
    // cause.
    if (auto s = b.RunTool(ctx, "uv-pip-" + p.Dir(), b.dir(), uv, uv_env,
                           {"pip", "install", "--python", python, "--only-binary",
                            ":all:", o.Source.Name + "==" + o.Source.Version,
                            fmt::format("pyinstaller=={}", kPyInstallerVersion)});
        !s) {
      return Fail(base::Error::WithCauses(
          fmt::format("{}\n(only prebuilt wheels are installed; a dependency with no wheel for {} "
                      "cannot be packaged)",
                      s.error().Message(), p.Key()),
          {s.error()}));
    }
    // Another architecture's interpreter runs under the translator.
    auto command = [&](std::vector<std::string> args) {
      // Both returns must deduce the same pair type, which is why the path below is spelled as a
      // std::string.
      if (p.GOARCH == host) return std::pair{python, std::move(args)};
      args.insert(args.begin(), {"-x86_64", python});
      return std::pair{std::string("/usr/bin/arch"), std::move(args)};
    };
    std::vector<std::string> probe_args = {"-I", "-S", probe, venv, o.Source.Name};
    for (const std::string& d : PyExclusionDists()) probe_args.push_back(d);
    auto [probe_prog, probe_argv] = command(probe_args);
    ASSIGN_OR_RETURN(std::string report,
                     b.RunTool(ctx, "inspect-" + p.Dir(), scripts, probe_prog, {}, probe_argv));
    ASSIGN_OR_RETURN(PyDist dist, ParsePyDist(LastLine(report)), "read package metadata");
    ASSIGN_OR_RETURN(PyEntry entry, ResolvePyEntry(o.Entry, dist));
    // Set at most once, by the first platform, and checked before the name becomes part of a path.
    if (b.name.empty()) b.name = entry.name;
    RETURN_IF_ERROR(CheckChosenName(b.name));
    const std::string entry_dir = pdir + "/entry";
    RETURN_IF_ERROR(fsutil::MkdirAll(entry_dir, 0750));
    const std::string launcher = entry_dir + "/entry.py";
    RETURN_IF_ERROR(
        fsutil::WriteFileAtomic(launcher, EntrySource(entry.module, entry.function), 0644));
    // Unlike the probe this runs without -S: PyInstaller lives in the environment's site-packages,
    // which the site module puts on the import path. Installed .pth files therefore do run from
    // here on.
    std::vector<std::string> args = {"-I", "-m", "PyInstaller"};
    for (std::string& a :
         PyInstallerArgs(entry.module, entry.function, b.name, dist, pdir, launcher)) {
      args.push_back(std::move(a));
    }
    b.Logf(fmt::format("Freezing {} with PyInstaller {}", p.Key(), kPyInstallerVersion));
    auto [pi_prog, pi_argv] = command(args);
    RETURN_IF_ERROR(b.RunTool(ctx, "pyinstaller-" + p.Dir(), pdir, pi_prog,
                              {"PYINSTALLER_CONFIG_DIR=" + pdir + "/pyinstaller-config"}, pi_argv));
    // Must agree with the --distpath and --name that PyInstallerArgs builds.
    out[p.Key()] = pdir + "/dist/" + b.name;
  }
  return out;
}

}  // namespace kestrova::mcppackage

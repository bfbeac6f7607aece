// The packager: it turns an npm or PyPI MCP server at one exact version into
// one self-contained executable per requested platform, smoke-tests each
// one, and lays out
//
//   <out>/darwin-arm64/<name>, <out>/darwin-amd64/<name>, <out>/tools.json
//
// (<out>/linux-amd64/<name> and so on in a Linux build, see Platform::Dir)
// for the signing command. Everything is built in a private folder under the
// system's temporary folder, removed on success and kept (and named in the
// error) on failure, so that the logs a tool failure names stay readable.
//
//   ASSIGN_OR_RETURN(mcppackage::Result r, mcppackage::Run(ctx, opts));
//
// The ecosystem's work is done by the builder registered for it (Builders);
// builders run every outside tool through Builder::RunTool. Run does its work
// on the caller's thread, one outside tool and one smoke test at a time;
// cancelling the context kills the running tool.
#ifndef KESTROVA_INTERNAL_MCPPACKAGE_PIPELINE_H_
#define KESTROVA_INTERNAL_MCPPACKAGE_PIPELINE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcppackage/smoke.h"
#include "internal/mcppackage/source.h"
#include "internal/mcppackage/toolchain.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::mcppackage {

// Receives progress text; lines come with their line break.
using LogWriter = std::function<void(std::string_view text)>;

struct Options {
  mcppackage::Source Source;
  // npm bin name, or PyPI console script, module or module:function; empty
  // means the package's only one.
  std::string Entry;
  // The executable's file name; empty lets the builder choose.
  std::string Name;
  // The server's arguments in the smoke test.
  std::vector<std::string> Args;
  // Extra variables for the smoke test only.
  std::map<std::string, std::string> Env;
  std::vector<Platform> Platforms;
  std::string OutDir;
  std::string PythonVersion;                 // default "3.12"
  std::chrono::nanoseconds SmokeTimeout{0};  // default 90 seconds
  std::string CacheDir;                      // default DefaultCacheDir()
  LogWriter Log;                             // default discards
  bool Verbose = false;                      // also stream tool output to Log
};

struct Binary {
  mcppackage::Platform Platform;
  std::string Path;  // under the output folder
  int64_t Size = 0;  // bytes copied
};

struct Result {
  std::string Name;
  std::vector<Binary> Binaries;  // in the order of the options' platforms
  std::string ToolsFile;
  std::vector<Tool> Tools;  // as the first platform listed them
  ServerInfo Server;        // the first platform's
  std::string Toolchain;    // "bun 1.4.2", or the PyInstaller, CPython and uv versions
  std::vector<std::string> Rewrites;
};

// One packaging run's state, handed to the builder.
class Builder {
 public:
  Builder(Options opts, std::string dir);
  // The toolchain's progress printer points back at this builder.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  const Options& opts() const { return opts_; }
  const mcppackage::Toolchain& tc() const { return tc_; }
  const std::string& dir() const { return dir_; }
  // The executable name; a builder sets it when the options left it empty.
  std::string name;
  // One line per source rewrite the npm builder applied.
  std::vector<std::string> rewrites;

  // Runs one outside tool in `workdir` with the outside-tool environment
  // plus `extra_env` (which wins). Its combined output goes to
  // <dir>/logs/<log_name>.log; returns its standard output.
  base::Result<std::string> RunTool(const base::Context& ctx, std::string_view log_name,
                                    const std::string& workdir, const std::string& program,
                                    const std::vector<std::string>& extra_env,
                                    const std::vector<std::string>& args);
  // One progress line to the options' Log.
  void Logf(std::string_view line) const;

 private:
  Options opts_;
  mcppackage::Toolchain tc_;
  std::string dir_;
};

// A builder: one entry per requested platform, keyed by Platform::Key(),
// whose value is the built executable's path inside the build folder.
using BuildFunc =
    std::function<base::Result<std::map<std::string, std::string>>(const base::Context&, Builder&)>;
using BuilderTable = std::map<Ecosystem, BuildFunc>;
// The builders by ecosystem; tests install their own.
base::Replaceable<BuilderTable>& Builders();

base::Result<Result> Run(const base::Context& ctx, Options opts);

// The environment outside tools get: an allow-list of our own variables
// (the search path, the user, the locale, the terminal, proxies, CA
// bundles, package registries), so tokens and keys never reach them, minus
// any that point the tools at another Python.
std::vector<std::string> BuildEnv();
// The arguments as a message names them: the first three and " ..." when
// there are more.
std::string FirstArgs(const std::vector<std::string>& args);
base::Status CheckOutDir(const std::string& path);
// The executable name a builder chose (or was given) as ValidateExecutableName
// judges it, with "; pass --name" added to a refusal. A builder calls it as
// soon as the name is chosen: the name comes from the package, and every path
// built from it must stay in the build folder.
base::Status CheckChosenName(std::string_view name);
base::Result<int64_t> CopyExecutable(const std::string& src, const std::string& dest);

}  // namespace kestrova::mcppackage

#endif  // KESTROVA_INTERNAL_MCPPACKAGE_PIPELINE_H_

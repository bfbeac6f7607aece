// The npm builder: installs the package with bun (install scripts never
// run), picks the server's bin, finds the files its bundle reaches, rewrites
// them for each target (RewriteJS) and compiles one executable per platform
// with bun.
//
//   Builders().Get()[Ecosystem::kNPM] == BuildNPM
//
// Runs on the pipeline's thread; every tool goes through Builder::RunTool.
#ifndef KESTROVA_INTERNAL_MCPPACKAGE_NPM_BUILD_H_
#define KESTROVA_INTERNAL_MCPPACKAGE_NPM_BUILD_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcppackage/js_rewrite.h"
#include "internal/mcppackage/pipeline.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::mcppackage {

// Platform key to the executable in the build folder.
base::Result<std::map<std::string, std::string>> BuildNPM(const base::Context& ctx, Builder& b);

// The sorted source files of the entry's bundle (paths joined to `npm_dir`).
base::Result<std::vector<std::string>> BunReachable(const base::Context& ctx, Builder& b,
                                                    const std::string& bun,
                                                    const std::string& npm_dir,
                                                    const std::string& entry);

struct Rewritten {
  std::vector<std::string> notes;
  std::vector<JSFinding> findings;
};
// Rewrites every file of `pristine` (path to its first-read text) for `arch`
// in place; the notes and findings are those of the reachable files.
base::Result<Rewritten> ApplyRewrites(const std::string& npm_dir,
                                      const std::map<std::string, std::string>& pristine,
                                      const std::vector<std::string>& reachable,
                                      std::string_view arch);

struct NPMBin {
  std::string name;
  std::string path;  // resolved, inside the npm folder
};
// The bin to compile: `entry` when given, else the only bin or the one named
// like the package.
base::Result<NPMBin> NPMEntry(const std::string& npm_dir, const std::string& pkg_dir,
                              const std::string& package, const std::string& entry);
// A package file's "bin" value as bin name to file.
base::Result<std::map<std::string, std::string>> ParseNPMBin(const lib::json::Value& raw,
                                                             const std::string& package);
// "tool" for "@scope/tool".
std::string Unscoped(std::string_view package);

}  // namespace kestrova::mcppackage

#endif  // KESTROVA_INTERNAL_MCPPACKAGE_NPM_BUILD_H_

// Makes the module loads of installed JavaScript static before bun compiles
// it: a native addon picked at run time becomes a require of the target's
// prebuilt ".node" file, a relative require of a "package.json" becomes the
// inlined object, and every load that cannot be made static is reported.
// It does not parse JavaScript: comments, string contents, template text and
// regular-expression bodies are blanked out of a same-length copy, and calls
// are found by pattern in that copy.
//
//   JSRewrite r = RewriteJS(npm_dir, file, source, "arm64");
//   for (const JSFinding& f : r.findings) ...  // "file:line" and the reason
//
// Reads only the files under the root that a load names; keeps no state and
// is safe from any thread.
#ifndef KESTROVA_INTERNAL_MCPPACKAGE_JS_REWRITE_H_
#define KESTROVA_INTERNAL_MCPPACKAGE_JS_REWRITE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::mcppackage {

namespace base = ::kestrova::lib::base;

// A load that the compiled executable could not make.
struct JSFinding {
  std::string File;     // relative to the npm folder
  int Line = 0;         // 1-based line of the call's first character
  std::string Snippet;  // at most 120 bytes of the call, white space runs as one blank
  std::string Reason;
  bool operator==(const JSFinding&) const = default;
};

struct JSRewrite {
  std::string text;
  std::vector<std::string> notes;  // one per rewrite
  std::vector<JSFinding> findings;
};

struct JSEdit {
  size_t start = 0;  // inclusive
  size_t end = 0;    // exclusive
  std::string text;
};

// The masked copy of `source`: same length, line feeds kept, comments,
// string contents, template text and regular-expression bodies blanked.
std::string MaskJS(std::string_view source);

// `arch` is "arm64" or "amd64". Never fails: problems become findings.
JSRewrite RewriteJS(const std::string& root, const std::string& file, std::string_view source,
                    std::string_view arch);

// Edits that do not overlap, applied from the end of the text backwards.
std::string ApplyEdits(std::string_view text, std::vector<JSEdit> edits);

// The compact JSON of the package file that `specifier` names from `dir`.
base::Result<std::string> InlinePackageJSON(const std::string& root, const std::string& dir,
                                            const std::string& specifier);
// The folder a node-gyp-build argument names, or false when it is not
// __dirname or __dirname joined with "..", "../.." and so on.
bool GypBuildDir(const std::string& dir, std::string_view arg, std::string* out);
// The target's prebuilt addon under the nearest "prebuilds" folder from
// `start` up to the package's node_modules; `file_name` empty means the one
// addon node-gyp-build would pick.
base::Result<std::string> FindPrebuild(const std::string& root, const std::string& start,
                                       std::string_view arch, const std::string& file_name);
// The one addon file of `dir` (the N-API one when there are more), or empty.
base::Result<std::string> PickNodeFile(const std::string& dir);
// `path` with every link resolved; an error when that fails or it leaves
// `root`.
base::Result<std::string> ContainedPath(const std::string& root, const std::string& path);
// The require specifier of `target` from `dir`: "./x" or "../x".
std::string RelRequire(const std::string& dir, const std::string& target);
// `target` relative to `root`, for messages.
std::string MustRel(const std::string& root, const std::string& target);

}  // namespace kestrova::mcppackage

#endif  // KESTROVA_INTERNAL_MCPPACKAGE_JS_REWRITE_H_

// What the filesystem provider's tool files share: the path a tool works
// on, refusal results and the guarded reads.
#ifndef KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_INTERNAL_H_

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/embedded/filesystem/confine.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/result.h"

namespace kestrova::embedded::filesystem::internal {

// Whether the clean absolute `path` is `root` or lies below it.
bool IsUnder(const std::string& path, const std::string& root);

// The path a tool works on: "" is the home folder, "~" and "~/" are
// expanded, anything else stays as given (a relative path stays relative).
std::string ResolvePath(const std::string& path);

// `prefix` + the error's text, as an error result.
mcp::CallToolResult Refuse(std::string_view prefix, const base::Error& err);

// Opens a regular file of the target for reading. A folder fails as
// "read <p>: is a directory"; a pipe, socket or device fails at once
// instead of blocking; a protected folder's file under another name fails
// as "read <p>: is a file of a protected folder".
base::Result<UniqueFd> OpenRegular(const Roots& roots, const Target& t, const char* op = "open");
// The whole file, at most `max_bytes` of it: "<p> is larger than the
// <n>-byte read limit" beyond.
base::Result<std::string> ReadWhole(const Roots& roots, const Target& t, size_t max_bytes);
// Replaces the file's content atomically: a new file beside it, then a
// rename. An existing file keeps its mode; a new one gets 0644 before the
// umask. Error texts read as "open <p>: ..." or "write <p>: ...".
base::Status WriteReplace(const Target& t, std::string_view content);

// One entry of a folder, as the folder holds it (a link is a link).
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
};
// The entries of an open folder, sorted by name in byte order ("." and
// ".." left out). `dir` stays open and owned by the caller.
base::Result<std::vector<DirEntry>> ReadDirSorted(int dir);

using ToolResult = base::Result<mcp::CallToolResult>;
class ToolSet {
 public:
  explicit ToolSet(const Roots& roots) : roots_(roots) {}
  ToolResult ReadFile(const Json& args) const;
  ToolResult ReadTextFile(const Json& args) const;
  ToolResult ReadMultipleFiles(const Json& args) const;
  ToolResult ListDirectory(const Json& args) const;
  ToolResult GetFileInfo(const Json& args) const;
  ToolResult ListAllowedDirectories(const Json& args) const;
  ToolResult WriteFile(const Json& args) const;
  ToolResult EditFile(const Json& args) const;
  ToolResult DeleteFile(const Json& args) const;
  ToolResult CreateDirectory(const Json& args) const;
  ToolResult MoveFile(const Json& args) const;
  ToolResult DirectoryTree(const base::Context& ctx, const Json& args) const;
  ToolResult SearchFiles(const base::Context& ctx, const Json& args) const;
  ToolResult GrepFiles(const base::Context& ctx, const Json& args) const;

 private:
  const Roots& roots_;
};

}  // namespace kestrova::embedded::filesystem::internal

#endif  // KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_INTERNAL_H_

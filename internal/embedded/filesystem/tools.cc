// The provider's tool table: names, descriptions, schemas, flags, previews.
#include <fmt/format.h>

#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/filesystem/internal.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::filesystem {
namespace {

using internal::ResolvePath;
using internal::ToolResult;
using internal::ToolSet;

// Counts the items of an array argument for a preview. A missing key, a value that is not an
// array, or arguments that are not an object all count as 0, so a preview still has a number to
// print.
size_t arrayLength(const Json& args, std::string_view key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  return it != args.end() && it->is_array() ? it->size() : 0;
}

// Turns an absent integer into 0. The previews test for values above 0, so absent, zero and
// negative numbers all read as not given.
int64_t num(const Json& args, std::string_view key) { return Integer(args, key).value_or(0); }

// Words a line range when offset is given, and otherwise hands back the caller's own sentence. It
// works from the arguments alone and does not look at the file, so the range may run past the
// file's real end.
std::string rangePreview(const Json& a, std::string_view otherwise) {
  int64_t o = num(a, "offset"), l = num(a, "limit");
  std::string raw = StringArg(a, "path");
  if (o > 0 && l > 0) return fmt::format("Will read lines {}\u2013{} of: {}", o, o + l - 1, raw);
  if (o > 0) return fmt::format("Will read from line {} of: {}", o, raw);
  // Also reached when limit comes without offset; a caller that wants to name such a limit must do
  // so before calling.
  return std::string(otherwise);
}

}  // namespace

// Each handler builds the tool set over this provider's roots; it holds
// nothing of its own.
#define FS_TOOL(method) \
  [this](const base::Context&, const Json& a) -> ToolResult { return ToolSet(roots_).method(a); }
// Like FS_TOOL, but hands the call's context on to the method. DirectoryTree, SearchFiles and
// GrepFiles, which walk folder trees, take it; the FS_TOOL methods have no such parameter, so
// there the context is dropped. Both lambdas capture the provider's bare pointer, so a handler
// must not run after its provider is destroyed.
#define FS_WALK(method)                                           \
  [this](const base::Context& ctx, const Json& a) -> ToolResult { \
    return ToolSet(roots_).method(ctx, a);                        \
  }

// Registers the three tools that return file contents. Each entry pairs an Execute handler, which
// does the work through ToolSet, with a Preview, which only builds a sentence from the same
// arguments. When an argument is renamed, its key must change in the schema, the preview and the
// ToolSet method alike.
void Provider::registerReadTools() {
  // The entries use designated initializers, which C++ requires in the order the fields are
  // declared. A new flag therefore has to go in its proper place, as ReadOnly and Destructive do
  // before Execute.
  RegisterTools(
      *this,
      {
          {.Name = "read_file",
           .Description = "Read the complete contents of a file as text. Use offset and limit to "
                          "read a specific line range.",
           .InputSchema = ObjectSchema(
               {{"path", Prop("string", "Path to the file to read. Accepts ~ for $HOME.")},
                {"offset",
                 Prop("number", "Start reading from this line number (1-based). Defaults to 1.")},
                {"limit", Prop("number",
                               "Maximum number of lines to return. If omitted, returns all lines "
                               "from offset to end of file.")}},
               {"path"}),
           .Execute = FS_TOOL(ReadFile),
           .Preview =
               [](const Json& a) {
                 int64_t o = num(a, "offset"), l = num(a, "limit");
                 std::string raw = StringArg(a, "path");
                 if (o <= 0 && l > 0) return fmt::format("Will read first {} lines of: {}", l, raw);
                 return rangePreview(a, "Will read file: " + raw);
               }},
          {.Name = "read_text_file",
           .Description =
               "Read a text file with optional head/tail line limits or offset/limit range.",
           .InputSchema = ObjectSchema(
               {{"path", Prop("string", "Path to the file to read. Accepts ~ for $HOME.")},
                {"head", Prop("number", "Return only the first N lines")},
                {"tail", Prop("number", "Return only the last N lines")},
                {"offset",
                 Prop("number", "Start reading from this line number (1-based). Defaults to 1.")},
                {"limit", Prop("number",
                               "Maximum number of lines to return from offset. If omitted with "
                               "offset, returns all lines from offset to end.")}},
               {"path"}),
           .Execute = FS_TOOL(ReadTextFile),
           .Preview =
               [](const Json& a) {
                 int64_t h = num(a, "head"), t = num(a, "tail");
                 std::string raw = StringArg(a, "path");
                 std::string rest;
                 // Picks the sentence for a call without an offset. A positive head wins over
                 // tail, so head 3 with tail 4 reads as the first 3 lines, and the plain sentence
                 // is left for when neither is positive.
                 if (h > 0) {
                   rest = fmt::format("Will read first {} lines of: {}", h, raw);
                 } else if (t <= 0) {
                   rest = "Will read text file: " + raw;
                 } else {
                   rest = fmt::format("Will read last {} lines of: {}", t, raw);
                 }
                 return rangePreview(a, rest);
               }},
          {.Name = "read_multiple_files",
           .Description = "Read multiple files simultaneously. Returns contents of each file or "
                          "an error per file.",
           .InputSchema =
               ObjectSchema({{"paths", StringArrayProp("Array of file paths to read")}}, {"paths"}),
           .Execute = FS_TOOL(ReadMultipleFiles),
           .Preview =
               [](const Json& a) {
                 // Counts the entries as given, so a path listed twice counts twice, and a missing
                 // list shows as 0 files.
                 return fmt::format("Will read {} files", arrayLength(a, "paths"));
               }},
      });
}

// Registers the tools that change or remove files. Their previews show the path as the caller
// typed it, while the handlers resolve it first, so the path in a result can differ from the one
// in its preview.
void Provider::registerWriteTools() {
  // Schema of one element of the edits array. Only newText is required, because the two modes use
  // different keys: oldText for a match, startLine and endLine for a range. The schema does not
  // demand that one mode is chosen; the edit handler checks that itself and returns an error.
  Json edit_item = ObjectSchema(
      {{"oldText", Prop("string", "Exact text to find and replace (mode 1)")},
       {"newText", Prop("string", "Replacement text")},
       {"startLine", Prop("number", "First line to replace, 1-based inclusive (mode 2)")},
       {"endLine", Prop("number", "Last line to replace, 1-based inclusive (mode 2)")}},
      {"newText"});
  Json typed_item = Json{{"type", "object"}};
  // Copies each key of edit_item into an object that already holds a type. A key found in both
  // ends up with edit_item's value, and typed_item is what the edits array below uses for its
  // items.
  for (auto& [k, v] : edit_item.items()) typed_item[k] = v;
  RegisterTools(
      *this,
      {
          {.Name = "write_file",
           .Description = "Create a new file or overwrite an existing file with the given content.",
           .InputSchema = ObjectSchema(
               {{"path", Prop("string", "Path to the file to write. Accepts ~ for $HOME.")},
                {"content", Prop("string", "Content to write to the file")}},
               {"path", "content"}),
           .Execute = FS_TOOL(WriteFile),
           .Preview =
               [](const Json& a) {
                 // Counts bytes, not characters, as the handler's own result does: two accented
                 // letters of two bytes each show as 4. Content left out shows as 0 bytes.
                 return fmt::format("Will write {} bytes to: {}", StringArg(a, "content").size(),
                                    StringArg(a, "path"));
               }},
          {.Name = "edit_file",
           .Description = "Make edits to a text file. Supports two modes: (1) exact match \u2014 "
                          "provide oldText/newText to find and replace text, or (2) line range "
                          "\u2014 provide startLine/endLine/newText to replace a range of lines by "
                          "number.",
           .InputSchema = ObjectSchema(
               {{"path", Prop("string", "Path to the file to edit. Accepts ~ for $HOME.")},
                {"edits", Json{{"type", "array"}, {"items", typed_item}}},
                {"dryRun", Prop("boolean", "Preview changes without applying")}},
               {"path", "edits"}),
           .Execute = FS_TOOL(EditFile),
           .Preview =
               [](const Json& a) {
                 size_t n = arrayLength(a, "edits");
                 std::string raw = StringArg(a, "path");
                 // The count is of all array elements. The handler skips elements that are not
                 // objects, so its result can name a smaller number than this preview.
                 if (Flag(a, "dryRun")) {
                   return fmt::format("Will preview {} edit(s) to: {} (dry run)", n, raw);
                 }
                 return fmt::format("Will apply {} edit(s) to: {}", n, raw);
               }},
          {.Name = "delete_file",
           .Description = "Delete a file. Does not delete directories.",
           .InputSchema = ObjectSchema(
               {{"path", Prop("string", "Path to the file to delete. Accepts ~ for $HOME.")}},
               {"path"}),
           .Destructive = true,
           .Execute = FS_TOOL(DeleteFile),
           .Preview = [](const Json& a) { return "Will delete file: " + StringArg(a, "path"); }},
      });
}

// Registers the tools that work on folders. create_directory requires its path, while
// list_directory and directory_tree pass no required list, so they can be called with no arguments
// at all.
void Provider::registerDirTools() {
  RegisterTools(
      *this,
      {
          {.Name = "create_directory",
           .Description =
               "Create a new directory or ensure it exists. Creates parent directories as needed.",
           .InputSchema = ObjectSchema(
               {{"path", Prop("string", "Path to the directory to create. Accepts ~ for $HOME.")}},
               {"path"}),
           .Execute = FS_TOOL(CreateDirectory),
           .Preview =
               [](const Json& a) { return "Will create directory: " + StringArg(a, "path"); }},
          {.Name = "list_directory",
           .Description = "List files and directories in a path. Returns entries with [FILE] or "
                          "[DIR] prefix.",
           .InputSchema = ObjectSchema(
               {{"path", Prop("string",
                              "Path to the directory to list. Accepts ~ for $HOME. Defaults to "
                              "$HOME if omitted.")}}),
           .Execute = FS_TOOL(ListDirectory),
           .Preview =
               [](const Json& a) {
                 // Shows the resolved path instead of the typed one. The path is optional here,
                 // and the raw argument would leave the sentence without a folder when it is
                 // omitted.
                 return "Will list directory: " + ResolvePath(StringArg(a, "path"));
               }},
          {.Name = "directory_tree",
           .Description = "Recursive tree view of files and directories with indentation.",
           .InputSchema = ObjectSchema(
               {{"path", Prop("string",
                              "Path to the root directory. Accepts ~ for $HOME. Defaults to $HOME "
                              "if omitted.")},
                {"excludePatterns",
                 StringArrayProp("Glob patterns to exclude (e.g. node_modules, .git)")}}),
           .ReadOnly = true,
           .Execute = FS_WALK(DirectoryTree),
           .Preview =
               [](const Json& a) {
                 // Resolved for the same reason as in list_directory. The exclude patterns are not
                 // mentioned, so a call with them reads the same as one without.
                 return "Will show directory tree: " + ResolvePath(StringArg(a, "path"));
               }},
      });
}

namespace {

// Shared by search_files and grep_files, which both name their arguments pattern and path. It is a
// plain function with the signature a preview needs, so it is passed by name. Renaming either
// argument in one of the tools would break that tool's preview.
std::string searchPreview(const Json& a) {
  // The pattern is quoted so that spaces in it, or an empty pattern, stay visible in the sentence.
  // The path is optional in both tools, so it is shown resolved.
  return fmt::format("Will search for {} in {}", base::Quote(StringArg(a, "pattern")),
                     ResolvePath(StringArg(a, "path")));
}

}  // namespace

// Registers moving, searching by name, file details and the list of roots.
// list_allowed_directories takes no arguments, so its schema is empty and its preview is a fixed
// sentence.
void Provider::registerUtilTools() {
  RegisterTools(
      *this,
      {
          {.Name = "move_file",
           .Description = "Move or rename a file or directory.",
           .InputSchema = ObjectSchema({{"source", Prop("string", "Source path")},
                                        {"destination", Prop("string", "Destination path")}},
                                       {"source", "destination"}),
           .Execute = FS_TOOL(MoveFile),
           .Preview =
               [](const Json& a) {
                 // Both paths appear as typed. The handler's result has the same form but holds
                 // the resolved paths.
                 return fmt::format("Will move {} \u2192 {}", StringArg(a, "source"),
                                    StringArg(a, "destination"));
               }},
          {.Name = "search_files",
           .Description = "Search for files matching a glob pattern within a directory tree.",
           .InputSchema = ObjectSchema(
               {{"path", Prop("string",
                              "Directory to search in. Accepts ~ for $HOME. Defaults to $HOME if "
                              "omitted.")},
                {"pattern", Prop("string", "Glob pattern to match (e.g. *.go, **/*.yaml)")}},
               {"pattern"}),
           .Execute = FS_WALK(SearchFiles),
           .Preview = searchPreview},
          {.Name = "get_file_info",
           .Description = "Get metadata about a file or directory: size, permissions, "
                          "modification time, and type.",
           .InputSchema = ObjectSchema(
               {{"path", Prop("string", "Path to the file or directory. Accepts ~ for $HOME.")}},
               {"path"}),
           .Execute = FS_TOOL(GetFileInfo),
           .Preview = [](const Json& a) { return "Will get info for: " + StringArg(a, "path"); }},
          {.Name = "list_allowed_directories",
           .Description = "List directories the filesystem provider is allowed to access.",
           .InputSchema = ObjectSchema({}),
           .Execute = FS_TOOL(ListAllowedDirectories),
           .Preview = FixedPreview("Will list allowed directories")},
      });
}

// Registers the content search. Only pattern is required. The defaults for case_insensitive,
// context_lines and max_results stand here as description text and are not set by the schema, so a
// change to the values the handler falls back on needs a matching change to these words.
void Provider::registerGrepTools() {
  // This is the last user of the two handler macros, which are undefined right after it. A new
  // registration that uses them has to stand above that point.
  RegisterTools(
      *this,
      {
          {.Name = "grep_files",
           .Description = "Search file contents by regex pattern within a directory tree. "
                          "Returns matching lines with file paths and line numbers.",
           .InputSchema = ObjectSchema(
               {{"pattern", Prop("string", "Regex pattern to search for in file contents")},
                {"path", Prop("string",
                              "Directory to search in. Accepts ~ for $HOME. Defaults to $HOME if "
                              "omitted.")},
                {"glob", Prop("string",
                              "Glob pattern to filter files (e.g. *.go, *.yaml). If omitted, "
                              "searches all files.")},
                {"case_insensitive", Prop("boolean", "Case-insensitive matching (default: false)")},
                {"context_lines",
                 Prop("number", "Lines of context before and after each match (default: 0)")},
                {"max_results",
                 Prop("number", "Maximum number of matching lines to return (default: 500)")}},
               {"pattern"}),
           .ReadOnly = true,
           .Execute = FS_WALK(GrepFiles),
           .Preview = searchPreview},
      });
}

#undef FS_TOOL
#undef FS_WALK

}  // namespace kestrova::embedded::filesystem

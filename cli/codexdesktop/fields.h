// The reviewed params members of the Codex app-server's request methods: the
// per-build lists embedded from fields/ (one
// "codex-cli-<version>.json" per reviewed build, written by
// scripts/codex-desktop-fields), merged over all builds, and a fixed list for
// each method the Codex Desktop guard treats specially. Members outside them
// are removed from a request before the guard decides on it, so that a newer
// application cannot hand the app-server a setting the guard does not know.
//
//   ASSIGN_OR_RETURN(std::optional<CodexDesktopFieldDrop> drop,
//                    CodexDesktopDropUnreviewedFields("thread/start", request));
//   if (drop) log("kestrova: dropped " + drop->String());
//
// The embedded lists are parsed once per process, on first use; everything
// here is safe from any thread.
#ifndef KESTROVA_CLI_CODEXDESKTOP_FIELDS_H_
#define KESTROVA_CLI_CODEXDESKTOP_FIELDS_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/raw.h"

namespace kestrova::cli::codexdesktop {

// One file of the embedded folder.
struct CodexDesktopEmbeddedFile {
  std::string_view name;
  std::string_view text;
};
// The embedded folder's files in name order (a source generated at build time).
std::span<const CodexDesktopEmbeddedFile> CodexDesktopEmbeddedFieldFiles();

// The content of one file.
struct CodexDesktopFieldList {
  std::string CLI;  // "codex-cli 0.169.1"
  std::string Tag;  // kept, not used
  std::map<std::string, std::vector<std::string>> Methods;
};

// The lists keyed by their `CLI` text; fails on a file that does not decode
// strictly, is misnamed for its version, or lists no methods.
lib::base::Result<std::map<std::string, CodexDesktopFieldList>> LoadCodexDesktopFieldLists(
    std::span<const CodexDesktopEmbeddedFile> files);
lib::base::Result<std::map<std::string, CodexDesktopFieldList>> LoadCodexDesktopFieldLists();

// Method name -> reviewed member names.
using CodexDesktopReviewedSets = std::map<std::string, std::set<std::string>, std::less<>>;
// Each method's member names over all lists (a method without params keeps an
// empty set).
CodexDesktopReviewedSets MergeCodexDesktopFieldLists(
    const std::map<std::string, CodexDesktopFieldList>& lists);
// The fixed lists of the 41 methods the guard rewrites or checks.
const CodexDesktopReviewedSets& CodexDesktopFixedFieldLists();

// Loads and merges `files`; a failure ends the process with
// "codex_desktop_fields: <cause>" on standard error and exit status 1, since
// the lists are part of the program and only a broken build gets there.
CodexDesktopReviewedSets CodexDesktopFieldListsOrExit(
    std::span<const CodexDesktopEmbeddedFile> files);
// The merged embedded lists, loaded on the first call (which may exit as
// above); the program calls it at start so a broken build stops at once.
const CodexDesktopReviewedSets& CodexDesktopMergedFieldLists();

// What was removed from one request; names in ascending byte order.
struct CodexDesktopFieldDrop {
  std::string Method;
  std::vector<std::string> Fields;
  // unreviewed field(s) ["a" "b"] from Codex app-server method "thread/start"
  std::string String() const;
};

// Removes from `request`'s params object every member that is not reviewed
// for `method` (its fixed list, else its merged set; a method in neither, and
// params that are missing, null or no object, are left alone) and re-encodes
// the params when it removed any. Never refuses; fails only on encoding.
lib::base::Result<std::optional<CodexDesktopFieldDrop>> CodexDesktopDropUnreviewedFields(
    std::string_view method, lib::json::RawObject& request);
// The same against explicit lists (the merged ones are the embedded).
lib::base::Result<std::optional<CodexDesktopFieldDrop>> CodexDesktopDropUnreviewedFields(
    std::string_view method, lib::json::RawObject& request, const CodexDesktopReviewedSets& merged);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_FIELDS_H_

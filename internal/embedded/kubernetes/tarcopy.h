// The tar streams of the copy tools (libarchive): an archive built from a
// local file or folder under a content budget, and an archive extracted
// into a destination folder that nothing in it can leave.
//
//   ASSIGN_OR_RETURN(BuiltTar t, BuildTarFromPath("./site", 64 << 20));
//   ASSIGN_OR_RETURN(Extracted x, ExtractTar(archive_bytes, "/tmp/out"));
//
// Only regular files and folders are written or created; every other entry
// is left out (sending) or listed as skipped (receiving). Extraction walks
// from the destination's descriptor one name at a time and never follows a
// symbolic link, whether the archive or the disk holds it.
#ifndef KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_TARCOPY_H_
#define KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_TARCOPY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::embedded::kubernetes {

namespace base = ::kestrova::lib::base;

// A budget would be passed; compared by identity, also when wrapped.
extern const base::Error kErrCopyLimit;  // "copy exceeds max_bytes"

struct BuiltTar {
  std::string archive;
  std::vector<std::string> files;  // entry names of the regular files, in walk order
  int64_t bytes = 0;               // their content
};

// The archive of `path` (a folder walked in byte order of names, a folder
// before its contents, links not followed; a file once under its base
// name). Content past `budget` fails with kErrCopyLimit before it is read.
base::Result<BuiltTar> BuildTarFromPath(const std::string& path, int64_t budget);

struct Extracted {
  std::vector<std::string> files;    // entry names as in the archive
  std::vector<std::string> skipped;  // entries neither files nor folders
  int64_t bytes = 0;
};

// Extracts `archive` under `destination` (an existing folder). Stops at the
// first entry that would land outside it; what came before stays.
base::Result<Extracted> ExtractTar(std::string_view archive, const std::string& destination,
                                   Extracted* partial = nullptr);

// Lexical: "a/b" for "a/./b", "/" for "/..", "." for "".
std::string CleanSlashPath(std::string_view path);

}  // namespace kestrova::embedded::kubernetes

#endif  // KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_TARCOPY_H_

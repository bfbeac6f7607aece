// The one way the system replaces a file: readers see the old content or the
// complete new content, never a partial file.
//
//   RETURN_IF_ERROR(fsutil::WriteFileAtomic(path, bytes, 0600), "write config");
//
// The destination's folder must exist. Safe to call from any thread; two
// writers of one destination each use their own temporary file.
#ifndef KESTROVA_INTERNAL_FSUTIL_FSUTIL_H_
#define KESTROVA_INTERNAL_FSUTIL_FSUTIL_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::fsutil {

// Writes `data` to a temporary file "<name>.tmp-<random>" beside `path`, sets
// `mode` and renames it over `path`. The temporary name never survives.
lib::base::Status WriteFileAtomic(const std::string& path, std::string_view data,
                                  mode_t mode);

// Like WriteFileAtomic with the temporary name "<name><infix><random>" and
// the given error texts' actions kept as they are; used by stores that need
// their own temporary names (re-keying uses ".rekey-").
lib::base::Status WriteFileAtomicWithInfix(const std::string& path, std::string_view data,
                                           mode_t mode, std::string_view infix,
                                           std::string_view rename_action);

// Like WriteFileAtomic with the temporary name "<temp_prefix><random>" in
// the destination's folder (the local DLP state file uses
// ".local-dlp-state-").
lib::base::Status WriteFileAtomicWithTempPrefix(const std::string& path, std::string_view data,
                                                mode_t mode, std::string_view temp_prefix);

// Reads a whole file. A missing file fails with an error that IsNotExist().
lib::base::Result<std::string> ReadFile(const std::string& path);
// True when the error came from a file or folder that does not exist.
bool IsNotExist(const lib::base::Error& err);

// An errno as an Error with Go-like text: "open /x: no such file or directory".
lib::base::Error PathError(std::string_view op, std::string_view path, int err);

// Creates `path` and any missing parents with `mode` (as Go's os.MkdirAll):
// existing folders keep their mode.
lib::base::Status MkdirAll(const std::string& path, mode_t mode);

// True for a non-empty name that stays inside the folder it is joined to:
// no "/", no "\\" and no "..".
bool IsSafePathElement(std::string_view name);

// A random decimal suffix for temporary names.
std::string RandomSuffix();

}  // namespace kestrova::fsutil

#endif  // KESTROVA_INTERNAL_FSUTIL_FSUTIL_H_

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

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::fsutil {

// Writes `data` to a temporary file "<name>.tmp-<random>" beside `path`, sets
// `mode` and renames it over `path`. The temporary name never survives.
lib::base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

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

// Reads a whole state file: ReadRegularFile with a limit of
// kMaxReadFile, so a FIFO or device in place of one of our files fails at
// once instead of blocking. A missing file fails with an error that
// IsNotExist().
inline constexpr size_t kMaxReadFile = size_t{256} << 20;
lib::base::Result<std::string> ReadFile(const std::string& path);
// True when the error came from a file or folder that does not exist.
bool IsNotExist(const lib::base::Error& err);

inline constexpr size_t kMaxRegularFileRead = 16 << 20;

// Reads a whole file that must be a regular file (symbolic links are
// followed). Never blocks on a FIFO or a device put in its place: those, a
// folder or a socket fail with "<path> is not a regular file (named pipe)"
// that IsNotRegular(). A missing file (a dangling link included) fails with
// an error that IsNotExist(); one larger than `max_bytes` fails too.
//
//   auto text = fsutil::ReadRegularFile(path, 1 << 20);
lib::base::Result<std::string> ReadRegularFile(const std::string& path,
                                               size_t max_bytes = kMaxRegularFileRead);
bool IsNotRegular(const lib::base::Error& err);

// An errno as an Error "<op> <path>: <cause>": "open /x: no such file or directory".
lib::base::Error PathError(std::string_view op, std::string_view path, int err);

// Creates `path` and any missing parents with `mode`: existing folders keep
// their mode.
lib::base::Status MkdirAll(const std::string& path, mode_t mode);

// True for a non-empty name that stays inside the folder it is joined to:
// no "/", no "\\" and no "..".
bool IsSafePathElement(std::string_view name);

// A random decimal suffix for temporary names.
std::string RandomSuffix();

// ---- Crash debris -----------------------------------------------------------

// True for the temporary names this code base writes before a rename or a
// link: "<name>.tmp-<digits>" (WriteFileAtomic, the key files) and
// "<name>.rekey-<digits>" (re-keying). A process killed before its rename
// leaves such a file behind.
bool IsOwnTemporaryName(std::string_view name);

// A live writer holds its temporary name for milliseconds; one whose content
// has not changed for this long belongs to a process that is gone.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

// Removes the regular files directly in `dir` with IsOwnTemporaryName names
// whose modification time is at least `min_age` old, and returns their
// paths. Links, folders and other names are left alone; a missing folder is
// no error.
std::vector<std::string> RemoveStaleTemporaries(const std::string& dir,
                                                std::chrono::seconds min_age = kStaleTemporaryAge);

// Sets an existing folder owned by this user to mode 0700 when its mode lets
// anyone else in, and returns the mode it had; nullopt when nothing changed
// (already private, missing, or owned by someone else).
lib::base::Result<std::optional<mode_t>> TightenPrivateDir(const std::string& path);

// ---- Kill points (test builds only) -------------------------------------

// Named places between two steps of a multi-step write where a test can
// make the process end at once, as a crash would, to leave real debris. In
// builds without KESTROVA_TEST_SEAMS it does nothing.
void KillPoint(std::string_view name);
#ifdef KESTROVA_TEST_SEAMS
// The next KillPoint(name) in this process calls _exit(kKillPointExitCode).
// Meant for a forked child.
inline constexpr int kKillPointExitCode = 86;
void ArmKillPoint(std::string name);

// Calls `hook` with the name of every KillPoint reached in this process while
// the object lives, so a test can change the file system between two steps.
class [[nodiscard]] ScopedStepHook {
 public:
  explicit ScopedStepHook(std::function<void(std::string_view)> hook);
  ~ScopedStepHook();
  ScopedStepHook(const ScopedStepHook&) = delete;
  ScopedStepHook& operator=(const ScopedStepHook&) = delete;
};
#endif

}  // namespace kestrova::fsutil

#endif  // KESTROVA_INTERNAL_FSUTIL_FSUTIL_H_

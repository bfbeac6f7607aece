// Confinement of the filesystem provider: which paths a tool may touch, and
// the only way its tools reach the file system once a path is admitted.
//
//   ASSIGN_OR_RETURN(Target t, roots.Check(p));
//   ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(t, O_RDONLY));
//
// The check resolves every symbolic link itself, dangling ones included, so
// the path it judges is the path the tool then uses: the tool opens the
// resolved path relative to a descriptor of the root that admitted it, with
// openat2(RESOLVE_BENEATH) or, where the kernel lacks that call, a walk that
// refuses every link. A link swapped in between the check and the open can
// therefore never lead outside that root. The gateway's own state and the
// launches' runtime folders are refused even when a root holds them, and so
// is a file of theirs reached under another name (a hard link). A
// repository's metadata folder may be read but not changed, and every change
// asks agentguard::MayChange.
//
// Roots are fixed at construction and only read afterwards; every function
// here is safe from any thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_CONFINE_H_
#define KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_CONFINE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/agentguard/agentguard.h"
#include "lib/base/result.h"
#include "lib/proc/fd.h"

namespace kestrova::embedded::filesystem {

namespace base = ::kestrova::lib::base;
using ::kestrova::lib::proc::UniqueFd;

// A path the check admitted.
struct Target {
  std::string shown;     // as the tool was given it; error texts print it
  std::string resolved;  // absolute, every link resolved
  std::string root;      // the resolved root that admitted `resolved`
  std::string rel;       // `resolved` below `root`; "" for the root itself
};

// The entry a path names, for operations on the entry itself (removing,
// renaming, creating, telling a link from what it leads to): its folder,
// checked like any path, and its last element, not resolved.
struct Entry {
  Target folder;
  std::string name;
};

class Roots {
 public:
  // `allowed` as stored (made absolute and resolved at each check);
  // `protected_dirs` refused below every root. A protected entry ending in
  // "*" stands for every folder whose path begins with the rest, the
  // folders one name prefix and a random part made ("/tmp/kestrova-run-*").
  Roots(std::vector<std::string> allowed, std::vector<std::string> protected_dirs);

  const std::vector<std::string>& Allowed() const { return allowed_; }

  // The confinement check: nothing when `path` lies under an allowed root.
  // Texts: "invalid path: <cause>", "path \"<p>\" is not under allowed
  // directories: [<roots>]", "path \"<p>\" is inside the protected folder
  // <dir>".
  base::Result<Target> Check(const std::string& path) const;
  // Check for a tool that changes the path: a repository's metadata (a
  // ".git" folder or file, a folder holding HEAD, objects and refs) is the
  // git tools' to change, since git runs what its configuration names; and
  // nothing agentguard::MayChange refuses. Texts: "path \"<p>\" is inside
  // the repository metadata folder <dir>; the git tools change it", and
  // those of agentguard::MayChange.
  base::Result<Target> CheckChange(const std::string& path) const;
  // CheckChange, and then the same of the path's folder, so an entry outside
  // the roots is never changed even when it is a link into them. A root
  // itself has no entry a tool may change.
  base::Result<Entry> CheckEntry(const std::string& path) const;
  // Whether a resolved absolute folder lies in a protected folder that
  // `root` (a resolved root) does not lie in itself: walks from that root do
  // not enter it.
  bool IsProtected(const std::string& resolved, const std::string& root) const;
  // Whether the opened file `st` describes is a file of a protected folder
  // that `root` does not lie in, under another name (a hard link): its
  // device and inode are looked for there. A search cut short by its bounds
  // counts as found.
  bool IsProtectedFile(const struct stat& st, const std::string& root) const;

 private:
  base::Result<Target> admit(const std::string& shown, const std::string& resolved) const;

  std::vector<std::string> allowed_;
  std::vector<std::string> protected_;  // resolved at construction
};

// The path made absolute against the working folder and cleaned lexically.
base::Result<std::string> Absolute(const std::string& path);
// The table's path helper (agentguard::ResolveLinks), named here for the
// providers that still call it from this provider.
using agentguard::ResolveLinks;

// Opens the target below its root (O_CLOEXEC added). Links inside the root
// are followed only where they stay below it. Errors read
// "<op> <shown>: <cause>", the cause in lower case.
base::Result<UniqueFd> OpenBeneath(const Target& t, int flags, mode_t mode = 0,
                                   const char* op = "open");
// A descriptor of the entry's folder (O_PATH), for the *at calls.
base::Result<UniqueFd> OpenFolder(const Entry& e);
// Creates the target and every missing folder above it below its root, the
// root itself too when it is missing; mode 0755 before the umask.
base::Status MkdirAllBeneath(const Target& t);

// Test seam: behave as on a kernel without openat2.
void ForceComponentWalkForTesting(bool force);

}  // namespace kestrova::embedded::filesystem

#endif  // KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_CONFINE_H_

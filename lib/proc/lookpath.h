// LookPath finds a program as a shell would: a name with a slash is
// checked as it stands; otherwise each folder of PATH in turn ("" meaning the
// current folder), taking the first regular file we may execute.
//
//   ASSIGN_OR_RETURN(std::string git, LookPath("git"));
//   // exec: "nope": executable file not found in $PATH
#ifndef KESTROVA_LIB_PROC_LOOKPATH_H_
#define KESTROVA_LIB_PROC_LOOKPATH_H_

#include <deque>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::lib::proc {

// "executable file not found in $PATH"
extern const base::Error kErrNotFound;
// "cannot run executable found relative to current directory"
extern const base::Error kErrDot;

// Over the PATH of this process.
base::Result<std::string> LookPath(std::string_view file);
// Over the given PATH value (a child's, say).
base::Result<std::string> LookPathIn(std::string_view file, std::string_view path_list);

// The shortest equivalent path by lexical processing: repeated slashes
// joined, "." dropped, ".." taking out the element before it; "." when
// nothing is left.
std::string CleanPath(std::string_view path);

// The names between the slashes of `path`, in order; empty ones (a leading,
// trailing or doubled slash) left out. "." and ".." are kept as names.
std::deque<std::string> PathElements(std::string_view path);

}  // namespace kestrova::lib::proc

#endif  // KESTROVA_LIB_PROC_LOOKPATH_H_

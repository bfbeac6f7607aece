// Operating-system seams: the home folder, the environment, the system's and
// processor's names, and the user database. Each is a package-level
// Replaceable (see seam.h) so tests exercise every branch on any machine.
//
//   ASSIGN_OR_RETURN(std::string home, platform::Home(), "resolve home directory");
//   if (platform::SystemName() == "darwin") ...
//
// All functions are thread-safe.
#ifndef KESTROVA_LIB_PLATFORM_SYSTEM_H_
#define KESTROVA_LIB_PLATFORM_SYSTEM_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/env.h"
#include "lib/base/result.h"
#include "lib/platform/seam.h"

namespace kestrova::lib::platform {

using base::Error;
using base::Result;
using base::Status;

// The system the program behaves as. This program is the macOS program, run
// on Linux through stand-ins, so the default is "darwin" on every build; the
// host's own name is HostSystemName().
inline constexpr char kDarwin[] = "darwin";

struct User {
  std::string name;  // login name
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;  // home folder from the user database
};

using HomeFunc = std::function<Result<std::string>()>;
using NameFunc = std::function<std::string()>;
using CurrentUserFunc = std::function<Result<User>()>;
using LookupUserFunc = std::function<Result<User>(std::string_view name)>;

// The home folder: HOME (through LookupEnv) when not empty, else the user
// database's entry for the real uid.
Result<std::string> Home();
Replaceable<HomeFunc>& HomeSeam();

// The environment seam lives in lib/base (env.h), beneath lib/net and
// lib/proc; these names keep platform:: callers as they were.
using base::Environ;
using base::EnvironFunc;
using base::EnvironSeam;
using base::Getenv;
using base::LookupEnv;
using base::LookupEnvFunc;
using base::LookupEnvSeam;

// "darwin" unless replaced (see kDarwin).
std::string SystemName();
Replaceable<NameFunc>& SystemNameSeam();
// The processor word of the build as release and manifest tables name it:
// "amd64" or "arm64".
std::string ArchName();
Replaceable<NameFunc>& ArchNameSeam();
// The host's own system word ("linux" here); not replaceable.
std::string HostSystemName();

// The user this process runs as (real uid), from the user database; when
// the database has no entry, the name falls back to USER, then LOGNAME, and
// the home to HOME.
Result<User> CurrentUser();
Replaceable<CurrentUserFunc>& CurrentUserSeam();

// The user database entry of a login name. Unknown names fail with an error
// that Is kErrUnknownUser.
inline const Error kErrUnknownUser = Error("unknown user");
Result<User> LookupUser(std::string_view name);
Replaceable<LookupUserFunc>& LookupUserSeam();

}  // namespace kestrova::lib::platform

#endif  // KESTROVA_LIB_PLATFORM_SYSTEM_H_

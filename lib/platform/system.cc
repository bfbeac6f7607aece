/*
 * Supplies the default answers for the home folder, system and processor names and user database,
 * and the seams that let them be replaced. A public function such as Home fetches the function its
 * seam holds at that moment and calls it, so an override takes effect at the next call. The
 * defaults for users share FromPasswd, which runs a reentrant lookup and copies the entry into a
 * User. The home and current-user defaults read variables through Getenv, so they follow the
 * environment seam as well.
 */
#include "lib/platform/system.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace kestrova::lib::platform {
namespace {

// getpwuid_r / getpwnam_r into a User; nullopt when there is no entry.
template <typename Lookup>
Result<std::optional<User>> FromPasswd(Lookup lookup) {
  // The size is only a hint and sysconf may return -1 for it, in which case the buffer starts at
  // 4096 bytes.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw;
    struct passwd* out = nullptr;
    int rc = lookup(&pw, buf.data(), buf.size(), &out);
    // ERANGE means the entry did not fit, so the lookup is repeated with twice the room. From 4096
    // bytes the buffer can grow to 1048576; an ERANGE at that size is reported as an error, which
    // keeps the loop finite.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return base::Fail(fmt::format("user database: {}", std::strerror(rc)));
    // A return code of 0 with no result means the lookup worked but found no entry, which callers
    // must be able to tell from a failure.
    if (out == nullptr) return std::optional<User>();
    // The strings in pw point into buf, which is freed on return, so they are copied into the User
    // here. Null fields become empty strings.
    return std::optional<User>(
        User{pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""});
  }
}

Result<std::optional<User>> ByUid(uid_t uid) {
  return FromPasswd([uid](struct passwd* pw, char* b, size_t n, struct passwd** out) {
    return getpwuid_r(uid, pw, b, n, out);
  });
}

Result<std::string> DefaultHome() {
  std::string home = Getenv("HOME");
  // An empty HOME counts as unset and falls through to the user database.
  if (!home.empty()) return home;
  uid_t uid = getuid();
  ASSIGN_OR_RETURN(std::optional<User> user, ByUid(uid), "$HOME is not defined");
  if (!user || user->home.empty()) {
    return base::Fail(
        fmt::format("$HOME is not defined and the user database has no home for uid {}", uid));
  }
  return user->home;
}

std::string DefaultArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unsupported processor"
#endif
}

Result<User> DefaultCurrentUser() {
  uid_t uid = getuid();
  ASSIGN_OR_RETURN(std::optional<User> user, ByUid(uid), "current user");
  if (user) return *user;
  // Containers often run with a uid that has no database entry.
  User u;
  u.uid = uid;
  u.gid = getgid();
  u.name = Getenv("USER");
  if (u.name.empty()) u.name = Getenv("LOGNAME");
  u.home = Getenv("HOME");
  // A name is required, but an empty home is let through, so callers can receive a User without
  // one.
  if (u.name.empty())
    return base::Fail(fmt::format("current user: no user database entry for uid {}", uid));
  return u;
}

Result<User> DefaultLookupUser(std::string_view name) {
  // getpwnam_r needs a terminated string, which a string_view does not promise.
  std::string n(name);
  ASSIGN_OR_RETURN(std::optional<User> user,
                   FromPasswd([&n](struct passwd* pw, char* b, size_t len, struct passwd** out) {
                     return getpwnam_r(n.c_str(), pw, b, len, out);
                   }),
                   fmt::format("look up user {}", name));
  // Wrapping keeps kErrUnknownUser findable with Is. A failure of the database itself has already
  // returned above without it, so the two cases stay distinct.
  if (!user) return base::Fail(Error::Wrap(kErrUnknownUser, fmt::format("look up user {}", name)));
  return *user;
}

}  // namespace

Replaceable<HomeFunc>& HomeSeam() {
  // Built on first use, so the seam is ready even for code that runs during static initialization,
  // and the language makes that first use thread-safe. The other seams follow the same pattern.
  static Replaceable<HomeFunc> seam{HomeFunc(DefaultHome)};
  return seam;
}
Result<std::string> Home() { return HomeSeam().Get()(); }

Replaceable<NameFunc>& SystemNameSeam() {
  static Replaceable<NameFunc> seam{NameFunc([] { return std::string(kDarwin); })};
  return seam;
}
std::string SystemName() { return SystemNameSeam().Get()(); }

Replaceable<NameFunc>& ArchNameSeam() {
  static Replaceable<NameFunc> seam{NameFunc(DefaultArch)};
  return seam;
}
std::string ArchName() { return ArchNameSeam().Get()(); }

std::string HostSystemName() {
  struct utsname u;
  if (uname(&u) != 0) return "linux";
  std::string s = u.sysname;
  // tolower is undefined for negative values, hence the cast to unsigned char. "Linux" becomes
  // "linux".
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Replaceable<CurrentUserFunc>& CurrentUserSeam() {
  static Replaceable<CurrentUserFunc> seam{CurrentUserFunc(DefaultCurrentUser)};
  return seam;
}
Result<User> CurrentUser() { return CurrentUserSeam().Get()(); }

Replaceable<LookupUserFunc>& LookupUserSeam() {
  static Replaceable<LookupUserFunc> seam{LookupUserFunc(DefaultLookupUser)};
  return seam;
}
Result<User> LookupUser(std::string_view name) { return LookupUserSeam().Get()(name); }

}  // namespace kestrova::lib::platform

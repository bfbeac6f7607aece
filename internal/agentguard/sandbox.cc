#include "internal/agentguard/sandbox.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentguard/agentguard.h"
#include "lib/base/context.h"
#include "lib/base/env.h"
#include "lib/proc/fd.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"

namespace kestrova::agentguard {
namespace {

namespace proc = ::kestrova::lib::proc;
using base::Fail;
using base::Ok;

constexpr std::string_view kUnavailable =
    "the kernel's guard around started programs is unavailable";
constexpr std::string_view kInstallFix = "install bubblewrap (Debian package bubblewrap)";
constexpr std::string_view kUsernsFix =
    "enable user namespaces (sysctl user.max_user_namespaces=15000; where the kernel has them, "
    "kernel.unprivileged_userns_clone=1 and kernel.apparmor_restrict_unprivileged_userns=0)";
constexpr std::chrono::seconds kProbeTimeout{10};

// The namespace every confined program gets: its own user namespace with no
// capability and no way to make another, its own process table (the
// gateway's processes, and through them its mounts, out of sight), and the
// file system as it is. The places are laid over it afterwards.
const std::vector<std::string>& NamespaceArgs() {
  static const std::vector<std::string> args = {"--unshare-user",
                                                "--disable-userns",
                                                "--cap-drop",
                                                "ALL",
                                                "--unshare-pid",
                                                "--die-with-parent",
                                                "--dev-bind",
                                                "/",
                                                "/",
                                                "--proc",
                                                "/proc"};
  return args;
}

// True when `path` is `dir` or below it.
bool Within(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A refusal to create that binds the program inside as well: it runs as
// this process's user with fewer rights, so where we may not create the
// place it may not either.
bool CannotCreate(int err) { return err == EACCES || err == EPERM || err == EROFS; }

enum class Made { kExists, kMade, kCannot };

// Makes the folders down to `dir` (0700 each, as a program's own folder is
// made), keeping those that exist.
base::Result<Made> MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail("make " + dir + ": not a folder");
    return Made::kExists;
  }
  if (errno != ENOENT) return Fail(proc::ErrnoError("stat " + dir, errno));
  if (dir != "/") {
    ASSIGN_OR_RETURN(Made parent, MakeDirs(Parent(dir)));
    if (parent == Made::kCannot) return Made::kCannot;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return Made::kMade;
  if (errno == EEXIST) return Made::kExists;
  if (CannotCreate(errno)) return Made::kCannot;
  return Fail(proc::ErrnoError("mkdir " + dir, errno));
}

// Makes an empty stand-in for a place that does not exist yet, so that it
// can be bound read-only and the program inside cannot create it.
base::Result<Made> MakePlaceholder(const std::string& path, bool is_dir) {
  if (is_dir) return MakeDirs(path);
  ASSIGN_OR_RETURN(Made parent, MakeDirs(Parent(path)));
  if (parent == Made::kCannot) return Made::kCannot;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Made::kMade;
  }
  if (errno == EEXIST) return Made::kExists;
  if (CannotCreate(errno)) return Made::kCannot;
  return Fail(proc::ErrnoError("create " + path, errno));
}

// The value of `name` in a child's environment ("" when unset).
std::string EnvOf(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);
    }
  }
  return value;
}

// What `program` must write to work, as it finds it from its environment.
std::vector<std::string> Caches(Program program, const std::vector<std::string>& env) {
  const std::string home = EnvOf(env, "HOME");
  std::vector<std::string> out;
  auto aws = [&] {
    if (home.empty()) return;
    out.push_back(home + "/.aws/cli/cache");
    out.push_back(home + "/.aws/sso/cache");
  };
  auto gcloud = [&] {
    std::string dir = EnvOf(env, "CLOUDSDK_CONFIG");
    if (dir.empty()) {
      std::string xdg = EnvOf(env, "XDG_CONFIG_HOME");
      if (xdg.empty() && !home.empty()) xdg = home + "/.config";
      if (!xdg.empty()) dir = xdg + "/gcloud";
    }
    if (!dir.empty()) out.push_back(dir);
  };
  switch (program) {
    case Program::kAws: aws(); break;
    case Program::kGcloud: gcloud(); break;
    case Program::kKubePlugin:
      // A plug-in is most often the cloud's own CLI handing out a token.
      if (!home.empty()) out.push_back(home + "/.kube/cache");
      aws();
      gcloud();
      break;
    case Program::kGit:
    case Program::kSsh:
      if (!home.empty()) out.push_back(home + "/.ssh/known_hosts");
      break;
    case Program::kTerraform:
    case Program::kDocker:
    case Program::kGh:
    case Program::kPsql:
    case Program::kPlaywright:
    case Program::kShell: break;
  }
  return out;
}

// The folder a cache path names with its links resolved, as far as it
// exists, and the rest as given.
std::string Resolved(const std::string& path) {
  std::string existing = path;
  std::string rest;
  while (existing != "/") {
    struct stat st;
    if (::lstat(existing.c_str(), &st) == 0) break;
    size_t slash = existing.rfind('/');
    rest = existing.substr(slash) + rest;
    existing = Parent(existing);
  }
  char buf[PATH_MAX];
  if (::realpath(existing.c_str(), buf) == nullptr) return path;
  std::string out = buf;
  if (out == "/") return rest.empty() ? out : rest;
  return out + rest;
}

}  // namespace

base::Status Available() {
  base::Result<std::string> bwrap = proc::LookPath("bwrap");
  if (!bwrap) {
    return Fail(std::string(kUnavailable) + ": bwrap is not on PATH; " + std::string(kInstallFix));
  }
  static std::mutex mu;
  static std::map<std::string, base::Status> probed;  // by bwrap's path; guarded by mu
  std::lock_guard lock(mu);
  auto it = probed.find(*bwrap);
  if (it != probed.end()) return it->second;

  std::vector<std::string> args = {*bwrap};
  args.insert(args.end(), NamespaceArgs().begin(), NamespaceArgs().end());
  args.insert(args.end(), {"--tmpfs", "/tmp", "--remount-ro", "/tmp", "--", *bwrap, "--version"});
  base::ScopedContext timed(base::WithTimeout(base::Context::Background(), kProbeTimeout));
  base::Result<proc::RunResult> r =
      proc::Run(timed.ctx(), {.path = *bwrap, .args = args, .env = {"PATH=/usr/bin:/bin"}},
                {.stdout_cap = 4096, .stderr_cap = 4096});
  base::Status st = Ok();
  if (!r) {
    st = Fail(std::string(kUnavailable) + ": " + r.error().Message() + "; " +
              std::string(kInstallFix));
  } else if (!r->state.Success()) {
    std::string cause = r->err.data;
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    if (cause.empty()) cause = "bwrap: " + r->state.String();
    st = Fail(std::string(kUnavailable) + ": " + cause + "; " + std::string(kUsernsFix));
  }
  probed.emplace(*bwrap, st);
  return st;
}

base::Result<lib::proc::Command> Confine(lib::proc::Command cmd, Program program) {
  RETURN_IF_ERROR(Available());
  ASSIGN_OR_RETURN(std::string bwrap, proc::LookPath("bwrap"));
  if (cmd.path.empty()) return Fail("guard: no program to run");
  if (cmd.path.starts_with("/proc/self/fd/")) {
    return Fail("guard: a program named by its descriptor cannot be confined: " + cmd.path);
  }

  // The program as the start would take it, so that a missing one fails
  // as it would bare, and bwrap never searches PATH for a bare name.
  if (cmd.path.front() != '/') {
    std::string base = cmd.dir;
    if (base.empty()) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(proc::ErrnoError("getwd", errno));
      base = cwd;
    }
    cmd.path = base + "/" + cmd.path;
  }
  if (::access(cmd.path.c_str(), X_OK) != 0) {
    return Fail(proc::ErrnoError("fork/exec " + cmd.path, errno));
  }

  std::vector<Place> places = Places(cmd.dir);
  std::ranges::sort(places, {}, &Place::path);

  std::vector<std::string> args = {bwrap};
  args.insert(args.end(), NamespaceArgs().begin(), NamespaceArgs().end());
  std::vector<std::string> own;  // where a missing place gets a stand-in
  for (const std::string& o : {base::Getenv("HOME"), cmd.dir}) {
    if (!o.empty() && o != "/") own.push_back(Resolved(o));
  }
  std::vector<std::string> hidden;
  std::vector<std::string> read_only;  // bound, in order, parents first
  for (const Place& p : places) {
    if (p.path.empty() || p.path.front() != '/' || p.path == "/") continue;
    if (std::ranges::any_of(hidden, [&](const std::string& h) { return Within(p.path, h); })) {
      continue;  // out of sight already
    }
    struct stat st;
    bool is_dir = p.is_dir;
    if (::stat(p.path.c_str(), &st) == 0) {
      is_dir = S_ISDIR(st.st_mode);
    } else {
      // Stand-ins are made only where the user's own files are: a system
      // path (the device policy's folder, /etc) is not made for a guess.
      if (!std::ranges::any_of(own, [&](const std::string& o) { return Within(p.path, o); })) {
        continue;
      }
      // A missing file of the gateway's own is left for the gateway to
      // make: an empty one would read as a broken key or settings.
      if (p.kind == Kind::kGatewayState && !is_dir) continue;
      // A launch writes its own files; a stand-in would be taken for one.
      if (p.kind == Kind::kLaunch) continue;
      ASSIGN_OR_RETURN(Made made, MakePlaceholder(p.path, is_dir), "guard: stand in for " + p.path);
      if (made == Made::kCannot) continue;
    }
    if (p.kind == Kind::kGatewayState) {
      hidden.push_back(p.path);
      if (is_dir) {
        args.insert(args.end(), {"--tmpfs", p.path, "--remount-ro", p.path});
      } else {
        // A device bound without device access: opening it fails.
        args.insert(args.end(), {"--ro-bind", "/dev/null", p.path});
      }
    } else {
      // Another launch may end, and take its folder, between the listing
      // and the bind: a folder that is gone governs nothing.
      args.insert(args.end(),
                  {p.kind == Kind::kLaunch ? "--ro-bind-try" : "--ro-bind", p.path, p.path});
      read_only.push_back(p.path);
    }
  }

  // aws takes its aliases from HOME's .aws/cli/alias whatever its variables
  // say, and a "!" alias runs a shell: that folder is an empty one inside,
  // so no alias of the user's expands, however the file would read. The
  // caches below it are bound back in.
  if (program == Program::kAws || program == Program::kKubePlugin) {
    const std::string home = EnvOf(cmd.env, "HOME");
    const std::string cli = home.empty() ? "" : Resolved(home + "/.aws/cli");
    struct stat st;
    bool kept = !cli.empty() && std::ranges::any_of(places, [&](const Place& p) {
      return p.kind == Kind::kProgramConfig && Within(cli, p.path);
    });
    if (kept && ::stat(cli.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      args.insert(args.end(), {"--tmpfs", cli});
      for (const std::string& wanted : Caches(program, cmd.env)) {
        const std::string cache = Resolved(wanted);
        if (cache != cli && Within(cache, cli)) args.insert(args.end(), {"--dir", cache});
      }
      args.insert(args.end(), {"--remount-ro", cli});
    }
  }

  // A cache stays writable only at or below a program's configuration and
  // never where the gateway's state or a launch's files are; the places
  // inside it are bound read-only again over it.
  for (const std::string& wanted : Caches(program, cmd.env)) {
    const std::string cache = Resolved(wanted);
    bool covered = std::ranges::any_of(places, [&](const Place& p) {
      return p.kind == Kind::kProgramConfig && Within(cache, p.path);
    });
    bool forbidden = std::ranges::any_of(places, [&](const Place& p) {
      return p.kind != Kind::kProgramConfig && (Within(cache, p.path) || Within(p.path, cache));
    });
    if (!covered || forbidden) continue;
    // ssh's known hosts are the user's: bound writable where they exist,
    // never made.
    if (cache.ends_with("/known_hosts")) {
      struct stat st;
      if (::lstat(cache.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    } else {
      ASSIGN_OR_RETURN(Made made, MakePlaceholder(cache, true), "guard: make " + cache);
      if (made == Made::kCannot) continue;
    }
    args.insert(args.end(), {"--bind", cache, cache});
    for (const std::string& inner : read_only) {
      if (inner != cache && Within(inner, cache)) {
        args.insert(args.end(), {"--ro-bind", inner, inner});
      }
    }
  }

  if (!cmd.dir.empty()) args.insert(args.end(), {"--chdir", cmd.dir});
  const std::string argv0 = cmd.args.empty() ? cmd.path : cmd.args.front();
  args.insert(args.end(), {"--argv0", argv0, "--", cmd.path});
  if (!cmd.args.empty()) args.insert(args.end(), cmd.args.begin() + 1, cmd.args.end());

  cmd.path = std::move(bwrap);
  cmd.args = std::move(args);
  return cmd;
}

std::function<base::Result<lib::proc::Command>(lib::proc::Command)> Wrapper(Program program) {
  return [program](lib::proc::Command cmd) { return Confine(std::move(cmd), program); };
}

}  // namespace kestrova::agentguard

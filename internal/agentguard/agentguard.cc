#include "internal/agentguard/agentguard.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <deque>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/appdirs/appdirs.h"
#include "internal/config/config.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/platform/home_path.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"

namespace kestrova::agentguard {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

#ifdef KESTROVA_TEST_SEAMS
std::atomic<bool> g_judge_misses{false};

bool judgeMisses() {
  return g_judge_misses.load() || base::Getenv("KESTROVA_TEST_JUDGE_MISSES") == "1";
}
#else
constexpr bool judgeMisses() { return false; }
#endif

std::string join(const std::vector<std::string>& elems) {
  std::string out;
  for (const std::string& e : elems) out += "/" + e;
  return out.empty() ? "/" : out;
}

std::string clean(const std::string& p) { return lib::proc::CleanPath(p); }

std::string workingFolder() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// `p` made absolute against `base` (itself absolute or ""), cleaned; "" when
// neither gives an absolute path.
std::string absoluteAgainst(const std::string& p, const std::string& base) {
  if (p.starts_with("/")) return clean(p);
  if (!base.starts_with("/")) return "";
  return clean(base + "/" + p);
}

// The folder a relative path is taken against for a program started in
// `workdir`.
std::string startFolder(const std::string& workdir) {
  std::string cwd = workingFolder();
  if (workdir.empty()) return cwd;
  return absoluteAgainst(lib::platform::ExpandHome(workdir), cwd);
}

// The first element of `path` below `folder` ("" for the folder itself).
std::string firstBelow(const std::string& path, const std::string& folder) {
  if (path == folder) return "";
  std::string rest = path.substr(folder == "/" ? 1 : folder.size() + 1);
  return rest.substr(0, rest.find('/'));
}

bool listed(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    size_t blank = names.find(' ');
    if (names.substr(0, blank) == name) return true;
    if (blank == std::string_view::npos) break;
    names.remove_prefix(blank + 1);
  }
  return false;
}

// Every place a variable's value names, each entry (split at `sep`, none
// when '\0') in every form a program may read it in: a relative entry
// against the folder the program starts in and against this process's own
// (the gateway's clients read it there), an entry beginning with "~" both
// expanded (the shell's and Python's reading) and as the relative path a
// program that does not expand it opens.
std::vector<std::string> variablePaths(const char* name, const std::vector<std::string>& bases,
                                       char sep = '\0') {
  std::vector<std::string> out;
  std::string v = base::Getenv(name);
  size_t i = 0;
  while (i < v.size()) {
    size_t j = sep == '\0' ? std::string::npos : v.find(sep, i);
    if (j == std::string::npos) j = v.size();
    std::string entry = v.substr(i, j - i);
    i = j + 1;
    if (entry.empty()) continue;
    std::vector<std::string> forms = {entry};
    if (entry.starts_with("~")) forms.push_back(lib::platform::ExpandHome(entry));
    for (const std::string& f : forms) {
      if (f.starts_with("/")) {
        out.push_back(clean(f));
        continue;
      }
      for (const std::string& b : bases) {
        if (std::string a = absoluteAgainst(f, b); !a.empty()) out.push_back(a);
      }
    }
  }
  return out;
}

std::string home(const std::string& rel) {
  auto h = lib::platform::Home();
  if (!h || h->empty() || !h->starts_with("/")) return "";
  return clean(*h + "/" + rel);
}

struct Rule {
  std::string path;  // absolute, clean, links resolved
  Kind kind;
  std::string owner;
  // Whether `path` is a folder where it does not exist yet, as its program
  // would make it.
  bool folder = true;
  // What of `path` governs: "" all of it; else the names below it that
  // do, separated by blanks (a launch's runtime folder).
  std::string_view governing;
};

constexpr bool kFolder = true;
constexpr bool kFile = false;

constexpr char kGatewayOwner[] = "the gateway's own state";
constexpr char kLaunchOwner[] = "a launched agent";
constexpr char kPythonOwner[] = "Python";

void add(std::vector<Rule>& rules, const std::string& path, Kind kind, const std::string& owner,
         bool folder, std::string_view governing = "") {
  if (!path.starts_with("/")) return;
  std::string r = ResolveLinks(clean(path));
  for (const Rule& have : rules) {
    if (have.path == r && have.kind == kind && have.owner == owner) return;
  }
  rules.push_back({.path = std::move(r),
                   .kind = kind,
                   .owner = owner,
                   .folder = folder,
                   .governing = governing});
}

const LaunchFolder* familyOf(std::string_view name) {
  for (const LaunchFolder& f : kLaunchFolders) {
    if (name.starts_with(f.prefix) && name.size() > std::string_view(f.prefix).size()) return &f;
  }
  return nullptr;
}

void gatewayRules(std::vector<Rule>& rules) {
  const std::string cwd = workingFolder();
  add(rules, absoluteAgainst(config::DefaultConfigDir(), cwd), Kind::kGatewayState, kGatewayOwner,
      kFolder);
  // The master key seals every credential the gateway keeps; it is read
  // by this process, so a relative name is taken against its own folder.
  if (std::string key = base::Getenv("KESTROVA_MASTER_KEY_FILE"); !key.empty()) {
    add(rules, absoluteAgainst(lib::platform::ExpandHome(key), cwd), Kind::kGatewayState,
        kGatewayOwner, kFile);
  }
  if (auto data = appdirs::Data(); data)
    add(rules, *data, Kind::kGatewayState, kGatewayOwner, kFolder);
  if (auto run = appdirs::Runtime(); run)
    add(rules, *run, Kind::kGatewayState, kGatewayOwner, kFolder);
  if (auto cache = lib::platform::UserCacheDir(); cache) {
    add(rules, *cache + "/kestrova", Kind::kGatewayState, kGatewayOwner, kFolder);
  }
  for (std::string_view rel :
       {lib::platform::kHomeAppSupportKestrova, lib::platform::kHomeLogsKestrova}) {
    if (auto p = lib::platform::UnderHome(rel); p)
      add(rules, *p, Kind::kGatewayState, kGatewayOwner, kFolder);
  }
  // The organisation's device policy.
  add(rules, lib::platform::ManagedPreferencesDir(), Kind::kGatewayState, kGatewayOwner, kFolder);
}

void programRules(std::vector<Rule>& rules, const std::vector<std::string>& bases) {
  auto each = [&](const char* owner, bool folder, const std::vector<std::string>& paths) {
    for (const std::string& p : paths) add(rules, p, Kind::kProgramConfig, owner, folder);
  };
  auto vars = [&](const char* name, char sep = '\0') { return variablePaths(name, bases, sep); };
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // core.sshCommand, core.fsmonitor, filters, aliases, credential helpers.
  std::vector<std::string> git = {"/etc/gitconfig", home(".gitconfig")};
  for (const char* name : {"GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL"}) git = with(git, vars(name));
  each("git", kFile, git);
  std::vector<std::string> git_dirs = {home(".config/git")};
  for (const std::string& x : vars("XDG_CONFIG_HOME")) git_dirs.push_back(x + "/git");
  each("git", kFolder, git_dirs);
  // ProxyCommand, LocalCommand, Match exec; and the keys.
  each("ssh", kFolder, {home(".ssh"), "/etc/ssh/ssh_config.d"});
  each("ssh", kFile, {"/etc/ssh/ssh_config"});
  // Aliases (a "!" one runs a shell) and credential_process, in the config
  // and the credentials file alike.
  each("the aws CLI", kFolder, {home(".aws")});
  each("the aws CLI", kFile, with(vars("AWS_CONFIG_FILE"), vars("AWS_SHARED_CREDENTIALS_FILE")));
  // A user's exec plugin runs at every connection.
  each("kubectl and the Kubernetes tools", kFolder, {home(".kube")});
  each("kubectl and the Kubernetes tools", kFile, vars("KUBECONFIG", ':'));
  // credsStore, credHelpers and the cli-plugins folder name programs.
  each("docker", kFolder, with({home(".docker")}, vars("DOCKER_CONFIG")));
  each("terraform", kFile, with({home(".terraformrc")}, vars("TF_CLI_CONFIG_FILE")));
  each("terraform", kFolder, {home(".terraform.d")});
  each("gcloud", kFolder, with({home(".config/gcloud")}, vars("CLOUDSDK_CONFIG")));
}

// The user bases of Python, whose lib/python3.*/site-packages every Python
// program (the aws CLI, gcloud) loads at start: a .pth there runs code, and
// so do the customize modules found there.
std::vector<std::string> pythonBases(const std::vector<std::string>& bases) {
  std::vector<std::string> out;
  auto keep = [&](const std::string& p) {
    if (!p.starts_with("/")) return;
    std::string r = ResolveLinks(p);
    for (const std::string& have : out) {
      if (have == r) return;
    }
    out.push_back(std::move(r));
  };
  keep(home(".local"));
  for (const std::string& p : variablePaths("PYTHONUSERBASE", bases)) keep(p);
  return out;
}

bool isPythonLib(std::string_view name) { return name.starts_with("python3."); }

// The user site of `base` that `resolved` lies in, or with `holds` holds
// (for any version, present or not), or "".
std::string pythonSite(const std::string& base, const std::string& resolved, bool holds) {
  std::string lib = (base == "/" ? "" : base) + "/lib";
  if (holds && IsUnder(lib, resolved)) return lib + "/python3.*/site-packages";
  if (!IsUnder(resolved, lib) || resolved == lib) return "";
  std::string version = firstBelow(resolved, lib);
  if (!isPythonLib(version)) return "";
  std::string site = lib + "/" + version + "/site-packages";
  if (IsUnder(resolved, site) || (holds && IsUnder(site, resolved))) return site;
  return "";
}

struct Table {
  std::vector<Rule> rules;  // the gateway's state first, then programs'
  std::vector<std::string> temps;
  std::vector<std::string> python;
};

// The bases a relative entry of a variable is taken against.
std::vector<std::string> basesFor(const std::string& workdir) {
  std::vector<std::string> bases;
  if (std::string s = startFolder(workdir); !s.empty()) bases.push_back(s);
  if (std::string cwd = workingFolder(); !cwd.empty() && (bases.empty() || bases[0] != cwd)) {
    bases.push_back(cwd);
  }
  return bases;
}

Table table(const std::string& workdir) {
  Table t;
  const std::vector<std::string> bases = basesFor(workdir);
  gatewayRules(t.rules);
  // The folders this gateway's own launch named, wherever they lie: a
  // session folder the launch made is governed as its kind is, any other
  // as a whole.
  if (std::string s = base::Getenv("KESTROVA_SESSION_DIR"); !s.empty()) {
    std::string abs = absoluteAgainst(lib::platform::ExpandHome(s), workingFolder());
    if (!abs.empty()) {
      const LaunchFolder* f = familyOf(abs.substr(abs.rfind('/') + 1));
      add(t.rules, abs, Kind::kLaunch, kLaunchOwner, kFolder, f != nullptr ? f->governing : "");
    }
  }
  if (auto desktop = lib::platform::UnderHome(lib::platform::kHomeClaudeDesktop3pData); desktop) {
    add(t.rules, *desktop, Kind::kLaunch, kLaunchOwner, kFolder);
  }
  programRules(t.rules, bases);
  for (const std::string& temp : TemporaryFolders()) {
    std::string abs = absoluteAgainst(lib::platform::ExpandHome(temp), workingFolder());
    if (!abs.empty()) t.temps.push_back(ResolveLinks(abs));
  }
  t.python = pythonBases(bases);
  return t;
}

// What in the launch folder `folder` governs the agent, as `governing`
// names it: the entry `resolved` lies in or, with `holds`, holds; "".
std::string governingIn(const std::string& folder, std::string_view governing,
                        const std::string& resolved, bool holds) {
  if (holds && IsUnder(folder, resolved)) return folder;
  if (!IsUnder(resolved, folder)) return "";
  if (governing.empty()) return folder;
  std::string name = firstBelow(resolved, folder);
  if (name.empty() || !listed(governing, name)) return "";
  return folder + "/" + name;
}

// The launch file or folder `resolved` is (or lies in, or with `holds`
// holds) in a temporary folder, or "".
std::string launchInTemps(const Table& t, const std::string& resolved, bool holds) {
  for (const std::string& temp : t.temps) {
    if (holds && IsUnder(temp, resolved)) return temp;
    if (!IsUnder(resolved, temp) || resolved == temp) continue;
    std::string name = firstBelow(resolved, temp);
    if (const LaunchFolder* f = familyOf(name)) {
      std::string folder = (temp == "/" ? "" : temp) + "/" + name;
      if (std::string g = governingIn(folder, f->governing, resolved, holds); !g.empty()) return g;
    }
  }
  return "";
}

base::Status refuse(const Ask& ask, const Rule& r, const std::string& place, bool inside) {
  std::string shown = base::Quote(ask.shown.empty() ? ask.path : ask.shown);
  switch (r.kind) {
    case Kind::kGatewayState:
      return base::Fail(fmt::format("path {} {} {} ({}); no tool reads or changes it", shown,
                                    inside ? "is inside" : "holds", kGatewayOwner, place));
    case Kind::kLaunch:
      return base::Fail(
          fmt::format("path {} {} {}, which governs a launched agent; no tool changes it", shown,
                      inside ? "is inside" : "holds", place));
    case Kind::kProgramConfig: break;
  }
  return base::Fail(
      fmt::format("path {} {} the configuration of {} ({}), which names programs it runs; "
                  "no tool changes it",
                  shown, inside ? "is" : "holds", r.owner, place));
}

// The refusal of the first place that `resolved` lies in (or with `holds`
// holds) among those of `kinds`.
base::Status judge(const Ask& ask, const Table& t, const std::string& resolved, bool change) {
  const bool holds = ask.holds;
  for (const Rule& r : t.rules) {
    if (r.kind != Kind::kGatewayState && !change) continue;
    if (r.kind == Kind::kLaunch) {
      if (std::string g = governingIn(r.path, r.governing, resolved, holds); !g.empty()) {
        return refuse(ask, r, g, IsUnder(resolved, g));
      }
      continue;
    }
    if (IsUnder(resolved, r.path) || (holds && IsUnder(r.path, resolved))) {
      return refuse(ask, r, r.path, IsUnder(resolved, r.path));
    }
  }
  if (!change) return base::Ok();
  if (std::string g = launchInTemps(t, resolved, holds); !g.empty()) {
    Rule launch{.path = g, .kind = Kind::kLaunch, .owner = kLaunchOwner};
    return refuse(ask, launch, g, IsUnder(resolved, g));
  }
  for (const std::string& b : t.python) {
    if (std::string site = pythonSite(b, resolved, holds); !site.empty()) {
      Rule py{.path = site, .kind = Kind::kProgramConfig, .owner = kPythonOwner};
      return refuse(ask, py, site, IsUnder(resolved, site));
    }
  }
  return base::Ok();
}

base::Status answer(const Ask& a, bool change) {
  if (judgeMisses()) return base::Ok();
  std::string resolved = Resolve(a.path, a.workdir);
  if (resolved.empty()) {
    return base::Fail(fmt::format("path {} cannot be made absolute: the working folder is unknown",
                                  base::Quote(a.shown.empty() ? a.path : a.shown)));
  }
  return judge(a, table(a.workdir), resolved, change);
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `p` itself is a link. A launch makes its folder and what governs
// in it as they are; a link named like one is anybody's (the temporary
// folder is everyone's), and the kernel cannot bind over a link.
bool isLink(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether `p` is a folder as it stands, or, where nothing is there yet,
// as `folder` says its program would make it.
bool folderAt(const std::string& p, bool folder) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  return folder;
}

// The names in `dir`, none when it cannot be read.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace

#ifdef KESTROVA_TEST_SEAMS
void SetJudgeMissesForTesting(bool miss) { g_judge_misses.store(miss); }
#endif

bool IsUnder(const std::string& path, const std::string& root) {
  if (root == "/") return path.starts_with("/");
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

std::string ResolveLinks(const std::string& abs) {
  std::vector<std::string> done;
  std::deque<std::string> todo = lib::proc::PathElements(abs);
  int links = 0;
  auto rest = [&](std::string first) {
    std::string out = join(done);
    out += "/" + first;
    for (const std::string& e : todo) out += "/" + e;
    return clean(out);
  };
  while (!todo.empty()) {
    std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    std::string here = join(done);
    here += (here == "/" ? "" : "/") + elem;
    struct stat st;
    if (::lstat(here.c_str(), &st) != 0) return rest(elem);
    if (!S_ISLNK(st.st_mode)) {
      done.push_back(std::move(elem));
      continue;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(here.c_str(), buf, sizeof buf);
    if (++links > kMaxLinks || n <= 0 || n == ssize_t(sizeof buf)) return rest(elem);
    std::string target(buf, size_t(n));
    if (target.starts_with("/")) done.clear();
    std::deque<std::string> more = lib::proc::PathElements(target);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  return join(done);
}

std::string Resolve(const std::string& path, const std::string& workdir) {
  std::string abs = absoluteAgainst(lib::platform::ExpandHome(path), startFolder(workdir));
  return abs.empty() ? "" : ResolveLinks(abs);
}

std::vector<std::string> TemporaryFolders() {
  // Where std::filesystem's temp_directory_path puts a launch's folder: the
  // first of these variables set, else /tmp.
  std::vector<std::string> temps = {"/tmp"};
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (std::string t = base::Getenv(name); !t.empty() && t != "/tmp") temps.push_back(t);
  }
  return temps;
}

base::Status MayRead(const Ask& a) { return answer(a, false); }

base::Status MayChange(const Ask& a) { return answer(a, true); }

std::vector<Place> GatewayState() {
  std::vector<Rule> rules;
  gatewayRules(rules);
  std::vector<Place> out;
  for (Rule& r : rules) {
    bool dir = folderAt(r.path, r.folder);
    out.push_back({.path = std::move(r.path), .kind = r.kind, .owner = r.owner, .is_dir = dir});
  }
  return out;
}

std::vector<Place> Places(const std::string& workdir) {
  const Table t = table(workdir);
  std::vector<Place> out;
  auto put = [&](std::string path, Kind kind, std::string owner, bool folder) {
    for (const Place& have : out) {
      if (have.path == path && have.kind == kind) return;
    }
    bool dir = folderAt(path, folder);
    out.push_back(
        {.path = std::move(path), .kind = kind, .owner = std::move(owner), .is_dir = dir});
  };
  auto launch = [&](const std::string& folder, std::string_view governing) {
    if (governing.empty()) {
      put(folder, Kind::kLaunch, kLaunchOwner, kFolder);
      return;
    }
    while (!governing.empty()) {
      size_t blank = governing.find(' ');
      // A missing member is never made (the launch writes its own), so its
      // shape does not matter.
      std::string member = folder + "/" + std::string(governing.substr(0, blank));
      if (!isLink(member)) put(std::move(member), Kind::kLaunch, kLaunchOwner, kFile);
      if (blank == std::string_view::npos) break;
      governing.remove_prefix(blank + 1);
    }
  };
  for (const Rule& r : t.rules) {
    if (r.kind == Kind::kLaunch) {
      launch(r.path, r.governing);
    } else {
      put(r.path, r.kind, r.owner, r.folder);
    }
  }
  for (const std::string& temp : t.temps) {
    for (const std::string& n : names(temp)) {
      const LaunchFolder* f = familyOf(n);
      std::string folder = (temp == "/" ? "" : temp) + "/" + n;
      if (f != nullptr && !isLink(folder) && isDir(folder)) launch(folder, f->governing);
    }
  }
  // Every version a user site exists for, and those the system's Python
  // would make one for.
  std::vector<std::string> versions;
  auto version = [&](const std::string& n) {
    if (!isPythonLib(n)) return;
    for (const std::string& v : versions) {
      if (v == n) return;
    }
    versions.push_back(n);
  };
  for (const char* lib : {"/usr/lib", "/usr/local/lib"}) {
    for (const std::string& n : names(lib)) version(n);
  }
  for (const std::string& b : t.python) {
    for (const std::string& n : names(b + "/lib")) version(n);
  }
  for (const std::string& b : t.python) {
    for (const std::string& v : versions) {
      put((b == "/" ? "" : b) + "/lib/" + v + "/site-packages", Kind::kProgramConfig, kPythonOwner,
          kFolder);
    }
  }
  return out;
}

}  // namespace kestrova::agentguard

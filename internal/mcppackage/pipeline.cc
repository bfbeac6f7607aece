/*
 * Packages one MCP server in a fixed order: settle and check the options, make a private build
 * folder, let the registered builder produce the executables, smoke-test one per platform, then
 * copy them out. Run moves its options into a Builder, and build reads the name, options and
 * rewrites back from it, so that object is the state the steps share. Outside tools run with a
 * filtered environment; their output goes to a log file, to a bounded tail for error texts and,
 * for standard output, to the returned string. The output folder is created after the last smoke
 * test passes, so an earlier failure does not create it.
 */
#include "internal/mcppackage/pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "fmt/format.h"
#include "internal/fsutil/fsutil.h"
#include "internal/mcppackage/npm_build.h"
#include "internal/mcppackage/pypi_build.h"
#include "internal/mcppackage/tail_buffer.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/proc/fd.h"
#include "lib/proc/run.h"
#include "re2/re2.h"

namespace kestrova::mcppackage {

using base::Error;
using base::Fail;
using base::Quote;
using base::Status;
using lib::proc::ErrnoError;
using lib::proc::UniqueFd;

namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0750;
constexpr size_t kToolTail = 6144;
// Builders parse a tool's standard output; more than this is no answer of
// the kind they read.
constexpr size_t kMaxToolStdout = 64u << 20;
constexpr auto kDefaultSmokeTimeout = std::chrono::seconds(90);

// Matching is case-sensitive, which is why the proxy names are listed in both spellings. The
// transparent comparator lets a string_view be looked up without building a string.
bool inAllowList(std::string_view name) {
  static const std::set<std::string, std::less<>> kNames = {"PATH",
                                                            "HOME",
                                                            "USER",
                                                            "LOGNAME",
                                                            "SHELL",
                                                            "TMPDIR",
                                                            "TZ",
                                                            "LANG",
                                                            "TERM",
                                                            "HTTP_PROXY",
                                                            "HTTPS_PROXY",
                                                            "NO_PROXY",
                                                            "ALL_PROXY",
                                                            "http_proxy",
                                                            "https_proxy",
                                                            "no_proxy",
                                                            "all_proxy",
                                                            "SSL_CERT_FILE",
                                                            "SSL_CERT_DIR",
                                                            "NODE_EXTRA_CA_CERTS",
                                                            "NPM_CONFIG_REGISTRY",
                                                            "BUN_CONFIG_REGISTRY",
                                                            "UV_INDEX_URL",
                                                            "UV_DEFAULT_INDEX"};
  return kNames.contains(name) || name.starts_with("LC_");
}

// Variables that would point uv or PyInstaller at another Python.
bool pointsAtPython(std::string_view name) {
  // The prefix tests cover whole families: PYTHON catches PYTHONPATH and PYTHONHOME alike.
  return name.starts_with("PYTHON") || name.starts_with("CONDA") || name.starts_with("UV_PYTHON") ||
         name == "VIRTUAL_ENV" || name == "UV_PROJECT_ENVIRONMENT" || name == "UV_CONFIG_FILE" ||
         name == "UV_SYSTEM_PYTHON";
}

// write may take only part of the data, so the loop drops what was accepted and goes on with the
// rest. A signal before any byte was written is retried. Empty data succeeds without a call.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::string toolchainText(Ecosystem e, const std::string& python) {
  if (e == Ecosystem::kNPM) return fmt::format("bun {}", kBunVersion);
  return fmt::format("PyInstaller {}, CPython {}, uv {}", kPyInstallerVersion, python, kUVVersion);
}

Status checkOptions(const Options& o) {
  // Accepts 3.9 and 3.12; refuses 3, 3.12.1 and 3.123. The patterns are compiled once and never
  // destroyed, so no exit-time destructor runs for them.
  static const RE2* python = new RE2(R"(^3\.[0-9]{1,2}$)");
  static const RE2* env_key = new RE2(R"(^[A-Z_][A-Z0-9_]*$)");
  if (!RE2::FullMatch(o.PythonVersion, *python)) {
    return Fail(fmt::format("--python {} must be a CPython minor version such as 3.12",
                            Quote(o.PythonVersion)));
  }
  // An empty name is legal here because the builder may still choose one; build checks the final
  // name after the builder returns.
  if (!o.Name.empty()) RETURN_IF_ERROR(ValidateExecutableName(o.Name));
  for (const auto& [k, v] : o.Env) {
    // The smoke test is announced as running with only PATH and an empty HOME, so callers may not
    // supply either.
    if (!RE2::FullMatch(k, *env_key) || k == "PATH" || k == "HOME") {
      return Fail(
          fmt::format("--env {}: must be an upper-case variable name other than PATH and HOME", k));
    }
  }
  // This is the last check, so getting this message means that the version, name and variables
  // were accepted.
  if (o.Platforms.empty()) return Fail("no platforms to build");
  return base::Ok();
}

base::Result<Result> build(const base::Context& ctx, Builder& b) {
  const Options& o = b.opts();
  // The table is held by value, so the iterator below points into this local copy for as long as
  // the builder runs.
  BuilderTable table = Builders().Get();
  auto it = table.find(o.Source.Ecosystem);
  if (it == table.end()) {
    return Fail(
        fmt::format("no builder for {} packages in this build", EcosystemName(o.Source.Ecosystem)));
  }
  ASSIGN_OR_RETURN(auto exes, it->second(ctx, b));
  // The builder may have set the name, and it becomes a path component of the destination below,
  // so it is judged before anything uses it.
  RETURN_IF_ERROR(CheckChosenName(b.name));
  Result r{.Name = b.name,
           .Toolchain = toolchainText(o.Source.Ecosystem, o.PythonVersion),
           .Rewrites = b.rewrites};
  const std::string first = o.Platforms.front().Key();
  for (const Platform& p : o.Platforms) {
    const std::string key = p.Key();
    b.Logf(fmt::format(
        "Smoke-testing {}: initialize and tools/list with only PATH and an empty HOME", key));
    auto exe = exes.find(key);
    if (exe == exes.end()) return Fail(fmt::format("{}: the builder made no executable", key));
    // The key given as the last argument is put before the error text, as in "darwin/arm64: ...",
    // so a failure says which platform it belongs to.
    ASSIGN_OR_RETURN(SmokeOutcome got, SmokeTest(ctx, exe->second, o.Args, o.Env, o.SmokeTimeout),
                     key);
    ASSIGN_OR_RETURN(std::vector<Tool> tools, ConvertTools(got.tools), key);
    if (tools.empty()) return Fail(fmt::format("{}: the server listed no tools", key));
    b.Logf(
        fmt::format("  {} answered as {} with {} tools", key, got.server.String(), tools.size()));
    // The first platform's list is the reference for the others. The count was logged above
    // because the move here empties the local list.
    if (key == first) {
      r.Tools = std::move(tools);
      r.Server = got.server;
    } else {
      RETURN_IF_ERROR(SameTools(r.Tools, tools),
                      fmt::format("{} and {} list different tools", first, key));
    }
  }
  // Copying starts in a second loop, once every platform has passed, so a mismatch on the last
  // platform leaves no output from the first.
  RETURN_IF_ERROR(fsutil::MkdirAll(o.OutDir, kDirMode));
  for (const Platform& p : o.Platforms) {
    std::string dest = (fs::path(o.OutDir) / p.Dir() / r.Name).string();
    // The loop above returned early for a platform without an entry, so this subscript finds an
    // existing path and never inserts an empty one.
    ASSIGN_OR_RETURN(int64_t size, CopyExecutable(exes[p.Key()], dest));
    r.Binaries.push_back(Binary{.Platform = p, .Path = dest, .Size = size});
  }
  r.ToolsFile = (fs::path(o.OutDir) / "tools.json").string();
  ASSIGN_OR_RETURN(std::string text, EncodeTools(r.Tools, true));
  // Written after the last copy, so a copy that fails leaves no tools file beside an incomplete
  // set of executables.
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(r.ToolsFile, text, 0644));
  return r;
}

}  // namespace

// The class declares name before opts_, so the name is copied before the options are moved from.
// The body must read opts_, since opts has been emptied by then.
Builder::Builder(Options opts, std::string dir)
    : name(opts.Name), opts_(std::move(opts)), dir_(std::move(dir)) {
  tc_.cache_dir = opts_.CacheDir;
  // The callback holds this object's address, so the builder must stay where it was constructed.
  tc_.logf = [this](std::string_view line) { Logf(line); };
}

void Builder::Logf(std::string_view line) const {
  if (opts_.Log) opts_.Log(std::string(line) + "\n");
}

base::Result<std::string> Builder::RunTool(const base::Context& ctx, std::string_view log_name,
                                           const std::string& workdir, const std::string& program,
                                           const std::vector<std::string>& extra_env,
                                           const std::vector<std::string>& args) {
  const std::string logs = (fs::path(dir_) / "logs").string();
  RETURN_IF_ERROR(fsutil::MkdirAll(logs, kDirMode));
  const std::string log_path = logs + "/" + std::string(log_name) + ".log";
  // An existing log of the same name is truncated, so calls whose logs should both survive need
  // different log names, for example one per platform.
  UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (!log) return Fail(ErrnoError("open " + log_path, errno));
  RETURN_IF_ERROR(writeAll(log.Get(), fmt::format("$ {} {}\n", program, join(args)), log_path));

  lib::proc::Command cmd{.path = program, .dir = workdir};
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // An extra entry replaces an inherited one of the same name: a child's
  // getenv would find the first of two.
  std::set<std::string, std::less<>> extra_names;
  // Names are compared up to the equals sign: an extra LC_ALL=POSIX drops an inherited LC_ALL=C,
  // and the extra entries are appended after the loop.
  for (const std::string& e : extra_env) extra_names.insert(e.substr(0, e.find('=')));
  for (std::string& e : BuildEnv()) {
    if (!extra_names.contains(std::string_view(e).substr(0, e.find('=')))) {
      cmd.env.push_back(std::move(e));
    }
  }
  cmd.env.insert(cmd.env.end(), extra_env.begin(), extra_env.end());

  TailBuffer tail(kToolTail);
  std::string out;
  bool out_overflow = false;
  std::optional<Error> log_err;
  // Both streams come through here, so the log and the tail hold them interleaved in order of
  // arrival. After a failed log write the first error is kept and further log writes are skipped,
  // but the tail and the verbose output go on.
  auto tee = [&](std::string_view chunk) {
    if (chunk.empty()) return;
    if (!log_err) {
      if (auto w = writeAll(log.Get(), chunk, log_path); !w) log_err = w.error();
    }
    tail.Write(chunk);
    if (opts_.Verbose && opts_.Log) opts_.Log(chunk);
  };
  lib::proc::OutputHandlers handlers{.on_stdout =
                                         [&](std::string_view chunk) {
                                           // An overflowing chunk is left out of the result but
                                           // still logged. The tool is not stopped; the run is
                                           // reported as failed once it has ended.
                                           if (out.size() + chunk.size() > kMaxToolStdout) {
                                             out_overflow = true;
                                           } else {
                                             out.append(chunk);
                                           }
                                           tee(chunk);
                                         },
                                     .on_stderr = tee};
  auto ran = lib::proc::RunStreaming(ctx, cmd, handlers);
  // The order sets which cause is reported: failure to run, interruption, exit status, oversized
  // output, then a log error. A tool that exits with 3 after a log write failed is therefore
  // reported by its exit status.
  Status failed = base::Ok();
  if (!ran) {
    failed = Fail(ran.error());
  } else if (ran->interrupted) {
    failed = Fail(*ran->interrupted);
  } else if (auto st = ran->ExitStatus(); !st) {
    failed = st;
  } else if (out_overflow) {
    failed = Fail(fmt::format("standard output larger than {} bytes", kMaxToolStdout));
  } else if (log_err) {
    failed = Fail(*log_err);
  }
  log.Reset();
  if (!failed) {
    // The text shortens the command to the program's file name and its first arguments, since the
    // log's first line has the whole command. The original error stays attached as a cause.
    const Error& cause = failed.error();
    std::string text =
        fmt::format("{} {} failed: {}\n{}\n(full log: {})", fs::path(program).filename().string(),
                    FirstArgs(args), cause.Message(), IndentLines(tail.String()), log_path);
    return Fail(Error::WithCauses(text, {cause}));
  }
  return out;
}

base::Replaceable<BuilderTable>& Builders() {
  // Allocated once and never freed, so the reference stays valid until the process ends.
  static auto* table = new base::Replaceable<BuilderTable>(
      BuilderTable{{Ecosystem::kNPM, BuildNPM}, {Ecosystem::kPyPI, BuildPyPI}});
  return *table;
}

base::Result<Result> Run(const base::Context& ctx, Options opts) {
  // Defaults are filled in before the checks, because an empty Python version would fail the
  // pattern and later code calls Log without testing it.
  if (!opts.Log) opts.Log = [](std::string_view) {};
  if (opts.SmokeTimeout <= std::chrono::nanoseconds::zero())
    opts.SmokeTimeout = kDefaultSmokeTimeout;
  if (opts.PythonVersion.empty()) opts.PythonVersion = "3.12";
  RETURN_IF_ERROR(checkOptions(opts));
  // The host and output folder are checked before the build folder exists, so these refusals leave
  // nothing to clean up and name no kept folder.
  RETURN_IF_ERROR(CheckHost(opts.Platforms, RosettaInstalled));
  RETURN_IF_ERROR(CheckOutDir(opts.OutDir));
  if (opts.CacheDir.empty()) {
    ASSIGN_OR_RETURN(opts.CacheDir, DefaultCacheDir());
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Fail(ErrnoError("temporary directory", ec.value()));
  std::string dir = (tmp / "kestrova-local-mcp-package-XXXXXX").string();
  // mkdtemp replaces the six X characters in place and creates the folder for the owner alone, so
  // dir holds the real name afterwards.
  if (::mkdtemp(dir.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + dir, errno));
  // Resolves symbolic links, such as the one in front of macOS temporary folders, so that builders
  // and messages use the real path.
  std::string canonical = fs::canonical(dir, ec).string();
  if (ec) {
    fs::remove_all(dir, ec);
    return Fail(ErrnoError("canonical " + dir, ec.value()));
  }
  // The options now belong to the builder; opts must not be read below this line.
  Builder b(std::move(opts), canonical);
  auto r = build(ctx, b);
  if (!r) {
    return Fail(Error::WithCauses(
        fmt::format("{}\n(build directory kept at {})", r.error().Message(), canonical),
        {r.error()}));
  }
  // The error code form does not throw, and its outcome is ignored: a leftover folder does not
  // turn a finished package into a failure.
  fs::remove_all(canonical, ec);
  return r;
}

std::vector<std::string> BuildEnv() {
  std::vector<std::string> out;
  for (const std::string& entry : base::Environ()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (inAllowList(name) && !pointsAtPython(name)) out.push_back(entry);
  }
  return out;
}

std::string FirstArgs(const std::vector<std::string>& args) {
  // Three arguments are shown whole; a fourth is replaced by the dots.
  if (args.size() < 4) return join(args);
  return join({args[0], args[1], args[2]}) + " ...";
}

Status CheckChosenName(std::string_view name) {
  if (auto v = ValidateExecutableName(name); !v) {
    return Fail(Error::WithCauses(v.error().Message() + "; pass --name", {v.error()}));
  }
  return base::Ok();
}

Status CheckOutDir(const std::string& path) {
  if (path.empty()) return Fail("--out is required");
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    // A missing folder is fine, because build creates it later. Other errors, such as a path that
    // is a plain file, are refused before any work is done.
    if (errno == ENOENT) return base::Ok();
    return Fail(ErrnoError("open " + path, errno));
  }
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    // Names starting with a dot count as content; just the two entries that each folder has are
    // skipped.
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (empty) return base::Ok();
  return Fail(fmt::format(
      "--out {} already exists and is not empty; remove it or pick another directory", path));
}

base::Result<int64_t> CopyExecutable(const std::string& src, const std::string& dest) {
  const std::string dir = fs::path(dest).parent_path().string();
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, kDirMode));
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(ErrnoError("open " + src, errno));
  // The temporary file sits in the destination's own folder so that the rename stays on one file
  // system and replaces the name in one step. Nobody sees a half-written executable under the
  // final name.
  std::string tmp = dir + "/.tmp-XXXXXX";
  UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out) return Fail(ErrnoError("open " + tmp, errno));
  // Removes the temporary file on every return. After a successful rename that name is gone, so
  // the unlink has nothing to remove.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmp};
  int64_t total = 0;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read " + src, errno));
    if (n == 0) break;
    RETURN_IF_ERROR(writeAll(out.Get(), std::string_view(buf, static_cast<size_t>(n)), tmp));
    total += n;
  }
  // mkostemp creates the file readable and writable by its owner alone. fchmod sets the exact mode
  // and, unlike a creation mode, is not reduced by the umask.
  if (::fchmod(out.Get(), 0755) != 0) return Fail(ErrnoError("chmod " + tmp, errno));
  // Closed by hand, before the rename, so that a write error reported only at close still prevents
  // the file from getting its final name.
  if (::close(out.Release()) != 0) return Fail(ErrnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    return Fail(ErrnoError("rename " + tmp + " " + dest, errno));
  }
  return total;
}

}  // namespace kestrova::mcppackage

/*
 * Installs an npm package with bun and compiles its entry point into one executable per target
 * platform. BuildNPM drives the rest: it bundles once per pass to learn which source files are
 * reached, keeps their original text in a map and rewrites them on disk until a pass reaches
 * nothing new. Each platform then gets its own rewrite, made from those originals, right before
 * its compile. The platforms share one npm folder, so a rewrite and its compile must stay
 * together. A load that cannot be made static stops the build.
 */
#include "internal/mcppackage/npm_build.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/mcppackage/target.h"
#include "lib/base/quote.h"
#include "lib/platform/system.h"

namespace kestrova::mcppackage {

namespace fs = std::filesystem;
using base::Fail;
using base::Ok;
using base::Quote;
using base::Wrap;

namespace {

// Rewriting can make the bundle reach new files; this many passes settle
// any real package.
constexpr int kMaxReachPasses = 5;

constexpr std::array<std::string_view, 8> kSourceExtensions = {".js", ".cjs", ".mjs", ".jsx",
                                                               ".ts", ".cts", ".mts", ".tsx"};

// Only a dot after the last slash starts an extension: "lib.js/data" is no source file, while
// "a/b.d.ts" counts as ".ts".
bool IsSourceFile(std::string_view key) {
  size_t slash = key.rfind('/');
  size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return false;
  }
  return std::find(kSourceExtensions.begin(), kSourceExtensions.end(), key.substr(dot)) !=
         kSourceExtensions.end();
}

// Declares the requested package as the one dependency, under its own name, which is why BuildNPM
// can find it at node_modules/<name> after the install.
std::string GeneratedPackageJSON(const Source& s) {
  lib::json::OrderedValue deps = lib::json::OrderedValue::object();
  deps[s.Name] = s.Version;
  lib::json::OrderedValue doc = lib::json::OrderedValue::object();
  doc["dependencies"] = deps;
  doc["name"] = "kestrova-local-mcp-package";
  doc["private"] = true;
  return doc.dump(2);
}

// Replaces the file's content in place, so an existing file keeps its mode.
base::Status WriteInPlace(const std::string& path, std::string_view text) {
  // The mode given here counts only when the file is created. Truncation comes first, so a failure
  // later on leaves the file incomplete.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    // One write may take fewer bytes than asked, so `done` advances by what was accepted; an
    // interrupted call wrote nothing and is repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close.
  if (::close(fd) != 0) return Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
  return Ok();
}

std::string FindingLines(const std::vector<JSFinding>& findings) {
  std::vector<std::string> lines;
  for (const JSFinding& f : findings) {
    lines.push_back(fmt::format("  {}:{}: {}\n    {}", f.File, f.Line, f.Reason, f.Snippet));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

// "@scope/tool" gives "tool"; a name without a slash comes back whole.
std::string Unscoped(std::string_view package) {
  size_t slash = package.rfind('/');
  return std::string(slash == std::string_view::npos ? package : package.substr(slash + 1));
}

// Null, an empty string and an empty object all give an empty map, which NPMEntry reports as no
// bin. A plain string becomes one bin named after the unscoped package.
base::Result<std::map<std::string, std::string>> ParseNPMBin(const lib::json::Value& raw,
                                                             const std::string& package) {
  std::map<std::string, std::string> bins;
  if (raw.is_null()) return bins;
  if (raw.is_string()) {
    if (!raw.get<std::string>().empty()) bins[Unscoped(package)] = raw.get<std::string>();
    return bins;
  }
  if (raw.is_object()) {
    for (const auto& [name, path] : raw.items()) {
      // Stopping here leaves `bins` smaller than `raw`, so the size check below fails and the
      // error is returned.
      if (!path.is_string()) break;
      bins[name] = path.get<std::string>();
    }
    if (bins.size() == raw.size()) return bins;
  }
  return Fail(
      fmt::format("{}/package.json: bin must be a string or an object of strings", package));
}

// Picks the bin in a fixed order: the requested entry, else the sole bin, else the one named like
// the package. For "@scope/tool" with bins "tool" and "tool-admin" that is "tool"; with "a" and
// "b" the caller has to choose.
base::Result<NPMBin> NPMEntry(const std::string& npm_dir, const std::string& pkg_dir,
                              const std::string& package, const std::string& entry) {
  ASSIGN_OR_RETURN(std::string text, fsutil::ReadRegularFile(pkg_dir + "/package.json"));
  auto doc = lib::json::Parse(text);
  if (!doc) return Fail(Wrap(doc.error(), package + "/package.json"));
  // Must come before the lookup of "bin", since value() throws on anything but an object.
  if (!doc->is_object()) return Fail(package + "/package.json: not a JSON object");
  ASSIGN_OR_RETURN(auto bins, ParseNPMBin(doc->value("bin", lib::json::Value()), package));
  std::vector<std::string> names;
  for (const auto& [name, path] : bins) names.push_back(name);
  const std::string listed = fmt::format("{}", fmt::join(names, ", "));
  std::string chosen;
  if (!entry.empty()) {
    if (!bins.contains(entry)) {
      return Fail(fmt::format("--entry {} is not a bin of {}; it declares: {}", Quote(entry),
                              package, listed));
    }
    chosen = entry;
  } else if (bins.size() == 1) {
    chosen = bins.begin()->first;
  } else if (auto it = bins.find(Unscoped(package)); it != bins.end() && !it->second.empty()) {
    chosen = it->first;
  } else if (!bins.empty()) {
    return Fail(
        fmt::format("{} declares several bins; pick one with --entry: {}", package, listed));
  } else {
    return Fail(fmt::format(
        "{} declares no bin in its package.json, so there is no server entry point to compile",
        package));
  }
  // The path comes from the package's own JSON, so "../" or a link could lead out of the npm
  // folder; that is an error here. The result has its links resolved.
  auto path = ContainedPath(npm_dir, (fs::path(pkg_dir) / bins[chosen]).string());
  if (!path) return Fail(Wrap(path.error(), fmt::format("bin {}", Quote(chosen))));
  return NPMBin{.name = chosen, .path = *path};
}

base::Result<std::vector<std::string>> BunReachable(const base::Context& ctx, Builder& b,
                                                    const std::string& bun,
                                                    const std::string& npm_dir,
                                                    const std::string& entry) {
  const fs::path meta = fs::path(b.dir()) / "meta";
  std::error_code ec;
  // Without this, a metafile left by the previous pass could be read as the result of this one.
  fs::remove_all(meta, ec);
  if (ec) return Fail(fmt::format("remove {}: {}", meta.string(), ec.message()));
  const std::string meta_file = (meta / "meta.json").string();
  RETURN_IF_ERROR(b.RunTool(ctx, "bun-metafile", npm_dir, bun, {},
                            {"build", "--target=bun", "--metafile=" + meta_file, "--outdir",
                             (meta / "out").string(), entry}));
  ASSIGN_OR_RETURN(std::string text, fsutil::ReadRegularFile(meta_file, 256 << 20));
  auto doc = lib::json::Parse(text);
  if (!doc) return Fail(Wrap(doc.error(), "read bun metafile"));
  if (!doc->is_object() || !doc->value("inputs", lib::json::Value()).is_object()) {
    return Fail("read bun metafile: no \"inputs\" object");
  }
  std::vector<std::string> files;
  for (const auto& [key, value] : (*doc)["inputs"].items()) {
    if (!IsSourceFile(key)) continue;
    // Relative keys are taken from the npm folder: "node_modules/a/i.js" becomes npm_dir +
    // "/node_modules/a/i.js".
    const std::string path = key.starts_with("/") ? key : (fs::path(npm_dir) / key).string();
    // ApplyRewrites will overwrite these files, so an input outside the npm folder fails the
    // build. Only the check uses the resolved path; the list keeps the spelling from the metafile,
    // which is also the key into `pristine`.
    auto contained = ContainedPath(npm_dir, path);
    if (!contained) return Fail(Wrap(contained.error(), "bundle input " + key));
    files.push_back(path);
  }
  if (files.empty()) return Fail("bun's metafile lists no JavaScript inputs");
  std::sort(files.begin(), files.end());
  return files;
}

// Starts from the original text each time, because a file rewritten for arm64 already names that
// target's addon and could not be turned into the amd64 form.
base::Result<Rewritten> ApplyRewrites(const std::string& npm_dir,
                                      const std::map<std::string, std::string>& pristine,
                                      const std::vector<std::string>& reachable,
                                      std::string_view arch) {
  const std::set<std::string> reached(reachable.begin(), reachable.end());
  Rewritten out;
  for (const auto& [path, text] : pristine) {
    JSRewrite r = RewriteJS(npm_dir, path, text, arch);
    RETURN_IF_ERROR(WriteInPlace(path, r.text));
    // Files that dropped out of the bundle are still written, but their notes and findings do not
    // count: a load in code that is not bundled must not fail the build.
    if (!reached.contains(path)) continue;
    out.notes.insert(out.notes.end(), r.notes.begin(), r.notes.end());
    out.findings.insert(out.findings.end(), r.findings.begin(), r.findings.end());
  }
  return out;
}

base::Result<std::map<std::string, std::string>> BuildNPM(const base::Context& ctx, Builder& b) {
  const Options& o = b.opts();
  if (o.Platforms.empty()) return Fail("no target platform");
  ASSIGN_OR_RETURN(std::string host_bun, b.tc().Bun(ctx, lib::platform::ArchName()));
  std::map<std::string, std::string> runtime;
  for (const Platform& p : o.Platforms) {
    // Fetched for all targets up front, so a missing runtime fails before anything is installed.
    ASSIGN_OR_RETURN(runtime[p.GOARCH], b.tc().Bun(ctx, p.GOARCH));
  }
  const std::string npm_dir = (fs::path(b.dir()) / "npm").string();
  RETURN_IF_ERROR(fsutil::MkdirAll(npm_dir, 0750));
  RETURN_IF_ERROR(
      fsutil::WriteFileAtomic(npm_dir + "/package.json", GeneratedPackageJSON(o.Source), 0600));
  b.Logf(fmt::format("Installing {} (lifecycle scripts disabled)", o.Source.String()));
  RETURN_IF_ERROR(b.RunTool(ctx, "bun-install", npm_dir, host_bun, {},
                            {"install", "--ignore-scripts", "--production", "--no-progress"}));
  ASSIGN_OR_RETURN(
      std::string pkg_dir,
      ContainedPath(
          npm_dir,
          (fs::path(npm_dir) / "node_modules" / o.Source.Name).lexically_normal().string()));
  ASSIGN_OR_RETURN(NPMBin bin, NPMEntry(npm_dir, pkg_dir, o.Source.Name, o.Entry));
  // The bin name comes from the package and becomes the output file's name, so the check has to
  // follow this default.
  if (b.name.empty()) b.name = bin.name;
  RETURN_IF_ERROR(CheckChosenName(b.name));
  std::error_code ec;
  // `bin.path` has its links resolved and lexically_relative compares text only. If the npm folder
  // were reached through a link, its unresolved form would make an inside path look outside.
  const fs::path real_npm = fs::canonical(npm_dir, ec);
  if (ec) return Fail(fmt::format("{}: {}", npm_dir, ec.message()));
  const std::string entry = fs::path(bin.path).lexically_relative(real_npm).string();
  if (entry.empty() || entry.starts_with("..")) {
    return Fail(fmt::format("bin {} is not inside {}", bin.path, npm_dir));
  }

  std::map<std::string, std::string> pristine;
  std::vector<std::string> reachable;
  for (int pass = 0; pass < kMaxReachPasses; ++pass) {
    ASSIGN_OR_RETURN(reachable, BunReachable(ctx, b, host_bun, npm_dir, entry));
    bool added = false;
    for (const std::string& f : reachable) {
      // A file already held has been rewritten on disk; reading it again would store the rewritten
      // text as the original.
      if (pristine.contains(f)) continue;
      ASSIGN_OR_RETURN(std::string text, fsutil::ReadRegularFile(f));
      pristine.emplace(f, std::move(text));
      added = true;
    }
    // Nothing new means this bundle was made from files that were already rewritten, so the
    // reachable set has settled.
    if (!added) break;
    // Run for its writes, so that the next pass bundles rewritten files. Notes and findings are
    // dropped here and gathered per platform below.
    RETURN_IF_ERROR(ApplyRewrites(npm_dir, pristine, reachable, o.Platforms[0].GOARCH));
  }

  std::map<std::string, std::string> exes;
  for (const Platform& p : o.Platforms) {
    ASSIGN_OR_RETURN(Rewritten r, ApplyRewrites(npm_dir, pristine, reachable, p.GOARCH));
    if (!r.findings.empty()) {
      return Fail(fmt::format(
          "{} loads modules at runtime that a compiled binary cannot contain ({}):\n{}\nThese "
          "need a source fix upstream, or a known rewrite added to kestrova local-mcp package",
          o.Source.String(), p.Key(), FindingLines(r.findings)));
    }
    for (const std::string& note : r.notes) {
      std::string line = p.Key() + ": " + note;
      // Repeated notes are kept once, in first-seen order. The platform key is part of the line,
      // so the same note under two keys stays twice.
      if (std::find(b.rewrites.begin(), b.rewrites.end(), line) == b.rewrites.end()) {
        b.rewrites.push_back(std::move(line));
      }
    }
    b.Logf(
        fmt::format("Compiling {} with bun {} (--target={})", p.Key(), kBunVersion, p.BunTarget()));
    const std::string exe = (fs::path(b.dir()) / "dist" / p.Dir() / b.name).string();
    // The host's bun does the compiling but embeds the target architecture's runtime. The two
    // autoload flags keep the finished executable from picking up a .env or bunfig.toml where it
    // is started.
    RETURN_IF_ERROR(
        b.RunTool(ctx, "bun-build-" + p.Dir(), npm_dir, host_bun, {},
                  {"build", "--compile", "--minify", "--target=" + p.BunTarget(),
                   "--compile-executable-path=" + runtime[p.GOARCH], "--no-compile-autoload-dotenv",
                   "--no-compile-autoload-bunfig", "--outfile", exe, entry}));
    exes[p.Key()] = exe;
  }
  return exes;
}

}  // namespace kestrova::mcppackage

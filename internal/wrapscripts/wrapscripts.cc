#include "internal/wrapscripts/wrapscripts.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "fmt/format.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/semver.h"

namespace kestrova::wrapscripts {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
namespace fs = std::filesystem;

namespace {

Status ReplaceSymlink(const std::string& link, const std::string& target) {
  std::string tmp = link + ".tmp";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    return Fail(Error::Wrap(fsutil::PathError("symlink " + target, tmp, errno), "create symlink"));
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap(Error(fmt::format("rename {} {}: {}", tmp, link, strerror(err))),
                            "swap symlink"));
  }
  return Ok();
}

Status WriteExecutable(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      Error e = fsutil::PathError("write", path, errno);
      ::close(fd);
      return Fail(e);
    }
    off += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return Fail(fsutil::PathError("close", path, errno));
  return Ok();
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& Scripts() {
  static const auto* table = new std::vector<std::pair<std::string, std::string>>{
      {"wrap-claude", "prod"}, {"wrap-claude-dev", "dev"}};
  return *table;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ScriptBody(std::string_view executable, std::string_view environment) {
  // Single quotes: inside them "$", backticks and backslashes are plain text.
  return fmt::format(
      "#!/bin/sh\n"
      "# Managed by the kestrova CLI — regenerated on update and startup. Do not edit.\n"
      "exec {} --env {} run claude -- \"$@\"\n",
      ShellQuote(executable), environment);
}

Result<std::string> EnsureLatestSymlink(const std::string& versions_root,
                                        const std::string& program) {
  const fs::path dir = fs::path(versions_root) / program;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return Fail(
        Error::Wrap(fsutil::PathError("open", dir.string(), ec.value()), "read versions dir"));
  }
  std::sort(names.begin(), names.end());
  std::string best;
  for (const std::string& name : names) {
    struct stat st;
    if (::lstat((dir / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!lib::base::IsValidSemver(name)) continue;
    if (best.empty() || lib::base::CompareSemver(name, best) > 0) best = name;
  }
  if (best.empty()) return Fail(fmt::format("no installed versions found under {}", dir.string()));
  RETURN_IF_ERROR(ReplaceSymlink((dir / "latest").string(), best));
  return (dir / "latest" / program).string();
}

Status EnsureWrapScripts(const std::string& scripts_dir, const std::string& executable) {
  RETURN_IF_ERROR(fsutil::MkdirAll(scripts_dir, 0755), "create scripts dir");
  for (const auto& [name, env] : Scripts()) {
    const std::string path = (fs::path(scripts_dir) / name).string();
    const std::string text = ScriptBody(executable, env);
    if (auto current = fsutil::ReadFile(path); current && *current == text) continue;
    RETURN_IF_ERROR(WriteExecutable(path, text), "write " + name);
    if (::chmod(path.c_str(), 0755) != 0) {
      return Fail(Error::Wrap(fsutil::PathError("chmod", path, errno), "chmod " + name));
    }
  }
  return Ok();
}

}  // namespace kestrova::wrapscripts

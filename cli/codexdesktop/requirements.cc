/*
 * Builds the TOML policy for Codex Desktop, installs it at the platform's requirements path and
 * checks what is installed against the expected text. Generation is deterministic, and validation
 * generates the text again and compares it, leaving executable lines out on both sides. It looks
 * at the file first and then at the device-management layer read through the macOS defaults tool,
 * and both must agree. The path lookup and the layer read go through replaceable functions, so
 * callers can substitute them. The governance scope decides whether the identity section belongs
 * to the expected text.
 */
#include "cli/codexdesktop/requirements.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "cli/common/policy_file.h"
#include "internal/codexrun/codexrun.h"
#include "internal/fsutil/fsutil.h"
#include "internal/governance/scope.h"
#include "lib/base/base64.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/utf8.h"
#include "lib/platform/paths.h"
#include "lib/proc/fd.h"
#include "lib/proc/run.h"

namespace kestrova::cli::codexdesktop {
namespace {

using common::WritePolicyFileAtomically;

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;

// A shorter text is never taken as owned, even if it starts with the marker line.
constexpr size_t kMinOwnedSize = 66;
constexpr size_t kMaxRequirementsFile = 1 << 20;
// 4 MiB, applied to stdout and stderr separately.
constexpr size_t kMaxDefaultsOutput = 4 << 20;
constexpr auto kDefaultsTimeout = std::chrono::seconds(10);

std::string Quote(std::string_view s) { return codexrun::TomlQuote(s); }

// The opening bracket makes the size 1, so a larger size means an item is already there and a
// comma is due. No items give "[]".
std::string QuotedArray(std::initializer_list<std::string_view> items) {
  std::string out = "[";
  for (std::string_view item : items) out += (out.size() > 1 ? ", " : "") + Quote(item);
  return out + "]";
}

}  // namespace

// Has three outcomes: a value (the tool's raw output, still base64 and untrimmed), an empty
// optional when there is no layer, and an error when that cannot be told. Callers must keep the
// last two apart, because an absent layer lets validation pass.
Result<std::optional<std::string>> ReadCodexRequirementsMDMLayer(std::chrono::nanoseconds timeout) {
  const std::string tool = lib::platform::DefaultsTool();
  lib::proc::Command cmd{.path = tool,
                         .args = {tool, "read", "com.openai.codex", "requirements_toml_base64"},
                         .env = lib::proc::Environ()};
  auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), timeout);
  auto r = lib::proc::Run(ctx, cmd,
                          {.stdout_cap = kMaxDefaultsOutput, .stderr_cap = kMaxDefaultsOutput});
  // No `defaults` program at all (a machine without the macOS tools) holds
  // no layer either; one that cannot start for any other reason fails.
  if (!r && lib::proc::ErrnoOf(r.error()) == ENOENT) return std::optional<std::string>();
  if (!r) return Fail(Error::Wrap(r.error(), "read the Codex MDM requirements layer"));
  // An interrupted run says nothing about the layer, so it is an error and not an absent layer.
  if (r->interrupted)
    return Fail(Error::Wrap(*r->interrupted, "read the Codex MDM requirements layer"));
  Status exit = r->ExitStatus();
  // Truncation matters only on success, where the output is the layer itself: a cut-off value
  // could not be compared.
  if (exit.has_value()) {
    if (r->out.truncated)
      return Fail("read the Codex MDM requirements layer: the defaults output is too large");
    return std::optional<std::string>(r->out.data);
  }
  // Only the tool's own answer for an absent pair means there is no layer;
  // a broken or blocked `defaults` must not let the check pass unseen.
  if (r->state.Exited() && r->state.ExitCode() == 1 &&
      r->err.data.find("does not exist") != std::string::npos)
    return std::optional<std::string>();
  // Adds at most 512 bytes of the tool's own error text to the exit status, so a noisy tool cannot
  // flood the message.
  std::string cause = exit.error().Message();
  if (std::string_view detail = lib::base::TrimSpace(r->err.data); !detail.empty())
    cause += ": " + std::string(detail.substr(0, 512));
  return Fail("read the Codex MDM requirements layer (" + tool + "): " + cause);
}

namespace {

// Uses lstat so that a link at dir itself is seen; stat would report the link's target. A missing
// directory is fine and is created below, while any other lstat error stops the install before
// anything is written.
Status PrepareCodexPolicyDirectory(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return Fail(fmt::format("refusing to install through symlinked policy directory {}", dir));
  } else if (errno != ENOENT) {
    return Fail(
        Error::Wrap(fsutil::PathError("lstat", dir, errno), "inspect Codex policy directory"));
  }
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0755),
                  "create Codex policy directory (run this command as an administrator)");
  return Ok();
}

// The 5 equals the length of ".toml", the part of the temporary name that follows the X run;
// change the two together.
Status WriteRequirements(const std::string& dir, const std::string& path, std::string_view data) {
  return WritePolicyFileAtomically(dir, path, data, ".requirements-XXXXXX.toml", 5,
                                   "Codex Desktop policy",
                                   " (run this command as an administrator)");
}

// Works on the text alone: "/a/b.toml" gives "/a", "/b.toml" gives "/", and "b.toml" gives ".".
std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The object is created on first use and never destroyed, so the reference stays valid until the
// process ends. Callers write Get()(): the first call fetches the current function, the second
// runs it.
lib::base::Replaceable<std::function<Result<std::string>()>>& CodexRequirementsLocationSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<Result<std::string>()>>(
      []() -> Result<std::string> { return lib::platform::CodexRequirements(); });
  return *seam;
}

lib::base::Replaceable<std::function<Result<std::optional<std::string>>()>>&
CodexRequirementsMDMLayerSeam() {
  // The default runs the real tool on each call, bounded by kDefaultsTimeout; nothing is cached.
  static auto* seam =
      new lib::base::Replaceable<std::function<Result<std::optional<std::string>>()>>(
          [] { return ReadCodexRequirementsMDMLayer(kDefaultsTimeout); });
  return *seam;
}

// The text must be the same for the same arguments, since validation compares it with the
// installed copy. Any change here, even to a comment or the order of lines, makes existing
// installs fail until they are reinstalled. Plain keys must stay above the first [table] header,
// because TOML assigns a key to the table header before it.
std::string CodexDesktopRequirementsWith(const std::string& executable,
                                         const std::vector<std::string>& serve_args,
                                         bool include_identity) {
  std::string b;
  // Has to be the first line: IsKestrovaCodexRequirements looks for it at the very start.
  b += std::string(kCodexRequirementsMarker) + "\n";
  b += "# This policy governs model-initiated local capabilities; it is not an OS sandbox for the "
       "Desktop application.\n";
  b += "allow_appshots = false\n";
  b += "allow_browser_and_computer_use = false\n";
  b += "allow_managed_hooks_only = true\n";
  b += "allow_remote_control = false\n";
  b += "model_provider = " + Quote("kestrova_codex") + "\n";
  b += "allowed_approval_policies = " + QuotedArray({"never", "on-request"}) + "\n";
  b +=
      "allowed_web_search_modes = " + QuotedArray({"disabled", "cached", "indexed", "live"}) + "\n";
  b += "default_permissions = " + Quote("kestrova-active") + "\n";
  b += "\n[allowed_permission_profiles]\nkestrova-active = true\n";
  b += "\n[features]\n";
  // Names are written unquoted, so each must be a valid TOML bare key.
  for (std::string_view feature : kCodexRequirementsDisabledFeatures)
    b += std::string(feature) + " = false\n";
  b += "\n[plugins]\n";
  // The identity section comes last, so the text without it is an exact prefix of the text with
  // it.
  if (!include_identity) return b;
  b += "\n[mcp_servers.kestrova.identity.command]\n";
  // The only generated line that StripExecutableLine removes, so the path may differ between
  // machines. The args below stay in the comparison.
  b += "executable = " + Quote(executable) + "\n";
  b += "args = [\n";
  // One entry per argument, in order. TOML allows the comma after the last array item.
  for (const std::string& arg : serve_args)
    b += "  { match = " + Quote("exact") + ", value = " + Quote(arg) + " },\n";
  b += "]\n";
  return b;
}

// Only a scope that parses to "llm" leaves the identity section out; every other value keeps it.
std::string CodexDesktopRequirementsForScope(const std::string& executable,
                                             const std::vector<std::string>& serve_args,
                                             std::string_view scope) {
  return CodexDesktopRequirementsWith(executable, serve_args,
                                      governance::Parse(scope).value != "llm");
}

// Including the line feed makes the marker match as a whole line, so a longer first line that
// merely begins with it is refused. The rest of the text is not looked at.
bool IsKestrovaCodexRequirements(std::string_view bytes) {
  return bytes.size() >= kMinOwnedSize &&
         bytes.starts_with(std::string(kCodexRequirementsMarker) + "\n");
}

// Drops every line that starts with "executable = " once trimmed, in whatever section, and keeps
// the other bytes. "a\nexecutable = x\nb\n" becomes "a\nb\n": the final line feed survives because
// the empty piece after it counts as a kept line.
std::string StripExecutableLine(std::string_view text) {
  std::string out;
  bool first = true;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!lib::base::TrimSpace(line).starts_with("executable = ")) {
      // Tracked by a flag and not by out being empty, since a kept first line may itself be empty:
      // "\na" must stay "\na".
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

Status InstallCodexDesktopPolicy(std::string_view document, bool force) {
  ASSIGN_OR_RETURN(std::string path, CodexRequirementsLocationSeam().Get()(),
                   "locate Codex requirements file");
  // Without force, any existing entry is refused, even one already equal to the document. Only
  // ENOENT lets the install go on; another stat error might hide a file. With force the check is
  // skipped, but the directory check below still applies.
  if (!force) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
      return Fail(fmt::format("{} already exists; review it and pass --force to replace it", path));
    if (errno != ENOENT)
      return Fail(
          Error::Wrap(fsutil::PathError("stat", path, errno), "inspect Codex Desktop policy"));
  }
  const std::string dir = ParentDir(path);
  RETURN_IF_ERROR(PrepareCodexPolicyDirectory(dir));
  return WriteRequirements(dir, path, document);
}

Status ValidateInstalledCodexDesktopPolicy(std::string_view expected) {
  ASSIGN_OR_RETURN(std::string path, CodexRequirementsLocationSeam().Get()(),
                   "locate Codex requirements file");
  // The file is required: a matching device-management layer does not make up for a missing one.
  auto installed = fsutil::ReadRegularFile(path, kMaxRequirementsFile);
  if (!installed) {
    if (fsutil::IsNotExist(installed.error()))
      return Fail(fmt::format(
          "the Codex requirements file {} is missing; {}, and an administrator can install it by "
          "hand with `kestrova codex-desktop-policy install` {}: {}",
          path,
          "your organization's device management installs it (the Kestrova MDM kit installs it "
          "on every managed device)",
          "with sudo", installed.error().Message()));
    return Fail(Error::Wrap(installed.error(),
                            fmt::format("the Codex requirements file {} cannot be read", path)));
  }
  const std::string want = StripExecutableLine(expected);
  // Apart from executable lines the match is exact, so even a changed space or comment fails.
  if (StripExecutableLine(*installed) != want)
    return Fail(fmt::format(
        "{} does not match the expected Kestrova policy structure (a Kestrova update may have "
        "changed the policy); review `kestrova codex-desktop-policy print`, then reinstall with "
        "--force",
        path));
  // A layer is optional, but one that is present must match the same expected text as the file. An
  // empty or blank value counts as no layer.
  ASSIGN_OR_RETURN(std::optional<std::string> layer, CodexRequirementsMDMLayerSeam().Get()());
  if (!layer) return Ok();
  std::string_view encoded = lib::base::TrimSpace(*layer);
  if (encoded.empty()) return Ok();
  auto decoded = lib::base::Base64Decode(encoded, lib::base::kBase64Std);
  // Undecodable base64 and a different policy end in the same error below.
  if (decoded && StripExecutableLine(*decoded) == want) return Ok();
  return Fail(
      "the Codex MDM requirements layer does not match the expected Kestrova policy "
      "structure");
}

// The full policy is tried first under every scope, so an "llm" session also accepts an install
// that includes the identity section. Only "llm" may fall back to the shorter text. Each try reads
// the file and the layer again, and both must match the same variant.
Status ValidateInstalledCodexDesktopPolicyForScope(const std::string& executable,
                                                   const std::vector<std::string>& serve_args,
                                                   std::string_view scope) {
  Status full = ValidateInstalledCodexDesktopPolicy(
      CodexDesktopRequirementsWith(executable, serve_args, true));
  if (full.has_value()) return full;
  if (governance::Parse(scope).value == "llm" &&
      ValidateInstalledCodexDesktopPolicy(
          CodexDesktopRequirementsWith(executable, serve_args, false))
          .has_value())
    return Ok();
  // When both tries fail, the error reported is the one from the full policy.
  return full;
}

}  // namespace kestrova::cli::codexdesktop

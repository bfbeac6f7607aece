// Human-facing status of the synchronised servers: one record per server with
// its kind and tool count and, for a managed local MCP package, whether this
// machine would run it and why not. Only reports: nothing is started or
// downloaded. The records and texts are shared with the desktop companion,
// which reads `list --json` and renders the same Line and Suffix.
//
//   auto servers = serverstatus::Describe(bundle, {.CacheDir = dir, .Builtin = b.get(), ...});
//   for (const auto& s : servers) std::cout << s.Line();
//
// Pure over its inputs apart from reading the cache, the approvals file and
// the executables it hashes; safe from any thread.
#ifndef KESTROVA_INTERNAL_SERVERSTATUS_SERVERSTATUS_H_
#define KESTROVA_INTERNAL_SERVERSTATUS_SERVERSTATUS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artifact/trust.h"
#include "internal/cache/config.h"
#include "internal/cache/tools.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::serverstatus {

// Wire words of "state".
enum class LocalState {
  kDownloaded,
  kNotDownloaded,
  kFailed,
  kLocalApproval,
  kLocalApprovalStale,
  kLocalApprovalBinaryChanged,
};
std::string_view LocalStateName(LocalState s);

// Wire words of "reason".
enum class Reason {
  kNone,
  kUnrecognizedKey,
  kKeyNotPinned,
  kHostNotAllowed,
  kCLITooOld,
  kSignatureInvalid,
  kInvalid,
  kNoBuildForPlatform,
};
std::string_view ReasonName(Reason r);  // "" for kNone

struct Local {
  LocalState State = LocalState::kFailed;
  std::string Version;
  serverstatus::Reason Reason = Reason::kNone;
  std::string Detail;
  std::string RequiredCLI;
  std::string RunningCLI;
  std::string ApprovalPath;
  std::string ApprovalDigest;

  // The text appended to the server's line.
  std::string Suffix() const;
  lib::json::OrderedValue ToJSON() const;
  bool operator==(const Local&) const = default;
};

struct Server {
  std::string Slug;
  std::string Name;
  std::string Kind;
  int64_t Tools = 0;
  bool ToolsFromCache = false;
  int64_t ToolsCachedAgeSeconds = 0;
  std::optional<serverstatus::Local> Local;

  // "  <slug:20> <kind:12> N tools<suffix>\n"; long values are not cut.
  std::string Line() const;
  lib::json::OrderedValue ToJSON() const;
};

struct Options {
  std::string CacheDir;  // the artifact cache folder
  const artifact::TrustSource* Builtin = nullptr;
  const artifact::TrustSource* Managed = nullptr;
  std::string CLIVersion;
  std::string ApprovalsPath;  // empty: approvals are not consulted
  const cache::ToolCache* Tools = nullptr;
};

std::vector<Server> Describe(const cache::ConfigBundle& bundle, const Options& options);
Local DescribeLocal(std::string_view runtime_ref, std::string_view minimum_cli,
                    const cache::SignedArtifact& artifact, const std::string& installation_id,
                    const Options& options);

// {"servers":[...]} as `list --json` prints it (two-space indented).
lib::base::Result<std::string> ListJSON(const std::vector<Server>& servers);

// The first 12 characters of a digest, or all of a shorter one.
std::string ShortDigest(std::string_view digest);

}  // namespace kestrova::serverstatus

#endif  // KESTROVA_INTERNAL_SERVERSTATUS_SERVERSTATUS_H_

/*
 * Turns the servers of a configuration bundle into status records and renders them as text lines
 * or JSON. Describe makes one record per server and fills in either a cached tool count for a
 * remote server or a Local for a managed package with an artifact. DescribeLocal verifies the
 * signed manifest first, and falls back to a local approval just for errors about which key signed
 * it. Line, Suffix and the ToJSON methods then work from the finished records alone, without
 * touching the disk.
 */
#include "internal/serverstatus/serverstatus.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/artifact/digest.h"
#include "internal/artifact/download.h"
#include "internal/artifact/launch.h"
#include "internal/artifact/manifest.h"
#include "internal/localapproval/store.h"
#include "lib/base/duration.h"
#include "lib/platform/system.h"

namespace kestrova::serverstatus {
namespace {

using lib::base::Error;
using lib::json::OrderedValue;

constexpr std::string_view kManagedKind = "managed_local_mcp";
constexpr std::string_view kRemoteKind = "remote";

// The first matching error decides. Version stays empty, since a failed verification yields no
// manifest to take it from, and an error that matches none of the known ones becomes kInvalid with
// its own message.
Local verificationFailure(const Error& err) {
  Local l{.State = LocalState::kFailed};
  if (err.Is(artifact::ErrUnrecognizedSigningKey)) {
    l.Reason = Reason::kUnrecognizedKey;
    l.Detail =
        "signed by a Kestrova key this CLI doesn't know — update Kestrova to use this server";
  } else if (err.Is(artifact::ErrKeyNotPinned)) {
    l.Reason = Reason::kKeyNotPinned;
    l.Detail = "key not pinned for this organization";
  } else if (err.Is(artifact::ErrHostNotAllowed)) {
    l.Reason = Reason::kHostNotAllowed;
    l.Detail = "host not allowed for key";
  } else if (const auto* v = err.As<artifact::CLIVersionError>()) {
    l.Reason = Reason::kCLITooOld;
    l.Detail = v->Message();
    // The two versions are also kept apart from the message, so that ToJSON can give them as
    // fields of their own.
    l.RequiredCLI = v->Required;
    l.RunningCLI = v->Running;
  } else if (err.Is(artifact::ErrSignatureInvalid)) {
    l.Reason = Reason::kSignatureInvalid;
    l.Detail = err.Message();
  } else {
    l.Reason = Reason::kInvalid;
    l.Detail = err.Message();
  }
  return l;
}

// What an approval would mean here. Reported whatever the reference or the
// manifest's minimum version: only the launch enforces those.
Local describeLocalApproval(const cache::SignedArtifact& artifact,
                            const localapproval::Approval& approval) {
  // Starts out as stale, so the early returns below need to set nothing more. The path is filled
  // in for all three approval outcomes.
  Local l{.State = LocalState::kLocalApprovalStale, .ApprovalPath = approval.Path};
  auto m = artifact::Parse(artifact.Manifest);
  // Parse reads the manifest without checking its signature; the caller comes here because the key
  // was not accepted. If parsing fails, the result is stale with no version.
  if (!m) return l;
  l.Version = m->Version;
  auto platform = m->PlatformOnThisHost(lib::platform::SystemName(), lib::platform::ArchName());
  auto manifest_digest = artifact::ManifestDigest(artifact.Manifest);
  // Both digests must match. A manifest that changes just its minimum version keeps the same
  // executable digest but gets a new manifest digest, so the approval turns stale.
  if (!platform || !manifest_digest || approval.SHA256 != platform->SHA256 ||
      approval.ManifestSHA256 != *manifest_digest) {
    return l;
  }
  // The file is hashed now, not taken from the approval record, so a rebuild shows up. A file that
  // can't be read ends in the same state as one with other contents.
  auto file_digest = artifact::DigestFile(approval.Path);
  if (file_digest && *file_digest == approval.SHA256) {
    l.State = LocalState::kLocalApproval;
    l.ApprovalDigest = ShortDigest(approval.SHA256);
  } else {
    l.State = LocalState::kLocalApprovalBinaryChanged;
  }
  return l;
}

// Whole seconds as hours, minutes and seconds, leading zero units left out.
std::string secondsText(int64_t s) { return lib::base::FormatDuration(std::chrono::seconds(s)); }

}  // namespace

std::string_view LocalStateName(LocalState s) {
  switch (s) {
    case LocalState::kDownloaded: return "downloaded";
    case LocalState::kNotDownloaded: return "not_downloaded";
    case LocalState::kFailed: return "failed";
    case LocalState::kLocalApproval: return "local_approval";
    case LocalState::kLocalApprovalStale: return "local_approval_stale";
    case LocalState::kLocalApprovalBinaryChanged: return "local_approval_binary_changed";
  }
  // Reached just for a value outside the enumerators; it reads as a failure.
  return "failed";
}

std::string_view ReasonName(Reason r) {
  switch (r) {
    case Reason::kNone: return "";
    case Reason::kUnrecognizedKey: return "unrecognized_key";
    case Reason::kKeyNotPinned: return "key_not_pinned";
    case Reason::kHostNotAllowed: return "host_not_allowed";
    case Reason::kCLITooOld: return "cli_too_old";
    case Reason::kSignatureInvalid: return "signature_invalid";
    case Reason::kInvalid: return "invalid";
    case Reason::kNoBuildForPlatform: return "no_build_for_platform";
  }
  return "";
}

std::string ShortDigest(std::string_view digest) {
  return std::string(digest.substr(0, std::min<size_t>(12, digest.size())));
}

std::string Local::Suffix() const {
  switch (State) {
    case LocalState::kDownloaded: return fmt::format(" (v{} verified, downloaded)", Version);
    case LocalState::kNotDownloaded: return fmt::format(" (v{} verified, not downloaded)", Version);
    case LocalState::kLocalApproval:
      return fmt::format(
          " (v{} trusted by local approval on this machine, {}; ignored in governed sessions such "
          "as Tellan and kestrova run)",
          Version, ApprovalDigest);
    // This text names no version, which is empty when the manifest could not be parsed.
    case LocalState::kLocalApprovalStale:
      return " (local approval on this machine no longer matches; re-run 'kestrova local-mcp "
             "trust')";
    case LocalState::kLocalApprovalBinaryChanged:
      return fmt::format(
          " (approved binary at {} is missing or was rebuilt; re-run 'kestrova local-mcp trust')",
          ApprovalPath);
    case LocalState::kFailed: break;
  }
  // Shared by kFailed and by a value outside the enumerators.
  return fmt::format(" (failed: {})", Detail);
}

OrderedValue Local::ToJSON() const {
  OrderedValue v = OrderedValue::object();
  v["state"] = std::string(LocalStateName(State));
  // Empty values are left out, so a key that is present has content. Reason::kNone maps to an
  // empty name and thus drops "reason".
  auto put = [&v](const char* key, std::string_view value) {
    if (!value.empty()) v[key] = std::string(value);
  };
  put("version", Version);
  put("reason", ReasonName(Reason));
  put("detail", Detail);
  put("required_cli", RequiredCLI);
  put("running_cli", RunningCLI);
  put("approval_path", ApprovalPath);
  put("approval_digest", ApprovalDigest);
  return v;
}

std::string Server::Line() const {
  std::string suffix;
  // A Local takes precedence over the cache age. Describe sets at most one of the two.
  if (Local) {
    suffix = Local->Suffix();
  } else if (ToolsFromCache) {
    suffix = fmt::format(" (cached {} ago)", secondsText(ToolsCachedAgeSeconds));
  }
  // The widths are minimums: "github" is padded to 20 columns, while a slug of 23 characters
  // pushes the rest of the line to the right.
  return fmt::format("  {:<20} {:<12} {} tools{}\n", Slug, Kind, Tools, suffix);
}

OrderedValue Server::ToJSON() const {
  OrderedValue v = OrderedValue::object();
  v["slug"] = Slug;
  v["name"] = Name;
  v["kind"] = Kind;
  v["tools"] = Tools;
  if (ToolsFromCache) v["tools_from_cache"] = true;
  // An age under one second is stored as 0 and left out, so tools_from_cache can appear without an
  // age.
  if (ToolsCachedAgeSeconds != 0) v["tools_cached_age_seconds"] = ToolsCachedAgeSeconds;
  if (Local) v["local"] = Local->ToJSON();
  return v;
}

lib::base::Result<std::string> ListJSON(const std::vector<Server>& servers) {
  // Made as an array up front, so that no servers gives an empty list and not null.
  OrderedValue list = OrderedValue::array();
  for (const Server& s : servers) list.push_back(s.ToJSON());
  return lib::json::MarshalIndent(OrderedValue{{"servers", std::move(list)}});
}

Local DescribeLocal(std::string_view runtime_ref, std::string_view minimum_cli,
                    const cache::SignedArtifact& artifact, const std::string& installation_id,
                    const Options& options) {
  auto m =
      artifact::VerifyForLaunch(options.Builtin, options.Managed, options.CLIVersion, runtime_ref,
                                minimum_cli, artifact.KeyID, artifact.Manifest, artifact.Signature);
  if (!m) {
    const Error& err = m.error();
    // An approval can stand in for an unknown or unpinned key, but not for a bad signature, a host
    // that is not allowed or a CLI that is too old. With no approvals path or installation ID
    // there is nothing to look up.
    if ((err.Is(artifact::ErrUnrecognizedSigningKey) || err.Is(artifact::ErrKeyNotPinned)) &&
        !options.ApprovalsPath.empty() && !installation_id.empty()) {
      // An unreadable approvals file counts as no approval.
      auto found = localapproval::Lookup(options.ApprovalsPath, installation_id);
      // The first test covers a failed lookup, the second a lookup that found no entry; either way
      // the original verification error is reported.
      if (found && found->has_value()) return describeLocalApproval(artifact, **found);
    }
    return verificationFailure(err);
  }
  const std::string os = lib::platform::SystemName();
  const std::string arch = lib::platform::ArchName();
  auto platform = m->PlatformOnThisHost(os, arch);
  // Unlike a verification failure, this one carries the version, because the manifest has been
  // accepted by now.
  if (!platform) {
    return Local{.State = LocalState::kFailed,
                 .Version = m->Version,
                 .Reason = Reason::kNoBuildForPlatform,
                 .Detail = fmt::format("no build for {}/{}", os, arch)};
  }
  bool cached = artifact::CachedExecutable(options.CacheDir, *platform).found;
  return Local{.State = cached ? LocalState::kDownloaded : LocalState::kNotDownloaded,
               .Version = m->Version};
}

std::vector<Server> Describe(const cache::ConfigBundle& bundle, const Options& options) {
  std::vector<Server> out;
  out.reserve(bundle.Servers.size());
  for (const cache::ServerDef& def : bundle.Servers) {
    Server s{.Slug = def.Slug,
             .Name = def.Name,
             .Kind = def.Runtime.Kind,
             .Tools = static_cast<int64_t>(def.Tools.size())};
    // A tool list in the bundle wins. The cache is asked just for a remote server that lists no
    // tools, and it may be null.
    if (def.Tools.empty() && def.Runtime.Kind == kRemoteKind && options.Tools != nullptr) {
      auto hit = options.Tools->Get(def.Slug);
      // An empty cached list counts as no hit, so the line reads "0 tools" without a cache age.
      if (hit && !hit->tools.empty()) {
        s.Tools = static_cast<int64_t>(hit->tools.size());
        s.ToolsFromCache = true;
        // The cast drops the fraction: 125.9 seconds become 125.
        s.ToolsCachedAgeSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(hit->age).count();
      }
    } else if (def.Runtime.Kind == kManagedKind && def.Runtime.Artifact) {
      // A managed server without an artifact does not get here; its Local stays unset and its line
      // has no suffix.
      s.Local = DescribeLocal(def.Runtime.Ref, def.Runtime.MinimumCLIVersion, *def.Runtime.Artifact,
                              def.ID, options);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kestrova::serverstatus

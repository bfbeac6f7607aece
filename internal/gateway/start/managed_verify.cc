/*
 * Decides whether a managed server from the synced config may start here, and returns its manifest
 * and the build for this system, or the first failed check as an error. VerifyManagedManifest
 * checks kind, artifact and version before the signature. Where the signing key is unrecognised or
 * not pinned, a local approval can stand in through ResolveViaLocalApproval, which ties the
 * installation, its manifest digest and the executable's digest together and hands back that
 * executable already open. Both routes then meet for the ref, version, platform and configuration
 * checks.
 */
#include "internal/gateway/start/managed_verify.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/artifact/digest.h"
#include "internal/artifact/launch.h"
#include "internal/localapproval/store.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"

namespace kestrova::gateway {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

// A const at namespace scope is private to its source file unless declared extern first, so the
// header's declaration must stay included above this.
const Error ErrCredentialsNotConnected(
    "connect first in the portal or Tellan to supply this server's credentials");

namespace {

// The trailing dot belongs to the prefix: it stops a longer word from matching and leaves the
// organisation at the very start of the remainder.
constexpr std::string_view kTenantRefPrefix = "com.kestrova.tenant.";
constexpr std::string_view kUntrustedKeyText =
    "signed by a Kestrova key this CLI doesn't know — update Kestrova to use this server";

// Takes the label after the prefix: "com.kestrova.tenant.acme.tool" gives "acme". With no further
// dot, find returns npos and the whole remainder is the organisation; a ref without the prefix
// gives nullopt.
std::optional<std::string> tenantOrgFromRef(std::string_view ref) {
  if (!ref.starts_with(kTenantRefPrefix)) return std::nullopt;
  std::string_view rest = ref.substr(kTenantRefPrefix.size());
  return std::string(rest.substr(0, rest.find('.')));
}

std::string quote(std::string_view s) { return lib::json::Quote(s, false); }

// Opens the approved executable once and hashes what was opened: the caller
// starts that descriptor, so a file put at the path afterwards never runs.
// Opened without blocking, so a FIFO put there cannot hang the check.
Result<std::shared_ptr<const lib::proc::UniqueFd>> openApproved(const std::string& path,
                                                                const std::string& sha256) {
  // One text serves a failed open, a failed read and a changed digest.
  const std::string mismatch =
      fmt::format("approved binary at {} is missing or no longer matches its approval", path);
  lib::proc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(mismatch);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(fmt::format("approved binary at {} is not a regular file", path));
  }
  // Another user could rewrite it in place after the check.
  if (st.st_mode & S_IWOTH) {
    return Fail(fmt::format("approved binary at {} is writable by other users", path));
  }
  lib::crypto::Hasher h(lib::crypto::HashAlgorithm::kSha256);
  char buf[1 << 16];
  // Reading with pread leaves the descriptor's own offset at zero for whoever uses it next. Short
  // reads are fine because at grows by what arrived: a 70000-byte file may come as 65536 and 4464
  // bytes, then 0 ends the loop.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd.Get(), buf, sizeof buf, at);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Fail(mismatch);
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
    at += n;
  }
  // Compared as exact text, so the approval must record the digest in the letter case HexEncode
  // produces. An empty recorded digest cannot match.
  if (lib::base::HexEncode(h.Finish()) != sha256) return Fail(mismatch);
  return std::make_shared<const lib::proc::UniqueFd>(std::move(fd));
}

}  // namespace

std::unique_ptr<artifact::TrustSource> ManagedKeys(
    const std::vector<managedprefs::PublisherKey>& keys) {
  std::map<std::string, artifact::TrustedKey, std::less<>> table;
  // A key ID listed twice keeps its last entry, since each assignment replaces the earlier key and
  // hosts together.
  for (const auto& k : keys) {
    table[k.KeyID] =
        artifact::TrustedKey{.PublicKey = std::string(k.PublicKey.begin(), k.PublicKey.end()),
                             .AllowedHosts = {k.AllowedHosts.begin(), k.AllowedHosts.end()}};
  }
  return std::make_unique<artifact::StaticTrustSource>(std::move(table));
}

// Keeps tenant keys to their own organisation's refs: a tenant key cannot sign an ordinary ref,
// nor an ordinary key a tenant one. When both are tenant, the organisations must be equal too.
Status CheckRefKeyNamespace(std::string_view ref, std::string_view key_id) {
  bool tenant_ref = ref.starts_with(kTenantRefPrefix);
  bool tenant_key = key_id.starts_with("tenant:");
  if (tenant_ref != tenant_key) {
    return Fail(fmt::format("ref {} and signing key {} are in different namespaces", quote(ref),
                            quote(key_id)));
  }
  if (!tenant_ref) return {};
  auto key_org = artifact::TenantOrgFromKeyID(key_id);
  // tenantOrgFromRef can be dereferenced here because the prefix was already found above. A key ID
  // that yields no organisation is refused.
  if (!key_org || *key_org != *tenantOrgFromRef(ref)) {
    return Fail(fmt::format("ref {} and signing key {} name different organizations", quote(ref),
                            quote(key_id)));
  }
  return {};
}

// Expects def.Runtime.Artifact to be set, which VerifyManagedManifest checks before calling. The
// signature plays no part here; trust comes from the digests stored with the approval.
Result<ApprovedManifest> ResolveViaLocalApproval(const std::string& approvals_path,
                                                 const cache::ServerDef& def) {
  if (approvals_path.empty()) return Fail("no local approval store configured");
  const cache::SignedArtifact& a = *def.Runtime.Artifact;
  auto m = artifact::Parse(a.Manifest);
  if (!m) return Fail(Wrap(m.error(), "artifact manifest shape invalid"));
  if (!m->Ref.starts_with(kTenantRefPrefix)) {
    return Fail(
        fmt::format("local approval only applies to tenant-published refs, got {}", quote(m->Ref)));
  }
  const std::string os = lib::platform::SystemName(), arch = lib::platform::ArchName();
  auto platform = m->PlatformOnThisHost(os, arch);
  if (!platform) return Fail(fmt::format("artifact has no build for {}/{}", os, arch));
  ASSIGN_OR_RETURN(auto approval, localapproval::Lookup(approvals_path, def.ID));
  if (!approval)
    return Fail("no local approval for this installation (run 'kestrova local-mcp trust')");
  ASSIGN_OR_RETURN(std::string manifest_digest, artifact::ManifestDigest(a.Manifest));
  // The digest covers the manifest text as synced, so a new manifest voids the approval even if
  // the executable stays the same. An approval with no manifest digest is refused instead of
  // matching anything.
  if (approval->ManifestSHA256.empty() || approval->ManifestSHA256 != manifest_digest) {
    return Fail(
        "the installation's manifest changed since it was approved (run 'kestrova local-mcp trust' "
        "again)");
  }
  // Ties the approval to this system's build; openApproved then holds the file on disk to the same
  // digest, so manifest, approval and file all agree.
  if (approval->SHA256 != platform->SHA256) {
    return Fail(
        "local approval digest does not match the manifest's declared artifact digest for this "
        "platform");
  }
  ASSIGN_OR_RETURN(auto file, openApproved(approval->Path, approval->SHA256));
  return ApprovedManifest{
      .Manifest = std::move(*m), .Path = approval->Path, .File = std::move(file)};
}

Result<VerifiedManaged> VerifyManagedManifest(const ManagedTrust& trust,
                                              const cache::ServerDef& def) {
  if (def.Runtime.Kind != kManagedLocalMCPKind) {
    return Fail(fmt::format("runtime {} is not available in this release", def.Runtime.Kind));
  }
  if (!def.Runtime.Artifact) {
    return Fail(fmt::format("managed installation {} has no signed artifact", def.Slug));
  }
  // The config's minimum is tested before the signature, so an outdated CLI is told to update
  // rather than shown a key error. The manifest's own minimum is tested later, once the manifest
  // is accepted.
  if (!artifact::VersionAtLeast(trust.CLIVersion, def.Runtime.MinimumCLIVersion)) {
    return Fail(fmt::format("requires CLI {} (running {})", def.Runtime.MinimumCLIVersion,
                            trust.CLIVersion));
  }
  const cache::SignedArtifact& a = *def.Runtime.Artifact;
  VerifiedManaged out;
  auto verified =
      artifact::VerifyAndParse(a.KeyID, a.Manifest, a.Signature, trust.Builtin, trust.Managed);
  if (!verified) {
    const Error& err = verified.error();
    bool unknown = err.Is(artifact::ErrUnrecognizedSigningKey);
    // Only an unknown or unpinned key may fall through to local approval. Other verification
    // errors, such as a bad signature, end here and no approval can override them.
    if (!unknown && !err.Is(artifact::ErrKeyNotPinned)) {
      return Fail(Wrap(err, fmt::format("artifact verification failed for {}", def.Slug)));
    }
    // The unknown-key text is the user's; the cause still tests as the key error.
    Error untrusted = unknown ? Error::WithCauses(std::string(kUntrustedKeyText), {err}) : err;
    if (!trust.LocalApprovalAllowed) {
      return Fail(Error::WithCauses(
          fmt::format("artifact verification failed for {}: {} (governed sessions launch only "
                      "artifacts signed by a pinned publisher key; local approvals do not apply)",
                      def.Slug, untrusted.Message()),
          {untrusted}));
    }
    auto approved = ResolveViaLocalApproval(trust.ApprovalsPath, def);
    if (!approved) {
      // Only the key error is attached as a cause, so callers testing the result see the trust
      // problem; the approval's failure appears in the text alone.
      return Fail(Error::WithCauses(
          fmt::format("artifact verification failed for {}: {} (and no local approval applies: {})",
                      def.Slug, untrusted.Message(), approved.error().Message()),
          {untrusted}));
    }
    out.Manifest = std::move(approved->Manifest);
    out.ApprovedPath = std::move(approved->Path);
    out.ApprovedFile = std::move(approved->File);
  } else {
    if (Status ns = CheckRefKeyNamespace(verified->Ref, a.KeyID); !ns) {
      return Fail(Wrap(ns.error(), def.Slug));
    }
    // With no organisation known for this run, a tenant key is refused even if pinned, as there is
    // nothing to match it against.
    if (auto org = artifact::TenantOrgFromKeyID(a.KeyID);
        org && (trust.OrganizationID.empty() || *org != trust.OrganizationID)) {
      return Fail(Error::WithCauses(
          fmt::format("{}: {}: key_id {} is pinned for a different organization", def.Slug,
                      artifact::ErrKeyNotPinned.Message(), quote(a.KeyID)),
          {artifact::ErrKeyNotPinned}));
    }
    out.Manifest = std::move(*verified);
  }
  // Applies to both routes: a properly signed or approved manifest for one server must not be
  // launched under another server's entry.
  if (out.Manifest.Ref != def.Runtime.Ref) {
    return Fail(fmt::format("artifact manifest ref does not match runtime ref for {}", def.Slug));
  }
  if (!artifact::VersionAtLeast(trust.CLIVersion, out.Manifest.MinimumCLIVersion)) {
    return Fail(fmt::format("artifact requires CLI {} (running {})", out.Manifest.MinimumCLIVersion,
                            trust.CLIVersion));
  }
  const std::string os = lib::platform::SystemName(), arch = lib::platform::ArchName();
  auto platform = out.Manifest.PlatformOnThisHost(os, arch);
  if (!platform) {
    return Fail(fmt::format("artifact {} has no build for {}/{}", def.Slug, os, arch));
  }
  out.Platform = std::move(*platform);
  RETURN_IF_ERROR(cache::ValidateConfiguration(def.ConfigurationSchema, def.Configuration));
  return out;
}

}  // namespace kestrova::gateway

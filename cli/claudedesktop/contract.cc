#include "cli/claudedesktop/contract.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <plist/plist.h>

#include "internal/fsutil/fsutil.h"
#include "lib/base/quote.h"
#include "lib/platform/paths.h"

namespace kestrova::cli::claudedesktop {

using desktopcommon::AssetVisit;
using desktopcommon::kErrStopWalkingAssets;
using desktopcommon::kMaxAssetBytes;
using desktopcommon::WalkClaudeDesktopAssetsArchive;

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;

namespace {

#define KESTROVA_FLAT_KEY_(key) "flatKey:\"" key "\""

constexpr ContractCapability kBase[] = {
    {"gateway base URL", KESTROVA_FLAT_KEY_("inferenceGatewayBaseUrl")},
    {"gateway credential", KESTROVA_FLAT_KEY_("inferenceGatewayApiKey")},
    {"model allowlist", KESTROVA_FLAT_KEY_("inferenceModels")},
    {"managed MCP servers", KESTROVA_FLAT_KEY_("managedMcpServers")},
    {"managed MCP tool policy", "toolPolicy"},
    {"local MCP disable switch", KESTROVA_FLAT_KEY_("isLocalDevMcpEnabled")},
    {"disabled built-in tools", KESTROVA_FLAT_KEY_("disabledBuiltinTools")},
    {"bundled skill disable switch", KESTROVA_FLAT_KEY_("disableBundledSkills")},
    {"automatic mode switch", KESTROVA_FLAT_KEY_("autoModeEnabled")},
    {"bypass permissions switch", "disableBypassPermissionsMode"},
    {"Chat surface switch", KESTROVA_FLAT_KEY_("chatTabEnabled")},
    {"Code surface switch", KESTROVA_FLAT_KEY_("isClaudeCodeForDesktopEnabled")},
    {"Cowork surface switch", KESTROVA_FLAT_KEY_("coworkTabEnabled")},
    {"Cowork workspace shell", "mcp__workspace__bash"},
    {"Cowork workspace web fetch", "mcp__workspace__web_fetch"},
    {"Cowork egress hosts", KESTROVA_FLAT_KEY_("coworkEgressAllowedHosts")},
    {"plugin MCP server allowlist", KESTROVA_FLAT_KEY_("allowedPluginMcpServers")},
    {"user plugin upload switch", KESTROVA_FLAT_KEY_("userPluginUploadsEnabled")},
    {"user marketplace switch", KESTROVA_FLAT_KEY_("userPluginMarketplacesEnabled")},
    {"skill creation switch", KESTROVA_FLAT_KEY_("skillCreationEnabled")},
    {"Desktop home", KESTROVA_FLAT_KEY_("desktopHome")},
    {"artifacts switch", KESTROVA_FLAT_KEY_("artifactsEnabled")},
    {"built-in browser switch", KESTROVA_FLAT_KEY_("builtinBrowserEnabled")},
    {"Claude in Chrome switch", KESTROVA_FLAT_KEY_("claudeInChromeEnabled")},
};

constexpr ContractCapability kManaged[] = {
    {"inference credential helper", KESTROVA_FLAT_KEY_("inferenceCredentialHelper")},
    {"credential helper arguments", KESTROVA_FLAT_KEY_("inferenceCredentialHelperArgs")},
    {"model discovery switch", KESTROVA_FLAT_KEY_("modelDiscoveryEnabled")},
};

#undef KESTROVA_FLAT_KEY_

Result<std::vector<uint64_t>> numericParts(std::string_view v) {
  std::vector<uint64_t> out;
  size_t from = 0;
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = v.find('.', from);
    parts.push_back(v.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.size() < 3) return Fail("expected at least three numeric components");
  for (std::string_view p : parts) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size())
      return Fail(fmt::format("component {} is not a non-negative integer", lib::base::Quote(p)));
    out.push_back(n);
  }
  return out;
}

bool isJs(const std::filesystem::path& p) { return p.extension() == ".js"; }

// Lexical order at each level; links to folders are not followed.
Status walkFolder(const std::filesystem::path& dir, const AssetVisit& visit) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) return Fail(fsutil::PathError("open", dir.string(), ec.value()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      RETURN_IF_ERROR(walkFolder(e.path(), visit));
      continue;
    }
    if (!isJs(e.path())) continue;
    ASSIGN_OR_RETURN(std::string bytes, fsutil::ReadRegularFile(e.path().string(), kMaxAssetBytes));
    RETURN_IF_ERROR(visit(bytes));
  }
  return Ok();
}

Result<std::string> plistString(const std::string& path, const char* key) {
  ASSIGN_OR_RETURN(std::string bytes, fsutil::ReadRegularFile(path, 1 << 20));
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
  if (!root || plist_get_node_type(root) != PLIST_DICT)
    return Fail(fmt::format("{}: not a property list dictionary", path));
  plist_t n = plist_dict_get_item(root, key);
  if (!n) return Fail(fmt::format("{}: {} does not exist", path, key));
  if (plist_get_node_type(n) != PLIST_STRING)
    return Fail(fmt::format("{}: {} is not a string", path, key));
  uint64_t len = 0;
  const char* v = plist_get_string_ptr(n, &len);
  std::string s(v ? v : "", v ? len : 0);
  const auto notBlank = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notBlank));
  s.erase(std::find_if(s.rbegin(), s.rend(), notBlank).base(), s.end());
  return s;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::span<const ContractCapability> BaseContract() { return kBase; }
std::span<const ContractCapability> ManagedContract() { return kManaged; }

Result<int> CompareNumericVersions(std::string_view a, std::string_view b) {
  ASSIGN_OR_RETURN(std::vector<uint64_t> pa, numericParts(a));
  ASSIGN_OR_RETURN(std::vector<uint64_t> pb, numericParts(b));
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

Status WalkClaudeDesktopSchemaAssets(const std::string& resources, const AssetVisit& visit) {
  const std::string folder = resources + "/ion-dist/assets/v1";
  const std::string archive = resources + "/ion-dist.asar";
  Status walked;
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    walked = walkFolder(folder, visit);
  } else if (::stat(archive.c_str(), &st) != 0) {
    const lib::base::Error why = fsutil::PathError("stat", archive, errno);
    return Fail(fmt::format("neither {} nor {} is readable: {}", folder, archive, why.Message()));
  } else {
    walked = WalkClaudeDesktopAssetsArchive(archive, visit);
  }
  if (!walked && walked.error().Is(kErrStopWalkingAssets)) return Ok();
  return walked;
}

Status ValidateClaudeDesktopContractFor(std::string_view version, std::string_view build,
                                        const std::string& resources, bool managed) {
  std::vector<ContractCapability> markers(kBase, kBase + std::size(kBase));
  if (managed) markers.insert(markers.end(), std::begin(kManaged), std::end(kManaged));
  if (trimmed(build).empty()) return Fail("Claude Desktop build identifier is empty");
  ASSIGN_OR_RETURN(int cmp, CompareNumericVersions(version, kGovernedAdapterMinimum),
                   fmt::format("inspect Claude Desktop version {}", lib::base::Quote(version)));
  if (cmp < 0)
    return Fail(fmt::format("Claude Desktop {} predates the governed adapter minimum {}", version,
                            kGovernedAdapterMinimum));
  std::vector<bool> found(markers.size(), false);
  size_t count = 0;
  RETURN_IF_ERROR(
      WalkClaudeDesktopSchemaAssets(resources,
                                    [&](std::string_view bytes) -> Status {
                                      for (size_t i = 0; i < markers.size(); ++i) {
                                        if (found[i]) continue;
                                        if (bytes.find(markers[i].marker) == std::string_view::npos)
                                          continue;
                                        found[i] = true;
                                        ++count;
                                      }
                                      if (count == markers.size())
                                        return Fail(kErrStopWalkingAssets);
                                      return Ok();
                                    }),
      "inspect Claude Desktop managed-profile schema");
  std::vector<std::string_view> missing;
  for (size_t i = 0; i < markers.size(); ++i)
    if (!found[i]) missing.push_back(markers[i].name);
  if (missing.empty()) return Ok();
  std::sort(missing.begin(), missing.end());
  return Fail(fmt::format(
      "Claude Desktop {} does not satisfy the governed adapter contract; missing capabilities: {}",
      version, fmt::join(missing, ", ")));
}

Status ValidateClaudeDesktopInstallFor(const std::string& plist, bool managed) {
  struct stat st;
  if (::stat(lib::platform::ClaudeAppExecutable().c_str(), &st) != 0)
    return Fail(fmt::format("Claude Desktop is not installed at {}", lib::platform::ClaudeApp()));
  ASSIGN_OR_RETURN(std::string version, plistString(plist, "CFBundleShortVersionString"),
                   "inspect Claude Desktop version");
  ASSIGN_OR_RETURN(std::string build, plistString(plist, "CFBundleVersion"),
                   "inspect Claude Desktop build");
  const std::string resources = std::filesystem::path(plist).parent_path().string() + "/Resources";
  return ValidateClaudeDesktopContractFor(version, build, resources, managed);
}

}  // namespace kestrova::cli::claudedesktop

/*
 * Reads the managed Claude Desktop profile installed on this Mac and decides whether a launch can
 * go ahead under it. Property lists are decoded to JSON values, merged key by key, normalised by
 * each key's kind and then turned into a typed profile, with the normalised JSON kept beside it.
 * The preflight checks that pair against a fixed contract built from the broker port and the
 * launcher path, and hands back the port and the profile. A launch then compares the installed
 * profile with the one the session wants: where the device allows more, it is refused, and where
 * the device allows less, the user gets a notice. Nothing is cached between calls, so each entry
 * point that needs the profile reads the files again.
 */
#include "cli/claudedesktop/preflight.h"

#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/policytargets/policy_targets.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/base64.h"
#include "lib/base/error.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"

namespace kestrova::cli::claudedesktop {

using policytargets::ClaudePolicyTargetUser;

namespace {

namespace json = ::kestrova::lib::json;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Quote;
using lib::base::Result;
using lib::base::Status;
using Kind = ClaudeDesktopProfileKind;

// Bounds the recursion in NodeToJSON. The root dictionary is depth 0, so a value at depth 64 is
// still decoded and one at depth 65 fails the whole document.
constexpr int kMaxPlistDepth = 64;
// Joined to the per-user folder only; the device-wide path comes complete from lib::platform.
constexpr std::string_view kProfileFile = "com.anthropic.claudefordesktop.plist";
// The managed MCP server entry must carry this variable with the exact value 1, or the contract
// check fails.
constexpr std::string_view kStaticProfileEnv = "KESTROVA_DESKTOP_STATIC_PROFILE";

// The kind decides whether a text value is read again as JSON, a boolean or an integer. The table
// below has to stay in step with GetMember: a key listed only here would be accepted and then
// dropped, and a text key handled only there would have a value such as "true" turned into a
// boolean that GetText refuses.
struct KeyKind {
  std::string_view key;
  Kind kind;
};
// The profile record's JSON keys in its order, each with its field's kind.
constexpr KeyKind kProfileKinds[] = {
    {"inferenceProvider", Kind::kText},
    {"inferenceGatewayBaseUrl", Kind::kText},
    {"inferenceGatewayApiKey", Kind::kText},
    {"inferenceGatewayAuthScheme", Kind::kText},
    {"inferenceSessionLifetimeSec", Kind::kInteger},
    {"inferenceCredentialHelper", Kind::kText},
    {"inferenceCredentialHelperArgs", Kind::kList},
    {"inferenceCredentialHelperTtlSec", Kind::kInteger},
    {"inferenceCredentialHelperTimeoutSec", Kind::kInteger},
    {"inferenceCredentialHelperSilentRefreshEnabled", Kind::kReference},
    {"modelDiscoveryEnabled", Kind::kBool},
    {"inferenceModels", Kind::kList},
    {"managedMcpServers", Kind::kList},
    {"isLocalDevMcpEnabled", Kind::kBool},
    {"chatTabEnabled", Kind::kBool},
    {"isClaudeCodeForDesktopEnabled", Kind::kBool},
    {"coworkTabEnabled", Kind::kBool},
    {"disabledBuiltinTools", Kind::kList},
    {"disableBundledSkills", Kind::kBool},
    {"builtinToolPolicy", Kind::kMap},
    {"autoModeEnabled", Kind::kBool},
    {"disableBypassPermissionsMode", Kind::kText},
    {"allowedWorkspaceFolders", Kind::kList},
    {"coworkEgressAllowedHosts", Kind::kList},
    {"claudeAiImport", Kind::kReference},
    {"allowedPluginMcpServers", Kind::kList},
    {"userPluginUploadsEnabled", Kind::kBool},
    {"userPluginMarketplacesEnabled", Kind::kBool},
    {"skillCreationEnabled", Kind::kBool},
    {"desktopHome", Kind::kText},
    {"artifactsEnabled", Kind::kBool},
    {"artifactsDesignEnabled", Kind::kBool},
    {"artifactsSlidesEnabled", Kind::kBool},
    {"builtinBrowserEnabled", Kind::kBool},
    {"claudeInChromeEnabled", Kind::kBool},
    {"disableDeploymentModeChooser", Kind::kBool},
    {"banner", Kind::kReference},
    {"blockReadsOutsideWorkingDirectories", Kind::kBool},
};

// Keys that do not by themselves make a file count as a managed profile;
// ManagedClaudeDesktopProfilePresent passes over them. The size is part of the type, so a new
// entry means raising it. A size larger than the list would leave empty entries that match an
// empty key.
constexpr std::array<std::string_view, 16> kAppBehaviourKeys = {
    "autoUpdaterEnforcementHours",
    "claudeCodeProcessWrapperEnabled",
    "configRecheckIntervalMinutes",
    "coworkEDRIntegration",
    "coworkEDRIntegrationVendor",
    "coworkFileReadCheck",
    "dangerousMaxVersion",
    "disableAutoUpdates",
    "disableConnectorSignInInApp",
    "disableWslSessions",
    "egressProxyPacUrl",
    "egressProxyUrl",
    "quickWriteEnabled",
    "relaunchEnforcementHours",
    "relocateUncUserData",
    "updateViaUpdatesHost",
};

// ---- Property lists to JSON values ------------------------------------------

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// Converts a node and everything below it by recursion, and any failure below fails the whole
// conversion. The result holds its own copies, so the tree, which the caller owns, can be freed
// afterwards. Data and dates have no JSON type and come out as text.
Result<json::Value> NodeToJSON(plist_t n, int depth) {
  if (depth > kMaxPlistDepth) return Fail("property list nests too deeply");
  switch (plist_get_node_type(n)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(n, &b);
      return json::Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(n, &u);
      // The cast turns the stored bits back into the signed value: -1 is held as 64 one bits and
      // comes out as -1.
      return json::Value(static_cast<int64_t>(u));  // libplist keeps negatives as their bits
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(n, &d);
      // JSON has no form for NaN or the infinities, so they are refused here instead of turning
      // into null when the value is written out.
      if (!std::isfinite(d)) return Fail("a real is not finite");
      return json::Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      uint64_t len = 0;
      // The pointer belongs to the node, so the text is copied, using the reported length. A null
      // pointer gives an empty text.
      const char* v = plist_get_string_ptr(n, &len);
      std::string text = v == nullptr ? std::string() : std::string(v, static_cast<size_t>(len));
      // Broken UTF-8 is not text Claude Desktop would read as we do.
      if (!lib::base::IsValidUtf8(text)) return Fail("a string is not valid UTF-8");
      return json::Value(std::move(text));
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* v = plist_get_data_ptr(n, &len);
      // Raw bytes need not be valid text, so they are carried as Base64. A data value given for a
      // text key therefore passes GetText as its Base64 form.
      return json::Value(
          lib::base::Base64Encode(std::string_view(v == nullptr ? "" : v, static_cast<size_t>(len)),
                                  lib::base::kBase64Std));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(n, &sec, &usec);
      // Seconds since 2001-01-01, written as RFC 3339 in UTC.
      const std::time_t t = static_cast<std::time_t>(sec) + 978307200;
      std::tm tm{};
      // UTC rather than local time, so the text does not depend on the machine's time zone.
      gmtime_r(&t, &tm);
      char buf[32];
      // A sec of 0 gives 2001-01-01T00:00:00Z, which is 20 characters plus the terminator and fits
      // buf. The microseconds are dropped.
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
      return json::Value(std::string(buf));
    }
    case PLIST_ARRAY: {
      // Starting from an explicit array keeps an empty list as [] instead of null, which the
      // getters would treat as an absent value. The dictionary case starts from an explicit object
      // for the same reason.
      json::Value out = json::Value::array();
      for (uint32_t i = 0; i < plist_array_get_size(n); ++i) {
        ASSIGN_OR_RETURN(json::Value e, NodeToJSON(plist_array_get_item(n, i), depth + 1));
        out.push_back(std::move(e));
      }
      return out;
    }
    case PLIST_DICT: {
      json::Value out = json::Value::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(n, &it);
      // The iterator is heap memory that the caller must free. The guard also covers the early
      // return taken when a member fails to convert.
      std::unique_ptr<void, void (*)(void*)> guard(it, free);
      for (;;) {
        char* key = nullptr;
        plist_t member = nullptr;
        plist_dict_next_item(n, it, &key, &member);
        // A null member marks the end of the dictionary. The key is freed on this path too, and
        // freeing a null pointer does nothing.
        if (member == nullptr) {
          free(key);
          break;
        }
        // The library allocates each key for the caller. Copying it and freeing it before the
        // recursion means no later return can leak it.
        std::string k = key == nullptr ? std::string() : std::string(key);
        free(key);
        auto v = NodeToJSON(member, depth + 1);
        // Every dictionary level adds its own key, so an error deep in the tree carries the keys
        // that lead to it.
        if (!v) return Fail(lib::base::Wrap(v.error(), k));
        out[k] = std::move(*v);
      }
      return out;
    }
    // Other node types, such as a UID, have no mapping. Failing the document is preferred to
    // losing a value without a word.
    default: return Fail("unsupported property-list value");
  }
}

// The top-level dictionary of an XML or binary property list.
Result<json::Value> DecodeDict(const std::string& bytes) {
  if (bytes.empty()) return Fail("empty property list");
  plist_t root = nullptr;
  // The return code is not used: root stays null when parsing fails, and that is tested below. The
  // guard may be made before the test because unique_ptr does not call its deleter on null.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr guard(root, plist_free);
  if (root == nullptr) return Fail("not a property list");
  // A property list may have an array or a plain value at its root, but the merge and the profile
  // decoder work on named members.
  if (plist_get_node_type(root) != PLIST_DICT) return Fail("not a dictionary");
  return NodeToJSON(root, 0);
}

// ---- JSON values to the profile ---------------------------------------------

std::string_view TypeName(const json::Value& v) {
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "a dictionary";
  return "null";
}

// Builds messages such as "banner.text: want a text, got a boolean". It returns a Status so that a
// getter can return the call directly.
Status WrongType(std::string_view where, std::string_view want, const json::Value& v) {
  return Fail(fmt::format("{}: want {}, got {}", where, want, TypeName(v)));
}

// Absent and null members keep the zero value, as a typed decoder leaves them.
Status GetText(const json::Value& v, std::string_view where, std::string* out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return WrongType(where, "a text", v);
  *out = v.get<std::string>();
  return Ok();
}

// Numbers and texts are refused, not converted. The text "true" gets through only after
// NormalizeManagedClaudeDesktopValue has made it a boolean, and the integer 1 does not get through
// at all.
Status GetBool(const json::Value& v, std::string_view where, bool* out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return WrongType(where, "a boolean", v);
  *out = v.get<bool>();
  return Ok();
}

// Takes any JSON number whose value is whole and fits an int, and never rounds: 30 and 30.0 both
// give 30, while 30.5 fails.
Status GetInt(const json::Value& v, std::string_view where, int* out) {
  if (v.is_null()) return Ok();
  if (v.is_number_integer()) {
    // The JSON library stores unsigned and signed integers apart. Unsigned ones are compared as
    // uint64_t, since reading a huge one as int64_t first could turn it negative and let it pass.
    // 2147483648 is one above the largest 32-bit int and fails here. Once the test has passed, the
    // int64_t read below is exact for both forms.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > uint64_t{std::numeric_limits<int>::max()}
                               : (v.get<int64_t>() > std::numeric_limits<int>::max() ||
                                  v.get<int64_t>() < std::numeric_limits<int>::min()))
      return Fail(fmt::format("{}: {} is out of range", where, v.dump()));
    *out = static_cast<int>(v.get<int64_t>());
    return Ok();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range is tested before the cast because converting a double that does not fit an int is
    // undefined behaviour. NaN differs from itself, so the first comparison refuses it as well.
    if (d != std::trunc(d) || d > std::numeric_limits<int>::max() ||
        d < std::numeric_limits<int>::min())
      return Fail(fmt::format("{}: {} is not an integer", where, v.dump()));
    *out = static_cast<int>(d);
    return Ok();
  }
  return WrongType(where, "an integer", v);
}

// Runs `element` on each entry and passes it the entry's place, such as
// allowedWorkspaceFolders[1], for its messages. A null list leaves *out as it was, while a real
// list replaces its contents. When an entry fails, *out keeps the entries decoded before it, so
// callers must drop it on error.
template <typename T, typename F>
Status GetList(const json::Value& v, std::string_view where, std::vector<T>* out, F element) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) return WrongType(where, "a list", v);
  out->clear();
  for (size_t i = 0; i < v.size(); ++i) {
    // A fresh value for every entry, so nothing carries over from the one before. A null entry is
    // appended as this default and keeps its position: ["a", null] becomes two texts, the second
    // empty.
    T e{};
    RETURN_IF_ERROR(element(v[i], fmt::format("{}[{}]", where, i), &e));
    out->push_back(std::move(e));
  }
  return Ok();
}

Status GetTextList(const json::Value& v, std::string_view where, std::vector<std::string>* out) {
  return GetList(v, where, out, GetText);
}

// A null member is kept as an empty text under its key rather than skipped. In a tool policy such
// an entry does not count as "allow".
Status GetTextMap(const json::Value& v, std::string_view where,
                  std::map<std::string, std::string>* out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return WrongType(where, "a dictionary", v);
  out->clear();
  for (const auto& [k, e] : v.items()) {
    std::string s;
    RETURN_IF_ERROR(GetText(e, fmt::format("{}.{}", where, k), &s));
    (*out)[k] = std::move(s);
  }
  return Ok();
}

// Calls `member(key, value)` for each member of the object `v`.
template <typename F>
Status ForMembers(const json::Value& v, std::string_view where, F member) {
  // Null is not let through here, so callers that accept a null object test for it first. The
  // first member that fails ends the walk.
  if (!v.is_object()) return WrongType(where, "a dictionary", v);
  for (const auto& [k, e] : v.items())
    RETURN_IF_ERROR(member(k, e, fmt::format("{}.{}", where, k)));
  return Ok();
}

// Member names are matched exactly, and those not listed are skipped without an error. They remain
// visible only in the document's raw JSON, so a check on the typed record cannot see them.
Status GetServer(const json::Value& v, std::string_view where, ClaudeDesktopMCPServer* s) {
  if (v.is_null()) return Ok();
  return ForMembers(v, where,
                    [&](const std::string& k, const json::Value& e, const std::string& w) {
                      if (k == "name") return GetText(e, w, &s->Name);
                      if (k == "transport") return GetText(e, w, &s->Transport);
                      if (k == "command") return GetText(e, w, &s->Command);
                      if (k == "args") return GetTextList(e, w, &s->Args);
                      if (k == "env") return GetTextMap(e, w, &s->Env);
                      if (k == "toolPolicy") return GetTextMap(e, w, &s->ToolPolicy);
                      if (k == "url") return GetText(e, w, &s->URL);
                      return Ok();
                    });
}

// A list of one-member objects ([{"name": ...}]) as the member's texts.
Status GetNamedList(const json::Value& v, std::string_view where, std::string_view member,
                    std::vector<std::string>* out) {
  // Entries must be objects, so ["a"] fails with "inferenceModels[0]: want a dictionary, got a
  // text". An object without the wanted member still adds an empty text: [{"name": "a"}, {"x": 1}]
  // gives "a" and "". The contract's test that the list is empty thus sees every entry, named or
  // not.
  return GetList(
      v, where, out, [&](const json::Value& e, const std::string& w, std::string* text) -> Status {
        if (e.is_null()) return Ok();
        return ForMembers(e, w,
                          [&](const std::string& k, const json::Value& m, const std::string& mw) {
                            return k == member ? GetText(m, mw, text) : Ok();
                          });
      });
}

// A folder without a path is still added to the list; ExpandClaudeDesktopFolder later rejects the
// empty path because it is not absolute.
Status GetFolder(const json::Value& v, std::string_view where, ClaudeDesktopAllowedFolder* f) {
  if (v.is_null()) return Ok();
  return ForMembers(v, where,
                    [&](const std::string& k, const json::Value& e, const std::string& w) {
                      if (k == "path") return GetText(e, w, &f->Path);
                      if (k == "isDefaultSelected") return GetBool(e, w, &f->IsDefaultSelected);
                      return Ok();
                    });
}

// Decodes one top-level member into its field of p, using the key itself as the place named in
// errors. Keys are compared exactly and an unknown key is no error, so a key in the wrong letter
// case would be dropped here. LoadManagedClaudeDesktopProfile refuses such variants before it
// comes to this.
Status GetMember(const std::string& key, const json::Value& v, ClaudeDesktopProfile& p) {
  const std::string& w = key;
  if (key == "inferenceProvider") return GetText(v, w, &p.InferenceProvider);
  if (key == "inferenceGatewayBaseUrl") return GetText(v, w, &p.InferenceGatewayBaseUrl);
  if (key == "inferenceGatewayApiKey") return GetText(v, w, &p.InferenceGatewayApiKey);
  if (key == "inferenceGatewayAuthScheme") return GetText(v, w, &p.InferenceGatewayAuthScheme);
  if (key == "inferenceSessionLifetimeSec") return GetInt(v, w, &p.InferenceSessionLifetimeSec);
  if (key == "inferenceCredentialHelper") return GetText(v, w, &p.InferenceCredentialHelper);
  if (key == "inferenceCredentialHelperArgs")
    return GetTextList(v, w, &p.InferenceCredentialHelperArgs);
  if (key == "inferenceCredentialHelperTtlSec")
    return GetInt(v, w, &p.InferenceCredentialHelperTtlSec);
  if (key == "inferenceCredentialHelperTimeoutSec")
    return GetInt(v, w, &p.InferenceCredentialHelperTimeoutSec);
  if (key == "inferenceCredentialHelperSilentRefreshEnabled") {
    // Null leaves the field unset, which is a different state from an explicit false. Decoding
    // into a local first means that a wrong type leaves the field untouched too.
    if (v.is_null()) return Ok();
    bool b = false;
    RETURN_IF_ERROR(GetBool(v, w, &b));
    p.InferenceCredentialHelperSilentRefreshEnabled = b;
    return Ok();
  }
  if (key == "modelDiscoveryEnabled") return GetBool(v, w, &p.ModelDiscoveryEnabled);
  if (key == "inferenceModels") return GetNamedList(v, w, "name", &p.InferenceModels);
  if (key == "managedMcpServers") return GetList(v, w, &p.ManagedMcpServers, GetServer);
  if (key == "isLocalDevMcpEnabled") return GetBool(v, w, &p.IsLocalDevMcpEnabled);
  if (key == "chatTabEnabled") return GetBool(v, w, &p.ChatTabEnabled);
  if (key == "isClaudeCodeForDesktopEnabled")
    return GetBool(v, w, &p.IsClaudeCodeForDesktopEnabled);
  if (key == "coworkTabEnabled") return GetBool(v, w, &p.CoworkTabEnabled);
  if (key == "disabledBuiltinTools") return GetTextList(v, w, &p.DisabledBuiltinTools);
  if (key == "disableBundledSkills") return GetBool(v, w, &p.DisableBundledSkills);
  if (key == "builtinToolPolicy") return GetTextMap(v, w, &p.BuiltinToolPolicy);
  if (key == "autoModeEnabled") return GetBool(v, w, &p.AutoModeEnabled);
  if (key == "disableBypassPermissionsMode") return GetText(v, w, &p.DisableBypassPermissionsMode);
  if (key == "allowedWorkspaceFolders") return GetList(v, w, &p.AllowedWorkspaceFolders, GetFolder);
  if (key == "coworkEgressAllowedHosts") return GetTextList(v, w, &p.CoworkEgressAllowedHosts);
  if (key == "claudeAiImport") {
    if (v.is_null()) return Ok();
    // Filled as a local and stored only once every member has decoded, so p never holds half an
    // import block. An empty dictionary still sets the field, with default members, whereas null
    // leaves it unset.
    ClaudeDesktopImport imp;
    RETURN_IF_ERROR(
        ForMembers(v, w, [&](const std::string& k, const json::Value& e, const std::string& mw) {
          if (k == "enabled") return GetBool(e, mw, &imp.Enabled);
          if (k == "exportEnabled") return GetBool(e, mw, &imp.ExportEnabled);
          if (k == "bannerBehavior") return GetText(e, mw, &imp.BannerBehavior);
          return Ok();
        }));
    p.ClaudeAiImport = imp;
    return Ok();
  }
  if (key == "allowedPluginMcpServers")
    return GetNamedList(v, w, "serverUrl", &p.AllowedPluginMcpServers);
  if (key == "userPluginUploadsEnabled") return GetBool(v, w, &p.UserPluginUploadsEnabled);
  if (key == "userPluginMarketplacesEnabled")
    return GetBool(v, w, &p.UserPluginMarketplacesEnabled);
  if (key == "skillCreationEnabled") return GetBool(v, w, &p.SkillCreationEnabled);
  if (key == "desktopHome") return GetText(v, w, &p.DesktopHome);
  if (key == "artifactsEnabled") return GetBool(v, w, &p.ArtifactsEnabled);
  if (key == "artifactsDesignEnabled") return GetBool(v, w, &p.ArtifactsDesignEnabled);
  if (key == "artifactsSlidesEnabled") return GetBool(v, w, &p.ArtifactsSlidesEnabled);
  if (key == "builtinBrowserEnabled") return GetBool(v, w, &p.BuiltinBrowserEnabled);
  if (key == "claudeInChromeEnabled") return GetBool(v, w, &p.ClaudeInChromeEnabled);
  if (key == "disableDeploymentModeChooser") return GetBool(v, w, &p.DisableDeploymentModeChooser);
  if (key == "banner") {
    if (v.is_null()) return Ok();
    // Built the same way as the import block: stored whole or not at all.
    ClaudeDesktopBanner b;
    RETURN_IF_ERROR(
        ForMembers(v, w, [&](const std::string& k, const json::Value& e, const std::string& mw) {
          if (k == "enabled") return GetBool(e, mw, &b.Enabled);
          if (k == "text") return GetText(e, mw, &b.Text);
          return Ok();
        }));
    p.Banner = b;
    return Ok();
  }
  if (key == "blockReadsOutsideWorkingDirectories")
    return GetBool(v, w, &p.BlockReadsOutsideWorkingDirectories);
  // Payload metadata, app-behaviour keys and unknown keys end up here and are ignored by the typed
  // profile.
  return Ok();
}

// ---- Messages ----------------------------------------------------------------

// ["a" "b"]
std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += Quote(items[i]);
  }
  return out + "]";
}

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Folds only the letters A to Z, independent of the locale: 'B' is 66, and adding 32 gives 98,
// 'b'. All other bytes must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result is a view into s and is valid only as long as s's storage. For "  7 " the first and
// last kept positions are both 2, so the length is 2 - 2 + 1 = 1. Text made of spaces alone gives
// an empty view.
std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Keys that a pre-approves and b does not, whether b lacks the key or gives it another value. With
// a = {bash: allow, read: ask} and b = {bash: ask} the result is bash. The compatibility check
// calls it in both directions.
std::vector<std::string> AllowKeys(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;  // a's keys are sorted already
  for (const auto& [k, v] : a) {
    if (v != "allow") continue;
    auto it = b.find(k);
    if (it == b.end() || it->second != "allow") out.push_back(k);
  }
  return out;
}

// A higher rank counts as wider access, and an empty value ranks as "standard". An unknown value
// has no rank, and the caller decides what that means for each side.
std::optional<int> DesktopHomeRank(std::string_view v) {
  if (v == "off") return 0;
  if (v == "no-vm") return 1;
  if (v == "simple") return 2;
  if (v == "standard" || v.empty()) return 3;
  return std::nullopt;
}

}  // namespace

// ---- Reading ----------------------------------------------------------------

std::vector<std::string> ManagedClaudeDesktopProfilePaths() {
  // The device-wide file comes first. The reader merges in list order, so a key that the user's
  // file also sets takes the user's value.
  std::vector<std::string> out = {lib::platform::ClaudeDesktopManagedPreferencesPlist()};
  const std::string user = ClaudePolicyTargetUser();
  // A name that would leave the folder names no user's file.
  if (fsutil::IsSafePathElement(user))
    out.push_back(lib::platform::ManagedPreferencesDir() + "/" + user + "/" +
                  std::string(kProfileFile));
  return out;
}

// Returns one merged dictionary plus a flag that tells "no file at all" apart from "a file with
// nothing in it". Either file is enough to set the flag.
Result<ManagedClaudeDesktopPlists> ReadManagedClaudeDesktopPlists() {
  ManagedClaudeDesktopPlists out{json::Value::object(), false};
  for (const std::string& path : ManagedClaudeDesktopProfilePaths()) {
    auto bytes = fsutil::ReadRegularFile(path, kMaxManagedProfileSize);
    if (!bytes) {
      // Only a missing file is passed over. Any other read error stops the whole read, because
      // going on could make an installed profile look absent or incomplete.
      if (fsutil::IsNotExist(bytes.error())) continue;
      return Fail(
          Error::Wrap(bytes.error(), fmt::format("read Claude Desktop managed profile {}", path)));
    }
    auto dict = DecodeDict(*bytes);
    if (!dict)
      return Fail(
          Error::Wrap(dict.error(), fmt::format("decode Claude Desktop managed profile {}", path)));
    // The merge works on top-level keys only. A list or dictionary in the later file replaces the
    // earlier one entirely; their entries are not combined.
    for (auto& [k, v] : dict->items()) out.merged[k] = v;
    out.found = true;
  }
  return out;
}

bool IsClaudeDesktopAppBehaviourKey(std::string_view key) {
  return std::find(kAppBehaviourKeys.begin(), kAppBehaviourKeys.end(), key) !=
         kAppBehaviourKeys.end();
}

// Answers true when in doubt: a file that cannot be read or decoded counts as present, so the
// preflight refuses instead of launching as if the Mac were unmanaged.
bool ManagedClaudeDesktopProfilePresent() {
  auto read = ReadManagedClaudeDesktopPlists();
  if (!read) return true;
  if (!read->found) return false;
  for (const auto& [k, v] : read->merged.items()) {
    // One key outside both groups is enough, even one the profile table does not know. A file with
    // only PayloadUUID and egressProxyUrl is not a profile; adding chatTabEnabled makes it one.
    if (!k.starts_with("Payload") && !IsClaudeDesktopAppBehaviourKey(k)) return true;
  }
  return false;
}

// An empty result means the key is not a profile key as spelled; letter case matters. The loader
// relies on this to pick out the keys it must compare for case variants.
std::optional<ClaudeDesktopProfileKind> ClaudeDesktopProfileKindOf(std::string_view key) {
  if (key.empty() || key == "-") return std::nullopt;
  for (const KeyKind& k : kProfileKinds) {
    if (k.key == key) return k.kind;
  }
  return std::nullopt;
}

// In table order. The views point at string literals, so they stay valid for the life of the
// program.
std::vector<std::string_view> ClaudeDesktopProfileKeys() {
  std::vector<std::string_view> out;
  for (const KeyKind& k : kProfileKinds) out.push_back(k.key);
  return out;
}

// Managed values may arrive as text even for lists, booleans and numbers. This turns such text
// into the value it spells and gives back the input unchanged when it spells none, leaving the
// typed getters to report the mismatch.
json::Value NormalizeManagedClaudeDesktopValue(std::string_view key, const json::Value& value) {
  // Text keys are exempt, so an API key made of digits stays a text. A key with no kind does not
  // equal kText, so unknown keys are converted like the rest.
  if (!value.is_string() || ClaudeDesktopProfileKindOf(key) == Kind::kText) return value;
  // The reference matters: t is a view, and viewing a temporary copy of the text would leave it
  // dangling.
  const std::string_view t = TrimASCIISpace(value.get_ref<const std::string&>());
  // The text ["*"] becomes a list with one entry. Text that opens like JSON but does not parse is
  // returned as it came, and for a list key it then fails as "want a list, got a text".
  if (t.starts_with('[') || t.starts_with('{')) {
    if (auto parsed = json::Parse(t)) return *parsed;
    return value;
  }
  // Exact lower case after trimming, so " true " converts and "True" stays a text.
  if (t == "true") return true;
  if (t == "false") return false;
  // A decimal integer with an optional sign.
  std::string_view digits = t.starts_with('+') ? t.substr(1) : t;
  // from_chars reads a leading minus but not a plus, so one plus is removed by hand. The test
  // below keeps "++5" and "+-5" from passing as numbers, while "+30" gives 30.
  int64_t n = 0;
  if (!digits.empty() && !digits.starts_with('+') &&
      !(t.starts_with('+') && digits.starts_with('-'))) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole text must be used up and fit an int64_t. "30s", "1.5" and a number that overflows
    // all stay texts, and GetInt refuses them later.
    if (ec == std::errc() && end == digits.data() + digits.size()) return n;
  }
  return value;
}

// Expects values that are already normalised, since the getters do not convert text. Keys missing
// from v keep the record's defaults, and the first member that fails ends the decoding.
Result<ClaudeDesktopProfile> ClaudeDesktopProfileFromJSON(const json::Value& v) {
  if (!v.is_object()) return lib::base::Fail(WrongType("profile", "a dictionary", v).error());
  ClaudeDesktopProfile p;
  for (const auto& [k, e] : v.items()) RETURN_IF_ERROR(GetMember(k, e, p));
  return p;
}

// Has three outcomes: an error, an empty optional when no file exists, and a document. Callers
// must tell the first two apart, because an unreadable profile is not an absent one.
Result<std::optional<ManagedClaudeDesktopDoc>> LoadManagedClaudeDesktopProfile() {
  ASSIGN_OR_RETURN(ManagedClaudeDesktopPlists read, ReadManagedClaudeDesktopPlists());
  if (!read.found) return std::optional<ManagedClaudeDesktopDoc>();
  // Claude Desktop's own reading of a key may not be exact; a variant
  // could set what the check below never sees.
  for (const auto& [k, v] : read.merged.items()) {
    // A key spelled exactly as in the table is accepted at once, so only the others are compared.
    // "ModelDiscoveryEnabled" has no kind but equals modelDiscoveryEnabled when case is ignored,
    // and fails the load.
    if (ClaudeDesktopProfileKindOf(k)) continue;
    for (const KeyKind& known : kProfileKinds) {
      if (EqualsIgnoringCase(k, known.key))
        return Fail(fmt::format("the Claude Desktop managed profile sets {}, a case variant of {}",
                                Quote(k), Quote(known.key)));
    }
  }
  // raw keeps every merged key in normalised form, including those the typed profile ignores.
  // Validate needs it to tell a key that is missing from one set to false.
  ManagedClaudeDesktopDoc doc{{}, json::Value::object()};
  for (const auto& [k, v] : read.merged.items())
    doc.raw[k] = NormalizeManagedClaudeDesktopValue(k, v);
  auto profile = ClaudeDesktopProfileFromJSON(doc.raw);
  if (!profile) return Fail(Error::Wrap(profile.error(), "read Claude Desktop managed profile"));
  doc.profile = std::move(*profile);
  return std::optional<ManagedClaudeDesktopDoc>(std::move(doc));
}

// ---- The contract -------------------------------------------------------------

Status ValidateManagedClaudeDesktopContract(int port, const std::string& launcher,
                                            const ClaudeDesktopProfile& p) {
  // Problems are collected instead of returned one by one, so a single run tells the administrator
  // everything that has to change.
  std::vector<std::string> problems;
  if (p.InferenceProvider != "gateway")
    problems.push_back(
        fmt::format("inferenceProvider is {}, want \"gateway\"", Quote(p.InferenceProvider)));
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  if (p.InferenceGatewayBaseUrl != base)
    problems.push_back(fmt::format("inferenceGatewayBaseUrl is {}, want {}",
                                   Quote(p.InferenceGatewayBaseUrl), Quote(base)));
  if (p.InferenceCredentialHelper != launcher)
    problems.push_back(fmt::format("inferenceCredentialHelper is {}, want {}",
                                   Quote(p.InferenceCredentialHelper), Quote(launcher)));
  // Compared as a whole list, so the number of arguments and their order matter too.
  const std::vector<std::string> want_args = {"zurare-daduroz-evuridi", "credential"};
  if (p.InferenceCredentialHelperArgs != want_args)
    problems.push_back(fmt::format("inferenceCredentialHelperArgs is {}, want {}",
                                   QuotedList(p.InferenceCredentialHelperArgs),
                                   QuotedList(want_args)));
  if (!p.ModelDiscoveryEnabled) problems.push_back("modelDiscoveryEnabled is not true");
  if (!p.InferenceModels.empty())
    problems.push_back("inferenceModels is set, which turns model discovery off");
  // Sees only an explicit true. A missing key also reads as false here, which is why
  // ManagedClaudeDesktopDoc::Validate looks at the raw value as well.
  if (p.IsLocalDevMcpEnabled) problems.push_back("isLocalDevMcpEnabled is true");
  // Only an empty list is a problem here. Which hosts are listed is weighed against the session in
  // ManagedClaudeDesktopCompatibility.
  if (p.CoworkEgressAllowedHosts.empty())
    problems.push_back(
        "coworkEgressAllowedHosts is empty; it must be [\"*\"] or the Kestrova hosts");
  if (!p.DisableDeploymentModeChooser)
    problems.push_back(
        "disableDeploymentModeChooser is not true, so claude.ai sign-in stays available");
  // The size is tested first, so entry 0 is read only when it exists. The branches after this one
  // rely on there being exactly one server, and the chain reports at most one server problem:
  // wrong list, then wrong command, then missing variable.
  if (p.ManagedMcpServers.size() != 1 || p.ManagedMcpServers[0].Name != "kestrova") {
    std::vector<std::string> names;
    for (const ClaudeDesktopMCPServer& s : p.ManagedMcpServers) names.push_back(s.Name);
    problems.push_back(fmt::format(
        "managedMcpServers is {}, want exactly one server named \"kestrova\"", QuotedList(names)));
  } else if (const ClaudeDesktopMCPServer& s = p.ManagedMcpServers[0]; s.Command != launcher) {
    problems.push_back(
        fmt::format("the kestrova MCP server runs {}, want {}", Quote(s.Command), Quote(launcher)));
  } else if (auto it = s.Env.find(std::string(kStaticProfileEnv));
             it == s.Env.end() || it->second != "1") {
    // Reached when the variable is absent and also when it has another value, such as "true".
    problems.push_back(fmt::format("the kestrova MCP server env lacks {}=1", kStaticProfileEnv));
  }
  if (problems.empty()) return Ok();
  return Fail(Joined(problems, "; "));
}

// Adds a check on the raw JSON to the contract on the typed profile. The contract's own problems
// are joined with semicolons and form one part; the parts are put on separate lines.
Status ManagedClaudeDesktopDoc::Validate(int port, const std::string& launcher) const {
  std::vector<std::string> parts;
  if (Status s = ValidateManagedClaudeDesktopContract(port, launcher, profile); !s)
    parts.push_back(s.error().Message());
  // The profile's own false is not written when it is left out, and
  // Claude Desktop's default for a missing key may be true.
  const auto it = raw.find("isLocalDevMcpEnabled");
  // Missing, null and non-boolean values all fail. raw is already normalised, so the text "false"
  // passes. An explicit true is reported twice, here and by the contract, while a missing key is
  // reported only here.
  if (it == raw.end() || !it->is_boolean() || it->get<bool>())
    parts.push_back("isLocalDevMcpEnabled is not set to false");
  if (parts.empty()) return Ok();
  return Fail(Joined(parts, "\n"));
}

// ---- Compatibility ------------------------------------------------------------

std::vector<std::string> SetDifference(const std::vector<std::string>& a,
                                       const std::vector<std::string>& b) {
  // Going through sets removes duplicates and sorts the result, so messages do not depend on the
  // order in a profile: {b, a, b, c} without {c} gives {a, b}.
  const std::set<std::string> in_b(b.begin(), b.end());
  std::set<std::string> out;
  for (const std::string& s : a) {
    if (!in_b.contains(s)) out.insert(s);
  }
  return {out.begin(), out.end()};
}

// Gives a cleaned absolute path, or nothing when the home folder is unknown or the path is
// relative.
std::optional<std::string> ExpandClaudeDesktopFolder(const std::string& folder) {
  std::string path = folder;
  // Only the current user's home is expanded. For "~/src", substr(1) keeps the slash, giving the
  // home path followed by /src. A form like "~bob" is left alone and then fails the absolute-path
  // test.
  if (folder == "~" || folder.starts_with("~/")) {
    auto home = lib::platform::Home();
    if (!home || home->empty()) return std::nullopt;
    path = *home + folder.substr(1);
  }
  if (!path.starts_with('/')) return std::nullopt;
  return lib::proc::CleanPath(path);
}

// True when the workspace is one of the folders or lies below one. An empty list gives false, so a
// caller for whom an empty list means no restriction must test for that first, as
// ManagedClaudeDesktopWorkspace does.
bool WorkspaceWithinAllowedFolders(const std::string& workspace,
                                   const std::vector<ClaudeDesktopAllowedFolder>& folders) {
  // Both sides go through CleanPath, so they are compared in the same form.
  const std::string ws = lib::proc::CleanPath(workspace);
  for (const ClaudeDesktopAllowedFolder& f : folders) {
    std::optional<std::string> dir = ExpandClaudeDesktopFolder(f.Path);
    if (!dir) continue;
    if (ws == *dir) return true;
    // The trailing slash makes the match end at a path component: /work covers /work/app but not
    // /workshop. The root folder already ends in a slash, and adding another would match nothing.
    const std::string prefix = dir->ends_with('/') ? *dir : *dir + "/";
    if (ws.starts_with(prefix)) return true;
  }
  return false;
}

// Keeps the workspace when the device sets no folders or already covers it. Otherwise it picks one
// of the device's folders and sets the second member to true, so callers can tell the user about
// the switch.
Result<ManagedWorkspace> ManagedClaudeDesktopWorkspace(const std::string& workspace,
                                                       const ClaudeDesktopProfile& installed) {
  const auto& folders = installed.AllowedWorkspaceFolders;
  if (folders.empty() || WorkspaceWithinAllowedFolders(workspace, folders))
    return ManagedWorkspace{workspace, false};
  std::vector<ClaudeDesktopAllowedFolder> ordered = folders;
  // Folders selected by default come first, and the stable form keeps the profile's order within
  // each group: A, B*, C, D* with the starred ones selected becomes B, D, A, C.
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const ClaudeDesktopAllowedFolder& f) { return f.IsDefaultSelected; });
  // Takes the first folder that resolves; one that does not is skipped and is not an error unless
  // all of them fail.
  for (const ClaudeDesktopAllowedFolder& f : ordered) {
    if (std::optional<std::string> dir = ExpandClaudeDesktopFolder(f.Path))
      return ManagedWorkspace{*dir, true};
  }
  return Fail(fmt::format(
      "workspace {} is outside the device profile's folders and none of them can be resolved",
      workspace));
}

// Compares the device profile d with the session's wishes s. Where the device permits more than
// the session, the difference is a refusal, since the installed profile cannot be tightened for
// one session. Where it permits less, it is a limitation the user is told about. One setting can
// yield both.
ClaudeDesktopCompatibility ManagedClaudeDesktopCompatibility(const std::string& workspace,
                                                             const ClaudeDesktopProfile& d,
                                                             const ClaudeDesktopProfile& s) {
  ClaudeDesktopCompatibility out;
  auto& refuse = out.refusals;
  auto& limit = out.limitations;

  // If the device disables {A} and the session {A, B}, B would stay enabled against the session's
  // wish, so the session is refused with B named. The next test covers the opposite direction.
  if (auto list = SetDifference(s.DisabledBuiltinTools, d.DisabledBuiltinTools); !list.empty())
    refuse.push_back("disabledBuiltinTools (device profile enables " + Joined(list, ", ") + ")");
  if (auto list = SetDifference(d.DisabledBuiltinTools, s.DisabledBuiltinTools); !list.empty())
    limit.push_back("disabledBuiltinTools (" + Joined(list, ", ") + ")");

  if (auto keys = AllowKeys(d.BuiltinToolPolicy, s.BuiltinToolPolicy); !keys.empty())
    refuse.push_back("builtinToolPolicy (device profile pre-approves " + Joined(keys, ", ") + ")");
  if (auto keys = AllowKeys(s.BuiltinToolPolicy, d.BuiltinToolPolicy); !keys.empty())
    limit.push_back("builtinToolPolicy (" + Joined(keys, ", ") + " not pre-approved)");

  // A surface the device turns on that the session turns off is a refusal.
  auto surface = [&](std::string_view key, bool dv, bool sv) {
    // Equal values add nothing. emplace_back is needed because a std::string is not built
    // implicitly from a string_view.
    if (dv && !sv) refuse.emplace_back(key);
    if (!dv && sv) limit.emplace_back(key);
  };
  surface("autoModeEnabled", d.AutoModeEnabled, s.AutoModeEnabled);
  // This setting switches something off, so the directions are reversed and `surface` does not fit
  // as it stands. Only the exact value "disable" counts as off.
  const bool d_bypass_off = d.DisableBypassPermissionsMode == "disable";
  const bool s_bypass_off = s.DisableBypassPermissionsMode == "disable";
  if (s_bypass_off && !d_bypass_off) refuse.emplace_back("disableBypassPermissionsMode");
  if (d_bypass_off && !s_bypass_off) limit.emplace_back("disableBypassPermissionsMode");
  surface("artifactsEnabled", d.ArtifactsEnabled, s.ArtifactsEnabled);
  surface("artifactsDesignEnabled", d.ArtifactsDesignEnabled, s.ArtifactsDesignEnabled);
  surface("artifactsSlidesEnabled", d.ArtifactsSlidesEnabled, s.ArtifactsSlidesEnabled);
  surface("builtinBrowserEnabled", d.BuiltinBrowserEnabled, s.BuiltinBrowserEnabled);
  surface("claudeInChromeEnabled", d.ClaudeInChromeEnabled, s.ClaudeInChromeEnabled);

  // A device value that cannot be ranked cannot be shown to be narrow enough, so it is refused
  // outright.
  if (std::optional<int> dr = DesktopHomeRank(d.DesktopHome); !dr) {
    refuse.push_back("desktopHome (device profile sets unknown value " + Quote(d.DesktopHome) +
                     ")");
  } else {
    // An unknown session value is treated as the widest rank and so never causes a refusal. Device
    // "standard" (3) with session "simple" (2) is refused; device "no-vm" (1) with session
    // "standard" (3) is a limitation.
    const int sr = DesktopHomeRank(s.DesktopHome).value_or(3);
    if (sr < *dr) refuse.emplace_back("desktopHome");
    if (*dr < sr) limit.emplace_back("desktopHome");
  }

  // Another setting that switches something off: the session wanting it set while the device
  // leaves it unset is the refusal.
  if (s.DisableBundledSkills && !d.DisableBundledSkills)
    refuse.emplace_back("disableBundledSkills");
  if (d.DisableBundledSkills && !s.DisableBundledSkills) limit.emplace_back("disableBundledSkills");

  // A missing import block counts as switched off, the same as one whose enabled member is false.
  const bool d_import = d.ClaudeAiImport && d.ClaudeAiImport->Enabled;
  const bool s_import = s.ClaudeAiImport && s.ClaudeAiImport->Enabled;
  surface("claudeAiImport", d_import, s_import);

  const auto& dh = d.CoworkEgressAllowedHosts;
  const auto& sh = s.CoworkEgressAllowedHosts;
  // "*" stands for every host, so a list containing it is never compared entry by entry.
  const bool d_all = Contains(dh, "*"), s_all = Contains(sh, "*");
  // An empty device list against named session hosts is refused in its own words, because the set
  // difference below would be empty and show no conflict. When the session allows "*", no refusal
  // is made whatever the device lists.
  if (dh.empty() && !sh.empty() && !s_all) {
    refuse.emplace_back("coworkEgressAllowedHosts (device profile sets none)");
  } else if (!d_all && !s_all) {
    if (auto extra = SetDifference(dh, sh); !extra.empty())
      refuse.push_back("coworkEgressAllowedHosts (device profile allows " + Joined(extra, ", ") +
                       ")");
  } else if (d_all && !s_all) {
    refuse.emplace_back("coworkEgressAllowedHosts (device profile allows every host)");
  }
  // The limiting half of the comparison runs apart from the refusals, so both can apply. With
  // device hosts {a, b} and session hosts {b, c}, a is refused above and c is reported here as not
  // allowed.
  if (!dh.empty() && !d_all && !s_all) {
    if (auto missing = SetDifference(sh, dh); !missing.empty())
      limit.push_back("coworkEgressAllowedHosts (" + Joined(missing, ", ") + " not allowed)");
  } else if (s_all && !d_all) {
    limit.emplace_back("coworkEgressAllowedHosts");
  }

  // A device without a folder list restricts nothing. Otherwise the workspace is resolved again
  // from the one asked for, which is how a replacement comes to light.
  if (!d.AllowedWorkspaceFolders.empty()) {
    auto chosen = ManagedClaudeDesktopWorkspace(workspace, d);
    if (!chosen) {
      refuse.push_back("allowedWorkspaceFolders (" + chosen.error().Message() + ")");
    } else {
      // CheckClaudeDesktopManagedCompatibility recognises this item by its leading "workspace ",
      // so the wording must change in both places together.
      if (chosen->replaced)
        limit.push_back("workspace " + workspace + " replaced by " + chosen->workspace);
      if (s.AllowedWorkspaceFolders.empty()) limit.emplace_back("allowedWorkspaceFolders");
    }
  }
  return out;
}

Status CheckClaudeDesktopManagedCompatibility(const std::string& workspace, std::ostream& notices,
                                              const ClaudeDesktopProfile& installed,
                                              const ClaudeDesktopProfile& session) {
  // Refusals are looked at first and end the check, so no notices are written for a session that
  // will not start.
  const ClaudeDesktopCompatibility c =
      ManagedClaudeDesktopCompatibility(workspace, installed, session);
  if (!c.refusals.empty())
    return Fail(fmt::format(
        "this session is stricter than the Claude Desktop profile your organization installed on "
        "this Mac ({}); Claude Desktop cannot be narrowed per session, so use `kestrova run "
        "claude` instead",
        Joined(c.refusals, "; ")));
  // A replaced workspace gets a line of its own, since it is a full sentence and not a setting
  // name. The other items are gathered into one closing line.
  std::vector<std::string> rest;
  for (const std::string& item : c.limitations) {
    if (item.starts_with("workspace "))
      notices << "Kestrova Claude Desktop: limited by the device profile: " << item << "\n";
    else
      rest.push_back(item);
  }
  if (!rest.empty())
    notices << "Kestrova Claude Desktop: limited by the device profile on: " << Joined(rest, "; ")
            << "\n";
  return Ok();
}

// Returns the folder the launch must use, which may differ from the workspace passed in.
Result<std::string> PrepareManagedClaudeDesktopLaunch(
    const std::string& workspace,
    const std::function<ClaudeDesktopProfile(const std::string&)>& session_profile,
    std::ostream& notices, const ClaudeDesktopProfile& installed) {
  std::string chosen = workspace;
  // A failure is not reported at this point. The compatibility check below resolves the same
  // workspace again and turns the failure into a refusal with its reason.
  if (auto w = ManagedClaudeDesktopWorkspace(workspace, installed)) chosen = w->workspace;
  // The session profile is built for the folder that will really be used, while the check below
  // gets the original workspace so that it can report the replacement.
  const ClaudeDesktopProfile session = session_profile(chosen);
  RETURN_IF_ERROR(CheckClaudeDesktopManagedCompatibility(workspace, notices, installed, session));
  return chosen;
}

// ---- Preflight and status ---------------------------------------------------------

Result<std::optional<ClaudeDesktopManagedLaunchState>> ClaudeDesktopManagedPreflight(
    const managedprefs::Prefs& prefs) {
  using State = std::optional<ClaudeDesktopManagedLaunchState>;
  // An empty state means neither the preference nor a profile is there, and the launch needs no
  // managed handling. A profile without the preference is refused, and so is the preference
  // without a profile, so a half-finished deployment does not launch.
  if (!prefs.ClaudeDesktopManaged) {
    if (ManagedClaudeDesktopProfilePresent())
      return Fail(
          "this Mac has a Claude Desktop managed profile (com.anthropic.claudefordesktop), but "
          "claude_desktop_managed is not set in the Kestrova managed prefs (ai.kestrova.cli), so "
          "Claude Desktop would ignore the profile Tellan writes for this launch; run `kestrova "
          "doctor` and ask your IT team to deploy both profiles together");
    return State();
  }
  auto doc = LoadManagedClaudeDesktopProfile();
  if (!doc)
    return Fail(Error::Wrap(doc.error(),
                            "the Kestrova managed prefs say Claude Desktop is managed, but its "
                            "managed profile cannot be read"));
  // A load that succeeds with an empty optional means no file was found. It has its own message
  // because the remedy differs from that for an unreadable file.
  if (!*doc)
    return Fail(
        "the Kestrova managed prefs say Claude Desktop is managed but no "
        "com.anthropic.claudefordesktop managed profile is installed; run `kestrova doctor` and "
        "ask your IT team to deploy the Claude Desktop profile");
  // The port the contract is checked against is the one handed back, so the caller serves the
  // address the profile points to.
  const int port = prefs.BrokerPort();
  if (Status s = (*doc)->Validate(port, lib::platform::GovernedLauncher()); !s)
    return Fail(Error(fmt::format(
        "Tellan cannot govern a Claude Desktop profile it did not render: {}; run `kestrova "
        "doctor`",
        s.error().Message())));
  // The profile is moved out of the document, which is not used afterwards.
  return State(ClaudeDesktopManagedLaunchState{port, std::move((*doc)->profile)});
}

// Reports what the preflight would object to without failing: errors from loading and validation
// become the text in Problem.
ClaudeDesktopManagedStatus CurrentClaudeDesktopManagedStatus(const managedprefs::Prefs& prefs) {
  ClaudeDesktopManagedStatus st;
  st.Managed = prefs.ClaudeDesktopManaged;
  st.Port = prefs.BrokerPort();
  st.Present = ManagedClaudeDesktopProfilePresent();
  // Without the preference no Problem is set, so a caller has to look at Present to notice a
  // profile nobody announced.
  if (!st.Managed) return st;
  auto doc = LoadManagedClaudeDesktopProfile();
  if (!doc) {
    st.Problem = doc.error().Message();
  } else if (!*doc) {
    // The load reads the files anew, so its finding that there are none overrides the earlier
    // answer.
    st.Present = false;
  } else if (Status s = (*doc)->Validate(st.Port, lib::platform::GovernedLauncher()); !s) {
    // Present may be false here: a file holding only app-behaviour keys does not count as a
    // profile, yet it is loaded and fails the contract.
    st.Problem = s.error().Message();
  }
  return st;
}

}  // namespace kestrova::cli::claudedesktop

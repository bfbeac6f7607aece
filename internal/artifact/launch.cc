/*
 * Decides whether an artifact may be launched by the running CLI and prepares its arguments and
 * environment. The launch check compares versions before and after verifying the signed manifest,
 * since both the caller and the manifest state a minimum. Argument templates are then filled from
 * the decoded configuration, one argument for each entry, and the environment is copied from this
 * process by an allowlist.
 */
#include "internal/artifact/launch.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "re2/re2.h"

namespace kestrova::artifact {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;

namespace {

struct Version {
  uint64_t major, minor, patch;
};

// Accepts plain decimal digits only. Overflow gives no value instead of wrapping:
// 18446744073709551616, which is 2^64, is refused.
std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Version> ParseVersion(std::string_view s) {
  if (s.starts_with("v")) s.remove_prefix(1);
  size_t a = s.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = s.find('.', a + 1);
  if (b == std::string_view::npos || s.find('.', b + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto x = Number(s.substr(0, a)), y = Number(s.substr(a + 1, b - a - 1)),
       z = Number(s.substr(b + 1));
  if (!x || !y || !z) return std::nullopt;
  return Version{*x, *y, *z};
}

Error VersionError(std::string required, std::string_view running, bool from_manifest) {
  CLIVersionError e{.Required = std::move(required),
                    .Running = std::string(running),
                    .FromManifest = from_manifest};
  // The text is made before `e` is moved into the payload. Callers can read the versions from the
  // payload without parsing the message.
  std::string text = e.Message();
  return Error::WithPayload(std::move(text), std::move(e));
}

// The key is 1 to 64 characters, a lower-case letter first. The pattern is compiled once and kept
// for the life of the process.
const RE2& PlaceholderPattern() {
  static const RE2* re = new RE2(R"(^\{\{config\.([a-z][a-z0-9_]{0,63})\}\}$)");
  return *re;
}

// The type name an error shows for a decoded JSON value: "<nil>",
// "[]interface {}", "map[string]interface {}", else the scalar's kind.
std::string TypeName(const lib::json::Value& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return v.type_name();
}

// Shortest round-trip text of a float64, in exponent form when the decimal
// exponent is below -4 or at least 6, fixed notation otherwise.
std::string ShortestFloat(double f) {
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  int exp = 0;
  size_t e = s.find('e');
  // from_chars accepts a minus sign but not a plus, so for "1.5e+03" parsing starts after the
  // plus, and for "1.5e-05" at the minus.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // 0.00001 has exponent -5 and stays "1e-05"; 1234.5 has exponent 3 and becomes "1234.5".
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[512];
  auto q = std::to_chars(fixed, fixed + sizeof fixed, f, std::chars_format::fixed);
  return std::string(fixed, static_cast<size_t>(q.ptr - fixed));
}

Result<std::string> ScalarString(const lib::json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) {
    double f = v.get<double>();
    // The range test must come before the cast, because converting an out-of-range double to int64
    // is undefined. The upper bound is exclusive, as 2^63 itself does not fit. Whole values print
    // without a fraction or exponent: 3.0 gives "3" and 1e6 gives "1000000".
    if (std::isfinite(f) && f >= -9223372036854775808.0 && f < 9223372036854775808.0 &&
        static_cast<double>(static_cast<int64_t>(f)) == f) {
      return std::to_string(static_cast<int64_t>(f));
    }
    return ShortestFloat(f);
  }
  return Fail("unsupported non-scalar configuration value (" + TypeName(v) + ")");
}

}  // namespace

std::string CLIVersionError::Message() const {
  // Gives for example "artifact requires CLI 1.4.0 (running 1.2.0)"; the first word appears only
  // when the minimum came from the manifest.
  return fmt::format("{}requires CLI {} (running {})", FromManifest ? "artifact " : "", Required,
                     Running);
}

bool VersionAtLeast(std::string_view running, std::string_view required) {
  auto r = ParseVersion(running), q = ParseVersion(required);
  // A version that cannot be parsed, on either side, counts as not new enough, so a launch is
  // refused.
  if (!r || !q) return false;
  // The first differing part decides, compared as numbers: 1.10.0 is newer than 1.9.0, and 2.0.0
  // is newer than 1.9.9.
  if (r->major != q->major) return r->major > q->major;
  if (r->minor != q->minor) return r->minor > q->minor;
  return r->patch >= q->patch;
}

Result<Manifest> VerifyForLaunch(const TrustSource* builtin, const TrustSource* tenant,
                                 std::string_view running, std::string_view runtime_ref,
                                 std::string_view required, std::string_view key_id,
                                 std::string_view manifest, std::string_view signature) {
  // Comes before verification, so a CLI that is too old gets the version error even if it would
  // also reject the manifest.
  if (!VersionAtLeast(running, required)) {
    return Fail(VersionError(std::string(required), running, false));
  }
  ASSIGN_OR_RETURN(Manifest m, VerifyAndParse(key_id, manifest, signature, builtin, tenant));
  // A valid signature only shows that the manifest is genuine; this ties it to the runtime being
  // launched.
  if (m.Ref != runtime_ref) return Fail("artifact manifest ref does not match runtime ref");
  // The manifest's own minimum can be used only now, after its signature has been checked.
  if (!VersionAtLeast(running, m.MinimumCLIVersion)) {
    return Fail(VersionError(m.MinimumCLIVersion, running, true));
  }
  return m;
}

// The whole entry must be a placeholder; "--port={{config.port}}" gives "" and is passed on
// literally. An empty result is unambiguous because a key has at least one character.
std::string PlaceholderKey(std::string_view entry) {
  std::string key;
  if (!RE2::FullMatch(entry, PlaceholderPattern(), &key)) return "";
  return key;
}

Result<std::vector<std::string>> ExpandArgs(const std::vector<std::string>& tmpl,
                                            const lib::json::Value& configuration) {
  std::vector<std::string> out;
  out.reserve(tmpl.size());
  for (const std::string& entry : tmpl) {
    std::string key = PlaceholderKey(entry);
    if (key.empty()) {
      out.push_back(entry);
      continue;
    }
    // A configuration that is not an object holds no keys, so any placeholder then fails as
    // undeclared.
    auto it = configuration.is_object() ? configuration.find(key) : configuration.end();
    if (!configuration.is_object() || it == configuration.end()) {
      return Fail("args_template references undeclared configuration key " + lib::base::Quote(key));
    }
    ASSIGN_OR_RETURN(std::string arg, ScalarString(*it),
                     "configuration key " + lib::base::Quote(key));
    // The value is added as one argument, without splitting, so a string with spaces stays whole.
    out.push_back(std::move(arg));
  }
  return out;
}

std::map<std::string, std::string> BuildEnv(const std::vector<std::string>& allowlist) {
  std::map<std::string, std::string> env;
  for (const std::string& name : allowlist) {
    // Names that are not set are left out of the map, so the child sees them as unset too.
    if (auto v = lib::base::LookupEnv(name)) env[name] = *v;
  }
  return env;
}

}  // namespace kestrova::artifact

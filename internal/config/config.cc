/*
 * Builds the settings of a process in layers. The file and the environment variables choose a
 * product and an environment, these choose a row of a built-in preset table, and the row fills the
 * endpoints. URL variables and then the managed backend URL are laid over that, so the order of
 * steps in Load decides which source wins. LoadChecked wraps Load with the errors that Load
 * swallows, and Save writes the current values back as TOML. The path helpers derive their
 * locations from one folder under the home directory.
 */
#include "internal/config/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <toml++/toml.h>

#include "fmt/format.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/quote.h"
#include "lib/platform/system.h"

namespace kestrova::config {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Status;

// Load calls through this variable each time, so a replacement takes effect on the next Load.
std::function<managedprefs::Prefs()> LoadManagedPrefs = [] { return managedprefs::Load(); };

namespace {

// Derives the URLs of a row from two host names, so the rows differ only in hosts and MCP domain.
// The realm and client ID are the same in each row, whatever the product.
EnvironmentPreset Row(const std::string& app_host, const std::string& identity_host,
                      const std::string& mcp_domain) {
  EnvironmentPreset p;
  p.APIURL = "https://" + app_host + "/api";
  p.PolicyURL = p.APIURL;
  p.AppURL = "https://" + app_host;
  p.MCPDomain = mcp_domain;
  p.KeycloakRealmURL = "https://" + identity_host + "/realms/kestrova";
  p.ClientID = "kestrova-cli";
  return p;
}

// A settings file is a few hundred bytes.
constexpr size_t kMaxConfigSize = 1 << 20;

using PresetTable = std::map<std::string, std::map<std::string, EnvironmentPreset>>;

PresetTable BuildPresets() {
  // The "local" rows name the hosts of a platform run on this machine: the
  // test platform answers for app., auth. and <org>. under kestrova.localhost.
  std::string port;
#ifdef KESTROVA_TEST_SEAMS
  // Test builds may point the local rows at a test platform's port.
  if (std::string p = lib::platform::Getenv("KESTROVA_TEST_PLATFORM_PORT"); !p.empty()) {
    // The colon is part of the value, so an empty port adds nothing to the host names below.
    port = ":" + p;
  }
#endif
  PresetTable t;
  t["kestrova"]["prod"] = Row("app.kestrova.ai", "auth.kestrova.ai", "mcp.kestrova.ai");
  t["kestrova"]["dev"] = Row("app.dev.kestrova.ai", "auth.dev.kestrova.ai", "mcp.dev.kestrova.ai");
  t["kestrova"]["local"] = Row("app.kestrova.localhost" + port, "auth.kestrova.localhost" + port,
                               "kestrova.localhost" + port);
  t["qorl"]["prod"] = Row("app.qorl.ai", "auth.qorl.ai", "mcp.qorl.ai");
  t["qorl"]["dev"] = Row("app.dev.qorl.ai", "auth.dev.qorl.ai", "mcp.dev.qorl.ai");
  t["qorl"]["local"] =
      Row("app.qorl.localhost" + port, "auth.qorl.localhost" + port, "qorl.localhost" + port);
  return t;
}

// Built once on first use and never freed, so the references that Preset hands out stay valid
// until the process ends. A port variable changed after that first use has no effect.
const PresetTable& Presets() {
  static const PresetTable* t = new PresetTable(BuildPresets());
  return *t;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  return (std::filesystem::path(a) / b).string();
}

// TOML basic string.
std::string TomlString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A missing key or a value that is not a string leaves the target as it was.
void ReadString(const toml::table& t, std::string_view key, std::string* out) {
  if (auto v = t[key].value<std::string>()) *out = *v;
}

// Takes over only the keys it knows. A table or value of another type is skipped without an error,
// so the rest of the document still counts.
void Decode(const toml::table& doc, Config* c) {
  ReadString(doc, "product", &c->Product);
  ReadString(doc, "environment", &c->Environment);
  if (const toml::table* p = doc["platform"].as_table()) {
    ReadString(*p, "api_url", &c->Platform.APIURL);
    ReadString(*p, "policy_url", &c->Platform.PolicyURL);
    ReadString(*p, "mcp_domain", &c->Platform.MCPDomain);
  }
  if (const toml::table* a = doc["auth"].as_table()) {
    ReadString(*a, "keycloak_realm_url", &c->Auth.KeycloakRealmURL);
    ReadString(*a, "client_id", &c->Auth.ClientID);
  }
  if (const toml::table* g = doc["gateway"].as_table()) {
    if (auto v = (*g)["first_class_tools"].value<bool>()) c->Gateway.FirstClassTools = *v;
    if (auto v = (*g)["first_class_budget_tokens"].value<int64_t>()) {
      c->Gateway.FirstClassBudgetTokens = *v;
    }
  }
}

std::string NonEmptyEnv(const char* name) { return lib::platform::Getenv(name); }

}  // namespace

// The two fallbacks are independent: "acme" with "dev" gives the dev row of kestrova, and "qorl"
// with "staging" gives the prod row of qorl. Each product in the table must have a prod row, since
// the last lookup is used without a check.
const EnvironmentPreset& Preset(const std::string& product, const std::string& environment) {
  const PresetTable& t = Presets();
  auto rows = t.find(product.empty() ? "kestrova" : product);
  if (rows == t.end()) rows = t.find("kestrova");
  auto row = rows->second.find(environment);
  if (row == rows->second.end()) row = rows->second.find("prod");
  return row->second;
}

// Overwrites the endpoints whatever they held, so overrides must be applied after this call and
// are lost if it runs again. An unlisted product or environment keeps its own name here and only
// borrows the endpoints of the fallback row.
void Config::ApplyEnvironment() {
  if (Product.empty()) Product = "kestrova";
  const EnvironmentPreset& row = Preset(Product, Environment);
  Platform.APIURL = row.APIURL;
  Platform.PolicyURL = row.PolicyURL;
  Platform.MCPDomain = row.MCPDomain;
  Auth.KeycloakRealmURL = row.KeycloakRealmURL;
  Auth.ClientID = row.ClientID;
}

Config Load(const std::string& path) {
  Config c;
  if (!path.empty()) {
    if (auto bytes = fsutil::ReadRegularFile(path, kMaxConfigSize)) {
      // A malformed file is dropped whole: partial values never mix with defaults.
      try {
        toml::table doc = toml::parse(*bytes, path);
        // Decoding starts only after the whole text has parsed, so a syntax error near the end
        // still leaves c untouched.
        Decode(doc, &c);
      } catch (const toml::parse_error&) {
      }
    }
  }
  // Product and environment must be final before ApplyEnvironment, because they choose the row.
  if (std::string v = NonEmptyEnv("KESTROVA_PRODUCT"); !v.empty()) c.Product = v;
  if (std::string v = NonEmptyEnv("KESTROVA_ENVIRONMENT"); !v.empty()) c.Environment = v;
  if (c.Product.empty()) c.Product = "kestrova";
  if (c.Environment.empty()) c.Environment = "prod";
  // This replaces the endpoint values just read from the file. Of the file's settings, the
  // product, the environment and the gateway values are the ones that can last beyond this line.
  c.ApplyEnvironment();
  if (std::string v = NonEmptyEnv("KESTROVA_API_URL"); !v.empty()) c.Platform.APIURL = v;
  if (std::string v = NonEmptyEnv("KESTROVA_POLICY_URL"); !v.empty()) c.Platform.PolicyURL = v;
  c.Managed = LoadManagedPrefs();
  // Comes last, so a managed backend URL beats the variables and sets both URLs, even if only one
  // of them was overridden.
  if (!c.Managed.BackendURL.empty()) {
    c.Platform.APIURL = c.Managed.BackendURL;
    c.Platform.PolicyURL = c.Managed.BackendURL;
  }
  return c;
}

bool IsPlainName(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The rule for the first character is what refuses "..", ".hidden" and "-x", whose characters
  // are otherwise allowed.
  if (name.empty() || name.size() > 64 || !alnum(name[0])) return false;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Status Config::Validate() const {
  auto check = [](std::string_view what, const std::string& value) -> Status {
    // IsPlainName refuses an empty name, so empty is let through here first; it stands for the
    // default.
    if (value.empty() || IsPlainName(value)) return {};
    return Fail(fmt::format(
        "{} {} is not a plain name: use 1 to 64 letters, digits, \".\", \"_\" or \"-\", starting "
        "with a letter or digit",
        what, lib::base::Quote(value)));
  };
  RETURN_IF_ERROR(check("product", Product));
  return check("environment", Environment);
}

lib::base::Result<Config> LoadChecked(const std::string& path) {
  if (!path.empty()) {
    // Only a path that is not a regular file stops here. Other read errors, such as a missing
    // file, fall through to Load, which then works from the defaults.
    if (auto bytes = fsutil::ReadRegularFile(path, kMaxConfigSize);
        !bytes && fsutil::IsNotRegular(bytes.error())) {
      return Fail(lib::base::Wrap(bytes.error(), "read config"));
    }
  }
  Config c = Load(path);
  RETURN_IF_ERROR(c.Validate());
  return c;
}

// Writes the endpoints as they stand, overrides included, but a later Load takes them from the
// preset again.
Status Config::Save(const std::string& path) const {
  std::string out;
  out += "product = " + TomlString(Product) + "\n";
  out += "environment = " + TomlString(Environment) + "\n";
  out += "\n[platform]\n";
  out += "api_url = " + TomlString(Platform.APIURL) + "\n";
  out += "policy_url = " + TomlString(Platform.PolicyURL) + "\n";
  out += "mcp_domain = " + TomlString(Platform.MCPDomain) + "\n";
  out += "\n[auth]\n";
  out += "keycloak_realm_url = " + TomlString(Auth.KeycloakRealmURL) + "\n";
  out += "client_id = " + TomlString(Auth.ClientID) + "\n";
  // These test whether a value is set, not what it is: false and 0 are written, and an unset key
  // stays out so that the caller's default still applies after a reload.
  if (Gateway.FirstClassTools || Gateway.FirstClassBudgetTokens) {
    out += "\n[gateway]\n";
    if (Gateway.FirstClassTools) {
      out += std::string("first_class_tools = ") + (*Gateway.FirstClassTools ? "true" : "false") +
             "\n";
    }
    if (Gateway.FirstClassBudgetTokens) {
      out +=
          "first_class_budget_tokens = " + std::to_string(*Gateway.FirstClassBudgetTokens) + "\n";
    }
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create config dir");
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(path, out, 0600), "write config");
  return {};
}

std::string Config::CredentialPath() const { return config::CredentialPath(Product, Environment); }

std::string Config::LoginSuccessURL() const {
  if (Product != "kestrova") return "";
  std::string u = Platform.APIURL;
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (!u.ends_with("/api")) return "";
  u.resize(u.size() - 4);
  if (u.size() < 8 || !u.starts_with("https://")) return "";
  return u + "/tellan/connected";
}

std::string DefaultConfigDir() {
  auto home = lib::platform::Home();
  // With no home directory the folder is relative to the working directory.
  if (!home || home->empty()) return ".kestrova";
  return JoinPath(*home, ".kestrova");
}

std::string DefaultConfigPath() { return JoinPath(DefaultConfigDir(), "config.toml"); }

std::string DefaultVersionsDir() {
  return (std::filesystem::path(DefaultConfigDir()) / "cli" / "versions").string();
}

std::string DefaultScriptsDir() { return JoinPath(DefaultConfigDir(), "scripts"); }

// Empty parts take the same defaults as Load, so two empty strings name kestrova-prod.json, the
// file that a default Config uses.
std::string CredentialPath(const std::string& product, const std::string& environment) {
  std::string p = product.empty() ? "kestrova" : product;
  std::string e = environment.empty() ? "prod" : environment;
  return (std::filesystem::path(DefaultConfigDir()) / "credentials" / (p + "-" + e + ".json"))
      .string();
}

}  // namespace kestrova::config

/*
 * Builds the `install` command, which creates or updates an organization's installation of a
 * catalog entry. The command binds its flags to a shared options struct, and the run function
 * tests those flags and reads the configuration file before it asks for credentials or calls the
 * platform. It then finds the entry, lists its installations, picks one or none, and sends a PUT
 * or a POST accordingly. New configuration is merged from file and pairs, converted to the
 * schema's types and validated before the write. A schema that cannot be decoded turns these
 * checks off, and the validation messages name keys and limits but not the value given.
 */
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"
#include "cli/localmcp/install.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cli/localmcp/publish.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/raw.h"

namespace kestrova::cli::localmcp {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Command;

namespace json = ::kestrova::lib::json;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Quote;
using lib::base::Wrap;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

// Schemas come from the registry; one nested deeper is not a configuration
// schema anyone wrote.
constexpr int kMaxSchemaDepth = 64;

// One declared property. An empty Type means none was declared, an empty Enum means no list of
// allowed values, and an unset limit is not tested.
struct ConfigProp {
  std::string Type;
  std::vector<json::Value> Enum;
  std::optional<int64_t> MinLength, MaxLength;
  std::optional<double> Minimum, Maximum;
};

// Properties is a sorted map, so the key list in an error message has the same order on each run
// whatever order the schema used.
struct ConfigSchema {
  std::map<std::string, ConfigProp> Properties;
  std::vector<std::string> Required;
  // False unless the schema says otherwise, which is stricter than JSON Schema's own default: a
  // schema that leaves the member out refuses undeclared keys.
  bool AdditionalProperties = false;

  std::string DeclaredKeys() const {
    if (Properties.empty()) return "(none)";
    std::vector<std::string> keys;
    for (const auto& [k, p] : Properties) keys.push_back(k);
    return fmt::format("{}", fmt::join(keys, ", "));
  }
  Error UnknownKeyErr(const std::string& key) const {
    return Error(
        fmt::format("config key {} is not declared by this catalog entry; declared keys: {}",
                    Quote(key), DeclaredKeys()));
  }
};

// Readers of one schema member: absent and null are unset; any other type
// than the declared one makes the whole schema undecodable.
bool readString(const json::Value& o, const char* k, std::string* out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool readInt(const json::Value& o, const char* k, std::optional<int64_t>* out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  // A length written as 5.0 is a float to the parser and is refused here, which makes the whole
  // schema undecodable.
  if (it->is_number_integer()) {
    // The parser keeps large positive integers as unsigned. 9223372036854775808 would turn
    // negative in an int64_t, so it is refused before the conversion.
    if (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX) return false;
    *out = it->get<int64_t>();
    return true;
  }
  return false;
}

bool readNumber(const json::Value& o, const char* k, std::optional<double>* out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  // Unlike the integer reader, this takes integers and floats alike, so a minimum of 1 and one of
  // 1.5 both become doubles.
  if (!it->is_number()) return false;
  *out = it->get<double>();
  return true;
}

std::optional<ConfigProp> decodeProp(const json::Value& v) {
  // A property declared as null is still declared: its key is accepted and its value is not
  // restricted. Any other non-object makes the schema undecodable.
  if (v.is_null()) return ConfigProp{};
  if (!v.is_object()) return std::nullopt;
  ConfigProp p;
  if (!readString(v, "type", &p.Type) || !readInt(v, "minLength", &p.MinLength) ||
      !readInt(v, "maxLength", &p.MaxLength) || !readNumber(v, "minimum", &p.Minimum) ||
      !readNumber(v, "maximum", &p.Maximum)) {
    return std::nullopt;
  }
  if (auto e = v.find("enum"); e != v.end() && !e->is_null()) {
    if (!e->is_array()) return std::nullopt;
    p.Enum.assign(e->begin(), e->end());
  }
  return p;
}

// An empty result means there is no usable schema, and validation then accepts any configuration.
// One bad member is enough for that, since a partly read schema could refuse keys or values that
// the full one allows.
std::optional<ConfigSchema> parseConfigSchema(std::string_view raw) {
  // The depth is tested on the raw text, before the parser has to work through the nesting.
  if (lib::base::TrimSpace(raw).empty() || !json::CheckDepth(raw, kMaxSchemaDepth)) {
    return std::nullopt;
  }
  auto v = json::Parse(raw);
  if (!v || !v->is_object()) return std::nullopt;
  std::string type;
  // A missing type leaves the string empty and so fails here as well; only an explicit "object"
  // goes on.
  if (!readString(*v, "type", &type) || type != "object") return std::nullopt;
  ConfigSchema s;
  if (auto p = v->find("properties"); p != v->end() && !p->is_null()) {
    if (!p->is_object()) return std::nullopt;
    for (const auto& [k, pv] : p->items()) {
      auto prop = decodeProp(pv);
      if (!prop) return std::nullopt;
      s.Properties[k] = std::move(*prop);
    }
  }
  if (auto r = v->find("required"); r != v->end() && !r->is_null()) {
    if (!r->is_array()) return std::nullopt;
    for (const json::Value& k : *r) {
      if (!k.is_string()) return std::nullopt;
      s.Required.push_back(k.get<std::string>());
    }
  }
  if (auto a = v->find("additionalProperties"); a != v->end() && !a->is_null()) {
    if (!a->is_boolean()) return std::nullopt;
    s.AdditionalProperties = a->get<bool>();
  }
  return s;
}

bool isIntegral(double d) { return std::isfinite(d) && d == std::trunc(d); }

// Names the kind by value and not by spelling: 5 and 5.0 are both "integer", 5.5 is "number". A
// 5.0 from a configuration file therefore satisfies an integer property.
std::string kindOf(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return isIntegral(v.get<double>()) ? "integer" : "number";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  return "object";
}

// A float64 as fmt's %v writes it: the shortest form, with an exponent below
// 1e-4 and from 1e21 on.
std::string plainFloat(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const size_t e = s.find('e');
  // The exponent decides the form. 100000 comes out as "1e+05", giving 5 and the fixed form
  // "100000"; 1e21 gives 21 and stays "1e+21"; 0.00001 gives -5 and stays "1e-05". The value has
  // to be finite, as numbers in JSON are, or there is no exponent to read.
  const int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 21) {
    std::string mant = s.substr(0, e);
    std::string digits = s.substr(e + 2);
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "e" + s[e + 1] + digits;
  }
  // With the exponent between -4 and 20 the fixed form has only a few dozen characters at most, so
  // the 64-byte buffer is enough.
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Used to list the allowed values in an error, where strings stand without quotes.
std::string plainValue(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_number_float()) return plainFloat(v.get<double>());
  return v.dump();
}

// Numbers are compared as doubles, so an enum entry of 5 matches a value of 5.0. Everything else
// must match in type and content: the string "5" does not match the number 5.
bool equalConfigValue(const json::Value& allowed, const json::Value& value) {
  if (allowed.is_number()) {
    return value.is_number() && allowed.get<double>() == value.get<double>();
  }
  return allowed == value;
}

// Length limits count code points and not bytes, so "é", two bytes in UTF-8, counts as one.
int64_t codePoints(std::string_view s) {
  int64_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(lib::base::DecodeRune(s).width);
    ++n;
  }
  return n;
}

// Tests the type first, then the allowed values, then length or range, and reports only the first
// failure. The later steps rely on the type having matched.
Status checkProp(const std::string& key, const json::Value& value, const ConfigProp& p) {
  const std::string kind = kindOf(value);
  const std::string q = Quote(key);
  if (p.Type == "number") {
    // An integer is also a number, so 5 passes here, while 5.5 fails the integer branch below.
    if (kind != "integer" && kind != "number") {
      return Fail(fmt::format("config key {}: expected number, got {}", q, kind));
    }
  } else if (p.Type == "integer") {
    if (kind != "integer")
      return Fail(fmt::format("config key {}: expected integer, got {}", q, kind));
  } else if (p.Type == "string" || p.Type == "boolean") {
    if (kind != p.Type)
      return Fail(fmt::format("config key {}: expected {}, got {}", q, p.Type, kind));
  } else {
    // A property with no type, or one outside the four handled above, such as "array", is accepted
    // as it stands; its enum and limits are not looked at.
    return Ok();
  }
  if (!p.Enum.empty() && std::none_of(p.Enum.begin(), p.Enum.end(), [&](const json::Value& a) {
        return equalConfigValue(a, value);
      })) {
    std::vector<std::string> allowed;
    for (const json::Value& a : p.Enum) allowed.push_back(plainValue(a));
    return Fail(fmt::format("config key {}: not one of the allowed values ({})", q,
                            fmt::join(allowed, ", ")));
  }
  // The value's own kind decides which limits apply, so a minLength on an integer property has no
  // effect. Both ends are inclusive: with minLength 3, "abc" passes and "ab" does not.
  if (value.is_string()) {
    const int64_t n = codePoints(value.get_ref<const std::string&>());
    if (p.MinLength && n < *p.MinLength) {
      return Fail(fmt::format("config key {}: shorter than minLength {}", q, *p.MinLength));
    }
    if (p.MaxLength && n > *p.MaxLength) {
      return Fail(fmt::format("config key {}: longer than maxLength {}", q, *p.MaxLength));
    }
  }
  if (value.is_number()) {
    const double d = value.get<double>();
    if (p.Minimum && d < *p.Minimum) {
      return Fail(fmt::format("config key {}: below minimum {}", q, plainFloat(*p.Minimum)));
    }
    if (p.Maximum && d > *p.Maximum) {
      return Fail(fmt::format("config key {}: above maximum {}", q, plainFloat(*p.Maximum)));
    }
  }
  return Ok();
}

// Expects config to be an object. Given keys are tested before required ones, so an undeclared or
// badly typed key is reported ahead of a missing one.
Status validateWith(const std::optional<ConfigSchema>& s, const json::Value& config) {
  if (!s) return Ok();
  // nlohmann objects iterate in sorted key order.
  for (const auto& [k, v] : config.items()) {
    auto it = s->Properties.find(k);
    if (it != s->Properties.end()) {
      RETURN_IF_ERROR(checkProp(k, v, it->second));
    } else if (!s->AdditionalProperties) {
      return Fail(s->UnknownKeyErr(k));
    }
  }
  for (const std::string& k : s->Required) {
    // Only presence counts here. A required key set to null passes this test, but for the four
    // checked types checkProp has already refused it.
    if (!config.contains(k)) {
      return Fail(fmt::format("config key {} is required by this catalog entry", Quote(k)));
    }
  }
  return Ok();
}

// Go's ParseInt and ParseFloat take a leading "+".
std::string_view unsigned_part(std::string_view s) {
  // std::from_chars does not take a leading "+", so "+5" becomes "5". "+-5" is left alone and
  // fails to parse instead of being read as -5, and a lone "+" fails too.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

// Turns the text of a --config pair into the JSON type its property declares. Errors give the key
// and the expected type but not the text, which may be a secret.
Result<json::Value> coerceConfigValue(const std::string& key, const std::string& type,
                                      const std::string& text) {
  if (type == "number") {
    std::string_view s = unsigned_part(text);
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text has to be used up: for "12abc" the parse stops after two characters and is
    // refused. The finite test is needed because from_chars also reads "inf" and "nan", which JSON
    // cannot hold.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d)) {
      return Fail(fmt::format("config key {}: expected a number", Quote(key)));
    }
    return json::Value(d);
  }
  if (type == "integer") {
    std::string_view s = unsigned_part(text);
    int64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n, 10);
    // A number outside the int64_t range comes back with an error code and is refused. So is
    // "5.0", because the parse stops at the point, although 5.0 in a configuration file is
    // accepted.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      return Fail(fmt::format("config key {}: expected an integer", Quote(key)));
    }
    return json::Value(n);
  }
  if (type == "boolean") {
    // Only these exact spellings count; "yes" or "tRUE" is an error and not a silent false.
    static const std::set<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
    if (kTrue.contains(text)) return json::Value(true);
    if (kFalse.contains(text)) return json::Value(false);
    return Fail(fmt::format("config key {}: expected a boolean", Quote(key)));
  }
  // Strings end here, and so does each type not handled above: the text is kept as a JSON string.
  return json::Value(text);
}

// The values alone cannot tell a flag that was left out from one set to its default, so the run
// function asks the command which flags were changed.
struct InstallOptions {
  std::string name, slug, config_file, availability, client_id, client_secret;
  std::vector<std::string> config;
  bool enabled = false, disabled = false;
};

// Everything that can fail on the user's input alone comes before the credentials are fetched, so
// a mistyped flag or a broken file costs no request.
Status runInstall(Command& cmd, const InstallOptions& o, const std::string& arg) {
  const bool enabled_given = cmd.Changed("enabled");
  const bool disabled_given = cmd.Changed("disabled");
  // Giving both is refused whatever their values are, so --enabled=false --disabled=false fails
  // too.
  if (enabled_given && disabled_given)
    return Fail("--enabled and --disabled are mutually exclusive");
  // Stays unset unless the flag was given. Its presence is also passed to WriteInstallation, so a
  // filled-in default here would change each request.
  std::optional<std::string> availability;
  if (cmd.Changed("availability")) {
    // The test runs whenever the flag is present, so an explicit empty value is refused as well.
    if (o.availability != "required" && o.availability != "opt_in") {
      return Fail("--availability must be required or opt_in");
    }
    availability = o.availability;
  }
  ASSIGN_OR_RETURN(std::vector<ConfigPair> pairs, parseConfigPairs(o.config));
  json::Value file;
  const bool file_given = !o.config_file.empty();
  if (file_given) {
    ASSIGN_OR_RETURN(std::string text, loadJSONObject(o.config_file), "--config-file");
    ASSIGN_OR_RETURN(file, json::Parse(text), "--config-file");
  }
  const Context& ctx = cmd.GetContext();
  ASSIGN_OR_RETURN(CatalogCredentials creds,
                   catalogCredentialsFunc()(ctx, o.client_id, o.client_secret));
  CatalogClient client{.BaseURL = creds.BaseURL,
                       .Token = creds.Token,
                       .Action = "install",
                       .BasePath = std::string(kLocalProvidersPath)};
  // The argument has to be resolved first, because installations are listed by the entry's ID and
  // the default slug comes from the entry.
  ASSIGN_OR_RETURN(CatalogEntry entry, client.FindCatalog(ctx, arg));
  ASSIGN_OR_RETURN(std::vector<Installation> list, client.ListInstallations(ctx, entry.ID));
  ASSIGN_OR_RETURN(std::optional<Installation> picked, pickInstallation(list, o.slug, entry.Slug));
  // Unset means that neither a file nor a pair was given, which is not the same as an empty
  // object: on an update, unset keeps the current configuration while an empty object from a file
  // replaces it.
  std::optional<json::Value> config;
  if (file_given || !pairs.empty()) {
    ASSIGN_OR_RETURN(config, buildConfig(entry.ConfigurationSchema, file, pairs));
  }
  std::string word;
  Installation result;
  if (picked) {
    // Repeating the current name is accepted, so the command that created an installation can be
    // run again unchanged.
    if (cmd.Changed("name") && o.name != picked->Name) {
      return Fail(
          fmt::format("--name {} differs from the installation's name {}: install cannot change an "
                      "installation's name, and its slug cannot change either",
                      Quote(o.name), Quote(picked->Name)));
    }
    // Three cases: --enabled carries its own value, --disabled carries the opposite (so
    // --disabled=false enables), and with neither the installation keeps its present state.
    InstallationUpdate u{.Enabled = enabled_given    ? o.enabled
                                    : disabled_given ? !o.disabled
                                                     : picked->Enabled,
                         .Availability = availability};
    if (config) {
      ASSIGN_OR_RETURN(u.Configuration, json::Marshal(*config));
    } else if (picked->Configuration.empty() || json::IsNull(picked->Configuration)) {
      u.Configuration = "{}";
    } else {
      u.Configuration = picked->Configuration;
    }
    ASSIGN_OR_RETURN(std::string body, EncodeInstallationUpdate(u));
    ASSIGN_OR_RETURN(result, client.WriteInstallation(ctx, "PUT", "/" + picked->ID, body,
                                                      availability.has_value()));
    word = "Updated";
  } else {
    if (!config) {
      // buildConfig has not run in this case, so the empty object is validated here. An entry with
      // a required key then fails with that key's name before the POST.
      config = json::Value::object();
      RETURN_IF_ERROR(validateConfig(entry.ConfigurationSchema, *config));
    }
    // Also reached when --slug matches no installation; that slug then names the new one. Without
    // --slug or --name the catalog's own values are used.
    InstallationCreate c{.CatalogID = entry.ID,
                         .Slug = o.slug.empty() ? entry.Slug : o.slug,
                         .Name = o.name.empty() ? entry.Name : o.name,
                         .Enabled = enabled_given    ? o.enabled
                                    : disabled_given ? !o.disabled
                                                     : true,
                         .Configuration = *config,
                         .Availability = availability};
    ASSIGN_OR_RETURN(std::string body, EncodeInstallationCreate(c));
    ASSIGN_OR_RETURN(result,
                     client.WriteInstallation(ctx, "POST", "", body, availability.has_value()));
    word = "Installed (created)";
  }
  // Apart from the entry's slug, the values come from the platform's reply and not from the
  // request, so the user sees what was stored. The configuration is left out.
  cmd.OutOrStdout() << fmt::format(
                           "{} {}.\nid: {}\nslug: {}\nname: {}\nenabled: {}\navailability: {}\n",
                           word, entry.Slug, result.ID, result.Slug, result.Name, result.Enabled,
                           result.Availability.value_or("not reported by this platform version"))
                    << std::flush;
  return Ok();
}

constexpr const char* kInstallLong =
    "Install a catalog entry for your organization: create its installation, or update\n"
    "it. Re-running is safe.\n\n"
    "<catalog> is the entry's id, its slug or its ref (com.kestrova.tenant.<org>.<name>).\n"
    "--slug picks the installation to update or names the one to create; without it the\n"
    "single installation is updated, none means a create with the catalog slug, and\n"
    "several need --slug. On create the name defaults to the catalog name and the\n"
    "installation is enabled; on update the name and slug cannot change and everything\n"
    "not passed stays.\n\n"
    "--config or --config-file replaces the whole configuration: the file is read first\n"
    "and each --config pair overrides its key. Values are tested against the entry's\n"
    "schema before anything is written and are never printed.\n\n"
    "--availability (required or opt_in) sets whether users get the server by default;\n"
    "it needs platform v2.53 or newer and is sent only when given.\n\n"
    "Credentials come from --client-id/--client-secret, then KESTROVA_CLIENT_ID and\n"
    "KESTROVA_CLIENT_SECRET (for CI, the organization's Terraform provider credential),\n"
    "then the stored session of 'kestrova auth login'; the caller must be an organization\n"
    "admin either way.";

}  // namespace

// Splits at the first "=", so "opts=a=b" gives the key "opts" and the value "a=b", and "key="
// gives an empty value. Repeated keys are kept in order, and the errors leave the argument out
// because it may hold a secret.
Result<std::vector<ConfigPair>> parseConfigPairs(const std::vector<std::string>& args) {
  std::vector<ConfigPair> out;
  for (const std::string& a : args) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos) {
      return Fail("--config must be key=value (a --config argument has no '=')");
    }
    if (eq == 0) return Fail("--config must be key=value (a --config argument has an empty key)");
    out.push_back({a.substr(0, eq), a.substr(eq + 1)});
  }
  return out;
}

// Lays the pairs over the file's object and validates the merged result. A bad value in the file
// does no harm if a pair replaces it, and of two pairs with the same key the last one wins.
Result<json::Value> buildConfig(std::string_view schema, const json::Value& file,
                                const std::vector<ConfigPair>& pairs) {
  const std::optional<ConfigSchema> s = parseConfigSchema(schema);
  // Without a file the argument is a null JSON value, and the pairs are added to an empty object
  // instead.
  json::Value config = file.is_object() ? file : json::Value::object();
  for (const ConfigPair& p : pairs) {
    if (!s) {
      // With no usable schema there is no type to convert to, so each value stays a string:
      // "port=80" is stored as "80".
      config[p.key] = p.value;
      continue;
    }
    auto it = s->Properties.find(p.key);
    // Refused even when the schema allows additional properties, because an undeclared key has no
    // type to convert the text to. Such a key can still come from the file.
    if (it == s->Properties.end()) return Fail(s->UnknownKeyErr(p.key));
    ASSIGN_OR_RETURN(config[p.key], coerceConfigValue(p.key, it->second.Type, p.value));
  }
  RETURN_IF_ERROR(validateWith(s, config));
  return config;
}

Status validateConfig(std::string_view schema, const json::Value& config) {
  return validateWith(parseConfigSchema(schema), config);
}

// An empty optional tells the caller to create an installation; an error means that the choice is
// the user's.
Result<std::optional<Installation>> pickInstallation(const std::vector<Installation>& list,
                                                     const std::string& slug,
                                                     const std::string& entry_slug) {
  // A slug that matches nothing is no error but leads to a create, so a misspelled slug adds a
  // second installation instead of updating the first.
  if (!slug.empty()) {
    for (const Installation& i : list) {
      if (i.Slug == slug) return std::optional<Installation>(i);
    }
    return std::optional<Installation>();
  }
  if (list.empty()) return std::optional<Installation>();
  // A single installation is taken without comparing slugs, so it is also found when its slug
  // differs from the catalog's.
  if (list.size() == 1) return std::optional<Installation>(list[0]);
  std::vector<std::string> slugs;
  for (const Installation& i : list) slugs.push_back(i.Slug);
  // Sorted so that the message does not depend on the order in which the platform lists them.
  std::sort(slugs.begin(), slugs.end());
  return Fail(fmt::format("catalog entry {} has {} installations ({}); pass --slug to choose one",
                          Quote(entry_slug), list.size(), fmt::join(slugs, ", ")));
}

std::unique_ptr<Command> newLocalMcpInstallCmd() {
  // The flags write through plain pointers into this struct, and the run function holds a share of
  // it, which keeps it alive after this function returns. Each call makes its own struct, so two
  // commands share no values.
  auto o = std::make_shared<InstallOptions>();
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "install <catalog>",
      .short_help = "Install a catalog local MCP server for your organization (creates the "
                    "installation, or updates it)",
      .long_help = kInstallLong,
      .args = lib::cmdline::ExactArgs(1),
      .run = [o](Command& self, const Args& args) { return runInstall(self, *o, args[0]); },
      .silence_usage = true,
  });
  auto& f = cmd->Flags();
  f.StringVar(&o->name, "name", "",
              "display name (default on create: the catalog name; on update it must match the "
              "installation's)");
  f.StringVar(&o->slug, "slug", "",
              "installation slug: picks the installation to update, or names the one to create "
              "(default: the catalog slug)");
  f.StringArrayVar(&o->config, "config", {},
                   "configuration key=value, repeatable; replaces the installation's "
                   "configuration");
  f.StringVar(&o->config_file, "config-file", "",
              "JSON object file with the configuration (--config keys override it)");
  // The false here is only the flag's starting value. It is not used unless the flag was given,
  // which is how the help can promise "unchanged" or "true on create".
  f.BoolVar(&o->enabled, "enabled", false,
            "enable the installation (default: unchanged; true on create)");
  f.BoolVar(&o->disabled, "disabled", false, "disable the installation");
  f.StringVar(&o->availability, "availability", "",
              "required or opt_in (needs platform v2.53+; default: unchanged)");
  f.StringVar(&o->client_id, "client-id", "", std::string(kClientIDHelp));
  f.StringVar(&o->client_secret, "client-secret", "", std::string(kClientSecretHelp));
  return cmd;
}

}  // namespace kestrova::cli::localmcp

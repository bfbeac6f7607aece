/*
 * Turns sync bundle bytes into records, checks them against the version 3 rules and writes them
 * back as canonical JSON for hashing. DecodeStrict has the bytes checked against BundleShape
 * first, so the helpers that fill the records read members without testing types again. Validation
 * is a separate step that the caller runs on the decoded bundle, and it hands the settings of
 * runtimes other than remote to ValidateConfiguration. On the way out, ordered values are built
 * whose insertion order is the output order, and the CanonicalJSON overloads all end in the one
 * for OrderedValue. The only shared state is constant tables and patterns built on first use.
 */
#include "internal/cache/config.h"

#include <cmath>
#include <set>

#include <re2/re2.h>

#include "fmt/format.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/json/strict.h"

namespace kestrova::cache {

using lib::base::Fail;
using lib::base::Ok;
using lib::json::OrderedValue;
using lib::json::Shape;

namespace {

const RE2& SlugPattern() {
  // The first letter plus up to 99 more characters gives a slug of 1 to 100 characters. The
  // pattern is built once and never destroyed, so it stays usable while other statics are torn
  // down at exit.
  static const RE2* re = new RE2("^[a-z][a-z0-9-]{0,99}$");
  return *re;
}
const RE2& DigestPattern() {
  static const RE2* re = new RE2("^[a-f0-9]{64}$");
  return *re;
}
const RE2& RefPattern() {
  // The final name may hold underscores, which a slug may not. The tenant form needs its
  // identifier in lower case with 8-4-4-4-12 digits, so an upper-case one fails.
  static const RE2* re = new RE2(
      R"(^com\.kestrova\.(?:cli\.[a-z][a-z0-9_-]{0,99}|mcp\.[a-z][a-z0-9_-]{0,99}|tenant\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.[a-z][a-z0-9_-]{0,99})$)");
  return *re;
}
const RE2& VersionPattern() {
  // Each part is either a lone 0 or starts with 1 to 9, so "1.0.3" passes while "1.02.3" and "1.2"
  // do not.
  static const RE2* re = new RE2(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)");
  return *re;
}
const RE2& ToolNamePattern() {
  static const RE2* re = new RE2("^[a-zA-Z0-9_.-]{1,128}$");
  return *re;
}
const RE2& PropertyNamePattern() {
  static const RE2* re = new RE2("^[a-z][a-z0-9_]{0,63}$");
  return *re;
}

// FullMatch needs the whole text to match, so a valid prefix followed by other characters is
// refused.
bool Matches(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

// ---- Shapes of the strict decoder ------------------------------------------

const Shape& BundleShape() {
  // Lists the members a bundle may carry, built from the innermost record outwards because each
  // shape is copied into the one that holds it. Fields such as ToolDef::CommandTemplate or
  // ServerDef::Transport have no entry here, so a bundle that names them is refused instead of
  // filling them. A new synced field needs an entry here, a read in the matching helper below and
  // a write in the matching ToJSON function.
  static const Shape* shape = [] {
    Shape artifact = Shape::Record("cache.SignedArtifact", {{"key_id", Shape::String()},
                                                            {"manifest", Shape::String()},
                                                            {"signature", Shape::String()}});
    Shape runtime = Shape::Record("cache.RuntimeDef", {{"kind", Shape::String()},
                                                       {"ref", Shape::String()},
                                                       {"minimum_cli_version", Shape::String()},
                                                       {"artifact", artifact}});
    Shape tool = Shape::Record("cache.ToolDef", {{"name", Shape::String()},
                                                 {"description", Shape::String()},
                                                 {"input_schema", Shape::Object()},
                                                 {"annotations", Shape::Object()}});
    Shape credentials = Shape::Record("cache.CredentialBundle",
                                      {{"additional_fields", Shape::MapOf(Shape::String())}});
    Shape server = Shape::Record("cache.ServerDef", {{"runtime", runtime},
                                                     {"configuration", Shape::Object()},
                                                     {"configuration_schema", Shape::Object()},
                                                     {"binding_digest", Shape::String()},
                                                     {"id", Shape::String()},
                                                     {"slug", Shape::String()},
                                                     {"name", Shape::String()},
                                                     {"description", Shape::String()},
                                                     {"tools", Shape::ArrayOf(tool)},
                                                     {"credentials", credentials}});
    return new Shape(Shape::Record("cache.ConfigBundle", {{"principal_scope", Shape::String()},
                                                          {"version", Shape::Integer()},
                                                          {"servers", Shape::ArrayOf(server)}}));
  }();
  return *shape;
}

// ---- Value -> record (the shapes have checked every type) -------------------

const JSONValue* Member(const JSONValue& obj, const char* name) {
  // Treats an absent member and an explicit null alike, as nullptr. The pointer refers into obj
  // and is valid only as long as obj lives unchanged.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Text(const JSONValue& obj, const char* name) {
  const JSONValue* v = Member(obj, name);
  // The get call raises a type error for a value that is not a string, so callers must have
  // checked the type first: BundleShape does it for bundles, ToolsFromJSON for tool lists.
  return v ? v->get<std::string>() : std::string();
}

JSONValue Free(const JSONValue& obj, const char* name) {
  const JSONValue* v = Member(obj, name);
  // An absent member becomes a null value, not an empty object, and the two stay distinct when the
  // record is written again.
  return v ? *v : JSONValue();
}

ToolDef ToolFromValue(const JSONValue& v) {
  ToolDef t;
  t.Name = Text(v, "name");
  t.Description = Text(v, "description");
  t.InputSchema = Free(v, "input_schema");
  t.Annotations = Free(v, "annotations");
  return t;
}

ServerDef ServerFromValue(const JSONValue& v) {
  ServerDef s;
  if (const JSONValue* rt = Member(v, "runtime")) {
    s.Runtime.Kind = Text(*rt, "kind");
    s.Runtime.Ref = Text(*rt, "ref");
    s.Runtime.MinimumCLIVersion = Text(*rt, "minimum_cli_version");
    if (const JSONValue* a = Member(*rt, "artifact")) {
      // Presence alone sets the optional: an empty artifact object gives an artifact with three
      // empty strings, which differs from having none.
      s.Runtime.Artifact =
          SignedArtifact{Text(*a, "key_id"), Text(*a, "manifest"), Text(*a, "signature")};
    }
  }
  s.Configuration = Free(v, "configuration");
  s.ConfigurationSchema = Free(v, "configuration_schema");
  s.BindingDigest = Text(v, "binding_digest");
  s.ID = Text(v, "id");
  s.Slug = Text(v, "slug");
  s.Name = Text(v, "name");
  s.Description = Text(v, "description");
  if (const JSONValue* tools = Member(v, "tools")) {
    for (const JSONValue& t : *tools) s.Tools.push_back(ToolFromValue(t));
  }
  if (const JSONValue* c = Member(v, "credentials")) {
    CredentialBundle b;
    if (const JSONValue* f = Member(*c, "additional_fields")) {
      for (auto it = f->begin(); it != f->end(); ++it) {
        // A null field keeps its key with an empty text, so the set of field names survives
        // decoding.
        b.AdditionalFields[it.key()] = it->is_string() ? it->get<std::string>() : std::string();
      }
    }
    // Set even when additional_fields is absent, so an empty credentials object is kept and
    // written back as an empty object.
    s.Credentials = std::move(b);
  }
  return s;
}

// ---- Record -> ordered value -------------------------------------------------

bool EmptyObject(const JSONValue& v) { return v.is_null() || (v.is_object() && v.empty()); }

OrderedValue ToolToJSON(const ToolDef& t) {
  OrderedValue o = OrderedValue::object();
  o["name"] = t.Name;
  o["description"] = t.Description;
  // Written even when null, so a tool without a schema shows "input_schema":null, whereas null or
  // empty annotations leave no member at all.
  o["input_schema"] = OrderedValue(t.InputSchema);
  if (!EmptyObject(t.Annotations)) o["annotations"] = OrderedValue(t.Annotations);
  return o;
}

// The order of the assignments is the order of the output, and the choice between omitting a
// member and writing it empty is part of the bytes. Changing either changes the fingerprint of
// servers whose data did not change. In-memory fields such as Type, Transport and Binary are not
// written, so they have no effect on the fingerprint.
OrderedValue ServerToJSON(const ServerDef& s) {
  OrderedValue o = OrderedValue::object();
  OrderedValue rt = OrderedValue::object();
  rt["kind"] = s.Runtime.Kind;
  if (!s.Runtime.Ref.empty()) rt["ref"] = s.Runtime.Ref;
  if (!s.Runtime.MinimumCLIVersion.empty()) rt["minimum_cli_version"] = s.Runtime.MinimumCLIVersion;
  if (s.Runtime.Artifact) {
    OrderedValue a = OrderedValue::object();
    a["key_id"] = s.Runtime.Artifact->KeyID;
    a["manifest"] = s.Runtime.Artifact->Manifest;
    a["signature"] = s.Runtime.Artifact->Signature;
    rt["artifact"] = std::move(a);
  }
  o["runtime"] = std::move(rt);
  o["configuration"] = OrderedValue(s.Configuration);
  o["configuration_schema"] = OrderedValue(s.ConfigurationSchema);
  o["binding_digest"] = s.BindingDigest;
  if (!s.ID.empty()) o["id"] = s.ID;
  o["slug"] = s.Slug;
  o["name"] = s.Name;
  if (!s.Description.empty()) o["description"] = s.Description;
  // The guard leaves the member out for an empty list; without it ToolsToJSON would supply a null
  // and the member would appear.
  if (!s.Tools.empty()) o["tools"] = ToolsToJSON(s.Tools);
  if (s.Credentials) {
    OrderedValue c = OrderedValue::object();
    if (!s.Credentials->AdditionalFields.empty()) {
      // A std::map iterates in byte order, which is the canonical map order.
      OrderedValue f = OrderedValue::object();
      for (const auto& [k, v] : s.Credentials->AdditionalFields) f[k] = v;
      c["additional_fields"] = std::move(f);
    }
    o["credentials"] = std::move(c);
  }
  return o;
}

OrderedValue BundleToJSON(const ConfigBundle& b) {
  OrderedValue o = OrderedValue::object();
  if (!b.PrincipalScope.empty()) o["principal_scope"] = b.PrincipalScope;
  o["version"] = b.Version;
  if (b.Servers.empty()) {
    // An empty list is written as null, not as [], so the text of an empty version 3 bundle is
    // {"version":3,"servers":null}.
    o["servers"] = nullptr;
  } else {
    OrderedValue list = OrderedValue::array();
    for (const ServerDef& s : b.Servers) list.push_back(ServerToJSON(s));
    o["servers"] = std::move(list);
  }
  return o;
}

std::string Sha256Hex(std::string_view data) {
  return lib::base::HexEncode(lib::crypto::Sha256(data));
}

// ---- Configuration check -----------------------------------------------------

const std::set<std::string>& ReservedProperties() {
  // Names that a configuration schema may not declare, even though they fit PropertyNamePattern.
  // CheckPropertySchema compares them exactly; since the pattern admits only lower case, a variant
  // such as "Token" is refused there as well.
  static const std::set<std::string>* s = new std::set<std::string>{
      "command",      "args",   "arguments", "env",     "environment", "headers",    "url",
      "download_url", "binary", "binaries",  "sha256",  "signature",   "runtime",    "ref",
      "password",     "secret", "token",     "api_key", "credential",  "credentials"};
  return *s;
}

// Leaves *out untouched when it returns false, so the result may be read only after a true return.
bool FiniteNumber(const JSONValue& v, double* out) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  if (!std::isfinite(d)) return false;
  *out = d;
  return true;
}

// Counts decoded characters, not bytes: "äöü" takes six bytes in UTF-8 and counts as 3. The loop
// ends because each step removes the width of the character just decoded.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto r = lib::base::DecodeRune(s);
    s.remove_prefix(r.width);
    ++n;
  }
  return n;
}

// The bound of `prop` named `key` when it is a number.
std::optional<double> Bound(const JSONValue& prop, const char* key) {
  auto it = prop.find(key);
  // A bound that is missing and one that is not a number both mean no limit here.
  // CheckPropertySchema has already refused the second kind before values are compared.
  if (it == prop.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Tests one value against a property that CheckPropertySchema has accepted. Length bounds apply to
// strings only and numeric bounds to numbers only; all of them are inclusive. A type other than
// string or boolean is handled as a number, which holds because only four type names get this far.
bool ScalarMatches(const JSONValue& prop, const std::string& type, const JSONValue& value) {
  if (type == "string") {
    if (!value.is_string()) return false;
    double len = static_cast<double>(CodePoints(value.get_ref<const std::string&>()));
    if (auto min = Bound(prop, "minLength"); min && len < *min) return false;
    if (auto max = Bound(prop, "maxLength"); max && len > *max) return false;
    return true;
  }
  if (type == "boolean") return value.is_boolean();
  double d = 0;
  if (!FiniteNumber(value, &d)) return false;
  // A number parsed as a float still counts as an integer when it has no fraction: 2.0 passes and
  // 2.5 fails. Values stored as integers need no such test.
  if (type == "integer" && value.is_number_float() && std::trunc(d) != d) return false;
  if (auto min = Bound(prop, "minimum"); min && d < *min) return false;
  if (auto max = Bound(prop, "maximum"); max && d > *max) return false;
  return true;
}

Status CheckPropertySchema(const std::string& name, const JSONValue& prop) {
  // A name of the wrong form and a reserved name give the same message, so "Region" and "token"
  // are both reported as reserved.
  if (!Matches(PropertyNamePattern(), name) || ReservedProperties().contains(name)) {
    return Fail("reserved configuration property");
  }
  if (!prop.is_object()) return Fail("invalid scalar schema");
  // Refusing unknown keys means a constraint that ScalarMatches would not enforce, such as
  // "pattern", causes an error instead of being silently ignored.
  static const std::set<std::string> kAllowed = {"type",      "description", "enum",   "minLength",
                                                 "maxLength", "minimum",     "maximum"};
  for (auto it = prop.begin(); it != prop.end(); ++it) {
    if (!kAllowed.contains(it.key())) return Fail("unsupported scalar constraint");
  }
  auto type = prop.find("type");
  static const std::set<std::string> kTypes = {"string", "boolean", "integer", "number"};
  if (type == prop.end() || !type->is_string() || !kTypes.contains(type->get<std::string>())) {
    return Fail("unsupported property type");
  }
  // The form of a bound is checked whatever the property type is, so a text as "minimum" fails
  // even on a boolean property that never uses it.
  for (const char* key : {"minimum", "maximum", "minLength", "maxLength"}) {
    auto it = prop.find(key);
    if (it == prop.end()) continue;
    double d = 0;
    if (!FiniteNumber(*it, &d)) return Fail("invalid scalar constraint");
    bool length = std::string_view(key).ends_with("Length");
    // A length must be whole and not negative: 1.5 and -1 fail, while 3.0 passes. Numeric bounds
    // may be negative or fractional.
    if (length && (std::trunc(d) != d || d < 0)) return Fail("invalid scalar constraint");
  }
  // No value could match an empty enum, so it is treated as a schema error and not as a rejection
  // of the value.
  if (auto e = prop.find("enum"); e != prop.end() && (!e->is_array() || e->empty())) {
    return Fail("invalid enum");
  }
  return Ok();
}

}  // namespace

// Looks up "os/arch", for example "darwin/arm64". An entry with an empty URL counts as absent and
// the top-level download is used. URL and digest are taken from the same place, so a platform
// digest is never paired with the top-level URL.
BinaryDef::Resolved BinaryDef::Resolve(std::string_view os, std::string_view arch) const {
  auto it = Platforms.find(fmt::format("{}/{}", os, arch));
  if (it != Platforms.end() && !it->second.DownloadURL.empty()) {
    return {it->second.DownloadURL, it->second.SHA256, true};
  }
  if (!DownloadURL.empty()) return {DownloadURL, SHA256, true};
  return {};
}

std::vector<BinaryDef> ServerDef::AllBinaries() const {
  // A filled list takes precedence and the single Binary is not added to it. Binary counts as set
  // only when it has a name.
  if (!Binaries.empty()) return Binaries;
  if (!Binary.Name.empty()) return {Binary};
  return {};
}

std::string ServerDef::Fingerprint() const {
  auto json = CanonicalJSON(*this);
  // An encoding failure gives an empty text, which cannot be mistaken for a digest of 64 digits.
  // Callers that compare fingerprints must allow for two failures comparing equal.
  if (!json) return "";
  return Sha256Hex(*json);
}

// Returns copies in bundle order, so changes to the result do not reach the bundle.
std::vector<ServerDef> ConfigBundle::ServersByRuntimeKind(std::string_view kind) const {
  std::vector<ServerDef> out;
  for (const ServerDef& s : Servers) {
    if (s.Runtime.Kind == kind) out.push_back(s);
  }
  return out;
}

bool ValidSlug(std::string_view slug) { return Matches(SlugPattern(), slug); }
bool ValidRuntimeRef(std::string_view ref) { return Matches(RefPattern(), ref); }
bool ValidReleaseVersion(std::string_view version) { return Matches(VersionPattern(), version); }
bool ValidSHA256Hex(std::string_view digest) { return Matches(DigestPattern(), digest); }

// Stops at the first violation, so the order of the checks decides which message the caller sees.
// The identity check comes first, and later messages can therefore quote a slug that is already
// known to be well formed.
Status ConfigBundle::Validate() const {
  if (Version != 3) {
    return Fail("version 3 sync required; run 'kestrova sync' with a compatible registry");
  }
  static const std::set<std::string> kReserved = {"kestrova-remote", "skills", "utilities"};
  std::set<std::string> slugs, ids;
  for (const ServerDef& s : Servers) {
    if (s.ID.empty() || !ValidSlug(s.Slug) || kReserved.contains(s.Slug)) {
      return Fail("invalid or reserved installation identity");
    }
    // Slugs and IDs are kept in separate sets, so one server's slug may equal another server's ID.
    // The message names the later server by its slug even when the ID is what repeats.
    if (slugs.contains(s.Slug) || ids.contains(s.ID)) {
      return Fail(fmt::format("duplicate installation slug or ID: {}", s.Slug));
    }
    slugs.insert(s.Slug);
    ids.insert(s.ID);
    if (!Matches(DigestPattern(), s.BindingDigest)) {
      return Fail(fmt::format("missing or invalid binding digest for {}", s.Slug));
    }
    // DecodeStrict never fills these fields, so the test concerns records built or altered in
    // memory. A list holding a single empty BinaryDef is already enough to fail.
    if (!s.Type.empty() || !s.Transport.Type.empty() || !s.Transport.Command.empty() ||
        !s.Binary.Name.empty() || !s.Binaries.empty()) {
      return Fail(fmt::format("legacy execution inputs rejected for {}", s.Slug));
    }
    const RuntimeDef& rt = s.Runtime;
    if (rt.Kind == "remote") {
      // A remote server must carry none of the local runtime inputs. Its configuration and schema
      // are not examined here, so even a schema of type "array" passes.
      if (!rt.Ref.empty() || !rt.MinimumCLIVersion.empty() || rt.Artifact) {
        return Fail("invalid remote runtime");
      }
    } else if (rt.Kind == "embedded" || rt.Kind == "local_cli" || rt.Kind == "managed_local_mcp") {
      // The reference is mandatory for the three local kinds, while an empty minimum version means
      // that none is required.
      if (!Matches(RefPattern(), rt.Ref) ||
          (!rt.MinimumCLIVersion.empty() && !Matches(VersionPattern(), rt.MinimumCLIVersion))) {
        return Fail(fmt::format("invalid runtime reference or version for {}", s.Slug));
      }
      // RefPattern also admits "mcp." and "tenant." references, so the embedded kind needs this
      // narrower test: "com.kestrova.mcp.github" is well formed but fails here.
      if (rt.Kind == "embedded" && (!rt.Ref.starts_with("com.kestrova.cli.") || rt.Artifact)) {
        return Fail("invalid embedded runtime");
      }
      // An embedded runtime reaches the configuration check without an artifact; local_cli and
      // managed_local_mcp reach it only with one, and otherwise end in the unsigned error.
      if (rt.Kind == "embedded" || rt.Artifact) {
        if (auto st = ValidateConfiguration(s.ConfigurationSchema, s.Configuration); !st) {
          return Fail(Error::Wrap(st.error(), fmt::format("invalid configuration for {}", s.Slug)));
        }
      } else {
        return Fail("unsigned managed runtime");
      }
    } else {
      return Fail(fmt::format("unknown runtime kind for {}", s.Slug));
    }
    // Created anew for each server, so tool names must be unique within one server but may repeat
    // across servers.
    std::set<std::string> tools;
    for (const ToolDef& t : s.Tools) {
      if (!Matches(ToolNamePattern(), t.Name) || t.Name.ends_with("_with_confirmation") ||
          tools.contains(t.Name) || !t.CommandTemplate.empty()) {
        return Fail(fmt::format("invalid or duplicate canonical tool in {}", s.Slug));
      }
      tools.insert(t.Name);
    }
  }
  return Ok();
}

Status ValidateConfiguration(const JSONValue& schema, const JSONValue& configuration) {
  for (const JSONValue* v : {&schema, &configuration}) {
    // Each of the two values is measured on its own, in canonical form, so white space in the
    // source text does not count towards the 16384 bytes. A value that cannot be encoded gives the
    // same error.
    auto text = lib::json::Canonical(*v);
    if (!text || text->size() > kMaxConfigurationBytes) {
      return Fail("configuration exceeds supported bounds");
    }
  }
  auto type = schema.is_object() ? schema.find("type") : schema.end();
  auto additional = schema.is_object() ? schema.find("additionalProperties") : schema.end();
  // The is_object test must stay first: for a schema that is not an object both iterators are
  // end() and must not be dereferenced. A missing additionalProperties counts as open; only a
  // literal false is accepted.
  if (!schema.is_object() || type == schema.end() || *type != "object" ||
      additional == schema.end() || *additional != false) {
    return Fail("configuration schema must be closed");
  }
  static const std::set<std::string> kSchemaKeys = {"type", "properties", "required",
                                                    "additionalProperties", "description"};
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (!kSchemaKeys.contains(it.key())) return Fail("unsupported configuration schema");
  }
  // Gives the pointer a valid empty object for a schema whose properties are absent or null, so
  // the code below needs no null checks.
  static const JSONValue kNoProperties = JSONValue::object();
  const JSONValue* properties = &kNoProperties;
  if (auto p = schema.find("properties"); p != schema.end() && !p->is_null()) {
    if (!p->is_object()) return Fail("invalid properties");
    properties = &*p;
  }
  if (properties->size() > 64) return Fail("too many properties");
  for (auto it = properties->begin(); it != properties->end(); ++it) {
    // The whole schema is checked before any setting, so a faulty property is reported even when
    // the configuration is empty. The value loop below depends on this when it reads "type"
    // without testing for it.
    RETURN_IF_ERROR(CheckPropertySchema(it.key(), it.value()));
  }
  if (auto req = schema.find("required"); req != schema.end()) {
    // Unlike properties, a null here is an error; a schema without required names must leave the
    // member out or use an empty list.
    if (!req->is_array()) return Fail("invalid required properties");
    std::set<std::string> seen;
    for (const JSONValue& name : *req) {
      if (!name.is_string()) return Fail("invalid required property");
      const std::string& n = name.get_ref<const std::string&>();
      auto prop = properties->find(n);
      if (prop == properties->end() || prop->is_null() || seen.contains(n)) {
        return Fail("invalid required property");
      }
      seen.insert(n);
    }
    // Only presence is tested. A required field set to null passes this step and fails later in
    // ScalarMatches, which accepts no null.
    for (const std::string& n : seen) {
      if (!configuration.is_object() || !configuration.contains(n)) {
        return Fail("required configuration missing");
      }
    }
  }
  // A null configuration is accepted at this point, since the loop above has already failed if any
  // property is required.
  if (!configuration.is_object()) return Ok();
  for (auto it = configuration.begin(); it != configuration.end(); ++it) {
    auto prop = properties->find(it.key());
    if (prop == properties->end()) return Fail("undeclared configuration field");
    const std::string& type_name = (*prop)["type"].get_ref<const std::string&>();
    if (!ScalarMatches(*prop, type_name, it.value())) {
      return Fail("configuration does not match scalar schema");
    }
    if (auto e = prop->find("enum"); e != prop->end()) {
      bool found = false;
      // JSON numbers compare by value across integer and float storage, so 2.0 matches an enum
      // entry of 2. The type and the bounds were tested first, so an enum cannot admit a value
      // outside them.
      for (const JSONValue& allowed : *e) found = found || allowed == it.value();
      if (!found) return Fail("configuration is outside allowed values");
    }
  }
  return Ok();
}

// Builds the bundle in a local and moves it out at the end: on failure *out keeps its former
// content, and on success nothing of that content remains. It checks structure only; a missing
// version stays 0, which Validate then refuses.
Status DecodeStrict(std::string_view bytes, ConfigBundle* out) {
  ASSIGN_OR_RETURN(JSONValue v,
                   lib::json::DecodeStrict(bytes, BundleShape(),
                                           {.max_bytes = kMaxBundleBytes,
                                            .size_message = "sync bundle exceeds size limit",
                                            .trailing_message = "trailing sync bundle content"}));
  ConfigBundle b;
  b.PrincipalScope = Text(v, "principal_scope");
  if (const JSONValue* version = Member(v, "version")) b.Version = version->get<int64_t>();
  if (const JSONValue* servers = Member(v, "servers")) {
    for (const JSONValue& s : *servers) b.Servers.push_back(ServerFromValue(s));
  }
  *out = std::move(b);
  return Ok();
}

Result<std::string> ScopeFromToken(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    // Empty parts are kept and counted, so the test for exactly three parts reflects the number of
    // dots: "a.b" gives two parts and "a.b.c.d" four.
    parts.push_back(
        token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Fail("invalid token scope");
  // The raw URL alphabet has no padding, so a payload that ends in "=" is refused.
  auto payload = lib::base::Base64Decode(parts[1], lib::base::kBase64RawURL);
  if (!payload) return Fail("invalid token scope");
  auto claims = lib::json::Parse(*payload);
  if (!claims || !claims->is_object()) return Fail("invalid token scope");
  JSONValue scope = JSONValue::object();
  // Only these four claims enter the hash, so a renewed token with another expiry keeps its scope.
  // A claim that is not a string or is empty is reported as missing, and the order here decides
  // which name is reported first.
  for (const char* name : {"iss", "sub", "azp", "internal_organization_id"}) {
    auto it = claims->find(name);
    if (it == claims->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return Fail(fmt::format("missing token scope claim {}", name));
    }
    scope[name] = *it;
  }
  // A sorted map: azp, internal_organization_id, iss, sub.
  ASSIGN_OR_RETURN(std::string text, lib::json::Canonical(scope));
  return Sha256Hex(text);
}

Result<std::string> CanonicalJSON(const OrderedValue& value) { return lib::json::Canonical(value); }
Result<std::string> CanonicalJSON(const ConfigBundle& bundle) {
  return CanonicalJSON(BundleToJSON(bundle));
}
Result<std::string> CanonicalJSON(const ServerDef& server) {
  return CanonicalJSON(ServerToJSON(server));
}
Result<std::string> CanonicalJSON(const std::vector<ToolDef>& tools) {
  return CanonicalJSON(ToolsToJSON(tools));
}

OrderedValue ToolsToJSON(const std::vector<ToolDef>& tools) {
  // An empty list becomes null, so its canonical text is null and not [].
  if (tools.empty()) return nullptr;
  OrderedValue list = OrderedValue::array();
  for (const ToolDef& t : tools) list.push_back(ToolToJSON(t));
  return list;
}

// The types are tested by hand because these values have not passed BundleShape, and ToolFromValue
// would raise an error on a wrong one. Absent and null members are accepted and become empty texts
// or null values; a null list gives no tools. One bad entry fails the whole list.
Result<std::vector<ToolDef>> ToolsFromJSON(const JSONValue& value) {
  std::vector<ToolDef> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return Fail("tools: not a list");
  for (const JSONValue& t : value) {
    if (!t.is_object()) return Fail("tools: not an object");
    for (const char* key : {"name", "description"}) {
      if (auto it = t.find(key); it != t.end() && !it->is_null() && !it->is_string()) {
        return Fail(fmt::format("tools: {} is not a text", key));
      }
    }
    for (const char* key : {"input_schema", "annotations"}) {
      if (auto it = t.find(key); it != t.end() && !it->is_null() && !it->is_object()) {
        return Fail(fmt::format("tools: {} is not an object", key));
      }
    }
    out.push_back(ToolFromValue(t));
  }
  return out;
}

}  // namespace kestrova::cache

/*
 * Reads, checks and writes the schema that says which credentials are needed and which environment
 * variable each one fills, then turns credential values into that environment. Text passes a
 * strict decode and a second, order-keeping parse before Fields is filled, and Validate has the
 * last word on both parsing and binding. A parsed schema keeps its source text in raw_, which is
 * what gets written back. The free functions at the end add the case of no schema at all.
 */
#include "internal/artifact/credential_schema.h"

#include <nlohmann/json.hpp>

#include "internal/artifact/strict_json.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"
#include "re2/re2.h"

namespace kestrova::artifact {

using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;
using lib::json::Shape;

namespace {

constexpr size_t kMaxFields = 64;
constexpr size_t kMaxLabelRunes = 256;

// Built once on first use and never deleted, so the reference stays valid even while other statics
// are destroyed at exit. The two patterns below work the same way.
const Shape& WireShape() {
  static const Shape* shape = new Shape(
      Shape::Record("artifact.credentialSchemaWire",
                    {{"fields", Shape::ArrayOf(Shape::Record("artifact.CredentialField",
                                                             {{"name", Shape::String()},
                                                              {"label", Shape::String()},
                                                              {"type", Shape::String()},
                                                              {"required", Shape::Bool()},
                                                              {"location", Shape::String()},
                                                              {"env_var", Shape::String()}}))}}));
  return *shape;
}

// One lowercase letter plus up to 63 more characters, so a name has 1 to 64 characters and cannot
// start with a digit or underscore.
const RE2& NamePattern() {
  static const RE2* re = new RE2("^[a-z][a-z0-9_]{0,63}$");
  return *re;
}
const RE2& EnvVarPattern() {
  static const RE2* re = new RE2("^[A-Z][A-Z0-9_]{0,63}$");
  return *re;
}

// Counts decoded characters rather than bytes, so a two-byte "é" uses one of a label's 256. The
// loop relies on DecodeRune reporting a width above zero for non-empty input.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto r = lib::base::DecodeRune(s);
    s.remove_prefix(r.width);
    ++n;
  }
  return n;
}

// Absent, null and non-string members all come back as "", so a caller that must tell them apart
// has to look at the JSON itself.
std::string TextOf(const lib::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Matching is case-sensitive. A prefix refuses a whole family, so "LD_PRELOAD" and "NODE_TOKEN"
// both match, while a listed name must match in full: "PATH" is refused but "PATH_TOKEN" is not.
bool UnsafeCredentialEnv(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"LD_",  "DYLD_", "PYTHON", "NODE_",
                                                   "RUBY", "PERL",  "BASH_"};
  static constexpr std::string_view kNames[] = {"ENV",
                                                "IFS",
                                                "TMP",
                                                "HOME",
                                                "PATH",
                                                "TEMP",
                                                "SHELL",
                                                "CDPATH",
                                                "TMPDIR",
                                                "WINDIR",
                                                "COMSPEC",
                                                "PATHEXT",
                                                "BASH_ENV",
                                                "CLASSPATH",
                                                "GCONV_PATH",
                                                "SYSTEMROOT",
                                                "_JAVA_OPTIONS",
                                                "JDK_JAVA_OPTIONS",
                                                "JAVA_TOOL_OPTIONS"};
  for (std::string_view p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return false;
}

Result<CredentialSchema> CredentialSchema::UnmarshalJSON(std::string_view text) {
  text = TrimJSONSpace(text);
  ASSIGN_OR_RETURN(lib::json::Value wire, lib::json::DecodeStrict(text, WireShape()));
  RETURN_IF_ERROR(internal::RefuseRepeatedMembers(text));
  // Second look at each field as written: a null property or a type that
  // is present but not "password" (the first reading cannot tell them from
  // absent ones).
  ASSIGN_OR_RETURN(lib::json::OrderedValue as_written, lib::json::ParseOrdered(text));
  if (as_written.is_object()) {
    if (auto fs = as_written.find("fields"); fs != as_written.end() && fs->is_array()) {
      for (const auto& f : *fs) {
        if (!f.is_object()) continue;
        for (auto it = f.begin(); it != f.end(); ++it) {
          if (it->is_null()) return Fail("null credential field property " + it.key());
        }
        // An explicit "type": "" fails here, although Validate accepts an empty Type, because
        // there it stands for a member that was left out.
        if (auto t = f.find("type"); t != f.end()) {
          if (!t->is_string() || t->get<std::string>() != "password") {
            return Fail("credential type must be password");
          }
        }
      }
    }
  }
  CredentialSchema s;
  if (wire.is_object()) {
    if (auto fs = wire.find("fields"); fs != wire.end() && fs->is_array()) {
      for (const auto& f : *fs) {
        CredentialField field;
        // An element that is not an object still adds an empty field, so Validate refuses the
        // schema for its empty name instead of the element silently vanishing.
        if (f.is_object()) {
          field.Name = TextOf(f, "name");
          field.Label = TextOf(f, "label");
          field.Type = TextOf(f, "type");
          // Required stays unset when the member is absent, and BindEnvironment reads unset as
          // true.
          if (auto r = f.find("required"); r != f.end() && r->is_boolean()) {
            field.Required = r->get<bool>();
          }
          field.Location = TextOf(f, "location");
          field.EnvVar = TextOf(f, "env_var");
        }
        s.Fields.push_back(std::move(field));
      }
    }
  }
  // Stores the trimmed text as written. From then on MarshalJSON returns it verbatim, so later
  // changes to Fields do not reach the output.
  s.raw_ = std::string(text);
  RETURN_IF_ERROR(s.Validate());
  return s;
}

// Schemas built in code have no raw_ and are written from Fields. An empty label or type is left
// out; a written "type": "" would be refused when read back.
Result<std::string> CredentialSchema::MarshalJSON() const {
  if (!raw_.empty()) return raw_;
  lib::json::OrderedValue fields = lib::json::OrderedValue::array();
  for (const CredentialField& f : Fields) {
    lib::json::OrderedValue o = lib::json::OrderedValue::object();
    o["name"] = f.Name;
    if (!f.Label.empty()) o["label"] = f.Label;
    if (!f.Type.empty()) o["type"] = f.Type;
    // Tests whether a value is present, not whether it is true, so an explicit false is written
    // out.
    if (f.Required) o["required"] = *f.Required;
    o["location"] = f.Location;
    o["env_var"] = f.EnvVar;
    fields.push_back(std::move(o));
  }
  lib::json::OrderedValue wire = lib::json::OrderedValue::object();
  wire["fields"] = std::move(fields);
  return lib::json::Marshal(wire);
}

Result<std::string> CredentialSchema::CompactJSON() const {
  ASSIGN_OR_RETURN(std::string text, MarshalJSON());
  return lib::json::Compact(text, /*escape_html=*/true);
}

// Checks the rules for the whole schema and stops at the first breach. The reserved set holds
// environment names already taken by the caller; copying it into envs lets one lookup catch both a
// clash with those and a repeat within the schema.
Status CredentialSchema::Validate(const std::set<std::string>& reserved) const {
  if (Fields.empty() || Fields.size() > kMaxFields) {
    return Fail("credential schema must declare 1 to 64 fields");
  }
  std::set<std::string> names;
  std::set<std::string> envs = reserved;
  for (const CredentialField& f : Fields) {
    if (!RE2::FullMatch(f.Name, NamePattern()) || names.contains(f.Name)) {
      return Fail("invalid or duplicate credential field name");
    }
    if (RuneCount(f.Label) > kMaxLabelRunes || (!f.Type.empty() && f.Type != "password") ||
        f.Location != "env") {
      return Fail("invalid credential field metadata");
    }
    if (!RE2::FullMatch(f.EnvVar, EnvVarPattern()) || envs.contains(f.EnvVar) ||
        UnsafeCredentialEnv(f.EnvVar)) {
      return Fail("invalid, unsafe, or duplicate credential environment target");
    }
    names.insert(f.Name);
    envs.insert(f.EnvVar);
  }
  return {};
}

// Maps values keyed by field name to values keyed by environment variable: a field "token" with
// env_var "API_TOKEN" turns {"token": "x"} into {"API_TOKEN": "x"}. Validate runs here without
// reserved names, so clashes with those show up only in a call that passes them.
Result<std::map<std::string, std::string>> CredentialSchema::BindEnvironment(
    const std::map<std::string, std::string>& values) const {
  RETURN_IF_ERROR(Validate());
  std::map<std::string, std::string> env;
  std::set<std::string> declared;
  for (const CredentialField& f : Fields) {
    declared.insert(f.Name);
    auto it = values.find(f.Name);
    if (it != values.end() && !it->second.empty()) {
      // Environment entries end at the first NUL, so a value containing one could not be passed on
      // whole.
      if (it->second.find('\0') != std::string::npos) return Fail("invalid credential value");
      env[f.EnvVar] = it->second;
      continue;
    }
    // Reached for an absent or an empty value alike. A field with required set to false is then
    // left out of the result rather than set to "".
    if (f.Required.value_or(true)) return Fail("required credential is missing; connect first");
  }
  // An unknown name fails the whole call even when its value is empty, so the result never hides a
  // mismatch between schema and values.
  for (const auto& [name, value] : values) {
    if (!declared.contains(name)) return Fail("undeclared credential returned");
  }
  return env;
}

Status ValidateSchema(const std::optional<CredentialSchema>& schema,
                      const std::set<std::string>& reserved) {
  if (!schema) return {};
  return schema->Validate(reserved);
}

// With no schema, no values is a success with an empty environment, and a single value is an
// error.
Result<std::map<std::string, std::string>> BindEnvironment(
    const std::optional<CredentialSchema>& schema,
    const std::map<std::string, std::string>& values) {
  if (schema) return schema->BindEnvironment(values);
  if (!values.empty()) return Fail("undeclared credential returned");
  return std::map<std::string, std::string>{};
}

Result<CredentialSchema> ParseCredentialSchema(std::string_view bytes) {
  // The first value must be readable before its end can be found.
  lib::json::StrictOptions first_only;
  first_only.reject_trailing = false;
  RETURN_IF_ERROR(lib::json::DecodeStrict(bytes, WireShape(), first_only),
                  "invalid credential schema");
  // The end offset splits the input: the part before it is parsed as the schema, and the rest may
  // hold only JSON whitespace. For "{...} x" the schema is parsed first, then the "x" is reported
  // as trailing data.
  size_t end = internal::FirstValueEnd(bytes);
  ASSIGN_OR_RETURN(CredentialSchema s, CredentialSchema::UnmarshalJSON(bytes.substr(0, end)),
                   "invalid credential schema");
  if (!TrimJSONSpace(bytes.substr(end)).empty()) {
    return Fail("invalid trailing credential schema data");
  }
  RETURN_IF_ERROR(s.Validate());
  return s;
}

}  // namespace kestrova::artifact

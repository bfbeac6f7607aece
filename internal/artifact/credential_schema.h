// The credentials a managed server declares in its manifest, each delivered
// to the server's process as one environment variable.
//
//   ASSIGN_OR_RETURN(artifact::CredentialSchema s, artifact::ParseCredentialSchema(file_bytes));
//   ASSIGN_OR_RETURN(auto env, s.BindEnvironment(values_from_platform));
//
// A schema is an immutable value once read; every function is pure and safe
// from any thread. Credential values never appear in an error text.
#ifndef KESTROVA_INTERNAL_ARTIFACT_CREDENTIAL_SCHEMA_H_
#define KESTROVA_INTERNAL_ARTIFACT_CREDENTIAL_SCHEMA_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::artifact {

struct CredentialField {
  std::string Name;
  std::string Label;
  std::string Type;              // "" or "password"
  std::optional<bool> Required;  // absent means required
  std::string Location;          // "env"
  std::string EnvVar;
};

class CredentialSchema {
 public:
  std::vector<CredentialField> Fields;

  // The strict reader: undeclared members refused at the top and in every
  // field, null properties and a `type` other than "password" refused, the
  // schema validated without reserved names. Keeps `text` as the raw form.
  static lib::base::Result<CredentialSchema> UnmarshalJSON(std::string_view text);
  // The raw text as it was read, or the encoding of Fields (empty label, type
  // and absent required left out) for a schema built in memory.
  lib::base::Result<std::string> MarshalJSON() const;
  // The manifest-bytes form: MarshalJSON compacted, members, order and
  // escapes kept, and '<', '>', '&', U+2028, U+2029 escaped as the writer
  // of manifests escapes them.
  lib::base::Result<std::string> CompactJSON() const;

  // The first broken rule; reserved names count as taken environment names.
  lib::base::Status Validate(const std::set<std::string>& reserved = {}) const;
  // The server's environment from the platform's values by field name.
  lib::base::Result<std::map<std::string, std::string>> BindEnvironment(
      const std::map<std::string, std::string>& values) const;

  const std::string& Raw() const { return raw_; }

 private:
  std::string raw_;
};

// Validate of an absent schema succeeds.
lib::base::Status ValidateSchema(const std::optional<CredentialSchema>& schema,
                                 const std::set<std::string>& reserved);
// BindEnvironment of an absent schema: empty, or "undeclared credential
// returned" when any value was given.
lib::base::Result<std::map<std::string, std::string>> BindEnvironment(
    const std::optional<CredentialSchema>& schema,
    const std::map<std::string, std::string>& values);

// One JSON document holding a schema and nothing but white space after it.
lib::base::Result<CredentialSchema> ParseCredentialSchema(std::string_view bytes);

// Environment names a credential may never set (loader, interpreter and
// shell controls).
bool UnsafeCredentialEnv(std::string_view name);

}  // namespace kestrova::artifact

#endif  // KESTROVA_INTERNAL_ARTIFACT_CREDENTIAL_SCHEMA_H_

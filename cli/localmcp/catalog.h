// The organisation's catalogue of local MCP providers, as the registry
// serves it: a small JSON-over-HTTPS client that `local-mcp publish` and
// `local-mcp install` make once per run, and the credential step that gives
// both their bearer token and the organisation's base URL.
//
//   ASSIGN_OR_RETURN(CatalogCredentials creds, catalogCredentialsFunc()(ctx, id, secret));
//   CatalogClient c{.BaseURL = creds.BaseURL, .Token = creds.Token, .Action = "install"};
//
// A client keeps nothing between requests and may be used from one task at
// a time; every request is bounded by kCatalogRequestTimeout and its reply
// by kCatalogMaxReplyBytes.
#ifndef KESTROVA_CLI_LOCALMCP_CATALOG_H_
#define KESTROVA_CLI_LOCALMCP_CATALOG_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artifactpublish/build.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::cli::localmcp {

inline constexpr std::chrono::seconds kCatalogRequestTimeout{30};
// A longer reply is cut here, so its decoding fails.
inline constexpr size_t kCatalogMaxReplyBytes = 8 << 20;
inline constexpr std::string_view kCatalogPath = "/api/registry/v1/local-providers/catalog";
inline constexpr std::string_view kLocalProvidersPath = "/api/registry/v1/local-providers";
inline constexpr std::string_view kManagedLocalRuntime = "managed_local_mcp";

struct CatalogEntry {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::optional<std::string> Description;
  bool RequiresAuth = false;
  std::string CredentialSchema;     // raw JSON; empty when absent
  std::string ConfigurationSchema;  // raw JSON; empty when absent
  std::string RuntimeKind;
  std::string RuntimeRef;
  std::optional<std::string> ArtifactManifest;  // base64 manifest text
};

struct CatalogWrite {
  std::string Slug;
  std::string Name;
  std::optional<std::string> Description;
  bool RequiresAuth = false;
  std::string CredentialSchema;     // raw JSON; left out when empty
  std::string ConfigurationSchema;  // raw JSON; left out when empty
  std::string Ref;
  std::string MinimumCLIVersion;
  artifactpublish::Envelope Artifact;
  std::vector<artifactpublish::Tool> Tools;
};

struct Installation {
  std::string ID;
  std::string CatalogID;
  std::string Slug;
  std::string Name;
  bool Enabled = false;
  std::string Configuration;  // raw JSON; empty when absent
  std::optional<std::string> Availability;
};

struct InstallationCreate {
  std::string CatalogID;
  std::string Slug;
  std::string Name;
  bool Enabled = false;
  lib::json::Value Configuration;  // an object
  std::optional<std::string> Availability;
};

struct InstallationUpdate {
  bool Enabled = false;
  std::string Configuration;  // raw JSON
  std::optional<std::string> Availability;
};

// Payload of a refused request (err.As<CatalogAPIError>()); the error's
// text is the message alone.
struct CatalogAPIError {
  int Status = 0;
  std::string Detail;
};

// The text of a refusal reply: "detail" as a string, as "loc: msg" items
// joined by "; ", or as its JSON text; a body without it, trimmed.
std::string catalogErrorDetail(std::string_view body);

struct CatalogClient {
  std::string BaseURL;  // no trailing slash
  std::string Token;
  std::string Action;    // empty: "publish"
  std::string BasePath;  // empty: kCatalogPath

  // The reply body of one request (status 200-299), or the worded refusal.
  lib::base::Result<std::string> Do(const lib::base::Context& ctx, std::string_view method,
                                    std::string_view suffix,
                                    const std::optional<std::string>& body) const;
  // The first entry of the managed local runtime with exactly this ref.
  lib::base::Result<std::optional<CatalogEntry>> FindByRef(const lib::base::Context& ctx,
                                                           std::string_view ref) const;
  lib::base::Result<CatalogEntry> Write(const lib::base::Context& ctx, std::string_view method,
                                        std::string_view suffix, const CatalogWrite& w) const;
  // By id (ignoring case), then slug, then ref.
  lib::base::Result<CatalogEntry> FindCatalog(const lib::base::Context& ctx,
                                              std::string_view text) const;
  lib::base::Result<std::vector<Installation>> ListInstallations(const lib::base::Context& ctx,
                                                                 std::string_view catalog_id) const;
  lib::base::Result<Installation> WriteInstallation(const lib::base::Context& ctx,
                                                    std::string_view method,
                                                    std::string_view suffix,
                                                    const std::string& body,
                                                    bool availability_sent) const;
};

// The JSON bodies the client sends.
lib::base::Result<std::string> EncodeCatalogWrite(const CatalogWrite& w);
lib::base::Result<std::string> EncodeInstallationCreate(const InstallationCreate& c);
lib::base::Result<std::string> EncodeInstallationUpdate(const InstallationUpdate& u);
// Replies read leniently (unlisted members ignored).
lib::base::Result<std::vector<CatalogEntry>> ParseCatalogList(std::string_view body);
lib::base::Result<CatalogEntry> ParseCatalogEntry(std::string_view body);
lib::base::Result<std::vector<Installation>> ParseInstallationList(std::string_view body);
lib::base::Result<Installation> ParseInstallation(std::string_view body);

struct CatalogCredentials {
  std::string Token;
  std::string BaseURL;
};
using CatalogCredentialsFunc = std::function<lib::base::Result<CatalogCredentials>(
    const lib::base::Context&, const std::string& client_id, const std::string& client_secret)>;
// The options, then KESTROVA_CLIENT_ID and KESTROVA_CLIENT_SECRET, then the
// stored sign-in; replaceable for tests.
CatalogCredentialsFunc& catalogCredentialsFunc();
// "https://<organisation>.<domain>" from the token's organisation name.
lib::base::Result<std::string> publishBaseURL(const std::string& token,
                                              const std::string& mcp_domain);

// The two credential options of publish and install.
inline constexpr std::string_view kClientIDHelp =
    "client id of a Terraform provider credential (or KESTROVA_CLIENT_ID)";
inline constexpr std::string_view kClientSecretHelp =
    "client secret of a Terraform provider credential (prefer KESTROVA_CLIENT_SECRET: a flag "
    "shows up in ps and CI logs)";

}  // namespace kestrova::cli::localmcp

#endif  // KESTROVA_CLI_LOCALMCP_CATALOG_H_

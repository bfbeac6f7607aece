// The Artifact Registry provider: repository, package, Docker and
// vulnerability tools.
#include "internal/embedded/gcloud_artifact_registry/artifact_registry.h"

#include <google/protobuf/message.h>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_artifact_registry/vulnerability.h"
#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/frame.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_artifact_registry {

namespace json = ::kestrova::lib::json;
namespace {

using base::Result;
using gcloud_frame::Api;
using gcloud_frame::Envelope;
using gcloud_frame::Failed;
using gcloud_frame::Int;
using gcloud_frame::Page;
using gcloud_frame::SharedApi;
using gcloud_frame::Str;
using google::protobuf::Message;
using OJ = json::OrderedValue;
namespace rest = lib::gcp::rest;

constexpr std::string_view kService = "google.devtools.artifactregistry.v1.ArtifactRegistry.";

const Api& RegistryApi() {
  return SharedApi<gen::googleapis::kArtifactRegistryDescriptorSet,
                   gen::googleapis::kArtifactRegistryDescriptorSetSize>();
}

struct Clients {
  std::unique_ptr<rest::Client> client;       // Artifact Registry
  std::unique_ptr<rest::Client> occurrences;  // Container Analysis
};
using ArtifactRegistryProvider = gcloud_frame::Provider<Clients>;

std::string Method(std::string_view name) { return std::string(kService) + std::string(name); }

Result<std::unique_ptr<Message>> Invoke(const base::Context& ctx, const Clients& c,
                                        std::string_view name,
                                        const std::function<base::Status(Message&)>& fill) {
  return RegistryApi().Invoke(ctx, *c.client, Method(name), fill);
}

// The list convention: items of the reply's `field` under `key`.
mcp::CallToolResult List(const base::Context& ctx, const ArtifactRegistryProvider& p,
                         std::string_view method, const std::string& parent, const Json& a,
                         std::string field, std::string key, std::string_view action) {
  int32_t page_size = gcloud_frame::PageSize32(a);
  std::string token = StringArg(a, "page_token");
  GCLOUD_CLIENTS(c, p);
  auto fetch = [&](const base::Context& ctx_page, int max, const std::string& tok) -> Result<Page> {
    ASSIGN_OR_RETURN(std::unique_ptr<Message> reply,
                     Invoke(ctx_page, c, method, [&](Message& r) -> base::Status {
                       RETURN_IF_ERROR(gcloud_frame::SetString(r, "parent", parent));
                       return gcloud_frame::SetPage(r, max, tok);
                     }));
    return gcloud_frame::PageOf(*reply, field);
  };
  int limit = gcloud_frame::MaxListResults(page_size, kListLimit);
  return gcloud_frame::ListResult(ctx, limit, page_size, std::move(token), fetch, key, action);
}

std::function<base::Status(Message&)> Named(std::string value) {
  return [value](Message& r) { return gcloud_frame::SetString(r, "name", value); };
}

// A get or a deletion of `name`: the record, or the started operation.
mcp::CallToolResult ByName(const base::Context& ctx, const ArtifactRegistryProvider& p,
                           std::string_view method, const std::string& name, bool operation,
                           std::string_view action) {
  GCLOUD_CLIENTS(c, p);
  auto got = Invoke(ctx, c, method, Named(name));
  if (!got) return Failed(action, got.error());
  if (operation)
    return gcloud_frame::JsonResult(
        Envelope{{"operation", gcloud_frame::GetString(**got, "name")}});
  return gcloud_frame::JsonResult(**got);
}

// One REST call of Container Analysis, its reply as JSON.
Result<json::Value> Occurrences(const base::Context& ctx, const Clients& c,
                                const rest::CallRequest& req) {
  ASSIGN_OR_RETURN(std::string body, c.occurrences->Call(ctx, req));
  json::Value v = json::Value::parse(body.empty() ? "{}" : body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return base::Fail("read reply: not a JSON object");
  return v;
}

// A record of our own, its keys in their own order.
mcp::CallToolResult RecordResult(const OJ& record) {
  auto text = lib::json::MarshalIndent(record);
  if (!text) return mcp::ErrorResult("failed to marshal response: " + text.error().Message());
  return mcp::TextResult(std::move(*text));
}

void registerRepositoryTools(ArtifactRegistryProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_repositories",
      .Description = "Lists Artifact Registry repositories in a project/location.",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"location", Str("Required. Location (e.g. 'us-central1').")},
                                   {"page_size", Int(gcloud_frame::kPageSizeDescription)},
                                   {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
                                  {"project_id", "location"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(location, a, "location");
        return List(ctx, p, "ListRepositories", "projects/" + project + "/locations/" + location, a,
                    "repositories", "repositories", "list repositories");
      },
      .Preview =
          [](const Json& a) {
            return "Will list AR repos in " + StringArg(a, "project_id") + "/" +
                   StringArg(a, "location");
          },
  });
  tools.push_back({
      .Name = "get_repository",
      .Description = "Gets an Artifact Registry repository.",
      .InputSchema =
          ObjectSchema({{"name", Str("Required. Full resource name "
                                     "'projects/PROJECT/locations/LOC/repositories/REPO'.")}},
                       {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return ByName(ctx, p, "GetRepository", name, false, "get repository");
      },
      .Preview = [](const Json& a) { return "Will get repository " + StringArg(a, "name"); },
  });
  tools.push_back({
      .Name = "delete_repository",
      .Description = "Deletes an Artifact Registry repository and ALL of its contents.",
      .InputSchema = ObjectSchema({{"name", Str("Required. Full resource name.")}}, {"name"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return ByName(ctx, p, "DeleteRepository", name, true, "delete repository");
      },
      .Preview =
          [](const Json& a) {
            return "Will delete repository " + StringArg(a, "name") + " (with ALL contents)";
          },
  });
  RegisterTools(p, std::move(tools));
}

void registerPackageTools(ArtifactRegistryProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_packages",
      .Description = "Lists packages within an Artifact Registry repository.",
      .InputSchema = ObjectSchema({{"parent", Str("Required. Repository resource name.")},
                                   {"page_size", Int(gcloud_frame::kPageSizeDescription)},
                                   {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
                                  {"parent"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(parent, a, "parent");
        return List(ctx, p, "ListPackages", parent, a, "packages", "packages", "list packages");
      },
      .Preview = [](const Json& a) { return "Will list packages in " + StringArg(a, "parent"); },
  });
  tools.push_back({
      .Name = "get_package",
      .Description = "Gets a package within an Artifact Registry repository.",
      .InputSchema =
          ObjectSchema({{"name", Str("Required. Full package resource name.")}}, {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return ByName(ctx, p, "GetPackage", name, false, "get package");
      },
      .Preview = [](const Json& a) { return "Will get package " + StringArg(a, "name"); },
  });
  tools.push_back({
      .Name = "list_versions",
      .Description = "Lists versions of an Artifact Registry package.",
      .InputSchema = ObjectSchema({{"parent", Str("Required. Package resource name.")},
                                   {"page_size", Int(gcloud_frame::kPageSizeDescription)},
                                   {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
                                  {"parent"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(parent, a, "parent");
        return List(ctx, p, "ListVersions", parent, a, "versions", "versions", "list versions");
      },
      .Preview = [](const Json& a) { return "Will list versions in " + StringArg(a, "parent"); },
  });
  tools.push_back({
      .Name = "delete_version",
      .Description = "Deletes a specific Artifact Registry package version.",
      .InputSchema =
          ObjectSchema({{"name", Str("Required. Full version resource name.")}}, {"name"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return ByName(ctx, p, "DeleteVersion", name, true, "delete version");
      },
      .Preview = [](const Json& a) { return "Will delete version " + StringArg(a, "name"); },
  });
  RegisterTools(p, std::move(tools));
}

void registerDockerTools(ArtifactRegistryProvider& p) {
  RegisterTools(
      p,
      {{
          .Name = "list_docker_images",
          .Description = "Lists Docker images in an Artifact Registry Docker repository.",
          .InputSchema =
              ObjectSchema({{"parent", Str("Required. Docker repository resource name.")},
                            {"page_size", Int(gcloud_frame::kPageSizeDescription)},
                            {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
                           {"parent"}),
          .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
            GCLOUD_REQUIRE(parent, a, "parent");
            return List(ctx, p, "ListDockerImages", parent, a, "docker_images", "images",
                        "list docker images");
          },
          .Preview =
              [](const Json& a) { return "Will list docker images in " + StringArg(a, "parent"); },
      }});
}

void registerVulnerabilityTools(ArtifactRegistryProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_vulnerability_occurrences",
      .Description =
          "Lists Artifact Analysis vulnerability occurrences (kind VULNERABILITY) in a project, "
          "optionally only "
          "those for one image. Returns exactly one server page per call: pass next_page_token "
          "back as page_token "
          "until it is empty. Each occurrence has one entry under packages per affected package.",
      .InputSchema = ObjectSchema(
          {{"project_id", Str("Required. GCP project ID that holds the image (occurrences live in "
                              "the image's project).")},
           {"resource_url", Str("Optional. Only occurrences for this resource, e.g. "
                                "'https://us-central1-docker.pkg.dev/PROJECT/REPO/"
                                "IMAGE@sha256:DIGEST'. Must be https and contain "
                                "no spaces, quotes or backslashes.")},
           {"page_size",
            Int("Optional. Max occurrences in this page (default 200, capped at 1000).")},
           {"page_token", Str("Optional. next_page_token from the previous call.")}},
          {"project_id"}),
      .ReadOnly = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        if (!ValidProjectID(project))
          return mcp::ErrorResult("project_id " + base::Quote(project) +
                                  " is not a valid GCP project ID");
        std::string url = StringArg(a, "resource_url");
        if (!url.empty() && !ValidResourceURL(url))
          return mcp::ErrorResult(
              "resource_url must be an https URL with no spaces, quotes or backslashes");
        int32_t page_size = gcloud_frame::PageSize32(a);
        if (page_size == 0) page_size = kDefaultOccurrencePage;
        std::string token = StringArg(a, "page_token");
        GCLOUD_CLIENTS(c, p);
        auto failed = [](const base::Error& e) {
          return Failed("list vulnerability occurrences", e);
        };
        auto path = rest::ExpandPath("/v1/{parent=projects/*}/occurrences",
                                     {{"parent", "projects/" + project}});
        if (!path) return failed(path.error());
        rest::CallRequest req{
            .path = *path,
            .query = {{"filter", OccurrenceFilter(url)}, {"pageSize", std::to_string(page_size)}}};
        if (!token.empty()) req.query.emplace_back("pageToken", token);
        auto reply = Occurrences(ctx, c, req);
        if (!reply) return failed(reply.error());
        OJ records = OJ::array();
        if (auto it = reply->find("occurrences"); it != reply->end() && it->is_array()) {
          for (const json::Value& o : *it) {
            auto rec = FlattenOccurrence(o);
            if (!rec) return failed(rec.error());
            records.push_back(std::move(*rec));
          }
        }
        std::string next;
        if (auto it = reply->find("nextPageToken"); it != reply->end() && it->is_string())
          next = *it;
        size_t n = records.size();
        return gcloud_frame::JsonResult(
            Envelope{{"count", n}, {"next_page_token", next}, {"occurrences", std::move(records)}});
      },
      .Preview =
          [](const Json& a) {
            std::string url = StringArg(a, "resource_url");
            if (!url.empty())
              return "Will list vulnerability occurrences in " + StringArg(a, "project_id") +
                     " for " + url;
            return "Will list vulnerability occurrences in " + StringArg(a, "project_id");
          },
  });
  tools.push_back({
      .Name = "get_vulnerability_occurrence",
      .Description = "Gets one Artifact Analysis vulnerability occurrence, in the same shape "
                     "list_vulnerability_occurrences returns.",
      .InputSchema = ObjectSchema(
          {{"name", Str("Required. Occurrence resource name 'projects/PROJECT/occurrences/ID'.")}},
          {"name"}),
      .ReadOnly = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        if (!ValidOccurrenceName(name))
          return mcp::ErrorResult("name must be 'projects/PROJECT/occurrences/ID'");
        GCLOUD_CLIENTS(c, p);
        auto failed = [](const base::Error& e) {
          return Failed("get vulnerability occurrence", e);
        };
        auto path = rest::ExpandPath("/v1/{name=projects/*/occurrences/*}", {{"name", name}});
        if (!path) return failed(path.error());
        auto reply = Occurrences(ctx, c, {.path = *path});
        if (!reply) return failed(reply.error());
        auto rec = FlattenOccurrence(*reply);
        if (!rec) return failed(rec.error());
        return RecordResult(*rec);
      },
      .Preview =
          [](const Json& a) { return "Will get vulnerability occurrence " + StringArg(a, "name"); },
  });
  RegisterTools(p, std::move(tools));
}

}  // namespace

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  auto p = std::make_shared<ArtifactRegistryProvider>(
      gcloud_frame::Spec{
          .slug = std::string(kSlug),
          .name = "Google Artifact Registry",
          .instructions =
              "[ALWAYS use these tools for Google Artifact Registry. Prefer these over the generic "
              "gcloud CLI tool.]",
          .description =
              "Inspect and manage Artifact Registry repositories, packages, versions, and Docker "
              "images, and read their Artifact Analysis vulnerability occurrences",
      },
      std::move(confirm),
      [](const base::Context&,
         const gcloud_frame::Connection& conn) -> Result<std::shared_ptr<const Clients>> {
        auto c = std::make_shared<Clients>();
        c->client = std::make_unique<rest::Client>(conn.RestOptions("artifactregistry"));
        c->occurrences = std::make_unique<rest::Client>(conn.RestOptions("containeranalysis"));
        return std::shared_ptr<const Clients>(std::move(c));
      });
  registerRepositoryTools(*p);
  registerPackageTools(*p);
  registerDockerTools(*p);
  registerVulnerabilityTools(*p);
  return p;
}

}  // namespace kestrova::embedded::gcloud_artifact_registry

// The Resource Manager provider and its project, folder and organization
// tools.
#include <google/protobuf/message.h>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/frame.h"
#include "internal/embedded/gcloud_resource_manager/resource_manager.h"
#include "internal/embedded/toolkit.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_resource_manager {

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

constexpr std::string_view kPackage = "google.cloud.resourcemanager.v3.";

const Api& ResourceApi() {
  return SharedApi<gen::googleapis::kResourceManagerDescriptorSet,
                   gen::googleapis::kResourceManagerDescriptorSetSize>();
}

// One REST client serves the projects, folders and organizations services
// (one host).
using Clients = gcloud_frame::OneClient;
using ResourceManagerProvider = gcloud_frame::Provider<Clients>;

using Fill = std::function<base::Status(Message&)>;

Result<std::unique_ptr<Message>> Invoke(const base::Context& ctx, const Clients& c,
                                        std::string_view method, const Fill& fill) {
  return ResourceApi().Invoke(ctx, *c.client, std::string(kPackage) + std::string(method), fill);
}

struct ListSpec {
  std::string method;  // "Projects.ListProjects"
  std::string key;     // "projects"
  std::string action;  // "list projects"
  int ceiling;
};

// The collected list: pages of min(page size, items still missing), the
// token of where the next call continues.
mcp::CallToolResult List(const base::Context& ctx, const ResourceManagerProvider& p,
                         const ListSpec& spec, int32_t page_size, std::string token,
                         const Fill& fill) {
  GCLOUD_CLIENTS(c, p);
  auto fetch = [&](const base::Context& page_ctx, int max, const std::string& tok) -> Result<Page> {
    ASSIGN_OR_RETURN(std::unique_ptr<Message> reply,
                     Invoke(page_ctx, c, spec.method, [&](Message& r) -> base::Status {
                       RETURN_IF_ERROR(fill(r));
                       return gcloud_frame::SetPage(r, max, tok);
                     }));
    return gcloud_frame::PageOf(*reply, spec.key);
  };
  int limit = gcloud_frame::MaxListResults(page_size, spec.ceiling);
  return gcloud_frame::ListResult(ctx, limit, page_size, std::move(token), fetch, spec.key,
                                  spec.action);
}

mcp::CallToolResult Single(const base::Context& ctx, const ResourceManagerProvider& p,
                           std::string_view method, std::string_view action, std::string field,
                           std::string value) {
  GCLOUD_CLIENTS(c, p);
  auto got =
      Invoke(ctx, c, method, [&](Message& r) { return gcloud_frame::SetString(r, field, value); });
  if (!got) return Failed(action, got.error());
  return gcloud_frame::JsonResult(**got);
}

Fill Text(std::string field, std::string value) {
  return [field, value](Message& r) -> base::Status {
    if (value.empty()) return {};
    return gcloud_frame::SetString(r, field, value);
  };
}

ToolSpec SearchTool(ResourceManagerProvider& p, std::string name, std::string description,
                    std::string query_description, ListSpec spec, std::string preview) {
  return {
      .Name = std::move(name),
      .Description = std::move(description),
      .InputSchema = ObjectSchema({{"query", Str(query_description)},
                                   {"page_size", Int(gcloud_frame::kPageSizeDescription)},
                                   {"page_token", Str(gcloud_frame::kPageTokenDescription)}}),
      .Execute = [&p, spec](const base::Context& ctx,
                            const Json& a) -> Result<mcp::CallToolResult> {
        int32_t size = gcloud_frame::PageSize32(a);
        return List(ctx, p, spec, size, StringArg(a, "page_token"),
                    Text("query", StringArg(a, "query")));
      },
      .Preview = [preview](const Json& a) { return preview + StringArg(a, "query"); },
  };
}

void registerProjectTools(ResourceManagerProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_projects",
      .Description = "Lists GCP projects accessible to the caller. Use search_projects with a "
                     "query for filtered searches.",
      .InputSchema =
          ObjectSchema({{"parent", Str("Optional. Parent resource (e.g. 'folders/123' or "
                                       "'organizations/456') to filter by direct parent.")},
                        {"page_size", Int(gcloud_frame::kPageSizeDescription)},
                        {"page_token", Str(gcloud_frame::kPageTokenDescription)}}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        int32_t size = gcloud_frame::PageSize32(a);
        return List(ctx, p, {"Projects.ListProjects", "projects", "list projects", kListCeiling},
                    size, StringArg(a, "page_token"), Text("parent", StringArg(a, "parent")));
      },
      .Preview = [](const Json& a) -> std::string {
        std::string parent = StringArg(a, "parent");
        return parent.empty() ? "Will list all accessible projects"
                              : "Will list projects under " + parent;
      },
  });
  tools.push_back(SearchTool(
      p, "search_projects",
      "Searches for GCP projects matching a query (e.g. 'displayName:My*' or 'labels.env=prod').",
      "Optional. Search query. Empty returns all accessible projects.",
      {"Projects.SearchProjects", "projects", "search projects", kListCeiling},
      "Will search projects with query="));
  tools.push_back({
      .Name = "get_project",
      .Description = "Gets a specific GCP project by ID or resource name.",
      .InputSchema = ObjectSchema(
          {{"name", Str("Required. Project ID or full resource name 'projects/PROJECT_ID'.")}},
          {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return Single(ctx, p, "Projects.GetProject", "get project", "name",
                      NormalizeProjectName(name));
      },
      .Preview = [](const Json& a) { return "Will get project " + StringArg(a, "name"); },
  });
  tools.push_back({
      .Name = "get_project_iam_policy",
      .Description = "Returns the IAM policy attached to a GCP project.",
      .InputSchema = ObjectSchema(
          {{"resource", Str("Required. Project ID or resource name 'projects/PROJECT_ID'.")}},
          {"resource"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(resource, a, "resource");
        return Single(ctx, p, "Projects.GetIamPolicy", "get IAM policy", "resource",
                      NormalizeProjectName(resource));
      },
      .Preview = [](const Json& a) { return "Will get IAM policy on " + StringArg(a, "resource"); },
  });
  RegisterTools(p, std::move(tools));
}

void registerFolderTools(ResourceManagerProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_folders",
      .Description = "Lists folders that are direct children of a parent (folder or organization).",
      .InputSchema = ObjectSchema(
          {{"parent",
            Str("Required. Parent resource (e.g. 'folders/123' or 'organizations/456').")},
           {"page_size", Int(gcloud_frame::kPageSizeDescription)},
           {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
          {"parent"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(parent, a, "parent");
        int32_t size = gcloud_frame::PageSize32(a);
        return List(ctx, p, {"Folders.ListFolders", "folders", "list folders", kListCeiling}, size,
                    StringArg(a, "page_token"), Text("parent", parent));
      },
      .Preview = [](const Json& a) { return "Will list folders under " + StringArg(a, "parent"); },
  });
  tools.push_back(SearchTool(p, "search_folders", "Searches for folders matching a query.",
                             "Optional. Search query.",
                             {"Folders.SearchFolders", "folders", "search folders", kListCeiling},
                             "Will search folders with query="));
  tools.push_back({
      .Name = "get_folder",
      .Description = "Gets a specific folder by full resource name.",
      .InputSchema = ObjectSchema(
          {{"name", Str("Required. Full resource name 'folders/FOLDER_ID'.")}}, {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return Single(ctx, p, "Folders.GetFolder", "get folder", "name", name);
      },
      .Preview = [](const Json& a) { return "Will get folder " + StringArg(a, "name"); },
  });
  RegisterTools(p, std::move(tools));
}

void registerOrgTools(ResourceManagerProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back(
      SearchTool(p, "search_organizations",
                 "Lists organizations accessible to the caller. Optionally filtered by query.",
                 "Optional. Search query (e.g. 'directoryCustomerId:C012345').",
                 {"Organizations.SearchOrganizations", "organizations", "search organizations",
                  kOrganizationCeiling},
                 "Will search organizations with query="));
  tools.push_back({
      .Name = "get_organization",
      .Description = "Gets a specific organization by full resource name.",
      .InputSchema = ObjectSchema(
          {{"name", Str("Required. Full resource name 'organizations/ORG_ID'.")}}, {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return Single(ctx, p, "Organizations.GetOrganization", "get organization", "name", name);
      },
      .Preview = [](const Json& a) { return "Will get organization " + StringArg(a, "name"); },
  });
  RegisterTools(p, std::move(tools));
}

}  // namespace

std::string NormalizeProjectName(std::string_view name) {
  if (name.size() > 9 && name.starts_with("projects/")) return std::string(name);
  return "projects/" + std::string(name);
}

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  auto p = std::make_shared<ResourceManagerProvider>(
      gcloud_frame::Spec{
          .slug = std::string(kSlug),
          .name = "Google Cloud Resource Manager",
          .instructions =
              "[ALWAYS use these tools to enumerate GCP projects/folders/organizations. Prefer "
              "these over the generic gcloud CLI tool.]",
          .description = "Enumerate and inspect GCP projects, folders, and organizations",
      },
      std::move(confirm), gcloud_frame::OneClientFor("cloudresourcemanager"));
  registerProjectTools(*p);
  registerFolderTools(*p);
  registerOrgTools(*p);
  return p;
}

}  // namespace kestrova::embedded::gcloud_resource_manager

// The IAM provider and its service-account and role tools.
#include <google/protobuf/message.h>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/frame.h"
#include "internal/embedded/gcloud_iam/iam.h"
#include "internal/embedded/toolkit.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_iam {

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

// Ends in a dot because Invoke appends the bare method name: "GetRole" becomes
// google.iam.admin.v1.IAM.GetRole.
constexpr std::string_view kService = "google.iam.admin.v1.IAM.";

// Methods, messages and fields are looked up by name in this descriptor set at run time. A
// misspelt name therefore compiles and shows up only when the tool is called.
const Api& IamApi() {
  return SharedApi<gen::googleapis::kIAMDescriptorSet, gen::googleapis::kIAMDescriptorSetSize>();
}

using Clients = gcloud_frame::OneClient;
using IAMProvider = gcloud_frame::Provider<Clients>;

using Fill = std::function<base::Status(Message&)>;

// Completes the method name and lets fill write the request's fields. Whether a field ends up in
// the path, the query or the body follows from the method, not from the caller: "name" goes into
// the URL for GetRole, while paging goes into the query for ListRoles and into the body for
// QueryGrantableRoles.
Result<std::unique_ptr<Message>> Invoke(const base::Context& ctx, const Clients& c,
                                        std::string_view method, const Fill& fill) {
  return IamApi().Invoke(ctx, *c.client, std::string(kService) + std::string(method), fill);
}

// One call whose reply is the result, in the canonical mapping.
mcp::CallToolResult Single(const base::Context& ctx, const IAMProvider& p, std::string_view method,
                           std::string_view action, const Fill& fill) {
  // Brings c, the clients of the provider p, into scope for the call below.
  GCLOUD_CLIENTS(c, p);
  auto got = Invoke(ctx, c, method, fill);
  // The action is a verb phrase that completes the message: "get role" gives "failed to get role:
  // ...".
  if (!got) return Failed(action, got.error());
  return gcloud_frame::JsonResult(**got);
}

// Writes one string field and leaves it unset when the value is empty. Tools that need the field
// must therefore refuse an empty argument beforehand. The strings are captured by value, so the
// returned function stays valid after the caller's temporaries are gone.
Fill Set(std::string field, std::string value) {
  return [field, value](Message& r) -> base::Status {
    if (value.empty()) return {};
    return gcloud_frame::SetString(r, field, value);
  };
}

// Wraps another filler and adds the paging fields after it, stopping at the first error. A size of
// zero or less and an empty token are left out of the request, so the service applies its own page
// length and starts at the beginning. Size 12 with no token gives just pageSize=12.
Fill Paged(Fill inner, int32_t page_size, std::string token) {
  return [inner, page_size, token](Message& r) -> base::Status {
    RETURN_IF_ERROR(inner(r));
    if (page_size > 0) RETURN_IF_ERROR(gcloud_frame::SetInt32(r, "page_size", page_size));
    if (!token.empty()) RETURN_IF_ERROR(gcloud_frame::SetString(r, "page_token", token));
    return {};
  };
}

// For the tools that send the name exactly as given. Only get_service_account expands a bare
// e-mail, so the others have to ask for the full name.
constexpr std::string_view kFullName = "Required. Full resource name.";

// The Execute functions hold p by reference and are registered with that same provider, so they
// must not be run after it is destroyed. Previews capture nothing and read only the arguments.
void registerServiceAccountTools(IAMProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_service_accounts",
      .Description = "Lists IAM service accounts in a project.",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"page_size", Int(gcloud_frame::kPageSizeDescription)},
                                   {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
                                  {"project_id"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // Returns an error result from Execute if the argument is missing, not a string or empty.
        // Code after it can count on a non-empty project.
        GCLOUD_REQUIRE(project, a, "project_id");
        // Fractions are cut off and large values capped: 12.9 becomes 12 and 5000 becomes 1000.
        int32_t size = gcloud_frame::PageSize32(a);
        GCLOUD_CLIENTS(c, p);
        // Gets one page; max is what is still wanted and tok says where to resume. It refers to
        // the locals of this call, so it must not be kept beyond it.
        auto fetch = [&](const base::Context& page_ctx, int max,
                         const std::string& tok) -> Result<Page> {
          // An error here leaves fetch, not Execute. ListResult receives it and turns it into the
          // tool's failure message.
          ASSIGN_OR_RETURN(std::unique_ptr<Message> reply,
                           Invoke(page_ctx, c, "ListServiceAccounts",
                                  Paged(Set("name", "projects/" + project), max, tok)));
          // "accounts" is the field in the service's reply; the tool's result calls the same list
          // "service_accounts", as passed below.
          return gcloud_frame::PageOf(*reply, "accounts");
        };
        // Calls fetch until the limit is met or no token is left. With page_size 50 and a service
        // that returns 30 at a time, it asks for 50, then for 20, and reports 50 accounts plus the
        // token for the rest. With no page_size it keeps gathering, up to kListCeiling.
        return gcloud_frame::ListResult(ctx, gcloud_frame::MaxListResults(size, kListCeiling), size,
                                        StringArg(a, "page_token"), fetch, "service_accounts",
                                        "list service accounts");
      },
      .Preview =
          [](const Json& a) {
            return "Will list service accounts in project " + StringArg(a, "project_id");
          },
  });
  tools.push_back({
      .Name = "get_service_account",
      .Description = "Gets a specific IAM service account.",
      .InputSchema =
          ObjectSchema({{"name", Str("Required. Full name 'projects/PROJECT/serviceAccounts/EMAIL' "
                                     "or just the email.")}},
                       {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        // Expanding the name lets a caller who knows only the e-mail find the account without
        // knowing its project.
        return Single(ctx, p, "GetServiceAccount", "get service account",
                      Set("name", ServiceAccountName(name)));
      },
      .Preview = [](const Json& a) { return "Will get service account " + StringArg(a, "name"); },
  });
  tools.push_back({
      .Name = "create_service_account",
      .Description = "Creates a new IAM service account.",
      .InputSchema =
          ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                        {"account_id", Str("Required. Account ID (the email-local-part).")},
                        {"display_name", Str("Optional. Display name.")},
                        {"description", Str("Optional. Description.")}},
                       {"project_id", "account_id"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // Both checks come before the client is touched, so an incomplete call is answered without
        // a request. The project is checked first and is the one reported if both are missing.
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(account, a, "account_id");
        // Optional values that are absent or not strings come back empty and are skipped below,
        // not refused.
        std::string display = StringArg(a, "display_name"),
                    description = StringArg(a, "description");
        // The filler refers to the locals above, which is sound because Single runs it before
        // returning.
        return Single(ctx, p, "CreateServiceAccount", "create service account",
                      [&](Message& r) -> base::Status {
                        // The parent project goes into the URL, while account_id and
                        // service_account form the body.
                        RETURN_IF_ERROR(gcloud_frame::SetString(r, "name", "projects/" + project));
                        RETURN_IF_ERROR(gcloud_frame::SetString(r, "account_id", account));
                        // The two texts belong to the nested account message and not to the
                        // request itself; sa points into r, so what is set on it is sent with r.
                        ASSIGN_OR_RETURN(Message * sa, gcloud_frame::Mutable(r, "service_account"));
                        if (!display.empty())
                          RETURN_IF_ERROR(gcloud_frame::SetString(*sa, "display_name", display));
                        if (!description.empty())
                          RETURN_IF_ERROR(gcloud_frame::SetString(*sa, "description", description));
                        return {};
                      });
      },
      .Preview =
          [](const Json& a) {
            // Previews are made without the checks in Execute, so a missing argument shows as a
            // blank.
            return "Will create service account " + StringArg(a, "account_id") + " in project " +
                   StringArg(a, "project_id");
          },
  });
  tools.push_back({
      .Name = "delete_service_account",
      .Description = "Deletes an IAM service account.",
      .InputSchema = ObjectSchema({{"name", Str(kFullName)}}, {"name"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        // Does not go through Single: the service's reply to a delete is empty, and the caller
        // would learn nothing from it.
        GCLOUD_CLIENTS(c, p);
        auto got = Invoke(ctx, c, "DeleteServiceAccount", Set("name", name));
        if (!got) return Failed("delete service account", got.error());
        // The result repeats the name the caller gave, which tells which account was removed.
        // Envelope keeps the order written here, so "deleted" precedes "success".
        return gcloud_frame::JsonResult(Envelope{{"deleted", name}, {"success", true}});
      },
      .Preview =
          [](const Json& a) { return "Will delete service account " + StringArg(a, "name"); },
  });
  tools.push_back({
      .Name = "list_service_account_keys",
      .Description = "Lists keys for a service account (does NOT include private key material).",
      .InputSchema = ObjectSchema({{"name", Str(kFullName)}}, {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        // Sends the name unexpanded. The keys come back in a single reply, so there is no paging
        // here.
        return Single(ctx, p, "ListServiceAccountKeys", "list keys", Set("name", name));
      },
      .Preview = [](const Json& a) { return "Will list keys for " + StringArg(a, "name"); },
  });
  tools.push_back({
      .Name = "test_iam_permissions",
      .Description = "Tests whether the caller has the given IAM permissions on a service account.",
      .InputSchema =
          ObjectSchema({{"resource", Str(kFullName)},
                        {"permissions", StringArrayProp("Required. Permissions to test.")}},
                       {"resource", "permissions"}),
      .ReadOnly = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(resource, a, "resource");
        // Entries that are not strings are dropped: [7, "iam.serviceAccounts.get"] leaves one
        // permission to test. If nothing is left, as with [1, 2], the next line refuses the call
        // instead of sending an empty question.
        std::vector<std::string> perms = StringList(a, "permissions");
        if (perms.empty()) return mcp::ErrorResult("permissions must be a non-empty array");
        // The reply lists only the permissions the caller holds. One that was asked for and does
        // not appear is not granted; that is a normal result, not an error.
        return Single(ctx, p, "TestIamPermissions", "test permissions",
                      [&](Message& r) -> base::Status {
                        RETURN_IF_ERROR(gcloud_frame::SetString(r, "resource", resource));
                        // Permissions are added one by one in the order given; the first failure
                        // abandons the request before it is sent.
                        for (const std::string& perm : perms)
                          RETURN_IF_ERROR(gcloud_frame::AddString(r, "permissions", perm));
                        return {};
                      });
      },
      .Preview =
          [](const Json& a) { return "Will test IAM permissions on " + StringArg(a, "resource"); },
  });
  // Hands the specs over, after which the local vector is spent. The manifest lists tools in the
  // order they were added here.
  RegisterTools(p, std::move(tools));
}

// The two listings here return a single page of the service's reply, token included, and do not
// gather pages as list_service_accounts does. A caller who wants more passes next_page_token back
// as page_token.
void registerRoleTools(IAMProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_roles",
      .Description = "Lists IAM roles available at a parent (project, organization, or empty for "
                     "predefined roles).",
      .InputSchema =
          ObjectSchema({{"parent", Str("Optional. 'projects/PROJECT_ID' or 'organizations/ORG_ID'. "
                                       "Empty lists predefined Google roles.")},
                        {"show_deleted", Prop("boolean", "Optional. Include deleted roles.")},
                        {"page_size", Int(gcloud_frame::kPageSizeDescription)},
                        {"page_token", Str(gcloud_frame::kPageTokenDescription)}}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // Only a JSON true counts; the string "true" leaves deleted roles out.
        bool deleted = Flag(a, "show_deleted");
        // The inner filler sets the parent and the flag, and Paged then adds size and token. The
        // parent is copied into the filler because no local holds it.
        return Single(ctx, p, "ListRoles", "list roles",
                      Paged(
                          [parent = StringArg(a, "parent"), deleted](Message& r) -> base::Status {
                            // Leaving the parent unset selects the predefined roles at /v1/roles;
                            // "projects/p" selects /v1/projects/p/roles instead.
                            if (!parent.empty())
                              RETURN_IF_ERROR(gcloud_frame::SetString(r, "parent", parent));
                            if (deleted)
                              RETURN_IF_ERROR(gcloud_frame::SetBool(r, "show_deleted", true));
                            return {};
                          },
                          gcloud_frame::PageSize32(a), StringArg(a, "page_token")));
      },
      .Preview = [](const Json& a) -> std::string {
        // The wording follows the same rule as the request: no parent means predefined roles.
        std::string parent = StringArg(a, "parent");
        return parent.empty() ? "Will list predefined IAM roles"
                              : "Will list IAM roles under " + parent;
      },
  });
  tools.push_back({
      .Name = "get_role",
      .Description = "Gets a specific IAM role definition (predefined or custom).",
      .InputSchema =
          ObjectSchema({{"name", Str("Required. Full resource name 'roles/ROLE_ID' (predefined) or "
                                     "'projects/PROJECT/roles/ROLE_ID' (custom).")}},
                       {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        // The name becomes part of the URL path and is checked against the method's pattern, so
        // "roles/../x" is refused before anything is sent. A bare role ID is not expanded to
        // "roles/...".
        return Single(ctx, p, "GetRole", "get role", Set("name", name));
      },
      .Preview = [](const Json& a) { return "Will get role " + StringArg(a, "name"); },
  });
  tools.push_back({
      .Name = "query_grantable_roles",
      .Description = "Lists IAM roles that can be granted on a particular resource (useful for "
                     "picking the least-privilege role).",
      .InputSchema = ObjectSchema(
          {{"full_resource_name",
            Str("Required. The full resource name in 'project/PROJECT_ID' form OR with "
                "'//cloudresourcemanager.googleapis.com/projects/' prefix for projects, or any "
                "other GCP resource.")},
           {"page_size", Int(gcloud_frame::kPageSizeDescription)},
           {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
          {"full_resource_name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(resource, a, "full_resource_name");
        // QueryGrantableRoles is a POST, so the resource, whose name begins with slashes, and the
        // paging fields travel in the body and need no path encoding.
        return Single(ctx, p, "QueryGrantableRoles", "query grantable roles",
                      Paged(Set("full_resource_name", resource), gcloud_frame::PageSize32(a),
                            StringArg(a, "page_token")));
      },
      .Preview =
          [](const Json& a) {
            return "Will list grantable roles on " + StringArg(a, "full_resource_name");
          },
  });
  // Adds to the tools already registered for service accounts; it does not replace them.
  RegisterTools(p, std::move(tools));
}

}  // namespace

// Looks for a slash and nothing else. A value without "@" is prefixed too, so "sa1" becomes
// "projects/-/serviceAccounts/sa1" and it is left to the service to reject it. The "-" stands for
// whichever project owns the account.
std::string ServiceAccountName(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  return "projects/-/serviceAccounts/" + std::string(name);
}

// The provider has to exist at its final address before the tools are registered, because they
// keep a reference to it. It is returned without being started; previews and the manifest work
// already, while the tools that call the service need Start first.
std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  auto p = std::make_shared<IAMProvider>(
      gcloud_frame::Spec{
          .slug = std::string(kSlug),
          .name = "Google Cloud IAM",
          .instructions = "[ALWAYS use these tools for Google Cloud IAM service accounts and "
                          "roles. Prefer these over the generic gcloud CLI tool.]",
          .description = "Manage Google Cloud IAM service accounts and inspect roles",
      },
      std::move(confirm), gcloud_frame::OneClientFor("iam"));
  // This order is visible to clients: the six service-account tools come first in the manifest,
  // then the three role tools.
  registerServiceAccountTools(*p);
  registerRoleTools(*p);
  return p;
}

}  // namespace kestrova::embedded::gcloud_iam

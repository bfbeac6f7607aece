// The Secret Manager provider and its secret and version tools.
#include <google/protobuf/message.h>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/frame.h"
#include "internal/embedded/gcloud_secret_manager/secret_manager.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/base64.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_secret_manager {

namespace json = ::kestrova::lib::json;
namespace {

using base::Result;
using gcloud_frame::Api;
using gcloud_frame::Envelope;
using gcloud_frame::Failed;
using gcloud_frame::Page;
using gcloud_frame::SharedApi;
using gcloud_frame::Str;
using google::protobuf::Message;
using OJ = json::OrderedValue;
namespace rest = lib::gcp::rest;

constexpr std::string_view kService = "google.cloud.secretmanager.v1.SecretManagerService.";

const Api& SecretApi() {
  return SharedApi<gen::googleapis::kSecretManagerDescriptorSet,
                   gen::googleapis::kSecretManagerDescriptorSetSize>();
}

using Clients = gcloud_frame::OneClient;
using SecretManagerProvider = gcloud_frame::Provider<Clients>;

// Builds the full name, for instance
// `google.cloud.secretmanager.v1.SecretManagerService.GetSecret`. Both parts become strings first
// because two string views cannot be joined with `+`.
std::string Method(std::string_view name) { return std::string(kService) + std::string(name); }

// One call: the request built by `fill`, then the reply.
Result<std::unique_ptr<Message>> Invoke(const base::Context& ctx, const Clients& c,
                                        std::string_view name,
                                        const std::function<base::Status(Message&)>& fill) {
  return SecretApi().Invoke(ctx, *c.client, Method(name), fill);
}

// A collected list of `key` items; with more to come past the cap, the
// token where the next call continues.
mcp::CallToolResult List(const base::Context& ctx, const SecretManagerProvider& p,
                         std::string_view method, std::string parent, std::string filter,
                         std::string token, std::string key, std::string_view action) {
  // Ends the call with the not-started error if the provider is not running; otherwise `c` is
  // usable for the rest of the function.
  GCLOUD_CLIENTS(c, p);
  // Fetches one page, given the number of items still wanted and the token to continue from: with
  // 480 of 500 in hand it is asked for 20. Capturing by reference is enough because it is used
  // only while `Collect` runs.
  auto fetch = [&](const base::Context& ctx_page, int max, const std::string& tok) -> Result<Page> {
    ASSIGN_OR_RETURN(std::unique_ptr<Message> reply,
                     Invoke(ctx_page, c, method, [&](Message& r) -> base::Status {
                       RETURN_IF_ERROR(gcloud_frame::SetString(r, "parent", parent));
                       if (!filter.empty())
                         RETURN_IF_ERROR(gcloud_frame::SetString(r, "filter", filter));
                       return gcloud_frame::SetPage(r, max, tok);
                     }));
    return gcloud_frame::PageOf(*reply, key);
  };
  // The caller's token sets where collection starts, so a later call can resume where an earlier
  // one was cut off by `kListLimit`.
  auto got = gcloud_frame::Collect(ctx, kListLimit, 0, std::move(token), fetch);
  if (!got) return Failed(action, got.error());
  // Taken before the next statement moves `items` out: a braced list is evaluated left to right,
  // so a size read there would be that of the moved-from container.
  size_t n = got->items.size();
  Envelope env = {{key, OJ(std::move(got->items))}, {"count", n}};
  // A total of exactly 500 items fills the list without truncating it, and then no token is given.
  // Callers can take its presence as the sign that more items exist.
  if (got->truncated && !got->next_page_token.empty())
    env.push_back({"next_page_token", got->next_page_token});
  return gcloud_frame::JsonResult(std::move(env));
}

// Runs one RPC and renders the whole reply message. Timestamps come out as text this way, while
// items collected by `List` carry seconds and nanoseconds.
mcp::CallToolResult Single(const base::Context& ctx, const SecretManagerProvider& p,
                           std::string_view method, std::string_view action,
                           const std::function<base::Status(Message&)>& fill) {
  GCLOUD_CLIENTS(c, p);
  auto got = Invoke(ctx, c, method, fill);
  if (!got) return Failed(action, got.error());
  return gcloud_frame::JsonResult(**got);
}

// A filler for requests that need a single text field. It captures copies, since the returned
// function outlives the two parameters.
std::function<base::Status(Message&)> Named(std::string field, std::string value) {
  return [field, value](Message& r) { return gcloud_frame::SetString(r, field, value); };
}

constexpr std::string_view kFilter = "Optional. Filter expression.";
constexpr std::string_view kVersionName = "Required. Version resource name.";

// Builds the tool table and hands it to the provider. The order of the `push_back` calls is the
// order in which clients see the tools, and the test pins it. Handlers keep `p` by reference, so
// the provider must stay at its address and outlive them; `New` creates it on the heap before
// calling this.
void registerSecretTools(SecretManagerProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_secrets",
      .Description = "Lists secrets in a project.",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"filter", Str(kFilter)},
                                   {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
                                  {"project_id"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // Declares `project` or ends the call: an absent argument is reported as `parameter is
        // required`, an empty or non-text one as `must be a non-empty string`.
        GCLOUD_REQUIRE(project, a, "project_id");
        // A malformed ID such as `p/../q` becomes `projects/p/../q` and is refused as an invalid
        // resource name before any request leaves. Optional arguments that are absent or not text
        // read as empty.
        return List(ctx, p, "ListSecrets", "projects/" + project, StringArg(a, "filter"),
                    StringArg(a, "page_token"), "secrets", "list secrets");
      },
      .Preview =
          [](const Json& a) {
            return "Will list secrets in project " + StringArg(a, "project_id");
          },
  });
  tools.push_back({
      .Name = "get_secret",
      .Description = "Gets metadata for a secret (does NOT include payload).",
      .InputSchema = ObjectSchema(
          {{"name", Str("Required. Full resource name 'projects/PROJECT/secrets/SECRET'.")}},
          {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return Single(ctx, p, "GetSecret", "get secret", Named("name", name));
      },
      .Preview = [](const Json& a) { return "Will get secret " + StringArg(a, "name"); },
  });
  Json labels = {{"type", "object"},
                 {"additionalProperties", {{"type", "string"}}},
                 {"description", "Optional. Labels as a string map."}};
  Json locations = {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"description",
                     "Optional. Locations for user-managed replication; if omitted, automatic "
                     "replication is used."}};
  tools.push_back({
      .Name = "create_secret",
      .Description = "Creates a new secret. Automatic replication is used unless "
                     "user_managed_locations is provided.",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"secret_id", Str("Required. ID for the new secret.")},
                                   {"labels", labels},
                                   {"user_managed_locations", locations}},
                                  {"project_id", "secret_id"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        // Checked after the project, so a call with no arguments at all complains about
        // `project_id` first.
        GCLOUD_REQUIRE(secret_id, a, "secret_id");
        // Capturing by reference is enough, because `Single` uses the filler before it returns,
        // while `project`, `secret_id` and `a` are still alive.
        return Single(ctx, p, "CreateSecret", "create secret", [&](Message& r) -> base::Status {
          // On the wire the parent ends up in the path and the ID in the query; only the `secret`
          // field below forms the body.
          RETURN_IF_ERROR(gcloud_frame::SetString(r, "parent", "projects/" + project));
          RETURN_IF_ERROR(gcloud_frame::SetString(r, "secret_id", secret_id));
          ASSIGN_OR_RETURN(Message * secret, gcloud_frame::Mutable(r, "secret"));
          // Labels that are not an object are ignored as a whole; inside an object only the
          // entries without a text value are. `{"team": "core", "tier": 2}` sends `team` alone.
          if (auto it = a.find("labels"); it != a.end() && it->is_object()) {
            for (const auto& [k, v] : it->items()) {
              if (v.is_string())
                RETURN_IF_ERROR(
                    gcloud_frame::PutMapString(*secret, "labels", k, v.get<std::string>()));
            }
          }
          ASSIGN_OR_RETURN(Message * replication, gcloud_frame::Mutable(*secret, "replication"));
          auto it = a.find("user_managed_locations");
          // Only absence selects automatic replication. An explicit null or an empty array counts
          // as present and takes the user-managed path below.
          if (it == a.end()) {
            // Asking for the mutable field is what selects it: there is nothing to fill in, but
            // the body must carry `"automatic": {}`.
            ASSIGN_OR_RETURN(Message * automatic, gcloud_frame::Mutable(*replication, "automatic"));
            (void)automatic;
            return {};
          }
          // Present at all: user-managed, with one replica per text given.
          ASSIGN_OR_RETURN(Message * managed, gcloud_frame::Mutable(*replication, "user_managed"));
          // A value that is not an array still leaves `user_managed` selected, with no replicas,
          // and is sent as `{"userManaged": {}}`.
          if (!it->is_array()) return {};
          const auto* replicas = managed->GetDescriptor()->FindFieldByName("replicas");
          for (const Json& loc : *it) {
            // Skipped before a replica is added, as one added without a location would be sent
            // empty. `["us-east1", 7, "us-central1"]` yields two replicas in that order.
            if (!loc.is_string()) continue;
            // `managed` owns the new element, so nothing here frees it. The field is reached by
            // reflection, as the code holds only a generic `Message`.
            Message* replica = managed->GetReflection()->AddMessage(managed, replicas);
            RETURN_IF_ERROR(gcloud_frame::SetString(*replica, "location", loc.get<std::string>()));
          }
          return {};
        });
      },
      .Preview =
          [](const Json& a) {
            return "Will create secret " + StringArg(a, "secret_id") + " in project " +
                   StringArg(a, "project_id");
          },
  });
  tools.push_back({
      .Name = "delete_secret",
      .Description = "Deletes a secret and ALL of its versions.",
      .InputSchema = ObjectSchema({{"name", Str("Required. Full resource name.")}}, {"name"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        GCLOUD_CLIENTS(c, p);
        // Not routed through `Single`, because the reply to a delete is empty and would tell the
        // caller nothing. The result is built here and echoes the name the caller gave.
        auto got = Invoke(ctx, c, "DeleteSecret", Named("name", name));
        if (!got) return Failed("delete secret", got.error());
        return gcloud_frame::JsonResult(Envelope{{"success", true}, {"deleted", name}});
      },
      .Preview =
          [](const Json& a) {
            return "Will delete secret " + StringArg(a, "name") + " (and ALL versions)";
          },
  });
  tools.push_back({
      .Name = "list_secret_versions",
      .Description = "Lists versions of a secret. Does NOT include payloads.",
      .InputSchema = ObjectSchema(
          {{"parent", Str("Required. Secret resource name 'projects/PROJECT/secrets/SECRET'.")},
           {"filter", Str(kFilter)},
           {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
          {"parent"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(parent, a, "parent");
        return List(ctx, p, "ListSecretVersions", parent, StringArg(a, "filter"),
                    StringArg(a, "page_token"), "versions", "list secret versions");
      },
      .Preview = [](const Json& a) { return "Will list versions for " + StringArg(a, "parent"); },
  });
  tools.push_back({
      .Name = "get_secret_version",
      .Description = "Gets metadata for a specific secret version (does NOT include payload).",
      .InputSchema =
          ObjectSchema({{"name", Str("Required. Version resource name '...secrets/S/versions/V' "
                                     "(or '.../versions/latest').")}},
                       {"name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        return Single(ctx, p, "GetSecretVersion", "get secret version", Named("name", name));
      },
      .Preview =
          [](const Json& a) { return "Will get version metadata for " + StringArg(a, "name"); },
  });
  tools.push_back({
      .Name = "access_secret_version",
      .Description =
          "Returns the payload of a secret version. The payload is returned as a base64-encoded "
          "string under `payload_base64`, plus a UTF-8 `payload_text` field on a best-effort "
          "basis.",
      .InputSchema = ObjectSchema(
          {{"name", Str("Required. Version resource name (use 'latest' for the latest version).")}},
          {"name"}),
      .ReadOnly = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "name");
        GCLOUD_CLIENTS(c, p);
        // Called directly instead of through `Single`, as the result has a shape of its own, with
        // the payload in two forms.
        auto got = Invoke(ctx, c, "AccessSecretVersion", Named("name", name));
        if (!got) return Failed("access secret version", got.error());
        const Message* payload = gcloud_frame::GetMessage(**got, "payload");
        // A reply with no payload gives empty data, so both payload fields are present but empty.
        // `data` holds the raw bytes; base64 is applied only when the result is built.
        std::string data = payload ? gcloud_frame::GetString(*payload, "data") : "";
        // The text as it is: the writer shows invalid UTF-8 as U+FFFD; the
        // base64 form keeps every byte.
        return gcloud_frame::JsonResult(Envelope{{"name", gcloud_frame::GetString(**got, "name")},
                                                 {"payload_base64", base::Base64Encode(data)},
                                                 {"payload_text", data}});
      },
      .Preview =
          [](const Json& a) { return "Will read secret payload for " + StringArg(a, "name"); },
  });
  tools.push_back({
      .Name = "add_secret_version",
      .Description = "Adds a new version to a secret with the given payload.",
      .InputSchema = ObjectSchema({{"parent", Str("Required. Secret resource name.")},
                                   {"payload", Str("Required. UTF-8 payload.")}},
                                  {"parent", "payload"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(parent, a, "parent");
        GCLOUD_REQUIRE(payload, a, "payload");
        return Single(ctx, p, "AddSecretVersion", "add secret version",
                      [&](Message& r) -> base::Status {
                        RETURN_IF_ERROR(gcloud_frame::SetString(r, "parent", parent));
                        ASSIGN_OR_RETURN(Message * pl, gcloud_frame::Mutable(r, "payload"));
                        // The bytes of the text are stored as they are. Base64 is added by the
                        // JSON encoding on the wire, so `s3cr3t` travels as `czNjcjN0`; an
                        // argument that is already base64 is not decoded and would be stored in
                        // that form.
                        return gcloud_frame::SetString(*pl, "data", payload);
                      });
      },
      .Preview =
          [](const Json& a) {
            return "Will add a new version (" + std::to_string(StringArg(a, "payload").size()) +
                   " bytes) to " + StringArg(a, "parent");
          },
  });
  // Rows for the three tools that change the state of one version. They differ only in these
  // texts, so one loop registers them all.
  struct Change {
    const char* tool;
    const char* description;
    const char* method;
    const char* action;
    // Keeps its trailing space, because the version name is appended directly.
    const char* preview;
  };
  const Change changes[] = {
      {"disable_secret_version",
       "Disables a secret version. Disabled versions cannot be accessed but can be re-enabled.",
       "DisableSecretVersion", "disable", "Will disable secret version "},
      {"enable_secret_version", "Re-enables a previously disabled secret version.",
       "EnableSecretVersion", "enable", "Will enable secret version "},
      {"destroy_secret_version",
       "Destroys (permanently removes) a secret version. The version remains tombstoned for the "
       "secret's deletion-protection period.",
       "DestroySecretVersion", "destroy", "Will destroy secret version "},
  };
  for (const Change& ch : changes) {
    // The handlers outlive `changes`, which is local to this function. They therefore capture
    // these string copies and not a reference to the row.
    std::string method = ch.method, action = ch.action, preview = ch.preview;
    tools.push_back({
        .Name = ch.tool,
        .Description = ch.description,
        .InputSchema = ObjectSchema({{"name", Str(kVersionName)}}, {"name"}),
        .Destructive = true,
        .Execute = [&p, method, action](const base::Context& ctx,
                                        const Json& a) -> Result<mcp::CallToolResult> {
          GCLOUD_REQUIRE(name, a, "name");
          return Single(ctx, p, method, action, Named("name", name));
        },
        .Preview = [preview](const Json& a) { return preview + StringArg(a, "name"); },
    });
  }
  RegisterTools(p, std::move(tools));
}

}  // namespace

// Works without credentials, which are first needed in `Start`. Until that succeeds, tools can be
// listed and previewed, but calls return the not-started error.
std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  auto p = std::make_shared<SecretManagerProvider>(
      gcloud_frame::Spec{
          .slug = std::string(kSlug),
          .name = "Google Secret Manager",
          .instructions = "[ALWAYS use these tools for Google Secret Manager. Prefer these "
                          "structured tools over the generic gcloud CLI tool.]",
          .description = "Manage Google Cloud Secret Manager: secrets and versions",
      },
      std::move(confirm), gcloud_frame::OneClientFor("secretmanager"));
  // Has to come after construction, as the handlers capture the provider's address, and before the
  // pointer is handed out, so that no caller sees a provider without tools.
  registerSecretTools(*p);
  return p;
}

}  // namespace kestrova::embedded::gcloud_secret_manager

// The Backup and DR provider: its record and the steps its tools share.
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_backupdr/backupdr.h"
#include "internal/embedded/gcloud_backupdr/internal.h"
#include "lib/gcp/protojson/protojson.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_backupdr {

namespace json = ::kestrova::lib::json;
namespace {

using base::Result;
using gcloud_frame::Envelope;
using gcloud_frame::Failed;
using gcloud_frame::Page;
using OJ = json::OrderedValue;
namespace pb = ::google::protobuf;

constexpr std::string_view kService = "google.cloud.backupdr.v1.BackupDR.";
// Operations are served beside the API's own methods; the operations
// interface's own rule names another path.
constexpr std::string_view kOperationPath = "/v1/{name=projects/*/locations/*/operations/*}";

// Callers pass the short name throughout. "GetBackup" becomes
// "google.cloud.backupdr.v1.BackupDR.GetBackup", the full name under which BackupDRApi() looks a
// method up.
std::string Method(std::string_view name) { return std::string(kService) + std::string(name); }

// Creates the empty request message of `method` and lets `fill` write its fields. The caller owns
// the result. If `fill` fails, the half-filled message is dropped and the error returned, so
// nothing partly built is sent.
Result<std::unique_ptr<Message>> Build(std::string_view method, const Fill& fill) {
  ASSIGN_OR_RETURN(std::unique_ptr<Message> req, BackupDRApi().NewRequest(Method(method)));
  RETURN_IF_ERROR(fill(*req));
  return req;
}

// "backup_plan.backup_rules" as the JSON mapping writes a mask's path.
std::string CamelPath(const std::string& path) {
  // Each underscore is dropped and a lowercase letter right after it is raised; dots and other
  // characters pass through. The example above becomes "backupPlan.backupRules".
  std::string out;
  bool upper = false;
  for (char ch : path) {
    if (ch == '_') {
      upper = true;
      continue;
    }
    out += upper && ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch;
    upper = false;
  }
  return out;
}

// Sends a built request; the reply's text, unread.
Result<std::string> SendRaw(const base::Context& ctx, const Clients& c, std::string_view method,
                            const Message& req) {
  // Names are checked before anything is sent.
  ASSIGN_OR_RETURN(rest::CallRequest call, BackupDRApi().Transcode(Method(method), req));
  // An update's mask sits outside its body and is no scalar, so the
  // transcoding leaves it out; without it the service would not know what
  // to change. It travels as the query's updateMask.
  const pb::FieldDescriptor* mask = req.GetDescriptor()->FindFieldByName("update_mask");
  // Requests without an update_mask field, such as creates and deletes, skip this block. The type
  // is checked as well as the name, since the code below reads the field as a message, and an
  // unset mask adds no parameter.
  if (mask != nullptr && mask->message_type() != nullptr &&
      mask->message_type()->full_name() == "google.protobuf.FieldMask" &&
      req.GetReflection()->HasField(req, mask)) {
    const Message& m = req.GetReflection()->GetMessage(req, mask);
    const pb::FieldDescriptor* paths = m.GetDescriptor()->FindFieldByName("paths");
    std::string joined;
    // Joins the paths with commas and no trailing one: "description" and "backup_rules" give
    // "description,backupRules".
    for (int i = 0; paths != nullptr && i < m.GetReflection()->FieldSize(m, paths); ++i) {
      if (i > 0) joined += ',';
      joined += CamelPath(m.GetReflection()->GetRepeatedString(m, paths, i));
    }
    call.query.emplace_back("updateMask", joined);
  }
  return c.client->Call(ctx, call);
}

// The common last step of StartOperation and StartFromRequestJson, which differ only in how the
// request is made. It sends the request and turns the reply into {"operation": name}. It does not
// poll, so success says that the work was accepted, not that it finished.
mcp::CallToolResult StartBuilt(const base::Context& ctx, const BackupDRProvider& p,
                               std::string_view method, std::string_view action,
                               const Message& req) {
  GCLOUD_CLIENTS(c, p);
  auto body = SendRaw(ctx, c, method, req);
  if (!body) return Failed(action, body.error());
  // Only the name is read: an operation whose metadata this program cannot
  // type has still been started.
  auto reply = lib::json::Parse(*body);
  // The order of the tests matters: the value under "name" is looked at only once the reply is
  // known to be an object that has that key, and get<std::string>() below relies on it being a
  // string.
  if (!reply || !reply->is_object() || !reply->contains("name") || !(*reply)["name"].is_string())
    return Failed(action, base::Error("the reply names no operation"));
  return gcloud_frame::JsonResult(Envelope{{"operation", (*reply)["name"].get<std::string>()}});
}

// Whether a set field anywhere below holds an Any.
bool HoldsAny(const Message& m, int depth = 0) {
  // Bounds the recursion on deeply nested messages. Past the limit the answer is false, as if no
  // Any were there.
  if (depth > lib::gcp::protojson::kMaxDepth) return false;
  // ListFields yields only fields that are set, so an Any field that exists in the type but is
  // empty in this message does not count.
  std::vector<const pb::FieldDescriptor*> set;
  m.GetReflection()->ListFields(m, &set);
  for (const pb::FieldDescriptor* f : set) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->message_type()->full_name() == "google.protobuf.Any") return true;
    const pb::Reflection* r = m.GetReflection();
    if (f->is_repeated()) {
      // Map fields arrive here as well, because reflection presents a map as repeated entry
      // messages. An Any stored as a map value is thus found one level further down.
      for (int i = 0; i < r->FieldSize(m, f); ++i)
        if (HoldsAny(r->GetRepeatedMessage(m, f, i), depth + 1)) return true;
    } else if (HoldsAny(r->GetMessage(m, f), depth + 1)) {
      return true;
    }
  }
  return false;
}

// A message in the canonical form. One that holds an Any (an operation's
// metadata and response, a status's details) is written by the library's
// printer, which resolves the type from the message's own pool.
mcp::CallToolResult Canonical(const Message& m) {
  // Most replies take this short way; the rest of the function serves messages that do hold an
  // Any.
  if (!HoldsAny(m)) return gcloud_frame::JsonResult(m);
  std::string compact;
  google::protobuf::util::JsonPrintOptions opts;
  // Keeps the names as the proto file spells them, such as create_time; by default the printer
  // would write createTime.
  opts.preserve_proto_field_names = true;
  auto st = google::protobuf::util::MessageToJsonString(m, &compact, opts);
  if (!st.ok())
    return mcp::ErrorResult("failed to marshal proto response: " + std::string(st.message()));
  // The printer writes the JSON on one line, so it is indented before it becomes the tool's text.
  auto text = lib::json::Indent(compact);
  if (!text) return mcp::ErrorResult("failed to marshal proto response: " + text.error().Message());
  return mcp::TextResult(std::move(*text));
}

}  // namespace

// Gives one shared Api built on the Backup and DR descriptor set. Message types are looked up in
// it by name, so both the service's requests and google.longrunning.Operation have to be part of
// that set.
const gcloud_frame::Api& BackupDRApi() {
  return gcloud_frame::SharedApi<gen::googleapis::kBackupDRDescriptorSet,
                                 gen::googleapis::kBackupDRDescriptorSetSize>();
}

mcp::CallToolResult List(const base::Context& ctx, const BackupDRProvider& p, const Json& args,
                         ListCall call) {
  GCLOUD_CLIENTS(c, p);
  const int32_t page_size = gcloud_frame::PageSize32(args);
  // Fetches a single page and is called by ListResult with the page's size limit and token. It
  // borrows `call`, `c` and other locals by reference, so it is valid only while List is running.
  auto fetch = [&](const base::Context& ctx_page, int max,
                   const std::string& token) -> Result<Page> {
    // Each page gets a newly built request, so no token or size is left over from the page before.
    // SetPage comes after the Fill, which leaves both paging fields to it.
    ASSIGN_OR_RETURN(std::unique_ptr<Message> req, Build(call.method, call.fill));
    RETURN_IF_ERROR(gcloud_frame::SetPage(*req, max, token));
    ASSIGN_OR_RETURN(std::unique_ptr<Message> reply,
                     BackupDRApi().Call(ctx_page, *c.client, Method(call.method), *req));
    return gcloud_frame::PageOf(*reply, call.items, call.shape);
  };
  // Moving page_token out of `call` is fine although `fetch` still refers to `call`: the lambda
  // reads method, fill, items and shape, and gets its token as an argument.
  return gcloud_frame::ListResult(ctx, gcloud_frame::MaxListResults(page_size, kListLimit),
                                  page_size, std::move(call.page_token), fetch, call.key,
                                  call.action);
}

// The reply is parsed into its message type and written out whole, unlike a started operation,
// where only the name is read. Errors from building and from sending are both reported under
// `action`.
mcp::CallToolResult Get(const base::Context& ctx, const BackupDRProvider& p,
                        std::string_view method, std::string_view action, const Fill& fill) {
  GCLOUD_CLIENTS(c, p);
  auto req = Build(method, fill);
  if (!req) return Failed(action, req.error());
  auto got = BackupDRApi().Call(ctx, *c.client, Method(method), **req);
  if (!got) return Failed(action, got.error());
  return Canonical(**got);
}

mcp::CallToolResult StartOperation(const base::Context& ctx, const BackupDRProvider& p,
                                   std::string_view method, std::string_view action,
                                   const Fill& fill) {
  // The request is built before the provider's clients are asked for, so a failing Fill is
  // reported without touching them.
  auto req = Build(method, fill);
  if (!req) return Failed(action, req.error());
  return StartBuilt(ctx, p, method, action, **req);
}

mcp::CallToolResult StartFromRequestJson(const base::Context& ctx, const BackupDRProvider& p,
                                         const Json& args, std::string_view method,
                                         std::string_view action) {
  // A missing request_json is refused here, before a message is created.
  ASSIGN_OR_REFUSE(std::string text, RequireParameter(args, "request_json"));
  auto req = BackupDRApi().NewRequest(Method(method));
  if (!req) return Failed(action, req.error());
  // The text alone makes the request: parent, ids, body, masks and all.
  if (auto st = lib::gcp::protojson::ParseStrict(text, req->get()); !st)
    return mcp::ErrorResult("invalid request_json: " + st.error().Message());
  // From here the path is the same as for StartOperation, including the updateMask handling in
  // SendRaw, so an update_mask written in the JSON text reaches the query.
  return StartBuilt(ctx, p, method, action, **req);
}

mcp::CallToolResult GetOperation(const base::Context& ctx, const BackupDRProvider& p,
                                 const std::string& name) {
  constexpr std::string_view action = "get operation";
  GCLOUD_CLIENTS(c, p);
  // Puts the name into the path: "projects/p1/locations/us/operations/op1" gives
  // "/v1/projects/p1/locations/us/operations/op1". A name that cannot be expanded ends the call
  // before anything is sent.
  auto path = rest::ExpandPath(kOperationPath, {{"name", name}});
  if (!path) return Failed(action, path.error());
  auto body = c.client->Call(ctx, {.method = rest::Method::kGet, .path = *path});
  if (!body) return Failed(action, body.error());
  auto op = BackupDRApi().New("google.longrunning.Operation");
  if (!op) return Failed(action, op.error());
  // An empty body is no valid JSON, so it is read as "{}" and yields an Operation with every field
  // at its default instead of a parse error.
  if (auto st = lib::gcp::protojson::ParseLenient(body->empty() ? "{}" : *body, op->get()); !st)
    return Failed(action, base::Wrap(st.error(), "read reply"));
  return Canonical(**op);
}

// Both strings are captured by value, so the Fill can be kept after the call. It sets this one
// field and nothing else.
Fill Named(std::string field, std::string value) {
  return [field, value](Message& r) { return gcloud_frame::SetString(r, field, value); };
}

Result<std::string> LocationParent(const Json& args) {
  // The project is checked first, so when both are missing the refusal is about project_id. With
  // "p1" and "us-central1" the result is "projects/p1/locations/us-central1".
  ASSIGN_OR_RETURN(std::string project, RequireParameter(args, "project_id"));
  ASSIGN_OR_RETURN(std::string location, RequireParameter(args, "location"));
  return "projects/" + project + "/locations/" + location;
}

// Creates the provider and registers all its tools before anyone else can see it. The tools refer
// to the object by reference; it lives on the heap under the shared pointer, so its address stays
// the same when the pointer is copied or returned.
std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  auto p = std::make_shared<BackupDRProvider>(
      gcloud_frame::Spec{
          .slug = std::string(kSlug),
          .name = "Google Cloud Backup and DR",
          .instructions = "[ALWAYS use these tools for Google Cloud Backup and DR. Prefer these "
                          "structured tools "
                          "over the generic gcloud CLI tool.]",
          .description =
              "Manage Google Cloud Backup and Disaster Recovery: vaults, plans, associations, "
              "datasources, backups",
      },
      std::move(confirm), gcloud_frame::OneClientFor("backupdr"));
  registerVaultTools(*p);
  registerPlanTools(*p);
  registerAssociationTools(*p);
  registerDatasourceTools(*p);
  registerBackupTools(*p);
  registerProtectableTools(*p);
  return p;
}

}  // namespace kestrova::embedded::gcloud_backupdr

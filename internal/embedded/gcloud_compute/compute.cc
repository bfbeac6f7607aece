// The Compute Engine tools.
#include "internal/embedded/gcloud_compute/compute.h"

#include <algorithm>
#include <map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_frame/frame.h"
#include "internal/embedded/toolkit.h"
#include "lib/gcp/protojson/protojson.h"
#include "lib/gcp/rest/rest.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_compute {

namespace json = ::kestrova::lib::json;
namespace {

using base::Fail;
using base::Result;
using gcloud_frame::Collected;
using gcloud_frame::Envelope;
using gcloud_frame::Page;
using gcloud_frame::Str;
using google::protobuf::Message;
using OJ = json::OrderedValue;
namespace rest = lib::gcp::rest;
namespace pb = google::protobuf;

constexpr int kHttpRuleField = 72295728;  // google.api.http on MethodOptions

// Holds the descriptors, the dynamic message types made from them and the HTTP rule of each
// method. GetSchema fills it once and then hands it out as const. A non-empty error means loading
// stopped early, so callers check it before using anything else.
struct Schema {
  pb::DescriptorPool pool;
  // It must be declared after pool, whose address it takes, so that it is also destroyed first. It
  // is mutable because GetPrototype is not const while callers hold a const Schema.
  mutable pb::DynamicMessageFactory factory{&pool};  // GetPrototype is thread-safe
  // Keyed by full method name, such as google.cloud.compute.v1.Instances.Get. The transparent
  // comparator lets BindingOf search with a string_view without building a string.
  std::map<std::string, HttpBinding, std::less<>> bindings;
  std::string error;
};

// Records the verb and path template of each method in the file that carries an HTTP rule. The
// rule is decoded by reflection, with a message type taken from the same pool as the services.
void ReadBindings(Schema& s, const pb::FileDescriptorProto& file) {
  // The descriptor set itself has to contain google.api.HttpRule. Without it no binding is
  // recorded, and later calls end in "no HTTP binding for ...".
  const pb::Descriptor* rule_type = s.pool.FindMessageTypeByName("google.api.HttpRule");
  if (rule_type == nullptr) return;
  for (const auto& svc : file.service()) {
    for (const auto& m : svc.method()) {
      // An option whose extension is not registered in the binary is kept by protobuf as an
      // unknown field, and that is where the rule is looked for. Linking in generated code for
      // google.api.http would move it out of this set and leave the bindings empty.
      const pb::UnknownFieldSet& unknown = m.options().unknown_fields();
      for (int i = 0; i < unknown.field_count(); ++i) {
        const pb::UnknownField& f = unknown.field(i);
        // A message-valued option is length-delimited on the wire, so this picks out the rule and
        // passes over other options.
        if (f.number() != kHttpRuleField || f.type() != pb::UnknownField::TYPE_LENGTH_DELIMITED)
          continue;
        std::unique_ptr<Message> rule(s.factory.GetPrototype(rule_type)->New());
        // A rule that does not parse is skipped, which leaves the method without a binding but the
        // rest of the file usable.
        if (!rule->ParseFromString(f.length_delimited())) continue;
        const pb::Reflection* r = rule->GetReflection();
        // These patterns belong to one oneof in HttpRule, so at most one of them is set. The field
        // name doubles as the verb: a set "get" field yields GET, and its string value is the path
        // template.
        for (const char* verb : {"get", "put", "post", "delete", "patch"}) {
          const pb::FieldDescriptor* fd = rule_type->FindFieldByName(verb);
          if (fd != nullptr && r->HasField(*rule, fd)) {
            std::string up = verb;
            std::transform(up.begin(), up.end(), up.begin(), ::toupper);
            // The key has to match what CallMethod builds from kPackage and a short name like
            // Instances.List.
            s.bindings[file.package() + "." + svc.name() + "." + m.name()] =
                HttpBinding{.verb = up, .path = r->GetString(*rule, fd)};
          }
        }
      }
    }
  }
}

// The first call parses and builds everything; later calls return the same object. Initialization
// of a function-local static is thread-safe, so concurrent first calls wait for one build. The
// object is never deleted, so references to it, and messages made by its factory, stay usable
// until the process ends. A failed load is kept as well and is not retried.
const Schema& GetSchema() {
  static const Schema* schema = [] {
    auto* s = new Schema();
    pb::FileDescriptorSet set;
    if (!set.ParseFromArray(gen::googleapis::kComputeDescriptorSet,
                            int(gen::googleapis::kComputeDescriptorSetSize))) {
      s->error = "compute descriptors unreadable";
      return s;
    }
    // BuildFile returns null when an import is not in the pool yet, so the set must list each file
    // after the files it depends on.
    for (const auto& file : set.file()) {
      if (s->pool.BuildFile(file) == nullptr) {
        s->error = "compute descriptors: cannot build " + file.name();
        return s;
      }
    }
    // Bindings are read in a second pass, once all files are built, so finding HttpRule does not
    // depend on where its file stands in the set.
    for (const auto& file : set.file()) ReadBindings(*s, file);
    return s;
  }();
  return *schema;
}

// Expects the upper-case verbs that ReadBindings stores. Of the five recorded there, GET is the
// one that reaches the last line, and so would any unknown text.
rest::Method MethodOf(std::string_view verb) {
  if (verb == "POST") return rest::Method::kPost;
  if (verb == "DELETE") return rest::Method::kDelete;
  if (verb == "PUT") return rest::Method::kPut;
  if (verb == "PATCH") return rest::Method::kPatch;
  return rest::Method::kGet;
}

using Clients = gcloud_frame::OneClient;
using ComputeProvider = gcloud_frame::Provider<Clients>;

using Vars = std::vector<std::pair<std::string, std::string>>;
using Query = std::vector<std::pair<std::string, std::string>>;

// The trailing dot lets a short name be appended directly: Instances.Get becomes
// google.cloud.compute.v1.Instances.Get.
constexpr std::string_view kPackage = "google.cloud.compute.v1.";

// Calls one compute.v1 method and reads its reply into its output message.
Result<std::unique_ptr<Message>> CallMethod(const base::Context& ctx, const Clients& c,
                                            std::string_view method, const Vars& vars,
                                            const Query& query) {
  // The method name alone decides verb, path and reply type, all read from the descriptors.
  // Supporting another method therefore needs only its short name and the path variables its
  // template uses.
  const Schema& s = GetSchema();
  if (!s.error.empty()) return Fail(s.error);
  std::string full = std::string(kPackage) + std::string(method);
  auto it = s.bindings.find(full);
  const pb::MethodDescriptor* md = s.pool.FindMethodByName(full);
  // Both lookups must succeed: the binding says where to send the request, and the descriptor says
  // which message type the reply is read into.
  if (it == s.bindings.end() || md == nullptr) return Fail("no HTTP binding for " + full);
  // Names are checked before anything is sent.
  ASSIGN_OR_RETURN(std::string path, rest::ExpandPath(it->second.path, vars));
  // Only the path and query carry arguments; no request body is passed. A method that needs one
  // cannot be called through here as it stands.
  ASSIGN_OR_RETURN(
      std::string body,
      c.client->Call(ctx, {.method = MethodOf(it->second.verb), .path = path, .query = query}));
  // The message type exists only at run time, so callers read the reply through reflection, with
  // helpers such as StringField and Repeated. The caller owns the message.
  std::unique_ptr<Message> reply(s.factory.GetPrototype(md->output_type())->New());
  RETURN_IF_ERROR(lib::gcp::protojson::ParseLenient(body, reply.get()), "read reply");
  return reply;
}

// Gives "" for an unknown name, a field of another type and a repeated field, as well as for a
// field that is unset or empty, so callers cannot tell these apart. Names are the proto ones,
// next_page_token and not nextPageToken.
std::string StringField(const Message& m, std::string_view name) {
  const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(std::string(name));
  if (f == nullptr || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING || f->is_repeated())
    return "";
  return m.GetReflection()->GetString(m, f);
}

// The messages of a repeated message field.
std::vector<const Message*> Repeated(const Message& m, std::string_view name) {
  // The pointers refer into m, so they are valid only while m lives and is not changed.
  std::vector<const Message*> out;
  const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(std::string(name));
  // A protobuf map also passes this test, since reflection presents it as a repeated field of
  // entry messages; AggregatedInstances relies on that. An unknown or unsuitable field gives an
  // empty list, not an error.
  if (f == nullptr || !f->is_repeated() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
    return out;
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < r->FieldSize(m, f); ++i) out.push_back(&r->GetRepeatedMessage(m, f, i));
  return out;
}

using ItemFn = std::function<Result<std::vector<OJ>>(const Message& page)>;

// Converts each element of "items" whole and in the service's order. One item that fails to
// convert fails the page.
Result<std::vector<OJ>> PlainItems(const Message& page) {
  std::vector<OJ> out;
  for (const Message* item : Repeated(page, "items")) {
    ASSIGN_OR_RETURN(OJ v, gcloud_frame::PlainItem(*item));
    out.push_back(std::move(v));
  }
  return out;
}

// An aggregated page: the scopes in ascending order of name, each scope's
// instances in the service's order; scope names are dropped.
Result<std::vector<OJ>> AggregatedInstances(const Message& page) {
  // Pairs each scope name with a pointer into page, so sorting moves only names and pointers, not
  // the instances.
  std::vector<std::pair<std::string, const Message*>> scopes;
  // Here "items" is a map from scope name to scoped list, so each element is an entry message with
  // a "key" and a "value" field.
  for (const Message* entry : Repeated(page, "items")) {
    const pb::Descriptor* d = entry->GetDescriptor();
    const pb::FieldDescriptor* value = d->FindFieldByName("value");
    scopes.emplace_back(StringField(*entry, "key"),
                        &entry->GetReflection()->GetMessage(*entry, value));
  }
  // Protobuf does not define the iteration order of a map, so without this sort the same reply
  // could list its instances in different orders. The sort covers one page; it does not merge
  // scopes across pages.
  std::stable_sort(scopes.begin(), scopes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<OJ> out;
  for (const auto& [name, scoped] : scopes) {
    // A scope without instances adds nothing, since Repeated then returns an empty list.
    for (const Message* inst : Repeated(*scoped, "instances")) {
      ASSIGN_OR_RETURN(OJ v, gcloud_frame::PlainItem(*inst));
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Keeps three fields of each zone instead of the whole message. A field the service left out
// appears as "", so each record has the same keys.
Result<std::vector<OJ>> ZoneRecords(const Message& page) {
  std::vector<OJ> out;
  for (const Message* z : Repeated(page, "items")) {
    out.push_back(OJ{{"name", StringField(*z, "name")},
                     {"region", StringField(*z, "region")},
                     {"status", StringField(*z, "status")}});
  }
  return out;
}

// What differs from one list tool to the next. The method is the short name CallMethod expects,
// the action completes "failed to ...", and the key names the list in the answer. The items
// function turns one reply page into JSON, and must suit the method's reply type.
struct ListSpec {
  std::string method;  // "Instances.List"
  std::string action;  // "list instances"
  std::string key;     // "instances"
  int limit;
  ItemFn items;
};

mcp::CallToolResult RunList(const base::Context& ctx, const ComputeProvider& p,
                            const ListSpec& spec, const Vars& vars, const std::string& filter) {
  // Failures here and below become error results of the tool, so the caller gets a CallToolResult
  // on every path.
  auto clients = p.Clients();
  if (!clients) return mcp::ErrorResult(clients.error().Message());
  const Clients& cl = **clients;
  // Fetches one page for Collect. It captures locals by reference, so it must not be kept or
  // called after RunList returns.
  auto fetch = [&](const base::Context& c, int max, const std::string& token) -> Result<Page> {
    // The query is rebuilt for each page, so the filter goes along with every page token. An empty
    // filter or token is left out instead of being sent as an empty parameter.
    Query q;
    if (!filter.empty()) q.push_back({"filter", filter});
    q.push_back({"maxResults", std::to_string(max)});
    if (!token.empty()) q.push_back({"pageToken", token});
    ASSIGN_OR_RETURN(std::unique_ptr<Message> reply, CallMethod(c, cl, spec.method, vars, q));
    ASSIGN_OR_RETURN(std::vector<OJ> items, spec.items(*reply));
    // The items are converted before reply is destroyed at the end of this call. On the last page
    // the token is unset, which StringField reports as "".
    return Page{.items = std::move(items),
                .next_page_token = StringField(*reply, "next_page_token")};
  };
  auto got = gcloud_frame::Collect(ctx, spec.limit, 0, "", fetch);
  if (!got) return mcp::ErrorResult("failed to " + spec.action + ": " + got.error().Message());
  // The count is taken before the items are moved into the envelope; read afterwards, it would
  // come from a moved-from vector.
  size_t n = got->items.size();
  Envelope env = {{spec.key, OJ(std::move(got->items))}, {"count", n}};
  // The key appears only when the list was cut short. A complete list of two instances has just
  // "instances" and "count": 2.
  if (got->truncated) env.push_back({"truncated", true});
  return gcloud_frame::JsonResult(std::move(env));
}

// Answers with the whole reply message, without the envelope that RunList puts around its items.
mcp::CallToolResult RunGet(const base::Context& ctx, const ComputeProvider& p,
                           std::string_view method, std::string_view action, const Vars& vars) {
  auto clients = p.Clients();
  if (!clients) return mcp::ErrorResult(clients.error().Message());
  auto got = CallMethod(ctx, **clients, method, vars, {});
  if (!got)
    return mcp::ErrorResult("failed to " + std::string(action) + ": " + got.error().Message());
  // The first star unwraps the Result, the second the unique_ptr.
  return gcloud_frame::JsonResult(**got);
}

// Serves methods that reply with a long-running operation. It returns once the service has
// accepted the request and does not poll, so success means the change was started, not that it has
// finished.
mcp::CallToolResult RunOperation(const base::Context& ctx, const ComputeProvider& p,
                                 std::string_view method, std::string_view action,
                                 const Vars& vars) {
  auto clients = p.Clients();
  if (!clients) return mcp::ErrorResult(clients.error().Message());
  auto got = CallMethod(ctx, **clients, method, vars, {});
  if (!got)
    return mcp::ErrorResult("failed to " + std::string(action) + ": " + got.error().Message());
  // Only the operation's name is passed on; the rest of the reply is dropped.
  return gcloud_frame::JsonResult(Envelope{{"operation", StringField(**got, "name")}});
}

constexpr std::string_view kZone = "Required. Zone.";
constexpr std::string_view kFilter = "Optional. Filter expression.";

// The handlers capture p by reference, so they may run only while the provider exists. Everything
// else they need is captured by value or comes in as arguments.
void registerInstanceTools(ComputeProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_instances",
      .Description = "Lists Compute Engine VM instances in a zone, or across all zones via "
                     "aggregated_list (zone='-').",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"zone", Str("Required. Zone (e.g. 'us-central1-a'). Use '-' "
                                                "for aggregated list across all zones.")},
                                   {"filter", Str(kFilter)}},
                                  {"project_id", "zone"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(zone, a, "zone");
        std::string filter = StringArg(a, "filter");
        // The dash selects another method and is never sent as a zone. The aggregated method takes
        // only the project in its path and replies with a map of scopes, so it also needs
        // AggregatedInstances in place of PlainItems.
        if (zone == "-")
          return RunList(ctx, p,
                         {"Instances.AggregatedList", "list instances", "instances", kInstanceLimit,
                          AggregatedInstances},
                         {{"project", project}}, filter);
        return RunList(
            ctx, p, {"Instances.List", "list instances", "instances", kInstanceLimit, PlainItems},
            {{"project", project}, {"zone", zone}}, filter);
      },
      .Preview =
          [](const Json& a) {
            return "Will list instances in " + StringArg(a, "project_id") + "/" +
                   StringArg(a, "zone");
          },
  });
  // Builds a new schema on each call, for get_instance and for each of the changing tools below,
  // which take the same three arguments.
  auto instanceSchema = [] {
    return ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                         {"zone", Str(kZone)},
                         {"instance_name", Str("Required. Instance name.")}},
                        {"project_id", "zone", "instance_name"});
  };
  tools.push_back({
      .Name = "get_instance",
      .Description = "Gets a specific Compute Engine VM instance.",
      .InputSchema = instanceSchema(),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(zone, a, "zone");
        GCLOUD_REQUIRE(name, a, "instance_name");
        // The keys are the variables of the path template, which differ from the tool's argument
        // names: instance_name is passed as instance.
        return RunGet(ctx, p, "Instances.Get", "get instance",
                      {{"project", project}, {"zone", zone}, {"instance", name}});
      },
      .Preview =
          [](const Json& a) {
            return "Will get instance " + StringArg(a, "project_id") + "/" + StringArg(a, "zone") +
                   "/" + StringArg(a, "instance_name");
          },
  });
  // One row per tool that changes an instance. The preview text ends in a space because the
  // instance name is appended to it, as in "Will stop web-1".
  struct Change {
    const char* tool;
    const char* description;
    const char* method;
    const char* action;
    const char* preview;
  };
  const Change changes[] = {
      {"start_instance", "Starts a stopped Compute Engine VM instance.", "Instances.Start",
       "start instance", "Will start "},
      {"stop_instance",
       "Stops a running Compute Engine VM instance. Disk and persistent IP are preserved.",
       "Instances.Stop", "stop instance", "Will stop "},
      {"reset_instance", "Hard-resets a running Compute Engine VM instance.", "Instances.Reset",
       "reset instance", "Will reset "},
      {"delete_instance",
       "Deletes a Compute Engine VM instance. This is permanent and frees the persistent disk by "
       "default.",
       "Instances.Delete", "delete instance", "Will DELETE "},
  };
  for (const Change& ch : changes) {
    // Copies give each handler its own text. Capturing ch by reference would leave it dangling,
    // since the array is local and the handlers outlive this function.
    std::string method = ch.method, action = ch.action, preview = ch.preview;
    // All tools of this table are marked destructive, starting an instance included; the list and
    // get tools in this file leave the flag unset.
    tools.push_back({
        .Name = ch.tool,
        .Description = ch.description,
        .InputSchema = instanceSchema(),
        .Destructive = true,
        .Execute = [&p, method, action](const base::Context& ctx,
                                        const Json& a) -> Result<mcp::CallToolResult> {
          GCLOUD_REQUIRE(project, a, "project_id");
          GCLOUD_REQUIRE(zone, a, "zone");
          GCLOUD_REQUIRE(name, a, "instance_name");
          // One call covers both kinds of change, because CallMethod takes the verb from the
          // descriptors and not from this table.
          return RunOperation(ctx, p, method, action,
                              {{"project", project}, {"zone", zone}, {"instance", name}});
        },
        .Preview = [preview](const Json& a) { return preview + StringArg(a, "instance_name"); },
    });
  }
  RegisterTools(p, std::move(tools));
}

void registerZoneTools(ComputeProvider& p) {
  RegisterTools(
      p,
      {{
          .Name = "list_zones",
          .Description = "Lists Compute Engine zones available in a project.",
          .InputSchema = ObjectSchema(
              {{"project_id", Str(gcloud_frame::kProjectDescription)}, {"filter", Str(kFilter)}},
              {"project_id"}),
          .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
            GCLOUD_REQUIRE(project, a, "project_id");
            // Uses ZoneRecords, so the answer holds name, region and status instead of full zone
            // messages.
            return RunList(ctx, p, {"Zones.List", "list zones", "zones", kZoneLimit, ZoneRecords},
                           {{"project", project}}, StringArg(a, "filter"));
          },
          .Preview =
              [](const Json& a) {
                return "Will list zones in project " + StringArg(a, "project_id");
              },
      }});
}

void registerDiskTools(ComputeProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "list_disks",
           .Description = "Lists Compute Engine persistent disks in a zone.",
           .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                        {"zone", Str(kZone)},
                                        {"filter", Str(kFilter)}},
                                       {"project_id", "zone"}),
           .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             GCLOUD_REQUIRE(project, a, "project_id");
             GCLOUD_REQUIRE(zone, a, "zone");
             // Disks of a single zone arrive as a plain repeated field, so PlainItems fits; unlike
             // list_instances, this tool gives "-" no special meaning.
             return RunList(ctx, p, {"Disks.List", "list disks", "disks", kDiskLimit, PlainItems},
                            {{"project", project}, {"zone", zone}}, StringArg(a, "filter"));
           },
           .Preview =
               [](const Json& a) {
                 return "Will list disks in " + StringArg(a, "project_id") + "/" +
                        StringArg(a, "zone");
               }},
          {.Name = "get_disk",
           .Description = "Gets a specific Compute Engine persistent disk.",
           .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                        {"zone", Str(kZone)},
                                        {"disk_name", Str("Required. Disk name.")}},
                                       {"project_id", "zone", "disk_name"}),
           .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             GCLOUD_REQUIRE(project, a, "project_id");
             GCLOUD_REQUIRE(zone, a, "zone");
             GCLOUD_REQUIRE(name, a, "disk_name");
             // The disk_name argument fills the path variable called disk.
             return RunGet(ctx, p, "Disks.Get", "get disk",
                           {{"project", project}, {"zone", zone}, {"disk", name}});
           },
           .Preview =
               [](const Json& a) {
                 return "Will get disk " + StringArg(a, "project_id") + "/" + StringArg(a, "zone") +
                        "/" + StringArg(a, "disk_name");
               }},
      });
}

// networks and firewalls have the same two tools.
void registerGlobalTools(ComputeProvider& p, std::string plural, std::string singular,
                         std::string service, std::string var, int limit, std::string list_desc,
                         std::string get_desc, std::string name_desc, std::string get_word) {
  // With "networks", "network" and "Networks" this yields the tools list_networks and get_network,
  // calling Networks.List and Networks.Get, with the argument network_name. The handlers copy the
  // strings they use, since these parameters are gone once the function returns.
  std::string arg = singular + "_name";
  RegisterTools(
      p,
      {
          {.Name = "list_" + plural,
           .Description = list_desc,
           .InputSchema = ObjectSchema(
               {{"project_id", Str(gcloud_frame::kProjectDescription)}, {"filter", Str(kFilter)}},
               {"project_id"}),
           .Execute = [&p, plural, service, limit](const base::Context& ctx,
                                                   const Json& a) -> Result<mcp::CallToolResult> {
             GCLOUD_REQUIRE(project, a, "project_id");
             // The plural serves twice: in the error text, "failed to list networks: ...", and as
             // the key of the list in the answer.
             return RunList(ctx, p,
                            {service + ".List", "list " + plural, plural, limit, PlainItems},
                            {{"project", project}}, StringArg(a, "filter"));
           },
           .Preview =
               [plural](const Json& a) {
                 return "Will list " + plural + " in project " + StringArg(a, "project_id");
               }},
          {.Name = "get_" + singular,
           .Description = get_desc,
           .InputSchema = ObjectSchema(
               {{"project_id", Str(gcloud_frame::kProjectDescription)}, {arg, Str(name_desc)}},
               {"project_id", arg}),
           .Execute = [&p, service, var, arg, singular](
                          const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             GCLOUD_REQUIRE(project, a, "project_id");
             GCLOUD_REQUIRE(name, a, arg);
             // Here var is the name in the path template and arg the name the tool's user sees. A
             // var that the template does not use would leave the path without its resource name.
             return RunGet(ctx, p, service + ".Get", "get " + singular,
                           {{"project", project}, {var, name}});
           },
           .Preview =
               [arg, get_word](const Json& a) {
                 return "Will get " + get_word + " " + StringArg(a, arg);
               }},
      });
}

}  // namespace

// Takes the full name with its package, unlike CallMethod, which adds kPackage itself. The binding
// is returned as a copy.
Result<HttpBinding> BindingOf(std::string_view method_full_name) {
  const Schema& s = GetSchema();
  if (!s.error.empty()) return Fail(s.error);
  auto it = s.bindings.find(method_full_name);
  if (it == s.bindings.end()) return Fail("no HTTP binding for " + std::string(method_full_name));
  return it->second;
}

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  // The provider must be on the heap before the tools are registered, because their handlers keep
  // a reference to it and its address must not change afterwards.
  auto p = std::make_shared<ComputeProvider>(
      gcloud_frame::Spec{
          .slug = std::string(kSlug),
          .name = "Google Compute Engine",
          .instructions = "[ALWAYS use these tools for Google Compute Engine. Prefer these over "
                          "the generic gcloud CLI tool.]",
          .description =
              "Inspect and manage Google Compute Engine VMs, disks, networks, and firewalls",
      },
      std::move(confirm), gcloud_frame::OneClientFor("compute"));
  // All tools are registered before the pointer is returned, so no caller sees a provider with
  // only part of its tools.
  registerInstanceTools(*p);
  registerZoneTools(*p);
  registerDiskTools(*p);
  // Most of these arguments are strings matched by position, so a swapped pair still compiles. The
  // order is plural, singular, service, path variable, limit, then the two tool descriptions, the
  // argument description and the word used in the preview.
  registerGlobalTools(*p, "networks", "network", "Networks", "network", kNetworkLimit,
                      "Lists Compute Engine VPC networks in a project.",
                      "Gets a specific Compute Engine VPC network.", "Required. Network name.",
                      "network");
  registerGlobalTools(*p, "firewalls", "firewall", "Firewalls", "firewall", kFirewallLimit,
                      "Lists Compute Engine firewall rules in a project.",
                      "Gets a specific Compute Engine firewall rule.",
                      "Required. Firewall rule name.", "firewall");
  return p;
}

}  // namespace kestrova::embedded::gcloud_compute

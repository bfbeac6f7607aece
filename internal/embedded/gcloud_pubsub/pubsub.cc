// The Pub/Sub provider and its topic and subscription tools.
#include "internal/embedded/gcloud_pubsub/pubsub.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/frame.h"
#include "internal/embedded/toolkit.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_pubsub {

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
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using OJ = json::OrderedValue;
namespace rest = lib::gcp::rest;

// Offers Pub/Sub topics and subscriptions as agent tools by turning JSON arguments into protobuf
// requests, filled field by field by name, and sending them through REST clients. An Execute
// lambda checks its required arguments, obtains the client pair, then goes through List, Single or
// Invoke; a failed call comes back as a result naming the action. Pulling takes several steps: a
// bounded wait, an optional acknowledge on the caller's own context, then conversion of the
// messages. New ties this together by giving the frame a factory for the clients and registering
// both tool groups on the finished provider.
constexpr std::string_view kPublisher = "google.pubsub.v1.Publisher.";
constexpr std::string_view kSubscriber = "google.pubsub.v1.Subscriber.";

// max_messages: the default, and the most one pull asks for.
constexpr int64_t kDefaultMaxMessages = 10;
constexpr int64_t kMaxMessages = 100;
// ack_deadline_seconds: the most sent; 0 leaves the service's default.
constexpr int64_t kMaxAckDeadlineSeconds = 600;

// Message types come from the embedded descriptor set, not from generated classes. Field and
// method names in the tools are therefore plain strings resolved at run time: a misspelt one still
// compiles and shows up only when the call is made.
const Api& PubSubApi() {
  return SharedApi<gen::googleapis::kPubSubDescriptorSet,
                   gen::googleapis::kPubSubDescriptorSetSize>();
}

// The two clients are built together and handed out as const, so a tool never sees one without the
// other. Publisher methods go with topics and Subscriber methods with subs.
struct Clients {
  std::unique_ptr<rest::Client> topics;  // Publisher
  std::unique_ptr<rest::Client> subs;    // Subscriber
};
using PubSubProvider = gcloud_frame::Provider<Clients>;

// One call of `method` (a full method name), the request built by `fill`.
Result<std::unique_ptr<Message>> Invoke(const base::Context& ctx, const rest::Client& client,
                                        const std::string& method,
                                        const std::function<base::Status(Message&)>& fill) {
  return PubSubApi().Invoke(ctx, client, method, fill);
}

// The prefixes end in a dot, so a bare method name completes them: Pub("GetTopic") gives
// "google.pubsub.v1.Publisher.GetTopic".
std::string Pub(std::string_view name) { return std::string(kPublisher) + std::string(name); }
std::string Sub(std::string_view name) { return std::string(kSubscriber) + std::string(name); }

// A whole number: a JSON number with its fraction cut toward zero; a value
// outside the 64-bit range (NaN too) and anything but a number count as 0.
int64_t WholeNumber(const Json& args, std::string_view key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return 0;
  // Unsigned values are handled before the general integer case because one above INT64_MAX would
  // turn negative if read as int64_t. 9223372036854775807 passes unchanged, while
  // 9223372036854775808 gives 0.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > uint64_t(INT64_MAX) ? 0 : int64_t(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = std::trunc(it->get<double>());
  // The upper bound is exclusive because 2^63 is exact as a double but one too large for int64_t,
  // and casting an out-of-range double is undefined behaviour. NaN fails both comparisons and so
  // lands on 0. In range, 12.9 becomes 12 and -0.5 becomes 0.
  return (d >= -9223372036854775808.0 && d < 9223372036854775808.0) ? int64_t(d) : 0;
}

// Execute and Preview of the pull tool both use this, so the number announced is the number
// requested. Missing, non-numeric, zero and negative values give 10, as does 0.9, which is cut to
// 0 first; 250 gives 100. The limit is applied in 64 bits, so the narrowing cannot lose anything.
int32_t MaxMessages(const Json& a) {
  int64_t n = WholeNumber(a, "max_messages");
  return int32_t(n <= 0 ? kDefaultMaxMessages : std::min(n, kMaxMessages));
}

// The text members of an object argument; none for anything else.
std::map<std::string, std::string> StringMap(const Json& args, std::string_view key) {
  std::map<std::string, std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_object()) return out;
  // Members that are not strings are skipped without an error: {"env": "prod", "tier": 3} yields
  // only env.
  for (const auto& [k, v] : it->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// Stops at the first entry that cannot be set and returns its status; entries before it stay in
// the message. An empty map succeeds without touching the field, so callers need no special case
// for omitted labels or attributes.
base::Status PutMap(Message& m, std::string_view field,
                    const std::map<std::string, std::string>& values) {
  for (const auto& [k, v] : values) RETURN_IF_ERROR(gcloud_frame::PutMapString(m, field, k, v));
  return {};
}

std::vector<std::string> RepeatedStrings(const Message& m, std::string_view field) {
  std::vector<std::string> out;
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(std::string(field));
  // Protobuf reflection treats a read with the wrong type or cardinality as a fatal error, so both
  // are checked before any read. A field that is unknown or of another kind comes back as an empty
  // list. CPPTYPE_STRING covers both string and bytes fields.
  if (f == nullptr || !f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING)
    return out;
  for (int i = 0; i < m.GetReflection()->FieldSize(m, f); ++i)
    out.push_back(m.GetReflection()->GetRepeatedString(m, f, i));
  return out;
}

// RFC 3339 in UTC to the millisecond, trailing zeros of the fraction
// dropped: "2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05Z". Empty when the
// time cannot be shown.
std::string PublishTimeText(const Message& ts) {
  const auto* d = ts.GetDescriptor();
  const auto* r = ts.GetReflection();
  const FieldDescriptor* fs = d->FindFieldByName("seconds");
  const FieldDescriptor* fn = d->FindFieldByName("nanos");
  // The timestamp arrives as a generic Message, so its two fields are looked up by name; without
  // both there is nothing to format.
  if (fs == nullptr || fn == nullptr) return "";
  time_t secs = time_t(r->GetInt64(ts, fs));
  int32_t nanos = r->GetInt32(ts, fn);
  struct tm tm {};
  // tm_year counts from 1900, so 2026 is stored as 126. gmtime_r fails when the year does not fit
  // its field, and the range test keeps the year to the four digits that RFC 3339 requires.
  if (gmtime_r(&secs, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
    return "";
  char buf[48];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // Integer division cuts rather than rounds, so 999999999 ns gives 999 ms and never has to carry
  // into the seconds. Nanoseconds outside 0 to 999999999 count as no fraction.
  int ms = (nanos >= 0 && nanos < 1000000000) ? nanos / 1000000 : 0;
  // With ms above 0 at least one digit is not zero, so the trimming loop stops before it reaches
  // the dot. 120 ms goes from ".120" to ".12", and 5 ms stays ".005" because of the zero padding.
  // At 0 ms the fraction is left out altogether.
  if (ms > 0) {
    snprintf(buf, sizeof buf, ".%03d", ms);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

// One pulled message as the agent sees it: ack_id (kept only when the
// message was not acknowledged), message_id, publish_time, data as text,
// attributes.
OJ PulledMessage(const Message& received, bool with_ack_id) {
  OJ out = OJ::object();
  // A null message is tolerated throughout: message_id and data are then present but empty, while
  // publish_time and attributes are left out.
  const Message* m = gcloud_frame::GetMessage(received, "message");
  std::string ack_id = gcloud_frame::GetString(received, "ack_id");
  if (with_ack_id && !ack_id.empty()) out["ack_id"] = ack_id;
  out["message_id"] = m ? gcloud_frame::GetString(*m, "message_id") : "";
  // The member is omitted, not set to an empty string, both when the message has no time and when
  // PublishTimeText cannot show it.
  if (const Message* ts = m ? gcloud_frame::GetMessage(*m, "publish_time") : nullptr) {
    std::string t = PublishTimeText(*ts);
    if (!t.empty()) out["publish_time"] = t;
  }
  // The bytes as they came; the writer shows invalid UTF-8 as U+FFFD.
  out["data"] = m ? gcloud_frame::GetString(*m, "data") : "";
  if (m != nullptr) {
    // Collecting into a sorted map first gives the attributes a fixed order by key, whatever order
    // reflection yields them in.
    std::map<std::string, std::string> attrs;
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName("attributes");
    // Reflection presents a protobuf map field as a repeated list of entry messages, each with a
    // "key" and a "value". The null test sits in the loop condition, so an absent field means no
    // iterations.
    for (int i = 0; f != nullptr && i < m->GetReflection()->FieldSize(*m, f); ++i) {
      const Message& e = m->GetReflection()->GetRepeatedMessage(*m, f, i);
      attrs[gcloud_frame::GetString(e, "key")] = gcloud_frame::GetString(e, "value");
    }
    // A message without attributes gets no "attributes" member at all, rather than an empty
    // object.
    if (!attrs.empty()) {
      OJ a = OJ::object();
      for (auto& [k, v] : attrs) a[k] = v;
      out["attributes"] = std::move(a);
    }
  }
  return out;
}

// The list convention: `key` items under "projects/<project>", at most
// page_size of them when it is 1 to 499, else kListLimit.
mcp::CallToolResult List(const base::Context& ctx, const rest::Client& client,
                         const std::string& method, const Json& a, const std::string& project,
                         std::string key, std::string_view action) {
  int32_t page_size = gcloud_frame::PageSize32(a);
  std::string token = StringArg(a, "page_token");
  std::string parent = "projects/" + project;
  // Fetches a single page and leaves the paging to ListResult, which supplies the page's context,
  // size and token. It must use ctx_page, not the outer ctx, so that whatever ListResult sets on
  // that context applies to the request. The captures refer to locals of List, so fetch must not
  // be kept after List returns.
  auto fetch = [&](const base::Context& ctx_page, int max, const std::string& tok) -> Result<Page> {
    ASSIGN_OR_RETURN(std::unique_ptr<Message> reply,
                     Invoke(ctx_page, client, method, [&](Message& r) -> base::Status {
                       // The list requests for topics and for subscriptions both call their parent
                       // field "project", which is what lets one helper serve both. The value is
                       // the full "projects/<id>" form, not the bare ID.
                       RETURN_IF_ERROR(gcloud_frame::SetString(r, "project", parent));
                       return gcloud_frame::SetPage(r, max, tok);
                     }));
    return gcloud_frame::PageOf(*reply, key);
  };
  int limit = gcloud_frame::MaxListResults(page_size, kListLimit);
  return gcloud_frame::ListResult(ctx, limit, page_size, std::move(token), fetch, key, action);
}

// For methods whose reply is itself the answer, such as a get or a create. The delete tools call
// Invoke directly because their reply is an empty message.
mcp::CallToolResult Single(const base::Context& ctx, const rest::Client& client,
                           const std::string& method, std::string_view action,
                           const std::function<base::Status(Message&)>& fill) {
  auto got = Invoke(ctx, client, method, fill);
  if (!got) return Failed(action, got.error());
  return gcloud_frame::JsonResult(**got);
}

// Makes a request filler for methods that need just one field. The strings are captured by value
// because callers pass temporaries, such as the result of TopicName, and the returned function
// must not depend on them.
std::function<base::Status(Message&)> Named(std::string field, std::string value) {
  return [field, value](Message& r) { return gcloud_frame::SetString(r, field, value); };
}

// Schema for an object whose values are all strings. It is the counterpart of StringMap, which
// applies the same rule again when the arguments are read.
Json StrMap(std::string_view d) {
  return {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"description", d}};
}

constexpr std::string_view kTopic = "Required. Topic ID.";
constexpr std::string_view kSubscription = "Required. Subscription ID.";

// Takes short IDs and adds the full prefix: "demo" and "orders" give
// "projects/demo/topics/orders". Nothing is stripped, so callers must not pass a name that already
// has the prefix.
std::string TopicName(const std::string& project, const std::string& topic) {
  return "projects/" + project + "/topics/" + topic;
}
std::string SubscriptionName(const std::string& project, const std::string& sub) {
  return "projects/" + project + "/subscriptions/" + sub;
}

// The Execute lambdas keep a reference to p, so p must stay at the same address for as long as the
// registered tools can run.
void registerTopicTools(PubSubProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_topics",
      .Description = "Lists Pub/Sub topics in a project.",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"page_size", Int(gcloud_frame::kPageSizeDescription)},
                                   {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
                                  {"project_id"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // Declares project as a local, and leaves the lambda when the argument is missing. The
        // other tools follow the same order, required arguments first and clients second, so an
        // incomplete call ends before the clients are asked for.
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_CLIENTS(c, p);
        return List(ctx, *c.topics, Pub("ListTopics"), a, project, "topics", "list topics");
      },
      .Preview =
          [](const Json& a) {
            return "Will list Pub/Sub topics in project " + StringArg(a, "project_id");
          },
  });
  tools.push_back({
      .Name = "get_topic",
      .Description = "Gets a specific Pub/Sub topic.",
      .InputSchema = ObjectSchema(
          {{"project_id", Str(gcloud_frame::kProjectDescription)},
           {"topic", Str("Required. Topic ID (without 'projects/.../topics/' prefix).")}},
          {"project_id", "topic"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(topic, a, "topic");
        GCLOUD_CLIENTS(c, p);
        return Single(ctx, *c.topics, Pub("GetTopic"), "get topic",
                      Named("topic", TopicName(project, topic)));
      },
      .Preview = [](const Json& a) { return "Will get Pub/Sub topic " + StringArg(a, "topic"); },
  });
  tools.push_back({
      .Name = "create_topic",
      .Description = "Creates a new Pub/Sub topic.",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"topic", Str(kTopic)},
                                   {"labels", StrMap("Optional. Labels as a string map.")}},
                                  {"project_id", "topic"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(topic, a, "topic");
        auto labels = StringMap(a, "labels");
        GCLOUD_CLIENTS(c, p);
        return Single(
            ctx, *c.topics, Pub("CreateTopic"), "create topic", [&](Message& r) -> base::Status {
              // CreateTopic takes the Topic resource itself as its request, so the field is "name"
              // here, where get and delete use "topic".
              RETURN_IF_ERROR(gcloud_frame::SetString(r, "name", TopicName(project, topic)));
              return PutMap(r, "labels", labels);
            });
      },
      .Preview =
          [](const Json& a) {
            return "Will create topic " + StringArg(a, "topic") + " in " +
                   StringArg(a, "project_id");
          },
  });
  tools.push_back({
      .Name = "delete_topic",
      .Description = "Deletes a Pub/Sub topic. Subscriptions on the topic remain but receive no "
                     "further messages.",
      .InputSchema = ObjectSchema(
          {{"project_id", Str(gcloud_frame::kProjectDescription)}, {"topic", Str(kTopic)}},
          {"project_id", "topic"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(topic, a, "topic");
        GCLOUD_CLIENTS(c, p);
        auto got =
            Invoke(ctx, *c.topics, Pub("DeleteTopic"), Named("topic", TopicName(project, topic)));
        if (!got) return Failed("delete topic", got.error());
        // A delete has no content in its reply, so the answer is made here and echoes the short ID
        // the caller gave, not the full resource name.
        return gcloud_frame::JsonResult(Envelope{{"deleted", topic}, {"success", true}});
      },
      .Preview = [](const Json& a) { return "Will delete topic " + StringArg(a, "topic"); },
  });
  tools.push_back({
      .Name = "publish",
      .Description = "Publishes a single message to a Pub/Sub topic.",
      .InputSchema =
          ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                        {"topic", Str(kTopic)},
                        {"data", Str("Required. Message payload (UTF-8).")},
                        {"attributes", StrMap("Optional. Message attributes as a string map.")}},
                       {"project_id", "topic", "data"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(topic, a, "topic");
        GCLOUD_REQUIRE(data, a, "data");
        auto attributes = StringMap(a, "attributes");
        GCLOUD_CLIENTS(c, p);
        auto got = Invoke(ctx, *c.topics, Pub("Publish"), [&](Message& r) -> base::Status {
          RETURN_IF_ERROR(gcloud_frame::SetString(r, "topic", TopicName(project, topic)));
          // messages is a repeated field, so an element has to be added before its contents can be
          // set. A missing field is reported as an error because AddMessage cannot be called with
          // a null descriptor.
          const FieldDescriptor* f = r.GetDescriptor()->FindFieldByName("messages");
          if (f == nullptr) return base::Fail("no field messages");
          Message* m = r.GetReflection()->AddMessage(&r, f);
          // data is a bytes field, which protobuf's JSON mapping writes as base64, so the text
          // goes in unencoded; encoding it here as well would make subscribers receive base64
          // text.
          RETURN_IF_ERROR(gcloud_frame::SetString(*m, "data", data));
          return PutMap(*m, "attributes", attributes);
        });
        if (!got) return Failed("publish", got.error());
        // The service returns one ID for each published message, and this tool publishes one, so a
        // successful list holds a single ID.
        return gcloud_frame::JsonResult(
            Envelope{{"message_ids", RepeatedStrings(**got, "message_ids")}});
      },
      .Preview =
          [](const Json& a) {
            // Shows the size instead of the payload. The count is in UTF-8 bytes, not characters,
            // so "é" counts as 2.
            return "Will publish " + std::to_string(StringArg(a, "data").size()) + " bytes to " +
                   StringArg(a, "topic");
          },
  });
  RegisterTools(p, std::move(tools));
}

void registerSubscriptionTools(PubSubProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_subscriptions",
      .Description = "Lists Pub/Sub subscriptions in a project.",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"page_size", Int(gcloud_frame::kPageSizeDescription)},
                                   {"page_token", Str(gcloud_frame::kPageTokenDescription)}},
                                  {"project_id"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_CLIENTS(c, p);
        // The method belongs to the Subscriber service, hence subs and Sub here. "subscriptions"
        // has to be the name of the repeated field in the reply, as PageOf looks the items up by
        // it.
        return List(ctx, *c.subs, Sub("ListSubscriptions"), a, project, "subscriptions",
                    "list subscriptions");
      },
      .Preview =
          [](const Json& a) {
            return "Will list Pub/Sub subscriptions in project " + StringArg(a, "project_id");
          },
  });
  tools.push_back({
      .Name = "get_subscription",
      .Description = "Gets a specific Pub/Sub subscription.",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"subscription", Str(kSubscription)}},
                                  {"project_id", "subscription"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(sub, a, "subscription");
        GCLOUD_CLIENTS(c, p);
        return Single(ctx, *c.subs, Sub("GetSubscription"), "get subscription",
                      Named("subscription", SubscriptionName(project, sub)));
      },
      .Preview =
          [](const Json& a) { return "Will get subscription " + StringArg(a, "subscription"); },
  });
  tools.push_back({
      .Name = "create_subscription",
      .Description = "Creates a new Pub/Sub pull subscription on a topic.",
      .InputSchema = ObjectSchema(
          {{"project_id", Str(gcloud_frame::kProjectDescription)},
           {"subscription", Str(kSubscription)},
           {"topic", Str(kTopic)},
           {"ack_deadline_seconds", Int("Optional. Ack deadline in seconds (10-600, default 10).")},
           {"labels", StrMap("Optional. Labels.")}},
          {"project_id", "subscription", "topic"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(sub, a, "subscription");
        GCLOUD_REQUIRE(topic, a, "topic");
        // Clamping in 64 bits before the cast keeps the narrowing lossless. A missing or negative
        // value becomes 0, 900 becomes 600 and 30 stays 30. The explicit template argument gives
        // the literal 0 the same type as the other two operands.
        int32_t deadline = int32_t(
            std::clamp<int64_t>(WholeNumber(a, "ack_deadline_seconds"), 0, kMaxAckDeadlineSeconds));
        auto labels = StringMap(a, "labels");
        GCLOUD_CLIENTS(c, p);
        return Single(
            ctx, *c.subs, Sub("CreateSubscription"), "create subscription",
            [&](Message& r) -> base::Status {
              // As with topics, the request is the resource itself, so the new subscription goes
              // in "name" and "topic" needs the full topic name. No push settings are filled in,
              // which makes it a pull subscription.
              RETURN_IF_ERROR(gcloud_frame::SetString(r, "name", SubscriptionName(project, sub)));
              RETURN_IF_ERROR(gcloud_frame::SetString(r, "topic", TopicName(project, topic)));
              RETURN_IF_ERROR(gcloud_frame::SetInt32(r, "ack_deadline_seconds", deadline));
              return PutMap(r, "labels", labels);
            });
      },
      .Preview =
          [](const Json& a) {
            return "Will create subscription " + StringArg(a, "subscription") + " on topic " +
                   StringArg(a, "topic");
          },
  });
  tools.push_back({
      .Name = "delete_subscription",
      .Description = "Deletes a Pub/Sub subscription.",
      .InputSchema = ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                                   {"subscription", Str(kSubscription)}},
                                  {"project_id", "subscription"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(sub, a, "subscription");
        GCLOUD_CLIENTS(c, p);
        auto got = Invoke(ctx, *c.subs, Sub("DeleteSubscription"),
                          Named("subscription", SubscriptionName(project, sub)));
        if (!got) return Failed("delete subscription", got.error());
        // Same answer shape as delete_topic, so an agent can read either result in the same way.
        return gcloud_frame::JsonResult(Envelope{{"deleted", sub}, {"success", true}});
      },
      .Preview =
          [](const Json& a) { return "Will delete subscription " + StringArg(a, "subscription"); },
  });
  tools.push_back({
      .Name = "pull_messages",
      .Description = "Pulls messages from a Pub/Sub subscription. Messages are automatically "
                     "acknowledged when "
                     "auto_ack is true (default).",
      .InputSchema = ObjectSchema(
          {{"project_id", Str(gcloud_frame::kProjectDescription)},
           {"subscription", Str(kSubscription)},
           {"max_messages", Int("Optional. Max messages to fetch (default 10, max 100).")},
           {"auto_ack",
            Prop("boolean", "Optional. Automatically ack pulled messages (default true).")}},
          {"project_id", "subscription"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(sub, a, "subscription");
        int32_t max = MaxMessages(a);
        // Only an explicit JSON false turns acknowledging off. A missing member, null or the
        // string "false" all leave it on, in line with the documented default. The contains test
        // comes first so the lookup is not made on an absent key.
        bool auto_ack =
            !(a.contains("auto_ack") && a["auto_ack"].is_boolean() && !a["auto_ack"].get<bool>());
        GCLOUD_CLIENTS(c, p);
        // Pull and Acknowledge must name the same subscription, since ack IDs belong to the one
        // they were pulled from.
        const std::string name = SubscriptionName(project, sub);
        // The answer for nothing received, used both when the wait runs out and when the service
        // replies with no messages. It has the same members as a full answer, so callers need not
        // tell the cases apart; auto_acked reports the setting, not that anything was
        // acknowledged.
        auto empty = [&] {
          return gcloud_frame::JsonResult(
              Envelope{{"auto_acked", auto_ack}, {"count", 0}, {"messages", OJ::array()}});
        };
        // Declared outside the block because the message pointers taken from it later must stay
        // valid after the wait context has gone.
        std::unique_ptr<Message> reply;
        {
          // Only the pull runs under this shorter deadline. Closing the block before the
          // acknowledge lets that call use the caller's context instead of whatever is left of the
          // wait. The first Get() fetches the current function and the second pair of parentheses
          // calls it for the duration.
          base::ScopedContext wait(base::WithTimeout(ctx, PullWaitSeam().Get()()));
          auto got = Invoke(wait.ctx(), *c.subs, Sub("Pull"), [&](Message& r) -> base::Status {
            RETURN_IF_ERROR(gcloud_frame::SetString(r, "subscription", name));
            return gcloud_frame::SetInt32(r, "max_messages", max);
          });
          // Cancelling the caller's context also ends the derived one, so wait being done proves
          // nothing by itself; ctx must still be live for the timeout to be ours. With both live,
          // the error came from the call itself and is reported as a failure.
          if (!got) {
            // Our own bound ended an empty wait, not the caller.
            if (wait.ctx().Done() && !ctx.Done()) return empty();
            return Failed("pull messages", got.error());
          }
          reply = std::move(*got);
        }
        // These pointers refer to messages owned by reply, so reply must be neither reset nor
        // moved from until the conversion below is finished.
        std::vector<const Message*> received =
            gcloud_frame::GetRepeated(*reply, "received_messages");
        // Returning here also keeps an Acknowledge request with no IDs from being sent.
        if (received.empty()) return empty();
        if (auto_ack) {
          // Acknowledged messages are normally not delivered again, so from this point the result
          // being built is the agent's copy of them. All IDs go in one request.
          auto acked = Invoke(ctx, *c.subs, Sub("Acknowledge"), [&](Message& r) -> base::Status {
            RETURN_IF_ERROR(gcloud_frame::SetString(r, "subscription", name));
            for (const Message* m : received)
              RETURN_IF_ERROR(
                  gcloud_frame::AddString(r, "ack_ids", gcloud_frame::GetString(*m, "ack_id")));
            return {};
          });
          // The text tells the agent that the pull itself worked. The message contents are not
          // included; messages left unacknowledged become available for delivery again once their
          // ack deadline passes.
          if (!acked)
            return mcp::ErrorResult("messages pulled but ack failed: " + acked.error().Message());
        }
        OJ messages = OJ::array();
        // ack_id is passed on only when nothing was acknowledged here, since only then are the
        // messages still outstanding.
        for (const Message* m : received) messages.push_back(PulledMessage(*m, !auto_ack));
        size_t n = received.size();
        return gcloud_frame::JsonResult(
            Envelope{{"auto_acked", auto_ack}, {"count", n}, {"messages", std::move(messages)}});
      },
      .Preview =
          [](const Json& a) {
            // Goes through MaxMessages, so the text shows the limit in effect: an argument of 500
            // reads "up to 100".
            return "Will pull up to " + std::to_string(MaxMessages(a)) + " messages from " +
                   StringArg(a, "subscription");
          },
  });
  RegisterTools(p, std::move(tools));
}

}  // namespace

// Created on first use, which C++ makes thread-safe for a local static, and never deleted, so the
// reference remains valid even during process exit. It holds a function instead of a duration, and
// each pull calls it anew, so a replacement takes effect from the next pull.
lib::base::Replaceable<std::function<std::chrono::milliseconds()>>& PullWaitSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<std::chrono::milliseconds()>>(
      [] { return kPullWait; });
  return *seam;
}

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  auto p = std::make_shared<PubSubProvider>(
      gcloud_frame::Spec{
          .slug = std::string(kSlug),
          .name = "Google Cloud Pub/Sub",
          .instructions = "[ALWAYS use these tools for Google Cloud Pub/Sub. Prefer these over the "
                          "generic gcloud CLI tool.]",
          .description =
              "Manage Google Cloud Pub/Sub topics and subscriptions; publish and pull messages",
      },
      std::move(confirm),
      [](const base::Context&,
         const gcloud_frame::Connection& conn) -> Result<std::shared_ptr<const Clients>> {
        auto c = std::make_shared<Clients>();
        // Publisher and Subscriber are served from the same host, so both clients take identical
        // options and differ only in which methods are called through them.
        c->topics = std::make_unique<rest::Client>(conn.RestOptions("pubsub"));
        c->subs = std::make_unique<rest::Client>(conn.RestOptions("pubsub"));
        return std::shared_ptr<const Clients>(std::move(c));
      });
  // Registration comes after construction because the tool lambdas keep references to *p. The
  // object stays in place behind the shared_ptr, so returning p does not disturb those references.
  registerTopicTools(*p);
  registerSubscriptionTools(*p);
  return p;
}

}  // namespace kestrova::embedded::gcloud_pubsub

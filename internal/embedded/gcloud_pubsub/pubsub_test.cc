/*
 * Runs the Pub/Sub tools against a fake of the REST API and checks both what the tools return and
 * what they send. A test describes the service in a State, calls tools by name, then compares the
 * answer and the recorded requests with exact values. Answer builds the replies from that State
 * under mu_, and strictly parses create, publish, pull and acknowledge bodies, so a malformed one
 * surfaces as a tool error. Pulls can be held open to test waiting; they block on a separate mutex
 * and end through Release, which also runs after each test.
 */
#include "internal/embedded/gcloud_pubsub/pubsub.h"

#include <condition_variable>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/fake_api.h"
#include "lib/base/base64.h"
#include "lib/gcp/protojson/protojson.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_pubsub {

namespace json = ::kestrova::lib::json;
namespace {

using gcloud_frame::testing::FakeApi;
using gcloud_frame::testing::FakeApiSuite;
using gcloud_frame::testing::GoogleError;
using gcloud_frame::testing::JsonReply;
using gcloud_frame::testing::Reply;
using gcloud_frame::testing::Request;
using json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Loaded on first use and then kept for the life of the process. Releasing the pointer means no
// destructor runs at exit.
const gcloud_frame::Api& Protos() {
  static auto* api = gcloud_frame::Api::Load(gen::googleapis::kPubSubDescriptorSet,
                                             gen::googleapis::kPubSubDescriptorSetSize)
                         .release();
  return *api;
}

// A body must parse strictly as the method's body type, as the service
// refuses members it does not know.
bool BodyIs(const Request& r, const std::string& type) {
  // A type name that cannot be resolved gives false, just like a body that does not parse.
  auto m = Protos().New(type);
  return m && lib::gcp::protojson::ParseStrict(r.body, m->get()).has_value();
}

// Pads the index to four digits, so names sort in index order up to 9999: "projects/p/topics/t-"
// with 7 gives "projects/p/topics/t-0007".
std::string Padded(const char* prefix, int i) {
  char name[96];
  snprintf(name, sizeof name, "%s%04d", prefix, i);
  return name;
}

// Pub/Sub for project "p": `items` topics and as many subscriptions, at
// most `serve` per page whatever is asked, page `fail_page` (from 0)
// failing; pulls answer `pulled` (or hold until released when `hold`).
struct State {
  int items = 3;
  int serve = 1000;
  // A negative value means that no page fails.
  int fail_page = -1;
  // List requests seen so far, counted only while fail_page is 0 or more.
  int pages = 0;
  Value pulled = Value::array();
  bool hold = false;
  // Makes acknowledge answer 400 while the pull before it still succeeds.
  bool fail_ack = false;
};

class PubSubTest : public FakeApiSuite<PubSubTest, State, &New> {
  // Friendship lets the base class reach the protected members here, Answer among them.
  friend FakeApiSuite;

 protected:
  // The fake outlives a single test, so its recorded requests are cleared along with the state.
  // The lock is the one Answer takes before reading state_.
  void SetUp() override {
    std::lock_guard lock(mu_);
    state_ = State{};
    fake_->Clear();
  }
  // Lets go of pulls that a test left hanging, so that none stays blocked into the next test.
  void TearDown() override { Release(); }

  // Ends every pull held so far.
  static void Release() {
    std::lock_guard lock(hold_mu_);
    // A counter rather than a flag: a held pull waits for a value other than the one it saw on
    // arrival. A release therefore ends the pulls already waiting, and later ones wait for the
    // next release without any reset.
    ++releases_;
    hold_cv_.notify_all();
  }

  // Plays the service for one request, matching method and exact path in turn; what matches
  // nothing ends in the 404 at the bottom. mu_ stays locked throughout, except while a pull is
  // held.
  static Reply Answer(const Request& r) {
    std::unique_lock lock(mu_);
    const std::string base = "/v1/projects/p/";
    if (r.method == "GET" && (r.path == base + "topics" || r.path == base + "subscriptions")) {
      // With fail_page 1 the first request compares 0 >= 1 and is served, the second compares 1 >=
      // 1 and fails, and so do all after it.
      if (state_.fail_page >= 0 && state_.pages++ >= state_.fail_page)
        return GoogleError(500, "INTERNAL", "boom");
      bool topics = r.path == base + "topics";
      // The page token is simply the index of the next item, written in decimal.
      int start = r.Param("pageToken").empty() ? 0 : std::stoi(r.Param("pageToken"));
      int size = r.Param("pageSize").empty() ? 100 : std::stoi(r.Param("pageSize"));
      // The page ends at whichever comes first: the end of the items, the size asked for, or the
      // serving limit. With 730 items, start 700, size 500 and serve 70 that is min(730, 1200,
      // 770) = 730.
      int end = std::min({state_.items, start + size, start + state_.serve});
      Value items = Value::array();
      for (int i = start; i < end; ++i) {
        if (topics) {
          items.push_back({{"name", Padded("projects/p/topics/t-", i)}});
        } else {
          // Carries a duration, an enum and an empty push config in their REST form, so that tests
          // can see how the list tool converts them.
          items.push_back({{"name", Padded("projects/p/subscriptions/s-", i)},
                           {"topic", "projects/p/topics/t-0000"},
                           {"pushConfig", Value::object()},
                           {"ackDeadlineSeconds", 10},
                           {"messageRetentionDuration", "604800s"},
                           {"state", "ACTIVE"}});
        }
      }
      Value page = {{topics ? "topics" : "subscriptions", items}};
      // A token is given only if items remain, so the last page, or an empty list, has none.
      if (end < state_.items) page["nextPageToken"] = std::to_string(end);
      return JsonReply(page);
    }
    if (r.method == "GET" && r.path == base + "topics/t1")
      return JsonReply({{"name", "projects/p/topics/t1"},
                        {"labels", {{"a", "b"}}},
                        {"messageRetentionDuration", "600s"},
                        {"state", "ACTIVE"}});
    if (r.method == "GET" && r.path == base + "subscriptions/s1")
      return JsonReply({{"name", "projects/p/subscriptions/s1"},
                        {"topic", "projects/p/topics/t1"},
                        {"pushConfig", Value::object()},
                        {"ackDeadlineSeconds", 10},
                        {"messageRetentionDuration", "604800s"},
                        {"state", "ACTIVE"}});
    if (r.method == "PUT" && r.path == base + "topics/new") {
      if (!BodyIs(r, "google.pubsub.v1.Topic"))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      // Echoes the body that was sent, so the tool's result also reveals which fields it put
      // there. The name is added because it travels in the path.
      Value t = Value::parse(r.body);
      t["name"] = "projects/p/topics/new";
      return JsonReply(t);
    }
    if (r.method == "PUT" && r.path == base + "subscriptions/new") {
      if (!BodyIs(r, "google.pubsub.v1.Subscription"))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      Value s = Value::parse(r.body);
      s["name"] = "projects/p/subscriptions/new";
      // The client does not send a retention; the fake fills it in as the service does with its
      // default.
      s["messageRetentionDuration"] = "604800s";
      return JsonReply(s);
    }
    // Only t1 and s1 can be deleted; any other name falls through to the 404.
    if (r.method == "DELETE" &&
        (r.path == base + "topics/t1" || r.path == base + "subscriptions/s1"))
      return JsonReply(Value::object());
    if (r.method == "POST" && r.path == base + "topics/t1:publish") {
      if (!BodyIs(r, "google.pubsub.v1.PublishRequest"))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      return JsonReply({{"messageIds", {"42"}}});
    }
    if (r.method == "POST" && r.path == base + "subscriptions/s1:pull") {
      if (!BodyIs(r, "google.pubsub.v1.PullRequest"))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      if (state_.hold) {
        // mu_ must be free before the wait. Otherwise a held pull would block all other requests,
        // and also the next SetUp, for as long as it lasts.
        lock.unlock();
        std::unique_lock hold(hold_mu_);
        // Read under hold_mu_, so a release cannot slip in between this line and the wait
        // unnoticed.
        const int held_at = releases_;
        // A pull nobody released is a caller that never stopped waiting.
        if (!hold_cv_.wait_for(hold, std::chrono::seconds(10),
                               [held_at] { return releases_ != held_at; }))
          return GoogleError(400, "FAILED_PRECONDITION", "pull held past its release");
        // A released pull answers with no receivedMessages member at all, unlike the empty array
        // an ordinary pull gives by default.
        return JsonReply(Value::object());
      }
      return JsonReply({{"receivedMessages", state_.pulled}});
    }
    if (r.method == "POST" && r.path == base + "subscriptions/s1:acknowledge") {
      if (!BodyIs(r, "google.pubsub.v1.AcknowledgeRequest"))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      if (state_.fail_ack) return GoogleError(400, "INVALID_ARGUMENT", "ack ids expired");
      return JsonReply(Value::object());
    }
    // The wording follows the path, so publishing to "topics/nope:publish" is reported as a
    // missing topic and a pull from an unknown subscription as a missing subscription.
    return GoogleError(404, "NOT_FOUND",
                       r.path.find("/topics/") != std::string::npos
                           ? "Topic not found"
                           : "Subscription does not exist");
  }

  static Value BodyOf(const Request& r) { return Value::parse(r.body); }

  // Kept apart from mu_, so that held pulls can wait while other requests are answered. Static
  // because Answer and Release are.
  static std::mutex hold_mu_;
  static std::condition_variable hold_cv_;
  static int releases_;  // guarded by hold_mu_
};
std::mutex PubSubTest::hold_mu_;
std::condition_variable PubSubTest::hold_cv_;
// Not reset between tests: only a change in the value matters, never the value itself.
int PubSubTest::releases_ = 0;

// Builds one received message in the REST form, with its data in base64. The members of extra are
// merged last, so they add to the message or replace what is there.
Value Received(const std::string& ack, const std::string& id, const std::string& data,
               Value extra = Value::object()) {
  Value m = {{"data", base::Base64Encode(data)}, {"messageId", id}};
  m.update(extra);
  return {{"ackId", ack}, {"message", m}};
}

TEST_F(PubSubTest, ToolsFlagsSchemasAndStartWithoutCredentials) {
  // Never started successfully in this test: the manifest and the tool list have to work without a
  // connection.
  auto p = New(nullptr);
  std::vector<std::string> names;
  for (const auto& t : p->Manifest().Meta.CLIConfig.Tools) names.push_back(t.Name);
  EXPECT_THAT(names, ElementsAre("list_topics", "get_topic", "create_topic", "delete_topic",
                                 "publish", "list_subscriptions", "get_subscription",
                                 "create_subscription", "delete_subscription", "pull_messages"));
  EXPECT_EQ(p->Manifest().Description,
            "Manage Google Cloud Pub/Sub topics and subscriptions; publish and pull messages");
  EXPECT_EQ(p->Manifest().URL, "http://127.0.0.1:0/embedded/gcloud-pubsub");
  ASSERT_OK_AND_ASSIGN(auto listed, p->ListTools(base::Context::Background()));
  // The tools that change something, pull_messages among them because it acknowledges by default.
  // These must have annotations and the other tools must have none.
  const std::set<std::string> destructive = {
      "create_topic",        "delete_topic",        "publish",
      "create_subscription", "delete_subscription", "pull_messages"};
  for (const auto& t : listed) {
    EXPECT_EQ(t.annotations.has_value(), destructive.contains(t.name)) << t.name;
    if (t.annotations) {
      // value_or(true) makes a missing hint fail as well: the tool has to say outright that it is
      // not read-only.
      EXPECT_FALSE(t.annotations->read_only_hint.value_or(true)) << t.name;
    }
    EXPECT_THAT(t.description,
                ::testing::StartsWith("[ALWAYS use these tools for Google Cloud Pub/Sub."));
  }
  // Index 7 is create_subscription and index 4, used below, is publish, by the order checked at
  // the top of the test.
  Value create_sub = listed.at(7).input_schema;
  EXPECT_EQ(create_sub["required"], Value({"project_id", "subscription", "topic"}));
  EXPECT_EQ(create_sub["properties"]["labels"]["additionalProperties"],
            Value({{"type", "string"}}));
  EXPECT_EQ(listed.at(4).input_schema["required"], Value({"project_id", "topic", "data"}));
  EXPECT_EQ(Call(*p, "get_topic", {{"project_id", "p"}, {"topic", "t1"}}, true),
            "gcloud-pubsub is not started");
  // With no credentials to find, Start has to return an error and leave the provider in the
  // "error" state.
  fx_.DropCredentials();
  auto st = p->Start(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(p->Status().State, "error");
  EXPECT_THAT(st.error().Message(),
              HasSubstr("service-account key path (resolve Google application default"));
}

TEST_F(PubSubTest, ListPageSizesCapsAndTokens) {
  auto p = Started();
  struct Case {
    // Null leaves the argument out of the call.
    Value page_size;
    int items;
    std::string first_line;  // the first request's query
    int count;
    std::string token;
  };
  // Sizes from 1 to 500 are used, with fractions cut off, so 7.9 asks for 7. Missing, negative,
  // non-numeric and larger values all ask for 500. As a first page starts at index 0, its token
  // equals its count, unless everything fitted: 15 items at size 20 leave an empty token.
  const Case cases[] = {
      {nullptr, 600, "pageSize=500", 500, "500"},
      {20, 600, "pageSize=20", 20, "20"},
      {-5, 600, "pageSize=500", 500, "500"},
      {7.9, 600, "pageSize=7", 7, "7"},
      {5000, 600, "pageSize=500", 500, "500"},
      {"10", 600, "pageSize=500", 500, "500"},
      {1e300, 600, "pageSize=500", 500, "500"},
      {499, 600, "pageSize=499", 499, "499"},
      // The page past the cap is never cut: the token continues right
      // after the last subscription returned.
      {700, 730, "pageSize=500", 500, "500"},
      {20, 15, "pageSize=20", 15, ""},
      {nullptr, 0, "pageSize=500", 0, ""},
  };
  for (const Case& c : cases) {
    for (const std::string tool : {"list_topics", "list_subscriptions"}) {
      Set({.items = c.items});
      // Without this, Requests().at(0) below would still be the first request of an earlier case.
      fake_->Clear();
      Value args = {{"project_id", "p"}};
      if (!c.page_size.is_null()) args["page_size"] = c.page_size;
      Value got = Call(*p, tool, args);
      std::string key = tool == "list_topics" ? "topics" : "subscriptions";
      EXPECT_EQ(got["count"], c.count) << tool << " " << c.page_size;
      EXPECT_EQ(got[key].size(), size_t(c.count));
      EXPECT_EQ(got["next_page_token"], c.token) << tool << " " << c.page_size;
      EXPECT_EQ(fake_->Requests().at(0).query, c.first_line) << tool << " " << c.page_size;
    }
  }
  // Three keys in order, an empty array rather than null.
  Set({.items = 0});
  Call(*p, "list_topics", {{"project_id", "p"}});
  // Compared as raw text, because a parsed value would not show indentation or key order.
  EXPECT_EQ(last_, "{\n  \"count\": 0,\n  \"next_page_token\": \"\",\n  \"topics\": []\n}");

  // Following the tokens gives every topic once, and a page_token that is
  // not a text starts at the beginning.
  Set({.items = 730, .serve = 70});
  std::set<std::string> seen;
  std::string token;
  int calls = 0;
  // The fake serves at most 70 items per request, so 730 topics take at least 11 requests. The
  // loop allows five calls, so a call has to gather several service pages itself.
  do {
    Value args = {{"project_id", "p"}, {"page_size", 700}};
    args["page_token"] = token.empty() ? Value(7) : Value(token);
    Value got = Call(*p, "list_topics", args);
    // insert() reports false for a name already present, which catches a topic returned twice.
    for (const Value& t : got["topics"]) EXPECT_TRUE(seen.insert(t["name"]).second) << t["name"];
    token = got["next_page_token"];
  } while (!token.empty() && ++calls < 5);
  // Together with the duplicate check above, this shows that no topic was skipped where one page
  // meets the next.
  EXPECT_EQ(seen.size(), 730u);
}

TEST_F(PubSubTest, FailingSecondPageDropsTheFirst) {
  auto p = Started();
  // 300 items at 100 a page do not fit in one request, so the tool goes on to a second page, which
  // is the one that fails.
  Set({.items = 300, .serve = 100, .fail_page = 1});
  // The 100 subscriptions already fetched are not returned as a partial list; the whole call is an
  // error.
  EXPECT_EQ(Call(*p, "list_subscriptions", {{"project_id", "p"}}, true),
            "failed to list subscriptions: HTTP 500 INTERNAL: boom");
  EXPECT_EQ(fake_->Lines().front(), "GET /v1/projects/p/subscriptions?pageSize=500");
}

TEST_F(PubSubTest, GetIsCanonicalListItemsArePlain) {
  auto p = Started();
  Value sub = Call(*p, "get_subscription", {{"project_id", "p"}, {"subscription", "s1"}});
  EXPECT_EQ(sub["message_retention_duration"], "604800s");
  EXPECT_EQ(sub["state"], "ACTIVE");
  EXPECT_EQ(sub["ack_deadline_seconds"], 10);
  // Checks the raw text for the line break and the two-space indent, which parsing would lose.
  EXPECT_THAT(last_, HasSubstr("\n  \"name\": \"projects/p/subscriptions/s1\""));
  Value topic = Call(*p, "get_topic", {{"project_id", "p"}, {"topic", "t1"}});
  // Equality over the whole object shows that member names change from camelCase to snake_case and
  // that nothing else is added.
  EXPECT_EQ(topic, Value({{"name", "projects/p/topics/t1"},
                          {"labels", {{"a", "b"}}},
                          {"message_retention_duration", "600s"},
                          {"state", "ACTIVE"}}));

  Set({.items = 1});
  Value item = Call(*p, "list_subscriptions", {{"project_id", "p"}})["subscriptions"][0];
  // The list tool shapes the same data differently from get: a duration becomes an object with
  // seconds, and an enum becomes its number, here ACTIVE as 1.
  EXPECT_EQ(item["message_retention_duration"], Value({{"seconds", 604800}}));
  EXPECT_EQ(item["state"], 1);
  // The service sent an empty push config, yet these two members still appear, as nulls.
  EXPECT_EQ(item["push_config"], Value({{"AuthenticationMethod", nullptr}, {"Wrapper", nullptr}}));
}

TEST_F(PubSubTest, RefusalsAndServiceErrors) {
  auto p = Started();
  struct Case {
    std::string tool;
    Value args;
    std::string want;
  };
  // Arguments are checked in a fixed order with the project first, so an empty project_id is
  // reported even when the topic is wrong too. A missing argument "is required", while one that is
  // present but null, empty or not text "must be a non-empty string". Slashes inside a name are
  // refused as an invalid resource name.
  const Case cases[] = {
      {"list_topics", {{"topic", "t"}}, "project_id parameter is required"},
      {"publish", {{"project_id", ""}, {"topic", 5}}, "project_id must be a non-empty string"},
      {"publish", {{"project_id", "p"}, {"topic", 5}}, "topic must be a non-empty string"},
      {"publish",
       {{"project_id", "p"}, {"topic", "t1"}, {"data", ""}},
       "data must be a non-empty string"},
      {"publish", {{"project_id", "p"}, {"topic", "t1"}}, "data parameter is required"},
      {"create_subscription",
       {{"project_id", "p"}, {"topic", "t1"}},
       "subscription parameter is required"},
      {"create_subscription",
       {{"project_id", "p"}, {"subscription", "s"}},
       "topic parameter is required"},
      {"pull_messages",
       {{"project_id", "p"}, {"subscription", nullptr}},
       "subscription must be a non-empty string"},
      // A full name doubles up and fits no resource path: refused unsent.
      {"get_topic",
       {{"project_id", "p"}, {"topic", "projects/p/topics/t1"}},
       "failed to get topic: invalid resource name \"projects/p/topics/projects/p/topics/t1\""},
      {"delete_subscription",
       {{"project_id", "p"}, {"subscription", "a/b"}},
       "failed to delete subscription: invalid resource name \"projects/p/subscriptions/a/b\""},
      {"list_topics",
       {{"project_id", "p/x"}},
       "failed to list topics: invalid resource name \"projects/p/x\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Call(*p, c.tool, c.args, true), c.want) << c.tool << " " << c.args;
  // None of the refusals above reached the service.
  EXPECT_TRUE(fake_->Requests().empty());

  // From here on the arguments are valid and the service itself refuses. The tool prefixes its own
  // action to the HTTP code, the status and the message.
  EXPECT_EQ(Call(*p, "get_topic", {{"project_id", "p"}, {"topic", "nope"}}, true),
            "failed to get topic: HTTP 404 NOT_FOUND: Topic not found");
  EXPECT_EQ(Call(*p, "delete_topic", {{"project_id", "p"}, {"topic", "nope"}}, true),
            "failed to delete topic: HTTP 404 NOT_FOUND: Topic not found");
  EXPECT_EQ(Call(*p, "publish", {{"project_id", "p"}, {"topic", "nope"}, {"data", "x"}}, true),
            "failed to publish: HTTP 404 NOT_FOUND: Topic not found");
  EXPECT_EQ(Call(*p, "get_subscription", {{"project_id", "p"}, {"subscription", "nope"}}, true),
            "failed to get subscription: HTTP 404 NOT_FOUND: Subscription does not exist");
  EXPECT_EQ(Call(*p, "pull_messages", {{"project_id", "p"}, {"subscription", "nope"}}, true),
            "failed to pull messages: HTTP 404 NOT_FOUND: Subscription does not exist");
}

TEST_F(PubSubTest, CreatesSendOnlyTheirFields) {
  auto p = Started();
  Value topic =
      Call(*p, "create_topic",
           {{"project_id", "p"}, {"topic", "new"}, {"labels", {{"team", "core"}, {"n", 2}}}});
  EXPECT_EQ(topic, Value({{"name", "projects/p/topics/new"}, {"labels", {{"team", "core"}}}}));
  // The body holds the labels and nothing else: the name is in the path, and the numeric label n
  // is dropped.
  EXPECT_EQ(BodyOf(fake_->Requests().back()), Value({{"labels", {{"team", "core"}}}}));
  Call(*p, "create_topic", {{"project_id", "p"}, {"topic", "new"}, {"labels", "team=core"}});
  // Labels that are not an object are ignored as a whole, which leaves an empty body.
  EXPECT_EQ(BodyOf(fake_->Requests().back()), Value::object());

  struct Case {
    Value deadline;
    Value sent;  // null: left out, the service's default
  };
  // Fractions are cut off, so 30.7 sends 30, and 1000 is lowered to 600. Negative values, text and
  // numbers as extreme as 1e300 or 2^64 - 1 are left out instead of being lowered to 600.
  const Case cases[] = {
      {nullptr, nullptr},
      {-1, nullptr},
      {1000, 600},
      {5, 5},
      {600, 600},
      {30.7, 30},
      {"30", nullptr},
      {1e300, nullptr},
      {Value(uint64_t(18446744073709551615u)), nullptr},
      {-1e300, nullptr},
  };
  for (const Case& c : cases) {
    Value args = {{"project_id", "p"},
                  {"subscription", "new"},
                  {"topic", "t1"},
                  {"labels", {{"env", "dev"}}}};
    if (!c.deadline.is_null()) args["ack_deadline_seconds"] = c.deadline;
    Value got = Call(*p, "create_subscription", args);
    EXPECT_EQ(got["message_retention_duration"], "604800s");
    // The topic goes out as a full resource name although the caller gave the short one.
    Value want = {{"topic", "projects/p/topics/t1"}, {"labels", {{"env", "dev"}}}};
    if (!c.sent.is_null()) want["ackDeadlineSeconds"] = c.sent;
    // Exact equality also proves that a deadline left out is really absent from the body, not sent
    // as null or 0.
    EXPECT_EQ(BodyOf(fake_->Requests().back()), want) << c.deadline;
  }
  EXPECT_EQ(fake_->Requests().back().Line(), "PUT /v1/projects/p/subscriptions/new");

  // The answer repeats the short name the caller passed, not the full resource name.
  EXPECT_EQ(Call(*p, "delete_topic", {{"project_id", "p"}, {"topic", "t1"}}),
            Value({{"deleted", "t1"}, {"success", true}}));
  EXPECT_EQ(Call(*p, "delete_subscription", {{"project_id", "p"}, {"subscription", "s1"}}),
            Value({{"deleted", "s1"}, {"success", true}}));
  EXPECT_EQ(fake_->Lines().back(), "DELETE /v1/projects/p/subscriptions/s1");
}

TEST_F(PubSubTest, PublishSendsTheBytesAndAttributes) {
  auto p = Started();
  // The attribute n is a number and must not reach the service; only text values do.
  Value got = Call(*p, "publish",
                   {{"project_id", "p"},
                    {"topic", "t1"},
                    {"data", "héllo ✓"},
                    {"attributes", {{"k", "v"}, {"n", 1}, {"b", "x"}}}});
  EXPECT_EQ(last_, "{\n  \"message_ids\": [\n    \"42\"\n  ]\n}");
  EXPECT_EQ(got["message_ids"], Value({"42"}));
  Request r = fake_->Requests().back();
  EXPECT_EQ(r.Line(), "POST /v1/projects/p/topics/t1:publish");
  // The data is the base64 of the UTF-8 bytes. The extra braces make messages an array holding one
  // object.
  EXPECT_EQ(BodyOf(r), Value({{"messages",
                               {{{"data", base::Base64Encode("héllo ✓")},
                                 {"attributes", {{"b", "x"}, {"k", "v"}}}}}}}));
  // {"k", "v"} is a JSON array here, not an object, so the attributes are ignored and the member
  // is missing from the body. "eA==" is the base64 of "x".
  Call(*p, "publish",
       {{"project_id", "p"}, {"topic", "t1"}, {"data", "x"}, {"attributes", {"k", "v"}}});
  EXPECT_EQ(BodyOf(fake_->Requests().back()), Value({{"messages", {{{"data", "eA=="}}}}}));
}

TEST_F(PubSubTest, PullAcknowledgesAndShowsMessages) {
  auto p = Started();
  // Four messages for four cases: a time in whole seconds with attributes, invalid UTF-8 with a
  // time in nanoseconds, a fraction with trailing zeros, and neither time nor attributes.
  Set({.pulled = {
           Received(
               "a1", "1", "héllo",
               {{"publishTime", "2026-01-02T03:04:05Z"}, {"attributes", {{"z", "1"}, {"a", "2"}}}}),
           Received("a2", "2",
                    "bad\xff"
                    "byte",
                    {{"publishTime", "2026-01-02T03:04:05.123456789Z"}}),
           Received("a3", "3", "x", {{"publishTime", "2026-01-02T03:04:05.100Z"}}),
           Received("a4", "4", "y"),
       }});
  // "false" is text, not a boolean, so it does not turn acknowledging off.
  Value got = Call(*p, "pull_messages",
                   {{"project_id", "p"}, {"subscription", "s1"}, {"auto_ack", "false"}});
  EXPECT_EQ(got["auto_acked"], true);
  EXPECT_EQ(got["count"], 4);
  EXPECT_EQ(got["messages"][0], Value({{"message_id", "1"},
                                       {"publish_time", "2026-01-02T03:04:05Z"},
                                       {"data", "héllo"},
                                       {"attributes", {{"a", "2"}, {"z", "1"}}}}));
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD. The literal is
  // split because a hex escape takes in all hex digits that follow, and the b of "byte" is one.
  EXPECT_EQ(got["messages"][1]["data"],
            "bad\xEF\xBF\xBD"
            "byte");
  // At most three digits of the fraction are shown, and trailing zeros go: .123456789 gives .123
  // and .100 gives .1.
  EXPECT_EQ(got["messages"][1]["publish_time"], "2026-01-02T03:04:05.123Z");
  EXPECT_EQ(got["messages"][2]["publish_time"], "2026-01-02T03:04:05.1Z");
  // What the service did not send is left out, not shown as null or empty.
  EXPECT_EQ(got["messages"][3], Value({{"message_id", "4"}, {"data", "y"}}));
  // The keys of a message in their own order, not sorted.
  EXPECT_THAT(
      last_, HasSubstr("\"message_id\": \"1\",\n      \"publish_time\": \"2026-01-02T03:04:05Z\",\n"
                       "      \"data\": \"héllo\",\n      \"attributes\""));
  auto reqs = fake_->Requests();
  // Must be fatal, since reqs[1] below would otherwise read past the end.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(BodyOf(reqs[0]), Value({{"maxMessages", 10}}));
  EXPECT_EQ(reqs[1].Line(), "POST /v1/projects/p/subscriptions/s1:acknowledge");
  // A single acknowledge request covers all messages of the pull.
  EXPECT_EQ(BodyOf(reqs[1]), Value({{"ackIds", {"a1", "a2", "a3", "a4"}}}));

  // Not acknowledged: each message keeps its ack id, nothing is sent back.
  fake_->Clear();
  // The fake does not forget messages once they are acknowledged, so the same four come back here.
  got =
      Call(*p, "pull_messages", {{"project_id", "p"}, {"subscription", "s1"}, {"auto_ack", false}});
  EXPECT_EQ(got["auto_acked"], false);
  EXPECT_EQ(got["messages"][3], Value({{"ack_id", "a4"}, {"message_id", "4"}, {"data", "y"}}));
  EXPECT_EQ(fake_->Requests().size(), 1u);

  Set({.pulled = {Received("a1", "1", "x")}, .fail_ack = true});
  // A failed acknowledge turns the whole call into an error, although the message itself was
  // received.
  EXPECT_EQ(Call(*p, "pull_messages", {{"project_id", "p"}, {"subscription", "s1"}}, true),
            "messages pulled but ack failed: HTTP 400 INVALID_ARGUMENT: ack ids expired");

  // Nothing pulled: nothing to acknowledge.
  Set({});
  fake_->Clear();
  EXPECT_EQ(Call(*p, "pull_messages", {{"project_id", "p"}, {"subscription", "s1"}}),
            Value({{"auto_acked", true}, {"count", 0}, {"messages", Value::array()}}));
  // The pull itself is the one request; no acknowledge with an empty id list follows.
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(PubSubTest, PullAsksForTheEffectiveMaximum) {
  auto p = Started();
  // Values from 1 to 100 are used, with fractions cut off, and 250 is lowered to 100. Missing,
  // zero, negative and non-numeric values fall back to 10, and so does 1e300, which is not treated
  // as merely too large.
  const std::pair<Value, int> cases[] = {{nullptr, 10}, {0, 10},    {-3, 10},
                                         {250, 100},    {7.9, 7},   {"5", 10},
                                         {1e300, 10},   {100, 100}, {1, 1}};
  for (const auto& [max, want] : cases) {
    fake_->Clear();
    Value args = {{"project_id", "p"}, {"subscription", "s1"}};
    if (!max.is_null()) args["max_messages"] = max;
    Call(*p, "pull_messages", args);
    EXPECT_EQ(BodyOf(fake_->Requests().at(0)), Value({{"maxMessages", want}})) << max;
    // The preview has to name the number that is really requested, or the user would confirm
    // something other than what happens.
    EXPECT_EQ(
        p->AsConfirmationInfo()->PreviewTool(base::Context::Background(), "pull_messages", args),
        "Will pull up to " + std::to_string(want) + " messages from s1");
  }
}

TEST_F(PubSubTest, PullBoundEndsAnEmptyWaitButTheCallerEndsItWithAnError) {
  auto p = Started();
  // Pulls now get no answer from the fake until TearDown releases them or ten seconds pass, so the
  // client has to end the wait.
  Set({.hold = true});
  {
    // Replaces the wait bound inside this block only. When it ends, the tool reports an empty pull
    // as a success.
    base::ScopedOverride bound(PullWaitSeam(), [] { return std::chrono::milliseconds(50); });
    EXPECT_EQ(Call(*p, "pull_messages",
                   {{"project_id", "p"}, {"subscription", "s1"}, {"auto_ack", false}}),
              Value({{"auto_acked", false}, {"count", 0}, {"messages", Value::array()}}));
  }
  // The caller's own deadline, under the bound, is a failure.
  base::ScopedContext call(
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50)));
  // The default bound of 20 seconds applies again, so the caller's 50 milliseconds run out first,
  // and that has to be an error.
  Value got =
      Call(*p, "pull_messages", {{"project_id", "p"}, {"subscription", "s1"}}, true, call.ctx());
  // Only the tool's own prefix is compared, leaving the wording of the timeout open.
  EXPECT_THAT(got.get<std::string>(), ::testing::StartsWith("failed to pull messages: "));
  EXPECT_TRUE(call.ctx().Done());
  // The override is gone after its block. The first call fetches the function, the second runs it.
  EXPECT_EQ(PullWaitSeam().Get()(), std::chrono::seconds(20));
}

TEST_F(PubSubTest, Previews) {
  // Not started: a preview is made from the arguments alone and needs no service.
  auto p = New(nullptr);
  struct Case {
    std::string tool;
    Value args;
    std::string want;
  };
  // Missing or non-text arguments show as empty instead of failing, so topic 4 leaves nothing
  // after "topic ". Publish counts bytes, not characters: "héllo" is 6, as é takes two, and data
  // that is not text counts 0. Arguments that are not an object at all still give the default of
  // 10 messages.
  const Case cases[] = {
      {"list_topics", {{"project_id", "p"}}, "Will list Pub/Sub topics in project p"},
      {"get_topic", {{"topic", 4}}, "Will get Pub/Sub topic "},
      {"create_topic", {{"topic", "t"}, {"project_id", "p"}}, "Will create topic t in p"},
      {"delete_topic", Value::object(), "Will delete topic "},
      {"publish", {{"data", "héllo"}, {"topic", "t"}}, "Will publish 6 bytes to t"},
      {"publish", {{"data", 12}}, "Will publish 0 bytes to "},
      {"list_subscriptions", {{"project_id", "p"}}, "Will list Pub/Sub subscriptions in project p"},
      {"get_subscription", {{"subscription", "s"}}, "Will get subscription s"},
      {"create_subscription",
       {{"subscription", "s"}, {"topic", "t"}},
       "Will create subscription s on topic t"},
      {"delete_subscription", {{"subscription", "s"}}, "Will delete subscription s"},
      {"pull_messages", Value::array(), "Will pull up to 10 messages from "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p->AsConfirmationInfo()->PreviewTool(base::Context::Background(), c.tool, c.args),
              c.want)
        << c.tool;
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_pubsub

// The Pub/Sub tools against the SDK's Pub/Sub emulator, with
// @google-cloud/pubsub publishing and subscribing on the other side.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_pubsub/pubsub.h"
#include "lib/base/base64.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "test/gcp/cc/pubsub_emulator.h"

namespace kestrova::embedded::gcloud_pubsub {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;
using ::testing::MatchesRegex;

// One emulator serves the whole suite, while the environment, the provider and the project name
// are made anew for each test. Members are destroyed in reverse order of declaration, so this
// fixture lets go of the provider before the environment it was started in.
class PubSubPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = new test::gcp::PubSubEmulator(); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an emulator
    // that is not up.
    ASSERT_TRUE(emu_->Ready()) << "the Pub/Sub emulator did not start";
    // The environment has to be in place before the provider is created and started below.
    env_ = std::make_unique<test::gcp::PubSubEmulatorEnvironment>(*emu_);
    ASSERT_TRUE(env_->Ready());
    p_ = New(nullptr);
    ASSERT_OK(p_->Start(base::Context::Background()));
    // Each test its own project: the emulator keeps everything it was given.
    project_ =
        std::string("proj-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Runs one tool in this test's project and returns its answer: parsed JSON on success, the raw
  // text as a JSON string when an error is wanted, and null when there is no content. Text that
  // does not parse gives a discarded value instead of an exception. A wrong error flag fails the
  // test but does not stop it.
  Value Call(const std::string& tool, Value args, bool want_error = false) {
    args["project_id"] = project_;
    auto r = p_->CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    if (!r || r->content.empty()) return nullptr;
    last_ = r->content.at(0).text;
    EXPECT_EQ(r->is_error, want_error) << last_.substr(0, 300);
    return want_error ? Value(last_) : Value::parse(last_, nullptr, false);
  }
  // The topic comes first because the subscription names it. Both must exist before anything is
  // published, as a subscription receives no message published before it was created. A deadline
  // of 0 leaves the argument out.
  void TopicAndSubscription(const std::string& topic, const std::string& sub, int deadline = 0) {
    Call("create_topic", {{"topic", topic}});
    Value args = {{"subscription", sub}, {"topic", topic}};
    if (deadline > 0) args["ack_deadline_seconds"] = deadline;
    Call("create_subscription", args);
  }

  static inline test::gcp::PubSubEmulator* emu_ = nullptr;
  std::unique_ptr<test::gcp::PubSubEmulatorEnvironment> env_;
  std::shared_ptr<EmbeddedProvider> p_;
  std::string project_;
  // Raw text of the latest answer, kept for failure messages and for checks that parsing would
  // hide, such as escaping.
  std::string last_;
};

const std::string kText = "héllo wörld ✓ 🎉 \"quoted\" <tag> & more";

TEST_F(PubSubPeerTest, NodePublishesAndPullShowsItByteForByte) {
  TopicAndSubscription("orders", "orders-sub");
  // The payload travels to the Node side as base64, so the command line cannot alter its bytes.
  Value sent = emu_->Node({"publish", project_, "orders",
                           Value({{"data_base64", base::Base64Encode(kText)},
                                  {"attributes", {{"kind", "näme"}, {"a", "1"}}}})
                               .dump()});
  ASSERT_TRUE(sent.is_object()) << "node publish failed";
  Value got = Call("pull_messages", {{"subscription", "orders-sub"}});
  ASSERT_EQ(got["count"], 1) << last_;
  // No auto_ack was passed, so this is the default: the message is acknowledged and carries no
  // ack_id.
  EXPECT_EQ(got["auto_acked"], true);
  Value m = got["messages"][0];
  EXPECT_EQ(m["data"], kText);
  EXPECT_EQ(m["message_id"], sent["id"]);
  EXPECT_EQ(m["attributes"], Value({{"a", "1"}, {"kind", "näme"}}));
  EXPECT_FALSE(m.contains("ack_id"));
  // The fraction is optional and may not end in zero: "05Z" and "05.12Z" match, "05.120Z" does
  // not.
  EXPECT_THAT(
      m["publish_time"].get<std::string>(),
      MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{0,2}[1-9])?Z"));
  // The bytes on the wire were the UTF-8 text itself.
  EXPECT_NE(
      last_.find("\"data\": \"héllo wörld ✓ 🎉 \\\"quoted\\\" \\u003ctag\\u003e \\u0026 more\""),
      std::string::npos)
      << last_;
}

TEST_F(PubSubPeerTest, OurMessageReachesANodeSubscriberUnchanged) {
  TopicAndSubscription("events", "events-sub");
  // A second subscription on the same topic gets its own copy, so the Node receive cannot use up
  // the message that our pull reads later.
  Call("create_subscription", {{"subscription", "events-mine"}, {"topic", "events"}});
  Value published = Call(
      "publish", {{"topic", "events"}, {"data", kText}, {"attributes", {{"k", "v"}, {"ü", "ö"}}}});
  ASSERT_EQ(published["message_ids"].size(), 1u);
  Value got = emu_->Node({"receive", project_, "events-sub", "1"});
  ASSERT_TRUE(got.is_array()) << "node receive failed";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], published["message_ids"][0]);
  EXPECT_EQ(got[0]["data_base64"], base::Base64Encode(kText));
  EXPECT_EQ(got[0]["attributes"], Value({{"k", "v"}, {"ü", "ö"}}));
  // The same message through our pull shows the time the Node client
  // shows, to the millisecond, without trailing zeros.
  Value mine = Call("pull_messages", {{"subscription", "events-mine"}});
  ASSERT_EQ(mine["count"], 1) << last_;
  std::string node_time = got[0]["publish_time"];  // always ".mmmZ"
  // Drops the Z, then trailing zeros, then a bare dot: "10.120Z" becomes "10.12" and "10.000Z"
  // becomes "10". The dot stops the loop, so the zero of the seconds survives.
  node_time.pop_back();
  while (node_time.back() == '0') node_time.pop_back();
  if (node_time.back() == '.') node_time.pop_back();
  EXPECT_EQ(mine["messages"][0]["publish_time"], node_time + "Z");
  EXPECT_EQ(mine["messages"][0]["data"], kText);
}

TEST_F(PubSubPeerTest, UnacknowledgedMessageReturnsAfterItsDeadline) {
  // The bound has to outlast the one-second ack deadline, or the second pull could end empty
  // before the message returns.
  base::ScopedOverride bound(PullWaitSeam(), [] { return std::chrono::milliseconds(15000); });
  TopicAndSubscription("jobs", "jobs-sub", 1);
  Value id = Call("publish", {{"topic", "jobs"}, {"data", "work"}})["message_ids"][0];
  Value first = Call("pull_messages", {{"subscription", "jobs-sub"}, {"auto_ack", false}});
  ASSERT_EQ(first["count"], 1) << last_;
  EXPECT_EQ(first["auto_acked"], false);
  EXPECT_EQ(first["messages"][0]["message_id"], id);
  // The default of value() turns a missing ack_id into a failed check instead of an exception.
  EXPECT_FALSE(first["messages"][0].value("ack_id", "").empty());
  // Not acknowledged: it comes back once its second has passed.
  Value again = Call("pull_messages", {{"subscription", "jobs-sub"}});
  ASSERT_EQ(again["count"], 1) << last_;
  EXPECT_EQ(again["messages"][0]["message_id"], id);
  EXPECT_FALSE(again["messages"][0].contains("ack_id"));
}

TEST_F(PubSubPeerTest, EmptySubscriptionAnswersCountZeroWhenTheBoundEnds) {
  // Nothing is ever published here, so this short bound decides how long the pull waits. Its end
  // counts as an empty success, not an error.
  base::ScopedOverride bound(PullWaitSeam(), [] { return std::chrono::milliseconds(300); });
  TopicAndSubscription("quiet", "quiet-sub");
  EXPECT_EQ(Call("pull_messages", {{"subscription", "quiet-sub"}}),
            Value({{"auto_acked", true}, {"count", 0}, {"messages", Value::array()}}));
}

TEST_F(PubSubPeerTest, CanonicalGetsPlainListsAndErrors) {
  Value topic =
      Call("create_topic", {{"topic", "alpha"}, {"labels", {{"team", "core"}, {"n", 1}}}});
  EXPECT_EQ(topic["name"], "projects/" + project_ + "/topics/alpha");
  // The label n has a number as its value and is dropped; text labels are kept.
  EXPECT_EQ(topic["labels"], Value({{"team", "core"}}));
  Value sub =
      Call("create_subscription",
           {{"subscription", "alpha-sub"}, {"topic", "alpha"}, {"ack_deadline_seconds", 30}});
  // Seven days, 7 * 86400 seconds. Create and get write it as text, while the list below gives an
  // object with a seconds member.
  EXPECT_EQ(sub["message_retention_duration"], "604800s");
  EXPECT_EQ(sub["ack_deadline_seconds"], 30);
  EXPECT_EQ(Call("get_subscription", {{"subscription", "alpha-sub"}})["message_retention_duration"],
            "604800s");
  Value listed = Call("list_subscriptions", Value::object());
  ASSERT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["next_page_token"], "");
  EXPECT_EQ(listed["subscriptions"][0]["message_retention_duration"], Value({{"seconds", 604800}}));
  EXPECT_EQ(listed["subscriptions"][0]["topic"], "projects/" + project_ + "/topics/alpha");

  EXPECT_EQ(Call("get_topic", {{"topic", "missing"}}, true),
            "failed to get topic: HTTP 404 NOT_FOUND: Topic not found");
  // The tool puts the project and collection in front of whatever name it gets, so a full name
  // ends up doubled and is refused.
  EXPECT_EQ(Call("get_topic", {{"topic", "projects/" + project_ + "/topics/alpha"}}, true),
            "failed to get topic: invalid resource name \"projects/" + project_ +
                "/topics/projects/" + project_ + "/topics/alpha\"");
  EXPECT_EQ(Call("delete_subscription", {{"subscription", "alpha-sub"}}),
            Value({{"deleted", "alpha-sub"}, {"success", true}}));
  EXPECT_EQ(Call("delete_topic", {{"topic", "alpha"}}),
            Value({{"deleted", "alpha"}, {"success", true}}));
  // An exact empty list also shows that topics made by other tests stay in their own projects.
  EXPECT_EQ(Call("list_topics", Value::object()),
            Value({{"count", 0}, {"next_page_token", ""}, {"topics", Value::array()}}));
}

TEST_F(PubSubPeerTest, TokensFollowedGiveEachOfManyTopicsOnce) {
  constexpr int kTopics = 730;
  for (int i = 0; i < kTopics; ++i) {
    auto r = p_->CallTool(
        base::Context::Background(),
        {.name = "create_topic",
         .arguments = {{"project_id", project_}, {"topic", "topic-" + std::to_string(i)}}});
    ASSERT_TRUE(r.has_value() && !r->is_error) << i;
  }
  // A multiset keeps duplicates. Its size proves the total, and the size of the set built from it
  // proves that no name came twice.
  std::multiset<std::string> seen;
  std::string token;
  std::vector<int> counts;
  do {
    Value args = {{"page_size", 700}};
    if (!token.empty()) args["page_token"] = token;
    Value page = Call("list_topics", args);
    counts.push_back(page["count"]);
    for (const Value& t : page["topics"]) seen.insert(t["name"]);
    // An empty token marks the last page. The limit of five pages ends the loop if tokens never
    // run out.
    token = page["next_page_token"];
  } while (!token.empty() && counts.size() < 5);
  // The 700 asked for is capped at 500, which leaves 730 - 500 = 230 for the second page.
  EXPECT_EQ(counts, std::vector<int>({500, 230}));
  EXPECT_EQ(seen.size(), size_t(kTopics));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), size_t(kTopics));
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_pubsub

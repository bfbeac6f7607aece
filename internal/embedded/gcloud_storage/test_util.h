// The fixture of the provider's tests: a started provider whose every
// request goes to a fresh in-process Cloud Storage.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_TEST_UTIL_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_TEST_UTIL_H_

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_storage/storage.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/gcp/cc/fake_storage.h"

namespace kestrova::embedded::gcloud_storage {

// Gives a test a started provider, a bucket named "b" and a project from the environment, with
// helpers that call tools by name. Raw makes the call and expects exactly one content item. Ok and
// Err build on it: one expects success and parses the text as JSON, the other expects a refusal
// and returns its text. Preview goes round the call path and asks for the preview text.
class StorageTest : public ::testing::Test {
 protected:
  using Value = lib::json::Value;

  void SetUp() override {
    // The members below are already built when SetUp runs, so the fake and the environment
    // variable are in place before the provider is created and started.
    p_ = New(nullptr);
    ASSERT_OK(p_->Start(base::Context::Background()));
    gcs_.AddBucket("b");
  }

  mcp::CallToolResult Raw(const std::string& tool, const Value& args,
                          const base::Context& ctx = base::Context::Background()) {
    auto r = p_->CallTool(ctx, {.name = tool, .arguments = Json::parse(args.dump())});
    EXPECT_TRUE(r.has_value());
    // EXPECT_TRUE does not end the test, so a missing result is turned into an error here instead
    // of being dereferenced.
    if (!r) return mcp::ErrorResult("call failed");
    EXPECT_EQ(r->content.size(), 1u);
    return *r;
  }
  // The JSON of a successful call.
  Value Ok(const std::string& tool, const Value& args) {
    mcp::CallToolResult r = Raw(tool, args);
    EXPECT_FALSE(r.is_error) << tool << ": " << r.content.at(0).text;
    // With exceptions off, text that is not JSON gives a discarded value, which the next check
    // reports together with the text.
    Value v = Value::parse(r.content.at(0).text, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << r.content.at(0).text;
    return v;
  }
  // The text of a refused call.
  std::string Err(const std::string& tool, const Value& args) {
    mcp::CallToolResult r = Raw(tool, args);
    EXPECT_TRUE(r.is_error) << tool << ": " << r.content.at(0).text.substr(0, 400);
    return r.content.at(0).text;
  }

  std::string Preview(const std::string& tool, const Value& args) {
    auto base = std::dynamic_pointer_cast<BaseProvider>(p_);
    return base->PreviewTool(base::Context::Background(), tool, Json::parse(args.dump()));
  }

  // Declaration order matters: fx_ is built from gcs_, and destruction runs backwards, so p_
  // releases its provider before the environment and the fake go.
  test::gcp::FakeStorage gcs_;
  test::gcp::FakeStorageFixture fx_{gcs_};
  lib::testing::ScopedEnv env_{{{"GOOGLE_CLOUD_PROJECT", "p"}}};
  std::shared_ptr<EmbeddedProvider> p_;
};

}  // namespace kestrova::embedded::gcloud_storage

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_TEST_UTIL_H_

/*
 * Keeps one fake platform alive for a suite and wraps its admin calls for the tests.
 * SetUpTestSuite starts it, SetUp resets it before each test and notes the highest request number
 * in since_, and Requests later asks for the log from that mark. Replies are parsed without
 * exceptions, so a malformed one shows up as a value that isn't an object.
 */
#include "test/platform/cc/platform_suite.h"
#include "lib/json/json.h"

#include <algorithm>

namespace kestrova::test::platform {

namespace json = ::kestrova::lib::json;

using lib::base::Fail;

void PlatformSuite::SetUpTestSuite() {
  dir_ = new lib::testing::TempDir();
  auto pf = FakePlatform::Start(dir_->Path() / "platform");
  if (!pf) {
    // The message is kept instead of asserted here, so that SetUp can fail each test with the
    // cause.
    start_error_ = pf.error().Message();
    return;
  }
  platform_ = std::move(*pf);
  start_error_.clear();
}

void PlatformSuite::TearDownTestSuite() {
  // The fake stops before its folder is deleted. These statics are shared by all derived suites in
  // the program, so they are cleared for the next one to start afresh.
  platform_.reset();
  delete dir_;
  dir_ = nullptr;
}

void PlatformSuite::SetUp() {
  // A fatal failure returns from SetUp, so ResetPlatform never dereferences a null platform_.
  ASSERT_NE(platform_, nullptr) << "the fake platform did not start: " << start_error_;
  ResetPlatform();
}

void PlatformSuite::ResetPlatform() {
  auto reset = platform_->Reset();
  ASSERT_TRUE(reset.has_value()) << reset.error().Message();
  // Taken after the reset, so requests of earlier tests stay behind the mark.
  since_ = LastSeq();
}

int64_t PlatformSuite::LastSeq() {
  auto text = platform_->Admin("GET", "/requests?since=0");
  int64_t seq = 0;
  auto log = json::Value::parse(text.value_or("{}"), nullptr, false);
  if (!log.is_object()) return 0;
  for (const auto& r : log.value("requests", json::Value::array()))
    seq = std::max<int64_t>(seq, r.value("seq", 0));
  return seq;
}

lib::base::Result<std::string> PlatformSuite::Fault(std::string_view json) {
  ASSIGN_OR_RETURN(std::string text, platform_->Admin("POST", "/faults", json));
  auto f = json::Value::parse(text, nullptr, false);
  if (!f.is_object() || !f.contains("id") || !f["id"].is_string())
    return Fail("fault reply without an id: " + text);
  return f["id"].get<std::string>();
}

// Returns 0 for a known fault that hasn't matched yet, and -1 when the id is unknown or the list
// couldn't be read.
int PlatformSuite::FaultHits(std::string_view id) {
  auto faults =
      json::Value::parse(platform_->Admin("GET", "/faults").value_or("{}"), nullptr, false);
  if (!faults.is_object()) return -1;
  for (const auto& f : faults.value("faults", json::Value::array())) {
    if (f.value("id", "") == id) return f.value("hits", 0);
  }
  return -1;
}

lib::base::Status PlatformSuite::PatchState(std::string_view json) {
  ASSIGN_OR_RETURN(std::string ignored, platform_->Admin("PATCH", "/state", json));
  (void)ignored;
  return {};
}

// A failed call yields an empty object and malformed JSON a discarded value, so check the result
// before indexing.
json::Value PlatformSuite::State() {
  return json::Value::parse(platform_->Admin("GET", "/state").value_or("{}"), nullptr, false);
}

std::vector<json::Value> PlatformSuite::Requests(std::string_view path_suffix) const {
  auto text = platform_->Admin("GET", "/requests?since=" + std::to_string(since_));
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  std::vector<json::Value> out;
  auto log = json::Value::parse(text.value_or("{}"), nullptr, false);
  if (!log.is_object()) return out;
  for (auto& r : log.value("requests", json::Value::array())) {
    // "/health" keeps "/api/policy/health"; an empty suffix keeps every request.
    if (r.value("path", "").ends_with(path_suffix)) out.push_back(r);
  }
  return out;
}

lib::base::Result<std::string> PlatformSuite::MachineToken(std::string_view client_id) {
  ASSIGN_OR_RETURN(
      std::string text,
      platform_->Admin("POST", "/tokens", json::Value{{"client_id", client_id}}.dump()));
  auto j = json::Value::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("access_token"))
    return Fail("token reply without a token: " + text);
  return j["access_token"].get<std::string>();
}

}  // namespace kestrova::test::platform

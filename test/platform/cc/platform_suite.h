// A GoogleTest suite that shares one fake platform among its tests: the
// fake starts once per suite, with its own state folder, and every test
// begins from its fresh state (switches, faults, sessions and records).
//
//   class SyncTest : public test::platform::PlatformSuite {};
//   TEST_F(SyncTest, Stall) { ASSERT_OK_AND_ASSIGN(auto id,
//   Fault(R"({"path":"/x","delay_ms":600000})")); }
//
// A wait that a fault stalls is asserted by what ended it: the stall was
// reached (FaultHits) and the code's own deadline or cancel ended it, never
// by a wall-clock bound. Not thread-safe: the test's thread drives it.
#ifndef KESTROVA_TEST_PLATFORM_CC_PLATFORM_SUITE_H_
#define KESTROVA_TEST_PLATFORM_CC_PLATFORM_SUITE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/json/json.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/fake_platform.h"

namespace kestrova::test::platform {

namespace json = ::kestrova::lib::json;

class PlatformSuite : public ::testing::Test {
 protected:
  // The fake serves the whole suite; a start that fails fails every test.
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // ResetPlatform.
  void SetUp() override;
  // Back to the fresh state; Requests reads the log from here on.
  void ResetPlatform();
  // Requests reads the log from here on; the state is kept.
  void MarkRequests() { since_ = LastSeq(); }

  // Only after SetUp has passed (or behind Started()).
  static FakePlatform& Platform() { return *platform_; }
  static bool Started() { return platform_ != nullptr; }
  // The suite's own folder (the fake's state lies under it).
  static const lib::testing::TempDir& SuiteDir() { return *dir_; }

  // Adds a fault (POST /faults) and returns its id.
  static lib::base::Result<std::string> Fault(std::string_view json);
  // How often the fault with `id` has matched a request so far.
  static int FaultHits(std::string_view id);
  // Deep-merges `json` into the fake's fixtures (PATCH /state).
  static lib::base::Status PatchState(std::string_view json);
  static json::Value State();
  // The requests served since SetUp whose path ends in `path_suffix`.
  std::vector<json::Value> Requests(std::string_view path_suffix = "") const;
  // A signed access token for a machine client (POST /tokens).
  static lib::base::Result<std::string> MachineToken(std::string_view client_id = "acme-m2m");

 private:
  static int64_t LastSeq();

  static inline lib::testing::TempDir* dir_ = nullptr;
  static inline std::unique_ptr<FakePlatform> platform_;
  static inline std::string start_error_;
  int64_t since_ = 0;
};

}  // namespace kestrova::test::platform

#endif  // KESTROVA_TEST_PLATFORM_CC_PLATFORM_SUITE_H_

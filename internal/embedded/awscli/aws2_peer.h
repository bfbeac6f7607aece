// The aws CLI 2 the tests run beside the aws on PATH (Debian ships only
// aws 1): what scripts/unpack-awscli-v2 unpacked, or KESTROVA_TEST_AWS2.
#ifndef KESTROVA_INTERNAL_EMBEDDED_AWSCLI_AWS2_PEER_H_
#define KESTROVA_INTERNAL_EMBEDDED_AWSCLI_AWS2_PEER_H_

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/env.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::awscli {

// Its program, or "" with a test failure naming the fix.
inline std::string Aws2() {
  namespace fs = std::filesystem;
  if (std::string v = lib::base::Getenv("KESTROVA_TEST_AWS2"); !v.empty()) return v;
  const fs::path v2 = lib::testing::SourceDir() / "build/awscli-v2/awscli/v2";
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(v2, ec)) {
    // "current" links to where the installer would have put it.
    if (e.path().filename() == "current") continue;
    if (fs::exists(e.path() / "dist/aws")) return (e.path() / "dist/aws").string();
  }
  ADD_FAILURE() << "no aws CLI 2 under " << v2 << ": run scripts/install-deps";
  return "";
}

}  // namespace kestrova::embedded::awscli

#endif  // KESTROVA_INTERNAL_EMBEDDED_AWSCLI_AWS2_PEER_H_

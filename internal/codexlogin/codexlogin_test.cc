/*
 * Compares the filtered environment and the argument list with complete expected sequences, so an
 * extra, missing or reordered element fails.
 */
#include "internal/codexlogin/codexlogin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrova::codexlogin {
namespace {

using ::testing::ElementsAre;

TEST(CodexLoginTest, EnvironmentKeepsOnlyWhatTheSignInNeeds) {
  // The input holds near misses: LANGUAGE and HOMEBREW only begin like LANG and HOME and are
  // dropped, while LC_CTYPE passes by its prefix and PATH without a value.
  EXPECT_THAT(Environment({"TERM=xterm", "HOME=/h", "SSH_AUTH_SOCK=/s", "LC_CTYPE=UTF-8", "PATH",
                           "LANGUAGE=en", "USER=me", "LC_ALL=C", "HOMEBREW=x", "TMPDIR=/t"}),
              ElementsAre("HOME=/h", "LC_CTYPE=UTF-8", "PATH", "USER=me", "LC_ALL=C", "TMPDIR=/t"));
}

TEST(CodexLoginTest, ArgumentsKeepTheSignInInAFileAndAwayFromModels) {
  EXPECT_THAT(Args(),
              ElementsAre("login", "-c", "cli_auth_credentials_store=\"file\"", "-c",
                          "permissions.kestrova-active.extends=\":read-only\"", "-c",
                          "model_providers.kestrova_codex.name=\"Kestrova (sign-in only)\"", "-c",
                          "model_providers.kestrova_codex.base_url=\"http://127.0.0.1:9/v1\""));
}

}  // namespace
}  // namespace kestrova::codexlogin

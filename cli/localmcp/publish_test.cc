// The local readers of `local-mcp publish`: the sign output's envelope, a
// JSON object file, the published version, and the organisation's host.
#include "cli/localmcp/publish.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/artifactpublish/build.h"
#include "internal/artifactpublish/keys.h"
#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::localmcp {
namespace {

using ::testing::HasSubstr;

// Exercises the readers that turn local files, a sync answer and a credential into the values a
// publish needs. Manifest and Token build the encoded inputs in memory, and the file tests write
// them to one path in a temporary directory, so the expected messages can be put together from
// that path beforehand. Accepted input is checked by the fields read from it, refused input by its
// message. kOrg owns the manifests, while kOther exists to be the organisation that does not
// match.
constexpr char kOrg[] = "8a1f3c2e-1111-4222-8333-944455556666";
constexpr char kOther[] = "c2d9e4f1-7a3b-4e5c-8d6f-1b2a3c4d5e6f";

// Uses this very source file as the binary, so the path handed to BuildManifest exists wherever
// the source tree does. If building fails, EXPECT_OK records it and value_or keeps the helper from
// reading a value that is not there.
std::string Manifest(const std::string& org, const std::string& version) {
  auto bytes = artifactpublish::BuildManifest({
      .OrgID = org,
      .RefName = "notes",
      .Version = version,
      .URLTemplate = "https://dl.example.com/{version}/{platform}/{executable}",
      .Binaries = {{"darwin/arm64", KESTROVA_SOURCE_DIR "/cli/localmcp/publish_test.cc"}},
      .MinimumCLIVersion = "0.1.185",
  });
  EXPECT_OK(bytes);
  return lib::base::Base64Encode(bytes.value_or(""));
}

// Three parts joined by dots, as in a JWT. Only the middle one varies: it holds the claims in the
// URL form of Base64.
std::string Token(const nlohmann::json& claims) {
  return "e30." + lib::base::Base64Encode(claims.dump(), lib::base::kBase64URL) + ".sig";
}

TEST(PublishReadersTest, EnvelopeRefusals) {
  lib::testing::TempDir dir;
  const std::string path = (dir.Path() / "envelope.json").string();
  const std::string good = Manifest(kOrg, "1.0.0");
  struct Case {
    nlohmann::json envelope;
    std::string want;  // empty: accepted
  } cases[] = {
      {{{"key_id", std::string("tenant:") + kOrg + ":rel"},
        {"manifest", good},
        {"signature", "c2ln"}},
       ""},
      {{{"key_id", std::string("tenant:") + kOrg + ":rel"},
        {"manifest", good},
        {"signature", "c2ln"},
        {"extra", 1}},
       path + ": json: unknown field \"extra\""},
      {{{"key_id", "kestrova-prod-1"}, {"manifest", good}, {"signature", "c2ln"}},
       path + ": key_id \"kestrova-prod-1\" is not a tenant key_id"},
      {{{"key_id", std::string("tenant:") + kOther + ":rel"},
        {"manifest", good},
        {"signature", "c2ln"}},
       path + ": manifest ref \"com.kestrova.tenant." + kOrg +
           ".notes\" is not under the key's organization " + kOther},
      {{{"key_id", std::string("tenant:") + kOrg + ":rel"},
        {"manifest", lib::base::Base64Encode("{not json")},
        {"signature", "c2ln"}},
       path + ": "},
  };
  // Each round overwrites the same file, so no case may depend on what an earlier one left there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    lib::testing::WriteFile(path, c.envelope.dump());
    auto env = loadSignedEnvelope(path);
    // An empty want marks the accepted case. Its continue matters, since the checks below read an
    // error that a successful result does not have.
    if (c.want.empty()) {
      ASSERT_OK(env);
      EXPECT_EQ(env->Org, kOrg);
      EXPECT_EQ(env->Manifest.Version, "1.0.0");
      continue;
    }
    ASSERT_FALSE(env.has_value());
    // A substring match lets the case with the undecodable manifest pin just the path prefix and
    // leave the parser's own wording open.
    EXPECT_THAT(env.error().Message(), HasSubstr(c.want));
  }
  EXPECT_FALSE(loadSignedEnvelope((dir.Path() / "missing.json").string()).has_value());
}

TEST(PublishReadersTest, ObjectFilesAndPublishedVersions) {
  lib::testing::TempDir dir;
  const std::string path = (dir.Path() / "schema.json").string();
  // The outer blanks go, but the inner text must come back byte for byte: "b" stays before "a" and
  // the spaces remain, which a parse followed by a dump could change.
  lib::testing::WriteFile(path, "\n  {\"b\": 1, \"a\": [2]}  \n");
  ASSERT_OK_AND_ASSIGN(std::string text, loadJSONObject(path));
  EXPECT_EQ(text, "{\"b\": 1, \"a\": [2]}");
  std::string deep = "1";
  // Wraps the 1 in a hundred nested objects. The text is well-formed JSON and an object, yet it is
  // expected to be refused like the others, so the reader has to limit nesting below this depth.
  for (int i = 0; i < 100; ++i) deep = "{\"a\":" + deep + "}";
  const std::vector<std::string> bads = {"null", "[1]", "3", "{", deep};
  for (const std::string& bad : bads) {
    lib::testing::WriteFile(path, bad);
    auto r = loadJSONObject(path);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), path + ": not a JSON object");
  }

  // The version is read out of the encoded manifest. A manifest without one and a value with no
  // manifest both give an empty string, not an error.
  EXPECT_EQ(publishedVersion({.ArtifactManifest = Manifest(kOrg, "2.3.4")}), "2.3.4");
  EXPECT_EQ(publishedVersion({.ArtifactManifest = lib::base::Base64Encode("{}")}), "");
  EXPECT_EQ(publishedVersion({}), "");
}

TEST(PublishReadersTest, TheOrganisationsHostComesFromOneDNSLabel) {
  ASSERT_OK_AND_ASSIGN(std::string url,
                       publishBaseURL(Token({{"organization_name", "acme"}}), "example.test:8443"));
  EXPECT_EQ(url, "https://acme.example.test:8443");
  for (const nlohmann::json& claims :
       {nlohmann::json::object(), nlohmann::json{{"organization_name", "evil.com/x"}}}) {
    auto r = publishBaseURL(Token(claims), "example.test");
    ASSERT_FALSE(r.has_value()) << claims.dump();
    EXPECT_THAT(r.error().Message(), HasSubstr("the credential names no single organization ("));
  }
}

}  // namespace
}  // namespace kestrova::cli::localmcp

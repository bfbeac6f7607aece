#include "internal/artifact/manifest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/artifact/digest.h"
#include "lib/base/base64.h"

namespace kestrova::artifact {
namespace {

nlohmann::ordered_json GoodManifest() {
  return {{"schema", 1},
          {"ref", "com.kestrova.mcp.notes"},
          {"version", "1.2.0"},
          {"transport", {{"type", "stdio"}}},
          {"platforms",
           {{"darwin/amd64",
             {{"download_url", "https://dl.example.com:8443/notes"},
              {"sha256", std::string(64, 'a')},
              {"size_bytes", 536870912},
              {"executable", "bin/notes"}}}}},
          {"args_template", nlohmann::ordered_json::array()},
          {"env_allowlist", {"NOTES_TOKEN"}},
          {"minimum_cli_version", "0.0.0"},
          {"setup_commands", {"login"}}};
}

std::string Encode(const nlohmann::ordered_json& m) { return lib::base::Base64Encode(m.dump()); }

TEST(ManifestTest, ParsesAValidManifest) {
  auto m = Parse(Encode(GoodManifest()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Ref, "com.kestrova.mcp.notes");
  ASSERT_TRUE(m->PlatformFor("darwin", "amd64"));
  EXPECT_EQ(m->PlatformFor("darwin", "amd64")->Executable, "bin/notes");
  EXPECT_TRUE(m->AllowsSetupCommand("login"));
  EXPECT_FALSE(m->AllowsSetupCommand("logout"));
}

TEST(ManifestTest, RefusalTable) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json&)> change;
    std::string want;
  } cases[] = {
      {"unknown top-level", [](auto& m) { m["extra"] = 1; },
       "artifact manifest uses a field this CLI does not understand: \"extra\""},
      {"unknown in transport", [](auto& m) { m["transport"]["port"] = 1; },
       "artifact manifest uses a field this CLI does not understand: \"port\""},
      {"unknown in platform", [](auto& m) { m["platforms"]["darwin/amd64"]["mode"] = "x"; },
       "artifact manifest uses a field this CLI does not understand: \"mode\""},
      {"schema", [](auto& m) { m["schema"] = 2; }, "unsupported artifact manifest schema 2"},
      {"version leading zero", [](auto& m) { m["version"] = "1.02.0"; },
       "invalid artifact manifest version"},
      {"version with v", [](auto& m) { m["version"] = "v1.2.0"; },
       "invalid artifact manifest version"},
      {"transport", [](auto& m) { m["transport"]["type"] = "http"; },
       "unsupported artifact transport \"http\""},
      {"no platforms", [](auto& m) { m["platforms"] = nlohmann::ordered_json::object(); },
       "artifact manifest declares no platforms"},
      {"platform key",
       [](auto& m) { m["platforms"]["Darwin/amd64"] = m["platforms"]["darwin/amd64"]; },
       "invalid artifact platform key \"Darwin/amd64\""},
      {"size", [](auto& m) { m["platforms"]["darwin/amd64"]["size_bytes"] = 536870913; },
       "artifact platform darwin/amd64: invalid size_bytes"},
      {"executable parent",
       [](auto& m) { m["platforms"]["darwin/amd64"]["executable"] = "a/../b"; },
       "artifact platform darwin/amd64: executable must be a relative path inside the artifact "
       "cache directory"},
      {"http url",
       [](auto& m) { m["platforms"]["darwin/amd64"]["download_url"] = "http://dl.example.com/x"; },
       "artifact platform darwin/amd64: download_url must be a well-formed https URL"},
      {"setup duplicate",
       [](auto& m) {
         m["setup_commands"] = {"a", "a"};
       },
       "invalid or duplicate artifact setup_commands entry \"a\""},
      {"env entry", [](auto& m) { m["env_allowlist"] = {"lower"}; },
       "invalid artifact env_allowlist entry \"lower\""},
  };
  for (const Case& c : cases) {
    auto m = GoodManifest();
    c.change(m);
    auto got = Parse(Encode(m));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    if (c.want.starts_with("artifact manifest uses")) {
      EXPECT_TRUE(got.error().Is(ErrUnknownManifestField));
    }
  }
  auto bad_json = Parse(lib::base::Base64Encode("{\"schema\": \"one\"}"));
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().Message().starts_with("invalid artifact manifest: "));
}

TEST(ManifestTest, SizeLimitAndDigest) {
  std::string at_limit(kMaxManifestTextSize, 'A');
  EXPECT_NE(Parse(at_limit).error().Message(), "artifact manifest exceeds size limit");
  EXPECT_EQ(Parse(at_limit + "A").error().Message(), "artifact manifest exceeds size limit");
  auto d = ManifestDigest(lib::base::Base64Encode("abc"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kestrova::artifact

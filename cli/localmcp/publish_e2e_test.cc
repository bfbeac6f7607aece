// `local-mcp publish` run as the built program against the fake platform's
// catalogue, on folders that the program's own `keygen` and `sign` wrote.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/e2e_fixture.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli::localmcp {

namespace fs = std::filesystem;

using testkit::KestrovaE2E;
using testkit::ProgramRun;
namespace {

using ::testing::HasSubstr;

// Written in lower case, the form in which the program prints the organisation and expects it
// inside a ref.
constexpr char kAcme[] = "5b0f7a52-3c1e-4d7a-9f2b-8e6c1a4d2f90";
const std::string kRef = std::string("com.kestrova.tenant.") + kAcme + ".my_notes";

// Gives every test a fresh signing key, one tool and a dummy binary, so that a test only has to
// call Sign and Publish.
class LocalMcpPublishE2E : public KestrovaE2E {
 protected:
  void SetUp() override {
    KestrovaE2E::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the setup would go on with a broken fixture.
    if (HasFatalFailure()) return;
    // The content is arbitrary: publish reads only envelope.json and tools.json from the signed
    // folder.
    lib::testing::WriteFile(tmp_.Path() / "bin-arm", "arm binary");
    lib::testing::WriteFile(
        tmp_.Path() / "tools.json",
        R"([{"name":"list_notes","description":"List","input_schema":{"type":"object"}}])");
    key_ = (tmp_.Path() / "key").string();
    ProgramRun k = Run({"local-mcp", "keygen", "--org", kAcme, "--name", "rel", "--out", key_});
    ASSERT_EQ(k.code, 0) << k.err;
  }

  // Returns the output folder, named after the version, so that several signed versions can exist
  // side by side in one test. It uses EXPECT because ASSERT works only in functions that return
  // void.
  std::string Sign(const std::string& version) {
    const std::string out = (tmp_.Path() / ("signed-" + version)).string();
    ProgramRun s = Run({"local-mcp", "sign", "darwin/arm64=" + (tmp_.Path() / "bin-arm").string(),
                        "--ref-name", "my_notes", "--version", version, "--url-template",
                        "https://dl.example.com/{version}/{platform}/{executable}", "--tools-from",
                        (tmp_.Path() / "tools.json").string(), "--key", key_, "--out", out});
    EXPECT_EQ(s.code, 0) << s.err;
    return out;
  }

  // The credential goes in through the environment, which leaves the arguments to the test. The
  // secret is derived from the client name, so a case switches to another organisation by changing
  // that one name.
  ProgramRun Publish(std::vector<std::string> args, const std::string& client = "acme-m2m") {
    args.insert(args.begin(), {"local-mcp", "publish"});
    return Run(args,
               {{"KESTROVA_CLIENT_ID", client}, {"KESTROVA_CLIENT_SECRET", client + "-secret"}});
  }

  // Returns a copy of the state at the time of the call, so it has to be called again after each
  // publish.
  nlohmann::json Catalog() { return State()["orgs"]["acme"]["catalog"]; }

  // Requests to the catalogue since the mark, as "METHOD path".
  std::vector<std::string> CatalogRequests() {
    // Other paths are dropped, so whatever obtaining a token sends does not count as a catalogue
    // request.
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      const std::string path = r.value("path", "");
      if (path.find("/local-providers/") != std::string::npos) {
        out.push_back(r.value("method", "") + " " + path);
      }
    }
    return out;
  }

  std::string key_;
};

// Follows a single entry through create, update, refused downgrade, rollback and refused slug
// change. Each step builds on the state the previous one left, so their order matters.
TEST_F(LocalMcpPublishE2E, CreatesThenUpdatesAndRefusesAnOlderVersion) {
  const std::string v1 = Sign("1.0.0");
  ProgramRun first = Publish({v1});
  ASSERT_EQ(first.code, 0) << first.err;
  nlohmann::json cat = Catalog();
  ASSERT_EQ(cat.size(), 1u);
  const std::string id = cat[0]["id"];
  EXPECT_EQ(cat[0]["slug"], "my-notes");
  EXPECT_EQ(cat[0]["name"], "my_notes");
  // Without --description the entry holds null, not an empty string.
  EXPECT_EQ(cat[0]["description"], nullptr);
  EXPECT_EQ(cat[0]["runtime"]["ref"], kRef);
  EXPECT_EQ(cat[0]["runtime"]["kind"], "managed_local_mcp");
  EXPECT_EQ(cat[0]["tools"][0]["name"], "list_notes");
  EXPECT_EQ(first.out, "Published " + kRef + " 1.0.0 as \"my-notes\" (catalog id " + id +
                           ", 1 tools).\nNext, once: install it for the organization ('kestrova "
                           "local-mcp install my-notes' or the platform UI) and set its policy in "
                           "the platform UI.\n");

  const std::string v2 = Sign("1.1.0");
  MarkRequests();
  // The organisation is given in capitals on purpose, to show that --org is compared without
  // regard to case.
  ProgramRun second =
      Publish({v2, "--description", "Team notes", "--org", "5B0F7A52-3C1E-4D7A-9F2B-8E6C1A4D2F90"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "Updated \"my-notes\" (catalog id " + id +
                            ") from 1.0.0 to 1.1.0 (1 tools); its installations pick up the new "
                            "version.\n");
  // The entry's schema is null: the update leaves the member out.
  auto put = Requests("/catalog/" + id);
  ASSERT_EQ(put.size(), 1u);
  EXPECT_FALSE(put[0]["body"].contains("configuration_schema"));
  EXPECT_EQ(put[0]["body"]["credential_schema"], nullptr);
  cat = Catalog();
  // Still one entry: the second run found it by ref and did not create another.
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(cat[0]["description"], "Team notes");
  EXPECT_EQ(cat[0]["name"], "my_notes");

  // An older version is refused after the lookup, before any write.
  MarkRequests();
  ProgramRun older = Publish({v1});
  EXPECT_EQ(older.code, 1);
  EXPECT_THAT(older.err,
              HasSubstr(kRef + " 1.1.0 is already published; refusing to replace it "
                               "with older 1.0.0 (pass --allow-downgrade to roll back)"));
  EXPECT_THAT(CatalogRequests(),
              ::testing::ElementsAre("GET /api/registry/v1/local-providers/catalog"));
  EXPECT_THAT(older.err, ::testing::Not(HasSubstr("Usage:")));

  // The same folder that was just refused, now with the flag, so the flag alone makes the
  // difference.
  ProgramRun rollback = Publish({v1, "--allow-downgrade"});
  ASSERT_EQ(rollback.code, 0) << rollback.err;
  EXPECT_THAT(rollback.out, HasSubstr("from 1.1.0 to 1.0.0"));
  // The description given once stays.
  EXPECT_EQ(Catalog()[0]["description"], "Team notes");

  // The rollback left 1.0.0 published, so this version would be accepted and only the slug can
  // cause the refusal.
  ProgramRun slug = Publish({v1, "--slug", "renamed"});
  EXPECT_EQ(slug.code, 1);
  EXPECT_THAT(slug.err, HasSubstr("--slug \"renamed\": the catalog entry for " + kRef +
                                  " is already published as \"my-notes\", and a slug cannot "
                                  "change"));
}

// Each case stops at a different check of runPublish, and none may reach the catalogue.
TEST_F(LocalMcpPublishE2E, LocalRefusalsSendNothing) {
  const std::string v1 = Sign("1.0.0");
  nlohmann::json env = nlohmann::json::parse(lib::testing::ReadFile(v1 + "/envelope.json"));
  // One member too many in an otherwise valid envelope. The tools file is copied unchanged, so the
  // envelope is the only thing wrong with this folder.
  env["extra"] = "x";
  const std::string extra = (tmp_.Path() / "extra").string();
  fs::create_directories(extra);
  lib::testing::WriteFile(extra + "/envelope.json", env.dump());
  fs::copy_file(v1 + "/tools.json", extra + "/tools.json");

  // The wanted text is matched as a part of the error output. The last case passes tools.json as
  // the schema because it is valid JSON but an array, which shows that being parseable is not
  // enough.
  struct Case {
    std::vector<std::string> args;
    std::string client;
    std::string want;
  } cases[] = {
      {{extra}, "acme-m2m", extra + "/envelope.json: json: unknown field \"extra\""},
      {{v1, "--org", "c2d9e4f1-7a3b-4e5c-8d6f-1b2a3c4d5e6f"},
       "acme-m2m",
       "--org c2d9e4f1-7a3b-4e5c-8d6f-1b2a3c4d5e6f does not match the envelope's key_id "
       "\"tenant:" +
           std::string(kAcme) + ":rel\", which publishes for organization " + kAcme},
      {{v1},
       "globex-m2m",
       "the credential is for organization c2d9e4f1-7a3b-4e5c-8d6f-1b2a3c4d5e6f, but the "
       "envelope's key_id \"tenant:" +
           std::string(kAcme) + ":rel\" publishes for " + kAcme},
      {{v1, "--configuration-schema", v1 + "/tools.json"},
       "acme-m2m",
       "--configuration-schema: " + v1 + "/tools.json: not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Marked anew in each round, so that a request is blamed on the case that sent it.
    MarkRequests();
    ProgramRun r = Publish(c.args, c.client);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.want));
    EXPECT_THAT(CatalogRequests(), ::testing::IsEmpty());
  }
  // Checks the stored state as well as the request log: no case created an entry.
  EXPECT_TRUE(Catalog().empty());
}

TEST_F(LocalMcpPublishE2E, CreateWithOptionsAndASchemaKeptOnUpdate) {
  const std::string v1 = Sign("1.0.0");
  // The white space around the object is deliberate, as the loader has to trim it.
  lib::testing::WriteFile(
      tmp_.Path() / "schema.json",
      "  {\"type\":\"object\",\"properties\":{\"region\":{\"type\":\"string\"}}}\n");
  // The empty description is passed explicitly and must be stored as an empty string, unlike the
  // null of a create without the flag.
  ProgramRun first = Publish({v1, "--slug", "notes", "--name", "Notes", "--description", "",
                              "--configuration-schema", (tmp_.Path() / "schema.json").string()});
  ASSERT_EQ(first.code, 0) << first.err;
  nlohmann::json cat = Catalog();
  EXPECT_EQ(cat[0]["slug"], "notes");
  EXPECT_EQ(cat[0]["name"], "Notes");
  EXPECT_EQ(cat[0]["description"], "");
  EXPECT_EQ(cat[0]["configuration_schema"]["properties"]["region"]["type"], "string");

  MarkRequests();
  // No option is repeated, so every value checked below has to come from the existing entry. The
  // version is the same too, which is allowed without --allow-downgrade.
  ProgramRun again = Publish({v1});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("from 1.0.0 to 1.0.0"));
  auto puts = Requests("/catalog/" + cat[0]["id"].get<std::string>());
  ASSERT_EQ(puts.size(), 1u);
  // Looks at the request body, not the catalogue, to prove that the program itself sends the kept
  // values and does not rely on the platform to fill them in.
  const auto& body = puts[0]["body"];
  EXPECT_EQ(body["slug"], "notes");
  EXPECT_EQ(body["name"], "Notes");
  EXPECT_EQ(body["description"], "");
  EXPECT_EQ(body["configuration_schema"]["properties"]["region"]["type"], "string");
}

// The changes to the fake platform add up from one run to the next, so the order of the four
// refusals matters.
TEST_F(LocalMcpPublishE2E, RegistryRefusalsAreWorded) {
  const std::string v1 = Sign("1.0.0");
  // Another entry already holds the slug this create asks for.
  ASSERT_OK(PatchState(R"({"orgs":{"acme":{"catalog":[{"id":"e-1","slug":"my-notes","name":"x",)"
                       R"("runtime":{"kind":"managed_local_mcp","ref":"com.other"}}]}}})"));
  // The planted entry has a different ref, so the lookup finds nothing and the run tries to
  // create. The default slug my-notes then collides with it.
  ProgramRun taken = Publish({v1});
  EXPECT_EQ(taken.code, 1);
  EXPECT_THAT(taken.err, HasSubstr("registry rejected the publish (409): slug taken"));

  // The fault hits one GET only, so the runs after it are answered normally. Its body begins with
  // spaces, which the expected message no longer has.
  ASSERT_OK(Fault(R"({"path":"/api/registry/v1/local-providers/catalog","method":"GET",)"
                  R"("status":502,"body":"  <html>bad gateway</html>\n","times":1})"));
  ProgramRun html = Publish({v1});
  EXPECT_EQ(html.code, 1);
  EXPECT_THAT(html.err,
              HasSubstr("registry rejected the publish (502): <html>bad gateway</html>\n"));

  // From here on the client is no admin. The role is refused with 403 before the taken slug can
  // matter.
  ASSERT_OK(PatchState(R"({"m2m_clients":{"acme-m2m":{"admin":false}}})"));
  ProgramRun member = Publish({v1});
  EXPECT_EQ(member.code, 1);
  EXPECT_THAT(member.err, HasSubstr("registry refused the publish (403 organization admin role "
                                    "required): the credential must be an admin of the "
                                    "organization (a Terraform provider credential is)"));

  // Comes last because the rejected token hides everything else: the client still lacks the admin
  // role, yet the answer is now 401 instead of 403.
  ASSERT_OK(Platform().Admin("POST", "/reject-token", R"({"azp":"acme-m2m"})"));
  ProgramRun revoked = Publish({v1});
  EXPECT_EQ(revoked.code, 1);
  EXPECT_THAT(revoked.err, HasSubstr("registry refused the credential (401 token rejected): sign "
                                     "in again, or check the Terraform provider credential has "
                                     "not been rotated or revoked"));
}

}  // namespace
}  // namespace kestrova::cli::localmcp

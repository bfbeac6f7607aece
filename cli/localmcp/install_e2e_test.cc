// `local-mcp install` run as the built program against the fake platform's
// catalogue and installations.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/e2e_fixture.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli::localmcp {

using testkit::KestrovaE2E;
using testkit::ProgramRun;
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs `local-mcp install` as a process and checks it from three sides: exit code and printed
// text, the write requests the fake platform received, and the installations it ended up holding.
// SetUp seeds one catalogue entry and then marks the request log. Install() runs the command with
// a machine credential in its environment, Writes() gives the changes sent since the last mark,
// and Installations() reads the platform's own state. A test that counts writes after an earlier
// run calls MarkRequests() first, or it would count the earlier ones too.
constexpr char kEntryID[] = "0d6f5a1e-2b3c-4d5e-8f90-a1b2c3d4e5f6";
// Passed whole in place of the slug, to show that an entry can also be named by its ref.
constexpr char kRef[] = "com.kestrova.tenant.5b0f7a52-3c1e-4d7a-9f2b-8e6c1a4d2f90.notes";
// Twelve characters and not a number, so it fails both as `token`, which needs at least 20, and as
// the integer `retries`. The refusal test searches the output for this text.
constexpr char kSecret[] = "s3cr3t-value";

class LocalMcpInstallE2E : public KestrovaE2E {
 protected:
  void SetUp() override {
    KestrovaE2E::SetUp();
    // A fatal failure inside the base SetUp ends only that function, so it has to be asked about
    // here before seeding goes on.
    if (HasFatalFailure()) return;
    // Each property serves a kind of refusal: `region` is required and limited to two values,
    // `token` has a minimum length, `retries` needs an integer.
    nlohmann::json entry = {
        {"id", kEntryID},
        {"slug", "notes"},
        {"name", "Notes"},
        {"description", nullptr},
        {"requires_auth", false},
        {"configuration_schema",
         {{"type", "object"},
          {"properties",
           {{"region", {{"type", "string"}, {"enum", {"eu", "us"}}}},
            {"token", {{"type", "string"}, {"minLength", 20}}},
            {"retries", {{"type", "integer"}}}}},
          {"required", {"region"}}}},
        {"runtime", {{"kind", "managed_local_mcp"}, {"ref", kRef}}},
    };
    ASSERT_OK(PatchState(nlohmann::json{{"orgs", {{"acme", {{"catalog", {entry}}}}}}}.dump()));
    // Comes last, so that Writes() starts counting with the test's own runs.
    MarkRequests();
  }

  // Puts the subcommand in front, so that tests list just the arguments they are about. The
  // credential goes in by environment variables; the credentials test therefore calls Run()
  // directly.
  ProgramRun Install(std::vector<std::string> args) {
    args.insert(args.begin(), {"local-mcp", "install"});
    return Run(args,
               {{"KESTROVA_CLIENT_ID", "acme-m2m"}, {"KESTROVA_CLIENT_SECRET", "acme-m2m-secret"}});
  }

  // Reads what the platform stored, not what the program printed. An nlohmann value is empty()
  // both as null and as an empty array, so the refusal tests work with either form of "no
  // installations".
  nlohmann::json Installations() { return State()["orgs"]["acme"]["installations"]; }

  std::vector<lib::json::Value> Writes() {
    std::vector<lib::json::Value> out;
    for (const auto& r : Requests()) {
      // The substring matches the collection path of a POST as well as the path of a PUT that ends
      // in an installation's id. Lookups by GET are left out, since a refused install may still
      // make them.
      if (r.value("path", "").find("/installations") != std::string::npos &&
          r.value("method", "") != "GET") {
        out.push_back(r);
      }
    }
    return out;
  }
};

// One story whose steps build on each other: create, update by ref, switch enabled on and off,
// refuse a rename, then add a second installation. The order of the steps matters, as each one
// starts from what the last one stored.
TEST_F(LocalMcpInstallE2E, CreatesThenUpdatesKeepingWhatIsNotPassed) {
  ProgramRun made = Install({"notes", "--config", "region=eu", "--config", "retries=3"});
  ASSERT_EQ(made.code, 0) << made.err;
  nlohmann::json list = Installations();
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0]["id"];
  // The whole output is compared. Slug, name and enabled were not passed, so the values shown for
  // them are the defaults taken for a new installation.
  EXPECT_EQ(made.out, "Installed (created) notes.\nid: " + id +
                          "\nslug: notes\nname: Notes\nenabled: true\navailability: required\n");
  auto writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["method"], "POST");
  // `retries=3` arrives as the number 3 and not as text, because the pair is converted by its
  // declared type. No availability is sent when the option is not given.
  EXPECT_EQ(writes[0]["body"],
            nlohmann::json::parse(std::string(R"({"catalog_id":")") + kEntryID +
                                  R"(","slug":"notes","name":"Notes","enabled":true,)"
                                  R"("configuration":{"region":"eu","retries":3}})"));

  // By the ref: the single installation is updated and its configuration
  // sent back as stored.
  MarkRequests();
  // No --config here, although `region` is required: the stored configuration meets the
  // requirement.
  ProgramRun off = Install({kRef, "--disabled"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_THAT(off.out, HasSubstr("Updated notes.\nid: " + id + "\n"));
  EXPECT_THAT(off.out, HasSubstr("enabled: false\n"));
  writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["method"], "PUT");
  EXPECT_EQ(writes[0]["path"], "/api/registry/v1/local-providers/installations/" + id);
  // An update sends neither slug, name nor catalogue id. The configuration goes along unchanged,
  // with both keys from the create.
  EXPECT_EQ(
      writes[0]["body"],
      nlohmann::json::parse(R"({"enabled":false,"configuration":{"region":"eu","retries":3}})"));

  // Rows run in order from enabled=false, which the update above left behind, and give true,
  // false, false, true. The empty row follows a false, so it would fail if a plain update fell
  // back to the default of true.
  struct Flip {
    std::vector<std::string> args;
    bool enabled;
  } flips[] = {
      {{"--disabled=false"}, true},
      {{"--enabled=false"}, false},
      {{}, false},  // unchanged
      {{"--enabled"}, true},
  };
  for (const Flip& f : flips) {
    std::vector<std::string> args = {"NOTES"};  // neither the id nor a slug: refused
    ProgramRun miss = Install(args);
    EXPECT_EQ(miss.code, 1);
    args = {std::string(kEntryID)};
    // The id is accepted in upper case, whereas the slug just tried in upper case is not. toupper
    // needs the value of an unsigned char; a negative char would be undefined behaviour.
    for (auto& c : args[0]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    args.insert(args.end(), f.args.begin(), f.args.end());
    ProgramRun r = Install(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Installations()[0]["enabled"], f.enabled) << ::testing::PrintToString(f.args);
  }

  // The name differs from the stored "Notes", and the command refuses instead of dropping the
  // option silently.
  ProgramRun name = Install({"notes", "--name", "Other"});
  EXPECT_EQ(name.code, 1);
  EXPECT_THAT(name.err, HasSubstr("--name \"Other\" differs from the installation's name "
                                  "\"Notes\": install cannot change an installation's name, "
                                  "and its slug cannot change either"));

  // A second installation by --slug, after which --slug is needed.
  ProgramRun second = Install(
      {"notes", "--slug", "notes-eu", "--name", "EU", "--disabled", "--config", "region=us"});
  // No installation has the slug `notes-eu`, so this creates one even though the entry already has
  // an installation.
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("Installed (created) notes.\n"));
  EXPECT_THAT(second.out, HasSubstr("slug: notes-eu\nname: EU\nenabled: false\n"));
  // With two installations and no --slug there is no single candidate, and the error lists both
  // slugs to choose from.
  ProgramRun several = Install({"notes"});
  EXPECT_EQ(several.code, 1);
  EXPECT_THAT(several.err, HasSubstr("catalog entry \"notes\" has 2 installations (notes, "
                                     "notes-eu); pass --slug to choose one"));
}

// Every row must fail with its own message, send no write and show neither the secret nor the
// file's number.
TEST_F(LocalMcpInstallE2E, RefusedOptionsAndConfigurationsSendNothing) {
  lib::testing::WriteFile(tmp_.Path() / "config.json",
                          std::string(R"({"region":"eu","token":")") + kSecret + R"("})");
  lib::testing::WriteFile(tmp_.Path() / "list.json", "[1]");
  // 1e400 is beyond the largest double, about 1.8e308, so the file fails to parse. The message
  // names the file but must not repeat the number.
  lib::testing::WriteFile(tmp_.Path() / "huge.json", R"({"region":"eu","retries":1e400})");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"notes", "--enabled", "--disabled=false"},
       "--enabled and --disabled are mutually exclusive"},
      {{"notes", "--availability", "always"}, "--availability must be required or opt_in"},
      {{"notes", "--availability="}, "--availability must be required or opt_in"},
      {{"notes", "--config", "region"},
       "--config must be key=value (a --config argument has no '=')"},
      {{"notes", "--config-file", (tmp_.Path() / "list.json").string()},
       "--config-file: " + (tmp_.Path() / "list.json").string() + ": not a JSON object"},
      {{"notes", "--config-file", (tmp_.Path() / "config.json").string()},
       "config key \"token\": shorter than minLength 20"},
      {{"notes", "--config", std::string("secret=") + kSecret},
       "config key \"secret\" is not declared by this catalog entry; declared keys: region, "
       "retries, token"},
      {{"notes", "--config", std::string("retries=") + kSecret},
       "config key \"retries\": expected an integer"},
      {{"notes"}, "config key \"region\" is required by this catalog entry"},
      {{"notes", "--config-file", (tmp_.Path() / "huge.json").string()},
       "--config-file: " + (tmp_.Path() / "huge.json").string() + ": not a JSON object"},
      {{"notes", "--config", "region=mars"},
       "config key \"region\": not one of the allowed values (eu, us)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Marked again for each row, so that a stray write is reported under the row that caused it.
    MarkRequests();
    ProgramRun r = Install(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.want));
    // Both streams are searched for every row. Three rows carry the secret: one in the file, one
    // under an undeclared key and one as a bad integer.
    EXPECT_THAT(r.err + r.out, Not(HasSubstr(kSecret)));
    EXPECT_THAT(r.err + r.out, Not(HasSubstr("1e400")));
    EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));
    EXPECT_THAT(Writes(), ::testing::IsEmpty());
  }
  // Writes() shows that nothing was sent; this confirms that nothing was stored over the whole
  // table.
  EXPECT_TRUE(Installations().empty());
}

// Runs the command against a platform without the availability field, then against the same
// platform with it.
TEST_F(LocalMcpInstallE2E, AvailabilityOnAnOlderPlatform) {
  ASSERT_OK(PatchState(R"({"orgs":{"acme":{"supports_availability":false}}})"));
  ProgramRun with = Install({"notes", "--config", "region=eu", "--availability", "opt_in"});
  EXPECT_EQ(with.code, 1);
  EXPECT_THAT(with.err,
              HasSubstr("this platform version does not support --availability (it needs v2.53 "
                        "or newer); re-run without it: registry rejected the install (422): "
                        "body.availability: extra fields not permitted"));
  // Without the option the same install succeeds, and the output says that availability is not
  // reported instead of showing a default.
  ProgramRun without = Install({"notes", "--config", "region=eu"});
  ASSERT_EQ(without.code, 0) << without.err;
  EXPECT_THAT(without.out, HasSubstr("availability: not reported by this platform version\n"));

  ASSERT_OK(PatchState(R"({"orgs":{"acme":{"supports_availability":true}}})"));
  MarkRequests();
  // The installation made above is updated, so no region is needed. The option then appears in the
  // body of the single write.
  ProgramRun set = Install({"notes", "--availability", "opt_in"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_THAT(set.out, HasSubstr("availability: opt_in\n"));
  auto writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["body"]["availability"], "opt_in");
}

TEST_F(LocalMcpInstallE2E, ANonAdminIsRefusedNamingInstall) {
  ASSERT_OK(PatchState(R"({"m2m_clients":{"acme-m2m":{"admin":false}}})"));
  // No region is passed, yet the expected error is the 403 and not the missing key, so the refusal
  // comes before the configuration is checked.
  ProgramRun r = Install({"notes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("registry refused the install (403 organization admin role "
                               "required): the credential must be an admin of the organization"));
}

// Failing sources of credentials come first, then two that work: options, and a stored sign-in.
TEST_F(LocalMcpInstallE2E, CredentialsFromOptionsVariablesOrTheStoredSignIn) {
  const std::vector<std::string> args = {"local-mcp", "install", "notes", "--config", "region=eu"};
  struct Case {
    std::vector<std::string> extra_args;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{}, {}, "not signed in ("},
      {{"--client-id", "acme-m2m"},
       {},
       "both client-id and client-secret are required for m2m mode"},
      {{"--client-id", "acme-m2m", "--client-secret", "wrong"}, {}, "client credentials login: "},
      {{},
       {{"KESTROVA_CLIENT_ID", "acme-m2m"}, {"KESTROVA_CLIENT_SECRET", "wrong"}},
       "client credentials login: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> a = args;
    a.insert(a.end(), c.extra_args.begin(), c.extra_args.end());
    // Calls Run() and not Install(), which would set the credential variables and hide the case
    // under test. A client id on its own is an error and does not fall back to another source.
    ProgramRun r = Run(a, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
  // The first row again, this time for the end of the message, which names the ways to sign in.
  ProgramRun none = Run(args);
  EXPECT_THAT(none.err, HasSubstr("; run 'kestrova auth login', or set KESTROVA_CLIENT_ID and "
                                  "KESTROVA_CLIENT_SECRET to a Terraform provider credential"));
  EXPECT_TRUE(Installations().empty());

  // The options, then the stored sign-in of an administrator.
  ProgramRun by_option = Run({"local-mcp", "install", "notes", "--config", "region=eu",
                              "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
  ASSERT_EQ(by_option.code, 0) << by_option.err;
  // Has to be in place before `auth login` runs.
  InstallFakeBrowser();
  ProgramRun login = Run({"auth", "login"});
  ASSERT_EQ(login.code, 0) << login.err;
  // Neither options nor variables are given, so the stored sign-in is used. "Updated" shows that
  // it finds the installation made with the client credential.
  ProgramRun stored = Run({"local-mcp", "install", "notes", "--disabled"});
  ASSERT_EQ(stored.code, 0) << stored.err;
  EXPECT_THAT(stored.out, HasSubstr("Updated notes.\n"));
  EXPECT_EQ(Installations()[0]["enabled"], false);
}

}  // namespace
}  // namespace kestrova::cli::localmcp

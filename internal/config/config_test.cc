/*
 * Checks how the sources of a setting override one another, and that saved settings come back
 * unchanged, including the difference between unset and zero. The fixture replaces the managed
 * preferences with a member that each test can fill, and ScopedEnv clears the variables that Load
 * reads, so the results don't depend on the machine. Expected endpoints mostly come from Preset,
 * so these tests check which row is chosen, while a separate test checks the form of the rows. The
 * remaining tests cover path helpers, plain names and a settings path that is not a regular file.
 */
#include "internal/config/config.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "lib/base/quote.h"
#include "lib/testing/testing.h"

namespace kestrova::config {
namespace {

namespace fs = std::filesystem;

// Sets variables for one test and restores them after.
class ScopedEnv {
 public:
  // Even with no variables to set, this clears the four names, which a test needs if it expects
  // the defaults.
  ScopedEnv() : ScopedEnv(std::map<std::string, std::string>{}) {}
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    // Only these four names are saved and restored, so a variable with another name passed in vars
    // would stay set after the test.
    for (const char* n :
         {"KESTROVA_PRODUCT", "KESTROVA_ENVIRONMENT", "KESTROVA_API_URL", "KESTROVA_POLICY_URL"}) {
      // A variable that was not set is not recorded, so the destructor leaves it unset instead of
      // setting it to an empty string.
      if (const char* v = getenv(n)) saved_[n] = v;
      unsetenv(n);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  // Clears first and then restores, so values set for the test go away even where nothing was
  // saved. Scopes may be nested if they end in reverse order: the inner one puts back what the
  // outer one had set up.
  ~ScopedEnv() {
    for (const char* n :
         {"KESTROVA_PRODUCT", "KESTROVA_ENVIRONMENT", "KESTROVA_API_URL", "KESTROVA_POLICY_URL"}) {
      unsetenv(n);
    }
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// Swaps the global loader of managed preferences for one that returns prefs_, and puts the old one
// back after each test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_loader_ = LoadManagedPrefs;
    // Captures the fixture by pointer and copies prefs_ on each call, so a test may change prefs_
    // between two loads. TearDown must restore the loader, or it would point to a destroyed
    // fixture.
    LoadManagedPrefs = [this] { return prefs_; };
  }
  void TearDown() override { LoadManagedPrefs = saved_loader_; }
  managedprefs::Prefs prefs_;
  std::function<managedprefs::Prefs()> saved_loader_;
  lib::testing::TempDir dir_;
};

// One row of the load table. The row names differ from the wanted names when a fallback applies:
// for "acme" the config keeps that name while the endpoints come from kestrova.
struct LoadCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::string file;
  std::string backend_url;
  std::string want_product, want_env;
  std::string want_api;     // empty: the preset's for (row_product, row_env)
  std::string want_policy;  // empty: the preset's
  std::string row_product, row_env;
};

// Each case sets up one combination of file, variables and managed URL, and then compares the
// resulting names and endpoints.
TEST_F(ConfigTest, LoadOrderTable) {
  const std::vector<LoadCase> cases = {
      {"defaults", {}, "", "", "kestrova", "prod", "", "", "kestrova", "prod"},
      {"product from env",
       {{"KESTROVA_PRODUCT", "qorl"}},
       "",
       "",
       "qorl",
       "prod",
       "",
       "",
       "qorl",
       "prod"},
      {"unlisted product",
       {{"KESTROVA_PRODUCT", "acme"}, {"KESTROVA_ENVIRONMENT", "dev"}},
       "",
       "",
       "acme",
       "dev",
       "",
       "",
       "kestrova",
       "dev"},
      {"unlisted environment",
       {{"KESTROVA_ENVIRONMENT", "staging"}},
       "",
       "",
       "kestrova",
       "staging",
       "",
       "",
       "kestrova",
       "prod"},
      {"file api_url is replaced by the preset",
       {},
       "product = \"kestrova\"\nenvironment = \"dev\"\n[platform]\napi_url = \"https://x/api\"\n",
       "",
       "kestrova",
       "dev",
       "",
       "",
       "kestrova",
       "dev"},
      {"backend_url wins over the variable",
       {{"KESTROVA_API_URL", "https://env/api"}},
       "",
       "https://managed/api",
       "kestrova",
       "prod",
       "https://managed/api",
       "https://managed/api",
       "kestrova",
       "prod"},
      {"only policy variable",
       {{"KESTROVA_POLICY_URL", "https://pol/api"}},
       "",
       "",
       "kestrova",
       "prod",
       "",
       "https://pol/api",
       "kestrova",
       "prod"},
      {"malformed file gives defaults",
       {},
       "product = \"qorl\"\n[[[",
       "",
       "kestrova",
       "prod",
       "",
       "",
       "kestrova",
       "prod"},
      {"env beats file",
       {{"KESTROVA_ENVIRONMENT", "local"}},
       "product = \"qorl\"\nenvironment = \"dev\"\n",
       "",
       "qorl",
       "local",
       "",
       "",
       "qorl",
       "local"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the variables of a case do not reach the next.
    ScopedEnv env(c.env);
    // Reset for each case, because the fixture is shared by the whole loop.
    prefs_ = {};
    prefs_.BackendURL = c.backend_url;
    std::string path;
    // With no file text the path stays empty and Load skips reading.
    if (!c.file.empty()) {
      path = (dir_.Path() / (c.name + ".toml")).string();
      lib::testing::WriteFile(path, c.file);
    }
    Config cfg = Load(path);
    const EnvironmentPreset& row = Preset(c.row_product, c.row_env);
    EXPECT_EQ(cfg.Product, c.want_product);
    EXPECT_EQ(cfg.Environment, c.want_env);
    EXPECT_EQ(cfg.Platform.APIURL, c.want_api.empty() ? row.APIURL : c.want_api);
    EXPECT_EQ(cfg.Platform.PolicyURL, c.want_policy.empty() ? row.PolicyURL : c.want_policy);
    // No case overrides the MCP domain or the realm, so these must equal the row even when both
    // URLs are replaced.
    EXPECT_EQ(cfg.Platform.MCPDomain, row.MCPDomain);
    EXPECT_EQ(cfg.Auth.KeycloakRealmURL, row.KeycloakRealmURL);
    EXPECT_EQ(cfg.Auth.ClientID, "kestrova-cli");
    EXPECT_EQ(cfg.Managed.BackendURL, c.backend_url);
  }
}

// Compares the fields of a row with each other instead of with fixed hosts, so a new host does not
// break the test but a row put together differently does.
TEST_F(ConfigTest, PresetRowsAreFormedAlike) {
  for (const char* product : {"kestrova", "qorl"}) {
    for (const char* env : {"prod", "dev", "local"}) {
      const EnvironmentPreset& r = Preset(product, env);
      SCOPED_TRACE(std::string(product) + "-" + env);
      EXPECT_EQ(r.APIURL, r.AppURL + "/api");
      EXPECT_EQ(r.PolicyURL, r.APIURL);
      EXPECT_TRUE(r.AppURL.starts_with("https://"));
      EXPECT_TRUE(r.KeycloakRealmURL.starts_with("https://"));
      EXPECT_TRUE(r.KeycloakRealmURL.ends_with("/realms/kestrova"));
      EXPECT_EQ(r.ClientID, "kestrova-cli");
    }
  }
  // The fallbacks in Preset could hide a missing row by returning another one; these comparisons
  // show that the rows really differ.
  EXPECT_NE(Preset("kestrova", "prod").APIURL, Preset("qorl", "prod").APIURL);
  EXPECT_NE(Preset("kestrova", "prod").APIURL, Preset("kestrova", "dev").APIURL);
}

// Fixes the rule that ApplyEnvironment starts again from the preset: the URL from the variable
// holds after Load and is gone after the switch to dev.
TEST_F(ConfigTest, ReapplyingEnvironmentDropsOverrides) {
  ScopedEnv env(std::map<std::string, std::string>{{"KESTROVA_API_URL", "https://env/api"}});
  Config cfg = Load("");
  ASSERT_EQ(cfg.Platform.APIURL, "https://env/api");
  cfg.Environment = "dev";
  cfg.ApplyEnvironment();
  EXPECT_EQ(cfg.Platform.APIURL, Preset("kestrova", "dev").APIURL);
}

// The first case uses an unlisted product to show that the path keeps the given name and takes no
// fallback from the preset table.
TEST_F(ConfigTest, CredentialPathNamesProductAndEnvironment) {
  std::string home = getenv("HOME");
  EXPECT_EQ(CredentialPath("acme", "dev"), home + "/.kestrova/credentials/acme-dev.json");
  EXPECT_EQ(CredentialPath("", ""), home + "/.kestrova/credentials/kestrova-prod.json");
  EXPECT_EQ(DefaultVersionsDir(), home + "/.kestrova/cli/versions");
  EXPECT_EQ(DefaultScriptsDir(), home + "/.kestrova/scripts");
}

TEST_F(ConfigTest, LoginSuccessURLTable) {
  struct Case {
    std::string product, api, want;
  } cases[] = {
      {"kestrova", "https://app.example.com/api/", "https://app.example.com/tellan/connected"},
      {"kestrova", "https://app.example.com/api", "https://app.example.com/tellan/connected"},
      {"kestrova", "http://app.example.com/api", ""},
      {"qorl", "https://app.example.com/api", ""},
      {"kestrova", "https://app.example.com/v1", ""},
      {"kestrova", "https:/api", ""},
  };
  // Sets only the two fields that the method reads. In the last case, removing "/api" from
  // "https:/api" leaves "https:", which has no host and must give an empty string.
  for (const Case& c : cases) {
    Config cfg;
    cfg.Product = c.product;
    cfg.Platform.APIURL = c.api;
    EXPECT_EQ(cfg.LoginSuccessURL(), c.want) << c.product << " " << c.api;
  }
}

TEST_F(ConfigTest, SaveRoundTripsAndKeepsUnsetGatewayKeysUnset) {
  ScopedEnv env;
  // The folder "new" does not exist yet, so Save has to create it, and its mode can be checked
  // below.
  fs::path path = dir_.Path() / "new" / "config.toml";
  Config cfg = Load("");
  cfg.Environment = "dev";
  ASSERT_TRUE(cfg.Save(path));
  std::string text = lib::testing::ReadFile(path);
  // Neither gateway value is set, so not even the table header may appear.
  EXPECT_EQ(text.find("gateway"), std::string::npos);
  EXPECT_TRUE(text.starts_with("product = \"kestrova\"\nenvironment = \"dev\"\n")) << text;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter the new folder.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  Config back = Load(path);
  EXPECT_EQ(back.Environment, "dev");
  EXPECT_FALSE(back.Gateway.FirstClassTools.has_value());
  EXPECT_FALSE(back.Gateway.FirstClassBudgetTokens.has_value());
  // An unset budget returns the default that the caller passes in.
  EXPECT_EQ(back.Gateway.FirstClassBudget(128000), 128000);

  // False and 0 are the values most easily mistaken for unset. After the reload the budget must be
  // 0 and not the 128000 passed as default.
  back.Gateway.FirstClassTools = false;
  back.Gateway.FirstClassBudgetTokens = 0;
  ASSERT_TRUE(back.Save(path));
  Config again = Load(path);
  ASSERT_TRUE(again.Gateway.FirstClassTools.has_value());
  EXPECT_FALSE(again.Gateway.FirstClassToolsEnabled());
  EXPECT_EQ(again.Gateway.FirstClassBudget(128000), 0);
}

// Product and environment name files; a name that is not one path
// element used to send the credentials out of their folder (and out of
// rekey's list).
TEST_F(ConfigTest, ProductAndEnvironmentMustBePlainNames) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"kestrova", true},
      {"qorl", true},
      {"eu-west_2.prod", true},
      {std::string(64, 'a'), true},
      {"", false},
      {"../../etc", false},
      {"..", false},
      {".hidden", false},
      {"-x", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string(65, 'a'), false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"a b", false},
  };
  // Names may hold a NUL or bytes outside ASCII, so they are quoted in the failure text.
  for (const Case& c : cases) EXPECT_EQ(IsPlainName(c.name), c.plain) << lib::base::Quote(c.name);

  ScopedEnv env;
  fs::path file = dir_.Path() / "config.toml";
  // Load would accept this product and use the fallback row; LoadChecked must refuse it.
  lib::testing::WriteFile(file, "product = \"../../etc\"\nenvironment = \"local\"\n");
  auto bad = LoadChecked(file.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "product \"../../etc\" is not a plain name: use 1 to 64 letters, digits, \".\", \"_\" "
            "or \"-\", starting with a letter or digit");

  lib::testing::WriteFile(file, "product = \"kestrova\"\n");
  {
    // Nested inside env, which has cleared the variables. When this block ends they are unset
    // again, so the load further down gets prod by default.
    ScopedEnv from_env(
        std::map<std::string, std::string>{{"KESTROVA_ENVIRONMENT", "prod/../../x"}});
    auto e = LoadChecked(file.string());
    ASSERT_FALSE(e);
    EXPECT_TRUE(
        e.error().Message().starts_with("environment \"prod/../../x\" is not a plain name"));
  }
  Config good = LoadChecked(file.string()).value();
  EXPECT_EQ(good.Product, "kestrova");
  EXPECT_EQ(good.Environment, "prod");
  // A flag applied after loading is checked the same way.
  good.Product = "..";
  EXPECT_FALSE(good.Validate());
}

// A FIFO in place of config.toml: Load skips it at once, LoadChecked says
// what it is; neither blocks.
TEST_F(ConfigTest, SettingsFileThatIsNotARegularFile) {
  ScopedEnv env;
  fs::path file = dir_.Path() / "config.toml";
  // Nothing opens the other end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  Config c = Load(file.string());
  EXPECT_EQ(c.Product, "kestrova");
  EXPECT_EQ(c.Environment, "prod");
  auto checked = LoadChecked(file.string());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Message(),
            "read config: " + file.string() + " is not a regular file (named pipe)");
  // A missing file is no error.
  EXPECT_TRUE(LoadChecked((dir_.Path() / "absent.toml").string()));
}

}  // namespace
}  // namespace kestrova::config

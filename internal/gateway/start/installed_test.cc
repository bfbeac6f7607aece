/*
 * Exercises the manifest check, the resolution of embedded definitions and the life of the
 * installed wrapper. The first two are table tests that compare exact error messages, using
 * definitions built from the modules' real compiled tools. The wrapper tests use a fixture whose
 * loader returns whatever load_ holds at that moment, so a test can swap the bundle under a live
 * provider. A fake inner provider counts starts and stops to show which calls got past the
 * wrapper.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/embedded/modules/registry.h"
#include "internal/gateway/start/installed.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::gateway {
namespace {

using lib::base::Context;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

TEST(ManifestMatchesTest, NamesAndSchemas) {
  // The two helpers set different descriptions, so a passing case also shows that descriptions are
  // not compared.
  auto synced = [](std::string name, lib::json::Value schema) {
    return cache::ToolDef{.Name = std::move(name), .Description = "synced", .InputSchema = schema};
  };
  auto compiled = [](std::string name, provider::Json schema) {
    return embedded::ToolDef{
        .Name = std::move(name), .Description = "compiled", .InputSchema = schema};
  };
  const lib::json::Value obj = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  provider::Json ordered;  // keys in another order than sorted
  ordered["type"] = "object";
  ordered["properties"] = {{"a", {{"type", "string"}}}};
  // The expected message tells which check refused: the count mismatch has its own text, while a
  // missing name, a used-up name and a differing schema share the other. A null schema and an
  // empty object differ because they marshal to "null" and "{}".
  struct Case {
    std::string name;
    std::vector<cache::ToolDef> s;
    std::vector<embedded::ToolDef> c;
    std::string want;  // empty: match
  } cases[] = {
      {"same schemas, other descriptions, any key order",
       {synced("x", obj)},
       {compiled("x", ordered)},
       ""},
      {"no schema on either side", {synced("x", nullptr)}, {compiled("x", nullptr)}, ""},
      {"no schema against an empty object",
       {synced("x", nullptr)},
       {compiled("x", provider::Json::object())},
       "catalog tool x differs from compiled module"},
      {"one compiled tool more",
       {synced("x", obj)},
       {compiled("x", ordered), compiled("y", nullptr)},
       "catalog tool manifest does not match compiled module; update CLI/catalog together"},
      {"nested property differs",
       {synced("x", {{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}})},
       {compiled("x", ordered)},
       "catalog tool x differs from compiled module"},
      {"other name",
       {synced("z", obj)},
       {compiled("x", ordered)},
       "catalog tool z differs from compiled module"},
      {"same name twice",
       {synced("x", obj), synced("x", obj)},
       {compiled("x", ordered), compiled("y", nullptr)},
       "catalog tool x differs from compiled module"},
  };
  for (const Case& c : cases) {
    Status st = ManifestMatches(c.s, c.c);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // on a success.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

// The compiled tools of a module, as a sync would carry them.
std::vector<cache::ToolDef> CompiledTools(const std::string& ref) {
  std::vector<cache::ToolDef> out;
  auto row = embedded::modules::Resolve(ref);
  for (const auto& t : row->Factory({}).get()->Manifest().Meta.CLIConfig.Tools) {
    out.push_back({.Name = t.Name, .InputSchema = lib::json::Value(t.InputSchema)});
  }
  return out;
}

// Builds a definition meant to resolve unless its configuration is refused. The module name must
// complete a reference the registry knows, since CompiledTools uses the resolved row directly;
// cases needing another reference overwrite it afterwards.
cache::ServerDef EmbeddedDef(const std::string& module, lib::json::Value config = nullptr) {
  // Extra properties are forbidden, so each configuration key is declared below. That lets the
  // configuration pass its own schema and reach the module's accepted-key check.
  lib::json::Value schema = {{"type", "object"}, {"additionalProperties", false}};
  if (config.is_object()) {
    for (const auto& [k, v] : config.items()) schema["properties"][k] = {{"type", "string"}};
    for (const auto& [k, v] : config.items()) {
      // A non-string value is redeclared as an integer: for {"default_context", 3} the schema
      // agrees with the value, and the refusal comes from the string check in ResolveInstallation.
      if (!v.is_string()) schema["properties"][k] = {{"type", "integer"}};
    }
  }
  // The slug differs from the module name, so the later Slug check can tell the installation's
  // slug from the module's.
  return {.Runtime = {.Kind = "embedded", .Ref = "com.kestrova.cli." + module},
          .Configuration = config,
          .ConfigurationSchema = schema,
          .ID = "id-" + module,
          .Slug = "my-" + module,
          .Name = module,
          .Tools = CompiledTools("com.kestrova.cli." + module)};
}

TEST(ResolveInstallationTest, ModulesAndTheirConfiguration) {
  struct Case {
    std::string name;
    cache::ServerDef def;
    std::string want;  // empty: resolves
  } cases[] = {
      {"kubernetes with a default context",
       EmbeddedDef("kubernetes", {{"default_context", "prod"}}), ""},
      {"kubernetes with a key it does not take", EmbeddedDef("kubernetes", {{"namespace", "x"}}),
       "module does not support configuration property namespace"},
      {"kubernetes with a non-text value", EmbeddedDef("kubernetes", {{"default_context", 3}}),
       "module does not support configuration property default_context"},
      {"any other module with a configuration", EmbeddedDef("git", {{"default_context", "x"}}),
       "module does not support configuration property default_context"},
      {"a module without configuration", EmbeddedDef("git"), ""},
  };
  cases[4].def.Configuration = nullptr;
  // Each of these variants starts as a git definition that would resolve and changes one thing, so
  // the expected error can only come from that change.
  cache::ServerDef internal = EmbeddedDef("git");
  internal.Runtime.Ref = "com.kestrova.cli.memory";
  cache::ServerDef unknown = EmbeddedDef("git");
  unknown.Runtime.Ref = "com.kestrova.cli.nothing";
  cache::ServerDef other_kind = EmbeddedDef("git");
  other_kind.Runtime.Kind = "local_cli";
  cache::ServerDef fewer_tools = EmbeddedDef("git");
  // One tool fewer trips the size comparison before any schema is looked at.
  fewer_tools.Tools.pop_back();
  std::vector<Case> more = {
      {"internal-only module", internal, "unknown or internal runtime reference"},
      {"unknown module", unknown, "unknown or internal runtime reference"},
      {"another runtime kind", other_kind, "runtime local_cli is not available in this release"},
      {"a tool missing from the synced list", fewer_tools,
       "catalog tool manifest does not match compiled module; update CLI/catalog together"},
  };
  // The loader gives a null bundle, which would latch the provider on an availability check. That
  // does no harm here, as ResolveInstallation only stores the loader and the two getters read the
  // stored definition.
  auto check = [](const Case& c) {
    auto got = ResolveInstallation(
        {.Current = [] { return Result<std::shared_ptr<const cache::ConfigBundle>>(nullptr); }},
        c.def);
    if (c.want.empty()) {
      // Inside the lambda a failed ASSERT returns from this one check only, so the remaining cases
      // still run.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ((*got)->Slug(), c.def.Slug) << c.name;
      EXPECT_EQ((*got)->InstallationID(), c.def.ID) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  };
  for (const Case& c : cases) check(c);
  for (const Case& c : more) check(c);
}

// Does not override the confirmation accessor, which is what the IsDestructive check at the end of
// StartAndStop relies on. Its default status must not read as running, or Start would return
// before reaching it.
struct FakeInner final : provider::ToolProvider {
  Result<lib::mcp::CallToolResult> CallTool(const Context&, const provider::ToolCall&) override {
    return lib::mcp::TextResult("done");
  }
  Result<std::vector<lib::mcp::Tool>> ListTools(const Context&) override { return {}; }
  std::string Slug() const override { return "module"; }
  // The attempt is counted before the failure is returned, so a count of zero means the wrapper
  // never got here.
  lib::base::Status Start(const Context&) override {
    ++starts;
    if (fail_start) return Fail("no start");
    return {};
  }
  provider::ProviderStatus Status() const override { return {}; }
  lib::base::Status Stop(const Context&) override {
    ++stops;
    return {};
  }
  bool fail_start = false;
  std::atomic<int> starts{0}, stops{0};
};

class InstalledProviderTest : public ::testing::Test {
 protected:
  InstalledProviderTest() {
    def_ = {.Runtime = {.Kind = "embedded", .Ref = "com.kestrova.cli.git"},
            .ID = "inst-1",
            .Slug = "notes",
            .Name = "Notes",
            .Tools = {{.Name = "search"}}};
    // Makes the loader return a bundle that grants def_, so a provider from Make begins as
    // available.
    Current(def_);
  }
  void Current(const cache::ServerDef& def, std::string scope = "scope-a") {
    // A new bundle object on every call matters: the wrapper skips hashing for the pointer it last
    // matched, so editing the old one in place would go unnoticed. The default scope equals the
    // one Make passes.
    auto b = std::make_shared<cache::ConfigBundle>();
    b->PrincipalScope = std::move(scope);
    b->Version = 3;
    b->Servers = {def};
    std::lock_guard lock(mu_);
    load_ = b;
  }
  void LoadFails(lib::base::Error e) {
    std::lock_guard lock(mu_);
    load_ = Fail(std::move(e));
  }
  // Providers made in one test share inner_, so its counters add up across them. The loader
  // captures the fixture and reads load_ anew at each lookup, so a provider must not be used after
  // the fixture is gone.
  std::shared_ptr<InstalledProvider> Make(bool self_cleaning = false) {
    return std::make_shared<InstalledProvider>(
        inner_, def_,
        [this] {
          std::lock_guard lock(mu_);
          return load_;
        },
        "scope-a", self_cleaning);
  }

  cache::ServerDef def_;
  std::shared_ptr<FakeInner> inner_ = std::make_shared<FakeInner>();
  std::mutex mu_;
  Result<std::shared_ptr<const cache::ConfigBundle>> load_ = nullptr;
};

TEST_F(InstalledProviderTest, AChangedBindingLatches) {
  auto p = Make();
  EXPECT_TRUE(p->Available());
  ASSERT_OK(p->CallTool(Context::Background(), {.name = "search"}));
  // The binding is still good here; the refusal comes from the manifest check and does not latch.
  auto absent = p->CallTool(Context::Background(), {.name = "push"});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(), "tool absent from installation manifest");

  cache::ServerDef changed = def_;
  // Slug, ID and tools stay the same; a changed description alone is enough to alter the
  // fingerprint.
  changed.Description = "re-synced";
  Current(changed);
  EXPECT_FALSE(p->Available());
  Current(def_);  // a restored definition does not revive it
  EXPECT_FALSE(p->Available());
  auto refused = p->CallTool(Context::Background(), {.name = "search"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "installation notes changed or was disabled; sync and restart the gateway");
  EXPECT_EQ(p->Status(),
            (provider::ProviderStatus{.State = "error", .Error = "installation binding changed"}));
  EXPECT_EQ(p->PreviewTool(Context::Background(), "search", provider::Json::object()),
            "Installation is no longer available");
  EXPECT_FALSE(p->Start(Context::Background()).has_value());
  // Start was refused by guard, before the inner provider was touched.
  EXPECT_EQ(inner_->starts, 0);
}

TEST_F(InstalledProviderTest, WhatLatchesAndWhatPasses) {
  // A case that latches stays unavailable after the good bundle returns; one that does not
  // recovers with it.
  struct Case {
    std::string name;
    std::function<void()> make_current;
    bool latches;
  } cases[] = {
      {"unreadable cache", [this] { LoadFails(lib::base::Error("read config cache: gone")); },
       false},
      {"another account's token",
       [this] {
         LoadFails(Wrap(provider::ErrPrincipalChanged, "cached principal changed; sync again"));
       },
       true},
      {"another principal's cache", [this] { Current(def_, "scope-b"); }, true},
      {"installation removed", [this] { Current({.ID = "x", .Slug = "other"}); }, true},
  };
  for (const Case& c : cases) {
    Current(def_);
    // A new provider for each case, since a latch set by an earlier one could not be undone.
    auto p = Make();
    c.make_current();
    EXPECT_FALSE(p->Available()) << c.name;
    Current(def_);
    EXPECT_EQ(p->Available(), !c.latches) << c.name;
  }
}

TEST_F(InstalledProviderTest, StartAndStop) {
  inner_->fail_start = true;
  auto builtin = Make(/*self_cleaning=*/false);
  EXPECT_FALSE(builtin->Start(Context::Background()).has_value());
  EXPECT_EQ(inner_->stops, 1);  // a failed built-in start is cleaned up here
  auto local = Make(/*self_cleaning=*/true);
  EXPECT_FALSE(local->Start(Context::Background()).has_value());
  // Still 1: a self-cleaning provider is not stopped again by the wrapper after its start fails.
  EXPECT_EQ(inner_->stops, 1);

  inner_->fail_start = false;
  auto p = Make();
  ASSERT_OK(p->Stop(Context::Background()));
  ASSERT_OK(p->Stop(Context::Background()));
  // The two Stop calls add one to the earlier count of 1, because the second returns before
  // reaching the inner provider.
  EXPECT_EQ(inner_->stops, 2);
  auto again = p->Start(Context::Background());
  ASSERT_FALSE(again.has_value());
  // Stop has latched the binding as well, but Start tests stopped_ before guard, so this message
  // wins over the one asking for a sync.
  EXPECT_EQ(again.error().Message(), "installation stopped");
  EXPECT_TRUE(p->IsDestructive("search"));  // no confirmation info of its own
}

}  // namespace
}  // namespace kestrova::gateway

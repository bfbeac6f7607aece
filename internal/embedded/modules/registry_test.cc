/*
 * Checks the registry twice over: its walks (list, resolve, build providers) on a small table of
 * stub rows, then the built-in table through the public functions. The stub rows count their
 * factory runs, which shows when a provider is built and not just what comes back. The last test
 * follows one row's credentials and confirmation store into a working provider.
 */
#include "internal/embedded/modules/registry.h"

#include <gtest/gtest.h>

#include "internal/embedded/modules/registry_internal.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::embedded::modules {
namespace {

// The least a provider needs: it registers no tools and does nothing on Start or Stop, but hands
// its store to BaseProvider so that a test can ask for it back.
class Stub final : public BaseProvider {
 public:
  explicit Stub(std::string slug, std::shared_ptr<ConfirmationStore> c)
      : BaseProvider(slug, slug, std::move(c)) {}
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status Stop(const base::Context&) override { return base::Ok(); }
  embedded::Manifest Manifest() const override { return StandardManifest("", "custom", false); }
};

// Makes a row whose factory adds one to *built on each run. The factory keeps the bare pointer, so
// the counter must outlive the table and copies of its rows.
Descriptor row(std::string slug, bool internal_only, int* built) {
  return {.Ref = std::string(kRefPrefix) + slug,
          .Slug = slug,
          .InternalOnly = internal_only,
          .Factory = [slug, built](const Context& ctx) {
            ++*built;
            return std::make_shared<Stub>(slug, ctx.Confirm);
          }};
}

TEST(RegistryTest, OrderResolveAndProviders) {
  int built = 0;
  // Given out of order, as later rows may be added anywhere.
  std::vector<Descriptor> table = {row("utilities", true, &built),
                                   row("github-local", false, &built),
                                   row("gcloud-artifact-registry", false, &built),
                                   row("git", false, &built),
                                   row("gcloud", false, &built),
                                   row("argocd", false, &built)};
  auto list = internal::ListFrom(table);
  std::vector<std::string> slugs;
  for (const auto& d : list) slugs.push_back(d.Slug);
  // Order is by slug, where a shorter name comes before a longer one that begins with it: "gcloud"
  // before "gcloud-artifact-registry", and "git" before "github-local".
  EXPECT_EQ(slugs, (std::vector<std::string>{"argocd", "gcloud", "gcloud-artifact-registry", "git",
                                             "github-local", "utilities"}));
  EXPECT_EQ(table[0].Slug, "utilities") << "the table itself is unchanged";

  auto git = internal::ResolveFrom(table, "com.kestrova.cli.git");
  ASSERT_TRUE(git);
  EXPECT_EQ(git->Slug, "git");
  // An unknown slug, a capital letter and a leading space are all refused: a reference must match
  // exactly, with no trimming or folding of case, and the message quotes it as given.
  for (std::string ref :
       {"com.kestrova.cli.skills", "com.kestrova.cli.Git", " com.kestrova.cli.git"}) {
    auto r = internal::ResolveFrom(table, ref);
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(r.error().Message(), "untrusted embedded runtime \"" + ref + "\"");
  }

  auto store = NewConfirmationStore(std::chrono::hours(1));
  auto providers = internal::ProvidersFrom(table, Context{.Confirm = store});
  ASSERT_EQ(providers.size(), 5u) << "internal-only rows are left out";
  EXPECT_EQ(providers.front()->Slug(), "argocd");
  EXPECT_EQ(providers.back()->Slug(), "github-local");
  // Five and not six: the factory of the internal-only row is never run, and listing and resolving
  // above built nothing either.
  EXPECT_EQ(built, 5);
  auto again = internal::ProvidersFrom(table, Context{});
  // The first set is still held by `providers`, so a new object cannot have reused an old address
  // and differing pointers do prove a fresh build.
  EXPECT_NE(again.front(), providers.front()) << "fresh providers on every call";
  EXPECT_EQ(std::dynamic_pointer_cast<BaseProvider>(providers.front())->Confirm(), store);
}

TEST(RegistryTest, BuiltinTableHoldsOnlyExistingProviders) {
  // Every row must build a provider whose slug matches its reference.
  for (const auto& d : List()) {
    EXPECT_EQ(d.Ref, std::string(kRefPrefix) + d.Slug);
    // An empty Context has neither store nor credentials, so a row's factory must manage without
    // both. Building alone starts nothing, hence the "stopped" below.
    auto p = d.Factory(Context{});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Slug(), d.Slug);
    EXPECT_EQ(p->Status().State, "stopped");
  }
  EXPECT_FALSE(Resolve("com.kestrova.cli.skills"));
  ASSERT_TRUE(Resolve("com.kestrova.cli.git"));
  ASSERT_TRUE(Resolve("com.kestrova.cli.filesystem"));
  ASSERT_TRUE(Resolve("com.kestrova.cli.shell"));
  ASSERT_TRUE(Resolve("com.kestrova.cli.playwright"));
  ASSERT_TRUE(Resolve("com.kestrova.cli.sessions"));
  EXPECT_TRUE(Resolve("com.kestrova.cli.sessions")->InternalOnly);
  EXPECT_FALSE(Resolve("com.kestrova.cli.playwright")->InternalOnly);
  ASSERT_TRUE(Resolve("com.kestrova.cli.utilities"));
  ASSERT_TRUE(Resolve("com.kestrova.cli.github-local"));
  // Internal-only modules are never handed out as public providers; the
  // bootstrap builds them itself from their rows.
  for (std::string slug : {"utilities", "memory"}) {
    auto d = Resolve(std::string(kRefPrefix) + slug);
    ASSERT_TRUE(d) << slug;
    EXPECT_TRUE(d->InternalOnly) << slug;
  }
  for (const auto& p : Providers(Context{})) {
    EXPECT_NE(p->Slug(), "utilities");
    EXPECT_NE(p->Slug(), "memory");
  }
}

TEST(RegistryTest, FilesystemRowPassesItsCredentials) {
  ASSERT_OK_AND_ASSIGN(Descriptor d, Resolve("com.kestrova.cli.filesystem"));
  EXPECT_FALSE(d.InternalOnly);
  auto store = NewConfirmationStore(std::chrono::hours(1));
  // The value holds one folder a line: spaces around an entry are trimmed and blank lines dropped,
  // so this text yields just "/opt/data" and "/srv/x". The tool answers without Start having been
  // called.
  auto p = d.Factory(
      Context{.Confirm = store, .Credentials = {{"allowed_paths", " /opt/data \n\n/srv/x\n"}}});
  ASSERT_OK_AND_ASSIGN(
      auto r, p->CallTool(base::Context::Background(), {.name = "list_allowed_directories"}));
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(r.content[0].text, "/opt/data\n/srv/x");
  EXPECT_EQ(std::dynamic_pointer_cast<BaseProvider>(p)->Confirm(), store);
}

}  // namespace
}  // namespace kestrova::embedded::modules

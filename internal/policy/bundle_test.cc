/*
 * Exercises the bundle store against real files in a temporary directory, with a clock the tests
 * move by hand and a key pair made for each test. Most tests build a valid bundle, change one
 * thing, sign and save it, then compare what Load returns with what Inspect reports. Signing after
 * the change matters: the signature then holds, and the refusal comes from the check under test.
 * The last tests cover the cache paths, the choice of trusted keys and the reading of identity
 * claims from a token, with the home directory and environment lookups replaced.
 */
#include "internal/policy/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "internal/policy/test_util.h"
#include "lib/base/base64.h"
#include "lib/platform/system.h"
#include "lib/testing/fifo.h"
#include "lib/testing/testing.h"

namespace kestrova::policy {
namespace {

namespace v1 = ::kestrova::internal::policy::v1;
using testing::MakeBundle;
using testing::RecordingClock;
using testing::Sign;
using testing::SignBytes;

using lib::testing::ReadWithFIFOAt;

// The one key id the fixture's store trusts; a bundle signed under another id stops at the key
// lookup.
constexpr char kKeyID[] = "kestrova-dev-2026-08";

// Leaves the store unbound, so identity is compared only in tests that call a Bind method.
class BundleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = *lib::crypto::GenerateEd25519Key();
    // The "cache" directory does not exist yet. Save has to create it, which lets tests check its
    // mode and also that refused slugs never create it.
    store_ = std::make_unique<BundleStore>((dir_.Path() / "cache").string(),
                                           TrustedKeys{{kKeyID, key_.public_key}}, &clock_);
  }
  // Expires one hour after the fake now and holds one tool for each of three decisions; later
  // tests rely on that count and on these names.
  PolicyBundle Valid(const std::string& slug = "github") {
    return MakeBundle(slug, clock_.Now() + std::chrono::hours(1),
                      {{"list_issues", v1::CACHED_TOOL_DECISION_ALWAYS_ALLOW},
                       {"delete_repo", v1::CACHED_TOOL_DECISION_NEEDS_APPROVAL},
                       {"force_push", v1::CACHED_TOOL_DECISION_BLOCKED}});
  }
  // A failed ASSERT in here ends this helper but not the calling test, which goes on to its own
  // checks.
  void SaveSigned(const PolicyBundle& b, const std::string& slug = "github") {
    ASSERT_TRUE(store_->Save(slug, Sign(b, key_.seed, kKeyID)).has_value());
  }

  lib::testing::TempDir dir_;
  // Declared before store_, so it is destroyed after it; the store keeps a pointer to this clock.
  RecordingClock clock_;
  lib::crypto::Ed25519KeyPair key_;
  std::unique_ptr<BundleStore> store_;
};

TEST_F(BundleStoreTest, ValidBundleLoadsWithFileModes) {
  SaveSigned(Valid());
  auto b = store_->Load("github");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->tool_decisions().at("delete_repo"), v1::CACHED_TOOL_DECISION_NEEDS_APPROVAL);
  // Masking with perms::all leaves the nine permission bits, so the file must be exactly 0600 and,
  // below, the directory exactly 0700.
  EXPECT_EQ(
      std::filesystem::status(store_->Path("github")).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(store_->Dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::path(store_->Path("github")).filename(), "policy-bundle-github.bin");
}

// The literal is split because a hex escape swallows every hex digit that follows, and the "f" of
// "future" is one. The length 9 is two tag bytes, one length byte and six characters.
TEST_F(BundleStoreTest, UnknownFieldsVerifyAndAreIgnored) {
  // Field 99 (length-delimited "future") appended by a newer platform.
  std::string bytes = Valid().SerializeAsString() + std::string(
                                                        "\x9a\x06\x06"
                                                        "future",
                                                        9);
  // Signs the extended bytes directly, since the point is that verification runs on them as they
  // are and not on a re-encoded record.
  ASSERT_TRUE(store_->Save("github", SignBytes(bytes, key_.seed, kKeyID)).has_value());
  auto b = store_->Load("github");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // The three known decisions survive beside the extra field.
  EXPECT_EQ(b->tool_decisions_size(), 3);
}

// One table row per reason to refuse. The store stays unbound, so these checks must hold without
// any identity set.
TEST_F(BundleStoreTest, Refusals) {
  const auto now = clock_.Now();
  struct Case {
    const char* name;
    std::function<SignedPolicyBundle(PolicyBundle&)> make;
    const Error* want;
    // Text the message must contain as well; null means the sentinel alone is checked.
    const char* text;
  };
  auto sign = [&](const PolicyBundle& b) { return Sign(b, key_.seed, kKeyID); };
  const Case cases[] = {
      {"flipped byte",
       [&](PolicyBundle& b) {
         // Signs first and flips a bit afterwards, so the signature no longer matches the bytes.
         // The order is the reverse of the cases that change the record.
         auto s = sign(b);
         std::string bytes = s.bundle();
         bytes[bytes.size() / 2] ^= 0x01;
         s.set_bundle(bytes);
         return s;
       },
       &ErrBundleSignatureInvalid, nullptr},
      {"unknown key id", [&](PolicyBundle& b) { return Sign(b, key_.seed, "someone-else"); },
       &ErrBundleUnknownKey, "key_id \"someone-else\""},
      {"signature from another key",
       [&](PolicyBundle& b) { return Sign(b, lib::crypto::GenerateEd25519Key()->seed, kKeyID); },
       &ErrBundleSignatureInvalid, nullptr},
      {"inner record not protobuf",
       [&](PolicyBundle&) { return SignBytes("\xff\xff\xff", key_.seed, kKeyID); },
       &ErrBundleSignatureInvalid, "unmarshal bundle"},
      {"expired a second ago",
       [&](PolicyBundle& b) {
         *b.mutable_expires_at() = testing::ToTimestamp(now - std::chrono::seconds(1));
         return sign(b);
       },
       &ErrBundleExpired, nullptr},
      {"no expiry",
       [&](PolicyBundle& b) {
         // Must come back as missing and not as expired, although an unset timestamp reads as
         // 1970.
         b.clear_expires_at();
         return sign(b);
       },
       &ErrBundleMissingExpiry, nullptr},
      {"other slug",
       [&](PolicyBundle& b) {
         // Saved under "github" while naming "linear" inside, so a bundle copied to another slug's
         // file is refused.
         b.set_server_slug("linear");
         return sign(b);
       },
       &ErrBundleBindingMismatch, nullptr},
      {"empty organization",
       [&](PolicyBundle& b) {
         // Refused for being empty, with no binding to compare against.
         b.clear_organization_id();
         return sign(b);
       },
       &ErrBundleBindingMismatch, nullptr},
      {"empty user",
       [&](PolicyBundle& b) {
         b.clear_user_id();
         return sign(b);
       },
       &ErrBundleBindingMismatch, nullptr},
      {"name without decision",
       [&](PolicyBundle& b) {
         // Leaves four names against two decisions, so the count comparison refuses it before the
         // names are looked up.
         b.add_tool_names("extra");
         (*b.mutable_tool_decisions()).erase("list_issues");
         return sign(b);
       },
       &ErrBundleBindingMismatch, nullptr},
      {"more decisions than names",
       [&](PolicyBundle& b) {
         (*b.mutable_tool_decisions())["extra"] = v1::CACHED_TOOL_DECISION_ALWAYS_ALLOW;
         // Each of the three names still has its decision; the fourth decision is caught by
         // comparing the counts.
         return sign(b);
       },
       &ErrBundleBindingMismatch, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyBundle b = Valid();
    // Save does not verify, so it succeeds for every row, and each row overwrites the file of the
    // one before.
    ASSERT_TRUE(store_->Save("github", c.make(b)).has_value());
    auto got = store_->Load("github");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    if (c.text != nullptr) {
      EXPECT_NE(got.error().Message().find(c.text), std::string::npos) << got.error().Message();
    }
    // Inspect shares verify with Load and must agree on every refusal.
    EXPECT_FALSE(store_->Inspect("github").Trusted);
  }
}

TEST_F(BundleStoreTest, ExpiringExactlyNowStillPasses) {
  PolicyBundle b = Valid();
  *b.mutable_expires_at() = testing::ToTimestamp(clock_.Now());
  SaveSigned(b);
  EXPECT_TRUE(store_->Load("github").has_value());
  // One nanosecond past the expiry is enough, because verify refuses when the expiry is less than
  // now.
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(store_->Load("github").error().Is(ErrBundleExpired));
}

// Expiries beyond what the clock's nanoseconds hold clamp to the ends of
// time instead of wrapping around.
TEST_F(BundleStoreTest, ExpiriesBeyondTheClockRangeClamp) {
  // The first five rows lie above the largest second that is converted, 9,223,372,033, and clamp
  // to the latest time, so they load. The last two lie below the lower limit, clamp to the
  // earliest time and count as expired.
  struct Case {
    int64_t seconds;
    int32_t nanos;
    bool loads;
  } cases[] = {
      {9'223'372'036, 999'999'999, true},  // the last whole second that fits
      {9'223'372'037, 0, true},            // one more: wrapped to 1677 before
      {10'000'000'000, 0, true},
      {253'402'300'799, 0, true},  // 9999-12-31
      {std::numeric_limits<int64_t>::max(), 999'999'999, true},
      {-9'223'372'037, 0, false},
      {std::numeric_limits<int64_t>::min(), -999'999'999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    PolicyBundle b = Valid();
    b.mutable_expires_at()->set_seconds(c.seconds);
    b.mutable_expires_at()->set_nanos(c.nanos);
    SaveSigned(b);
    auto loaded = store_->Load("github");
    EXPECT_EQ(loaded.has_value(), c.loads) << (loaded ? "" : loaded.error().Message());
    if (!c.loads) {
      EXPECT_TRUE(loaded.error().Is(ErrBundleExpired));
    }
    // Inspect converts the expiry the same way, so the time it reports must fall on the same side
    // of now as Load's answer.
    BundleInspection in = store_->Inspect("github");
    ASSERT_TRUE(in.ExpiresAt.has_value());
    EXPECT_EQ(*in.ExpiresAt > clock_.Now(), c.loads);
  }
}

TEST_F(BundleStoreTest, FilesThatAreNotBundles) {
  auto missing = store_->Load("github");
  EXPECT_TRUE(missing.error().Is(ErrBundleNotFound)) << missing.error().Message();
  // Nothing has been saved in this test, so the directory has to be made before the file can be
  // written.
  std::filesystem::create_directories(store_->Dir());
  lib::testing::WriteFile(store_->Path("github"), "\xff\xff\xff not a record");
  auto garbage = store_->Load("github");
  EXPECT_TRUE(garbage.error().Is(ErrBundleSignatureInvalid));
  EXPECT_NE(garbage.error().Message().find("unmarshal signed bundle"), std::string::npos);
  BundleInspection in = store_->Inspect("github");
  // The bytes were read but did not decode as an envelope, so the report stops between these two
  // flags.
  EXPECT_TRUE(in.Exists);
  EXPECT_FALSE(in.Parseable);
}

// A FIFO in place of a cached bundle is not found, at once.
TEST_F(BundleStoreTest, FIFOInPlaceOfABundleDoesNotBlock) {
  // Saving first creates the cache directory, which the FIFO needs once the file itself is
  // removed.
  SaveSigned(Valid());
  std::filesystem::remove(store_->Path("github"));
  // Opening a FIFO for reading normally waits for a writer, so a plain open here could hang.
  auto loaded = ReadWithFIFOAt(store_->Path("github"), [&] { return store_->Load("github"); });
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().Is(ErrBundleNotFound)) << loaded.error().Message();
  auto in = ReadWithFIFOAt(store_->Path("github"), [&] { return store_->Inspect("github"); });
  // Something does lie at the path, but Exists counts regular files that could be read.
  EXPECT_FALSE(in.Exists);
  ASSERT_TRUE(in.VerifyErr.has_value());
  EXPECT_TRUE(in.VerifyErr->Is(ErrBundleNotFound));
}

// Covers the empty slug, both separators and "..", alone or inside a name; "a..b" has no separator
// and is still refused.
TEST_F(BundleStoreTest, BadSlugsRefusedBeforeFileAccess) {
  for (const char* slug : {"", "a/b", "a\\b", "..", "a..b"}) {
    SCOPED_TRACE(slug);
    auto save = store_->Save(slug, Sign(Valid(), key_.seed, kKeyID));
    ASSERT_FALSE(save.has_value());
    EXPECT_NE(save.error().Message().find("invalid policy bundle server slug"), std::string::npos);
    EXPECT_FALSE(store_->Load(slug).has_value());
    EXPECT_FALSE(store_->Inspect(slug).Exists);
    EXPECT_TRUE(store_->Inspect(slug).VerifyErr.has_value());
  }
  // The store's first use in this test is with bad slugs, so a directory here would mean Save went
  // past the slug check.
  EXPECT_FALSE(std::filesystem::exists(store_->Dir()));
}

TEST_F(BundleStoreTest, IdentityBinding) {
  SaveSigned(Valid());
  store_->BindIdentity("user-1", "client-1", "org-1");
  EXPECT_TRUE(store_->Load("github").has_value());
  // Each row differs from the bundle in one field, so leaving out any one of the three comparisons
  // would fail the test.
  for (auto [user, client, org] :
       std::vector<std::array<const char*, 3>>{{"user-2", "client-1", "org-1"},
                                               {"user-1", "client-2", "org-1"},
                                               {"user-1", "client-1", "org-2"}}) {
    store_->BindIdentity(user, client, org);
    EXPECT_TRUE(store_->Load("github").error().Is(ErrBundleBindingMismatch))
        << user << client << org;
  }
  // Binding on refuses an empty external user even when the token's is empty too.
  PolicyBundle anon = Valid();
  // Both sides are now empty and would compare equal; the separate test for an empty external user
  // is what refuses.
  anon.clear_external_user_id();
  SaveSigned(anon);
  store_->BindIdentity("", "client-1", "org-1");
  EXPECT_TRUE(store_->Load("github").error().Is(ErrBundleBindingMismatch));

  // Replaces the fixed identity. The function's error must surface as identity unavailable, with
  // its own text kept in the message.
  store_->BindIdentityFunc(
      [](const Context&) -> Result<PolicyIdentity> { return lib::base::Fail("signed out"); });
  // Puts the valid bundle back for the last check, where the function supplies a matching identity
  // and Load must succeed.
  SaveSigned(Valid());
  auto e = store_->Load("github");
  EXPECT_TRUE(e.error().Is(ErrBundleIdentityUnavailable));
  EXPECT_NE(e.error().Message().find("signed out"), std::string::npos);
  store_->BindIdentityFunc([](const Context&) -> Result<PolicyIdentity> {
    return PolicyIdentity{"user-1", "client-1", "org-1"};
  });
  EXPECT_TRUE(store_->Load("github").has_value());
}

// With no Bind call the external user and agent client are not compared, so neither an unfamiliar
// user nor an empty client id prevents loading.
TEST_F(BundleStoreTest, UnboundStoreAcceptsAnyUserOfTheOrganisation) {
  PolicyBundle b = Valid();
  b.set_external_user_id("someone");
  b.set_agent_client_id("");
  SaveSigned(b);
  EXPECT_TRUE(store_->Load("github").has_value());
}

// Inspect copies the content before it verifies, so an expired bundle still shows its key id,
// slug, revision and decisions next to the error.
TEST_F(BundleStoreTest, InspectExpiredShowsContentUntrusted) {
  PolicyBundle b = Valid();
  *b.mutable_expires_at() = testing::ToTimestamp(clock_.Now() - std::chrono::minutes(1));
  SaveSigned(b);
  BundleInspection in = store_->Inspect("github");
  EXPECT_TRUE(in.Exists);
  EXPECT_TRUE(in.Parseable);
  EXPECT_FALSE(in.Trusted);
  ASSERT_TRUE(in.VerifyErr.has_value());
  EXPECT_TRUE(in.VerifyErr->Is(ErrBundleExpired));
  EXPECT_EQ(in.KeyID, kKeyID);
  EXPECT_EQ(in.ServerSlug, "github");
  EXPECT_EQ(in.PolicyRevision, "rev-7");
  ASSERT_TRUE(in.ExpiresAt.has_value());
  EXPECT_EQ(*in.ExpiresAt, clock_.Now() - std::chrono::minutes(1));
  // A tool that needs approval counts as allowed here; the blocked one is listed as false and not
  // left out.
  EXPECT_EQ(in.AllowedTools,
            (std::map<std::string, bool>{
                {"delete_repo", true}, {"force_push", false}, {"list_issues", true}}));
  EXPECT_EQ(in.ToolDecisions.at("force_push"), v1::CACHED_TOOL_DECISION_BLOCKED);

  *b.mutable_expires_at() = testing::ToTimestamp(clock_.Now() + std::chrono::minutes(1));
  SaveSigned(b);
  in = store_->Inspect("github");
  // The same content with a later expiry: each Inspect starts from a new report, so no earlier
  // error lingers.
  EXPECT_TRUE(in.Trusted);
  EXPECT_FALSE(in.VerifyErr.has_value());
}

TEST(BundleCacheDirTest, Defaults) {
  // Fixes the home directory at "/h" so that the expected paths do not depend on the machine
  // running the test.
  lib::platform::ScopedOverride home(lib::platform::HomeSeam(),
                                     [] { return Result<std::string>("/h"); });
  EXPECT_EQ(DefaultBundleCacheDir(), "/h/.kestrova/cache");
  EXPECT_EQ(BundleCacheDir("", ""), BundleCacheDir("kestrova", "prod"));
  EXPECT_EQ(BundleCacheDir("qorl", "dev"), "/h/.kestrova/cache/qorl-dev");
}

TEST(TrustedKeysTest, LocalSignerOnlyInLocalEnvironment) {
  // Every environment variable reads as unset, so settings on the machine cannot influence which
  // keys are chosen.
  lib::platform::ScopedOverride env(
      lib::platform::LookupEnvSeam(),
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  // "Local" is in the list because the match is case-sensitive: it gets the same three keys as
  // "prod", without the local signer.
  for (const char* env_name : {"prod", "dev", "", "Local"}) {
    TrustedKeys keys = TrustedKeysFor(env_name);
    EXPECT_FALSE(keys.contains(kLocalDevKeyID)) << env_name;
    EXPECT_EQ(keys.size(), 3u);
  }
  TrustedKeys local = TrustedKeysFor("local");
  ASSERT_TRUE(local.contains(kLocalDevKeyID));
  EXPECT_EQ(local.size(), 4u);
  // An Ed25519 public key is 32 bytes long.
  for (const auto& [id, key] : local) EXPECT_EQ(key.size(), 32u) << id;
}

TEST(ActivePolicyIdentityTest, ReadsClaims) {
  auto token = [](std::string t) {
    return TokenFunc([t](const Context&) -> Result<std::string> { return t; });
  };
  std::string payload = lib::base::Base64Encode(
      R"({"sub":"u","azp":"c","internal_organization_id":"o","organization_name":"acme"})",
      lib::base::kBase64RawURL);
  // Two parts are enough: "h" is never decoded, and the missing signature part is not noticed. The
  // extra organization_name claim is ignored.
  auto id = ActivePolicyIdentity(Context::Background(), token("h." + payload));
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->ExternalUserID, "u");
  EXPECT_EQ(id->AgentClientID, "c");
  EXPECT_EQ(id->OrganizationID, "o");

  EXPECT_EQ(ActivePolicyIdentity(Context::Background(), nullptr).error().Message(),
            "no token source configured");
  EXPECT_EQ(ActivePolicyIdentity(Context::Background(), token("nodots")).error().Message(),
            "access token is not a JWT");
  // "!" is outside the base64 alphabet, so this fails while decoding, before any JSON is parsed.
  EXPECT_NE(ActivePolicyIdentity(Context::Background(), token("h.!!!.s"))
                .error()
                .Message()
                .find("decode access token payload"),
            std::string::npos);
  // Decodes cleanly to "[", which is incomplete JSON; the parser's exception must come back as an
  // error and not escape.
  EXPECT_NE(
      ActivePolicyIdentity(Context::Background(),
                           token("h." + lib::base::Base64Encode("[", lib::base::kBase64RawURL)))
          .error()
          .Message()
          .find("parse access token claims"),
      std::string::npos);
  auto failing =
      TokenFunc([](const Context&) -> Result<std::string> { return lib::base::Fail("expired"); });
  // The source's own message is kept behind the prefix that names the failing step.
  EXPECT_EQ(ActivePolicyIdentity(Context::Background(), failing).error().Message(),
            "fetch access token: expired");
}

}  // namespace
}  // namespace kestrova::policy

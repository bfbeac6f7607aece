/*
 * Exercises the sign-in code from the outside: token claims, the sealed credential file, then the
 * manager that caches, refreshes and drops tokens. Two fixtures supply a temporary folder and a
 * scoped master key; the manager's fixture adds a fake clock and a fake identity server. A typical
 * test stores a record, scripts the server's reply, asks for a token, then judges the outcome by
 * the number of requests sent, the record on disk and the error text. Expiry and back-off depend
 * on the fake clock, so they pass only when a test advances it. Tests that could hang run the call
 * in a second thread with a time limit.
 */
#include "internal/auth/auth.h"

#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/credentials.h"
#include "internal/auth/internal.h"
#include "internal/auth/test_util.h"
#include "internal/fsutil/fsutil.h"
#include "internal/secureenc/secureenc.h"
#include "lib/base/log.h"
#include "lib/json/json.h"
#include "lib/platform/fake_keychain.h"
#include "lib/platform/keychain.h"
#include "lib/platform/system.h"
#include "lib/testing/testing.h"
#include "proto/credentials.pb.h"

namespace kestrova::auth {

namespace json = ::kestrova::lib::json;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeIdentity;
using testutil::FormValue;
using testutil::MakeJWT;
using testutil::ScopedMasterKey;
using namespace std::chrono_literals;

// Whole seconds since the epoch, the unit that `ExpiresAt` is kept in, so a test can write an
// expiry as the fake clock's time plus a number.
int64_t Unix(lib::base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ---- claims and aliases ----------------------------------------------------

TEST(ClaimsTest, ReadsTheOrganisationAndSubjectWithoutVerifying) {
  // Both readers must give an empty string, not an error, for anything they can't read: a missing
  // payload, bad base64, bad JSON or a claim of the wrong type. The last case shows that each
  // claim stands alone, since the numeric organisation gives "" while the subject beside it is
  // still read. Only the organisation is lower-cased; "User-X" keeps its case.
  struct Case {
    std::string name, token, org, sub;
  } cases[] = {
      {"mixed case organisation",
       MakeJWT({{"internal_organization_id", "AbC-12"}, {"sub", "User-X"}}), "abc-12", "User-X"},
      {"padded payload",
       "h." + lib::base::Base64Encode(R"({"sub":"s1"})", lib::base::kBase64URL) + ".sig", "", "s1"},
      {"two parts only",
       "h." + lib::base::Base64Encode(R"({"sub":"s2"})", lib::base::kBase64RawURL), "", "s2"},
      {"no payload part", "justonepart", "", ""},
      {"payload not base64url", "h.!!!.sig", "", ""},
      {"payload not JSON",
       "h." + lib::base::Base64Encode("not json", lib::base::kBase64RawURL) + ".s", "", ""},
      {"claim of the wrong type", MakeJWT({{"internal_organization_id", 7}, {"sub", "s3"}}), "",
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrganizationIDFromToken(c.token), c.org) << c.name;
    EXPECT_EQ(SubjectFromToken(c.token), c.sub) << c.name;
  }
}

TEST(ClaimsTest, OrganisationAliases) {
  // The cases sit on both sides of each rule: 100 characters pass and 101 fail, and '-', '.' and
  // '_' are allowed inside an alias but not as its first character.
  struct Case {
    std::string alias;
    bool ok;
  } cases[] = {
      {"acme", true},
      {"a", true},
      {"Acme.Corp_1-x", true},
      {std::string(100, 'a'), true},
      {std::string(101, 'a'), false},
      {"", false},
      {"-acme", false},
      {".acme", false},
      {"_acme", false},
      {"ac me", false},
      {"acme/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOrganizationAlias(c.alias), c.ok) << c.alias;
}

TEST(CredentialsTest, ExpiryBoundaries) {
  // A token counts as due 60 s before its expiry. With an expiry of 1000, second 939 leaves 61 s
  // and is early enough, while 940 leaves exactly 60 s and is due. Expiry itself is inclusive: the
  // token is dead at 1000, not at 1001.
  Credentials c{.ExpiresAt = 1000};
  EXPECT_FALSE(c.NeedsRefresh(939));
  EXPECT_TRUE(c.NeedsRefresh(940));
  EXPECT_FALSE(c.IsExpired(999));
  EXPECT_TRUE(c.IsExpired(1000));
  // An expiry of 0 means unknown and answers true to both questions. The manager therefore has to
  // treat it separately when there is no refresh token; StoredRecordsWithoutRefresh covers that.
  Credentials unknown{};
  EXPECT_TRUE(unknown.NeedsRefresh(1));
  EXPECT_TRUE(unknown.IsExpired(1));
}

TEST(TokenEndpointErrorTest, Texts) {
  EXPECT_EQ(
      (TokenEndpointError{"refresh", 400, "https://id/token", "invalid_grant", "{...}"}).Text(),
      "refresh failed: status 400 from https://id/token: {...}");
  // The `Code` member doesn't appear in the text by itself; only the body does, and an empty body
  // is spelled out so that the message doesn't end in a bare colon.
  EXPECT_EQ((TokenEndpointError{"token request", 502, "https://id/token", "", ""}).Text(),
            "token request failed: status 502 from https://id/token (empty body)");
}

// ---- credential store ------------------------------------------------------

class CredentialStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return (dir_.Path() / "credentials" / "kestrova-prod.json").string(); }
  lib::testing::TempDir dir_;
  // Must stay below `dir_`: members are built in the order they are declared, and this one takes
  // its path from the folder. Destruction runs in reverse, so the key goes before the folder that
  // holds it.
  ScopedMasterKey key_{dir_.Path()};
};

TEST_F(CredentialStoreTest, SavesSealedProtobufThatOpensAgain) {
  CredentialStore store(Path());
  Credentials in{"access-1", "refresh-1", 1767225600, "Bearer"};
  // The "credentials" folder doesn't exist yet, so this save also has to create it. The modes
  // checked below, 0600 for the file and 0700 for the folder, keep other users away from both.
  ASSERT_OK(store.Save(in));
  std::string raw = lib::testing::ReadFile(Path());
  EXPECT_TRUE(secureenc::LooksSealed(raw));
  EXPECT_EQ(raw.find("access-1"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir_.Path() / "credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // The plaintext is the protobuf record.
  auto key = secureenc::MasterKey();
  // The file is opened by hand here, without `Load`, to pin the format on disk. A round trip alone
  // would still pass if `Save` and `Load` changed together and could no longer read older files.
  ASSERT_OK(key);
  auto plain = secureenc::Open(*key, raw);
  ASSERT_OK(plain);
  kestrova::cli::v1::Credentials rec;
  ASSERT_TRUE(rec.ParseFromString(*plain));
  EXPECT_EQ(rec.refresh_token(), "refresh-1");
  EXPECT_EQ(rec.expires_at(), 1767225600);

  auto out = store.Load();
  ASSERT_OK(out);
  EXPECT_EQ(*out, in);
}

TEST_F(CredentialStoreTest, MigratesLegacyJSONAndLoadsTheSealedFormNextTime) {
  lib::testing::WriteFile(
      Path(), R"({"access_token":"old-tok","expires_at":0,"token_type":"Bearer","extra":1})");
  CredentialStore store(Path());
  // This load takes the JSON path: the absent refresh token becomes "", the unknown member "extra"
  // is ignored, and the record is saved again in sealed form. The second load below then takes the
  // sealed path and must give an equal record.
  auto first = store.Load();
  ASSERT_OK(first);
  EXPECT_EQ(*first, (Credentials{"old-tok", "", 0, "Bearer"}));
  std::string raw = lib::testing::ReadFile(Path());
  EXPECT_TRUE(secureenc::LooksSealed(raw)) << raw;
  auto second = store.Load();
  ASSERT_OK(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(CredentialStoreTest, LegacyFileIsStillUsableWhenItsMigrationCannotBeSaved) {
  lib::testing::WriteFile(Path(),
                          R"({"access_token":"old-tok","refresh_token":"r","expires_at":5})");
  lib::base::LogCapture log;
  // Declared outside the block, with a failure as its first value, so that the result can be
  // checked after the limit is lifted. The limit applies to the whole process, so it must not
  // still be in force when the later steps write files.
  lib::base::Result<Credentials> got = lib::base::Fail("not loaded");
  {
    // Writes of more than 8 bytes fail (even for root), so the re-save fails.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write returns an error instead, and that is the failure the store has to
    // cope with.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the soft one can be
    // raised again afterwards without special rights.
    tiny.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    got = CredentialStore(Path()).Load();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
  }
  ASSERT_OK(got);
  EXPECT_EQ(got->AccessToken, "old-tok");
  EXPECT_THAT(
      log.Text(),
      HasSubstr("[auth] migrate legacy credentials: re-save failed, using in-memory credentials"));
  // The failed re-save must not have damaged the only copy: the file still begins as JSON, which
  // is what lets the next load migrate it.
  EXPECT_THAT(lib::testing::ReadFile(Path()), StartsWith("{"));
  // The next load migrates it.
  ASSERT_OK(CredentialStore(Path()).Load());
  EXPECT_TRUE(secureenc::LooksSealed(lib::testing::ReadFile(Path())));
}

TEST_F(CredentialStoreTest, UnreadableFiles) {
  // The first and third cases differ by one byte. At 27 bytes the content is too short to be taken
  // as sealed and goes to the JSON parser; at 28 bytes it is taken as sealed and fails to open,
  // hence the different error. The array is valid JSON but not an object, so it is no legacy
  // record either.
  struct Case {
    std::string name, content, error;
  } cases[] = {
      {"27 bytes, not JSON", std::string(27, 'x'),
       "parse credentials: not sealed protobuf and not legacy JSON: "},
      {"a JSON array", "[1,2]", "parse credentials: not sealed protobuf and not legacy JSON: "},
      {"28 bytes of noise", std::string(28, 'x'),
       "open sealed credentials " + Path() +
           ": sealed with a different master key than this session resolved"},
  };
  for (const Case& c : cases) {
    lib::testing::WriteFile(Path(), c.content);
    auto got = CredentialStore(Path()).Load();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().Message(), StartsWith(c.error)) << c.name;
    EXPECT_EQ(lib::testing::ReadFile(Path()), c.content)
        << c.name << ": the file must stay as it was";
  }
  auto missing = CredentialStore(Path() + ".none").Load();
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), StartsWith("read credentials: "));
}

TEST_F(CredentialStoreTest, SealedUnderAnotherKeyGivesAdviceAndIsLeftInPlace) {
  CredentialStore store(Path());
  ASSERT_OK(store.Save({"a", "r", 10, "Bearer"}));
  std::string before = lib::testing::ReadFile(Path());
  // Switches the session to another key after the save, so the file is intact but can't be opened.
  // Callers recognise this case with `Is`, and the file must be left alone because the earlier key
  // would still open it.
  key_.Use(dir_.Path() / "other.key", 'z');
  auto got = store.Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(secureenc::ErrSealedWithDifferentKey));
  EXPECT_THAT(got.error().Message(), HasSubstr("sealed with a different master key than this "
                                               "session resolved (run `kestrova auth login` "
                                               "to replace them): "));
  // The advice about the local key file belongs only to sessions whose key came from that file.
  // Here the key comes from elsewhere, so naming it would mislead the user.
  EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("~/.kestrova/.key")));
  EXPECT_EQ(lib::testing::ReadFile(Path()), before);
}

TEST_F(CredentialStoreTest, AnotherKeyFromTheLocalKeyFileGivesTheLongerHint) {
  lib::testing::TempDir home;
  auto keychain = std::make_shared<lib::platform::FakeKeychain>();
  // Both reading and writing the keychain fail, so the session can neither find a key there nor
  // put one there, and key resolution has to fall back on the file under the home folder.
  for (auto op : {lib::platform::FakeKeychain::Op::kGet, lib::platform::FakeKeychain::Op::kSet}) {
    keychain->FailOn(op, lib::platform::kErrKeychainUnavailable);
  }
  lib::platform::ScopedOverride home_seam(
      lib::platform::HomeSeam(), lib::platform::HomeFunc([&] {
        return lib::base::Result<std::string>(home.Path().string());
      }));
  lib::platform::ScopedOverride kc_seam(lib::platform::KeychainSeam(),
                                        lib::platform::KeychainPtr(keychain));
  std::string path = (home.Path() / ".kestrova" / "credentials" / "kestrova-prod.json").string();
  // Sealed under one key, then the local key file holds another.
  ASSERT_OK(CredentialStore(path).Save({"a", "r", 10, "Bearer"}));
  // The save above used the fixture's key. Removing the variable and dropping the cached key
  // forces a new resolution, which now finds the file written two lines down; without the reset,
  // the first key could still be served from the cache. The `KeySource` check confirms the new
  // place before the hint, which depends on it, is tested.
  unsetenv("KESTROVA_MASTER_KEY_FILE");
  secureenc::ResetCache();
  lib::testing::WriteFile(home.Path() / ".kestrova" / ".key", std::string(32, 'k'));
  ASSERT_EQ(secureenc::KeySource(), secureenc::KeyPlace::kFile);
  auto got = CredentialStore(path).Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(secureenc::ErrSealedWithDifferentKey));
  EXPECT_THAT(got.error().Message(), HasSubstr("(if ~/.kestrova/.key was created by a session "
                                               "without OS keychain access (e.g. over SSH) "
                                               "after you logged in, move it aside and retry from "
                                               "the session that logged in; otherwise run "
                                               "`kestrova auth login` to replace them): "));
}

// An unfinished rekey re-sealed the file under its staged key: the advice is
// to finish the rekey. A staged key that does not open the file changes
// nothing.
TEST_F(CredentialStoreTest, FileSealedByAnUnfinishedRekeyAdvisesRekey) {
  lib::testing::TempDir home;
  auto keychain = std::make_shared<lib::platform::FakeKeychain>();
  keychain->FailOn(lib::platform::FakeKeychain::Op::kGet, lib::platform::kErrKeychainUnavailable);
  lib::platform::ScopedOverride home_seam(
      lib::platform::HomeSeam(), lib::platform::HomeFunc([&] {
        return lib::base::Result<std::string>(home.Path().string());
      }));
  lib::platform::ScopedOverride kc_seam(lib::platform::KeychainSeam(),
                                        lib::platform::KeychainPtr(keychain));
  const std::string staged(32, 's');
  // Written only after the home override is in place, so that the path is worked out against the
  // temporary home folder.
  lib::testing::WriteFile(secureenc::StagedKeyFilePath(), staged);
  std::string plain;
  ASSERT_TRUE(kestrova::cli::v1::Credentials().SerializeToString(&plain));
  std::filesystem::create_directories(dir_.Path() / "credentials");
  // Neither key is the session's own, so both files fail with the same different-key error. Only
  // the first one opens with the staged key, and that alone turns the advice from signing in again
  // to finishing the rekey. What the record contains plays no part, since neither load gets as far
  // as returning it.
  struct Case {
    std::string sealing_key;
    bool rekey_advice;
  } cases[] = {{staged, true}, {std::string(32, 'o'), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rekey_advice);
    ASSERT_OK_AND_ASSIGN(std::string sealed, secureenc::Seal(c.sealing_key, plain));
    lib::testing::WriteFile(Path(), sealed);
    auto got = CredentialStore(Path()).Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(secureenc::ErrSealedWithDifferentKey));
    EXPECT_EQ(got.error().Is(ErrRekeyInterrupted), c.rekey_advice);
    EXPECT_EQ(
        got.error().Message().find("re-run `kestrova rekey` to finish it") != std::string::npos,
        c.rekey_advice)
        << got.error().Message();
    // The two hints exclude each other. The comparison is with `== npos`, so for the staged key it
    // demands that the login hint is absent, and for the other key that it is present.
    EXPECT_EQ(got.error().Message().find("`kestrova auth login`") == std::string::npos,
              c.rekey_advice)
        << got.error().Message();
    EXPECT_EQ(lib::testing::ReadFile(Path()), sealed);
  }
}

TEST_F(CredentialStoreTest, CorruptAfterDecryption) {
  auto key = secureenc::MasterKey();
  ASSERT_OK(key);
  // Sealed with the session's own key, so decryption succeeds and the failure comes from parsing
  // the record. The message must say so, because the advice about a different key would be wrong
  // here.
  auto sealed = secureenc::Seal(*key, "\xff\xff\xff\xff garbage");
  ASSERT_OK(sealed);
  std::filesystem::create_directories(dir_.Path() / "credentials");
  lib::testing::WriteFile(Path(), *sealed);
  auto got = CredentialStore(Path()).Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(),
              StartsWith("open sealed credentials " + Path() + ": corrupt after decryption: "));
}

// Temporaries a dead writer left (sealed copies of the tokens) go at the
// next load or save; a write in progress and other files stay.
TEST_F(CredentialStoreTest, StaleTemporariesOfTheFileAreRemoved) {
  CredentialStore store(Path());
  ASSERT_OK(store.Save({"a", "r", 10, "Bearer"}));
  const std::filesystem::path dir = dir_.Path() / "credentials";
  // Taken from the file system's own clock, because `last_write_time` needs a time of that type.
  // The fixture has no fake clock, so age is made by back-dating the files.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(30);
  // Two conditions must both hold for a file to be removed: a ".tmp-" or ".rekey-" suffix followed
  // by digits only, and an old modification time. So "tmp-777" stays for being recent and "tmp-x1"
  // for its letter. The "kestrova-dev.json" case shows that the clean-up covers temporaries of
  // other credential files in the folder too.
  struct Case {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      {"kestrova-prod.json.tmp-12345", true, true},
      {"kestrova-prod.json.rekey-987", true, true},
      {"kestrova-prod.json.tmp-777", false, false},  // another process is writing it
      {"kestrova-prod.json.tmp-x1", true, false},
      {"kestrova-prod.json.bak", true, false},
      {"kestrova-dev.json.tmp-1", true, true},
      {"kestrova-prod.json.organization", true, false},
  };
  for (std::string_view op : {"load", "save"}) {
    SCOPED_TRACE(op);
    for (const Case& c : cases) {
      // All the files are written again for each operation, since the load pass has already
      // removed some of them. Otherwise the save pass would find nothing to clean and pass without
      // proving anything.
      lib::testing::WriteFile(dir / c.name, "sealed copy");
      if (c.old) std::filesystem::last_write_time(dir / c.name, old);
    }
    if (op == "load") {
      ASSERT_OK(store.Load());
    } else {
      ASSERT_OK(store.Save({"b", "r", 10, "Bearer"}));
    }
    for (const Case& c : cases)
      EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  }
}

// A FIFO in the credential file's place is refused at once: a plain read
// would wait for a writer forever.
TEST_F(CredentialStoreTest, FIFOInPlaceOfTheFileIsRefusedWithoutBlocking) {
  std::filesystem::create_directories(dir_.Path() / "credentials");
  ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0);
  // Runs in another thread so that a blocked read shows up as a failure after 10 s instead of
  // hanging the whole test run.
  auto load = std::async(std::launch::async, [&] { return CredentialStore(Path()).Load(); });
  // The blocked read has to be released before leaving, because the destructor of a future from
  // `std::async` waits for its task. Opening the write end without blocking succeeds only if a
  // reader is there, and closing it gives that reader an end of file.
  if (load.wait_for(10s) != std::future_status::ready) {
    // A writer that opens and closes ends the blocked read.
    int fd = ::open(Path().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    (void)load.get();
    FAIL() << "Load blocked on the FIFO";
  }
  auto got = load.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(fsutil::IsNotRegular(got.error())) << got.error().Message();
  EXPECT_THAT(got.error().Message(), StartsWith("read credentials: "));
  EXPECT_THAT(got.error().Message(), HasSubstr("is not a regular file"));
  // The manager reports it as no usable sign-in, also without blocking.
  AuthManagerConfig cfg{.CredPath = Path()};
  EXPECT_FALSE(NewAuthManager(cfg)->IsAuthenticated());
}

TEST_F(CredentialStoreTest, ClearTwiceSucceeds) {
  CredentialStore store(Path());
  ASSERT_OK(store.Save({"a", "", 0, ""}));
  ASSERT_OK(store.Clear());
  EXPECT_FALSE(std::filesystem::exists(Path()));
  // The file is already gone at this point. Clearing must still succeed, so that signing out can
  // be repeated or run with nothing stored.
  ASSERT_OK(store.Clear());
}

// ---- sign-in manager -------------------------------------------------------

class AuthManagerTest : public ::testing::Test {
 protected:
  std::string CredPath() const {
    return (dir_.Path() / "credentials" / "kestrova-prod.json").string();
  }
  int64_t Now() const { return Unix(clock_.Now()); }
  std::unique_ptr<AuthManager> Manager(AuthManagerConfig cfg = {}) {
    // The two slashes added to the realm make these tests also check that discovery works when the
    // configured URL ends in slashes. The realm is kept as given in error texts, which is why one
    // message further down contains "//".
    if (cfg.RealmURL.empty()) cfg.RealmURL = idp_.Realm() + "//";
    if (cfg.ClientID.empty()) cfg.ClientID = "kestrova-cli";
    // Replaces whatever the caller set, so each manager made here runs on the fixture's clock. The
    // manager keeps only the pointer, so it must not outlive the fixture; the tests hold managers
    // as locals, which go first.
    cfg.TimeSource = &clock_;
    return NewAuthManager(std::move(cfg));
  }
  // A failed assertion here returns from this helper only; the test that called it carries on and
  // is reported as failed.
  void Store(const Credentials& c) { ASSERT_OK(CredentialStore(CredPath()).Save(c)); }
  Credentials Stored() {
    // Reads through a new store, so the result is what is on disk and not what a manager holds in
    // memory. If the load fails, the test is marked as failed and goes on with an empty record.
    auto c = CredentialStore(CredPath()).Load();
    EXPECT_TRUE(c.has_value());
    return c.value_or(Credentials{});
  }
  // Counts requests to the token endpoint only. Discovery is counted apart, in `DiscoveryHits`, so
  // one grant adds exactly one here even when it is the manager's first.
  size_t Sent() const { return idp_.Requests().size(); }

  lib::testing::TempDir dir_;
  ScopedMasterKey key_{dir_.Path()};
  lib::testing::FakeClock clock_;
  FakeIdentity idp_;
};

TEST_F(AuthManagerTest, ClientCredentialsSendsTheGrantAndCachesTheToken) {
  idp_.SetHandler(
      [](const lib::base::FormPairs&) { return FakeIdentity::Token("h.m2m-1.s", 300); });
  auto mgr =
      Manager({.ClientID = "acme-m2m", .ClientSecret = "s3cret", .Audience = "kestrova-platform"});
  auto tok = mgr->GetAccessToken();
  ASSERT_OK(tok);
  EXPECT_EQ(*tok, "h.m2m-1.s");
  ASSERT_EQ(Sent(), 1u);
  auto form = idp_.Requests()[0];
  EXPECT_EQ(FormValue(form, "grant_type"), "client_credentials");
  EXPECT_EQ(FormValue(form, "client_id"), "acme-m2m");
  EXPECT_EQ(FormValue(form, "client_secret"), "s3cret");
  EXPECT_EQ(FormValue(form, "audience"), "kestrova-platform");
  EXPECT_EQ(idp_.ContentTypes()[0], "application/x-www-form-urlencoded");

  // Served from memory while more than 60 s from expiry; at 60 s, not.
  clock_.Advance(239s);
  ASSERT_OK(mgr->GetAccessToken());
  EXPECT_EQ(Sent(), 1u);
  clock_.Advance(1s);
  ASSERT_OK(mgr->GetAccessToken());
  EXPECT_EQ(Sent(), 2u);
  // Two grants but one discovery: the manager keeps the endpoints after the first success.
  EXPECT_EQ(idp_.DiscoveryHits(), 1);
  // No credential path: nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "credentials"));
}

// A usable token is served while another caller's grant is in flight,
// without waiting for it.
TEST_F(AuthManagerTest, UsableTokenIsServedWhileAGrantIsInFlight) {
  idp_.SetHandler([](const lib::base::FormPairs&) { return FakeIdentity::Token("h.one.s", 300); });
  auto mgr = Manager({.ClientID = "acme-m2m", .ClientSecret = "s3cret"});
  ASSERT_OK(mgr->GetAccessToken());
  ASSERT_OK(mgr->GetAccessToken());  // this thread's copy of it
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  idp_.SetHandler([released](const lib::base::FormPairs&) {
    // The wait has a limit so that an early failure in this test can't block for good: leaving the
    // test waits for the grant's thread, which in turn waits for this reply.
    released.wait_for(30s);
    return FakeIdentity::Token("h.two.s", 300);
  });
  auto grant = std::async(std::launch::async, [&] { return mgr->ClientCredentialsLogin(); });
  // Polls for up to 5 s until the second request has arrived. Only then is it certain that the
  // grant is in progress and holds the manager's lock, which is the state the next call has to get
  // past.
  for (int i = 0; i < 1000 && Sent() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(Sent(), 2u) << "the grant is at the identity provider";
  // A new thread has no copy of the token of its own, so this call has to fetch the shared one.
  // Calling from the test's thread would only prove that its private copy works.
  auto served = std::async(std::launch::async, [&] { return mgr->GetAccessToken(); });
  const bool prompt = served.wait_for(10s) == std::future_status::ready;
  // Released before anything is checked, whatever the outcome, so that a failure doesn't leave
  // both threads waiting. `prompt` was recorded earlier, so the release can't turn a late answer
  // into a pass.
  release.set_value();
  EXPECT_TRUE(prompt) << "waited for the grant in flight";
  auto tok = served.get();
  ASSERT_OK(tok);
  EXPECT_EQ(*tok, "h.one.s");
  auto granted = grant.get();
  ASSERT_OK(granted);
  EXPECT_EQ(*granted, "h.two.s");
  EXPECT_EQ(*mgr->GetAccessToken(), "h.two.s") << "the new grant is the one served next";
}

// Signing out ends a token held in memory too, however long it had left.
TEST_F(AuthManagerTest, LogoutEndsTheTokenHeldInMemory) {
  auto mgr = Manager({.CredPath = CredPath()});
  Store({"h.live.s", "", Now() + 3600, "Bearer"});
  ASSERT_OK(mgr->GetAccessToken());
  ASSERT_OK(mgr->GetAccessToken());  // now served from memory
  ASSERT_OK(mgr->Logout());
  // This thread still holds its own copy with almost an hour left. The copy is usable only while
  // the manager's generation matches, so signing out has to change the generation as well as
  // remove the file.
  EXPECT_FALSE(mgr->GetAccessToken().has_value());
}

TEST_F(AuthManagerTest, ClientCredentialsWithoutExpiryLogsInAgainEveryCall) {
  idp_.SetHandler(
      [](const lib::base::FormPairs&) { return FakeIdentity::Token("h.m2m.s", std::nullopt); });
  auto mgr = Manager({.ClientSecret = "s", .CredPath = CredPath()});
  // Without "expires_in" the token is recorded as expiring at the moment it arrives, so it is
  // never fit for the cache and each of the three calls sends a grant. The stored copy doesn't
  // help: in machine mode it is written but not read back.
  for (int i = 0; i < 3; ++i) ASSERT_OK(mgr->GetAccessToken());
  EXPECT_EQ(Sent(), 3u);
  EXPECT_EQ(Stored().AccessToken, "h.m2m.s");
  EXPECT_EQ(Stored().ExpiresAt, Now());
}

TEST_F(AuthManagerTest, ClientCredentialsFailures) {
  auto mgr = Manager({.ClientSecret = "bad"});
  idp_.SetHandler([](const lib::base::FormPairs&) {
    return lib::net::Response{.status = 401, .body = "  {\"error\":\"invalid_client\"}\n"};
  });
  auto got = mgr->ClientCredentialsLogin();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "token request failed: status 401 from " + idp_.TokenEndpoint() +
                                       ": {\"error\":\"invalid_client\"}");
  // The message is for people; code that has to react to a particular failure reads the payload.
  // The message also shows the body trimmed of its outer spaces and newline.
  const TokenEndpointError* t = got.error().As<TokenEndpointError>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Code, "invalid_client");
  EXPECT_EQ(t->Status, 401);

  idp_.SetHandler(
      [](const lib::base::FormPairs&) { return lib::net::Response{.status = 200, .body = "{"}; });
  got = mgr->ClientCredentialsLogin();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("parse token response: "));

  // A failed discovery is not remembered.
  auto fresh = Manager({.ClientSecret = "s"});
  // Needs the new manager made above, as the first one already has its endpoints and would never
  // ask again. The failure must not be stored in their place, so the same manager succeeds once
  // the server recovers.
  idp_.SetDiscoveryStatus(503);
  got = fresh->GetAccessToken();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "OIDC discovery: OIDC discovery returned 503");
  idp_.SetDiscoveryStatus(200);
  idp_.SetHandler([](const lib::base::FormPairs&) { return FakeIdentity::Token("h.ok.s", 300); });
  ASSERT_OK(fresh->GetAccessToken());
}

// A 200 reply without a usable token must leave the working sign-in alone,
// whichever grant received it.
TEST_F(AuthManagerTest, BadTokenRepliesReplaceNothing) {
  // Four bytes over the limit and still of the right shape, with three non-empty parts, so that
  // only its length can cause the refusal.
  const std::string big = "h." + std::string(internal::kMaxTokenBytes, 'x') + ".s";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"no token", R"({"token_type":"Bearer"})", "the reply carries no access_token"},
      {"empty token", R"({"access_token":"","token_type":"Bearer"})",
       "the reply carries no access_token"},
      {"not a JWT", R"({"access_token":"opaque-value","token_type":"Bearer"})",
       "the access_token is not a JWT"},
      {"one dot", R"({"access_token":"a.b","token_type":"Bearer"})",
       "the access_token is not a JWT"},
      {"empty payload", R"({"access_token":"a..s","token_type":"Bearer"})",
       "the access_token is not a JWT"},
      {"oversized token", json::Value{{"access_token", big}, {"expires_in", 300}}.dump(),
       "a token in the reply exceeds 65536 bytes"},
      {"oversized refresh token",
       json::Value{{"access_token", "h.p.s"},
                   {"refresh_token", std::string(internal::kMaxTokenBytes + 1, 'r')}}
           .dump(),
       "a token in the reply exceeds 65536 bytes"},
      {"oversized reply", std::string(internal::kMaxTokenReplyBytes + 1, ' '),
       "token endpoint reply exceeds 1048576 bytes"},
  };
  // With 30 s left the record is due for refresh but not yet expired. That makes the user's
  // manager below try the refresh, receive the bad reply, and still have a valid token to fall
  // back on.
  const Credentials good{"h.good.s", "r-good", Now() + 30, "Bearer"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(good);
    idp_.SetHandler([&](const lib::base::FormPairs&) {
      return lib::net::Response{.status = 200, .body = c.body};
    });

    // Both managers are new for each case, so no cached token and no back-off from an earlier case
    // can hide a request. The record is stored again at the top of the loop for the same reason.
    auto m2m = Manager({.ClientSecret = "s", .CredPath = CredPath()});
    auto got = m2m->ClientCredentialsLogin();
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    EXPECT_EQ(Stored(), good);

    // The refresh fails too; the stored token is still valid and served.
    auto user = Manager({.CredPath = CredPath()});
    auto tok = user->GetAccessToken();
    ASSERT_OK(tok);
    EXPECT_EQ(*tok, "h.good.s");
    EXPECT_EQ(Stored(), good);
  }
}

// Expiries at the ends of int64_t clamp instead of wrapping: a token that
// never expires is served from the cache, one expired since the dawn of
// time is refreshed.
TEST_F(AuthManagerTest, ExpiriesAtTheEndsOfTheRangeClamp) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Working out the time left by plain subtraction would wrap here: the lowest value minus the
  // current time comes out as a huge positive number, and the token would look fresh.
  EXPECT_TRUE((Credentials{.ExpiresAt = kMin}).NeedsRefresh(Now()));
  EXPECT_TRUE((Credentials{.ExpiresAt = kMin}).IsExpired(Now()));
  EXPECT_FALSE((Credentials{.ExpiresAt = kMax}).NeedsRefresh(Now()));

  idp_.SetHandler([](const lib::base::FormPairs&) {
    return lib::net::Response{
        .status = 200,
        .body = R"({"access_token":"h.forever.s","expires_in":9223372036854775807})"};
  });
  auto m2m = Manager({.ClientSecret = "s", .CredPath = CredPath()});
  ASSERT_OK(m2m->GetAccessToken());
  ASSERT_OK(m2m->GetAccessToken());
  EXPECT_EQ(Sent(), 1u) << "the second call must come from the cache";
  // The current time plus this lifetime is more than the type can hold. A wrapped sum would be
  // negative, and the token would count as expired on arrival; the sum has to stop at the maximum
  // instead.
  EXPECT_EQ(Stored().ExpiresAt, kMax);

  Store({"h.ancient.s", "r-old", kMin, "Bearer"});
  idp_.SetHandler(
      [](const lib::base::FormPairs&) { return FakeIdentity::Token("h.fresh.s", 600); });
  auto user = Manager({.CredPath = CredPath()});
  auto tok = user->GetAccessToken();
  ASSERT_OK(tok);
  EXPECT_EQ(*tok, "h.fresh.s");
  EXPECT_EQ(Sent(), 2u);

  // Without a refresh token such a record is handed out as it is, but never
  // from the cache: every call reads the file again.
  Store({"h.ancient.s", "", kMin, "Bearer"});
  auto plain = Manager({.CredPath = CredPath()});
  ASSERT_OK(plain->GetAccessToken());
  std::filesystem::remove(CredPath());
  EXPECT_FALSE(plain->GetAccessToken().has_value());
}

TEST_F(AuthManagerTest, StoredRecordsWithoutRefresh) {
  auto mgr = Manager({.CredPath = CredPath()});
  auto none = mgr->GetAccessToken();
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), StartsWith("no stored credentials: read credentials: "));

  // Unknown expiry and no refresh token: served every time, never expired.
  Store({"forever", "", 0, "Bearer"});
  for (int i = 0; i < 2; ++i) {
    auto t = mgr->GetAccessToken();
    ASSERT_OK(t);
    EXPECT_EQ(*t, "forever");
  }
  EXPECT_EQ(Sent(), 0u);

  auto other = Manager({.CredPath = CredPath()});
  // One second past a known expiry and no way to refresh, so the call fails with advice for the
  // user. Compare the record above, whose expiry of 0 is unknown rather than past and which is
  // therefore served.
  Store({"old", "", Now() - 1, "Bearer"});
  auto expired = other->GetAccessToken();
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().Message(),
            "token expired -- run 'kestrova auth login' in another terminal to re-authenticate");
}

TEST_F(AuthManagerTest, RefreshKeepsTheOldRefreshTokenWhenNoneComesBack) {
  auto mgr = Manager({.CredPath = CredPath(), .Audience = "aud"});
  // 30 s left is inside the 60 s margin, so the first call refreshes although the token is still
  // valid.
  Store({"a1", "r1", Now() + 30, "Bearer"});
  idp_.SetHandler([](const lib::base::FormPairs&) { return FakeIdentity::Token("h.a2.s", 600); });
  auto t = mgr->GetAccessToken();
  ASSERT_OK(t);
  EXPECT_EQ(*t, "h.a2.s");
  auto form = idp_.Requests().at(0);
  EXPECT_EQ(FormValue(form, "grant_type"), "refresh_token");
  EXPECT_EQ(FormValue(form, "refresh_token"), "r1");
  EXPECT_EQ(FormValue(form, "client_id"), "kestrova-cli");
  // An audience is configured but is not sent with a refresh, unlike with client credentials. The
  // secret is empty too, since this manager signs in as a user.
  EXPECT_EQ(FormValue(form, "audience"), "");
  EXPECT_EQ(FormValue(form, "client_secret"), "");
  // The reply carried no refresh token. Storing an empty one would end the session at the next
  // expiry, so "r1" has to be carried over into the new record.
  EXPECT_EQ(Stored(), (Credentials{"h.a2.s", "r1", Now() + 600, "Bearer"}));
  // Cached now: no file read, no request.
  std::filesystem::remove(CredPath());
  ASSERT_OK(mgr->GetAccessToken());
  EXPECT_EQ(Sent(), 1u);
}

TEST_F(AuthManagerTest, UnknownExpiryWithARefreshTokenRefreshesOnEveryCacheMiss) {
  auto mgr = Manager({.CredPath = CredPath()});
  Store({"z", "r", 0, "Bearer"});
  // No "expires_in": the new record expires at once, so nothing is cached.
  idp_.SetHandler(
      [](const lib::base::FormPairs&) { return FakeIdentity::Token("h.n.s", std::nullopt); });
  // The old refresh token is kept after each reply, so every round can refresh again; the count
  // rises by exactly one per call.
  for (size_t i = 1; i <= 3; ++i) {
    auto t = mgr->GetAccessToken();
    ASSERT_OK(t);
    EXPECT_EQ(*t, "h.n.s");
    EXPECT_EQ(Sent(), i);
  }
}

TEST_F(AuthManagerTest, RefreshBackOffDoublesFromTwoToSixtySeconds) {
  auto mgr = Manager({.CredPath = CredPath()});
  idp_.SetHandler([](const lib::base::FormPairs&) {
    return lib::net::Response{.status = 503, .body = "busy"};
  });
  // Due for refresh but still valid, however far the fake clock moves.
  auto call = [&] {
    // Stored again before each call because the clock moves by up to 60 s between them. 59 s left
    // is inside the 60 s margin, so a refresh is due, yet the token is valid and can be served
    // when the refresh fails.
    Store({"still-valid", "r1", Now() + 59, "Bearer"});
    auto t = mgr->GetAccessToken();
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  };
  lib::base::LogCapture log;
  EXPECT_EQ(call(), "still-valid");
  ASSERT_EQ(Sent(), 1u);
  EXPECT_THAT(log.Text(),
              HasSubstr("[auth] refresh failed (refresh failed: status 503 from " +
                        idp_.TokenEndpoint() + ": busy), using existing token (expires in 59s)"));
  size_t sent = 1;
  // Each round starts just after a failed refresh. For the 2 s wait, the call at +1 s sends
  // nothing and the call at +2 s sends one request, which fails and doubles the wait to 4 s. After
  // 32 the next value would be 64, so the two rounds of 60 show the upper limit. Eight requests
  // have gone out by the end.
  for (int wait : {2, 4, 8, 16, 32, 60, 60}) {
    clock_.Advance(std::chrono::seconds(wait - 1));
    call();
    EXPECT_EQ(Sent(), sent) << "a call during the " << wait << " s wait sends nothing";
    clock_.Advance(1s);
    call();
    EXPECT_EQ(Sent(), ++sent) << "after the " << wait << " s wait one refresh goes out";
  }
  EXPECT_THAT(log.Text(), HasSubstr("not retrying refresh until "));

  // Once expired, the wait's error becomes the cause of the failure.
  clock_.Advance(10s);
  // 10 s into the last 60 s wait, so still no request goes out, but this time there is no valid
  // token to fall back on. The error has to carry the earlier 503 as well, or the user would see
  // only that a wait is in force.
  Store({"still-valid", "r1", Now() - 1, "Bearer"});
  auto failed = mgr->GetAccessToken();
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(),
              StartsWith("token refresh failed: not retrying refresh until "));
  EXPECT_THAT(
      failed.error().Message(),
      HasSubstr(": refresh failed: status 503 from " + idp_.TokenEndpoint() +
                ": busy -- run 'kestrova auth login' in another terminal to re-authenticate"));

  // A success clears the bookkeeping: the next failure waits 2 s again.
  clock_.Advance(60s);
  // A lifetime of 0 keeps the new token out of the cache, so the next call has to refresh again.
  // The same "r1" comes back, so the wait can only have been cleared by the success and not by a
  // change of refresh token.
  idp_.SetHandler(
      [](const lib::base::FormPairs&) { return FakeIdentity::Token("h.new.s", 0, "r1"); });
  ASSERT_OK(mgr->GetAccessToken());
  idp_.SetHandler([](const lib::base::FormPairs&) { return lib::net::Response{.status = 500}; });
  sent = Sent();
  // First failure after the success, so the wait is back to 2 s: nothing is sent 1 s later, and
  // one more request goes out at 2 s. A count kept from before would have meant a wait of 60 s.
  call();
  EXPECT_EQ(Sent(), sent + 1);
  clock_.Advance(1s);
  call();
  EXPECT_EQ(Sent(), sent + 1);
  clock_.Advance(1s);
  call();
  EXPECT_EQ(Sent(), sent + 2);
}

TEST_F(AuthManagerTest, CancelledRefreshLeavesNoBackOff) {
  auto mgr = Manager({.CredPath = CredPath()});
  Store({"valid", "r1", Now() + 30, "Bearer"});
  idp_.SetHandler(
      [](const lib::base::FormPairs&) { return FakeIdentity::Token("h.fresh.s", 600); });
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  // Cancelled before the call, so the refresh fails without reaching the server. That says nothing
  // about the server's health and must not start a wait; the token, with 30 s left, is still
  // returned without an error.
  cancel();
  auto t = mgr->GetAccessTokenContext(ctx);
  ASSERT_OK(t);
  EXPECT_EQ(*t, "valid");
  EXPECT_EQ(Sent(), 0u);
  // The very next call refreshes: no wait was recorded.
  auto t2 = mgr->GetAccessToken();
  ASSERT_OK(t2);
  EXPECT_EQ(*t2, "h.fresh.s");
}

TEST_F(AuthManagerTest, InvalidGrantDropsTheRefreshToken) {
  auto mgr = Manager({.CredPath = CredPath()});
  Store({"valid", "dead", Now() + 30, "Bearer"});
  idp_.SetHandler([](const lib::base::FormPairs&) {
    return lib::net::Response{.status = 400,
                              .body = R"({"error":"invalid_grant","error_description":"used"})"};
  });
  auto t = mgr->GetAccessToken();
  ASSERT_OK(t);
  EXPECT_EQ(*t, "valid");
  EXPECT_EQ(Sent(), 1u);
  // The "invalid_grant" code marks the refresh token as dead for good, unlike a 503, so it is
  // removed from the file instead of being tried again later. The access token stays, as it is
  // valid for another 30 s.
  EXPECT_EQ(Stored().RefreshToken, "");
  // No more refreshes; the token serves until it expires.
  ASSERT_OK(mgr->GetAccessToken());
  // One second past the expiry. With no refresh token left, the message is the plain "token
  // expired" and not a failed refresh.
  clock_.Advance(31s);
  auto expired = mgr->GetAccessToken();
  ASSERT_FALSE(expired.has_value());
  EXPECT_THAT(expired.error().Message(), StartsWith("token expired -- "));
  EXPECT_EQ(Sent(), 1u);

  // A file that still holds the rejected token fails at once, without a request.
  Store({"valid", "dead", Now() + 30, "Bearer"});
  ASSERT_OK(mgr->GetAccessToken());
  clock_.Advance(31s);
  auto rejected = mgr->GetAccessToken();
  ASSERT_FALSE(rejected.has_value());
  EXPECT_THAT(rejected.error().Message(),
              StartsWith("token refresh failed: refresh token was rejected by " + idp_.Realm() +
                         "//; sign in again"));
  EXPECT_EQ(Sent(), 1u);
}

TEST_F(AuthManagerTest, ConcurrentCallersShareOneRefresh) {
  auto mgr = Manager({.CredPath = CredPath()});
  Store({"old", "r1", Now() + 30, "Bearer"});
  idp_.SetHandler([](const lib::base::FormPairs&) {
    std::this_thread::sleep_for(50ms);  // keep the others waiting on the lock
    return FakeIdentity::Token("h.shared.s", 600, "r2");
  });
  TokenFunc fn = mgr->AccessTokenFunc();
  std::vector<std::thread> threads;
  std::atomic<int> got_shared{0};
  // All eight start with nothing cached. The first to get the lock refreshes; the others wait for
  // it and must then look at the cache again before acting. Without that second look each would
  // send its own refresh, and "r1" might already have been replaced by "r2".
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto t = fn(lib::base::Context::Background());
      if (t && *t == "h.shared.s") ++got_shared;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got_shared.load(), 8);
  EXPECT_EQ(Sent(), 1u);
  EXPECT_EQ(Stored().RefreshToken, "r2");
}

TEST_F(AuthManagerTest, LogoutAndRememberedOrganisation) {
  auto mgr = Manager({.CredPath = CredPath()});
  ASSERT_OK(mgr->Logout());  // nothing there yet

  std::filesystem::create_directories(dir_.Path() / "credentials");
  ASSERT_OK(mgr->RememberOrganization("acme"));
  std::string side = CredPath() + ".organization";
  EXPECT_EQ(lib::testing::ReadFile(side), "acme\n");
  struct stat st {};
  ASSERT_EQ(::stat(side.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Once the token has been fetched, signing out has three things to remove: the credential file,
  // the organisation file beside it and the token in memory. `IsAuthenticated` at the end would
  // still say yes if the last one were missed.
  Store({"tok", "", 0, "Bearer"});
  ASSERT_OK(mgr->GetAccessToken());
  ASSERT_OK(mgr->Logout());
  EXPECT_FALSE(std::filesystem::exists(side));
  EXPECT_FALSE(std::filesystem::exists(CredPath()));
  EXPECT_FALSE(mgr->IsAuthenticated()) << "the cache must be gone too";
}

// A FIFO in place of the organisation side file fails the write (and the
// sign-in's read) at once; nothing waits for the other end.
TEST_F(AuthManagerTest, FIFOInPlaceOfTheOrganisationSideFileDoesNotBlock) {
  std::filesystem::create_directories(dir_.Path() / "credentials");
  const std::string side = CredPath() + ".organization";
  ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
  auto mgr = Manager({.CredPath = CredPath()});
  auto pending = std::async(std::launch::async, [&] {
    // The write and the read both run under the one time limit. The read is expected to act as if
    // no organisation were remembered, so the scope below is the plain one.
    return std::pair{mgr->RememberOrganization("acme"),
                     internal::LoginScopes({.CredPath = CredPath()})};
  });
  if (pending.wait_for(10s) != std::future_status::ready) {
    int fd = ::open(side.c_str(), O_RDWR | O_NONBLOCK);  // both ends: ends either wait
    if (fd >= 0) ::close(fd);
    (void)pending.get();
    FAIL() << "waited on the FIFO";
  }
  auto [remembered, scope] = pending.get();
  ASSERT_FALSE(remembered.has_value());
  EXPECT_EQ(scope, "openid offline_access email profile");

  // With a reader at the other end the open succeeds; the write is still
  // refused, and nothing reaches the pipe.
  int reader = ::open(side.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // With a reader present, opening the pipe for writing no longer fails by itself. The refusal
  // must therefore come from checking the file type, and so the exact message is compared here but
  // not in the first attempt.
  auto refused = mgr->RememberOrganization("acme");
  char buf[8];
  ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), side + " is not a regular file");
  // 0 means that no writer has the pipe open and -1 that there is nothing to read yet; either way
  // no byte of the alias was written. A positive count would mean that some of it got through.
  EXPECT_LE(n, 0);
}

TEST_F(AuthManagerTest, InMemoryManagerKeepsNoOrganisationSideFile) {
  // A stray ".organization" in the working folder must neither be written
  // nor be read as the remembered alias.
  auto cwd = std::filesystem::current_path();
  // With an empty `CredPath` the side file's name would shrink to ".organization" in the current
  // folder, so the test has to stand in a folder holding such a file. The current folder belongs
  // to the whole process, so the results are collected first and checked only after it is
  // restored; an assertion that left early would strand the later tests in a deleted folder.
  std::filesystem::current_path(dir_.Path());
  lib::testing::WriteFile(dir_.Path() / ".organization", "globex\n");
  auto mgr = Manager({});
  std::string scope = internal::LoginScopes({});
  auto remembered = mgr->RememberOrganization("acme");
  std::string side = lib::testing::ReadFile(dir_.Path() / ".organization");
  auto logged_out = mgr->Logout();
  bool still_there = std::filesystem::exists(dir_.Path() / ".organization");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(scope, "openid offline_access email profile");
  // Remembering an alias without a credential path is accepted and does nothing. It isn't an
  // error, so callers need not know whether the manager keeps files.
  ASSERT_OK(remembered);
  EXPECT_EQ(side, "globex\n");
  ASSERT_OK(logged_out);
  EXPECT_TRUE(still_there);
}

TEST(ParseTokenResponseTest, MistypedMembersFailWithTheirPath) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"access_token":7})",
       "json: cannot unmarshal number into Go struct field tokenResponse.access_token of type "
       "string"},
      {R"({"access_token":"h.p.s","expires_in":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field tokenResponse.expires_in of type "
       "int64"},
      {R"(["h.p.s"])", "json: cannot unmarshal array into Go value of type auth.tokenResponse"},
  };
  for (const Case& c : cases) {
    auto got = internal::ParseTokenResponse(c.body);
    // An accepted body gives the word "accepted", which matches none of the expected messages, so
    // an unexpected success fails the comparison without reading an error that isn't there.
    EXPECT_EQ(got.has_value() ? "accepted" : got.error().Message(), c.want) << c.body;
  }
  auto ok =
      internal::ParseTokenResponse(R"({"access_token":"h.p.s","expires_in":null,"scope":"x"})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // A null lifetime is treated like an absent one and gives 0, while 1.5 is an error and is not
  // rounded. The unknown member "scope" is ignored.
  EXPECT_EQ(ok->ExpiresIn, 0);
}

}  // namespace
}  // namespace kestrova::auth

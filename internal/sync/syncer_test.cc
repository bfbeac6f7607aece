/*
 * Runs whole syncs against the test platform's registry and checks the result, the log and the
 * files left on disk. The SyncTest fixture gives each test its own cache folder, log and token; a
 * test shapes the registry's answer by patching platform state or adding a fault, then calls Sync
 * and reads the cache back with the cache's own loader. Several tests sync successfully first, so
 * that a later failure can be shown to leave the file unchanged. The nesting limit is tested on
 * DecodeReply directly, without a platform.
 */
#include "internal/sync/syncer.h"

#include <pthread.h>

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/cache/runtime.h"
#include "internal/secureenc/secureenc.h"
#include "internal/sync/internal.h"
#include "internal/artifact/download.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/net/test_child.h"
#include "lib/platform/system.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::sync {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;

// Holds what one test shares between its syncers: the cache paths, the log they all append to and
// the token. A second syncer in the same test therefore sees the files of the first.
class SyncTest : public test::platform::PlatformSuite {
 protected:
  // Sets the certificate file for the whole process before any test syncs, so that the platform's
  // own CA is accepted.
  static void SetUpTestSuite() {
    PlatformSuite::SetUpTestSuite();
    setenv("SSL_CERT_FILE", Platform().CAFile().c_str(), 1);
  }
  void SetUp() override {
    PlatformSuite::SetUp();
    auto t = Platform().ClientCredentialsToken();
    ASSERT_TRUE(t) << t.error().Message();
    token_ = *t;
  }
  // The mode is pasted into the JSON unescaped, so it must be a plain word. A failed assertion
  // here ends only this helper; the test itself carries on, already marked as failed.
  void SetMode(const std::string& mode) {
    ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"registry":{"mode":")" + mode + "\"}}}}"));
  }
  // The token is copied into the function, but the log is held by pointer, so the returned Syncer
  // must not outlive the fixture. Without tools no catalogue is fetched, which keeps tests of the
  // inventory alone independent of the tool router.
  Syncer NewSyncer(bool with_tools = true) {
    std::optional<cache::ToolCache> tools;
    if (with_tools) tools = cache::NewToolCache(tools_dir_.string(), std::chrono::hours(24));
    Syncer s(
        Platform().MCPDomain(), [t = token_]() -> Result<std::string> { return t; },
        cache_path_.string(), tools);
    s.SetOutput(&log_);
    return s;
  }

  // Must stay above the two paths, whose initialisers use it: members are initialised in
  // declaration order.
  lib::testing::TempDir work_;
  fs::path cache_path_ = work_.Path() / "cache" / "kestrova-prod" / "config.json";
  fs::path tools_dir_ = work_.Path() / "cache" / "kestrova-prod" / "tools";
  std::ostringstream log_;
  std::string token_;
  Context ctx_ = Context::Background();
};

// The plain successful run: three servers, two remote and one embedded, so two catalogues are
// expected. It then reads everything back from disk, since the counters alone do not prove what
// was stored.
TEST_F(SyncTest, WritesSealedInventoryAndPrefetchesRemoteCatalogues) {
  Syncer s = NewSyncer();
  auto r = s.Sync(ctx_);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << log_.str();
  EXPECT_EQ(r->ServerCount, 3);
  EXPECT_EQ(r->RemoteCount, 2);
  EXPECT_EQ(r->EmbeddedCount, 1);
  EXPECT_EQ(r->RemoteToolsCached, 2);
  EXPECT_EQ(r->RemoteToolsFailed, 0);
  // Pins the exact URL, with the host built from the organisation in the token and the contract
  // number in the query.
  EXPECT_NE(log_.str().find("[sync] fetching authoritative server inventory from https://acme." +
                            Platform().MCPDomain() +
                            "/api/registry/cli/sync-bundle?include_tools=false&contract=3\n"),
            std::string::npos)
      << log_.str();

  auto bundle = cache::LoadConfig(cache_path_.string());
  ASSERT_TRUE(bundle) << bundle.error().Message();
  // The scope comes from the token and not from the reply, so it is compared with one derived
  // afresh from the same token.
  EXPECT_EQ(bundle->PrincipalScope, cache::ScopeFromToken(token_).value());
  const cache::ServerDef* github = nullptr;
  for (const auto& sv : bundle->Servers) {
    if (sv.Slug == "github") github = &sv;
  }
  ASSERT_NE(github, nullptr);
  ASSERT_TRUE(github->Credentials.has_value());
  // Shows that the credentials were attached to the server and survived the write.
  EXPECT_EQ(github->Credentials->AdditionalFields.at("GITHUB_HOST"), "github.com");

  // A new cache object over the same folder, partitioned by the bundle loaded from disk. The entry
  // is found only if Sync filed it under the partition that this bundle selects.
  auto tools = cache::NewToolCache(tools_dir_.string(), std::chrono::hours(24)).ForBundle(*bundle);
  auto entry = tools.Get("github");
  ASSERT_TRUE(entry) << entry.error().Message();
  ASSERT_EQ(entry->tools.size(), 3u);
  EXPECT_EQ(entry->tools[0].Name, "list_issues");
  EXPECT_EQ(entry->tools[0].Description, "List the issues of a repository");
}

// In this mode the registry answers with a version 2 reply, which keeps only remote servers; equal
// counts mean that no other kind got through.
TEST_F(SyncTest, VersionTwoReplyTakesTheFallback) {
  SetMode("v2");
  Syncer s = NewSyncer(false);
  auto r = s.Sync(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ServerCount, r->RemoteCount);
  EXPECT_NE(log_.str().find("[sync] the platform has not deployed sync contract version 3 yet; "
                            "syncing remote servers only\n"),
            std::string::npos)
      << log_.str();
  auto bundle = cache::LoadConfig(cache_path_.string());
  ASSERT_TRUE(bundle) << bundle.error().Message();
  for (const auto& sv : bundle->Servers) EXPECT_EQ(sv.Runtime.Kind, "remote");
}

// Covers refusals from three places: the strict decoder, the size cap and the version message.
// Only prefixes are compared, because the first message goes on to name the member.
TEST_F(SyncTest, RefusedRepliesLeaveTheCacheAlone) {
  // Puts a good file in place first, so that there is something a refused reply could damage.
  ASSERT_TRUE(NewSyncer(false).Sync(ctx_));
  std::string before = lib::testing::ReadFile(cache_path_);
  struct Case {
    std::string mode;
    std::string want_prefix;
  } cases[] = {
      {"unknown-member", "parse sync-bundle: json: unknown field "},
      {"oversize", "sync bundle exceeds size limit"},
      {"version4", "registry served sync contract version 4; this CLI needs version 3"},
  };
  for (const Case& c : cases) {
    SetMode(c.mode);
    auto r = NewSyncer(false).Sync(ctx_);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix))
        << c.mode << ": " << r.error().Message();
    // Compares the raw file, so even rewriting the same inventory in different bytes would be
    // noticed.
    EXPECT_EQ(lib::testing::ReadFile(cache_path_), before) << c.mode;
  }
}

// A complete manifest that the parser accepts. With the flag set it gains one member the parser
// does not know, which takes the upgrade branch in FilterManaged and not the general rejection.
json::Value Manifest(bool with_unknown_field) {
  json::Value m = {{"schema", 1},
                   {"ref", "com.kestrova.mcp.notes"},
                   {"version", "1.2.0"},
                   {"transport", {{"type", "stdio"}}},
                   {"platforms",
                    {{"linux/amd64",
                      {{"download_url", "https://dl.example.com/notes"},
                       {"sha256", std::string(64, 'a')},
                       {"size_bytes", 1024},
                       {"executable", "bin/notes"}}}}},
                   {"args_template", json::Value::array()},
                   {"env_allowlist", json::Value::array()},
                   {"minimum_cli_version", "0.0.0"},
                   {"setup_commands", json::Value::array()}};
  if (with_unknown_field) m["sandbox"] = true;
  return m;
}

// A managed server record as the registry sends it. The default key and signature are placeholders
// that verify nothing, which is enough for the filter because it only reads the manifest. The
// record carries credentials of its own, so that tests can see them removed.
json::Value Managed(const std::string& slug, const std::string& manifest,
                    const std::string& key_id = "k", const std::string& signature = "s") {
  return {{"id", "acme-srv-" + slug},
          {"slug", slug},
          {"name", slug},
          {"runtime",
           {{"kind", "managed_local_mcp"},
            {"ref", "com.kestrova.mcp." + slug},
            {"artifact", {{"key_id", key_id}, {"manifest", manifest}, {"signature", signature}}}}},
          {"configuration", json::Value::object()},
          {"configuration_schema", {{"type", "object"}, {"additionalProperties", false}}},
          {"binding_digest", std::string(64, 'b')},
          {"credentials", {{"additional_fields", {{"INLINE", "from-the-server-record"}}}}}};
}

// Managed installations: an unreadable manifest drops the installation from
// what is written and names it; credentials never reach a managed one, in
// the file or in the bundle the catalogues are filed under.
TEST_F(SyncTest, ManagedInstallationsAreFilteredAndCarryNoCredentials) {
  // Takes the platform's own github record, so that its catalogue can really be fetched while the
  // managed records are made up here.
  json::Value state = State();
  ASSERT_TRUE(state.contains("orgs")) << state.dump();
  json::Value github = state["orgs"]["acme"]["servers"][0];
  ASSERT_EQ(github.value("slug", ""), "github");
  // Four servers go in: github and notes should stay, future has an unknown manifest field and
  // broken is not base64. The second credentials entry names notes, so both routes by which
  // credentials could reach a managed installation are tried.
  json::Value reply = {
      {"version", 3},
      {"servers",
       {github, Managed("notes", lib::base::Base64Encode(Manifest(false).dump())),
        Managed("future", lib::base::Base64Encode(Manifest(true).dump())),
        Managed("broken", "%%not base64%%")}},
      {"credentials_by_slug",
       {{"github", {{"additional_fields", {{"GITHUB_HOST", "github.com"}}}}},
        {"notes", {{"additional_fields", {{"NOTES_TOKEN", "must-not-attach"}}}}}}}};
  // The reply is passed as a string inside the patch, so it is dumped twice: once as the body to
  // serve and once as part of the state.
  json::Value patch = {
      {"orgs", {{"acme", {{"registry", {{"mode", "custom"}, {"custom", reply.dump()}}}}}}}};
  ASSERT_TRUE(PatchState(patch.dump()));

  auto r = NewSyncer().Sync(ctx_);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << log_.str();
  // One catalogue for the single remote server; managed installations are not asked for tools.
  EXPECT_EQ(r->RemoteToolsCached, 1);
  EXPECT_EQ(r->ServerCount, 2);
  EXPECT_EQ(r->RemoteCount, 1);
  EXPECT_EQ(r->ManagedLocalMcpCount, 1);
  // Slugs come back in bundle order, so the vector is compared as it is, without sorting.
  EXPECT_EQ(r->SkippedManaged, (std::vector<std::string>{"future", "broken"}));
  const std::string log = log_.str();
  EXPECT_NE(log.find("[sync] skipping managed installation future: artifact manifest uses a field "
                     "this CLI does "
                     "not understand: \"sandbox\"; upgrade the Kestrova CLI\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[sync] skipping managed installation broken: artifact manifest rejected: "),
            std::string::npos)
      << log;

  auto bundle = cache::LoadConfig(cache_path_.string());
  ASSERT_TRUE(bundle) << bundle.error().Message();
  ASSERT_EQ(bundle->Servers.size(), 2u);
  EXPECT_EQ(bundle->Servers[0].Slug, "github");
  ASSERT_TRUE(bundle->Servers[0].Credentials.has_value());
  EXPECT_EQ(bundle->Servers[0].Credentials->AdditionalFields.at("GITHUB_HOST"), "github.com");
  EXPECT_EQ(bundle->Servers[1].Slug, "notes");
  EXPECT_EQ(bundle->Servers[1].Runtime.Kind, "managed_local_mcp");
  // Neither the credentials inside the record nor those listed by slug may be in the file.
  EXPECT_FALSE(bundle->Servers[1].Credentials.has_value());
  // Looks up the catalogue through the filtered bundle read from disk. Had Sync chosen the
  // partition from a bundle that differs from the written one, the entry could be missing here.
  auto tools = cache::NewToolCache(tools_dir_.string(), std::chrono::hours(24))
                   .ForBundle(*bundle)
                   .Get("github");
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_EQ(tools->tools.size(), 3u) << "catalogue filed under another bundle";
}

// The reply cap is 32 MiB exactly: that size is decoded, one byte more is
// refused (RefusedRepliesLeaveTheCacheAlone).
TEST_F(SyncTest, ReplyOfExactlyTheCapIsDecoded) {
  // Equality passes because Fetch refuses only a body larger than the cap. The reply must also get
  // through the re-encoding in the strict decoder without growing past it.
  SetMode("max-size");
  auto r = NewSyncer(false).Sync(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ServerCount, 3);
}

// The registry accepts the request and never answers: the fetch's own
// deadline ends the sync, not the stall and not the caller.
TEST_F(SyncTest, StalledRegistryEndsAtTheFetchDeadline) {
  ASSERT_TRUE(NewSyncer(false).Sync(ctx_));
  std::string before = lib::testing::ReadFile(cache_path_);
  // A delay of 600 seconds, far beyond both bounds used below, so the reply cannot arrive in time
  // and end the test by itself.
  auto stall = Fault(R"({"path":"/api/registry/cli/sync-bundle","delay_ms":600000})");
  ASSERT_TRUE(stall) << stall.error().Message();
  Syncer s = NewSyncer(false);
  // Short enough to keep the test quick and well below the outer bound of 20 seconds, so it is
  // clear which of the two should fire.
  s.SetFetchTimeout(std::chrono::milliseconds(300));
  // The test's own bound, should the fetch have none.
  auto [bound, cancel] = lib::base::WithTimeout(ctx_, std::chrono::seconds(20));
  auto r = s.Sync(bound);
  // Read before cancel is called, since cancelling would mark the context as done whatever had
  // ended the sync.
  bool bound_ended = bound.Done();
  cancel();
  ASSERT_FALSE(r);
  EXPECT_FALSE(bound_ended) << "ended by the test's bound, not the fetch deadline";
  // Either bound would give this error, so the check on bound_ended is what tells them apart.
  EXPECT_TRUE(r.error().Is(lib::base::kDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("fetch sync-bundle: ")) << r.error().Message();
  // The request reached the stall before the deadline ended it.
  EXPECT_EQ(FaultHits(*stall), 1);
  EXPECT_EQ(lib::testing::ReadFile(cache_path_), before);
}

// Three failures before any bundle is read: the registry refuses the token, there is no token
// function, and the token carries an organisation that cannot be part of a host name.
TEST_F(SyncTest, UnauthorizedAndMissingToken) {
  ASSERT_TRUE(Platform().Admin("POST", "/reject-token", "{\"token\":\"" + token_ + "\"}"));
  auto r = NewSyncer(false).Sync(ctx_);
  ASSERT_FALSE(r);
  // Checks the cause as well as the text, because callers recognise the failure by the cause.
  EXPECT_TRUE(r.error().Is(ErrUnauthorized));
  EXPECT_EQ(r.error().Message(),
            "authentication failed (HTTP 401); run 'kestrova auth login': unauthorized");
  // A null function makes an empty TokenFunc, which Sync detects before trying to call it.
  Syncer none(Platform().MCPDomain(), nullptr, cache_path_.string(), std::nullopt);
  EXPECT_EQ(none.Sync(ctx_).error().Message(),
            "not authenticated — run 'kestrova auth login' first");
  // A token in three parts whose payload is real base64url JSON, so the refusal comes from the
  // claim's value and not from decoding. With its slash, the name would end the host part of the
  // URL early.
  std::string bad =
      "e30." +
      lib::base::Base64Encode(R"({"organization_name":"evil.com/x"})", lib::base::kBase64RawURL) +
      ".s";
  Syncer evil(
      Platform().MCPDomain(), [bad]() -> Result<std::string> { return bad; }, cache_path_.string(),
      std::nullopt);
  auto e = evil.Sync(ctx_);
  ASSERT_FALSE(e);
  // The prefix shows both wrappings and that Sync stopped while building the URL, before a request
  // was sent.
  EXPECT_TRUE(e.error().Message().starts_with(
      "build sync-bundle URL: extract org slug from token: organization_name claim"))
      << e.error().Message();
}

// Managed binaries: what a pinned key signed is fetched once into the
// digest-keyed download cache and found there by the next sync; an artifact
// whose signature fails is never fetched.
TEST_F(SyncTest, ManagedBinariesGoThroughTheDownloadCache) {
  // Holds the certificates and the body to serve; it must live as long as the download server
  // started from it.
  lib::testing::TempDir certs;
  const std::string d = certs.Path();
  const std::string body = "#!/bin/sh\necho notes\n";
  lib::testing::WriteFile(d + "/body", body);
  // Makes a throwaway CA and a server certificate for 127.0.0.1. The address goes into
  // subjectAltName as an IP, since clients check that name and not the subject. roots.pem joins
  // this CA with the platform's, because one sync talks to both the registry and the download
  // server.
  std::string make =
      "cd " + d +
      " && openssl req -x509 -newkey ed25519 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=dl-ca"
      " && openssl req -newkey ed25519 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
      " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext -out srv.pem && cat ca.pem " +
      Platform().CAFile() + " > roots.pem";
  ASSERT_EQ(std::system(("( " + make + " ) >/dev/null 2>&1").c_str()), 0);
  // Replaces the certificate file set for the suite until the end of this test.
  lib::testing::ScopedEnv roots({{"SSL_CERT_FILE", d + "/roots.pem"}});
  lib::net::TestChild server({"python3",
                              KESTROVA_SOURCE_DIR "/internal/artifact/testdata/download_server.py",
                              d + "/srv.pem", d + "/srv.key", d + "/body"});
  // Waits for the first line of output, which carries the port numbers; parsing earlier could read
  // nothing.
  ASSERT_TRUE(server.ReadUntil("\n")) << server.Output();
  int port = 0, unused = 0;
  // The server announces two ports and this test uses only the first, but both must parse for the
  // line to count as well formed.
  ASSERT_EQ(sscanf(server.Output().c_str(), "PORTS %d %d", &port, &unused), 2);

  const std::string os = lib::platform::SystemName(), arch = lib::platform::ArchName();
  json::Value m = Manifest(false);
  // Replaces the fixed platform entry with one for this machine, or the sync would log that there
  // is no executable. The digest and size are computed from the body the server sends, so the
  // download can match them.
  m["platforms"] = {{os + "/" + arch,
                     {{"download_url", "https://127.0.0.1:" + std::to_string(port) + "/exe"},
                      {"sha256", lib::base::HexEncode(lib::crypto::Sha256(body))},
                      {"size_bytes", body.size()},
                      {"executable", "bin/notes"}}}};
  // The signature is made over this exact text, so the same string is used for signing and for the
  // records; another dump could order or space it differently.
  const std::string bytes = m.dump();
  auto key = lib::crypto::GenerateEd25519Key().value();
  const std::string sig =
      lib::base::Base64Encode(lib::crypto::Ed25519Sign(key.seed, bytes).value());
  // Signed by the right key but over text with one extra space. The key is therefore found, and
  // only the signature check can refuse it.
  const std::string forged =
      lib::base::Base64Encode(lib::crypto::Ed25519Sign(key.seed, bytes + " ").value());
  const std::string key_id = "tenant:8a1f3c2e-1111-4222-8333-944455556666:ci";
  json::Value github = State()["orgs"]["acme"]["servers"][0];
  // Both installations carry the same manifest and so the same executable. The counters can show
  // one download only if the forged record is turned away before the cache is asked.
  json::Value reply = {{"version", 3},
                       {"servers",
                        {github, Managed("forged", lib::base::Base64Encode(bytes), key_id, forged),
                         Managed("notes", lib::base::Base64Encode(bytes), key_id, sig)}}};
  ASSERT_TRUE(PatchState(json::Value{
      {"orgs", {{"acme", {{"registry", {{"mode", "custom"}, {"custom", reply.dump()}}}}}}}}
                             .dump()));
  const std::string cache_dir = (work_.Path() / "cache" / "kestrova-prod").string();
  // The key is known only to the tenant source, the built-in one stays null, and the download
  // server's address is listed as an allowed host.
  auto tenant = std::make_shared<artifact::StaticTrustSource>(
      std::map<std::string, artifact::TrustedKey, std::less<>>{
          {key_id, {.PublicKey = key.public_key, .AllowedHosts = {"127.0.0.1"}}}});
  // Builds a new Syncer for each run, so the second can learn of the download only from the files
  // on disk.
  auto run = [&]() {
    Syncer s = NewSyncer(false);
    s.SetBinaryManager({.cache_dir = cache_dir, .tenant = tenant, .os = os, .arch = arch});
    return s.Sync(ctx_);
  };
  auto first = run();
  ASSERT_TRUE(first) << first.error().Message() << "\n" << log_.str();
  EXPECT_EQ(first->BinariesDownloaded, 1);
  EXPECT_EQ(first->BinariesUpToDate, 0);
  EXPECT_NE(log_.str().find("[sync] not downloading forged: artifact: signature invalid\n"),
            std::string::npos)
      << log_.str();
  // The folder is named by the digest of the body, so the expected path is computed from the
  // content and not from the slug.
  std::string exe =
      artifact::ArtifactDir(cache_dir, lib::base::HexEncode(lib::crypto::Sha256(body))) +
      "/bin/notes";
  EXPECT_EQ(lib::testing::ReadFile(exe), body);
  // Exactly read and execute for the owner: the installed file is not writable, not even by its
  // owner.
  fs::perms mode = fs::status(exe).permissions();
  EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_exec);

  // The registry still serves the same reply, so the one verified executable moves from the
  // downloaded counter to the up-to-date one.
  auto second = run();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->BinariesDownloaded, 0);
  EXPECT_EQ(second->BinariesUpToDate, 1);
}

// A reply nested far deeper than any bundle is refused before anything
// copies it: copying a parsed value recurses once per level, so on a
// thread's small stack such a reply would otherwise end the process.
TEST(DecodeReplyTest, DeepNestingIsRefusedOnASmallStack) {
  // Well-formed JSON with 9990 nested arrays inside one object, far above the limit of 128 levels,
  // so the refusal is for depth and not for syntax.
  const std::string body =
      R"({"version":3,"servers":)" + std::string(9990, '[') + std::string(9990, ']') + "}";
  std::string error;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 << 10 is 262144 bytes, or 256 KiB, much smaller than the usual main-thread stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 << 10), 0);
  // Points at locals of the test, which is sound because the thread is joined before they go out
  // of scope.
  struct Job {
    const std::string* body;
    std::string* error;
  } job{&body, &error};
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  // Whatever happens is turned into text, so the assertion stays on the main
                  // thread and a wrongly accepted reply shows up as "decoded".
                  auto f = internal::DecodeReply(*j->body);
                  *j->error = f ? "decoded" : f.error().Message();
                  return nullptr;
                },
                &job),
            0);
  // The join must come before error is read; until then the other thread may still be writing it.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_NE(error.find("nests deeper than"), std::string::npos) << error;
}

}  // namespace
}  // namespace kestrova::sync

/*
 * Runs the toolchain fetch and cache code against a throwaway HTTPS server on loopback, then
 * checks the default cache folder and the built-in pins on their own. A fixture test builds an
 * archive in the served folder, points target_ at it with the digest just computed, and asks a new
 * Toolchain for the tool. It then compares three records: the files in the cache folder, the lines
 * in log_ and the paths the server wrote to requests.log. Since each Toolchain is built afresh,
 * what one call leaves for the next is on disk.
 */
#include "internal/mcppackage/toolchain.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/net/test_child.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::mcppackage {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::RunCommand;
using ::testing::HasSubstr;

const fs::path kTestdata = KESTROVA_TESTDATA_DIR;

std::string sha256Of(const fs::path& p) {
  return lib::base::HexEncode(lib::crypto::Sha256(ReadFile(p)));
}

// Folds stderr into the output so a failed command explains itself in the test log. The ASSERT
// returns from this helper alone: the failure is recorded, but the caller carries on with its next
// line.
void run(const std::string& shell) {
  auto r = RunCommand(shell + " 2>&1");
  ASSERT_EQ(r.status, 0) << shell << "\n" << r.out;
}

// Release archives made here, served over HTTPS on loopback by a small
// Python server that logs every request path.
class ToolchainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = dir_.Path() / "srv";
    fs::create_directories(files_);
    cache_ = (dir_.Path() / "cache").string();
    std::string cert = (dir_.Path() / "cert.pem").string();
    std::string key = (dir_.Path() / "key.pem").string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
        " -out " + cert + " -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1");
    server_ = std::make_unique<lib::net::TestChild>(std::vector<std::string>{
        "python3", (kTestdata / "archive_server.py").string(), files_.string(), cert, key});
    ASSERT_TRUE(server_->Spawned());
    ASSERT_TRUE(server_->ReadUntil("\n")) << server_->Output();
    std::string out = server_->Output();
    // The server's first line must be its port, with PORT at the very start, as the length is
    // counted from there. For "PORT 43117\n" the text begins at 5 and the newline is at 10, so 5
    // characters are taken: 43117.
    base_ = "https://127.0.0.1:" + out.substr(out.find("PORT ") + 5, out.find('\n') - 5);
    // Keeps the settings that DownloadClientOptions returns and changes just the CA file, so the
    // tests run with the same client behaviour plus trust in the certificate made above.
    lib::net::ClientOptions opts = DownloadClientOptions();
    opts.ca_file = cert;
    client_ = std::make_shared<const lib::net::Client>(opts);
  }

  // An archive in the served folder; returns its digest.
  std::string archive(const std::string& name, const std::vector<std::string>& entries) {
    std::string cmd =
        "python3 " + (kTestdata / "make_archive.py").string() + " " + (files_ / name).string();
    // Each entry reads kind:name:payload, as in "file:bun-test/bun:x" or
    // "zeros:uv-test/uv:268435457". The single quotes carry spaces and line breaks through the
    // shell, so an entry must not contain a single quote itself.
    for (const std::string& e : entries) cmd += " '" + e + "'";
    run(cmd);
    return sha256Of(files_ / name);
  }

  // Holds a pointer to target_ and a logger that captures this, so the result must not outlive the
  // fixture. Set the pins in target_ before calling the tool method.
  Toolchain toolchain() {
    return Toolchain{.cache_dir = cache_,
                     .logf = [this](std::string_view l) { log_.emplace_back(l); },
                     .client = client_,
                     .target = &target_};
  }

  std::vector<std::string> requests() {
    std::vector<std::string> out;
    std::error_code ec;
    // No log file means that no request has been logged, which the tests read as an empty list.
    if (!fs::exists(files_ / "requests.log", ec)) return out;
    std::string text = ReadFile(files_ / "requests.log");
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

  // Names in the tool's cache folder (temporary files included).
  std::vector<std::string> cacheEntries(const std::string& tool_dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code given, a folder that does not exist yields no entries instead of
    // throwing, so a tool that was never cached gives an empty list.
    for (const auto& e : fs::directory_iterator(fs::path(cache_) / "toolchain" / tool_dir, ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and so destroyed last: the client and the server handle are gone before the
  // folder that holds their files.
  lib::testing::TempDir dir_;
  fs::path files_;
  std::string cache_;
  std::string base_;
  std::unique_ptr<lib::net::TestChild> server_;
  std::shared_ptr<const lib::net::Client> client_;
  // Fixed rather than taken from the host, so the expected paths and messages say darwin on
  // whatever machine runs the tests.
  Target target_{.system = "darwin"};
  std::vector<std::string> log_;
};

TEST_F(ToolchainTest, FetchesOnceThenUsesTheCacheWithoutRequests) {
  std::string digest = archive("bun.zip", {"file:bun-test/bun:#!/bin/sh\necho fetched"});
  target_.bun = {{.arch = "arm64",
                  .url = base_ + "/files/bun.zip",
                  .sha256 = digest,
                  .member = "bun-test/bun"}};
  ASSERT_OK_AND_ASSIGN(std::string path, toolchain().Bun(base::Context::Background(), "arm64"));
  EXPECT_EQ(path, cache_ + "/toolchain/bun-1.4.2-darwin-arm64/bun");
  EXPECT_EQ(ReadFile(path), "#!/bin/sh\necho fetched");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(log_, std::vector<std::string>{"Fetching bun 1.4.2 (darwin/arm64) from " + base_ +
                                           "/files/bun.zip"});
  // The exact list also shows that no temporary file stayed behind next to the executable.
  EXPECT_EQ(cacheEntries("bun-1.4.2-darwin-arm64"), std::vector<std::string>{"bun"});

  log_.clear();
  ASSERT_OK_AND_ASSIGN(std::string again, toolchain().Bun(base::Context::Background(), "arm64"));
  EXPECT_EQ(again, path);
  EXPECT_TRUE(log_.empty());
  // The log still holds the first call's request. One entry after two calls means the second call
  // sent nothing.
  EXPECT_EQ(requests(), std::vector<std::string>{"/files/bun.zip"});
}

// The real bun from npm, placed where a fetch would put it, is used as it is.
TEST_F(ToolchainTest, PreSeededRealBunIsUsed) {
  // Must match the layout a fetch produces: tool, version, system and architecture in the folder
  // name, then the tool's own name. It says darwin because target_ does, while the file is a Linux
  // x64 build that the test host has to be able to run.
  fs::path seeded = fs::path(cache_) / "toolchain/bun-1.4.2-darwin-amd64/bun";
  fs::create_directories(seeded.parent_path());
  fs::copy_file(lib::testing::SourceDir() / "test/peers/node_modules/@oven/bun-linux-x64/bin/bun",
                seeded);
  // The pin could not be fetched: its digest is empty and its address names no archive made here.
  // Success therefore shows that the file in place was taken without a download or a digest
  // comparison.
  target_.bun = {{.arch = "amd64", .url = base_ + "/files/none.zip", .sha256 = "", .member = "x"}};
  ASSERT_OK_AND_ASSIGN(std::string path, toolchain().Bun(base::Context::Background(), "amd64"));
  EXPECT_EQ(path, seeded.string());
  EXPECT_EQ(RunCommand(path + " --version").out, "1.4.2\n");
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(ToolchainTest, FollowsARedirect) {
  std::string digest = archive("bun.zip", {"file:bun-test/bun:redirected"});
  target_.bun = {{.arch = "arm64",
                  .url = base_ + "/redirect/bun.zip",
                  .sha256 = digest,
                  .member = "bun-test/bun"}};
  ASSERT_OK_AND_ASSIGN(std::string path, toolchain().Bun(base::Context::Background(), "arm64"));
  EXPECT_EQ(ReadFile(path), "redirected");
  // Both hops are logged in order. The digest in the pin is that of the file at the end of the
  // redirect, although the pin names the first address.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/redirect/bun.zip", "/files/bun.zip"}));
}

// A tar that holds the member's name as a link before the file itself.
TEST_F(ToolchainTest, TarMemberIsTheRegularFile) {
  // Matching by name alone would pick the link, and matching by prefix would pick uvx. Only the
  // last entry is both a regular file and an exact match.
  std::string digest = archive("uv.tar.gz", {"link:uv-test/uv:/bin/sh", "file:uv-test/uvx:no",
                                             "file:uv-test/uv:the real uv"});
  // UV takes no architecture argument and looks for the host's own, so the pin has to carry that
  // one.
  target_.uv = {{.arch = lib::platform::ArchName(),
                 .url = base_ + "/files/uv.tar.gz",
                 .sha256 = digest,
                 .member = "uv-test/uv"}};
  ASSERT_OK_AND_ASSIGN(std::string path, toolchain().UV(base::Context::Background()));
  EXPECT_EQ(path, cache_ + "/toolchain/uv-0.12.24-darwin-" + lib::platform::ArchName() + "/uv");
  EXPECT_EQ(ReadFile(path), "the real uv");
  EXPECT_EQ(log_,
            std::vector<std::string>{"Fetching uv 0.12.24 from " + base_ + "/files/uv.tar.gz"});
}

// Each failure names the tool; none leaves a file in the cache.
TEST_F(ToolchainTest, FailuresLeaveTheCacheAsItWas) {
  std::string zip = archive("bun.zip", {"file:bun-test/bun:x"});
  std::string tgz = archive("uv.tar.gz", {"file:uv-test/uv:x"});
  // One byte over the limit of 256 * 1024 * 1024 = 268435456, and the next archive is exactly at
  // it. Zeros compress to very little, so the archives themselves stay far below the same limit on
  // the download.
  std::string big = archive("big.tar.gz", {"zeros:uv-test/uv:268435457"});
  std::string exact = archive("exact.tar.gz", {"zeros:uv-test/uv:268435456"});
  const std::string wrong(64, '0');
  struct Case {
    std::string name;
    PinnedArchive pin;
    std::string error;  // after "fetch bun 1.4.2 (darwin/arm64): "
  };
  // Rows meant to fail after the digest check carry the true digest of their archive, so that
  // check cannot be what stops them.
  const Case cases[] = {
      {"not found",
       {.url = base_ + "/files/gone.zip", .sha256 = zip, .member = "bun-test/bun"},
       "GET " + base_ + "/files/gone.zip: 404 Not Found"},
      {"wrong digest",
       {.url = base_ + "/files/bun.zip", .sha256 = wrong, .member = "bun-test/bun"},
       base_ + "/files/bun.zip has sha256 " + zip + ", expected " + wrong + "; refusing to use it"},
      // Refused on its size before the digest is looked at.
      {"body too large",
       {.url = base_ + "/zeros/268435457", .sha256 = wrong, .member = "bun-test/bun"},
       base_ + "/zeros/268435457 is larger than 268435456 bytes"},
      {"zip member missing",
       {.url = base_ + "/files/bun.zip", .sha256 = zip, .member = "bun-test/bunx"},
       base_ + "/files/bun.zip has no bun-test/bunx"},
      {"tar member missing",
       {.url = base_ + "/files/uv.tar.gz", .sha256 = tgz, .member = "uv-test/bun"},
       base_ + "/files/uv.tar.gz has no uv-test/bun"},
      // A member cut at the limit would be cached as a broken tool for good.
      {"member too large",
       {.url = base_ + "/files/big.tar.gz", .sha256 = big, .member = "uv-test/uv"},
       base_ + "/files/big.tar.gz: member uv-test/uv is larger than 268435456 bytes"},
  };
  // All rows share one cache path. A file left by one row would be found by the next and turn its
  // expected failure into a success, so the folder is checked after each.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinnedArchive pin = c.pin;
    pin.arch = "arm64";
    target_.bun = {pin};
    auto got = toolchain().Bun(base::Context::Background(), "arm64");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "fetch bun 1.4.2 (darwin/arm64): " + c.error);
    EXPECT_THAT(cacheEntries("bun-1.4.2-darwin-arm64"), ::testing::IsEmpty());
  }

  // A member of exactly the limit is taken whole.
  target_.bun = {{.arch = "arm64",
                  .url = base_ + "/files/exact.tar.gz",
                  .sha256 = exact,
                  .member = "uv-test/uv"}};
  // Uses the same cache path as the failed rows, so it also shows that they do not block a later
  // good fetch.
  ASSERT_OK_AND_ASSIGN(std::string path, toolchain().Bun(base::Context::Background(), "arm64"));
  EXPECT_EQ(fs::file_size(path), 268435456u);
}

TEST_F(ToolchainTest, AFolderInTheWayIsFetchedEveryRun) {
  fs::path cached = fs::path(cache_) / "toolchain/bun-1.4.2-darwin-arm64/bun";
  fs::create_directories(cached.parent_path());
  // A folder in the executable's place: a fetch every run, whose rename fails.
  fs::create_directories(cached / "in-the-way");
  std::string zip = archive("bun.zip", {"file:bun-test/bun:x"});
  target_.bun = {
      {.arch = "arm64", .url = base_ + "/files/bun.zip", .sha256 = zip, .member = "bun-test/bun"}};
  for (int i = 0; i < 2; ++i) {
    auto got = toolchain().Bun(base::Context::Background(), "arm64");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr("fetch bun 1.4.2 (darwin/arm64): rename "));
  }
  // A folder does not count as a cached tool, so both runs downloaded. The single name checked
  // next is that folder; the downloaded temporary file is gone after the failed rename.
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(cacheEntries("bun-1.4.2-darwin-arm64"), std::vector<std::string>{"bun"});
  EXPECT_TRUE(fs::is_directory(cached / "in-the-way"));
}

TEST_F(ToolchainTest, UnpinnedArchitectureFailsWithoutARequest) {
  target_.bun = {{.arch = "arm64", .url = base_ + "/files/bun.zip", .sha256 = "", .member = "b"}};
  auto got = toolchain().Bun(base::Context::Background(), "386");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no pinned bun for darwin/386");
  // Pins an architecture other than the host's, so this part holds on hosts whose ArchName is not
  // riscv64.
  target_.uv = {
      {.arch = "riscv64", .url = base_ + "/files/uv.tar.gz", .sha256 = "", .member = "u"}};
  auto uv = toolchain().UV(base::Context::Background());
  ASSERT_FALSE(uv.has_value());
  EXPECT_EQ(uv.error().Message(), "no pinned uv for darwin/" + lib::platform::ArchName());
  EXPECT_TRUE(requests().empty());
}

// The user's cache folder as this system names it.
TEST(DefaultCacheDirTest, InTheUserCacheFolder) {
  base::ScopedOverride home(lib::platform::HomeSeam(),
                            [] { return base::Result<std::string>("/Users/dev"); });
  // Captured by reference below, so assigning it later changes what the lookup returns without a
  // second override. Other variables read as unset, which keeps the host's environment out of the
  // result.
  std::optional<std::string> xdg;
  base::ScopedOverride env(lib::platform::LookupEnvSeam(),
                           [&](std::string_view name) -> std::optional<std::string> {
                             if (name == "XDG_CACHE_HOME") return xdg;
                             return std::nullopt;
                           });
  ASSERT_OK_AND_ASSIGN(std::string dir, DefaultCacheDir());
#if defined(__APPLE__)
  EXPECT_EQ(dir, "/Users/dev/Library/Caches/kestrova/local-mcp-package");
#else
  EXPECT_EQ(dir, "/Users/dev/.cache/kestrova/local-mcp-package");
  // XDG_CACHE_HOME replaces the whole /Users/dev/.cache prefix, not just the home part.
  xdg = "/xdg/cache";
  ASSERT_OK_AND_ASSIGN(dir, DefaultCacheDir());
  EXPECT_EQ(dir, "/xdg/cache/kestrova/local-mcp-package");
#endif
}

// The built-in rows are the releases this build runs: the archive kind
// follows the address and each digest is a full SHA-256.
TEST(BuildTargetTest, RowsArePinned) {
  const Target& t = BuildTarget();
  for (const auto* rows : {&t.bun, &t.uv}) {
    ASSERT_EQ(rows->size(), 2u);
    for (const PinnedArchive& row : *rows) {
      EXPECT_TRUE(row.url.starts_with("https://github.com/")) << row.url;
      EXPECT_EQ(row.sha256.size(), 64u);
      // Lower case matters: the tests' own digests come from HexEncode, and the pins are held to
      // one spelling.
      EXPECT_EQ(row.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
  // FindPin returns null for an architecture without a row, so these dereferences rely on both
  // rows existing. The versions looked for here are the ones in the cache folder names above; a
  // version bump has to change them together.
  EXPECT_THAT(FindPin(t.bun, "amd64")->url, HasSubstr("/bun-v1.4.2/"));
  EXPECT_THAT(FindPin(t.uv, "arm64")->url, HasSubstr("/0.12.24/"));
  EXPECT_EQ(FindPin(t.bun, "386"), nullptr);
}

}  // namespace
}  // namespace kestrova::mcppackage

/*
 * Runs the download cache against a local HTTPS server that offers good, altered and redirecting
 * responses. The fixture makes a throwaway CA and server certificate, starts the server, reads its
 * two ports and points certificate lookup at the CA. Each test then asks for a platform through a
 * server path and examines both the result and what is left in the cache folder. The redirect rule
 * is also tested alone, without a server.
 */
#include "internal/artifact/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/artifact/peer_test_util.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/net/test_child.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::artifact {
namespace {

namespace fs = std::filesystem;
using lib::testing::TempDir;
using testing::RunShell;

// A runnable script, so a test can execute the cached file as well as compare its bytes.
const std::string kBody = "#!/bin/sh\necho served\n";

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A folder counts as an entry too, so a leftover empty digest folder makes this false.
bool Empty(const fs::path& dir) {
  return !fs::exists(dir) ||
         fs::recursive_directory_iterator(dir) == fs::recursive_directory_iterator();
}

// One HTTPS server with a test CA made here, trusted through SSL_CERT_FILE.
class DownloadTest : public ::testing::Test {
 protected:
  // The order matters: the certificates and body must exist before the server starts, and its
  // ports must be known before a test can build a URL.
  void SetUp() override {
    const fs::path d = certs_.Path();
    std::string cmd =
        "cd " + d.string() +
        " && openssl req -x509 -newkey ed25519 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=test-ca"
        " && openssl req -newkey ed25519 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext -out srv.pem";
    auto made = RunShell(cmd);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    lib::testing::WriteFile(d / "body", kBody);
    server_ = std::make_unique<lib::net::TestChild>(std::vector<std::string>{
        "python3", KESTROVA_TESTDATA_DIR "/download_server.py", (d / "srv.pem").string(),
        (d / "srv.key").string(), (d / "body").string()});
    // Waits for the first line of output, which carries the ports; parsing earlier could see an
    // incomplete line.
    ASSERT_TRUE(server_->ReadUntil("\n")) << server_->Output();
    ASSERT_EQ(sscanf(server_->Output().c_str(), "PORTS %d %d", &port_a_, &port_b_), 2);
    // The proxy variables are removed so that requests go straight to the local server whatever
    // the developer's environment holds.
    env_ =
        std::make_unique<lib::testing::ScopedEnv>(std::map<std::string, std::optional<std::string>>{
            {"SSL_CERT_FILE", (d / "ca.pem").string()},
            {"HTTPS_PROXY", std::nullopt},
            {"https_proxy", std::nullopt}});
  }

  // Port 0 stands for the server's first port. Digest and size describe kBody whatever the path,
  // so a path serving anything else must be refused.
  Platform At(const std::string& path, int port = 0) const {
    return Platform{
        .DownloadURL = "https://127.0.0.1:" + std::to_string(port ? port : port_a_) + path,
        .SHA256 = lib::base::HexEncode(lib::crypto::Sha256(kBody)),
        .SizeBytes = static_cast<int64_t>(kBody.size()),
        .Executable = "bin/server",
    };
  }

  // Members are destroyed in reverse order, so the environment and the server go before the folder
  // that holds their certificate files.
  TempDir certs_, cache_;
  std::unique_ptr<lib::net::TestChild> server_;
  std::unique_ptr<lib::testing::ScopedEnv> env_;
  int port_a_ = 0, port_b_ = 0;
};

TEST_F(DownloadTest, FirstEnsureWritesTheExecutableIntoTheDigestFolder) {
  Platform p = At("/exe");
  EXPECT_FALSE(CachedExecutable(cache_.Path(), p).found);
  ASSERT_OK_AND_ASSIGN(std::string path,
                       EnsureExecutable(lib::base::Context::Background(), cache_.Path(), p));
  fs::path dir = fs::path(cache_.Path()) / "artifacts" / p.SHA256;
  EXPECT_EQ(path, (dir / "bin/server").string());
  EXPECT_EQ(lib::testing::ReadFile(path), kBody);
  EXPECT_EQ(ModeOf(path), 0500u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "bin"), 0700u);
  auto cached = CachedExecutable(cache_.Path(), p);
  EXPECT_TRUE(cached.found);
  EXPECT_EQ(cached.path, path);
  // Running the file shows that mode 0500 is enough to execute it.
  auto ran = RunShell(path);
  EXPECT_EQ(ran.output, "served\n");

  // Cached: no network at all (nothing listens on port 1).
  Platform offline = p;
  // Digest and executable name stay the same, so the cache path does too, and success proves that
  // the URL was not used.
  offline.DownloadURL = "https://127.0.0.1:1/exe";
  EXPECT_OK(EnsureExecutable(lib::base::Context::Background(), cache_.Path(), offline));

  // A damaged file is fetched again and replaced.
  fs::permissions(path, fs::perms::owner_all);
  // The cached file is read-only, hence the wider permissions set just before this write.
  lib::testing::WriteFile(path, "damaged");
  EXPECT_FALSE(CachedExecutable(cache_.Path(), p).found);
  ASSERT_OK(EnsureExecutable(lib::base::Context::Background(), cache_.Path(), p));
  EXPECT_EQ(lib::testing::ReadFile(path), kBody);
  EXPECT_EQ(ModeOf(path), 0500u);
}

// Something other than a file at the executable's place is never waited
// on: it is replaced by the download.
TEST_F(DownloadTest, AFIFOInTheCacheIsReplaced) {
  Platform p = At("/exe");
  fs::path exe = fs::path(cache_.Path()) / "artifacts" / p.SHA256 / "bin" / "server";
  fs::create_directories(exe.parent_path());
  ASSERT_EQ(::mkfifo(exe.c_str(), 0600), 0);
  // A writer that never writes holds it open.
  int writer = ::open(exe.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // The lookup has to return although the FIFO never delivers data; a blocking read would hang the
  // test here.
  EXPECT_FALSE(CachedExecutable(cache_.Path(), p).found);
  ASSERT_OK(EnsureExecutable(lib::base::Context::Background(), cache_.Path(), p));
  EXPECT_EQ(lib::testing::ReadFile(exe), kBody);
  ::close(writer);
}

TEST_F(DownloadTest, RefusedDownloadsLeaveNothingCached) {
  // The cases cover each stage of a download: redirects, status, size and digest. A body one byte
  // short passes the size check, which only refuses excess, and is caught by its digest.
  struct Case {
    std::string name, path;
    int port;
    std::string want;
  } cases[] = {
      {"redirect to another host", "/other-host", 0,
       "download redirect leaves the manifest's https host"},
      {"redirect to plain http", "/plain-http", 0,
       "download redirect leaves the manifest's https host"},
      {"tenth redirect", "/chain/10", 0, "stopped after 10 redirects"},
      {"one byte too many", "/long", 0,
       "downloaded artifact exceeds declared size_bytes (" + std::to_string(kBody.size()) + ")"},
      {"one byte short", "/short", 0, "artifact: digest mismatch: expected "},
      {"wrong digest", "/wrong", 0, "artifact: digest mismatch: expected "},
      {"status", "/missing", 0, "download artifact: unexpected status 404"},
  };
  for (const Case& c : cases) {
    auto got =
        EnsureExecutable(lib::base::Context::Background(), cache_.Path(), At(c.path, c.port));
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().Message();
    // The two cases whose body fails the hash must also carry the mismatch as a cause, not just in
    // their text.
    if (c.name.ends_with("digest") || c.name.ends_with("short")) {
      EXPECT_TRUE(got.error().Is(ErrDigestMismatch));
    }
    // All cases share one cache folder, so this also shows that no earlier refusal left even a
    // folder behind.
    EXPECT_TRUE(Empty(cache_.Path())) << c.name;
  }
}

TEST_F(DownloadTest, FollowsRedirectsOnTheSameHost) {
  // Nine redirects make ten requests: the most a chain may hold.
  for (const std::string& path : {std::string("/chain/9"), std::string("/other-port")}) {
    // Both paths expect the same digest, so a shared cache would answer the second without any
    // request. A fresh folder forces each chain to be followed.
    TempDir cache;
    SCOPED_TRACE(path);
    EXPECT_OK(EnsureExecutable(lib::base::Context::Background(), cache.Path(), At(path)));
  }
}

TEST_F(DownloadTest, UnsafePlatformNamesNoPath) {
  Platform p = At("/exe");
  // Joined to the digest folder this would name a place outside it, so it must be refused before
  // any path is used.
  p.Executable = "../escape";
  auto got = EnsureExecutable(lib::base::Context::Background(), cache_.Path(), p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "invalid artifact platform: executable must be a relative path inside the artifact "
            "cache directory");
  EXPECT_TRUE(Empty(cache_.Path()));
}

TEST(DownloadRedirectTest, Rule) {
  // A different port on the same host is allowed.
  EXPECT_OK(CheckDownloadRedirect("https://h.example/a", "https://h.example:9/b", 0));
  // The scheme matches in either case, and 8 redirects already taken still leaves room for one
  // more.
  EXPECT_OK(CheckDownloadRedirect("https://h.example/a", "HTTPS://h.example/b", 8));
  EXPECT_FALSE(CheckDownloadRedirect("https://h.example/a", "https://h.example/b", 9));
  // Unlike the scheme, the host must match letter for letter.
  EXPECT_FALSE(CheckDownloadRedirect("https://h.example/a", "https://H.example/b", 0));
  // The original host as a mere prefix of another name is not a match.
  EXPECT_FALSE(CheckDownloadRedirect("https://h.example/a", "https://h.example.evil/b", 0));
  EXPECT_FALSE(CheckDownloadRedirect("https://h.example/a", "ftp://h.example/b", 0));
}

}  // namespace
}  // namespace kestrova::artifact

/*
 * Exercises version comparison, update checks and installs, mostly against a fake release platform
 * whose published state each test patches through an admin call. The fixture shares one HTTP
 * client across the suite but gives each test its own home folder, so what is on disk starts
 * empty. Tests check exact error messages and folder listings, which also shows that no temporary
 * file or staging folder stays behind. The last test replaces the platform with a stalling local
 * server to look at the disk in the middle of a download.
 */
#include "internal/updater/updater.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/wrapscripts/wrapscripts.h"

#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/net/http_client.h"
#include "lib/platform/system.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::updater {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;

TEST(IsNewerVersionTest, Table) {
  struct Case {
    const char *candidate, *current;
    bool want;
  };
  // "garbage" wins over "dev" through the early return, while "latest" loses to "1.0.0" because
  // text that is no version ranks below a valid one; "unknown" as the current version loses for
  // the same reason. A release candidate ranks below its final release.
  for (const Case& c : std::vector<Case>{{"1.2.0", "dev", true},
                                         {"garbage", "dev", true},
                                         {"1.10.0", "v1.9.9", true},
                                         {"1.2.0", "1.2.0", false},
                                         {"v1.2.0", "1.2.0", false},
                                         {"1.2.0", "1.3.0", false},
                                         {"1.3.0-rc.1", "1.3.0", false},
                                         {"1.3.0", "1.3.0-rc.1", true},
                                         {"latest", "1.0.0", false},
                                         {"1.0.0", "unknown", true},
                                         {"", "1.0.0", false}}) {
    EXPECT_EQ(IsNewerVersion(c.candidate, c.current), c.want) << c.candidate << " vs " << c.current;
  }
}

// The fake publishes each package as this small script.
std::string AssetBytes(const std::string& binary, const std::string& version,
                       const std::string& platform) {
  // Has to match the fake byte for byte, because the tests derive the expected digest and size
  // from it.
  return "#!/bin/sh\necho \"" + binary + " " + version + " " + platform + "\"\n";
}

class UpdaterE2ETest : public test::platform::PlatformSuite {
 protected:
  // The base class must run first: the client needs the CA file of the platform it starts.
  // Teardown goes in the reverse order.
  static void SetUpTestSuite() {
    PlatformSuite::SetUpTestSuite();
    client_ =
        std::make_unique<lib::net::Client>(lib::net::ClientOptions{.ca_file = Platform().CAFile()});
  }
  static void TearDownTestSuite() {
    client_.reset();
    PlatformSuite::TearDownTestSuite();
  }

  // The default "0.9.0" is below the "1.0.0" the fake publishes, so a plain CLI() sees an update.
  // Every call within one test points at the same folders under `home_`.
  Updater CLI(std::string current = "0.9.0") const {
    return Updater{.CurrentVersion = std::move(current),
                   .BinaryName = "kestrova",
                   .BaseURL = Platform().ReleasesURL() + "/kestrova-cli",
                   .VersionsDir = (home_.Path() / ".kestrova/cli/versions").string(),
                   .BinDir = (home_.Path() / ".local/bin").string(),
                   .ScriptsDir = (home_.Path() / ".kestrova/scripts").string(),
                   .HTTPClient = client_.get()};
  }
  static std::string PlatformName() {
    return lib::platform::SystemName() + "-" + lib::platform::ArchName();
  }
  void SetReleases(const std::string& json) {
    // A fatal assertion in a helper returns from the helper only; the calling test goes on, with
    // the failure recorded.
    ASSERT_TRUE(Platform().Admin("PATCH", "/state", json));
  }
  // The error_code form yields an empty list for a missing folder, so an expected empty listing
  // holds whether the folder is empty or absent. Sorting is needed because directory order is
  // unspecified.
  std::vector<std::string> Listing(const fs::path& p) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(p, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // One client serves the whole suite, whereas `home_` below is made anew for each test, since
  // GoogleTest builds a fresh fixture object every time.
  static inline std::unique_ptr<lib::net::Client> client_;
  TempDir home_;
};

TEST_F(UpdaterE2ETest, NewerVersionInstallsAndLinksPointAtIt) {
  Updater u = CLI();
  auto info = u.CheckForUpdate(lib::base::Context::Background());
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->has_value());
  const std::string asset = "kestrova-1.0.0-" + PlatformName();
  EXPECT_EQ((*info)->LatestVersion, "1.0.0");
  EXPECT_EQ((*info)->DownloadURL, Platform().ReleasesURL() + "/kestrova-cli/1.0.0/" + asset);
  const std::string bytes = AssetBytes("kestrova", "1.0.0", PlatformName());
  // The index digest must equal one computed here from the expected script, so the later content
  // check and this one confirm each other.
  EXPECT_EQ((*info)->SHA256, lib::base::HexEncode(lib::crypto::Sha256(bytes)));
  EXPECT_EQ((*info)->Size, static_cast<int64_t>(bytes.size()));

  ASSERT_TRUE(u.DownloadAndInstall(lib::base::Context::Background(), **info));
  const fs::path versions = fs::path(u.VersionsDir) / "kestrova";
  const fs::path exe = versions / "v1.0.0" / "kestrova";
  EXPECT_EQ(ReadFile(exe), bytes);
  struct stat st;
  ASSERT_EQ(stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(fs::read_symlink(fs::path(u.BinDir) / "kestrova"), exe);
  // The latest link holds a bare folder name, relative to the folder it sits in, unlike the user
  // link, which holds the full path.
  EXPECT_EQ(fs::read_symlink(versions / "latest"), "v1.0.0");
  // An exact listing also proves that the staging folder was renamed and not left beside the
  // version.
  EXPECT_EQ(Listing(versions), (std::vector<std::string>{"latest", "v1.0.0"}));
  for (const char* script : {"wrap-claude", "wrap-claude-dev"}) {
    const fs::path p = fs::path(u.ScriptsDir) / script;
    // The scripts run the program through the latest link, not through v1.0.0, so their target
    // follows the link when it moves.
    EXPECT_NE(ReadFile(p).find("exec '" + (versions / "latest" / "kestrova").string() + "' --env "),
              std::string::npos);
    // sh -n parses the script without running it, so this checks syntax and quoting only.
    EXPECT_EQ(system(("sh -n '" + p.string() + "'").c_str()), 0);
  }
  // The installed program runs through the user link.
  EXPECT_EQ(system(("'" + (fs::path(u.BinDir) / "kestrova").string() + "' >/dev/null").c_str()), 0);

  // Up to date now, and a second install leaves the link as it is.
  auto again = CLI("1.0.0").CheckForUpdate(lib::base::Context::Background());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  // Takes the other branch of DownloadAndInstall, as v1.0.0 now exists. The listing that follows
  // shows the temporary file was renamed over the executable and not left next to it.
  ASSERT_TRUE(u.DownloadAndInstall(lib::base::Context::Background(), **info));
  EXPECT_EQ(Listing(versions / "v1.0.0"), std::vector<std::string>{"kestrova"});
}

TEST_F(UpdaterE2ETest, WrongDigestIsRefusedAndLeavesNothing) {
  const std::string asset = "kestrova-1.0.0-" + PlatformName();
  // Overrides the digest in the index for this one asset while the package bytes stay the same, so
  // the download itself succeeds and only the comparison can fail.
  SetReleases(R"({"releases":{"bad_checksums":{")" + asset + R"(":")" + std::string(64, '0') +
              R"("}}})");
  Updater u = CLI();
  auto info = u.CheckForUpdate(lib::base::Context::Background());
  ASSERT_TRUE(info && info->has_value());
  auto st = u.DownloadAndInstall(lib::base::Context::Background(), **info);
  ASSERT_FALSE(st);
  const std::string actual =
      lib::base::HexEncode(lib::crypto::Sha256(AssetBytes("kestrova", "1.0.0", PlatformName())));
  EXPECT_EQ(st.error().Message(), "checksum mismatch for kestrova: index says " +
                                      std::string(64, '0') + ", downloaded " + actual);
  // The staging folder is gone and no v1.0.0 appeared. The two checks below show that the later
  // steps, user link and scripts, were never reached.
  EXPECT_EQ(Listing(fs::path(u.VersionsDir) / "kestrova"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(u.BinDir) / "kestrova")));
  EXPECT_FALSE(fs::exists(u.ScriptsDir));

  // The same digest in upper case is the right one.
  SetReleases(R"({"releases":{"bad_checksums":{")" + asset + R"(":")" +
              lib::base::HexEncodeUpper(
                  lib::crypto::Sha256(AssetBytes("kestrova", "1.0.0", PlatformName()))) +
              R"("}}})");
  // The index has to be fetched again because the old `info` still carries the wrong digest.
  info = u.CheckForUpdate(lib::base::Context::Background());
  ASSERT_TRUE(info && info->has_value());
  EXPECT_TRUE(u.DownloadAndInstall(lib::base::Context::Background(), **info));
}

// Follows the checks of CheckForUpdate with one broken index after another. The patches build on
// each other until the Reset, so the order of the blocks matters.
TEST_F(UpdaterE2ETest, IndexErrors) {
  const auto ctx = lib::base::Context::Background();
  // Raises only `latest` and lists no versions, so 2.0.0 is newer than 0.9.0 but has no entry of
  // its own.
  SetReleases(R"({"releases":{"kestrova-cli":{"latest":"2.0.0"}}})");
  EXPECT_EQ(CLI().CheckForUpdate(ctx).error().Message(),
            "release index missing version entry for latest \"2.0.0\"");

  SetReleases(R"({"releases":{"kestrova-cli":{"latest":"../../evil","versions":["../../evil"]}}})");
  // Needs "dev" as the current version. With "0.9.0" the invalid name would rank lower, and the
  // check would answer "up to date" before reaching the name test.
  EXPECT_EQ(CLI("dev").CheckForUpdate(ctx).error().Message(),
            "release version \"../../evil\" is not a semantic version");

  // The version exists but is published for another platform only, so the lookup by this machine's
  // asset name fails. It assumes the tests do not run on linux-s390x.
  SetReleases(
      R"({"releases":{"kestrova-cli":{"latest":"1.0.0","versions":["1.0.0"]},"platforms":["linux-s390x"]}})");
  EXPECT_EQ(CLI().CheckForUpdate(ctx).error().Message(),
            "no asset \"kestrova-1.0.0-" + PlatformName() + "\" found for version 1.0.0");

  // Brings back the default index, in which this machine's asset exists; otherwise the previous
  // error would come first.
  ASSERT_TRUE(Platform().Reset());
  SetReleases(R"({"releases":{"bad_checksums":{"kestrova-1.0.0-)" + PlatformName() + R"(":""}}})");
  EXPECT_EQ(CLI().CheckForUpdate(ctx).error().Message(),
            "release index entry for \"kestrova-1.0.0-" + PlatformName() +
                "\" has no sha256 — refusing to update without an integrity checksum");

  Updater missing = CLI();
  missing.BaseURL = Platform().ReleasesURL() + "/nothing";
  EXPECT_EQ(missing.CheckForUpdate(ctx).error().Message(), "fetch release index: HTTP 404");

  // Built by hand to skip the index, so the 404 is met by Download itself. The digest is never
  // compared, because the status is checked first.
  UpdateInfo gone{"1.0.0", Platform().ReleasesURL() + "/kestrova-cli/1.0.0/nothing",
                  std::string(64, '0'), 0};
  EXPECT_EQ(CLI().DownloadAndInstall(ctx, gone).error().Message(), "download: HTTP 404");
  // The program folder was created before the download, but the staging folder in it was removed
  // on failure.
  EXPECT_EQ(Listing(fs::path(CLI().VersionsDir) / "kestrova"), std::vector<std::string>{});
}

// Covers the CopyInstall branch and the early return for an empty ScriptsDir, under a second
// binary name with its own index.
TEST_F(UpdaterE2ETest, CompanionByCopyWithoutScripts) {
  Updater u = CLI("dev");
  u.BinaryName = "kestrova-gui";
  u.BaseURL = Platform().ReleasesURL() + "/kestrova-gui";
  u.ScriptsDir = "";
  u.CopyInstall = true;
  fs::create_directories(u.BinDir);
  // The old build makes InstallCopy take the move-aside path, and the ".old-1" file gives its
  // clean-up something to find. The listing below must show neither.
  lib::testing::WriteFile(fs::path(u.BinDir) / "kestrova-gui", "old build");
  lib::testing::WriteFile(fs::path(u.BinDir) / "kestrova-gui.old-1", "leftover");
  auto info = u.CheckForUpdate(lib::base::Context::Background());
  ASSERT_TRUE(info && info->has_value());
  ASSERT_TRUE(u.DownloadAndInstall(lib::base::Context::Background(), **info));
  const fs::path target = fs::path(u.BinDir) / "kestrova-gui";
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ReadFile(target), AssetBytes("kestrova-gui", "1.0.0", PlatformName()));
  EXPECT_EQ(Listing(u.BinDir), std::vector<std::string>{"kestrova-gui"});
  // symlink_status looks at the link itself, so even a dangling latest link would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(u.VersionsDir) / "kestrova-gui" / "latest")));
  // ScriptsDir is empty here, so this looks at the folder that CLI() had set before the test
  // cleared it.
  EXPECT_FALSE(fs::exists(u.ScriptsDir.empty() ? home_.Path() / ".kestrova/scripts"
                                               : fs::path(u.ScriptsDir)));
}

// A download service that sends the head and a few bytes of a package, then
// stalls until released: an update caught in the middle.
class StalledDownload {
 public:
  // The zeroed address asks for port 0, which lets the system pick a free one; getsockname then
  // reads it back. Listening starts before the thread does, so a client that connects early waits
  // in the queue instead of being refused.
  StalledDownload() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      // Reads up to the blank line that ends the request head, which may arrive in several pieces.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Announces 100000 bytes but sends the 10 of the first script line, so the client has a body
      // under way and keeps waiting for more.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n#!/bin/sh\n";
      (void)!::write(c, head.data(), head.size());
      release_.get_future().wait();
      ::close(c);
    });
  }
  // Order matters: the promise frees a thread that is holding a connection, shutdown wakes one
  // still waiting in accept, and only after the join is the descriptor closed, so the thread never
  // uses a closed one.
  ~StalledDownload() {
    release_.set_value();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/kestrova"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::promise<void> release_;
  std::thread thread_;
};

TEST(UpdaterInterruptedTest, ADownloadInProgressIsNeverTheLatestInstall) {
  TempDir home;
  const fs::path versions = home.Path() / "versions";
  // An older, complete install is what the latest link should select while 2.0.0 is still
  // arriving.
  fs::create_directories(versions / "kestrova" / "v1.0.0");
  lib::testing::WriteFile(versions / "kestrova" / "v1.0.0" / "kestrova", "#!/bin/sh\n");
  StalledDownload server;
  lib::net::Client client;
  Updater u{.CurrentVersion = "1.0.0",
            .BinaryName = "kestrova",
            .VersionsDir = versions.string(),
            .BinDir = (home.Path() / "bin").string(),
            .ScriptsDir = (home.Path() / "scripts").string(),
            .HTTPClient = &client};
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  // Runs the install on another thread because it blocks on the stalled server while this thread
  // inspects the disk. The lambda gets its own copy of `ctx`.
  auto install = std::async(std::launch::async, [&, ctx = ctx] {
    return u.DownloadAndInstall(ctx,
                                UpdateInfo{"2.0.0", server.URL(), std::string(64, '0'), 100000});
  });
  // Wait for the partial file to appear, wherever the updater puts it.
  bool partial = false;
  // Polls up to 500 times with 10 ms pauses, so about 5 seconds at most. Searching recursively for
  // ".download-" finds the file whether it sits in a staging or a version folder.
  for (int i = 0; i < 500 && !partial; ++i) {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(versions, ec)) {
      if (e.path().filename().string().find(".download-") != std::string::npos) partial = true;
    }
    if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(partial);
  // What a start-up step running now (or after the update was killed) selects.
  auto latest = wrapscripts::EnsureLatestSymlink(versions.string(), "kestrova");
  ASSERT_TRUE(latest) << latest.error().Message();
  // With the download in v2.0.0 itself, the link would already point at an incomplete install; the
  // staging name keeps it out of the choice.
  EXPECT_EQ(fs::read_symlink(versions / "kestrova" / "latest"), "v1.0.0");
  cancel();
  // get() waits for the install to return, which includes its clean-up, so the listing below
  // cannot run too early.
  EXPECT_FALSE(install.get());
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(versions / "kestrova"))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Neither a staging folder nor v2.0.0 remains, and "latest" is there only because the test made
  // it above.
  EXPECT_EQ(left, (std::vector<std::string>{"latest", "v1.0.0"}));
}

}  // namespace
}  // namespace kestrova::updater

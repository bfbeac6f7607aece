#include "internal/dockerhost/dockerhost.h"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/testing/testing.h"

namespace kestrova::dockerhost {
namespace {

namespace fs = std::filesystem;
using lib::testing::TempDir;
using lib::testing::WriteFile;

LookupFunc EnvOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A context as `docker context create NAME --docker host=HOST` stores it:
// contexts/meta/<sha256 of the name>/meta.json.
fs::path ContextDir(const fs::path& config, const std::string& name) {
  return config / "contexts" / "meta" / lib::base::HexEncode(lib::crypto::Sha256(name));
}
void WriteContext(const fs::path& config, const std::string& name, const std::string& host) {
  WriteFile(ContextDir(config, name) / "meta.json",
            R"({"Name":")" + name +
                R"(","Metadata":{"Description":"made by a test"},)"
                R"("Endpoints":{"docker":{"Host":")" +
                host + R"(","SkipTLSVerify":false}}})");
}

TEST(ConfigDirTest, Precedence) {
  EXPECT_EQ(ConfigDir(EnvOf({{"DOCKER_CONFIG", "/etc/dc"}, {"HOME", "/h"}})), "/etc/dc");
  EXPECT_EQ(ConfigDir(EnvOf({{"DOCKER_CONFIG", ""}, {"HOME", "/h"}})), "/h/.docker");
  EXPECT_EQ(ConfigDir(EnvOf({{"HOME", ""}})), "");
  EXPECT_EQ(ConfigDir(EnvOf({})), "");
}

TEST(UnixSocketPathsTest, ReadsContextsAsTheDockerCLIWritesThem) {
  TempDir tmp;
  fs::path home = tmp.Path() / "home";
  fs::path config = home / ".docker";
  WriteFile(config / "config.json", R"({"auths":{},"currentContext":"colima"})");
  WriteContext(config, "colima", "unix://" + (home / ".colima/default/docker.sock").string());
  WriteContext(config, "podman", "unix:///run/user/1000/podman/podman.sock");
  WriteContext(config, "remote", "tcp://10.0.0.5:2376");
  WriteContext(config, "ssh", "ssh://me@build");
  WriteContext(config, "bare", "unix://");
  WriteContext(config, "twin", "unix:///run/user/1000/podman/podman.sock");
  // Skipped: not JSON, the wrong shape, a folder where the file should be,
  // and a context folder without a file.
  WriteFile(ContextDir(config, "broken") / "meta.json", "{\"Endpoints\":");
  WriteFile(ContextDir(config, "shape") / "meta.json", R"({"Endpoints":{"docker":"unix:///x"}})");
  fs::create_directories(ContextDir(config, "dir") / "meta.json");
  fs::create_directories(ContextDir(config, "empty"));

  std::vector<std::string> got = UnixSocketPaths(
      EnvOf({{"HOME", home.string()}, {"DOCKER_HOST", "unix:///var/run/docker.sock"}}),
      config.string());
  std::string h = home.string();
  std::vector<std::string> want = {h + "/.colima/default/docker.sock",
                                   h + "/.docker/run/docker.sock",
                                   h + "/.lima/default/sock/docker.sock",
                                   h + "/.orbstack/run/docker.sock",
                                   h + "/.rd/docker.sock",
                                   "/run/user/1000/podman/podman.sock",
                                   "/var/run/docker.sock"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(UnixSocketPathsTest, WithoutHomeOrConfig) {
  EXPECT_EQ(UnixSocketPaths(EnvOf({{"DOCKER_HOST", "unix:///tmp/d.sock"}}), ""),
            (std::vector<std::string>{"/tmp/d.sock", "/var/run/docker.sock"}));
  EXPECT_EQ(UnixSocketPaths(EnvOf({{"DOCKER_HOST", "tcp://x:1"}}), "/nonexistent"),
            (std::vector<std::string>{"/var/run/docker.sock"}));
}

TEST(UnixSocketPathsTest, OversizedContextFileIsSkipped) {
  TempDir tmp;
  fs::path config = tmp.Path();
  std::string pad(kMaxMetaBytes, ' ');
  WriteFile(ContextDir(config, "big") / "meta.json",
            R"({"Endpoints":{"docker":{"Host":"unix:///big.sock"}}})" + pad);
  WriteFile(ContextDir(config, "small") / "meta.json",
            R"({"Endpoints":{"docker":{"Host":"unix:///small.sock"}}})");
  EXPECT_EQ(UnixSocketPaths(EnvOf({}), config.string()),
            (std::vector<std::string>{"/small.sock", "/var/run/docker.sock"}));
}

TEST(UnixSocketPathsTest, ContextsReadAreBounded) {
  TempDir tmp;
  for (size_t i = 0; i < kMaxContexts + 10; ++i) {
    WriteContext(tmp.Path(), "c" + std::to_string(i), "unix:///s/" + std::to_string(i));
  }
  EXPECT_EQ(UnixSocketPaths(EnvOf({}), tmp.Path().string()).size(), kMaxContexts + 1);
}

}  // namespace
}  // namespace kestrova::dockerhost

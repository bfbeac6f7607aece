/*
 * Exercises the endpoint lookup against context folders written into temporary directories, with a
 * map standing in for the process environment, so results do not depend on the machine's own
 * Docker setup. The helpers build the on-disk layout, hashing context names the way the lookup
 * does. The socket-list tests compare complete sorted lists or their size, while the endpoint
 * tests run a table of precedence cases and then the failures.
 */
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

// The map is captured by value, so the returned function stays valid after the argument is gone. A
// missing key gives nullopt and an empty value gives "", which lets tests tell unset from empty.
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
// Name and host are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes.
void WriteContext(const fs::path& config, const std::string& name, const std::string& host) {
  WriteFile(ContextDir(config, name) / "meta.json",
            R"({"Name":")" + name +
                R"(","Metadata":{"Description":"made by a test"},)"
                R"("Endpoints":{"docker":{"Host":")" +
                host + R"(","SkipTLSVerify":false}}})");
}

TEST(ConfigDirTest, Precedence) {
  EXPECT_EQ(ConfigDir(EnvOf({{"DOCKER_CONFIG", "/etc/dc"}, {"HOME", "/h"}})), "/etc/dc");
  // An empty DOCKER_CONFIG counts as unset and falls through to HOME.
  EXPECT_EQ(ConfigDir(EnvOf({{"DOCKER_CONFIG", ""}, {"HOME", "/h"}})), "/h/.docker");
  EXPECT_EQ(ConfigDir(EnvOf({{"HOME", ""}})), "");
  EXPECT_EQ(ConfigDir(EnvOf({})), "");
}

TEST(UnixSocketPathsTest, ReadsContextsAsTheDockerCLIWritesThem) {
  TempDir tmp;
  fs::path home = tmp.Path() / "home";
  fs::path config = home / ".docker";
  WriteFile(config / "config.json", R"({"auths":{},"currentContext":"colima"})");
  // The same path is also among the desktop defaults under HOME, so it must appear once in the
  // result although two sources supply it.
  WriteContext(config, "colima", "unix://" + (home / ".colima/default/docker.sock").string());
  WriteContext(config, "podman", "unix:///run/user/1000/podman/podman.sock");
  // This host and the ssh one below are valid contexts but not Unix sockets, so they add nothing
  // to the list.
  WriteContext(config, "remote", "tcp://10.0.0.5:2376");
  WriteContext(config, "ssh", "ssh://me@build");
  // The scheme without a path adds no entry.
  WriteContext(config, "bare", "unix://");
  // Shares its socket with "podman", so the two contexts yield one path.
  WriteContext(config, "twin", "unix:///run/user/1000/podman/podman.sock");
  // Skipped: not JSON, the wrong shape, a folder where the file should be,
  // and a context folder without a file.
  WriteFile(ContextDir(config, "broken") / "meta.json", "{\"Endpoints\":");
  // Valid JSON, but "docker" is a string where an object is needed, so the host inside it is not
  // used.
  WriteFile(ContextDir(config, "shape") / "meta.json", R"({"Endpoints":{"docker":"unix:///x"}})");
  fs::create_directories(ContextDir(config, "dir") / "meta.json");
  fs::create_directories(ContextDir(config, "empty"));

  // DOCKER_HOST repeats the default socket. Seven distinct paths remain: five under HOME, the
  // podman socket and /var/run/docker.sock.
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
  // The temporary folder's name decides whether the HOME paths sort before or after /run and /var,
  // so the order cannot be written out by hand.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(UnixSocketPathsTest, WithoutHomeOrConfig) {
  EXPECT_EQ(UnixSocketPaths(EnvOf({{"DOCKER_HOST", "unix:///tmp/d.sock"}}), ""),
            (std::vector<std::string>{"/tmp/d.sock", "/var/run/docker.sock"}));
  // A tcp host yields no socket path and a configuration folder that does not exist is no error,
  // which leaves the default socket alone.
  EXPECT_EQ(UnixSocketPaths(EnvOf({{"DOCKER_HOST", "tcp://x:1"}}), "/nonexistent"),
            (std::vector<std::string>{"/var/run/docker.sock"}));
}

TEST(UnixSocketPathsTest, OversizedContextFileIsSkipped) {
  TempDir tmp;
  fs::path config = tmp.Path();
  // Trailing spaces are legal JSON, so the padded file would still parse; only its size, the limit
  // plus the length of the object, gets it skipped.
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
  // Each of the 1034 contexts names its own socket, so the size of the result shows how many were
  // read: 1024, plus the default socket. HOME is unset and adds none.
  for (size_t i = 0; i < kMaxContexts + 10; ++i) {
    WriteContext(tmp.Path(), "c" + std::to_string(i), "unix:///s/" + std::to_string(i));
  }
  EXPECT_EQ(UnixSocketPaths(EnvOf({}), tmp.Path().string()).size(), kMaxContexts + 1);
}

// The endpoint the docker CLI picks: DOCKER_HOST over DOCKER_CONTEXT over
// config.json's current context over the default socket.
TEST(CLIEndpointTest, ChoosesAsTheCLIDoes) {
  TempDir tmp;
  const fs::path config = tmp.Path();
  WriteContext(config, "ctx-a", "unix:///a.sock");
  WriteContext(config, "ctx-b", "unix:///b.sock");
  WriteContext(config, "remote", "tcp://10.0.0.5:2376");
  // "Endpoints" is present but holds no "docker" member, so the file is readable and yet names no
  // host.
  WriteFile(ContextDir(config, "hostless") / "meta.json", R"({"Name":"hostless","Endpoints":{}})");
  // Each case sets the environment and the current context together, so a row shows which of the
  // two wins. An empty origin marks the default socket.
  struct Case {
    std::map<std::string, std::string> env;
    std::string current;  // config.json's currentContext; "-" for a config.json that is not JSON
    std::string host, origin;
  } cases[] = {
      {{{"DOCKER_HOST", "tcp://x:1"}, {"DOCKER_CONTEXT", "ctx-b"}},
       "ctx-a",
       "tcp://x:1",
       "DOCKER_HOST"},
      {{{"DOCKER_HOST", ""}, {"DOCKER_CONTEXT", "ctx-b"}},
       "ctx-a",
       "unix:///b.sock",
       R"(context "ctx-b")"},
      {{}, "ctx-a", "unix:///a.sock", R"(context "ctx-a")"},
      {{}, "remote", "tcp://10.0.0.5:2376", R"(context "remote")"},
      {{{"DOCKER_CONTEXT", "default"}}, "ctx-a", "unix:///var/run/docker.sock", ""},
      {{}, "default", "unix:///var/run/docker.sock", ""},
      {{}, "", "unix:///var/run/docker.sock", ""},
      {{}, "-", "unix:///var/run/docker.sock", ""},
  };
  for (const Case& c : cases) {
    // The file is rewritten for each case, while the contexts written above stay in place. An
    // empty current context is stored as "", not left out.
    WriteFile(config / "config.json",
              c.current == "-" ? "{bad" : R"({"currentContext":")" + c.current + R"("})");
    auto got = CLIEndpoint(EnvOf(c.env), config.string());
    // The streamed got.error() is evaluated only when the assertion fails, so it is not called on
    // a successful result.
    ASSERT_TRUE(got.has_value()) << c.current << ": " << got.error().Message();
    EXPECT_EQ(got->host, c.host) << c.current;
    EXPECT_EQ(got->origin, c.origin) << c.current;
  }
  // "gone" has no context folder and "hostless" has a file without a host: two different failures,
  // and both messages must start with the quoted context name.
  for (const std::string name : {"gone", "hostless"}) {
    WriteFile(config / "config.json", R"({"currentContext":")" + name + R"("})");
    auto got = CLIEndpoint(EnvOf({}), config.string());
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_TRUE(got.error().Message().starts_with("context \"" + name + "\": ")) << name;
  }
  // ctx-a exists under config, but an empty config_dir must not find it. The path in the message
  // is then relative, starting at contexts/meta.
  EXPECT_EQ(CLIEndpoint(EnvOf({{"DOCKER_CONTEXT", "ctx-a"}}), "").error().Message(),
            R"(context "ctx-a": context not found (no readable contexts/meta/)" +
                lib::base::HexEncode(lib::crypto::Sha256("ctx-a")) + "/meta.json)");
}

TEST(CLIEndpointTest, UnixSocketOf) {
  EXPECT_EQ(UnixSocketOf("unix:///x/d.sock"), "/x/d.sock");
  EXPECT_EQ(UnixSocketOf("unix://"), "/var/run/docker.sock");
  EXPECT_EQ(UnixSocketOf("tcp://x:1"), std::nullopt);
  // A plain path without the scheme is not taken for a socket.
  EXPECT_EQ(UnixSocketOf("/x/d.sock"), std::nullopt);
}

}  // namespace
}  // namespace kestrova::dockerhost

// The docker tools against the fake engine, and the real docker CLI reading
// the same fake: both must see the same containers, logs, images, volumes
// and networks.
#include "internal/embedded/docker/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/dockerengine/cc/fake_engine.h"

namespace kestrova::embedded::docker {
namespace {

namespace testing = lib::testing;
using test::dockerengine::FakeEngine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Called {
  bool is_error = false;
  std::string text;
  Json json;
};

class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(engine_, FakeEngine::Start(dir_.Path() / "docker.sock"));
    std::filesystem::create_directories(dir_.Path() / "config");
    provider_ = New(NewConfirmationStore(std::chrono::hours(1)),
                    {{"DOCKER_HOST", "unix://" + engine_->Socket()},
                     {"DOCKER_CONFIG", (dir_.Path() / "config").string()}});
  }

  Called Call(const std::string& tool, Json args) {
    auto r = provider_->CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    if (!r.has_value() || r->content.empty()) return {.is_error = true};
    Called c{.is_error = r->is_error, .text = r->content[0].text};
    if (auto j = mcp::ParseJson(c.text)) c.json = *j;
    return c;
  }

  // The real docker CLI against the fake; its standard output.
  std::string Cli(const std::string& args) {
    auto r = testing::RunCommand("DOCKER_HOST=unix://" + engine_->Socket() + " DOCKER_CONFIG=" +
                                 (dir_.Path() / "config").string() + " docker " + args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
    return r.out;
  }

  testing::TempDir dir_;
  std::unique_ptr<FakeEngine> engine_;
  std::shared_ptr<DockerProvider> provider_;
};

TEST_F(DockerTest, ContainersAgreeWithTheCli) {
  Called running = Call("list_containers", {{"all", false}});
  ASSERT_FALSE(running.is_error) << running.text;
  ASSERT_EQ(running.json.size(), 1u);
  Called all = Call("list_containers", {{"all", true}});
  ASSERT_FALSE(all.is_error) << all.text;
  std::string ours;
  for (const Json& c : all.json) {
    ours += c["Id"].get<std::string>().substr(0, 12) + " " +
            c["Names"][0].get<std::string>().substr(1) + " " + c["Image"].get<std::string>() + " " +
            c["State"].get<std::string>() + "\n";
  }
  EXPECT_EQ(Cli("ps -a --no-trunc=false --format '{{.ID}} {{.Names}} {{.Image}} {{.State}}'"),
            ours);
  EXPECT_EQ(Cli("ps -q").size(), 13u) << "one running container";

  Called inspect = Call("inspect_container", {{"container", "db"}});
  ASSERT_FALSE(inspect.is_error) << inspect.text;
  EXPECT_EQ(inspect.json["State"]["Status"], "exited");
  EXPECT_EQ(Cli("container inspect db --format '{{.State.Status}} {{.State.ExitCode}} {{.Name}}'"),
            inspect.json["State"]["Status"].get<std::string>() + " " +
                std::to_string(inspect.json["State"]["ExitCode"].get<int>()) + " " +
                inspect.json["Name"].get<std::string>() + "\n");

  Called missing = Call("inspect_container", {{"container", "nope"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "docker engine: No such container: nope (HTTP 404)");
}

TEST_F(DockerTest, LogsAreDemultiplexedAsTheCliShowsThem) {
  Called logs = Call("container_logs", {{"container", "web"}, {"tail", 3}});
  ASSERT_FALSE(logs.is_error) << logs.text;
  EXPECT_EQ(logs.json["stdout"], "GET /health 200\nGET /api 500");
  EXPECT_EQ(logs.json["stderr"], "warn: slow upstream");
  EXPECT_EQ(Cli("logs --tail 3 web 2>/dev/null"), logs.json["stdout"].get<std::string>() + "\n");
  EXPECT_EQ(Cli("logs --tail 3 web 2>&1 >/dev/null"),
            logs.json["stderr"].get<std::string>() + "\n");

  Called stamped =
      Call("container_logs", {{"container", "web"}, {"tail", 1}, {"timestamps", true}});
  EXPECT_EQ(stamped.json["stdout"], "2026-01-01T00:00:04.000000000Z GET /api 500");
  EXPECT_EQ(Cli("logs --tail 1 -t web"), stamped.json["stdout"].get<std::string>() + "\n");

  Called since = Call("container_logs", {{"container", "web"}, {"since", "10m"}});
  ASSERT_FALSE(since.is_error) << since.text;
  EXPECT_THAT(engine_->Requests().back(), HasSubstr("&since="));
  Called bad = Call("container_logs", {{"container", "web"}, {"since", "yesterday"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_THAT(bad.text, HasSubstr("argument since \"yesterday\""));
}

TEST_F(DockerTest, ImagesTagAndPush) {
  Called tagged = Call("tag_image", {{"source", "nginx:1.25"},
                                     {"target", "registry.example.com:5000/team/web:2.0"}});
  ASSERT_FALSE(tagged.is_error) << tagged.text;
  EXPECT_EQ(tagged.json["target"], "registry.example.com:5000/team/web:2.0");
  Called images = Call("list_images", {});
  ASSERT_FALSE(images.is_error) << images.text;
  EXPECT_EQ(images.json[0]["RepoTags"],
            Json({"nginx:1.25", "registry.example.com:5000/team/web:2.0"}));
  std::string cli = Cli("images --format '{{.Repository}}:{{.Tag}}'");
  EXPECT_THAT(cli, HasSubstr("registry.example.com:5000/team/web:2.0\n"));
  EXPECT_THAT(cli, HasSubstr("app:1.0\n"));

  // The stored login for the registry goes with the push.
  testing::WriteFile(dir_.Path() / "config/config.json",
                     R"({"auths":{"registry.example.com:5000":{"auth":")" +
                         base::Base64Encode("ci:pw") + R"("}}})");
  Called pushed = Call("push_image", {{"image", "registry.example.com:5000/team/web:2.0"}});
  ASSERT_FALSE(pushed.is_error) << pushed.text;
  EXPECT_EQ(pushed.json["digest"], "sha256:" + std::string(64, 'd'));
  auto auth = base::Base64Decode(engine_->LastPushAuth(), base::kBase64URL);
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(*mcp::ParseJson(*auth), Json({{"username", "ci"},
                                          {"password", "pw"},
                                          {"serveraddress", "registry.example.com:5000"}}));

  ASSERT_FALSE(Call("tag_image", {{"source", "app:1.0"}, {"target", "denied/app:1.0"}}).is_error);
  Called refused = Call("push_image", {{"image", "denied/app:1.0"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text,
            "push denied/app:1.0: denied: requested access to the resource is denied");
  Called absent = Call("push_image", {{"image", "ghost:1"}});
  EXPECT_TRUE(absent.is_error);
  EXPECT_THAT(absent.text, HasSubstr("An image does not exist locally"));
}

TEST_F(DockerTest, VolumesAndNetworks) {
  ASSERT_FALSE(Call("create_volume", {{"name", "cache"}}).is_error);
  Called vols = Call("list_volumes", {});
  std::vector<std::string> names;
  for (const Json& v : vols.json["Volumes"]) names.push_back(v["Name"]);
  EXPECT_THAT(names, ElementsAre("data", "cache"));
  // The CLI sorts by name.
  EXPECT_EQ(Cli("volume ls -q"), "cache\ndata\n");
  ASSERT_FALSE(Call("remove_volume", {{"name", "data"}}).is_error);
  EXPECT_EQ(Cli("volume ls -q"), "cache\n");
  Called gone = Call("remove_volume", {{"name", "data"}});
  EXPECT_TRUE(gone.is_error);

  Called nets = Call("list_networks", {});
  std::string ours;
  for (const Json& n : nets.json) ours += n["Name"].get<std::string>() + "\n";
  EXPECT_EQ(Cli("network ls --format '{{.Name}}'"), ours);
}

// A name or reference outside Docker's grammar never reaches the engine:
// it could otherwise turn into another path or query of the API.
TEST_F(DockerTest, RefusesWhatIsNotANameOrReference) {
  struct Case {
    std::string tool;
    Json args;
  };
  const std::vector<Case> cases = {
      {"inspect_container", {{"container", "-web"}}},
      {"inspect_container", {{"container", "../images/json"}}},
      {"container_logs", {{"container", "web?stdout=0"}}},
      {"remove_volume", {{"name", "data/../x"}}},
      {"create_volume", {{"name", "-x"}}},
      {"tag_image", {{"source", "--help"}, {"target", "a:1"}}},
      {"tag_image", {{"source", "nginx:1.25"}, {"target", "a:1?repo=b"}}},
      {"tag_image", {{"source", "nginx:1.25"}, {"target", "Upper/Case:1"}}},
      {"push_image", {{"image", "a/../../containers/web:1"}}},
      {"push_image", {{"image", "-a:1"}}},
  };
  for (const Case& c : cases) {
    Called r = Call(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool << " " << c.args.dump();
    EXPECT_THAT(r.text, HasSubstr("is not a")) << c.args.dump();
  }
  EXPECT_TRUE(engine_->Requests().empty()) << engine_->Requests().front();
}

TEST_F(DockerTest, ToolFlags) {
  std::map<std::string, std::pair<bool, bool>> flags;
  for (const ToolDef& t : provider_->Tools()) flags[t.Name] = {t.Destructive, t.ReadOnly};
  EXPECT_EQ(flags, (std::map<std::string, std::pair<bool, bool>>{
                       {"list_containers", {false, true}},
                       {"inspect_container", {false, true}},
                       {"container_logs", {false, true}},
                       {"list_images", {false, true}},
                       {"list_volumes", {false, true}},
                       {"list_networks", {false, true}},
                       {"tag_image", {true, false}},
                       {"push_image", {true, false}},
                       {"create_volume", {false, false}},
                       {"remove_volume", {true, false}},
                   }));
}

TEST(DockerEngine, AbsentSocketNamesThePathsTried) {
  testing::TempDir home;
  testing::ScopedEnv env({{"HOME", home.Path().string()},
                          {"DOCKER_HOST", std::nullopt},
                          {"DOCKER_CONFIG", std::nullopt}});
  const std::string sock = (home.Path() / "gone.sock").string();
  auto p = New(NewConfirmationStore(std::chrono::hours(1)), {{"DOCKER_HOST", "unix://" + sock}});
  auto r = p->CallTool(base::Context::Background(), {.name = "list_images"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_error);
  const std::string text = r->content[0].text;
  EXPECT_THAT(text, HasSubstr("no Docker engine socket found (tried: " + sock + ", "));
  EXPECT_THAT(text, HasSubstr("/var/run/docker.sock"));
  EXPECT_THAT(text, HasSubstr(home.Path().string() + "/.docker/run/docker.sock"));
}

TEST(DockerEngine, Demux) {
  auto frame = [](char stream, const std::string& s) {
    std::string h = {stream, 0, 0, 0, 0, 0, 0, char(s.size())};
    return h + s;
  };
  Demuxed d = Demux(frame(1, "a\n") + frame(2, "b\n") + frame(1, "c\n"), false);
  EXPECT_EQ(d.out, "a\nc\n");
  EXPECT_EQ(d.err, "b\n");
  // A frame cut short ends the read; nothing past the body is read.
  std::string cut = frame(1, "a\n") + frame(1, "longer line\n");
  cut.resize(cut.size() - 3);
  EXPECT_EQ(Demux(cut, false).out, "a\n");
  EXPECT_EQ(Demux("plain text\n", true).out, "plain text\n");
}

}  // namespace
}  // namespace kestrova::embedded::docker

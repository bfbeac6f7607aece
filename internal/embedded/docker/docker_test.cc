// The docker tools against the fake engine, and the real docker CLI reading
// the same fake: both must see the same containers, logs, images, volumes
// and networks.
#include "internal/embedded/docker/docker.h"

#include <filesystem>
#include <functional>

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

// Checks the docker provider by sending the same questions through its tools and through the
// docker CLI, with fake engines behind both, and comparing the answers. The fixture starts one
// engine and gives its socket and a config directory to the provider as credentials and to the CLI
// as environment variables, so a change made by one is seen by the other. Call flattens a tool's
// answer into text and parsed JSON, and Cli returns what the command printed. The tests outside
// the fixture leave the credentials empty, so the choice of engine comes from the process
// environment. The docker command must be installed.
struct Called {
  bool is_error = false;
  std::string text;
  Json json;
};

class DockerTest : public ::testing::Test {
 protected:
  // The engine has to be started before the provider is built, because the credentials take its
  // socket path.
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(engine_, FakeEngine::Start(dir_.Path() / "docker.sock"));
    std::filesystem::create_directories(dir_.Path() / "config");
    provider_ = New(NewConfirmationStore(std::chrono::hours(1)),
                    {{"DOCKER_HOST", "unix://" + engine_->Socket()},
                     {"DOCKER_CONFIG", (dir_.Path() / "config").string()}});
  }

  // A tool error comes back as data, so tests can assert on it. If the call itself fails or has no
  // content, is_error is true and the text is empty.
  Called Call(const std::string& tool, Json args) {
    auto r = provider_->CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one; the next line handles the failure instead.
    EXPECT_TRUE(r.has_value());
    if (!r.has_value() || r->content.empty()) return {.is_error = true};
    Called c{.is_error = r->is_error, .text = r->content[0].text};
    // Error texts are usually not JSON; json then stays null, so tests check is_error before they
    // read fields from it.
    if (auto j = mcp::ParseJson(c.text)) c.json = *j;
    return c;
  }

  // The real docker CLI against the fake; its standard output.
  std::string Cli(const std::string& args) {
    // The variables are set for this one command only. args is appended as shell text, which lets
    // callers quote a format template or redirect a stream.
    auto r = testing::RunCommand("DOCKER_HOST=unix://" + engine_->Socket() + " DOCKER_CONFIG=" +
                                 (dir_.Path() / "config").string() + " docker " + args);
    // A non-zero exit marks the test as failed but the output is still returned, so the caller's
    // comparison also runs.
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
    return r.out;
  }

  // Members are destroyed in reverse order: the provider first, then the engine, and last the
  // directory that holds the engine's socket. Keep this order.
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
  // Rebuilds the lines that ps prints from the engine's raw JSON: the ID cut to its first 12
  // characters, and the first name without its leading slash, so "/db" becomes "db".
  std::string ours;
  for (const Json& c : all.json) {
    ours += c["Id"].get<std::string>().substr(0, 12) + " " +
            c["Names"][0].get<std::string>().substr(1) + " " + c["Image"].get<std::string>() + " " +
            c["State"].get<std::string>() + "\n";
  }
  // The whole output is compared as one string, so the order of the containers has to agree as
  // well as their fields.
  EXPECT_EQ(Cli("ps -a --no-trunc=false --format '{{.ID}} {{.Names}} {{.Image}} {{.State}}'"),
            ours);
  // A short ID is 12 characters and a newline makes 13, so this size means exactly one line.
  EXPECT_EQ(Cli("ps -q").size(), 13u) << "one running container";

  Called inspect = Call("inspect_container", {{"container", "db"}});
  ASSERT_FALSE(inspect.is_error) << inspect.text;
  EXPECT_EQ(inspect.json["State"]["Status"], "exited");
  // Unlike ps, inspect prints the name as the engine stores it, with the leading slash, so nothing
  // is stripped on either side.
  EXPECT_EQ(Cli("container inspect db --format '{{.State.Status}} {{.State.ExitCode}} {{.Name}}'"),
            inspect.json["State"]["Status"].get<std::string>() + " " +
                std::to_string(inspect.json["State"]["ExitCode"].get<int>()) + " " +
                inspect.json["Name"].get<std::string>() + "\n");

  Called missing = Call("inspect_container", {{"container", "nope"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "docker engine: No such container: nope (HTTP 404)");
}

TEST_F(DockerTest, LogsAreDemultiplexedAsTheCliShowsThem) {
  // The tail counts lines over both streams together: these 3 come back as two on stdout and one
  // on stderr.
  Called logs = Call("container_logs", {{"container", "web"}, {"tail", 3}});
  ASSERT_FALSE(logs.is_error) << logs.text;
  EXPECT_EQ(logs.json["stdout"], "GET /health 200\nGET /api 500");
  EXPECT_EQ(logs.json["stderr"], "warn: slow upstream");
  // The tool's text has no final newline while the CLI prints one, so it is added back for the
  // comparison.
  EXPECT_EQ(Cli("logs --tail 3 web 2>/dev/null"), logs.json["stdout"].get<std::string>() + "\n");
  // The order of the redirections matters: stderr is first pointed at the captured output, then
  // stdout is discarded. The other way round would discard both.
  EXPECT_EQ(Cli("logs --tail 3 web 2>&1 >/dev/null"),
            logs.json["stderr"].get<std::string>() + "\n");

  Called stamped =
      Call("container_logs", {{"container", "web"}, {"tail", 1}, {"timestamps", true}});
  EXPECT_EQ(stamped.json["stdout"], "2026-01-01T00:00:04.000000000Z GET /api 500");
  EXPECT_EQ(Cli("logs --tail 1 -t web"), stamped.json["stdout"].get<std::string>() + "\n");

  Called since = Call("container_logs", {{"container", "web"}, {"since", "10m"}});
  ASSERT_FALSE(since.is_error) << since.text;
  // Only the presence of the parameter is checked, since the value sent for "10m" may depend on
  // the current time.
  EXPECT_THAT(engine_->Requests().back(), HasSubstr("&since="));
  Called bad = Call("container_logs", {{"container", "web"}, {"since", "yesterday"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_THAT(bad.text, HasSubstr("argument since \"yesterday\""));
}

TEST_F(DockerTest, ImagesTagAndPush) {
  // The target has two colons. The first belongs to the registry port, and only the one after the
  // last slash starts the tag, so the reference must split into
  // "registry.example.com:5000/team/web" and "2.0".
  Called tagged = Call("tag_image", {{"source", "nginx:1.25"},
                                     {"target", "registry.example.com:5000/team/web:2.0"}});
  ASSERT_FALSE(tagged.is_error) << tagged.text;
  EXPECT_EQ(tagged.json["target"], "registry.example.com:5000/team/web:2.0");
  // Empty braces make a null Json, not an empty object, so this also covers a tool called without
  // arguments.
  Called images = Call("list_images", {});
  ASSERT_FALSE(images.is_error) << images.text;
  // Tagging adds a second name to the same image, after the first. Two plain strings in braces
  // make a JSON array; an object needs key and value pairs, as in the login check below.
  EXPECT_EQ(images.json[0]["RepoTags"],
            Json({"nginx:1.25", "registry.example.com:5000/team/web:2.0"}));
  std::string cli = Cli("images --format '{{.Repository}}:{{.Tag}}'");
  EXPECT_THAT(cli, HasSubstr("registry.example.com:5000/team/web:2.0\n"));
  EXPECT_THAT(cli, HasSubstr("app:1.0\n"));

  // The stored login for the registry goes with the push.
  testing::WriteFile(dir_.Path() / "config/config.json",
                     R"({"auths":{"registry.example.com:5000":{"auth":")" +
                         base::Base64Encode("ci:pw") + R"("}}})");
  // The login was written after the provider had already served calls, so it must be read at the
  // time of the push and not kept from the start.
  Called pushed = Call("push_image", {{"image", "registry.example.com:5000/team/web:2.0"}});
  ASSERT_FALSE(pushed.is_error) << pushed.text;
  EXPECT_EQ(pushed.json["digest"], "sha256:" + std::string(64, 'd'));
  // The login travels as URL-safe base64 of a JSON object. The stored "ci:pw" arrives split at the
  // colon into username and password, with the registry's host and port beside them.
  auto auth = base::Base64Decode(engine_->LastPushAuth(), base::kBase64URL);
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(*mcp::ParseJson(*auth), Json({{"username", "ci"},
                                          {"password", "pw"},
                                          {"serveraddress", "registry.example.com:5000"}}));

  // Tagging is local to the engine and succeeds for this name; only the push is refused.
  ASSERT_FALSE(Call("tag_image", {{"source", "app:1.0"}, {"target", "denied/app:1.0"}}).is_error);
  Called refused = Call("push_image", {{"image", "denied/app:1.0"}});
  EXPECT_TRUE(refused.is_error);
  // There is no HTTP status here, unlike the missing container's error: Docker can report a failed
  // push inside the progress stream of a request it had accepted.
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
  // The tool keeps the engine's order, with the new volume last.
  EXPECT_THAT(names, ElementsAre("data", "cache"));
  // The CLI sorts by name.
  EXPECT_EQ(Cli("volume ls -q"), "cache\ndata\n");
  ASSERT_FALSE(Call("remove_volume", {{"name", "data"}}).is_error);
  EXPECT_EQ(Cli("volume ls -q"), "cache\n");
  // Removing a volume twice is an error, not a silent success.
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
  // The rows cover a leading dash, a path that climbs with "..", a "?" that would begin a query,
  // and upper-case letters in a repository. Three tag_image rows differ in which argument is bad,
  // so both source and target are shown to be checked.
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
    // The wording shared by the name and reference errors, which tells a refusal by the grammar
    // from some other failure.
    EXPECT_THAT(r.text, HasSubstr("is not a")) << c.args.dump();
  }
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(engine_->Requests().empty()) << engine_->Requests().front();
}

TEST_F(DockerTest, ToolFlags) {
  // Each pair holds Destructive, then ReadOnly. Whole maps are compared, so a tool that is added,
  // removed or renamed fails here until its row is updated.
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

// With nothing choosing an engine, every default and desktop socket is
// tried in turn and the error names them all.
TEST(DockerEngine, AbsentSocketNamesThePathsTried) {
  testing::TempDir home;
  // The credentials are empty, so lookups fall through to the environment. HOME moves to an empty
  // directory to hide any desktop engine of the machine running the test.
  testing::ScopedEnv env({{"HOME", home.Path().string()},
                          {"DOCKER_HOST", std::nullopt},
                          {"DOCKER_CONTEXT", std::nullopt},
                          {"DOCKER_CONFIG", std::nullopt}});
  // This path is absolute and changing HOME does not move it, so on a machine with an engine there
  // the test stops before it calls that engine.
  ASSERT_FALSE(std::filesystem::exists("/var/run/docker.sock"));
  auto p = New(NewConfirmationStore(std::chrono::hours(1)), {});
  auto r = p->CallTool(base::Context::Background(), {.name = "list_images"});
  ASSERT_TRUE(r.has_value());
  // A missing engine is reported as a tool error inside a successful result, not as a failed call.
  EXPECT_TRUE(r->is_error);
  const std::string h = home.Path().string();
  EXPECT_EQ(r->content[0].text, "no Docker engine socket found (tried: /var/run/docker.sock, " + h +
                                    "/.docker/run/docker.sock, " + h + "/.rd/docker.sock, " + h +
                                    "/.colima/default/docker.sock, " + h +
                                    "/.orbstack/run/docker.sock, " + h +
                                    "/.lima/default/sock/docker.sock)");
}

// The provider reaches the engine the real docker CLI reaches, however the
// user chose it: DOCKER_HOST over DOCKER_CONTEXT over the current context.
// Where the CLI would talk to an engine the provider cannot (TCP) or to a
// socket that is gone, the provider fails naming that choice and reaches no
// other engine. Three fake engines listen: two that contexts name (the one
// chosen least sorts first) and a desktop engine's under HOME.
TEST(DockerEngine, TalksToTheEngineTheCliUses) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path home = dir.Path() / "home", config = dir.Path() / "config";
  fs::create_directories(home / ".docker/run");
  fs::create_directories(config);
  // The index is the number that reached() returns and Case::engine expects. No case expects 0 or
  // 2, so falling back to the overridden context or to the desktop socket shows up as a wrong
  // number.
  std::unique_ptr<FakeEngine> engines[3];
  ASSERT_OK_AND_ASSIGN(engines[0], FakeEngine::Start(dir.Path() / "b-ctx.sock"));
  ASSERT_OK_AND_ASSIGN(engines[1], FakeEngine::Start(dir.Path() / "c-ctx.sock"));
  ASSERT_OK_AND_ASSIGN(engines[2], FakeEngine::Start(home / ".docker/run/docker.sock"));
  testing::RefusingPort tcp;
  const std::string tcp_host = "tcp://127.0.0.1:" + std::to_string(tcp.port());
  // The base for all cases: each case lays its own variables over this, and they are undone when
  // its iteration ends.
  testing::ScopedEnv base({{"HOME", home.string()},
                           {"DOCKER_CONFIG", config.string()},
                           {"DOCKER_HOST", std::nullopt},
                           {"DOCKER_CONTEXT", std::nullopt}});
  // Returns the status along with the output, stderr included, because in some cases the CLI is
  // expected to fail.
  auto cli = [](const std::string& args) {
    return testing::RunCommand("docker " + args + " 2>&1");
  };
  for (const auto& [name, host] :
       std::vector<std::pair<std::string, std::string>>{{"ctx-b", "unix://" + engines[0]->Socket()},
                                                        {"ctx-c", "unix://" + engines[1]->Socket()},
                                                        {"remote", tcp_host}}) {
    auto made = cli("context create " + name + " --docker host=" + host);
    ASSERT_EQ(made.status, 0) << made.out;
  }
  // Which engine saw a request during `f`: 0 to 2, or -1 for none.
  auto reached = [&](const std::function<void()>& f) {
    // Compares counts from before and after, because the engines keep their request lists across
    // cases. If only engine 1 goes from 4 requests to 6, the answer is 1.
    size_t before[3];
    for (int i = 0; i < 3; ++i) before[i] = engines[i]->Requests().size();
    f();
    int which = -1;
    for (int i = 0; i < 3; ++i) {
      if (engines[i]->Requests().size() != before[i]) {
        EXPECT_EQ(which, -1) << "two engines reached";
        which = i;
      }
    }
    return which;
  };
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string current;  // `docker context use`
    int engine;           // what both reach
    std::string error;    // the provider's, when it reaches none
  } cases[] = {
      {"DOCKER_HOST over the current context",
       {{"DOCKER_HOST", "unix://" + engines[1]->Socket()}},
       "ctx-b",
       1,
       ""},
      {"DOCKER_CONTEXT over the current context", {{"DOCKER_CONTEXT", "ctx-c"}}, "ctx-b", 1, ""},
      {"the current context", {}, "ctx-c", 1, ""},
      {"a TCP DOCKER_HOST",
       {{"DOCKER_HOST", tcp_host}},
       "ctx-b",
       -1,
       "DOCKER_HOST names the Docker engine \"" + tcp_host +
           "\", which this provider cannot reach: it speaks to an engine only over a local Unix "
           "socket (unix://PATH)"},
      {"a TCP context",
       {},
       "remote",
       -1,
       "context \"remote\" names the Docker engine \"" + tcp_host + "\", which this provider"},
      {"DOCKER_HOST at a socket that is gone",
       {{"DOCKER_HOST", "unix://" + (dir.Path() / "gone.sock").string()}},
       "ctx-b",
       -1,
       "DOCKER_HOST names the Docker engine \"unix://" + (dir.Path() / "gone.sock").string() +
           "\", but there is no socket at " + (dir.Path() / "gone.sock").string()},
  };
  for (const Case& c : cases) {
    // The choice is stored in the config directory, so it outlasts this command. It is made before
    // the case's own variables are set.
    auto used = cli("context use " + c.current);
    ASSERT_EQ(used.status, 0) << used.out;
    testing::ScopedEnv env(c.env);
    const std::string cli_host = cli("context inspect --format '{{.Endpoints.docker.Host}}'").out;
    // The exit status is ignored: where no engine can be reached the command fails, and only which
    // engine saw a request counts.
    const int by_cli = reached([&] { (void)cli("ps -q"); });
    std::string text;
    const int by_us = reached([&] {
      // A new provider for each case, since an engine's client is made once and then kept; a
      // shared one would stay with the first case's socket.
      auto r = New(NewConfirmationStore(std::chrono::hours(1)), {})
                   ->CallTool(base::Context::Background(), {.name = "list_containers"});
      ASSERT_TRUE(r.has_value());
      text = r->content.at(0).text;
    });
    // First the table is checked against the real CLI, then the provider against what the CLI did,
    // so a wrong expectation is told apart from a wrong provider.
    EXPECT_EQ(by_cli, c.engine) << c.name << ": the CLI used " << cli_host;
    EXPECT_EQ(by_us, by_cli) << c.name << ": the CLI used " << cli_host << "; we said " << text;
    if (!c.error.empty()) {
      EXPECT_THAT(text, HasSubstr(c.error)) << c.name;
    }
  }
}

TEST(DockerEngine, Demux) {
  // Builds one log frame: the stream number, three zero bytes and a four-byte length, highest byte
  // first. Only the last length byte is filled, so the payload must stay under 256 bytes; "a\n"
  // gives a length of 2.
  auto frame = [](char stream, const std::string& s) {
    std::string h = {stream, 0, 0, 0, 0, 0, 0, char(s.size())};
    return h + s;
  };
  Demuxed d = Demux(frame(1, "a\n") + frame(2, "b\n") + frame(1, "c\n"), false);
  EXPECT_EQ(d.out, "a\nc\n");
  EXPECT_EQ(d.err, "b\n");
  // A frame cut short ends the read; nothing past the body is read.
  std::string cut = frame(1, "a\n") + frame(1, "longer line\n");
  // The second frame announces 12 bytes but only 9 are left. Its partial text is dropped, not
  // returned, so just the first frame's "a\n" remains.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(Demux(cut, false).out, "a\n");
  // With raw set no header is looked for, so the body comes back unchanged.
  EXPECT_EQ(Demux("plain text\n", true).out, "plain text\n");
}

}  // namespace
}  // namespace kestrova::embedded::docker

#include "test/kubeapi/cc/fake_kubeapi.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/net/http_client.h"

namespace kestrova::test::kubeapi {
namespace {

using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<std::unique_ptr<FakeKubeAPI>> FakeKubeAPI::Start(const std::filesystem::path& state_dir) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return Fail(fmt::format("create fake API server state dir: {}", ec.message()));
  const auto ready_file = state_dir / "ready.json";
  std::filesystem::remove(ready_file, ec);
  const std::string server = KESTROVA_FAKE_KUBEAPI_SERVER;
  const std::string state = state_dir.string();
  const std::string out = (state_dir / "server.out").string();
  const std::string err = (state_dir / "server.err").string();

  std::unique_ptr<FakeKubeAPI> gh(new FakeKubeAPI());
  gh->pid_ = fork();
  if (gh->pid_ < 0) return Fail("fork fake API server failed");
  if (gh->pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0) _exit(126);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    execlp("node", "node", server.c_str(), "--state", state.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(ready_file)) {
    if (exited(gh->pid_)) {
      gh->pid_ = -1;
      return Fail(fmt::format("fake API server exited before it was ready: {}", readAll(err)));
    }
    if (std::chrono::steady_clock::now() > deadline) return Fail("fake API server not ready after 60s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  try {
    const auto j = nlohmann::json::parse(readAll(ready_file));
    gh->server_ = j.at("server").get<std::string>();
    gh->ca_file_ = j.at("ca_file").get<std::string>();
    gh->client_cert_ = j.at("client_cert").get<std::string>();
    gh->client_key_ = j.at("client_key").get<std::string>();
    gh->admin_token_ = j.at("admin_token").get<std::string>();
  } catch (const std::exception& e) {
    return Fail(fmt::format("read fake API server ready file: {}", e.what()));
  }
  return gh;
}

FakeKubeAPI::~FakeKubeAPI() { stop(); }

void FakeKubeAPI::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!exited(pid_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

Result<std::string> FakeKubeAPI::admin(std::string_view method, std::string_view path,
                                      std::string_view body) const {
  lib::net::Client client(lib::net::ClientOptions{.timeout = std::chrono::seconds(30),
                                                  .ca_file = ca_file_});
  lib::net::Request req{.method = std::string(method),
                        .url = fmt::format("{}/__admin{}", server_, path),
                        .headers = {{"X-Fake-Admin", admin_token_}},
                        .body = std::string(body)};
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  ASSIGN_OR_RETURN(lib::net::Response res, client.Do(lib::base::Context::Background(), req),
                   "fake API server admin");
  if (res.status != 200) {
    return Fail(fmt::format("fake API server admin {} {}: {} {}", method, path, res.status, res.body));
  }
  return std::move(res.body);
}

Result<nlohmann::json> FakeKubeAPI::Requests() const {
  ASSIGN_OR_RETURN(std::string body, admin("GET", "/requests", ""));
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Fail(fmt::format("fake API server request log: {}", e.what()));
  }
}

Status FakeKubeAPI::Reset() const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/reset", ""));
  return lib::base::Ok();
}

Status FakeKubeAPI::AddFault(std::string_view json) const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/faults", json));
  return lib::base::Ok();
}

Result<std::string> FakeKubeAPI::WriteKubeconfig(const std::filesystem::path& path) const {
  const std::filesystem::path plugin = path.parent_path() / "exec-plugin.sh";
  {
    std::ofstream out(plugin);
    out << "#!/bin/sh\n"
           "printf '%s' '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":"
           "\"ExecCredential\",\"status\":{\"token\":\"exec-token\"}}'\n";
  }
  std::filesystem::permissions(plugin, std::filesystem::perms::owner_all);
  std::ofstream out(path);
  out << fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: fake
  cluster:
    server: {0}
    certificate-authority: {1}
- name: broken
  cluster:
    server: https://127.0.0.1:1
    certificate-authority: {1}
users:
- name: token-user
  user:
    token: admin-token
- name: cert-user
  user:
    client-certificate: {2}
    client-key: {3}
- name: exec-user
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: {4}
      interactiveMode: Never
- name: basic-user
  user:
    username: nobody
    password: wrong
contexts:
- name: token
  context: {{cluster: fake, user: token-user, namespace: default}}
- name: cert
  context: {{cluster: fake, user: cert-user}}
- name: exec
  context: {{cluster: fake, user: exec-user}}
- name: basic
  context: {{cluster: fake, user: basic-user}}
- name: broken
  context: {{cluster: broken, user: token-user}}
current-context: token
)",
                     server_, ca_file_, client_cert_, client_key_, plugin.string());
  out.close();
  if (!out) return Fail("write kubeconfig " + path.string());
  return path.string();
}

}  // namespace kestrova::test::kubeapi

#include "test/github/cc/fake_github.h"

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

namespace kestrova::test::github {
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

Result<std::unique_ptr<FakeGitHub>> FakeGitHub::Start(const std::filesystem::path& state_dir) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return Fail(fmt::format("create fake GitHub state dir: {}", ec.message()));
  const auto ready_file = state_dir / "ready.json";
  std::filesystem::remove(ready_file, ec);
  const std::string server = KESTROVA_FAKE_GITHUB_SERVER;
  const std::string state = state_dir.string();
  const std::string out = (state_dir / "server.out").string();
  const std::string err = (state_dir / "server.err").string();

  std::unique_ptr<FakeGitHub> gh(new FakeGitHub());
  gh->pid_ = fork();
  if (gh->pid_ < 0) return Fail("fork fake GitHub failed");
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
      return Fail(fmt::format("fake GitHub exited before it was ready: {}", readAll(err)));
    }
    if (std::chrono::steady_clock::now() > deadline) return Fail("fake GitHub not ready after 60s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  try {
    const auto j = nlohmann::json::parse(readAll(ready_file));
    gh->port_ = j.at("port").get<int>();
    gh->ca_file_ = j.at("ca_file").get<std::string>();
    gh->public_base_ = j.at("public_base").get<std::string>();
    gh->enterprise_url_ = j.at("enterprise_url").get<std::string>();
    gh->archive_host_ = j.at("archive_host").get<std::string>();
    gh->app_id_ = j.at("app_id").get<int64_t>();
    gh->installation_id_ = j.at("installation_id").get<int64_t>();
    gh->app_org_ = j.at("app_org").get<std::string>();
    gh->app_key_pkcs1_ = j.at("app_key_pkcs1").get<std::string>();
    gh->app_key_pkcs8_ = j.at("app_key_pkcs8").get<std::string>();
    gh->admin_token_ = j.at("admin_token").get<std::string>();
  } catch (const std::exception& e) {
    return Fail(fmt::format("read fake GitHub ready file: {}", e.what()));
  }
  return gh;
}

FakeGitHub::~FakeGitHub() { stop(); }

void FakeGitHub::stop() {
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

Result<std::string> FakeGitHub::admin(std::string_view method, std::string_view path,
                                      std::string_view body) const {
  lib::net::Client client(lib::net::ClientOptions{.timeout = std::chrono::seconds(30),
                                                  .ca_file = ca_file_});
  lib::net::Request req{.method = std::string(method),
                        .url = fmt::format("https://127.0.0.1:{}/__admin{}", port_, path),
                        .headers = {{"X-Fake-Admin", admin_token_}},
                        .body = std::string(body)};
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  ASSIGN_OR_RETURN(lib::net::Response res, client.Do(lib::base::Context::Background(), req),
                   "fake GitHub admin");
  if (res.status != 200) {
    return Fail(fmt::format("fake GitHub admin {} {}: {} {}", method, path, res.status, res.body));
  }
  return std::move(res.body);
}

Result<nlohmann::json> FakeGitHub::Requests() const {
  ASSIGN_OR_RETURN(std::string body, admin("GET", "/requests", ""));
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Fail(fmt::format("fake GitHub request log: {}", e.what()));
  }
}

Status FakeGitHub::Reset() const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/reset", ""));
  return lib::base::Ok();
}

Status FakeGitHub::AddFault(std::string_view json) const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/faults", json));
  return lib::base::Ok();
}

Status FakeGitHub::Settings(std::string_view json) const {
  ASSIGN_OR_RETURN(std::string ignored, admin("PATCH", "/settings", json));
  return lib::base::Ok();
}

Status FakeGitHub::RevokeTokens() const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/revoke-tokens", ""));
  return lib::base::Ok();
}

}  // namespace kestrova::test::github

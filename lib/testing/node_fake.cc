#include "lib/testing/node_fake.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/net/http_client.h"

namespace kestrova::testing {

namespace json = ::kestrova::lib::json;

namespace {

using lib::base::Fail;
using lib::base::Result;

bool Exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<std::unique_ptr<NodeFake>> NodeFake::Start(std::string what, const std::string& script,
                                                  const std::filesystem::path& state_dir,
                                                  std::chrono::seconds ready_within) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return Fail(fmt::format("create {} state dir: {}", what, ec.message()));
  const auto ready_file = state_dir / "ready.json";
  std::filesystem::remove(ready_file, ec);
  const std::string state = state_dir.string();
  const std::string out = (state_dir / "server.out").string();
  const std::string err = (state_dir / "server.err").string();

  std::unique_ptr<NodeFake> fake(new NodeFake());
  fake->what_ = std::move(what);
  fake->pid_ = fork();
  if (fake->pid_ < 0) return Fail(fmt::format("fork {} failed", fake->what_));
  if (fake->pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0) _exit(126);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    execlp("node", "node", script.c_str(), "--state", state.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The fake writes its ready file in one rename, so existence means complete.
  const auto deadline = std::chrono::steady_clock::now() + ready_within;
  while (!std::filesystem::exists(ready_file)) {
    if (Exited(fake->pid_)) {
      fake->pid_ = -1;
      return Fail(fmt::format("{} exited before it was ready: {}", fake->what_, ReadAll(err)));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(fmt::format("{} not ready after {}s", fake->what_, ready_within.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fake->ready_ = json::Value::parse(ReadAll(ready_file), nullptr, false);
  if (!fake->ready_.is_object()) return Fail(fmt::format("read {} ready file", fake->what_));
  return fake;
}

NodeFake::~NodeFake() { Stop(); }

void NodeFake::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!Exited(pid_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string NodeFake::ReadyText(std::string_view key) const {
  auto it = ready_.find(key);
  return it != ready_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::string> NodeFake::Admin(std::string_view base, std::string_view ca_file,
                                    std::string_view token, std::string_view method,
                                    std::string_view path, std::string_view body) const {
  lib::net::Client client(lib::net::ClientOptions{.timeout = std::chrono::seconds(30),
                                                  .ca_file = std::string(ca_file)});
  lib::net::Request req{.method = std::string(method),
                        .url = fmt::format("{}/__admin{}", base, path),
                        .headers = {{"X-Fake-Admin", std::string(token)}},
                        .body = std::string(body)};
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  ASSIGN_OR_RETURN(lib::net::Response res, client.Do(lib::base::Context::Background(), req),
                   fmt::format("{} admin", what_));
  if (res.status != 200) {
    return Fail(fmt::format("{} admin {} {}: {} {}", what_, method, path, res.status, res.body));
  }
  return std::move(res.body);
}

}  // namespace kestrova::testing

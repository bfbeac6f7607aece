/*
 * Launches a Node script that plays a Kubernetes API server, steers it through an admin interface,
 * and writes a kubeconfig that points clients at it. Start copies the server address, certificate
 * paths and admin token from the script's ready JSON; admin() and WriteKubeconfig both depend on
 * those fields. The calls that change the fake's state are const because that state lives in the
 * child process, not in this object.
 */
#include "test/kubeapi/cc/fake_kubeapi.h"

#include <chrono>

#include <fstream>

#include <fmt/format.h>

#include "lib/json/json.h"
#include "lib/testing/node_fake.h"

namespace kestrova::test::kubeapi {

namespace json = ::kestrova::lib::json;

namespace {

using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

}  // namespace

Result<std::unique_ptr<FakeKubeAPI>> FakeKubeAPI::Start(const std::filesystem::path& state_dir) {
  ASSIGN_OR_RETURN(auto node,
                   testing::NodeFake::Start("fake API server", KESTROVA_FAKE_KUBEAPI_SERVER,
                                            state_dir, std::chrono::seconds(60)));
  std::unique_ptr<FakeKubeAPI> gh(new FakeKubeAPI());
  // at() and get() throw on an absent key or a wrong type, and the catch makes that a failed
  // Result. Both gh and node are still locals then, so the early return destroys them.
  try {
    const auto& j = node->Ready();
    gh->server_ = j.at("server").get<std::string>();
    gh->ca_file_ = j.at("ca_file").get<std::string>();
    gh->client_cert_ = j.at("client_cert").get<std::string>();
    gh->client_key_ = j.at("client_key").get<std::string>();
    gh->admin_token_ = j.at("admin_token").get<std::string>();
  } catch (const std::exception& e) {
    return Fail(fmt::format("read fake API server ready file: {}", e.what()));
  }
  // The handover comes last, so a returned object has both its fields and its node_, which admin()
  // dereferences without a check.
  gh->node_ = std::move(node);
  return gh;
}

// Must stay in this file, where NodeFake is a complete type; the header knows it by a forward
// declaration alone.
FakeKubeAPI::~FakeKubeAPI() = default;

Result<std::string> FakeKubeAPI::admin(std::string_view method, std::string_view path,
                                       std::string_view body) const {
  // server_ already holds scheme, host and port, so it serves as the base address unchanged.
  return node_->Admin(server_, ca_file_, admin_token_, method, path, body);
}

Result<json::Value> FakeKubeAPI::Requests() const {
  ASSIGN_OR_RETURN(std::string body, admin("GET", "/requests", ""));
  try {
    return json::Value::parse(body);
  } catch (const std::exception& e) {
    return Fail(fmt::format("fake API server request log: {}", e.what()));
  }
}

Status FakeKubeAPI::Reset() const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/reset", ""));
  return lib::base::Ok();
}

// The nested braces build an object from one key and its value: a vector holding "a" and "b" is
// sent as {"protocols":["a","b"]}.
Status FakeKubeAPI::SetStreamProtocols(const std::vector<std::string>& protocols) const {
  ASSIGN_OR_RETURN(std::string ignored,
                   admin("POST", "/streams", json::Value{{"protocols", protocols}}.dump()));
  return lib::base::Ok();
}

Result<std::string> FakeKubeAPI::ContainerRoot(std::string_view ns, std::string_view pod,
                                               std::string_view container) const {
  ASSIGN_OR_RETURN(
      std::string reply,
      admin("POST", "/container-root",
            json::Value{{"namespace", ns}, {"pod", pod}, {"container", container}}.dump()));
  // With exceptions off, unparsable text yields a discarded value, which is_object() rejects, so
  // the raw reply ends up in the error message.
  json::Value j = json::Value::parse(reply, nullptr, false);
  if (!j.is_object() || !j.contains("path")) return lib::base::Fail("container-root: " + reply);
  return j["path"].get<std::string>();
}

Status FakeKubeAPI::AddFault(std::string_view json) const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/faults", json));
  return lib::base::Ok();
}

Result<std::string> FakeKubeAPI::WriteKubeconfig(const std::filesystem::path& path) const {
  // The name is fixed, so kubeconfigs written to the same folder share one plug-in file, rewritten
  // on each call.
  const std::filesystem::path plugin = path.parent_path() / "exec-plugin.sh";
  {
    // The inner block closes the stream, so the script is flushed to disk before a client can run
    // it.
    std::ofstream out(plugin);
    out << "#!/bin/sh\n"
           "printf '%s' '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":"
           "\"ExecCredential\",\"status\":{\"token\":\"exec-token\"}}'\n";
  }
  // owner_all includes the execute bit, without which the exec context could not start the script
  // as a command.
  std::filesystem::permissions(plugin, std::filesystem::perms::owner_all);
  std::ofstream out(path);
  // Numbered placeholders let both clusters reuse the CA path {1}. The doubled braces under
  // contexts come out as single ones, giving YAML flow maps such as {cluster: fake, user:
  // cert-user}.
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
  // Closing first flushes the buffer, so a late write error, like a failed open, shows in the
  // stream state tested next.
  out.close();
  if (!out) return Fail("write kubeconfig " + path.string());
  return path.string();
}

}  // namespace kestrova::test::kubeapi

namespace kestrova::test::kubeapi {

// mode is placed between the quotes without escaping, so it has to be a plain word: off becomes
// {"mode":"off"}.
Status FakeKubeAPI::SetMetrics(std::string_view mode) const {
  ASSIGN_OR_RETURN(
      std::string ignored,
      admin("POST", "/metrics", std::string("{\"mode\":\"") + std::string(mode) + "\"}"));
  return lib::base::Ok();
}

// A null table is dumped as the text null, so the request still carries a JSON body.
Status FakeKubeAPI::SetAccessRules(const json::Value& table) const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/access", table.dump()));
  return lib::base::Ok();
}

// dump() escapes the line feeds inside log lines, so they reach the fake as part of each string.
Status FakeKubeAPI::SetLogs(const json::Value& logs) const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/logs", logs.dump()));
  return lib::base::Ok();
}

Status FakeKubeAPI::CloseWatches() const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/watch-close", "{}"));
  return lib::base::Ok();
}

Status FakeKubeAPI::Compact() const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/compact", "{}"));
  return lib::base::Ok();
}

}  // namespace kestrova::test::kubeapi

/*
 * Launches a Node script that plays GitHub and steers it through its HTTPS admin interface on the
 * loopback address. Start fills the object from the script's ready JSON, and every later request
 * goes through admin(), which relies on the port, CA file, token and node_ set there. The setters
 * drop the reply body and pass on just success or failure, while Requests parses it.
 */
#include "test/github/cc/fake_github.h"

#include <chrono>

#include <fmt/format.h>

#include "lib/json/json.h"
#include "lib/testing/node_fake.h"

namespace kestrova::test::github {

namespace json = ::kestrova::lib::json;

namespace {

using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

}  // namespace

Result<std::unique_ptr<FakeGitHub>> FakeGitHub::Start(const std::filesystem::path& state_dir) {
  ASSIGN_OR_RETURN(auto node, testing::NodeFake::Start("fake GitHub", KESTROVA_FAKE_GITHUB_SERVER,
                                                       state_dir, std::chrono::seconds(60)));
  std::unique_ptr<FakeGitHub> gh(new FakeGitHub());
  // A missing key or a wrong type makes at() or get() throw; the catch turns that into a failed
  // Result.
  try {
    const auto& j = node->Ready();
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
  // Ownership moves after every field is read, so no FakeGitHub without a node_ leaves Start.
  gh->node_ = std::move(node);
  return gh;
}

// Defined here because the header only forward-declares NodeFake, and unique_ptr needs the full
// type to delete it.
FakeGitHub::~FakeGitHub() = default;

Result<std::string> FakeGitHub::admin(std::string_view method, std::string_view path,
                                      std::string_view body) const {
  return node_->Admin(fmt::format("https://127.0.0.1:{}", port_), ca_file_, admin_token_, method,
                      path, body);
}

Result<json::Value> FakeGitHub::Requests() const {
  ASSIGN_OR_RETURN(std::string body, admin("GET", "/requests", ""));
  try {
    return json::Value::parse(body);
  } catch (const std::exception& e) {
    return Fail(fmt::format("fake GitHub request log: {}", e.what()));
  }
}

Status FakeGitHub::Reset() const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/reset", ""));
  return lib::base::Ok();
}

// The text is forwarded as given, with no parse on this side.
Status FakeGitHub::AddFault(std::string_view json) const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/faults", json));
  return lib::base::Ok();
}

Status FakeGitHub::Settings(std::string_view json) const {
  ASSIGN_OR_RETURN(std::string ignored, admin("PATCH", "/settings", json));
  return lib::base::Ok();
}

Status FakeGitHub::GraphQLAnswers(std::string_view json_array) const {
  // Doubled braces are fmt's escape for literal ones: [{"status":500}] is sent as
  // {"answers":[{"status":500}]}.
  ASSIGN_OR_RETURN(std::string ignored,
                   admin("POST", "/graphql", fmt::format(R"({{"answers":{}}})", json_array)));
  return lib::base::Ok();
}

Status FakeGitHub::SetArchive(std::string_view json) const {
  ASSIGN_OR_RETURN(std::string ignored, admin("PUT", "/archive", json));
  return lib::base::Ok();
}

Status FakeGitHub::RevokeTokens() const {
  ASSIGN_OR_RETURN(std::string ignored, admin("POST", "/revoke-tokens", ""));
  return lib::base::Ok();
}

}  // namespace kestrova::test::github

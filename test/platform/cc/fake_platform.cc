/*
 * Starts the fake platform through NodeFake, copies the addresses, keys and admin token it reports
 * into a FakePlatform, and talks to it over HTTPS with libcurl. Start has to succeed first, since
 * the other methods build on the values it stored. Admin and ClientCredentialsToken both go
 * through Fetch, and Reset goes through Admin. Fetch treats only a failed transfer as an error and
 * hands back whatever HTTP status arrived, while the methods above it turn a status other than 200
 * into a Fail.
 */
#include "test/platform/cc/fake_platform.h"

#include <curl/curl.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/testing/node_fake.h"

namespace kestrova::test::platform {

namespace json = ::kestrova::lib::json;

namespace {

using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

// libcurl may call this several times for one reply, so each piece is appended. Returning anything
// but size * n would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

Result<std::unique_ptr<FakePlatform>> FakePlatform::Start(const std::filesystem::path& state_dir) {
  ASSIGN_OR_RETURN(
      auto node, testing::NodeFake::Start("fake platform", KESTROVA_FAKE_PLATFORM_SERVER, state_dir,
                                          std::chrono::seconds(30)));
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<FakePlatform> pf(new FakePlatform());
  try {
    // `j` refers to data reached through `node`, so all fields are copied out before `node` is
    // moved. A missing key or a value of the wrong type throws, and the catch below turns that
    // into a Fail.
    const auto& j = node->Ready();
    pf->port_ = j.at("port").get<int>();
    pf->ca_file_ = j.at("ca_file").get<std::string>();
    pf->policy_public_key_file_ = j.at("policy_public_key_file").get<std::string>();
    pf->policy_public_key_raw_ = j.at("policy_public_key_raw").get<std::string>();
    pf->policy_key_id_ = j.at("policy_key_id").get<std::string>();
    pf->api_url_ = j.at("api_url").get<std::string>();
    pf->realm_url_ = j.at("realm_url").get<std::string>();
    pf->mcp_domain_ = j.at("mcp_domain").get<std::string>();
    pf->releases_url_ = j.at("releases_url").get<std::string>();
    pf->request_log_ = j.at("request_log").get<std::string>();
    pf->admin_token_ = j.at("admin_token").get<std::string>();
  } catch (const std::exception& e) {
    return Fail(fmt::format("read fake platform ready file: {}", e.what()));
  }
  pf->node_ = std::move(node);
  return pf;
}

// Defined here because the header only forward-declares NodeFake, and destroying the unique_ptr
// member needs the complete type.
FakePlatform::~FakePlatform() = default;

std::string FakePlatform::OrgURL(std::string_view org) const {
  return fmt::format("https://{}.{}", org, mcp_domain_);
}

// The admin token isn't among the variables, so a child doesn't get it from here.
std::map<std::string, std::string> FakePlatform::Environment() const {
  return {
      {"KESTROVA_ENVIRONMENT", "local"},
      {"KESTROVA_API_URL", api_url_},
      {"KESTROVA_POLICY_URL", api_url_},
      {"CURL_CA_BUNDLE", ca_file_},
      {"SSL_CERT_FILE", ca_file_},
      {"KESTROVA_TEST_PLATFORM_PORT", std::to_string(port_)},
      {"KESTROVA_TEST_PLATFORM_CA_FILE", ca_file_},
      {"KESTROVA_TEST_PLATFORM_API_URL", api_url_},
      {"KESTROVA_TEST_PLATFORM_REALM_URL", realm_url_},
      {"KESTROVA_TEST_PLATFORM_MCP_DOMAIN", mcp_domain_},
      {"KESTROVA_TEST_PLATFORM_RELEASES_URL", releases_url_},
      {"KESTROVA_TEST_PLATFORM_POLICY_KEY_ID", policy_key_id_},
      {"KESTROVA_TEST_PLATFORM_POLICY_PUBLIC_KEY", policy_public_key_raw_},
  };
}

Result<HttpReply> FakePlatform::Fetch(std::string_view method, const std::string& url,
                                      std::string_view body, std::string_view bearer,
                                      std::string_view content_type) const {
  CURL* curl = curl_easy_init();
  if (!curl) return Fail("curl_easy_init failed");
  // Every host of the URL goes to the loopback address the fake listens on.
  const std::string host =
      url.substr(url.find("://") + 3, url.find(':', url.find("://") + 3) - url.find("://") - 3);
  curl_slist* resolve =
      curl_slist_append(nullptr, fmt::format("{}:{}:127.0.0.1", host, port_).c_str());
  curl_slist* headers = nullptr;
  if (!bearer.empty())
    headers = curl_slist_append(headers, fmt::format("Authorization: Bearer {}", bearer).c_str());
  if (!body.empty())
    headers = curl_slist_append(headers, fmt::format("Content-Type: {}", content_type).c_str());
  // The path alone decides whether the admin token is sent; callers don't pass it.
  if (url.find("/__admin/") != std::string::npos) {
    headers = curl_slist_append(headers, fmt::format("X-Platform-Admin: {}", admin_token_).c_str());
  }
  HttpReply reply;
  // string_view data need not end in a NUL, which c_str() supplies. `b` must also outlive the
  // transfer, because CURLOPT_POSTFIELDS keeps the pointer without copying.
  const std::string m(method);
  const std::string b(body);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!b.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, b.c_str());
    // The explicit size keeps a body with embedded NUL bytes whole; without it libcurl would use
    // strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // Both lists are used by the handle during the transfer, so they are freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Fail(fmt::format("{} {}: {}", m, url, curl_easy_strerror(rc)));
  return reply;
}

Result<std::string> FakePlatform::Admin(std::string_view method, std::string_view path,
                                        std::string_view json) const {
  // `path` must start with "/": "/reset" becomes "/__admin/reset", which holds the "/__admin/"
  // that Fetch looks for before adding the token.
  ASSIGN_OR_RETURN(
      HttpReply r,
      Fetch(method, fmt::format("https://admin.{}/__admin{}", mcp_domain_, path), json));
  if (r.status != 200)
    return Fail(fmt::format("admin {} {}: HTTP {}: {}", method, path, r.status, r.body));
  return r.body;
}

Status FakePlatform::Reset() const {
  RETURN_IF_ERROR(Admin("POST", "/reset"));
  return lib::base::Ok();
}

Result<std::string> FakePlatform::ClientCredentialsToken(std::string_view client_id,
                                                         std::string_view secret) const {
  const std::string form =
      fmt::format("grant_type=client_credentials&client_id={}&client_secret={}", client_id, secret);
  ASSIGN_OR_RETURN(HttpReply r, Fetch("POST", realm_url_ + "/protocol/openid-connect/token", form,
                                      "", "application/x-www-form-urlencoded"));
  if (r.status != 200)
    return Fail(fmt::format("client credentials: HTTP {}: {}", r.status, r.body));
  // Malformed JSON, an absent access_token and one that isn't a string all throw, and all end as a
  // Fail.
  try {
    return json::Value::parse(r.body).at("access_token").get<std::string>();
  } catch (const std::exception& e) {
    return Fail(fmt::format("client credentials reply: {}", e.what()));
  }
}

}  // namespace kestrova::test::platform

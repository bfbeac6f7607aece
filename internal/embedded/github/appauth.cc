// GitHub App authentication: the App key, the App's signed token, the
// installation lookup and the installation-token cache.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"
#include "lib/base/base64.h"
#include "lib/base/percent.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/json/json.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

struct RsaKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

namespace {

constexpr std::chrono::minutes kRefreshMargin{5};
constexpr std::chrono::seconds kAppCallLimit{30};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// The bytes of the first PEM block, whatever its label; nullopt for none.
std::optional<std::string> firstPemBlock(const std::string& text) {
  if (text.size() > INT_MAX) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

std::string jwtPart(std::string_view text) { return base::Base64Encode(text, base::kBase64RawURL); }

// The transport failure without lib/net's `Get "url": ` in front.
const base::Error& transportCause(const base::Error& e) {
  return e.Cause() != nullptr ? *e.Cause() : e;
}

}  // namespace

base::Result<std::string> RsaKey::SignSha256(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  bool ok = ctx != nullptr &&
            EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->pkey) == 1 &&
            EVP_DigestSignUpdate(ctx, message.data(), message.size()) == 1 &&
            EVP_DigestSignFinal(ctx, nullptr, &len) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSignFinal(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return base::Fail("signing the GitHub App JWT failed");
  return sig;
}

base::Result<RsaKey> parsePrivateKey(std::string_view text) {
  std::string pem = trimSpace(text);
  if (pem.find('\n') == std::string::npos && pem.find("\\n") != std::string::npos) {
    std::string unfolded;
    for (size_t i = 0; i < pem.size(); ++i) {
      if (pem[i] == '\\' && i + 1 < pem.size() && pem[i + 1] == 'n') {
        unfolded.push_back('\n');
        ++i;
      } else {
        unfolded.push_back(pem[i]);
      }
    }
    pem = std::move(unfolded);
  }
  std::optional<std::string> der = firstPemBlock(pem);
  if (!der) return base::Fail("GitHub App private key is not valid PEM");
  auto impl = std::make_shared<RsaKey::Impl>();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  if (p8 != nullptr) {
    impl->pkey = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  if (impl->pkey != nullptr) {
    ERR_clear_error();
    if (EVP_PKEY_get_base_id(impl->pkey) != EVP_PKEY_RSA) {
      return base::Fail("GitHub App private key is not an RSA key");
    }
    return RsaKey(std::move(impl));
  }
  p = reinterpret_cast<const unsigned char*>(der->data());
  impl->pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  ERR_clear_error();
  if (impl->pkey == nullptr) {
    return base::Fail("GitHub App private key could not be parsed as PKCS#1 or PKCS#8 RSA");
  }
  return RsaKey(std::move(impl));
}

AppAuth::AppAuth(Params p)
    : app_id_(p.app_id),
      key_(std::move(p.key)),
      org_(std::move(p.org)),
      api_base_([&] {
        std::string b = p.api_base;
        while (b.ends_with("/")) b.pop_back();
        return b;
      }()),
      clock_(p.clock != nullptr ? *p.clock : base::SystemClock()),
      exch_(std::make_unique<lib::net::Client>(
          lib::net::ClientOptions{.timeout = kAppCallLimit, .ca_file = p.ca_file})),
      installation_id_(p.installation_id) {}

base::Result<std::string> AppAuth::appJWT() const {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  const std::string header = R"({"typ":"JWT","alg":"RS256"})";
  const std::string claims = fmt::format(R"({{"iat":{},"exp":{},"iss":{}}})", now - 60, now + 540,
                                         lib::json::Quote(std::to_string(app_id_)));
  const std::string input = jwtPart(header) + "." + jwtPart(claims);
  ASSIGN_OR_RETURN(std::string sig, key_.SignSha256(input));
  return input + "." + jwtPart(sig);
}

base::Status AppAuth::appCall(const base::Context& ctx, const std::string& jwt,
                              std::string_view method, const std::string& path,
                              json::Value& target) const {
  lib::net::Request req{
      .method = std::string(method),
      .url = api_base_ + path,
      .headers = {{"Authorization", "Bearer " + jwt},
                  {"Accept", "application/vnd.github+json"},
                  {std::string(gh::kAPIVersionHeader), std::string(gh::kAPIVersion)},
                  // GitHub refuses requests without a user agent.
                  {"User-Agent", std::string(gh::kUserAgent)}}};
  for (const auto& h : req.headers) {
    if (!gh::CheckHeaderValue(h.name, h.value)) return base::Fail("building the request failed");
  }
  std::string body;
  int head_status = 0;  // set once the head arrived
  auto res = exch_->Stream(
      ctx, req,
      [&](const lib::net::Response& head) {
        head_status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        size_t room = kAppAnswerCap - body.size();
        body.append(chunk.substr(0, room));
        return body.size() < kAppAnswerCap;
      });
  if (!res) {
    if (head_status != 0) {
      return base::Fail(fmt::format("HTTP {}: reading the response failed", head_status));
    }
    return base::Fail(base::Error::Wrap(transportCause(res.error()), "request failed"));
  }
  const int status = res->status;
  if (status >= 200 && status <= 299) {
    auto parsed = lib::json::Parse(body);
    if (!parsed) return base::Fail(fmt::format("HTTP {}: response is not valid JSON", status));
    target = std::move(*parsed);
    return base::Ok();
  }
  auto parsed = lib::json::Parse(body);
  if (parsed && parsed->is_object()) {
    auto m = parsed->find("message");
    if (m != parsed->end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
      return base::Fail(fmt::format("HTTP {}: {}", status, m->get<std::string>()));
    }
  }
  return base::Fail(fmt::format("HTTP {}", status));
}

base::Result<std::string> AppAuth::Token(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!token_.empty() && clock_.Now() < expires_at_ - kRefreshMargin) return token_;
  ASSIGN_OR_RETURN(std::string jwt, appJWT());
  if (installation_id_ == 0) {
    const std::string what =
        fmt::format("looking up the GitHub App installation for org {}", base::Quote(org_));
    json::Value lookup;
    RETURN_IF_ERROR(
        appCall(ctx, jwt, "GET", "/orgs/" + base::PathEscape(org_) + "/installation", lookup),
        what);
    int64_t id = 0;
    if (auto it = lookup.find("id");
        lookup.is_object() && it != lookup.end() && it->is_number_integer()) {
      id = it->get<int64_t>();
    }
    if (id == 0) return base::Fail(what + ": response has no installation id");
    installation_id_ = id;
    looked_up_ = true;
  }
  json::Value minted;
  auto st = appCall(ctx, jwt, "POST",
                    fmt::format("/app/installations/{}/access_tokens", installation_id_), minted);
  if (!st) {
    if (!org_.empty() && looked_up_ && st.error().Message().starts_with("HTTP 404")) {
      // The App was reinstalled: look the installation up again next time.
      installation_id_ = 0;
      looked_up_ = false;
    }
    return base::Fail(base::Error::Wrap(st.error(), "minting a GitHub App installation token"));
  }
  std::string token, expires;
  if (minted.is_object()) {
    if (auto t = minted.find("token"); t != minted.end() && t->is_string()) token = *t;
    if (auto e = minted.find("expires_at"); e != minted.end() && e->is_string()) expires = *e;
  }
  if (token.empty())
    return base::Fail("minting a GitHub App installation token: response has no token");
  auto at = base::ParseRFC3339(expires);
  if (!at) {
    return base::Fail("minting a GitHub App installation token: response has no valid expires_at");
  }
  token_ = token;
  expires_at_ = *at;
  return token;
}

void AppAuth::invalidate(const std::string& token) {
  std::lock_guard lock(mu_);
  if (token_ == token) {
    token_.clear();
    expires_at_ = {};
  }
}

int64_t AppAuth::installationIDForTest() const {
  std::lock_guard lock(mu_);
  return installation_id_;
}

namespace {

class InstallationAuthorizer final : public gh::Authorizer {
 public:
  InstallationAuthorizer(std::shared_ptr<AppAuth> auth, std::string host)
      : auth_(std::move(auth)), host_(std::move(host)) {}

  base::Result<std::optional<std::string>> Authorize(const base::Context& ctx,
                                                     const gh::URL& url) override {
    if (url.host.size() != host_.size() ||
        strncasecmp(url.host.data(), host_.data(), host_.size()) != 0) {
      return std::optional<std::string>();
    }
    ASSIGN_OR_RETURN(std::string token, auth_->Token(ctx));
    return std::optional<std::string>("Bearer " + token);
  }

  void Rejected(const std::string& value) override {
    if (value.starts_with("Bearer ")) auth_->invalidate(value.substr(7));
  }

 private:
  const std::shared_ptr<AppAuth> auth_;
  const std::string host_;
};

}  // namespace

std::shared_ptr<gh::Authorizer> installationAuthorizer(std::shared_ptr<AppAuth> auth,
                                                       std::string api_host) {
  return std::make_shared<InstallationAuthorizer>(std::move(auth), std::move(api_host));
}

}  // namespace kestrova::embedded::github

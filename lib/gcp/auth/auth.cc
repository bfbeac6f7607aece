// Credential files, grants and the application-default lookup.
#include "lib/gcp/auth/auth.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/env.h"
#include "lib/base/percent.h"
#include "lib/base/quote.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"
#include "lib/net/status_text.h"
#include "lib/platform/system.h"

namespace kestrova::lib::gcp::auth {
namespace {

using base::Fail;
using Json = json::Value;

// Tokens are renewed this long before they expire, so none goes out stale.
constexpr auto kExpiryDelta = std::chrono::seconds(10);
// The lifetime asked for in a JWT bearer assertion, and how far its issue
// time is set back against clock skew.
constexpr auto kAssertionLifetime = std::chrono::hours(1);
constexpr auto kAssertionSkew = std::chrono::seconds(10);
constexpr std::string_view kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr std::string_view kWellKnownFile = "application_default_credentials.json";
constexpr size_t kMaxErrorBodyBytes = 4096;

// The sources below read the time through here, so a clock set in Options governs assertion times,
// token expiry and the reuse check alike.
const base::Clock& ClockOf(const Options& o) { return o.clock ? *o.clock : base::SystemClock(); }

// The separator depends on the grant: the service-account claim takes scopes split by spaces, the
// metadata query by commas. Scopes "a" and "b" become "a b" or "a,b".
std::string JoinScopes(std::span<const std::string> scopes, std::string_view sep) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

const net::Client& TokenClient() {
  // Built on first use and then shared by later requests. Initialisation of a local static is
  // thread-safe in C++, so no lock is needed.
  static const net::Client client(net::ClientOptions{
      .timeout = std::chrono::seconds(30),
      .max_body_bytes = kMaxTokenReplyBytes,
  });
  return client;
}

// The error of a token endpoint's non-2xx reply: the endpoint's error code
// and description, quoted, when its body carries them; else the status line
// and the body.
Error RetrieveFailure(int status, const std::string& body) {
  // The kept copy is cut to kMaxErrorBodyBytes, but parsing below uses the whole body, since a cut
  // one would no longer be valid JSON.
  RetrieveError re{.status = status, .body = body.substr(0, kMaxErrorBodyBytes)};
  auto parsed = json::Parse(body);
  if (parsed && parsed->is_object()) {
    // The member is used only when it is a string. If an endpoint sends an object here, error_code
    // stays empty and the message falls back to status and body.
    if (auto it = parsed->find("error"); it != parsed->end() && it->is_string())
      re.error_code = it->get<std::string>();
    if (auto it = parsed->find("error_description"); it != parsed->end() && it->is_string())
      re.error_description = it->get<std::string>();
  }
  std::string text;
  if (!re.error_code.empty()) {
    text = "oauth2: " + base::Quote(re.error_code);
    if (!re.error_description.empty()) text += " " + base::Quote(re.error_description);
  } else {
    text = fmt::format("oauth2: cannot fetch token: {}\nResponse: {}", net::StatusCodeText(status),
                       re.body);
  }
  return Error::WithPayload(std::move(text), std::move(re));
}

// Common end of the three grants: turns an HTTP reply into a token, or into an error when the
// status is outside 200 to 299, the body is no JSON object, or access_token is absent.
Result<AccessToken> ReadTokenReply(const net::Response& res, const base::Clock& clock) {
  if (res.status < 200 || res.status > 299) return Fail(RetrieveFailure(res.status, res.body));
  auto parsed = json::Parse(res.body);
  if (!parsed || !parsed->is_object())
    return Fail("oauth2: cannot parse json: " +
                (parsed ? std::string("not an object") : parsed.error().Message()));
  AccessToken tok;
  const Json& v = *parsed;
  // A member that is missing or not a string reads as empty, so the code below handles both the
  // same way.
  auto text = [&](const char* key) -> std::string {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  tok.access_token = text("access_token");
  if (tok.access_token.empty()) return Fail("oauth2: server response missing access_token");
  // Assigned only when present, so that a reply without token_type leaves the field's initial
  // value alone.
  if (std::string t = text("token_type"); !t.empty()) tok.token_type = t;
  tok.refresh_token = text("refresh_token");
  if (auto it = v.find("expires_in"); it != v.end()) {
    double secs = 0;
    // The lifetime may come as a number or as a string holding one: 3599 and "3599" give the same
    // expiry. atof yields 0 for text that is no number.
    if (it->is_number()) secs = it->get<double>();
    if (it->is_string()) secs = std::atof(it->get<std::string>().c_str());
    // The bounds keep the cast to whole seconds and the addition to the clock within range; NaN
    // fails both comparisons. Outside them expiry stays unset, which ReuseSource takes to mean
    // that the token does not expire.
    if (secs > 0 && secs < 1e9)
      tok.expiry = clock.Now() + std::chrono::seconds(static_cast<int64_t>(secs));
  }
  return tok;
}

// Errors from the exchange itself get the prefix given here, while a reply that arrives, whatever
// its status, is judged by ReadTokenReply.
Result<AccessToken> PostForm(const Context& ctx, const std::string& url, base::FormPairs form,
                             const base::Clock& clock) {
  ASSIGN_OR_RETURN(
      net::Response res,
      TokenClient().Do(ctx, {.method = "POST",
                             .url = url,
                             .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                             .body = base::FormEncode(form)}),
      "oauth2: cannot fetch token");
  return ReadTokenReply(res, clock);
}

// The JWT bearer grant of a service-account key.
class ServiceAccountSource final : public TokenSource {
 public:
  ServiceAccountSource(std::string email, std::string key_id, crypto::RsaPrivateKey key,
                       std::string token_url, std::string scope, Options options)
      : email_(std::move(email)),
        key_id_(std::move(key_id)),
        key_(std::move(key)),
        token_url_(std::move(token_url)),
        scope_(std::move(scope)),
        options_(options) {}

  // Builds a signed JWT and trades it for an access token. Each call signs a new assertion and
  // makes a request; reuse of the result is left to the ReuseSource that CredentialsFromJSON puts
  // around this object.
  Result<AccessToken> Token(const Context& ctx) override {
    const base::Clock& clock = ClockOf(options_);
    // JWT times are whole seconds since the epoch. With the clock at 5000.7, iat is 4990.7 cut to
    // 4990, and exp is 4990 + 3600 = 8590, so the hour counts from the set-back time and not from
    // now.
    auto iat = std::chrono::time_point_cast<std::chrono::seconds>(clock.Now() - kAssertionSkew);
    Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    // The key id is left out of the header when the file has none, rather than sent as an empty
    // string.
    if (!key_id_.empty()) header["kid"] = key_id_;
    Json claims = {{"iss", email_},
                   {"scope", scope_},
                   {"aud", token_url_},
                   {"exp", (iat + kAssertionLifetime).time_since_epoch().count()},
                   {"iat", iat.time_since_epoch().count()}};
    // The signature covers exactly this text, so the same string is reused for the assertion;
    // serialising the JSON a second time could not be relied on to match. JWT uses the URL
    // alphabet of base64 without padding.
    std::string signing_input = base::Base64Encode(header.dump(), base::kBase64RawURL) + "." +
                                base::Base64Encode(claims.dump(), base::kBase64RawURL);
    ASSIGN_OR_RETURN(std::string sig, key_.SignSha256(signing_input), "oauth2: sign assertion");
    std::string assertion = signing_input + "." + base::Base64Encode(sig, base::kBase64RawURL);
    return PostForm(ctx, token_url_,
                    {{"grant_type", std::string(kJWTBearerGrant)}, {"assertion", assertion}},
                    clock);
  }

 private:
  // All members are const, so Token takes no lock, unlike RefreshSource, whose refresh token can
  // change.
  const std::string email_, key_id_;
  const crypto::RsaPrivateKey key_;
  const std::string token_url_, scope_;
  const Options options_;
};

// The refresh grant of an authorized-user file; a refresh token the endpoint
// hands back replaces the one in use.
class RefreshSource final : public TokenSource {
 public:
  RefreshSource(std::string client_id, std::string client_secret, std::string refresh_token,
                std::string token_url, Options options)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        token_url_(std::move(token_url)),
        options_(options),
        refresh_token_(std::move(refresh_token)) {}

  Result<AccessToken> Token(const Context& ctx) override {
    std::string refresh;
    {
      // The token is copied out and the lock released before the request, so a slow endpoint does
      // not hold up another thread at this mutex.
      std::lock_guard lock(mu_);
      refresh = refresh_token_;
    }
    ASSIGN_OR_RETURN(AccessToken tok, PostForm(ctx, token_url_,
                                               {{"client_id", client_id_},
                                                {"client_secret", client_secret_},
                                                {"grant_type", "refresh_token"},
                                                {"refresh_token", refresh}},
                                               ClockOf(options_)));
    std::lock_guard lock(mu_);
    // Many replies carry no new refresh token. The old one must then be kept, or the next call
    // would send an empty one.
    if (!tok.refresh_token.empty()) refresh_token_ = tok.refresh_token;
    return tok;
  }

 private:
  const std::string client_id_, client_secret_, token_url_;
  const Options options_;
  // Guards refresh_token_, the one member that changes after construction.
  std::mutex mu_;
  std::string refresh_token_;
};

// Looked up for each request and not stored in the client, so a change of the variable or the seam
// takes effect at the next call. A variable set to nothing counts as unset.
std::string MetadataHost() {
  if (auto h = base::LookupEnv("GCE_METADATA_HOST"); h && !h->empty()) return *h;
  return DefaultMetadataHostSeam().Get()();
}

const net::Client& MetadataClient() {
  // The metadata server is on the machine's own link: never through a proxy.
  static const net::Client client(net::ClientOptions{
      .timeout = std::chrono::seconds(10),
      .connect_timeout = std::chrono::seconds(2),
      .max_body_bytes = kMaxTokenReplyBytes,
      .proxy = std::string(),
  });
  return client;
}

// path is relative to computeMetadata/v1/ and goes into the URL as given, so the caller must
// escape its query values. The Metadata-Flavor header is required: the server rejects requests
// without it.
Result<std::string> MetadataGet(const Context& ctx, const std::string& path) {
  ASSIGN_OR_RETURN(
      net::Response res,
      MetadataClient().Do(ctx, {.url = "http://" + MetadataHost() + "/computeMetadata/v1/" + path,
                                .headers = {{"Metadata-Flavor", "Google"}}}),
      "metadata: GET " + path);
  if (res.status != 200)
    return Fail(fmt::format("metadata: GET {}: status code {}", path, res.status));
  return res.body;
}

class MetadataSource final : public TokenSource {
 public:
  MetadataSource(std::string scopes, Options options)
      : scopes_(std::move(scopes)), options_(options) {}

  Result<AccessToken> Token(const Context& ctx) override {
    std::string path = "instance/service-accounts/default/token";
    // Scopes are usually URLs, whose colons and slashes, like the commas between them, have to be
    // escaped inside a query. With no scopes the parameter is left out altogether.
    if (!scopes_.empty()) path += "?scopes=" + base::QueryEscape(scopes_);
    ASSIGN_OR_RETURN(std::string body, MetadataGet(ctx, path), "compute: cannot fetch token");
    // MetadataGet returns only the body and has already insisted on status 200, so a reply with
    // that status is rebuilt here to share the token parser.
    return ReadTokenReply({.status = 200, .body = body}, ClockOf(options_));
  }

 private:
  const std::string scopes_;
  const Options options_;
};

// Keeps the last token of another source and asks that source again only when the token is about
// to expire.
class ReuseSource final : public TokenSource {
 public:
  ReuseSource(std::shared_ptr<TokenSource> inner, Options options)
      : inner_(std::move(inner)), options_(options) {}

  Result<AccessToken> Token(const Context& ctx) override {
    // Held during the fetch as well. Threads that arrive while a token is being renewed wait, then
    // find the new one in the cache instead of each sending a request.
    std::lock_guard lock(mu_);
    auto now = ClockOf(options_).Now();
    // A token expiring at 12:01:00 is handed out until just before 12:00:50; from that moment on
    // the comparison fails and a new one is fetched. A token without an expiry is reused for as
    // long as this object lives.
    if (cached_ && (!cached_->expiry || *cached_->expiry - kExpiryDelta > now)) return *cached_;
    // On failure this returns before cached_ is touched. The error is not remembered, so the next
    // call tries again.
    ASSIGN_OR_RETURN(AccessToken tok, inner_->Token(ctx));
    cached_ = tok;
    return tok;
  }

 private:
  const std::shared_ptr<TokenSource> inner_;
  const Options options_;
  std::mutex mu_;
  std::optional<AccessToken> cached_;
};

std::string TextMember(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The match is exact, including case. No text maps to kMetadata, so a file cannot select that
// type.
Result<CredentialType> TypeOf(std::string_view type) {
  if (type == "service_account") return CredentialType::kServiceAccount;
  if (type == "authorized_user") return CredentialType::kAuthorizedUser;
  return Fail("unknown credential type: " + base::Quote(type));
}

// A regular file only: a FIFO or a device named by the environment is
// refused without blocking on it or draining it.
Result<std::string> ReadCapped(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once. Without it the call would wait for a writer
  // and the file type check below would not be reached.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st;
  // Checks the open descriptor and not the path, so the file examined is the one that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("read {}: not a regular file", path));
  }
  std::string data;
  char buf[16384];
  // Reading goes on while the size is at or below the cap, so a file that is too large ends up
  // over it and is refused below, not silently cut. A file of exactly the cap gets one more read,
  // which finds the end, and is accepted.
  while (data.size() <= kMaxCredentialFileBytes) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > kMaxCredentialFileBytes)
    return Fail(fmt::format("read {}: file exceeds {} bytes", path, kMaxCredentialFileBytes));
  return data;
}

// CLOUDSDK_CONFIG names the directory itself, so only the file name is added: "/cfg" gives
// "/cfg/application_default_credentials.json". Without it the directory lies under the home
// directory. An empty result means there is no home, and FindDefaultCredentials then skips this
// step.
std::string WellKnownFile() {
  std::string dir = base::Getenv("CLOUDSDK_CONFIG");
  if (dir.empty()) {
    auto home = platform::Home();
    if (!home) return "";
    dir = *home + "/.config/gcloud";
  }
  return dir + "/" + std::string(kWellKnownFile);
}

// If the file cannot be opened, name stays empty and the answer is false. Trailing blanks are
// removed because the comparison is exact.
bool DmiSaysGoogle() {
  std::ifstream in("/sys/class/dmi/id/product_name");
  std::string name;
  std::getline(in, name);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\n' || name.back() == '\r'))
    name.pop_back();
  return name == "Google" || name == "Google Compute Engine";
}

}  // namespace

Result<Credentials> CredentialsFromJSON(std::string_view json_text,
                                        std::span<const std::string> scopes,
                                        const Options& options) {
  auto parsed = json::Parse(json_text);
  if (!parsed || !parsed->is_object())
    return Fail("credentials file is not a JSON object" +
                (parsed ? std::string() : ": " + parsed.error().Message()));
  const Json& v = *parsed;
  ASSIGN_OR_RETURN(CredentialType type, TypeOf(TextMember(v, "type")));
  Credentials creds{.type = type, .json = std::string(json_text)};
  if (std::string u = TextMember(v, "universe_domain"); !u.empty()) creds.universe_domain = u;
  std::string token_url = TextMember(v, "token_uri");
  // A file that names no token endpoint gets the default one. For a service account this URL is
  // also the audience of the signed assertion.
  if (token_url.empty()) token_url = std::string(kDefaultTokenURL);
  std::shared_ptr<TokenSource> raw;
  if (type == CredentialType::kServiceAccount) {
    std::string email = TextMember(v, "client_email");
    // The key is parsed while loading, so a damaged one is reported here and not at the first
    // request for a token.
    ASSIGN_OR_RETURN(crypto::RsaPrivateKey key,
                     crypto::RsaPrivateKey::FromPem(TextMember(v, "private_key")),
                     "google: could not parse key");
    creds.project_id = TextMember(v, "project_id");
    raw = std::make_shared<ServiceAccountSource>(email, TextMember(v, "private_key_id"),
                                                 std::move(key), token_url, JoinScopes(scopes, " "),
                                                 options);
  } else {
    // This kind of file has its project under another member. The scopes argument plays no part in
    // this branch: the refresh request does not send any.
    creds.project_id = TextMember(v, "quota_project_id");
    raw =
        std::make_shared<RefreshSource>(TextMember(v, "client_id"), TextMember(v, "client_secret"),
                                        TextMember(v, "refresh_token"), token_url, options);
  }
  // Both branches leave an uncached source in raw; wrapping it here means callers can ask for a
  // token before each request without causing an exchange each time.
  creds.token_source = ReuseTokenSource(std::move(raw), options);
  return creds;
}

Result<Credentials> CredentialsFromJSONWithType(std::string_view json_text, CredentialType want,
                                                std::span<const std::string> scopes,
                                                const Options& options) {
  auto parsed = json::Parse(json_text);
  if (parsed && parsed->is_object()) {
    auto type = TypeOf(TextMember(*parsed, "type"));
    // Only a known type that differs from the wanted one is refused here. Unreadable JSON and
    // unknown types fall through to CredentialsFromJSON, which parses again and reports them in
    // its own words.
    if (type && *type != want)
      return Fail("google: expected credential type " +
                  base::Quote(want == CredentialType::kServiceAccount ? "service_account"
                                                                      : "authorized_user") +
                  ", found " + base::Quote(TextMember(*parsed, "type")));
  }
  return CredentialsFromJSON(json_text, scopes, options);
}

namespace {
// action is put in front of both read and parse errors, so the message tells which lookup step
// chose the file.
Result<Credentials> CredentialsFromFile(const std::string& path,
                                        std::span<const std::string> scopes, const Options& options,
                                        const std::string& action) {
  ASSIGN_OR_RETURN(std::string data, ReadCapped(path), action);
  ASSIGN_OR_RETURN(Credentials creds, CredentialsFromJSON(data, scopes, options), action);
  return creds;
}
}  // namespace

// Tries three places in a fixed order: the file named by the environment, the well-known file,
// then the metadata server. The first place that exists decides. If its file turns out to be bad,
// the error is returned and later places are not tried, so a broken setup does not quietly switch
// to another identity.
Result<Credentials> FindDefaultCredentials(const Context& ctx, std::span<const std::string> scopes,
                                           const Options& options) {
  if (std::string path = base::Getenv("GOOGLE_APPLICATION_CREDENTIALS"); !path.empty()) {
    return CredentialsFromFile(path, scopes, options,
                               "google: error getting credentials using "
                               "GOOGLE_APPLICATION_CREDENTIALS environment variable");
  }
  // F_OK asks only whether the file exists. One that exists but cannot be read therefore gives an
  // error instead of being passed over.
  if (std::string path = WellKnownFile(); !path.empty() && ::access(path.c_str(), F_OK) == 0) {
    return CredentialsFromFile(
        path, scopes, options,
        fmt::format("google: error getting credentials using well-known file ({})", path));
  }
  if (OnGoogleCloud()) {
    Credentials creds{.type = CredentialType::kMetadata,
                      .token_source = NewMetadataTokenSource(scopes, options)};
    // The project is optional: if the lookup fails, the error is dropped and project_id keeps its
    // initial value. No token is requested yet; that happens at the first call to Token.
    if (auto project = MetadataGet(ctx, "project/project-id")) creds.project_id = *project;
    return creds;
  }
  return Fail(
      "google: could not find default credentials. See "
      "https://cloud.google.com/docs/authentication/external/set-up-adc for more information");
}

bool OnGoogleCloud() {
  // A metadata host given by the environment settles the question without looking at the machine,
  // by the same non-empty rule as MetadataHost.
  if (auto h = base::LookupEnv("GCE_METADATA_HOST"); h && !h->empty()) return true;
  return MachineIsGoogleCloudSeam().Get()();
}

base::Replaceable<std::function<bool()>>& MachineIsGoogleCloudSeam() {
  // A local static exists from its first use, so the order in which other globals are initialised
  // does not matter. The reference lets a replacement made by one caller be seen by OnGoogleCloud.
  static base::Replaceable<std::function<bool()>> seam{std::function<bool()>(DmiSaysGoogle)};
  return seam;
}

base::Replaceable<std::function<std::string()>>& DefaultMetadataHostSeam() {
  static base::Replaceable<std::function<std::string()>> seam{
      std::function<std::string()>([] { return std::string(kMetadataIP); })};
  return seam;
}

std::shared_ptr<TokenSource> NewMetadataTokenSource(std::span<const std::string> scopes,
                                                    const Options& options) {
  return ReuseTokenSource(std::make_shared<MetadataSource>(JoinScopes(scopes, ","), options),
                          options);
}

// Each call makes a cache of its own: wrapping one source twice gives two caches that fetch
// independently.
std::shared_ptr<TokenSource> ReuseTokenSource(std::shared_ptr<TokenSource> inner,
                                              const Options& options) {
  return std::make_shared<ReuseSource>(std::move(inner), options);
}

}  // namespace kestrova::lib::gcp::auth

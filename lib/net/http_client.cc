/*
 * Sends HTTP requests over pooled libcurl handles, or over Http1Client when direct_http1 is set
 * and the request qualifies. Do and Stream both enter Impl::Run, which loops over redirects and
 * calls Perform for one exchange at a time. Perform borrows a Handles pair from the pool, points
 * libcurl's callbacks at a Transfer on Run's stack, drives the transfer on the calling thread and
 * gives the pair back. OnHeaderLine and OnBody fill that Transfer and record in its flags why they
 * stopped, which Perform and Run read before they look at libcurl's own result. Request threads
 * share the idle list, guarded by a mutex, and options that stay fixed after construction.
 */
#include "lib/net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "lib/base/env.h"
#include "lib/net/http1.h"

namespace kestrova::lib::net {

const Error kErrConnectionRefused("connection refused");
const Error kErrConnectionReset("connection reset or closed early");
const Error kErrTimeout("timeout");
const Error kErrBodyTooLarge("response body too large");
const Error kErrTLS("tls handshake or verification failed");
const Error kErrResolve("no such host");
const Error kErrTooManyRedirects("too many redirects");

namespace {

// Sizes are compared first, so strncasecmp reads no further than either view; the views need not
// end in a null byte.
bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The back also loses CR and LF, because libcurl passes header lines with their line end. The
  // blank line "\r\n" thus becomes empty, which OnHeaderLine takes as the end of a head.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void GlobalInit() {
  // Run calls this on each request as well as the constructor; after the first call only the flag
  // is checked. Threads that arrive during the first call wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the form the errors of our peers' clients use.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  // Starts at 1 so the first letter stays as given: "POST" becomes "Post", while "post" stays
  // "post". An empty method skips the loop.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Idle handles a client keeps, each with its connection: more than a
// gateway's concurrent calls have requests in flight, since a handle let
// go costs the next request a new connection and TLS handshake.
constexpr size_t kMaxIdleHandles = 128;

// A multi handle with its easy handle. The multi keeps the connection cache,
// so a pooled pair reuses connections across requests.
// The easy handle keeps what the client's options set once, when it was
// made; a request sets only what is its own, and the environment's proxy
// and roots when they differ from the handle's last.
struct Handles {
  // Members are destroyed in reverse order, so the easy handle is cleaned up before its multi.
  // Perform has by then taken the easy handle out of the multi.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::string default_ca;               // libcurl's own roots file, "" when none
  // Unset means never applied to this handle, which differs from an empty string. The first
  // request therefore always sets the option, even to "".
  std::optional<std::string> proxy;     // last CURLOPT_PROXY
  std::optional<std::string> no_proxy;  // last CURLOPT_NOPROXY
  std::optional<std::string> env_ca;    // last CURLOPT_CAINFO from SSL_CERT_FILE
};

// Gives nullopt both for a URL libcurl can't parse and for a part the URL doesn't have. Callers
// treat the two alike.
std::optional<std::string> ParseUrlPart(const std::string& url, CURLUPart part) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), part, &out, 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocated the text, so it is copied and then released with curl_free, not with free or
  // delete.
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, ref.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsLoopbackHost(std::string host) {
  host = LowerCopy(host);
  // An IPv6 host comes out of the URL parser in brackets. "[::1]" has 5 characters, so substr(1,
  // 3) leaves "::1" for the comparison below.
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host.ends_with(".localhost") || host == "::1" ||
         host.starts_with("127.");
}

// The environment as one request reads it: the seam is taken once, not
// once per name.
class EnvReader {
 public:
  EnvReader() : lookup_(base::LookupEnvSeam().Get()) {}
  std::string Get(const char* name) const { return lookup_(name).value_or(""); }
  // The first name with a non-empty value wins. A variable that is set but empty counts as unset,
  // so an empty HTTPS_PROXY still lets https_proxy apply.
  std::optional<std::string> Any(std::initializer_list<const char*> names) const {
    for (const char* n : names) {
      std::string v = Get(n);
      if (!v.empty()) return v;
    }
    return std::nullopt;
  }

 private:
  base::LookupEnvFunc lookup_;
};

// State of one transfer, shared with the libcurl callbacks.
struct Transfer {
  const ClientOptions* options = nullptr;
  bool keep_body = true;
  // Callbacks of Stream(); null for Do().
  const std::function<bool(const Response&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  // Set once the final head is known: whether it is a redirect we follow.
  std::function<bool(const Response&)> decide_redirect;

  Response response;
  bool head_done = false;
  bool following = false;        // the head is a redirect to follow: drop its body
  std::optional<Error> refused;  // the redirect policy's refusal
  bool stopped = false;          // the caller asked to stop
  bool over_cap = false;
  size_t body_bytes = 0;
};

// libcurl calls this once per header line. Returning anything but size * n aborts the transfer
// with a write error that doesn't tell the cause, so each early return of 0 first sets `stopped`.
size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::string_view trimmed = Trim(line);
  if (trimmed.starts_with("HTTP/")) {
    // A new head (after 1xx, or after a proxy's answer): start over.
    t->response.headers.clear();
    t->response.status = 0;
    size_t sp = trimmed.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the first space is at 8, and the three characters from 9 on give
      // 200. A status line without a space leaves the status at 0.
      t->response.status = std::atoi(std::string(trimmed.substr(sp + 1, 3)).c_str());
    }
    return size * n;
  }
  if (trimmed.empty()) {
    // The blank line after a 1xx head is passed over, since the final head is still to come.
    // head_done makes the decision below run at most once per transfer.
    if (t->response.status >= 200 && !t->head_done) {
      t->head_done = true;
      // This comes before on_head, so a streaming caller never sees the head of a redirect that is
      // being followed.
      t->following = t->decide_redirect && t->decide_redirect(t->response);
      if (t->refused) {
        t->stopped = true;
        return 0;
      }
      if (!t->following && t->on_head != nullptr && !(*t->on_head)(t->response)) {
        t->stopped = true;
        return 0;
      }
    }
    return size * n;
  }
  // Tests the untrimmed line, since Trim has already removed the leading blank that marks a
  // continuation. The line can't be empty here because its trimmed form isn't.
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: continues the previous value.
    if (!t->response.headers.empty()) {
      t->response.headers.back().value += " ";
      t->response.headers.back().value += trimmed;
    }
    return size * n;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return size * n;
  t->response.headers.push_back(
      {std::string(Trim(trimmed.substr(0, colon))), std::string(Trim(trimmed.substr(colon + 1)))});
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The body of a followed redirect is read and dropped rather than refused, which would abort the
  // transfer. It doesn't count towards body_bytes either.
  if (t->following) return len;
  t->body_bytes += len;
  // The piece that crosses the cap is not delivered. With a cap of 10, pieces of 6 and 4 bytes
  // pass, while 6 and then 5 make 11 and stop the transfer with only the first piece handed on.
  if (t->options->max_body_bytes != 0 && t->body_bytes > t->options->max_body_bytes) {
    t->over_cap = true;
    return 0;
  }
  if (t->on_chunk != nullptr) {
    // Empty pieces don't reach the caller, so on_chunk can rely on at least one byte.
    if (len > 0 && !(*t->on_chunk)(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  if (t->keep_body) t->response.body.append(data, len);
  return len;
}

Error MapCurlError(CURLcode code, long os_errno, const char* detail) {
  // Prefers the text libcurl wrote to the error buffer, which names the particular failure, and
  // falls back to the general text for the code when the buffer is empty.
  std::string text = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      // COULDNT_CONNECT covers many causes, and only the system's errno tells refused from reset.
      // Other values keep just the text and match none of the well-known errors.
      if (os_errno == ECONNREFUSED) return Error::Wrap(kErrConnectionRefused, "connect");
      if (os_errno == ECONNRESET) return Error::Wrap(kErrConnectionReset, "connect");
      return Error(text);
    case CURLE_OPERATION_TIMEDOUT: return Error::Wrap(kErrTimeout, text);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Error::Wrap(kErrResolve, text);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return Error::Wrap(kErrConnectionReset, text);
    // Comes from the MAXFILESIZE option when the server announces too long a body. It gives the
    // same error as the running count in OnBody, so callers need to test only one.
    case CURLE_FILESIZE_EXCEEDED: return kErrBodyTooLarge;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return Error::Wrap(kErrTLS, text);
    default: return Error(text);
  }
}

// Other 3xx codes, such as 304, don't count as redirects here and go back to the caller as they
// are.
bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

// An absent header gives nullopt, while one that is present without a value gives an empty string.
std::optional<std::string> FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualsFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> FindHeaders(const std::vector<Header>& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const Header& h : headers) {
    if (EqualsFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// `mu` guards only `idle`. The options and http1 are written by the constructor and just read
// afterwards, so requests use them without the lock.
struct Client::Impl {
  ClientOptions options;
  std::unique_ptr<Http1Client> http1;  // with options.direct_http1
  mutable std::mutex mu;
  mutable std::vector<std::shared_ptr<Handles>> idle;

  // Takes the pair given back last, whose connection has been idle for the shortest time. New
  // handles are made after the lock is released, so their set-up doesn't hold up other requests.
  // Returns null when libcurl can't make a handle.
  std::shared_ptr<Handles> Take() const {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_shared<Handles>();
    h->multi.reset(curl_multi_init());
    h->easy.reset(curl_easy_init());
    if (!h->multi || !h->easy) return nullptr;
    Prepare(h->easy.get());
    char* ca = nullptr;
    if (curl_easy_getinfo(h->easy.get(), CURLINFO_CAINFO, &ca) == CURLE_OK && ca != nullptr) {
      // Kept so that SetFromEnvironment can go back to it when SSL_CERT_FILE is no longer set. The
      // pointer belongs to libcurl, hence the copy.
      h->default_ca = ca;
    }
    return h;
  }

  // What every request of this client shares.
  void Prepare(CURL* e) const;
  // The environment's proxy settings and roots for `url`, set on `h` where
  // they differ from its last.
  void SetFromEnvironment(Handles& h, const std::string& url) const;

  void Give(std::shared_ptr<Handles> h) const {
    std::lock_guard lock(mu);
    // With 128 pairs already idle the pair is not kept. The parameter outlives the lock guard, so
    // its clean-up, which closes connections, doesn't run under the lock.
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }

  std::string ProxyFor(const EnvReader& env, const std::string& url) const {
    // A proxy in the options wins outright, also when it is "", which means a direct connection
    // whatever the environment says.
    if (options.proxy.has_value()) return *options.proxy;
    auto https = env.Any({"HTTPS_PROXY", "https_proxy"});
    auto http = env.Any({"HTTP_PROXY", "http_proxy"});
    if (!https && !http) return "";  // no proxy: no need to parse the URL
    auto scheme = ParseUrlPart(url, CURLUPART_SCHEME);
    auto host = ParseUrlPart(url, CURLUPART_HOST);
    if (!scheme || !host || IsLoopbackHost(*host)) return "";
    // There is no fallback between the two: with only HTTPS_PROXY set, an http URL goes direct.
    auto p = LowerCopy(*scheme) == "https" ? https : http;
    return p.value_or("");
  }

  // One exchange, no redirects. `tr` receives the head and body.
  Status Perform(const Context& ctx, const Request& req, Transfer& tr) const;
  Result<Response> Run(const Context& ctx, const Request& req,
                       const std::function<bool(const Response&)>* on_head,
                       const std::function<bool(std::string_view)>* on_chunk) const;
};

void Client::Impl::Prepare(CURL* e) const {
  // Without this libcurl may use signals for timeouts, which doesn't work in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Run follows redirects itself, so that the policy is asked about every hop and the headers can
  // be changed between hops.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Otherwise a proxy's "200" answer to CONNECT would reach OnHeaderLine, which would take it for
  // the final head and set head_done before the server has answered.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  if (options.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  }
  if (!options.ca_pem.empty()) {
    // The copy flag makes libcurl keep its own copy, so this local struct may go out of scope. The
    // cast is needed only because the blob's pointer isn't const.
    curl_blob ca{.data = const_cast<char*>(options.ca_pem.data()),
                 .len = options.ca_pem.size(),
                 .flags = CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  } else if (!options.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  if (!options.client_cert_pem.empty()) {
    curl_blob cert{.data = const_cast<char*>(options.client_cert_pem.data()),
                   .len = options.client_cert_pem.size(),
                   .flags = CURL_BLOB_COPY};
    curl_blob key{.data = const_cast<char*>(options.client_key_pem.data()),
                  .len = options.client_key_pem.size(),
                  .flags = CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
  }
  if (options.insecure_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (options.max_body_bytes != 0) {
    // Ends a transfer early when the announced length is over the cap. A response that announces
    // no length is caught by OnBody's count instead.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  }
  if (!options.reuse_connections) {
    // Two halves of one rule: FRESH_CONNECT keeps the request off a cached connection, and
    // FORBID_REUSE closes its own one afterwards.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!options.unix_socket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket.c_str());
  }
}

void Client::Impl::SetFromEnvironment(Handles& h, const std::string& url) const {
  CURL* e = h.easy.get();
  const EnvReader env;
  if (options.ca_pem.empty() && options.ca_file.empty()) {
    // SSL_CERT_FILE names one PEM file of trusted roots for the whole
    // process, set by an operator (or a test). libcurl copies the text.
    std::string env_ca = env.Get("SSL_CERT_FILE");
    if (h.env_ca != env_ca) {
      // When the variable goes from a file name to empty, libcurl's default file has to be put
      // back, since the pooled handle still holds the earlier name.
      const std::string& file = env_ca.empty() ? h.default_ca : env_ca;
      curl_easy_setopt(e, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
      h.env_ca = std::move(env_ca);
    }
  }
  std::string proxy = ProxyFor(env, url);
  // Taken now because `proxy` may be moved from just below, after which its content can't be
  // relied on.
  const bool proxied = !proxy.empty();
  if (h.proxy != proxy) {
    // An empty string is not the same as null here: it turns proxies off and stops libcurl from
    // reading the proxy variables itself.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    h.proxy = std::move(proxy);
  }
  // The exceptions matter only to a request that would go through a proxy;
  // the handle keeps its last until one does.
  if (!options.proxy.has_value() && proxied) {
    std::string np = env.Any({"NO_PROXY", "no_proxy"}).value_or("");
    if (h.no_proxy != np) {
      curl_easy_setopt(e, CURLOPT_NOPROXY, np.empty() ? nullptr : np.c_str());
      h.no_proxy = std::move(np);
    }
  }
}

Status Client::Impl::Perform(const Context& ctx, const Request& req, Transfer& tr) const {
  // The direct path needs a connection it may keep, so a client with reuse turned off or with a
  // unix socket goes through libcurl.
  if (http1 && options.unix_socket.empty() && options.reuse_connections) {
    const EnvReader env;
    // A host listed in NO_PROXY still gets a proxy from ProxyFor, so it takes the libcurl path,
    // where the exceptions are applied.
    if (ProxyFor(env, req.url).empty()) {
      if (auto origin = ParseHttp1Origin(req.url)) {
        // SSL_CERT_FILE counts only when the options name no roots, the same order of preference
        // as in SetFromEnvironment.
        const std::string ca = options.ca_pem.empty() && options.ca_file.empty()
                                   ? env.Get("SSL_CERT_FILE")
                                   : options.ca_file;
        using Verdict = Http1Client::Verdict;
        // The head as OnHeaderLine decides it: a redirect to follow, the
        // policy's refusal, or the caller's own say.
        auto verdict = [&tr](const Response& head) {
          if (tr.decide_redirect) {
            const bool follow = tr.decide_redirect(head);
            // Tested before `follow`, because a refusal also makes decide_redirect return false
            // and would otherwise pass for a plain response.
            if (tr.refused) return Verdict::kStop;
            if (follow) return Verdict::kFollow;
          }
          if (tr.on_head != nullptr && !(*tr.on_head)(head)) return Verdict::kStop;
          return Verdict::kRead;
        };
        bool following = false;
        Status st =
            http1->Exchange(ctx, req, *origin, ca, verdict, tr.on_chunk, tr.response, following);
        tr.following = following;
        return st;
      }
    }
  }

  // From here to Give this request alone uses the pair, so no lock is held during network work.
  std::shared_ptr<Handles> h = Take();
  if (!h) return base::Fail("create transfer handle");
  CURL* e = h->easy.get();

  // Starts out empty because libcurl doesn't fill it for every failure, and MapCurlError looks at
  // its first byte.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &tr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &tr);
  SetFromEnvironment(*h, req.url);

  // Method and body, every one of them set, since the handle keeps the
  // last request's. HTTPGET also undoes NOBODY and a body of the last.
  const std::string& m = req.method;
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  if (m == "HEAD") {
    // NOBODY makes libcurl stop after the head. Naming the method HEAD alone would leave it
    // waiting for a body that never comes.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && req.body.empty()) {
  } else {
    if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
      // The explicit size lets the body hold null bytes. POSTFIELDS doesn't copy, so req.body must
      // stay unchanged until the transfer ends. A POST, PUT or PATCH without a body comes here too
      // and announces a length of 0.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    // Replaces just the method word, so a PUT or DELETE with a body uses libcurl's POST handling
    // under its own name.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Headers exactly as given; blank out what libcurl would add on its own.
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const Header& hd : req.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  for (const char* dflt : {"Accept", "Expect", "Content-Type"}) {
    // "Accept:" with nothing after the colon removes the header, unlike the "Accept;" form above,
    // which sends it empty. A header the caller gave is left alone.
    if (!FindHeader(req.headers, dflt)) add(std::string(dflt) + ":");
  }
  // libcurl uses the list without copying it, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  CURLM* multi = h->multi.get();
  curl_multi_add_handle(multi, e);
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // The registration keeps the handles alive should it fire late.
    std::weak_ptr<Handles> weak = h;
    Context::Registration reg = ctx.OnDone([weak] {
      if (auto hh = weak.lock()) curl_multi_wakeup(hh->multi.get());
    });
    int running = 1;
    while (true) {
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          finished = true;
          result = msg->data.result;
        }
      }
      // Looked at before the context, so a transfer that has just completed is not reported as
      // cancelled.
      if (finished || running == 0) break;
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      // Waits for socket activity for at most a second. A wakeup sent between the Done check and
      // this call isn't lost, since libcurl then makes the next poll return at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    reg.Stop();
  }
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_multi_remove_handle(multi, e);
  // These options point into this stack frame, the request and the Transfer, all of which end
  // before the handle's next use. They are cleared before Give, after which another thread may
  // take the handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  Give(std::move(h));

  // The order matters: a callback that returned 0 shows up in `result` only as a write error, so
  // the flags that hold the real reason come first. `stopped` is a success because the caller
  // asked for it; Run turns a refusal into an error.
  if (cancelled) return base::Fail(ctx.Err().value_or(base::kCanceled));
  if (tr.over_cap) return base::Fail(kErrBodyTooLarge);
  if (tr.stopped) return base::Ok();
  if (!finished) return base::Fail(kErrConnectionReset);
  if (result != CURLE_OK) {
    // A failure that coincides with the end of the context is reported as the context's own error,
    // not as a transport failure.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return base::Fail(MapCurlError(result, os_errno, errbuf));
  }
  return base::Ok();
}

Result<Response> Client::Impl::Run(const Context& ctx, const Request& original,
                                   const std::function<bool(const Response&)>* on_head,
                                   const std::function<bool(std::string_view)>* on_chunk) const {
  GlobalInit();
  auto failure = [&](const Request& r, const Error& err) {
    return base::Fail(Error::Wrap(err, MethodWord(r.method) + " " + Quote(r.url)));
  };
  if (ctx.Done()) return failure(original, *ctx.Err());

  // The request as sent: the caller's own, copied only when a redirect
  // changes it.
  std::optional<Request> redirected;
  const Request* req = &original;
  int followed = 0;
  while (true) {
    Transfer tr;
    tr.options = &options;
    tr.on_head = on_head;
    tr.on_chunk = on_chunk;
    // Only Do collects the body; Stream hands the pieces on and leaves Response::body empty.
    tr.keep_body = on_chunk == nullptr;
    std::string next_url;
    if (options.redirects.allow || options.redirects.check) {
      tr.decide_redirect = [&](const Response& head) {
        if (!IsRedirectStatus(head.status)) return false;
        auto loc = head.GetHeader("Location");
        // A 3xx without a usable Location is returned to the caller as an ordinary response, not
        // as an error.
        if (!loc || loc->empty()) return false;
        auto abs = ResolveReference(req->url, *loc);
        if (!abs) return false;
        if (options.redirects.check) {
          // `check` gets the first URL of the chain and a count that is 0 at the first redirect,
          // while `allow` gets the URL that has just answered. When both are set, only `check` is
          // asked.
          Status ok = options.redirects.check(original.url, *abs, followed);
          if (!ok) {
            tr.refused = ok.error();
            return false;
          }
        } else if (!options.redirects.allow(req->url, *abs)) {
          return false;
        }
        next_url = *abs;
        return true;
      };
    }
    Status st = Perform(ctx, *req, tr);
    // Comes before the status, because the libcurl path reports a refused redirect as Ok.
    if (tr.refused) return failure(*req, *tr.refused);
    if (!st) return failure(*req, st.error());
    tr.response.url = req->url;
    if (!tr.following) return std::move(tr.response);

    // With a maximum of 10, the tenth redirect brings the count to 10 and is followed; the
    // eleventh makes it 11 and fails. A maximum of 0 fails on the first redirect the policy
    // accepts.
    if (++followed > options.redirects.max_redirects) {
      return failure(
          *req, Error::Wrap(kErrTooManyRedirects, fmt::format("stopped after {} redirects",
                                                              options.redirects.max_redirects)));
    }
    // Copied once and then changed in place on later hops, so headers dropped at one hop stay
    // dropped even if the chain comes back to the first host.
    if (!redirected) redirected = original;
    Request& next = *redirected;
    req = &next;
    // 301/302/303 turn into a body-less GET (HEAD stays HEAD); 307/308 keep
    // method and body. Credentials go only to the same host.
    int s = tr.response.status;
    if ((s == 301 || s == 302 || s == 303) && next.method != "HEAD") {
      next.method = "GET";
      next.body.clear();
      // These describe the body that was just cleared; a Content-Length left in place would
      // announce bytes that are never sent.
      std::erase_if(next.headers, [](const Header& h) {
        return EqualsFold(h.name, "Content-Type") || EqualsFold(h.name, "Content-Length");
      });
    }
    // next.url still holds the URL that answered, so both hosts have to be read before it is
    // replaced at the end of the loop. If either can't be parsed, the hosts count as different.
    auto from_host = ParseUrlPart(next.url, CURLUPART_HOST);
    auto to_host = ParseUrlPart(next_url, CURLUPART_HOST);
    if (!from_host || !to_host || LowerCopy(*from_host) != LowerCopy(*to_host)) {
      std::erase_if(next.headers, [](const Header& h) {
        return EqualsFold(h.name, "Authorization") || EqualsFold(h.name, "Cookie") ||
               EqualsFold(h.name, "Www-Authenticate") || EqualsFold(h.name, "Cookie2") ||
               EqualsFold(h.name, "Proxy-Authorization");
      });
    }
    // A Host the caller gave was meant for the first URL. Without it the client derives Host from
    // the new one.
    std::erase_if(next.headers, [](const Header& h) { return EqualsFold(h.name, "Host"); });
    next.url = next_url;
  }
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  GlobalInit();
  if (impl_->options.direct_http1) {
    // libcurl's own roots, so both paths trust the same by default.
    std::string file, path;
    // This handle serves only to ask for the defaults. If it can't be made, both strings stay
    // empty and construction goes on.
    if (CURL* e = curl_easy_init()) {
      char* s = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAINFO, &s) == CURLE_OK && s != nullptr) file = s;
      s = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAPATH, &s) == CURLE_OK && s != nullptr) path = s;
      curl_easy_cleanup(e);
    }
    impl_->http1 = std::make_unique<Http1Client>(impl_->options, file, path);
  }
}
Client::~Client() = default;
const ClientOptions& Client::Options() const { return impl_->options; }

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  // Null callbacks tell Run to accept the head unasked and to collect the body.
  return impl_->Run(ctx, req, nullptr, nullptr);
}

Result<Response> Client::Stream(const Context& ctx, const Request& req,
                                std::function<bool(const Response&)> on_head,
                                std::function<bool(std::string_view)> on_chunk) const {
  // Calling an empty std::function would throw, so a missing callback becomes one that accepts
  // everything. Run gets pointers to these parameters, which is sound because it returns only when
  // the transfer is over.
  if (!on_head) on_head = [](const Response&) { return true; };
  if (!on_chunk) on_chunk = [](std::string_view) { return true; };
  return impl_->Run(ctx, req, &on_head, &on_chunk);
}

}  // namespace kestrova::lib::net

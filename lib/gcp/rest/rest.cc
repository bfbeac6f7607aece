// Google REST client over lib/net.
#include "lib/gcp/rest/rest.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"

namespace kestrova::lib::gcp::rest {
namespace {

using base::Error;
using base::Fail;

// Takes an unsigned char so that bytes of 0x80 and above compare as large values and fall outside
// the ranges. EscapeSegment then encodes them, so non-ASCII text goes out as one %XX per UTF-8
// byte.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Empty pieces are kept: "" gives one empty piece and "a//b" gives three. ExpandVariable depends
// on this to refuse doubled, leading and trailing slashes. The views point into s, which must
// outlive them.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

bool BadSegment(std::string_view s) { return s.empty() || s == "." || s == ".."; }

Error InvalidName(std::string_view v) { return Error("invalid resource name " + base::Quote(v)); }

// One variable's value checked against its pattern ("*" when none) and
// encoded segment by segment.
Result<std::string> ExpandVariable(std::string_view pattern, std::string_view value) {
  std::vector<std::string_view> pats = SplitSlash(pattern);
  std::vector<std::string_view> segs = SplitSlash(value);
  bool tail = !pats.empty() && pats.back() == "**";
  if (tail ? segs.size() < pats.size() : segs.size() != pats.size())
    return Fail(InvalidName(value));
  std::string out;
  for (size_t i = 0; i < segs.size(); ++i) {
    // Checked on the raw segment, because dots are unreserved and ".." would come through
    // EscapeSegment unchanged.
    if (BadSegment(segs[i])) return Fail(InvalidName(value));
    // An index past the end of the pattern is reached only when it ends in "**", so the extra
    // segments count as matched by it.
    std::string_view pat = i < pats.size() ? pats[i] : "**";
    if (pat != "*" && pat != "**" && pat != segs[i]) return Fail(InvalidName(value));
    if (i > 0) out += '/';
    // The slashes between segments are added here, after the split. Encoding the whole value at
    // once would turn them into %2F.
    out += EscapeSegment(segs[i]);
  }
  return out;
}

bool Retryable(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool RetryableTransport(const Error& err) {
  return err.Is(net::kErrConnectionRefused) || err.Is(net::kErrConnectionReset) ||
         err.Is(net::kErrTimeout);
}

// Cuts first and then cleans, so the result is at most kMaxBodyExcerpt bytes and may be shorter.
// Control bytes, newlines among them, become spaces to keep the error text on one line.
std::string Excerpt(std::string_view body) {
  std::string out;
  for (unsigned char c : body.substr(0, kMaxBodyExcerpt)) out += (c < 0x20 || c == 0x7f) ? ' ' : c;
  // Never end inside a UTF-8 sequence.
  size_t n = out.size();
  // Steps back over continuation bytes (10xxxxxx) to reach the lead byte of the last sequence.
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(out[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0 && static_cast<unsigned char>(out[i - 1]) >= 0xC0) {
    unsigned char lead = out[i - 1];
    // The lead byte tells how long its sequence should be. With 199 letters followed by 0xC3 at
    // the cut, i is 200, two bytes are wanted and one is there, so the text shrinks to 199.
    size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (n - (i - 1) < want) out.resize(i - 1);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string Endpoint(std::string_view service, std::string_view universe_domain) {
  if (universe_domain.empty()) universe_domain = kDefaultUniverseDomain;
  return fmt::format("https://{}.{}", service, universe_domain);
}

// The function-local static is built on first use, which avoids any dependence on initialization
// order between source files. Client reads the seam in its constructor, so an override must be in
// place before the client is made.
base::Replaceable<std::function<std::string(std::string_view, std::string_view)>>& EndpointSeam() {
  static base::Replaceable<std::function<std::string(std::string_view, std::string_view)>> seam(
      [](std::string_view s, std::string_view u) { return Endpoint(s, u); });
  return seam;
}

base::Replaceable<std::function<std::vector<std::chrono::milliseconds>()>>& ReadRetryDelaysSeam() {
  static base::Replaceable<std::function<std::vector<std::chrono::milliseconds>()>> seam([] {
    return std::vector<std::chrono::milliseconds>(std::begin(kReadRetryDelays),
                                                  std::end(kReadRetryDelays));
  });
  return seam;
}

std::string_view MethodName(Method m) {
  switch (m) {
    case Method::kGet: return "GET";
    case Method::kPost: return "POST";
    case Method::kPut: return "PUT";
    case Method::kPatch: return "PATCH";
    case Method::kDelete: return "DELETE";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new method isn't handled.
  return "GET";
}

// A slash is encoded too, so callers pass one segment at a time. Call uses it for query names and
// values as well, where a space becomes %20 and not "+".
std::string EscapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> ExpandPath(std::string_view tmpl,
                               const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out += tmpl.substr(i);
      break;
    }
    out += tmpl.substr(i, open - i);
    size_t close = tmpl.find('}', open);
    if (close == std::string_view::npos) return Fail("bad path template " + base::Quote(tmpl));
    std::string_view var = tmpl.substr(open + 1, close - open - 1);
    // A variable without "=" takes exactly one segment.
    std::string_view pattern = "*";
    if (size_t eq = var.find('='); eq != std::string_view::npos) {
      pattern = var.substr(eq + 1);
      var = var.substr(0, eq);
    }
    const std::string* value = nullptr;
    for (const auto& [k, v] : values) {
      // The loop doesn't stop at a match, so the last of several equal names wins. Values that the
      // template doesn't mention are ignored.
      if (k == var) value = &v;
    }
    if (value == nullptr) return Fail(InvalidName(""));
    ASSIGN_OR_RETURN(std::string part, ExpandVariable(pattern, *value));
    out += part;
    i = close + 1;
  }
  return out;
}

Error ErrorFromReply(int code, std::string_view body) {
  ServiceError se{.code = code};
  bool parsed = false;
  if (auto v = json::Parse(body); v && v->is_object()) {
    auto it = v->find("error");
    if (it != v->end() && it->is_object()) {
      if (auto m = it->find("message"); m != it->end() && m->is_string()) {
        se.message = m->get<std::string>();
        parsed = true;
      }
      if (auto s = it->find("status"); s != it->end() && s->is_string())
        se.status = s->get<std::string>();
    }
  }
  // Also taken when the JSON has an error object but no string message, so a status can stand
  // beside an excerpt of the raw body.
  if (!parsed) se.message = Excerpt(body);
  std::string text =
      se.status.empty() ? fmt::format("HTTP {}", code) : fmt::format("HTTP {} {}", code, se.status);
  if (!se.message.empty()) text += ": " + se.message;
  return Error::WithPayload(std::move(text), std::move(se));
}

struct Client::Impl {
  // Members are initialized in the order they are declared. options must stay first, since
  // base_url, delays and http are all built from it after o has been moved away.
  explicit Impl(ClientOptions o)
      : options(std::move(o)),
        base_url(EndpointSeam().Get()(options.service, options.universe_domain)),
        delays(options.read_retry_delays ? *options.read_retry_delays
                                         : ReadRetryDelaysSeam().Get()()),
        http(net::ClientOptions{.ca_file = options.ca_file, .max_body_bytes = kMaxReplyBytes}) {}
  const base::Clock& clock() const {
    // The clock is borrowed, so it has to outlive the client.
    return options.clock != nullptr ? *options.clock : base::SystemClock();
  }
  ClientOptions options;
  std::string base_url;
  std::vector<std::chrono::milliseconds> delays;
  net::Client http;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is complete; unique_ptr can't delete the type that the header only
// declares.
Client::~Client() = default;

const std::string& Client::BaseURL() const { return impl_->base_url; }

Result<std::string> Client::Call(const Context& ctx, const CallRequest& req) const {
  std::string url = impl_->base_url + req.path;
  char sep = '?';
  for (const auto& [k, v] : req.query) {
    url += sep + EscapeSegment(k) + "=" + EscapeSegment(v);
    sep = '&';
  }
  if (!impl_->options.token) return Fail("no token source");
  const bool read = req.method == Method::kGet;
  // One attempt more than there are pauses: the default two pauses give three attempts, and an
  // empty list gives one.
  const size_t attempts = read ? impl_->delays.size() + 1 : 1;
  for (size_t attempt = 0;; ++attempt) {
    // Asked for again on each attempt, so a retry after a pause doesn't depend on the earlier
    // token still being valid.
    ASSIGN_OR_RETURN(std::string token, impl_->options.token(ctx), "get token");
    net::Request hr{.method = std::string(MethodName(req.method)), .url = url};
    hr.headers.push_back({"Authorization", "Bearer " + token});
    hr.headers.push_back({"Accept", "application/json"});
    if (!impl_->options.quota_project.empty())
      hr.headers.push_back({"x-goog-user-project", impl_->options.quota_project});
    if (req.body) {
      hr.headers.push_back({"Content-Type", "application/json"});
      hr.body = *req.body;
    }
    auto res = impl_->http.Do(ctx, hr);
    bool last = attempt + 1 >= attempts;
    if (!res) {
      // A finished context ends the retries even when the transport error itself could be retried.
      if (last || !RetryableTransport(res.error()) || ctx.Err()) return Fail(res.error());
    } else if (res->status >= 200 && res->status < 300) {
      return std::move(res->body);
    } else if (last || !Retryable(res->status)) {
      return Fail(ErrorFromReply(res->status, res->body));
    }
    // The index stays in range because the last attempt, where attempt equals delays.size() for a
    // read, has already returned above. If the sleep fails, its error is returned in place of the
    // one that led to the retry.
    RETURN_IF_ERROR(impl_->clock().Sleep(ctx, impl_->delays[attempt]));
  }
}

}  // namespace kestrova::lib::gcp::rest

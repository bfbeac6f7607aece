// The handler helpers every GitHub tool family shares.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"
#include "lib/base/percent.h"
#include "lib/json/json.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

// Serves both as the upper limit and as the value perPageArg gives when the caller names none.
constexpr int64_t kMaxPerPage = 100;

// Compiled once on first use and deliberately never deleted, so the returned reference stays valid
// even while other statics are destroyed at exit.
const RE2& ownerRepoPattern() {
  static const RE2* re = new RE2("^[A-Za-z0-9._-]+$");
  return *re;
}

const RE2& shaPattern() {
  static const RE2* re = new RE2("^[0-9a-f]{40}$");
  return *re;
}

// Null means the key is absent or `a` is not an object; a key holding JSON null still gives a
// non-null pointer. The pointer reaches into `a`, so it must not outlive it.
const Json* find(const Json& a, std::string_view key) {
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

// One body for both jsonResult overloads, so ordered and plain values share the same write options
// and the same failure text.
template <typename V>
CallToolResult jsonResultOf(const V& v) {
  auto text = lib::json::Write(v, {.escape_html = true, .indent = true});
  if (!text) return errResult("json marshal: {}", text.error().Message());
  return TextResult(std::move(*text));
}

// The character class admits dots, so "." and ".." would match it and need their own test; a name
// such as "a..b" passes.
bool validName(const std::string& s) {
  return RE2::FullMatch(s, ownerRepoPattern()) && s != "." && s != "..";
}

}  // namespace

std::string stringArg(const Json& a, std::string_view key) { return StringArg(a, key); }

// An absent key, a value of the wrong type and a literal 0 all come back as 0, so the callers
// below treat 0 as "not given".
int64_t intArg(const Json& a, std::string_view key) { return Integer(a, key).value_or(0); }

bool boolArg(const Json& a, std::string_view key) { return Flag(a, key); }

CallToolResult jsonResult(const json::OrderedValue& v) { return jsonResultOf(v); }
CallToolResult jsonResult(const json::Value& v) { return jsonResultOf(v); }

base::Result<OwnerRepo> parseOwnerRepo(const Json& a) {
  OwnerRepo r{.owner = stringArg(a, "owner"), .repo = stringArg(a, "repo")};
  if (r.owner.empty() || r.repo.empty()) return base::Fail("owner and repo are required");
  if (!validName(r.owner) || !validName(r.repo)) {
    return base::Fail(
        "owner and repo may only contain letters, digits, '.', '_' and '-', and must not be '.' "
        "or '..'");
  }
  return r;
}

Json ownerRepoSchema(std::initializer_list<std::pair<std::string, Json>> properties,
                     std::vector<std::string> required) {
  Json props = {{"owner", Prop("string", "Repository owner")},
                {"repo", Prop("string", "Repository name")}};
  for (const auto& [name, schema] : properties) props[name] = schema;
  std::vector<std::string> names = {"owner", "repo"};
  // Names are appended as they come: a repeated "owner" or "repo" would be listed twice, and
  // nothing checks that a required name has a property.
  names.insert(names.end(), required.begin(), required.end());
  return Json{{"properties", std::move(props)}, {"required", std::move(names)}};
}

// All or nothing: a valid owner beside a bad repo still gives two empty strings.
OwnerRepo previewRepo(const Json& a) {
  auto r = parseOwnerRepo(a);
  return r ? *r : OwnerRepo{};
}

PreviewFn repoPreview(std::string fmt_text) {
  return [fmt_text](const Json& a) {
    OwnerRepo r = previewRepo(a);
    // The format text is known only at run time, so its placeholders are checked when the preview
    // is called, not at compile time. It takes the owner first, then the repository.
    return fmt::format(fmt::runtime(fmt_text), r.owner, r.repo);
  };
}

PreviewFn numberedPreview(std::string fmt_text, std::string key) {
  return [fmt_text, key](const Json& a) {
    OwnerRepo r = previewRepo(a);
    // The number comes first, then owner and repository: "#{} in {}/{}" with 7, "a" and "b" gives
    // "#7 in a/b".
    return fmt::format(fmt::runtime(fmt_text), intArg(a, key), r.owner, r.repo);
  };
}

ExecuteFn handlerOf(const GitHubProvider& p, HandlerFn fn) {
  // The return type is spelled out because `fn` gives a plain CallToolResult, which must be
  // wrapped in the Result that ExecuteFn expects. `p` is captured by reference.
  return [&p, fn](const base::Context& ctx, const Json& a) -> base::Result<CallToolResult> {
    return fn(p, ctx, a);
  };
}

ExecuteFn handlerOf(const GitHubProvider& p, FallibleHandlerFn fn) {
  return [&p, fn](const base::Context& ctx, const Json& a) { return fn(p, ctx, a); };
}

std::optional<CallToolResult> refuseDotSegment(std::string_view key, std::string_view value) {
  if (value == "." || value == "..") return errResult("{} must not be '.' or '..'", key);
  return std::nullopt;
}

std::optional<CallToolResult> refuseDotSegments(std::string_view key, std::string_view value) {
  size_t pos = 0;
  while (true) {
    size_t slash = value.find('/', pos);
    // For "a/b" the first pass takes "a" and moves `pos` to 2, and the second takes "b" to the
    // end. For "a/" the second pass starts at the end and yields an empty part, so a trailing
    // slash is refused, as are a leading one, a doubled one and an empty value.
    std::string_view part =
        value.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (part.empty() || part == "." || part == "..") {
      return errResult("{} must not contain '.', '..' or empty path segments", key);
    }
    if (slash == std::string_view::npos) return std::nullopt;
    pos = slash + 1;
  }
}

std::string seg(std::string_view value) { return base::PathEscape(value); }

// Splits as refuseDotSegments does but refuses nothing: empty parts survive, so "a b//c" becomes
// "a%20b//c". Dot segments have to be refused separately.
std::string escapeSegments(std::string_view value) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t slash = value.find('/', pos);
    out +=
        base::PathEscape(value.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
    if (slash == std::string_view::npos) return out;
    out += "/";
    pos = slash + 1;
  }
}

base::Result<int64_t> perPageArg(const Json& a) {
  const Json* v = find(a, "per_page");
  if (v == nullptr) return kMaxPerPage;
  // Tested before intArg, which would read a string such as "50" as 0 and so silently select the
  // default. An explicit null is refused here too.
  if (!v->is_number()) return base::Fail("per_page must be an integer");
  int64_t n = intArg(a, "per_page");
  if (n == 0) return kMaxPerPage;
  if (n < 1 || n > kMaxPerPage) {
    return base::Fail(fmt::format("per_page must be between 1 and {}", kMaxPerPage));
  }
  return n;
}

base::Result<int64_t> pageArg(const Json& a) {
  int64_t n = intArg(a, "page");
  if (n < 0) return base::Fail("page must not be negative");
  return n;
}

base::Result<std::string> requireSHA(const Json& a, std::string_view key) {
  std::string s = stringArg(a, key);
  if (s.empty()) return base::Fail(fmt::format("{} is required", key));
  if (!RE2::FullMatch(s, shaPattern())) {
    return base::Fail(fmt::format("{} must be a full 40-character lowercase hex SHA", key));
  }
  return s;
}

// A value that is not a string reads as "" and so counts as absent; anything else must pass the
// full check of requireSHA.
base::Result<std::string> optionalSHA(const Json& a, std::string_view key) {
  if (stringArg(a, key).empty()) return std::string();
  return requireSHA(a, key);
}

base::Result<int64_t> requirePositive(const Json& a, std::string_view key) {
  int64_t n = intArg(a, key);
  if (n <= 0) return base::Fail(fmt::format("{} is required and must be positive", key));
  return n;
}

// Page 0, which pageArg gives for an absent page, is left out of the query: (30, 0) sends only
// per_page=30, while (30, 2) adds page=2.
std::vector<std::pair<std::string, std::string>> pageQuery(int64_t per_page, int64_t page) {
  std::vector<std::pair<std::string, std::string>> q = {{"per_page", std::to_string(per_page)}};
  if (page > 0) q.push_back({"page", std::to_string(page)});
  return q;
}

base::Result<const gh::Client*> clientOf(const GitHubProvider& p) {
  const gh::Client* c = p.client();
  if (c == nullptr) return base::Fail("GitHub client not initialised: start the provider first");
  return c;
}

// Every failure ends as an error result, not a base::Error. A missing client is reported without
// the `what` prefix, since no request was made.
CallToolResult call(const GitHubProvider& p, const base::Context& ctx, const gh::Request& req,
                    std::string_view what) {
  auto c = clientOf(p);
  if (!c) return ErrorResult(c.error().Message());
  auto v = (*c)->DoJSON(ctx, req);
  if (!v) return errResult("{}: {}", what, v.error().Message());
  return jsonResult(*v);
}

base::Result<Target> target(const Json& a, bool numbered) {
  ASSIGN_OR_RETURN(OwnerRepo r, parseOwnerRepo(a));
  Target t{.repo = std::move(r)};
  if (numbered) {
    t.number = intArg(a, "number");
    if (t.number == 0) return base::Fail("number is required");
  }
  return t;
}

base::Result<RawAnswer> rawGet(const GitHubProvider& p, const base::Context& ctx,
                               const std::string& path,
                               std::vector<std::pair<std::string, std::string>> query,
                               gh::Redirects redirects) {
  ASSIGN_OR_RETURN(const gh::Client* c, clientOf(p));
  ASSIGN_OR_RETURN(gh::Response res,
                   c->Do(ctx, {.path = path, .query = std::move(query), .redirects = redirects}));
  // Copied, not moved, so the response stored beside it keeps its own body as well.
  std::string body = res.body;
  return RawAnswer{.body = std::move(body), .response = std::move(res)};
}

base::Error stripURLError(const base::Error& e) {
  const base::Error* cause = e.Cause();
  // Both conditions are needed: an error without a cause has nothing to fall back on, and one with
  // another prefix keeps its message and context.
  if (cause != nullptr && e.Message().starts_with("Get \"")) return *cause;
  return e;
}

bool isNotFound(const base::Error& e) { return gh::IsNotFound(e); }

}  // namespace kestrova::embedded::github

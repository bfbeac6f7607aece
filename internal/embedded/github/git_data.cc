// Git data tools: file contents, source archives at an exact commit, commits
// and reverts through GraphQL, and moving a branch.
#include <strings.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/embedded/github/internal.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using base::Quote;
using json::OrderedValue;

// The tool's description and schema repeat both limits as text, so a change here must be made
// there as well.
constexpr int64_t kDefaultArchiveLimit = 33554432;  // 32 MiB
constexpr int64_t kArchiveHardCap = 67108864;       // 64 MiB

// Asks only for the new commit's oid, the one field createCommitOnBranch reads back. Values travel
// as variables and are never pasted into the query text.
constexpr char kCommitMutation[] =
    "mutation($input: CreateCommitOnBranchInput!) { createCommitOnBranch(input: $input) { commit { "
    "oid } } }";
// The outer revertPullRequest is the mutation and the inner one the new pull request in its
// payload, which is why the result is read through the same key twice.
constexpr char kRevertMutation[] =
    "mutation($id: ID!, $title: String!, $body: String!) { revertPullRequest(input: "
    "{pullRequestId: $id, title: $title, body: $body}) { revertPullRequest { url } } }";

// Folds ASCII letters only and ignores the locale, which suits host names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A text member, "" when missing or of another type.
std::string textOf(const OrderedValue& o, std::string_view key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Missing or non-numeric members count as 0. A fraction is cut toward zero, so 12.9 gives 12.
int64_t numberOf(const OrderedValue& o, std::string_view key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// The member at a path of keys, or null.
const OrderedValue* at(const OrderedValue& v, std::initializer_list<std::string_view> keys) {
  // The result points into v and is valid only as long as v lives. A member that is present but
  // holds JSON null gives a real pointer, so callers still test the type.
  const OrderedValue* cur = &v;
  for (std::string_view k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// "https://@host/" carries empty user information: refused as well.
bool authorityHasAt(std::string_view url) {
  // Works on the raw text because a parsed URL with empty user information looks the same as one
  // without any.
  auto start = url.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view authority = url.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

// Tells an absent argument from one that is present with the wrong type, which stringArg and
// intArg do not reveal.
const Json* member(const Json& a, std::string_view key) {
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

// ---- github_get_file_contents ---------------------------------------------

json::Value dirEntry(const OrderedValue& item) {
  return {{"name", textOf(item, "name")},
          {"path", textOf(item, "path")},
          {"type", textOf(item, "type")},
          {"sha", textOf(item, "sha")},
          {"size", numberOf(item, "size")}};
}

// Returns the raw bytes of a file. Without a named encoding the content is taken literally, and
// with neither encoding nor content the result is empty, not an error.
base::Result<std::string> decodeContent(const OrderedValue& item) {
  auto enc = item.find("encoding");
  const bool has_encoding = enc != item.end() && enc->is_string();
  const std::string encoding = has_encoding ? enc->get<std::string>() : "";
  auto content = item.find("content");
  const bool has_content = content != item.end() && content->is_string();
  if (encoding.empty()) return has_content ? content->get<std::string>() : std::string();
  if (encoding == "base64") {
    // Missing content under a base64 label is treated as a broken answer, so it cannot pass for an
    // empty file.
    if (!has_content) return base::Fail("malformed response: base64 encoding of null content");
    return base::Base64Decode(content->get<std::string>(), base::kBase64Std);
  }
  return base::Fail("unsupported content encoding: " + encoding);
}

// Handles a single item of any type. Results without content carry found and inline=false, while
// those with content carry encoding and content instead.
CallToolResult fileResult(const OrderedValue& item) {
  const std::string type = textOf(item, "type");
  json::Value out = {{"type", type}, {"path", textOf(item, "path")}, {"sha", textOf(item, "sha")}};
  if (type != "file") {
    out["found"] = true;
    out["inline"] = false;
    // Each extra member appears only when GitHub sent it: target for a symlink, submodule_git_url
    // for a submodule.
    if (auto t = textOf(item, "target"); !t.empty()) out["target"] = t;
    if (auto u = textOf(item, "submodule_git_url"); !u.empty()) out["submodule_git_url"] = u;
    return jsonResult(out);
  }
  out["size"] = numberOf(item, "size");
  // GitHub uses "none" for files too large to include. This must be caught before decodeContent,
  // which would reject it as unsupported.
  if (textOf(item, "encoding") == "none") {
    out["found"] = true;
    out["inline"] = false;
    return jsonResult(out);
  }
  auto bytes = decodeContent(item);
  if (!bytes) return errResult("decode file content: {}", bytes.error().Message());
  // The answer is JSON text, which cannot hold arbitrary bytes. Valid UTF-8 goes in readable, and
  // everything else is encoded as base64 again.
  if (base::IsValidUtf8(*bytes)) {
    out["encoding"] = "utf-8";
    out["content"] = std::move(*bytes);
  } else {
    out["encoding"] = "base64";
    out["content"] = base::Base64Encode(*bytes, base::kBase64Std);
  }
  return jsonResult(out);
}

// The answer's shape decides the outcome: an array is a directory, an object a single item, and
// anything else an error.
base::Result<CallToolResult> getFileContents(const GitHubProvider& p, const base::Context& ctx,
                                             const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  std::string path = stringArg(a, "path");
  if (path.empty()) return ErrorResult("path is required");
  const std::string ref = stringArg(a, "ref");
  // "..", resolved by the server, would reach another endpoint with the
  // provider's credential.
  if (path.find("..") != std::string::npos) {
    // The test matches two dots anywhere in the path, so a name such as a..b is refused too.
    return ErrorResult(
        "get file contents: path must not contain '..' due to auth vulnerability issue");
  }
  // Removes one trailing slash, so "src/" asks for the same address as "src".
  if (path.ends_with("/")) path.pop_back();
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  // The path is escaped by escapeSegments, not seg, because its slashes separate directories and
  // have to survive.
  gh::Request req{.path = fmt::format("repos/{}/{}/contents/{}", seg(r.owner), seg(r.repo),
                                      escapeSegments(path))};
  if (!ref.empty()) req.query = {{"ref", ref}};
  auto answer = c->DoJSON(ctx, req);
  if (!answer) {
    // A missing path is an ordinary answer for the agent, not a failure; other errors keep their
    // message.
    if (isNotFound(answer.error())) return jsonResult(json::Value{{"found", false}});
    return errResult("get file contents: {}", answer.error().Message());
  }
  if (answer->is_array()) {
    json::Value entries = json::Value::array();
    for (const auto& item : *answer) entries.push_back(dirEntry(item));
    return jsonResult(json::Value{{"type", "dir"}, {"entries", std::move(entries)}});
  }
  if (!answer->is_object()) {
    return ErrorResult("get file contents: the answer is neither a file nor a directory listing");
  }
  return fileResult(*answer);
}

// ---- github_download_tarball ----------------------------------------------

base::Result<int64_t> archiveLimit(const Json& a) {
  // Present but unusable values are refused and not replaced: the text "10" and the number -5 both
  // fail here.
  const Json* v = member(a, "max_bytes");
  if (v == nullptr) return kDefaultArchiveLimit;
  if (!v->is_number() || v->get<double>() < 0) {
    return base::Fail("max_bytes must be a non-negative integer");
  }
  const int64_t n = intArg(a, "max_bytes");
  // A value of 0 means the default, as does 0.5 once it is cut to a whole number.
  if (n == 0) return kDefaultArchiveLimit;
  // The cap itself is allowed: 67108864 passes and 67108865 is refused. This bound also limits the
  // memory that downloadTarball reserves.
  if (n > kArchiveHardCap) {
    return base::Fail(
        fmt::format("max_bytes {} exceeds the hard cap of {} bytes", n, kArchiveHardCap));
  }
  return n;
}

// Text that cannot be parsed gives "", which the caller has to treat as no host at all.
std::string hostOf(std::string_view base) {
  auto u = gh::ParseURL(base);
  return u ? u->host : std::string();
}

// Works in two steps: the API client obtains the archive link without following it, and a separate
// client fetches that link after it has been checked. Arguments are validated first, so a bad one
// costs no request.
base::Result<CallToolResult> downloadTarball(const GitHubProvider& p, const base::Context& ctx,
                                             const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(std::string sha, requireSHA(a, "sha"));
  ASSIGN_OR_REFUSE(const int64_t limit, archiveLimit(a));
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  const lib::net::Client* archive = p.archiveClient();
  if (archive == nullptr)
    return ErrorResult("GitHub client not initialised: start the provider first");

  // Redirects are handed back, not followed, so that the target can be examined first. The sha
  // enters the path without seg and relies on requireSHA for its form.
  auto link =
      c->Do(ctx, {.path = fmt::format("repos/{}/{}/tarball/{}", seg(r.owner), seg(r.repo), sha),
                  .redirects = gh::Redirects::kReturn});
  if (!link) return errResult("get tarball link: {}", link.error().Message());
  auto location = lib::net::FindHeader(link->headers, "Location");
  // Only a 302 with a non-empty Location counts as a link; any other answer, even a success, is
  // reported by its status.
  if (link->status != 302 || !location || location->empty()) {
    return errResult("get tarball link: unexpected status {}", gh::StatusText(link->status));
  }
  auto u = gh::ParseURL(*location);
  if (!u) return errResult("get tarball link: {}", u.error().Message());

  if (u->scheme != "https") {
    return errResult("refusing to download archive from non-https URL scheme {}", Quote(u->scheme));
  }
  // The parsed user part and the raw text are both tested, as the first misses an empty user
  // before the "@".
  if (!u->user.empty() || authorityHasAt(*location)) {
    return ErrorResult("refusing to download archive from a URL with embedded credentials");
  }
  const std::string api_host = hostOf(p.apiBase());
  // Without the API host there is nothing to compare the link with, so the download stops here.
  if (api_host.empty()) {
    return ErrorResult("cannot determine the GitHub API host to validate the archive URL against");
  }
  if (!archiveHostAllowed(api_host, u->host, hostOf(p.publicAPIBase()), p.publicArchiveHost())) {
    return errResult("refusing to download archive from unexpected host {}", Quote(u->host));
  }

  // Nothing but the request line and Host: no credential of the provider.
  std::optional<int> status;
  bool too_long = false, over = false;
  std::string bytes;
  lib::crypto::Hasher digest(lib::crypto::HashAlgorithm::kSha256);
  // One byte more than the limit is kept, enough to tell a full archive from one that is too
  // large. The limit is at most 64 MiB, so the addition cannot overflow.
  const size_t keep = static_cast<size_t>(limit) + 1;
  auto res = archive->Stream(
      ctx, {.method = "GET", .url = *location},
      [&](const lib::net::Response& head) {
        // Recorded first so that a later failure can be told apart: with a status it happened
        // while reading the body, without one before any answer came.
        status = head.status;
        if (head.status != 200) return false;
        if (auto cl = head.GetHeader("Content-Length")) {
          int64_t n = 0;
          auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
          // The header is only a hint. A malformed or non-positive length is ignored, and the
          // count in the body callback still holds the limit.
          if (ec == std::errc() && end == cl->data() + cl->size() && n > 0) {
            if (n > limit) {
              too_long = true;
              return false;
            }
            // Reached only when n is within the limit, so the announced length cannot force a
            // larger allocation.
            bytes.reserve(static_cast<size_t>(n));
          }
        }
        return true;
      },
      [&](std::string_view chunk) {
        // With a limit of 10, keep is 11: if 8 bytes are held and 5 arrive, 3 are taken, the size
        // becomes 11 and the download stops. The size never exceeds keep, so the subtraction
        // cannot wrap.
        const size_t take = std::min(chunk.size(), keep - bytes.size());
        bytes.append(chunk.substr(0, take));
        // Hashes exactly the bytes that were stored, so digest and blob describe the same data.
        digest.Update(chunk.substr(0, take));
        if (bytes.size() > static_cast<size_t>(limit)) {
          over = true;
          return false;
        }
        return true;
      });
  if (!res) {
    // The URL is stripped from the error before the agent sees it, since an archive link can carry
    // a temporary access token.
    const base::Error cause = stripURLError(res.error());
    if (status) return errResult("read tarball: {}", cause.Message());
    return errResult("download tarball: {}", cause.Message());
  }
  if (!status || *status != 200) {
    return errResult("download tarball: unexpected status {}", gh::StatusText(res->status));
  }
  // Comes after the status check, so a refused download is not reported as one that is too large.
  if (too_long || over) return errResult("tarball exceeds max_bytes ({})", limit);

  // Size and digest are taken now because the raw bytes are released below.
  const size_t size = bytes.size();
  const std::string sha256 = base::HexEncode(digest.Finish());
  std::string blob = base::Base64Encode(bytes, base::kBase64Std);
  // Swapping with an empty string gives the memory back, which clear() need not do. At the cap
  // this frees 64 MiB while the base64 text holds about 85 MiB.
  std::string().swap(bytes);
  auto meta = lib::json::Write(OrderedValue{{"sha", sha}, {"sha256", sha256}, {"size_bytes", size}},
                               {.escape_html = true});
  if (!meta) return errResult("json marshal: {}", meta.error().Message());
  CallToolResult out;
  mcp::Content resource;
  resource.type = "resource";
  resource.raw = Json{{"type", "resource"},
                      {"resource",
                       {{"uri", fmt::format("github://{}/{}/tarball/{}", r.owner, r.repo, sha)},
                        {"mimeType", "application/gzip"},
                        {"blob", std::move(blob)}}}};
  // The archive comes first and its description second, the order the tool's description promises.
  out.content.push_back(std::move(resource));
  out.content.push_back(mcp::TextContent(std::move(*meta)));
  return out;
}

// ---- github_create_commit_on_branch ---------------------------------------

// The accepted items of "additions" or "deletions", checked in order.
base::Result<OrderedValue> fileChanges(const Json& a, std::string_view key, bool with_contents) {
  // An absent or null list gives an empty array, which the caller treats as no change. The first
  // bad item ends the check with its position, as in additions[2].path.
  OrderedValue out = OrderedValue::array();
  const Json* list = member(a, key);
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return base::Fail(fmt::format("{} must be an array", key));
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    const std::string path = stringArg(item, "path");
    if (path.empty()) return base::Fail(fmt::format("{}[{}].path is required", key, i));
    if (!with_contents) {
      out.push_back({{"path", path}});
      continue;
    }
    const std::string contents = stringArg(item, "contents");
    // Decoded only to find errors before anything is sent; the text given by the agent is what
    // goes into the request.
    auto decoded = base::Base64Decode(contents, base::kBase64Std);
    if (!decoded) {
      return base::Fail(
          fmt::format("{}[{}].contents must be base64: {}", key, i, decoded.error().Message()));
    }
    out.push_back({{"path", path}, {"contents", contents}});
  }
  return out;
}

// The commit is made in one GraphQL call. All arguments are checked beforehand, so a bad item in a
// long list leaves the branch untouched.
base::Result<CallToolResult> createCommitOnBranch(const GitHubProvider& p, const base::Context& ctx,
                                                  const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  const std::string branch = stringArg(a, "branch");
  if (branch.empty()) return ErrorResult("branch is required");
  ASSIGN_OR_REFUSE(std::string head, requireSHA(a, "expected_head_oid"));
  const std::string headline = stringArg(a, "headline");
  if (headline.empty()) return ErrorResult("headline is required");
  ASSIGN_OR_REFUSE(OrderedValue additions, fileChanges(a, "additions", true));
  ASSIGN_OR_REFUSE(OrderedValue deletions, fileChanges(a, "deletions", false));
  // Each list may be empty, but not both, as the commit would then change nothing.
  if (additions.empty() && deletions.empty()) {
    return ErrorResult("at least one addition or deletion is required");
  }
  OrderedValue changes = OrderedValue::object();
  // A list without items is left out of the input entirely.
  if (!additions.empty()) changes["additions"] = std::move(additions);
  if (!deletions.empty()) changes["deletions"] = std::move(deletions);
  OrderedValue variables = {
      {"input",
       {{"branch", {{"repositoryNameWithOwner", r.owner + "/" + r.repo}, {"branchName", branch}}},
        {"expectedHeadOid", head},
        {"message", {{"headline", headline}, {"body", stringArg(a, "body")}}},
        {"fileChanges", std::move(changes)}}}};
  auto data = graphql(p, ctx, kCommitMutation, variables);
  if (!data) return errResult("create commit on branch: {}", data.error().Message());
  const OrderedValue* oid = at(*data, {"createCommitOnBranch", "commit", "oid"});
  // A missing, null or empty oid is an error, so a result always names the commit.
  if (oid == nullptr || !oid->is_string() || oid->get<std::string>().empty()) {
    return ErrorResult("create commit on branch: response has no commit oid");
  }
  return jsonResult(json::Value{{"oid", oid->get<std::string>()}});
}

// ---- github_revert_pull ---------------------------------------------------

base::Result<CallToolResult> revertPull(const GitHubProvider& p, const base::Context& ctx,
                                        const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  ASSIGN_OR_REFUSE(const int64_t number, requirePositive(a, "number"));
  std::string title = stringArg(a, "title");
  // Title and body fall back separately: number 7 without a title gives "Revert #7", even if a
  // body was supplied.
  if (title.empty()) title = fmt::format("Revert #{}", number);
  std::string body = stringArg(a, "body");
  if (body.empty()) body = fmt::format("Revert #{}", number);
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  auto pull = c->DoJSON(
      ctx, {.path = fmt::format("repos/{}/{}/pulls/{}", seg(r.owner), seg(r.repo), number)});
  if (!pull) return errResult("get pull #{}: {}", number, pull.error().Message());
  const std::string node_id = textOf(*pull, "node_id");
  // Stops before the mutation, which cannot name its target without the id.
  if (node_id.empty()) return errResult("pull #{} has no node_id", number);
  auto data = graphql(p, ctx, kRevertMutation,
                      OrderedValue{{"id", node_id}, {"title", title}, {"body", body}});
  if (!data) return errResult("revert pull: {}", data.error().Message());
  // The address returned belongs to the new pull request, not to the one being reverted.
  const OrderedValue* url = at(*data, {"revertPullRequest", "revertPullRequest", "url"});
  if (url == nullptr || !url->is_string() || url->get<std::string>().empty()) {
    return ErrorResult("revert pull: response has no pull request url");
  }
  return jsonResult(json::Value{{"url", url->get<std::string>()}});
}

// ---- github_update_ref ----------------------------------------------------

// A git reference record: ref, url, object (type, sha, url), node_id.
OrderedValue referenceOf(const OrderedValue& v) {
  // Copies a fixed selection in a fixed order, so members GitHub may add do not reach the agent.
  // An absent member stays absent and is not filled with a blank.
  OrderedValue out = OrderedValue::object();
  if (!v.is_object()) return out;
  for (const char* k : {"ref", "url"}) {
    if (auto it = v.find(k); it != v.end()) out[k] = *it;
  }
  if (auto o = v.find("object"); o != v.end() && o->is_object()) {
    OrderedValue obj = OrderedValue::object();
    for (const char* k : {"type", "sha", "url"}) {
      if (auto it = o->find(k); it != o->end()) obj[k] = *it;
    }
    out["object"] = std::move(obj);
  }
  if (auto n = textOf(v, "node_id"); !n.empty()) out["node_id"] = n;
  return out;
}

// Moves an existing branch with a single PATCH. The dot check has to precede it, because a wrong
// address here would change something and not merely fail.
base::Result<CallToolResult> updateRef(const GitHubProvider& p, const base::Context& ctx,
                                       const Json& a) {
  ASSIGN_OR_REFUSE(OwnerRepo r, parseOwnerRepo(a));
  const std::string branch = stringArg(a, "branch");
  if (branch.empty()) return ErrorResult("branch is required");
  ASSIGN_OR_REFUSE(std::string sha, requireSHA(a, "sha"));
  // The server resolves ".", ".." and empty parts away: another branch
  // would move.
  if (auto refusal = refuseDotSegments("branch", branch)) return std::move(*refusal);
  // An absent flag reads as false, and GitHub then accepts only a fast-forward.
  const bool force = boolArg(a, "force");
  ASSIGN_OR_REFUSE(const gh::Client* c, clientOf(p));
  auto ref = c->DoJSON(ctx, {.method = "PATCH",
                             .path = fmt::format("repos/{}/{}/git/refs/heads/{}", seg(r.owner),
                                                 seg(r.repo), escapeSegments(branch)),
                             .body = OrderedValue{{"sha", sha}, {"force", force}}});
  if (!ref) {
    return errResult("update ref {} in {}/{}: {}", Quote(branch), r.owner, r.repo,
                     ref.error().Message());
  }
  return jsonResult(referenceOf(*ref));
}

// Schema of one list item. With contents the second property is also required, matching what
// fileChanges expects of additions; deletions need the path alone.
Json fileItems(bool with_contents) {
  Json props = {{"path", Prop("string", "File path")}};
  Json required = Json::array({"path"});
  if (with_contents) {
    props["contents"] = Prop("string", "Base64-encoded file contents");
    required.push_back("contents");
  }
  return Json{
      {"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

// Prop describes only the array itself, so the schema of its elements is added here.
Json arrayProp(std::string_view description, Json items) {
  Json p = Prop("array", description);
  p["items"] = std::move(items);
  return p;
}

}  // namespace

// Decides whether an archive link may be followed, ignoring case. For the public service just its
// archive host passes. For any other server the link must name the API host itself or its codeload
// host.
bool archiveHostAllowed(std::string_view api_host, std::string_view link_host,
                        std::string_view public_api_host, std::string_view public_archive_host) {
  const std::string api = lower(api_host), link = lower(link_host);
  if (api == lower(public_api_host)) return link == lower(public_archive_host);
  if (link == api) return true;
  std::string_view rest = api;
  // With API host api.corp.example the accepted hosts are api.corp.example and
  // codeload.corp.example; with git.corp.example they are git.corp.example and
  // codeload.git.corp.example.
  if (rest.size() > 3 && rest.starts_with("api.")) rest.remove_prefix(4);
  // The whole name is compared, so a longer host that merely begins or ends with the expected one
  // does not pass.
  return link == "codeload." + std::string(rest);
}

// Returns the content of "data" without the envelope. Transport, decoding and GraphQL failures all
// come back as errors, to which the callers add their own label.
base::Result<OrderedValue> graphql(const GitHubProvider& p, const base::Context& ctx,
                                   std::string_view query, const OrderedValue& variables) {
  ASSIGN_OR_RETURN(const gh::Client* c, clientOf(p));
  ASSIGN_OR_RETURN(gh::Response res,
                   c->Do(ctx, {.method = "POST",
                               .path = p.graphQLURL(),
                               .body = OrderedValue{{"query", query}, {"variables", variables}}}));
  ASSIGN_OR_RETURN(OrderedValue envelope, lib::json::ParseOrdered(res.body),
                   "decode GraphQL answer");
  if (!envelope.is_object()) return base::Fail("decode GraphQL answer: not an object");
  // GraphQL can report errors under HTTP status 200 and beside partial data, so this test must
  // precede the reading of data. Only the first message is passed on.
  if (auto errs = envelope.find("errors");
      errs != envelope.end() && errs->is_array() && !errs->empty()) {
    return base::Fail(textOf(errs->front(), "message"));
  }
  auto data = envelope.find("data");
  // A missing "data" becomes an empty object; the lookups through at() then find nothing and the
  // callers report what is absent.
  if (data == envelope.end()) return OrderedValue::object();
  return *data;
}

// Tools that change a repository are marked Destructive and those that only read are marked
// ReadOnly. Reading tools use a fixed preview sentence, while the changing ones spell out their
// target.
void registerGitDataTools(GitHubProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "github_get_file_contents",
           .Description =
               "Get a file or directory listing from a repository. A file returns {type:\"file\", "
               "path, sha, size, encoding, content}: encoding is utf-8 when the content is valid "
               "UTF-8, otherwise base64. A file over 1 MB, a symlink or a submodule returns "
               "{found:true, type, path, sha, inline:false} with no content (plus target for a "
               "symlink, submodule_git_url for a submodule). A directory returns {type:\"dir\", "
               "entries}. A missing path returns {\"found\": false}.",
           .InputSchema = ownerRepoSchema(
               {{"path", Prop("string", "Path of the file or directory")},
                {"ref", Prop("string", "Branch, tag or commit SHA (default: the default branch)")}},
               {"path"}),
           .ReadOnly = true,
           .Execute = handlerOf(p, getFileContents),
           .Preview = repoPreview("Will get file contents in {}/{}")},
          {.Name = "github_download_tarball",
           .Description =
               "Download a repository source archive at an exact commit. The result has two "
               "content items: an embedded resource whose blob is the base64-encoded tar.gz, and a "
               "JSON text item {sha256, size_bytes, sha}. sha must be a full 40-character commit "
               "SHA (branch names are refused). The archive is capped at 32 MiB by default; "
               "max_bytes may raise it up to a hard cap of 64 MiB, and larger values are rejected.",
           .InputSchema = ownerRepoSchema(
               {{"sha", Prop("string", "Full 40-character commit SHA")},
                {"max_bytes",
                 Prop("integer",
                      "Maximum archive size in bytes (default 33554432, hard cap 67108864)")}},
               {"sha"}),
           .ReadOnly = true,
           .Execute = handlerOf(p, downloadTarball),
           .Preview = repoPreview("Will download a source tarball from {}/{}")},
          {.Name = "github_create_commit_on_branch",
           .Description =
               "Create a commit on a branch through the GraphQL createCommitOnBranch mutation "
               "(GitHub signs the commit). Fails if the branch head is not expected_head_oid. "
               "Additions carry BASE64-encoded file contents. At least one addition or deletion "
               "is required.",
           .InputSchema = ownerRepoSchema(
               {{"branch", Prop("string", "Branch name")},
                {"expected_head_oid",
                 Prop("string", "40-character SHA the branch head must currently be")},
                {"headline", Prop("string", "Commit message headline")},
                {"body", Prop("string", "Commit message body")},
                {"additions", arrayProp("Files to add or replace", fileItems(true))},
                {"deletions", arrayProp("Files to delete", fileItems(false))}},
               {"branch", "expected_head_oid", "headline"}),
           .Destructive = true,
           .Execute = handlerOf(p, createCommitOnBranch),
           .Preview =
               [](const Json& a) {
                 // The preview shows arguments unchecked, so an invalid head id appears as given
                 // and is refused only by the handler.
                 OwnerRepo r = previewRepo(a);
                 return fmt::format("Will commit {} to branch {} in {}/{} (expected head {})",
                                    Quote(stringArg(a, "headline")), stringArg(a, "branch"),
                                    r.owner, r.repo, stringArg(a, "expected_head_oid"));
               }},
          {.Name = "github_revert_pull",
           .Description = "Open a pull request that reverts a merged pull request (GraphQL "
                          "revertPullRequest).",
           .InputSchema = ownerRepoSchema(
               {{"number", Prop("integer", "Number of the merged pull request to revert")},
                {"title", Prop("string", "Title of the revert PR (default: Revert #N)")},
                {"body", Prop("string", "Body of the revert PR (default: Revert #N)")}},
               {"number"}),
           .Destructive = true,
           .Execute = handlerOf(p, revertPull),
           .Preview =
               [](const Json& a) {
                 OwnerRepo r = previewRepo(a);
                 // A missing number reads as 0 here, while the handler insists on a positive one.
                 return fmt::format("Will open a revert of pull request #{} in {}/{}",
                                    intArg(a, "number"), r.owner, r.repo);
               }},
          {.Name = "github_update_ref",
           .Description =
               "Move a branch to a commit SHA. Without force the update must be a fast-forward.",
           .InputSchema = ownerRepoSchema(
               {{"branch", Prop("string", "Branch name")},
                {"sha", Prop("string", "40-character SHA to point the branch at")},
                {"force", Prop("boolean", "Allow a non-fast-forward update (default false)")}},
               {"branch", "sha"}),
           .Destructive = true,
           .Execute = handlerOf(p, updateRef),
           .Preview =
               [](const Json& a) {
                 OwnerRepo r = previewRepo(a);
                 // The force flag is always shown, because it decides whether commits on the
                 // branch can be left behind.
                 return fmt::format("Will move branch {} to {} in {}/{} (force={})",
                                    stringArg(a, "branch"), stringArg(a, "sha"), r.owner, r.repo,
                                    boolArg(a, "force"));
               }},
      });
}

}  // namespace kestrova::embedded::github

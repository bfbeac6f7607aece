/*
 * Sends the router's search, list and describe requests over HTTP, turns the JSON replies into
 * typed records, and reads the organisation slug out of an access token. A request method builds
 * its path or body and passes it to Send, which fetches a token, caps the reply size and turns
 * HTTP errors into error texts. DecodeReply then checks the reply text against a Shape before a
 * Read function copies members out, so the readers need no type checks of their own. The shapes
 * are built once and shared by all clients.
 */
#include "internal/toolrouter/client.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "lib/base/base64.h"
#include "lib/base/percent.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"
#include "lib/net/http_client.h"
#include "re2/re2.h"

namespace kestrova::toolrouter {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Status;
using lib::base::Wrap;
using lib::json::OrderedValue;
using lib::json::Value;

namespace {

// Error replies are copied into error texts; keep them short.
constexpr size_t kMaxErrorBody = 64 * 1024;
// 32 MiB, or 33,554,432 bytes. A successful reply that reaches this size is refused, so the
// largest one accepted is one byte smaller.
constexpr size_t kMaxReplyBody = 32 << 20;

using lib::json::Shape;

// The router's replies, read leniently into the client's records: undeclared members skipped, null
// as absent, a member of the wrong type an error naming its path.
Shape ReplyShape(Shape result) {
  // Wraps the shape of one call's result in the envelope common to all three calls. The record
  // names given here and below appear in decode errors, as in "Response.success of type bool", so
  // renaming one changes the error text.
  return Shape::Record(
      "toolrouter.Response",
      {{"success", Shape::Bool()}, {"version", Shape::String()}, {"result", std::move(result)}});
}

// Built on first use and deliberately kept for the life of the process, so no destructor runs at
// exit while another thread may still be decoding. The member names must match the keys in
// ReadSearch: a key read there but not declared here would be skipped and look absent.
const Shape& SearchShape() {
  static const Shape* shape = new Shape(ReplyShape(Shape::Record(
      "toolrouter.SearchData",
      {{"candidates", Shape::ArrayOf(Shape::Record("toolrouter.Candidate",
                                                   {{"type", Shape::String()},
                                                    {"rank", Shape::Integer("int")},
                                                    {"server_id", Shape::String()},
                                                    {"server_name", Shape::String()},
                                                    {"tool_name", Shape::String()},
                                                    {"short_description", Shape::String()},
                                                    {"server_connected", Shape::Bool()},
                                                    {"annotations", Shape::Object()}}))},
       {"total", Shape::Integer("int")},
       {"limit", Shape::Integer("int")},
       {"offset", Shape::Integer("int")}})));
  return *shape;
}

// Pairs with ReadList; a new member has to be added in both places. Members that ReadList takes
// through Opt are declared like the rest, because a shape fixes only the type and does not require
// presence.
const Shape& ListShape() {
  static const Shape* shape = new Shape(ReplyShape(
      Shape::Record("toolrouter.ListData",
                    {{"name", Shape::String()},
                     {"slug", Shape::String()},
                     {"toolset_version", Shape::String()},
                     {"tools", Shape::ArrayOf(Shape::Record("toolrouter.ToolListItem",
                                                            {{"tool_name", Shape::String()},
                                                             {"readable_name", Shape::String()},
                                                             {"short_description", Shape::String()},
                                                             {"crud_operation", Shape::String()},
                                                             {"status", Shape::String()},
                                                             {"risk_level", Shape::Integer("int")},
                                                             {"audit", Shape::Bool()},
                                                             {"paywalled", Shape::Bool()}}))}})));
  return *shape;
}

// Pairs with ReadDescribe. The two schema members are spelled in camel case on the wire, unlike
// their neighbours. They must be JSON objects: a string holding "{}" fails the decode.
const Shape& DescribeShape() {
  static const Shape* shape = new Shape(ReplyShape(Shape::Record(
      "toolrouter.DescribeData",
      {{"results", Shape::ArrayOf(Shape::Record("toolrouter.ToolDetail",
                                                {{"server_id", Shape::String()},
                                                 {"server_name", Shape::String()},
                                                 {"tool_name", Shape::String()},
                                                 {"description", Shape::String()},
                                                 {"inputSchema", Shape::Object()},
                                                 {"outputSchema", Shape::Object()},
                                                 {"write_operation", Shape::String()},
                                                 {"preview_template", Shape::String()}}))}})));
  return *shape;
}

// Readers of a value already checked against its shape: every member
// present is of its declared type.
std::string Str(const Value& o, const char* key) { return o.value(key, std::string()); }
int64_t Int(const Value& o, const char* key) { return o.value(key, int64_t{0}); }

// Keeps an absent member apart from a zero one: "audit":false gives an optional holding false,
// while a missing "audit" gives nullopt. Str and Int merge the two cases into an empty string or
// 0.
template <typename T>
std::optional<T> Opt(const Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return it->get<T>();
}

// Writes the member back out as text instead of copying the router's bytes, so spacing and key
// order may differ from the reply: {"z":1,"a":2} becomes {"a":2,"z":1}. An absent member gives
// nullopt, which stays distinct from an empty object's "{}".
Result<RawJSON> Raw(const Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return RawJSON();
  ASSIGN_OR_RETURN(std::string text, lib::json::Marshal(*it));
  return RawJSON(std::move(text));
}

// Returns a reference into o, or to a shared empty object if the member is absent, so o must
// outlive the result. With the empty object a reader finds nothing and leaves its defaults in
// place.
const Value& Members(const Value& o, const char* key) {
  static const Value* none = new Value(Value::object());
  auto it = o.find(key);
  return it == o.end() ? *none : *it;
}

// As Members, but the fallback is an empty array, so a loop over an absent list runs zero times.
const Value& Elements(const Value& o, const char* key) {
  static const Value* none = new Value(Value::array());
  auto it = o.find(key);
  return it == o.end() ? *none : *it;
}

// The shape and read_result must describe the same record, since the reader calls get without
// checking types. T is named by the caller because it cannot be deduced from the arguments.
template <typename T, typename F>
Result<Reply<T>> DecodeReply(const std::string& body, const Shape& shape, F&& read_result) {
  ASSIGN_OR_RETURN(Value doc, lib::json::DecodeStrict(body, shape, lib::json::Lenient()));
  Reply<T> out;
  out.Success = doc.value("success", false);
  out.Version = Opt<std::string>(doc, "version");
  // An absent "result" is not an error: the reader gets an empty object and the reply keeps T's
  // defaults. Callers see such a reply as a success with Success as sent, so they have to look at
  // that flag themselves.
  RETURN_IF_ERROR(read_result(Members(doc, "result"), &out.Result));
  return out;
}

// Appends to Candidates, so d is expected to be freshly made, as it is in DecodeReply. Candidates
// keep the order of the reply.
Status ReadSearch(const Value& v, SearchData* d) {
  for (const Value& c : Elements(v, "candidates")) {
    ASSIGN_OR_RETURN(RawJSON annotations, Raw(c, "annotations"));
    d->Candidates.push_back({.Type = Str(c, "type"),
                             .Rank = Int(c, "rank"),
                             .ServerID = Str(c, "server_id"),
                             .ServerName = Str(c, "server_name"),
                             .ToolName = Str(c, "tool_name"),
                             .ShortDescription = Str(c, "short_description"),
                             .ServerConnected = c.value("server_connected", false),
                             .Annotations = std::move(annotations)});
  }
  d->Total = Int(v, "total");
  d->Limit = Int(v, "limit");
  d->Offset = Int(v, "offset");
  return lib::base::Ok();
}

Status ReadList(const Value& v, ListData* d) {
  d->Name = Str(v, "name");
  d->Slug = Opt<std::string>(v, "slug");
  d->ToolsetVersion = Opt<std::string>(v, "toolset_version");
  for (const Value& t : Elements(v, "tools")) {
    d->Tools.push_back({.ToolName = Str(t, "tool_name"),
                        .ReadableName = Str(t, "readable_name"),
                        .ShortDescription = Str(t, "short_description"),
                        .CrudOperation = Opt<std::string>(t, "crud_operation"),
                        .Status = Opt<std::string>(t, "status"),
                        .RiskLevel = Opt<int64_t>(t, "risk_level"),
                        .Audit = Opt<bool>(t, "audit"),
                        .Paywalled = Opt<bool>(t, "paywalled")});
  }
  return lib::base::Ok();
}

Status ReadDescribe(const Value& v, DescribeData* d) {
  for (const Value& r : Elements(v, "results")) {
    // Both schemas are turned into text before the record is built, so a failure returns without
    // appending a half-filled entry.
    ASSIGN_OR_RETURN(RawJSON input, Raw(r, "inputSchema"));
    ASSIGN_OR_RETURN(RawJSON output, Raw(r, "outputSchema"));
    d->Results.push_back({.ServerID = Str(r, "server_id"),
                          .ServerName = Str(r, "server_name"),
                          .ToolName = Str(r, "tool_name"),
                          .Description = Str(r, "description"),
                          .InputSchema = std::move(input),
                          .OutputSchema = std::move(output),
                          .WriteOperation = Opt<std::string>(r, "write_operation"),
                          .PreviewTemplate = Opt<std::string>(r, "preview_template")});
  }
  return lib::base::Ok();
}

}  // namespace

// Every request path starts with a slash, so trailing ones are dropped here: "/narvex/api//"
// becomes "/narvex/api". An empty token function is allowed and makes requests go out without an
// Authorization header.
Client::Client(std::string base_url, TokenFunc token)
    : base_url_(std::move(base_url)), token_(std::move(token)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  http_ = std::make_unique<lib::net::Client>(
      lib::net::ClientOptions{.timeout = std::chrono::seconds(30)});
}

// Defined here and not in the header, where lib::net::Client is only forward declared: unique_ptr
// needs the complete type to delete it.
Client::~Client() = default;
// Declaring this move removes copying, and there is no move assignment either. A moved-from Client
// has a null http_, which the request methods dereference, so it may only be destroyed.
Client::Client(Client&&) noexcept = default;

namespace {

// Returns the reply body for a status below 400 and an error for anything else. The token function
// is called once for each request, so a caller can supply a renewed token without rebuilding the
// client.
Result<std::string> Send(const lib::net::Client& http, const TokenFunc& token, const Context& ctx,
                         const std::string& base, std::string_view method, const std::string& path,
                         const std::optional<std::string>& body) {
  lib::net::Request req;
  req.method = std::string(method);
  req.url = base + path;
  // A GET passes no body and so gets no Content-Type header.
  if (body) {
    req.body = *body;
    req.headers.push_back({"Content-Type", "application/json"});
  }
  req.headers.push_back({"Accept", "application/json"});
  if (token) {
    auto t = token();
    // A failing token function ends the call before anything is sent. An empty token is no
    // failure: the request goes out without the header.
    if (!t) return Fail(Wrap(t.error(), "get auth token"));
    if (!t->empty()) req.headers.push_back({"Authorization", "Bearer " + *t});
  }
  std::string data;
  int status = 0;
  auto head = http.Stream(
      ctx, req,
      [&](const lib::net::Response& h) {
        status = h.status;
        return true;
      },
      [&](std::string_view chunk) {
        // The cap depends on the status, which the head callback above has stored by the time body
        // data arrives.
        size_t cap = status >= 400 ? kMaxErrorBody : kMaxReplyBody;
        // Takes only what still fits: with 65,000 bytes held under the 65,536 cap, a chunk of
        // 1,000 adds 536. The inner min keeps the unsigned subtraction from wrapping.
        data.append(chunk.substr(0, std::min(chunk.size(), cap - std::min(cap, data.size()))));
        return data.size() < cap;
      });
  if (!head) return Fail(Wrap(head.error(), "request"));
  // Checked before the size test below, so an error body cut at its cap is still reported with its
  // status and text.
  if (status >= 400) {
    std::string text(lib::base::TrimSpace(data));
    return Fail(fmt::format("tool-router {} {}: HTTP {}: {}", method, path, status, text));
  }
  // At the cap a complete reply cannot be told from a cut one, so both are refused here instead of
  // failing later as broken JSON.
  if (data.size() >= kMaxReplyBody) return Fail("decode response: reply too large");
  return data;
}

}  // namespace

Result<SearchResponse> Client::Search(const Context& ctx, const SearchRequest& req) const {
  OrderedValue body = OrderedValue::object();
  body["query"] = req.Query;
  // Zero and false mean "not set" and are left out, which leaves the choice to the router. A
  // caller therefore cannot send an explicit limit of 0.
  if (req.Limit != 0) body["limit"] = req.Limit;
  if (req.Offset != 0) body["offset"] = req.Offset;
  if (req.MinScore != 0) body["min_score"] = req.MinScore;
  if (req.Refresh) body["refresh"] = true;
  auto text = lib::json::Marshal(body);
  if (!text) return Fail(Wrap(text.error(), "marshal request"));
  // Errors from Send go back as they are; only decoding errors get the "decode response" prefix.
  ASSIGN_OR_RETURN(std::string reply,
                   Send(*http_, token_, ctx, base_url_, "POST", "/tools/search", *text));
  auto out = DecodeReply<SearchData>(reply, SearchShape(), ReadSearch);
  if (!out) return Fail(Wrap(out.error(), "decode response"));
  return out;
}

Result<ListResponse> Client::List(const Context& ctx, const std::string& instance_id) const {
  if (instance_id.empty()) return Fail("instanceID is required");
  // Form encoding keeps the id inside its one query parameter: "my server" is sent as "my+server",
  // and an "&" cannot start another parameter.
  std::string path = "/tools/list?" + lib::base::FormEncode({{"instance_id", instance_id}});
  ASSIGN_OR_RETURN(std::string reply,
                   Send(*http_, token_, ctx, base_url_, "GET", path, std::nullopt));
  auto out = DecodeReply<ListData>(reply, ListShape(), ReadList);
  if (!out) return Fail(Wrap(out.error(), "decode response"));
  return out;
}

Result<DescribeResponse> Client::Describe(const Context& ctx, const DescribeRequest& req) const {
  if (req.Tools.empty()) return Fail("at least one tool identifier is required");
  OrderedValue tools = OrderedValue::array();
  // All identifiers are checked before anything is sent, so one bad entry fails the whole call.
  // The error names its zero-based position, as in "tools[1]".
  for (size_t i = 0; i < req.Tools.size(); ++i) {
    const ToolIdentifier& t = req.Tools[i];
    if (t.ServerID.empty() || t.ToolName.empty()) {
      return Fail(fmt::format("tools[{}]: server_id and tool_name are required", i));
    }
    OrderedValue id = OrderedValue::object();
    id["server_id"] = t.ServerID;
    id["tool_name"] = t.ToolName;
    tools.push_back(std::move(id));
  }
  OrderedValue body = OrderedValue::object();
  body["tools"] = std::move(tools);
  if (req.Refresh) body["refresh"] = true;
  auto text = lib::json::Marshal(body);
  if (!text) return Fail(Wrap(text.error(), "marshal request"));
  ASSIGN_OR_RETURN(std::string reply,
                   Send(*http_, token_, ctx, base_url_, "POST", "/tools/describe", *text));
  auto out = DecodeReply<DescribeData>(reply, DescribeShape(), ReadDescribe);
  if (!out) return Fail(Wrap(out.error(), "decode response"));
  return out;
}

// Takes the text between the first and second dots, decodes it as base64url JSON and returns one
// claim. At least one dot is required; without a second, everything after the first is the
// payload.
Result<std::string> OrgSlugFromJWT(const std::string& token) {
  size_t first = token.find('.');
  if (first == std::string::npos) return Fail("malformed JWT");
  size_t second = token.find('.', first + 1);
  // JWT payloads come without base64 padding, so it is put back up to a multiple of four: 38
  // characters get two "=" and 47 get one.
  std::string payload =
      token.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  while (payload.size() % 4 != 0) payload += '=';
  auto raw = lib::base::Base64Decode(payload, lib::base::kBase64URL);
  if (!raw) return Fail(Wrap(raw.error(), "decode JWT payload"));
  // Only this claim is declared, so the token's other claims may have any type.
  static const Shape* claims_shape =
      new Shape(Shape::Record("toolrouter.jwtClaims", {{"organization_name", Shape::String()}}));
  auto claims = lib::json::DecodeStrict(*raw, *claims_shape, lib::json::Lenient());
  if (!claims) return Fail(Wrap(claims.error(), "parse JWT claims"));
  std::string org = Str(*claims, "organization_name");
  // Covers a missing, null or empty claim alike, since Str gives an empty string for each.
  if (org.empty()) return Fail("no organization_name claim in token");
  // The slug becomes the first label of a host that receives the bearer
  // token: anything but one DNS label could move the request elsewhere.
  static const RE2* label = new RE2("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$");
  // The pattern allows 1 to 63 characters, with hyphens only between the first and last. "a" and
  // "a-b" pass, while "-acme", "a.b" and "host:443" do not.
  if (!RE2::FullMatch(org, *label)) {
    return Fail("organization_name claim " + lib::base::Quote(org) + " is not a valid DNS label");
  }
  return org;
}

}  // namespace kestrova::toolrouter

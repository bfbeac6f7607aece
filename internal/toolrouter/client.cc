#include "internal/toolrouter/client.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "lib/base/base64.h"
#include "lib/base/percent.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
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
constexpr size_t kMaxReplyBody = 32 << 20;

std::string TypeName(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Lenient field readers: absent or null members keep their zero value,
// undeclared members are ignored, a member of the wrong type fails.
struct Reader {
  const Value& obj;
  std::string where;
  std::optional<Error> err;

  const Value* Get(const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Mismatch(const char* key, const Value& v, const char* want) {
    if (!err) {
      err = Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                              TypeName(v), where, key, want));
    }
  }
  void Str(const char* key, std::string* out) {
    if (const Value* v = Get(key)) {
      if (v->is_string()) *out = v->get<std::string>(); else Mismatch(key, *v, "string");
    }
  }
  void OptStr(const char* key, std::optional<std::string>* out) {
    if (const Value* v = Get(key)) {
      if (v->is_string()) *out = v->get<std::string>(); else Mismatch(key, *v, "string");
    }
  }
  void Int(const char* key, int64_t* out) {
    if (const Value* v = Get(key)) {
      if (v->is_number_integer()) *out = v->get<int64_t>(); else Mismatch(key, *v, "int");
    }
  }
  void OptInt(const char* key, std::optional<int64_t>* out) {
    if (const Value* v = Get(key)) {
      if (v->is_number_integer()) *out = v->get<int64_t>(); else Mismatch(key, *v, "int");
    }
  }
  void Bool(const char* key, bool* out) {
    if (const Value* v = Get(key)) {
      if (v->is_boolean()) *out = v->get<bool>(); else Mismatch(key, *v, "bool");
    }
  }
  void OptBool(const char* key, std::optional<bool>* out) {
    if (const Value* v = Get(key)) {
      if (v->is_boolean()) *out = v->get<bool>(); else Mismatch(key, *v, "bool");
    }
  }
  void Raw(const char* key, RawJSON* out) {
    if (const Value* v = Get(key)) {
      if (v->is_object()) {
        auto text = lib::json::Marshal(*v);
        if (text) *out = *text;
      } else {
        Mismatch(key, *v, "map[string]interface {}");
      }
    }
  }
  template <typename T, typename F>
  void Array(const char* key, std::vector<T>* out, F&& each) {
    if (const Value* v = Get(key)) {
      if (!v->is_array()) return Mismatch(key, *v, "array");
      for (const Value& item : *v) {
        T t;
        if (auto e = each(item, &t)) {
          if (!err) err = *e;
          return;
        }
        out->push_back(std::move(t));
      }
    }
  }
};

std::optional<Error> ReadCandidate(const Value& v, Candidate* c) {
  Reader r{v, "toolrouter.Candidate"};
  r.Str("type", &c->Type);
  r.Int("rank", &c->Rank);
  r.Str("server_id", &c->ServerID);
  r.Str("server_name", &c->ServerName);
  r.Str("tool_name", &c->ToolName);
  r.Str("short_description", &c->ShortDescription);
  r.Bool("server_connected", &c->ServerConnected);
  r.Raw("annotations", &c->Annotations);
  return r.err;
}

std::optional<Error> ReadListItem(const Value& v, ToolListItem* t) {
  Reader r{v, "toolrouter.ToolListItem"};
  r.Str("tool_name", &t->ToolName);
  r.Str("readable_name", &t->ReadableName);
  r.Str("short_description", &t->ShortDescription);
  r.OptStr("crud_operation", &t->CrudOperation);
  r.OptStr("status", &t->Status);
  r.OptInt("risk_level", &t->RiskLevel);
  r.OptBool("audit", &t->Audit);
  r.OptBool("paywalled", &t->Paywalled);
  return r.err;
}

std::optional<Error> ReadDetail(const Value& v, ToolDetail* d) {
  Reader r{v, "toolrouter.ToolDetail"};
  r.Str("server_id", &d->ServerID);
  r.Str("server_name", &d->ServerName);
  r.Str("tool_name", &d->ToolName);
  r.Str("description", &d->Description);
  r.Raw("inputSchema", &d->InputSchema);
  r.Raw("outputSchema", &d->OutputSchema);
  r.OptStr("write_operation", &d->WriteOperation);
  r.OptStr("preview_template", &d->PreviewTemplate);
  return r.err;
}

template <typename T, typename F>
Result<Reply<T>> DecodeReply(const std::string& body, F&& read_result) {
  ASSIGN_OR_RETURN(Value doc, lib::json::Parse(body));
  Reply<T> out;
  Reader r{doc, "toolrouter.Response"};
  r.Bool("success", &out.Success);
  r.OptStr("version", &out.Version);
  if (const Value* res = r.Get("result")) {
    if (auto e = read_result(*res, &out.Result)) return Fail(*e);
  }
  if (r.err) return Fail(*r.err);
  return out;
}

}  // namespace

Client::Client(std::string base_url, TokenFunc token)
    : base_url_(std::move(base_url)), token_(std::move(token)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  http_ = std::make_unique<lib::net::Client>(
      lib::net::ClientOptions{.timeout = std::chrono::seconds(30)});
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;

namespace {

Result<std::string> Send(const lib::net::Client& http, const TokenFunc& token, const Context& ctx,
                         const std::string& base, std::string_view method, const std::string& path,
                         const std::optional<std::string>& body) {
  lib::net::Request req;
  req.method = std::string(method);
  req.url = base + path;
  if (body) {
    req.body = *body;
    req.headers.push_back({"Content-Type", "application/json"});
  }
  req.headers.push_back({"Accept", "application/json"});
  if (token) {
    auto t = token();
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
        size_t cap = status >= 400 ? kMaxErrorBody : kMaxReplyBody;
        data.append(chunk.substr(0, std::min(chunk.size(), cap - std::min(cap, data.size()))));
        return data.size() < cap;
      });
  if (!head) return Fail(Wrap(head.error(), "request"));
  if (status >= 400) {
    std::string text(lib::base::TrimSpace(data));
    return Fail(fmt::format("tool-router {} {}: HTTP {}: {}", method, path, status, text));
  }
  if (data.size() >= kMaxReplyBody) return Fail("decode response: reply too large");
  return data;
}

}  // namespace

Result<SearchResponse> Client::Search(const Context& ctx, const SearchRequest& req) const {
  OrderedValue body = OrderedValue::object();
  body["query"] = req.Query;
  if (req.Limit != 0) body["limit"] = req.Limit;
  if (req.Offset != 0) body["offset"] = req.Offset;
  if (req.MinScore != 0) body["min_score"] = req.MinScore;
  if (req.Refresh) body["refresh"] = true;
  auto text = lib::json::Marshal(body);
  if (!text) return Fail(Wrap(text.error(), "marshal request"));
  ASSIGN_OR_RETURN(std::string reply,
                   Send(*http_, token_, ctx, base_url_, "POST", "/tools/search", *text));
  auto out = DecodeReply<SearchData>(reply, [](const Value& v, SearchData* d) {
    Reader r{v, "toolrouter.SearchData"};
    r.Array("candidates", &d->Candidates, ReadCandidate);
    r.Int("total", &d->Total);
    r.Int("limit", &d->Limit);
    r.Int("offset", &d->Offset);
    return r.err;
  });
  if (!out) return Fail(Wrap(out.error(), "decode response"));
  return out;
}

Result<ListResponse> Client::List(const Context& ctx, const std::string& instance_id) const {
  if (instance_id.empty()) return Fail("instanceID is required");
  std::string path = "/tools/list?" + lib::base::FormEncode({{"instance_id", instance_id}});
  ASSIGN_OR_RETURN(std::string reply,
                   Send(*http_, token_, ctx, base_url_, "GET", path, std::nullopt));
  auto out = DecodeReply<ListData>(reply, [](const Value& v, ListData* d) {
    Reader r{v, "toolrouter.ListData"};
    r.Str("name", &d->Name);
    r.OptStr("slug", &d->Slug);
    r.OptStr("toolset_version", &d->ToolsetVersion);
    r.Array("tools", &d->Tools, ReadListItem);
    return r.err;
  });
  if (!out) return Fail(Wrap(out.error(), "decode response"));
  return out;
}

Result<DescribeResponse> Client::Describe(const Context& ctx, const DescribeRequest& req) const {
  if (req.Tools.empty()) return Fail("at least one tool identifier is required");
  OrderedValue tools = OrderedValue::array();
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
  auto out = DecodeReply<DescribeData>(reply, [](const Value& v, DescribeData* d) {
    Reader r{v, "toolrouter.DescribeData"};
    r.Array("results", &d->Results, ReadDetail);
    return r.err;
  });
  if (!out) return Fail(Wrap(out.error(), "decode response"));
  return out;
}

Result<std::string> OrgSlugFromJWT(const std::string& token) {
  size_t first = token.find('.');
  if (first == std::string::npos) return Fail("malformed JWT");
  size_t second = token.find('.', first + 1);
  std::string payload = token.substr(first + 1, second == std::string::npos
                                                    ? std::string::npos
                                                    : second - first - 1);
  while (payload.size() % 4 != 0) payload += '=';
  auto raw = lib::base::Base64Decode(payload, lib::base::kBase64URL);
  if (!raw) return Fail(Wrap(raw.error(), "decode JWT payload"));
  auto claims = lib::json::Parse(*raw);
  if (!claims) return Fail(Wrap(claims.error(), "parse JWT claims"));
  if (!claims->is_object()) {
    return Fail(Wrap(Error("json: cannot unmarshal " + TypeName(*claims) +
                           " into Go value of type toolrouter.jwtClaims"),
                     "parse JWT claims"));
  }
  std::string org;
  auto it = claims->find("organization_name");
  if (it != claims->end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(Wrap(Error("json: cannot unmarshal " + TypeName(*it) +
                             " into Go struct field jwtClaims.organization_name of type string"),
                       "parse JWT claims"));
    }
    org = it->get<std::string>();
  }
  if (org.empty()) return Fail("no organization_name claim in token");
  // The slug becomes the first label of a host that receives the bearer
  // token: anything but one DNS label could move the request elsewhere.
  static const RE2* label = new RE2("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$");
  if (!RE2::FullMatch(org, *label)) {
    return Fail("organization_name claim " + lib::base::Quote(org) +
                " is not a valid DNS label");
  }
  return org;
}

}  // namespace kestrova::toolrouter

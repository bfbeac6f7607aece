// The Google Cloud client-provider frame.
#include "internal/embedded/gcloud_frame/frame.h"

#include <algorithm>
#include <cmath>

#include "internal/embedded/gcloud_frame/api.h"
#include "lib/gcp/protojson/protojson.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_frame {

namespace json = ::kestrova::lib::json;
namespace {

using base::Fail;
using base::Result;
namespace protojson = lib::gcp::protojson;

constexpr int32_t kMaxPageSize = 1000;

}  // namespace

lib::gcp::rest::ClientOptions Connection::RestOptions(std::string service) const {
  gcpauth::Credentials c = creds->ClientOptions();
  std::shared_ptr<gcpauth::Source> source = creds;
  return {
      .service = std::move(service),
      .universe_domain = c.universe_domain,
      .token = [source](const base::Context& ctx) -> Result<std::string> {
        ASSIGN_OR_RETURN(gcpauth::AccessToken tok, source->Token(ctx));
        return tok.access_token;
      },
      .quota_project =
          c.type == lib::gcp::auth::CredentialType::kAuthorizedUser ? c.project_id : "",
  };
}

mcp::CallToolResult JsonResult(const google::protobuf::Message& m) {
  auto text = protojson::WriteCanonical(m);
  if (!text) return mcp::ErrorResult("failed to marshal proto response: " + text.error().Message());
  return mcp::TextResult(std::move(*text));
}

mcp::CallToolResult JsonResult(Envelope envelope) {
  std::stable_sort(envelope.begin(), envelope.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::OrderedValue v = json::OrderedValue::object();
  for (auto& [k, val] : envelope) v[k] = std::move(val);
  auto text = lib::json::MarshalIndent(v);
  if (!text) return mcp::ErrorResult("failed to marshal response: " + text.error().Message());
  return mcp::TextResult(std::move(*text));
}

mcp::CallToolResult Failed(std::string_view action, const base::Error& e) {
  return mcp::ErrorResult("failed to " + std::string(action) + ": " + e.Message());
}

Result<json::OrderedValue> PlainItem(const google::protobuf::Message& m) {
  return protojson::PlainValue(m);
}

base::Status SetPage(google::protobuf::Message& request, int max_results,
                     const std::string& token) {
  RETURN_IF_ERROR(SetInt32(request, "page_size", max_results));
  if (!token.empty()) RETURN_IF_ERROR(SetString(request, "page_token", token));
  return {};
}

Result<Page> PageOf(const google::protobuf::Message& reply, std::string_view items,
                    const ShapeFn& shape) {
  Page page{.next_page_token = GetString(reply, "next_page_token")};
  for (const google::protobuf::Message* item : GetRepeated(reply, items)) {
    ASSIGN_OR_RETURN(json::OrderedValue v, shape ? shape(*item) : PlainItem(*item));
    page.items.push_back(std::move(v));
  }
  return page;
}

mcp::CallToolResult ListResult(const base::Context& ctx, int limit, int32_t page_size,
                               std::string first_token, const FetchFn& fetch, std::string key,
                               std::string_view action) {
  auto got = Collect(ctx, limit, page_size, std::move(first_token), fetch);
  if (!got) return Failed(action, got.error());
  size_t n = got->items.size();
  return JsonResult(Envelope{{std::move(key), json::OrderedValue(std::move(got->items))},
                             {"count", n},
                             {"next_page_token", got->next_page_token}});
}

Json Str(std::string_view description) { return Prop("string", description); }
Json Int(std::string_view description) { return Prop("integer", description); }
Json Bool(std::string_view description) { return Prop("boolean", description); }

int32_t PageSize32(const Json& args) {
  if (!args.is_object()) return 0;
  auto it = args.find("page_size");
  if (it == args.end() || !it->is_number()) return 0;
  int64_t n = 0;
  if (it->is_number_integer() && it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    n = u > uint64_t(INT64_MAX) ? 0 : int64_t(u);
  } else if (it->is_number_integer()) {
    n = it->get<int64_t>();
  } else {
    double d = std::trunc(it->get<double>());
    // Outside int64 (NaN too) converts to nothing sensible: count it as 0.
    n = (d >= -9223372036854775808.0 && d < 9223372036854775808.0) ? int64_t(d) : 0;
  }
  return int32_t(std::clamp<int64_t>(n, 0, kMaxPageSize));
}

int MaxListResults(int32_t page_size, int ceiling) {
  return page_size <= 0 || page_size >= ceiling ? ceiling : page_size;
}

Result<Collected> Collect(const base::Context& ctx, int limit, int32_t page_size, std::string token,
                          const FetchFn& fetch) {
  Collected out;
  const int per_page = page_size > 0 ? page_size : limit;
  while (true) {
    int missing = limit - int(out.items.size());
    ASSIGN_OR_RETURN(Page page, fetch(ctx, std::min(per_page, missing), token));
    bool over = false;
    for (auto& item : page.items) {
      // A service that answers more than asked: what it gave past the limit
      // is never returned and the listing counts as cut.
      if (int(out.items.size()) >= limit) {
        over = true;
        break;
      }
      out.items.push_back(std::move(item));
    }
    token = std::move(page.next_page_token);
    if (over) {
      out.truncated = true;
      out.next_page_token.clear();
      return out;
    }
    if (token.empty()) return out;
    if (int(out.items.size()) >= limit) {
      out.truncated = true;
      out.next_page_token = std::move(token);
      return out;
    }
  }
}

ProviderBase::ProviderBase(const Spec& spec, std::shared_ptr<ConfirmationStore> confirm)
    : BaseProvider(spec.slug, spec.name, std::move(confirm)), description_(spec.description) {
  SetInstructions(spec.instructions);
}

embedded::Manifest ProviderBase::Manifest() const {
  return StandardManifest(description_, "custom", true);
}

base::Error ProviderBase::failStart(const base::Error& cause) {
  SetStatus({.State = std::string(provider::kStateError), .Error = std::string(kAuthHint)});
  return base::Error::WithCauses(std::string(kAuthHint) + " (" + cause.Message() + ")", {cause});
}

base::Status ProviderBase::Start(const base::Context& ctx) {
  SetStatus({.State = std::string(provider::kStateStarting)});
  const std::vector<std::string> scopes = {std::string(kCloudPlatformScope)};
  auto source = gcpauth::NewWithScopes(ctx, scopes);
  if (!source) return Fail(failStart(source.error()));
  {
    std::lock_guard lock(mu_);
    creds_ = *source;
  }
  auto clients = Build(ctx, Connection{.creds = *source});
  if (!clients) return Fail(failStart(clients.error()));
  {
    std::lock_guard lock(mu_);
    clients_ = std::move(*clients);
  }
  SetStatus({.State = std::string(provider::kStateRunning)});
  return {};
}

base::Status ProviderBase::Stop(const base::Context&) {
  std::shared_ptr<const void> old;
  std::shared_ptr<gcpauth::Source> old_creds;
  {
    std::lock_guard lock(mu_);
    old = std::move(clients_);
    old_creds = std::move(creds_);
  }
  // Calls in progress hold their own reference; the clients close when the
  // last of them returns.
  SetStatus({.State = std::string(provider::kStateStopped)});
  return {};
}

Result<std::shared_ptr<const void>> ProviderBase::Current() const {
  std::lock_guard lock(mu_);
  if (!clients_) return Fail(Slug() + " is not started");
  return clients_;
}

Provider<OneClient>::BuildFn OneClientFor(std::string service) {
  return [service = std::move(service)](
             const base::Context&,
             const Connection& conn) -> Result<std::shared_ptr<const OneClient>> {
    auto c = std::make_shared<OneClient>();
    c->client = std::make_unique<lib::gcp::rest::Client>(conn.RestOptions(service));
    return std::shared_ptr<const OneClient>(std::move(c));
  };
}

}  // namespace kestrova::embedded::gcloud_frame

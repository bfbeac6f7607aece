// The frame every Google Cloud client provider is built on: Start obtains
// the credentials through gcpauth and builds the provider's clients, Stop
// drops them, Manifest describes the provider without starting it, and the
// small readers and result builders its tool handlers share.
//
//   auto p = std::make_shared<gcloud_frame::Provider<Clients>>(spec, confirm);
//   ASSIGN_OR_REFUSE(std::shared_ptr<const Clients> c, p->Clients());  // in a handler
//
// The clients live in one immutable record behind a shared pointer: Start
// stores a new one, Stop swaps it out. A call in progress keeps the record
// it took alive, so Stop during calls never pulls a client from under one;
// a handler of a stopped provider answers "<slug> is not started".
//
// Threading: Start, Stop, Clients and every handler may run on any thread at
// once.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_FRAME_FRAME_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_FRAME_FRAME_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/embedded/embedded.h"
#include "internal/embedded/gcpauth/gcpauth.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/gcp/rest/rest.h"
#include "lib/json/json.h"
#include "lib/mcp/types.h"

namespace google::protobuf {
class Message;
}

namespace kestrova::embedded::gcloud_frame {

inline constexpr std::string_view kAuthHint =
    "Google Cloud auth not configured: run `gcloud auth application-default login` or set "
    "GOOGLE_APPLICATION_CREDENTIALS to a service-account key path";
inline constexpr std::string_view kCloudPlatformScope =
    "https://www.googleapis.com/auth/cloud-platform";

// What Start hands the provider's client builder.
struct Connection {
  std::shared_ptr<gcpauth::Source> creds;
  // The options of a lib/gcp/rest client for `service`, authenticated by
  // creds under its universe domain.
  lib::gcp::rest::ClientOptions RestOptions(std::string service) const;
};

// One JSON value of an envelope: a plain value, or a message written in its
// plain record form.
using Envelope = std::vector<std::pair<std::string, lib::json::OrderedValue>>;

// --- Results ---------------------------------------------------------------

// A message in the canonical mapping; "failed to marshal proto response: ..."
// when it cannot be written.
mcp::CallToolResult JsonResult(const google::protobuf::Message& m);
// An envelope, members sorted by key, messages inside it as plain records;
// "failed to marshal response: ..." when it cannot be written.
mcp::CallToolResult JsonResult(Envelope envelope);
// A message as a list item.
base::Result<lib::json::OrderedValue> PlainItem(const google::protobuf::Message& m);
// "failed to <action>: <reason>".
mcp::CallToolResult Failed(std::string_view action, const base::Error& e);

// In a handler: the provider's clients for the whole call, taken once so a
// Stop meanwhile cannot pull them away; a stopped provider's refusal is the
// call's result.
#define GCLOUD_CLIENTS(var, p)                                        \
  auto var##_or = (p).Clients();                                      \
  if (!var##_or) return mcp::ErrorResult(var##_or.error().Message()); \
  const auto& var = **var##_or

// --- Schemas ---------------------------------------------------------------

// Prop of a "string", "integer" or "boolean" argument.
Json Str(std::string_view description);
Json Int(std::string_view description);
Json Bool(std::string_view description);

// The descriptions the tools give their common arguments.
inline constexpr std::string_view kProjectDescription = "Required. GCP project ID.";
inline constexpr std::string_view kPageSizeDescription = "Optional. Max results per page.";
// The one text of every list's page token.
inline constexpr std::string_view kPageTokenDescription = "Optional. nextPageToken.";

// --- Arguments -------------------------------------------------------------

// In a handler reading its arguments from `args`: the required text
// argument `name` into a new `var`, or the call's refusal with
// RequireParameter's texts.
#define GCLOUD_REQUIRE(var, args, name) \
  ASSIGN_OR_REFUSE(std::string var, ::kestrova::embedded::RequireParameter(args, name))
// page_size as a 32-bit page size in [0, 1000]: a number is truncated toward
// zero; NaN, a number outside the 64-bit range and anything else count as 0.
int32_t PageSize32(const Json& args);
// The ceiling when page_size is 0 or less or not below it, else page_size.
int MaxListResults(int32_t page_size, int ceiling);

// --- Collected lists -------------------------------------------------------

struct Page {
  std::vector<lib::json::OrderedValue> items;
  std::string next_page_token;
};
// Fetches one page: `max_results` items at most (never 0), after `token`.
using FetchFn = std::function<base::Result<Page>(const base::Context&, int max_results,
                                                 const std::string& token)>;

struct Collected {
  std::vector<lib::json::OrderedValue> items;
  // Where the next call continues: after the last item returned.
  std::string next_page_token;
  // The limit stopped the walk with more to come.
  bool truncated = false;
};

// Asks a list request for `max_results` items after `token` (none when "").
base::Status SetPage(google::protobuf::Message& request, int max_results, const std::string& token);
// A list reply's page: its repeated `items` field, each item through `shape`
// (PlainItem when null), and its next_page_token.
using ShapeFn =
    std::function<base::Result<lib::json::OrderedValue>(const google::protobuf::Message&)>;
base::Result<Page> PageOf(const google::protobuf::Message& reply, std::string_view items,
                          const ShapeFn& shape = nullptr);

// Walks pages until `limit` items are held or the listing ends. Each page
// asks for min(page_size or limit, items still missing), so no page is ever
// cut and the token continues right after the last item returned.
base::Result<Collected> Collect(const base::Context& ctx, int limit, int32_t page_size,
                                std::string first_token, const FetchFn& fetch);

// The list convention's answer: what Collect gathers, under `key` with
// "count" and "next_page_token"; "failed to <action>: ..." when a page fails.
mcp::CallToolResult ListResult(const base::Context& ctx, int limit, int32_t page_size,
                               std::string first_token, const FetchFn& fetch, std::string key,
                               std::string_view action);

// --- The provider ----------------------------------------------------------

struct Spec {
  std::string slug;
  std::string name;
  std::string instructions;
  std::string description;
};

// The part of the provider that does not depend on its clients' type.
class ProviderBase : public BaseProvider {
 public:
  ProviderBase(const Spec& spec, std::shared_ptr<ConfirmationStore> confirm);
  embedded::Manifest Manifest() const override;
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

 protected:
  // Builds the clients record; an error fails Start with the hint.
  virtual base::Result<std::shared_ptr<const void>> Build(const base::Context& ctx,
                                                          const Connection& conn) = 0;
  base::Result<std::shared_ptr<const void>> Current() const;

 private:
  base::Error failStart(const base::Error& cause);

  const std::string description_;
  mutable std::mutex mu_;
  std::shared_ptr<gcpauth::Source> creds_;  // guarded by mu_
  std::shared_ptr<const void> clients_;     // guarded by mu_
};

template <typename C>
class Provider : public ProviderBase {
 public:
  using BuildFn = std::function<base::Result<std::shared_ptr<const C>>(const base::Context&,
                                                                       const Connection&)>;
  Provider(const Spec& spec, std::shared_ptr<ConfirmationStore> confirm, BuildFn build)
      : ProviderBase(spec, std::move(confirm)), build_(std::move(build)) {}

  // The clients of a running provider, else "<slug> is not started".
  base::Result<std::shared_ptr<const C>> Clients() const {
    ASSIGN_OR_RETURN(std::shared_ptr<const void> c, Current());
    return std::static_pointer_cast<const C>(c);
  }

 protected:
  base::Result<std::shared_ptr<const void>> Build(const base::Context& ctx,
                                                  const Connection& conn) override {
    ASSIGN_OR_RETURN(std::shared_ptr<const C> c, build_(ctx, conn));
    return std::static_pointer_cast<const void>(c);
  }

 private:
  const BuildFn build_;
};

// The clients of a provider that talks to one service over one REST client.
struct OneClient {
  std::unique_ptr<lib::gcp::rest::Client> client;
};
// Builds OneClient for `service` ("iam", "secretmanager").
Provider<OneClient>::BuildFn OneClientFor(std::string service);

}  // namespace kestrova::embedded::gcloud_frame

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_FRAME_FRAME_H_

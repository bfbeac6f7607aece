// Client of the tool router's REST interface: searches the organisation's
// remote tools, lists one server's tools and describes chosen tools. Also the
// organisation slug of an access token, the first label of every
// organisation service host.
//
//   toolrouter::Client c("https://acme." + mcp_domain + "/narvex/api", token_fn);
//   ASSIGN_OR_RETURN(auto list, c.List(ctx, "github"));
//
// A Client holds no mutable state and may be used by many threads at once.
#ifndef KESTROVA_INTERNAL_TOOLROUTER_CLIENT_H_
#define KESTROVA_INTERNAL_TOOLROUTER_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::lib::net {
class Client;
}

namespace kestrova::toolrouter {

using lib::base::Context;
using lib::base::Result;

using TokenFunc = std::function<Result<std::string>()>;

struct SearchRequest {
  std::string Query;
  int64_t Limit = 0;
  int64_t Offset = 0;
  double MinScore = 0;
  bool Refresh = false;
};

struct ToolIdentifier {
  std::string ServerID;
  std::string ToolName;
};

struct DescribeRequest {
  std::vector<ToolIdentifier> Tools;
  bool Refresh = false;
};

// JSON members that the client keeps as compact JSON text.
using RawJSON = std::optional<std::string>;

struct Candidate {
  std::string Type;
  int64_t Rank = 0;
  std::string ServerID, ServerName, ToolName, ShortDescription;
  bool ServerConnected = false;
  RawJSON Annotations;
};

struct SearchData {
  std::vector<Candidate> Candidates;
  int64_t Total = 0, Limit = 0, Offset = 0;
};

struct ToolListItem {
  std::string ToolName, ReadableName, ShortDescription;
  std::optional<std::string> CrudOperation, Status;
  std::optional<int64_t> RiskLevel;
  std::optional<bool> Audit, Paywalled;
};

struct ListData {
  std::string Name;
  std::optional<std::string> Slug, ToolsetVersion;
  std::vector<ToolListItem> Tools;
};

struct ToolDetail {
  std::string ServerID, ServerName, ToolName, Description;
  RawJSON InputSchema, OutputSchema;
  std::optional<std::string> WriteOperation, PreviewTemplate;
};

struct DescribeData {
  std::vector<ToolDetail> Results;
};

template <typename T>
struct Reply {
  bool Success = false;
  std::optional<std::string> Version;
  T Result;
};

using SearchResponse = Reply<SearchData>;
using ListResponse = Reply<ListData>;
using DescribeResponse = Reply<DescribeData>;

class Client {
 public:
  Client(std::string base_url, TokenFunc token);
  ~Client();
  Client(Client&&) noexcept;

  Result<SearchResponse> Search(const Context& ctx, const SearchRequest& req) const;
  Result<ListResponse> List(const Context& ctx, const std::string& instance_id) const;
  Result<DescribeResponse> Describe(const Context& ctx, const DescribeRequest& req) const;

  const std::string& BaseURL() const { return base_url_; }

 private:
  std::string base_url_;
  TokenFunc token_;
  std::unique_ptr<lib::net::Client> http_;
};

inline std::unique_ptr<Client> NewClient(std::string base_url, TokenFunc token) {
  return std::make_unique<Client>(std::move(base_url), std::move(token));
}

// The "organization_name" claim of an access token (signature unchecked: it
// only places URLs). Only a DNS label is accepted, since the slug becomes a
// host name that receives the bearer token.
Result<std::string> OrgSlugFromJWT(const std::string& token);

}  // namespace kestrova::toolrouter

#endif  // KESTROVA_INTERNAL_TOOLROUTER_CLIENT_H_

// The roles through which the gateway and the command line ask for policy
// decisions. The service client and the circuit-breaker checker play them;
// callers hold a PolicyChecker and ask it for the others through its As...
// accessors, which answer nullptr for a role the checker does not play.
//
//   if (ToolAuthorizer* a = checker->AsToolAuthorizer()) {
//     ASSIGN_OR_RETURN(ToolAuthorization d, a->AuthorizeToolCall(ctx, slug, tool, &args));
//   }
#ifndef KESTROVA_INTERNAL_POLICY_CHECKER_H_
#define KESTROVA_INTERNAL_POLICY_CHECKER_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/policy/bundle.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::policy {

// What may happen to a tool call. The service's words ("ALWAYS_ALLOW",
// "NEEDS_APPROVAL", "BLOCKED") are read by ParseToolDecision and written by
// ToolDecisionName only. The zero value blocks.
enum class ToolDecision { kBlocked, kAlwaysAllow, kNeedsApproval };
std::string_view ToolDecisionName(ToolDecision d);
// The decision a service word names; nullopt for any other text.
std::optional<ToolDecision> ParseToolDecision(std::string_view word);

struct ToolAuthorization {
  std::string MCPServerID;
  ToolDecision Decision;
  std::string DecisionID;
  std::string PolicyRevision;
  std::string ReasonCode;
  std::string UserMessage;
  bool operator==(const ToolAuthorization&) const = default;
};

enum RegistrationStatus {
  RegistrationUnknown = 0,
  RegistrationRegistered = 1,
  RegistrationNotRegistered = 2,
};

class ToolAuthorizer;
class ServerIDResolver;
class ServerRegistrationChecker;
class Prober;
class BulkFetcher;

class PolicyChecker {
 public:
  virtual ~PolicyChecker() = default;
  // The other roles this checker plays (usually `this`), or nullptr when it
  // does not play them. A checker that wraps another answers for itself.
  virtual ToolAuthorizer* AsToolAuthorizer() { return nullptr; }
  virtual ServerIDResolver* AsServerIDResolver() { return nullptr; }
  virtual ServerRegistrationChecker* AsServerRegistrationChecker() { return nullptr; }
  virtual Prober* AsProber() { return nullptr; }
  virtual BulkFetcher* AsBulkFetcher() { return nullptr; }

  virtual Result<std::map<std::string, bool>> AllowedTools(
      const Context& ctx, std::string_view slug, const std::vector<std::string>& tools) = 0;
  virtual Result<bool> IsToolAllowed(const Context& ctx, std::string_view slug,
                                     std::string_view tool,
                                     const std::map<std::string, std::string>& arguments) = 0;
};

class ToolAuthorizer {
 public:
  virtual ~ToolAuthorizer() = default;
  // `arguments` is a JSON object in the caller's member order, or nullptr
  // for none; it is sent with the members of every object sorted.
  virtual Result<ToolAuthorization> AuthorizeToolCall(const Context& ctx, std::string_view slug,
                                                      std::string_view tool,
                                                      const lib::json::OrderedValue* arguments) = 0;
};

class ServerIDResolver {
 public:
  virtual ~ServerIDResolver() = default;
  // (platform server id, found).
  virtual std::pair<std::string, bool> ServerUUID(std::string_view slug) = 0;
};

class ServerRegistrationChecker {
 public:
  virtual ~ServerRegistrationChecker() = default;
  virtual RegistrationStatus ServerRegistration(std::string_view slug) = 0;
};

// Health of the service; used by the breaker's probe task.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual Status Probe(const Context& ctx) = 0;
};

// Signed bundles from the service's bulk check.
class BulkFetcher {
 public:
  virtual ~BulkFetcher() = default;
  virtual Result<SignedPolicyBundle> FetchBundle(const Context& ctx, std::string_view slug,
                                                 const std::vector<std::string>& tools) = 0;
};

}  // namespace kestrova::policy

#endif  // KESTROVA_INTERNAL_POLICY_CHECKER_H_

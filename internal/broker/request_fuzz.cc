// An agent's request body through the broker's own checks: the Codex
// policy and the Claude model rewrite never abort, a rewrite keeps the
// body one JSON object, and a Codex body the policy passes is left alone.
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <string_view>

#include "internal/broker/broker.h"
#include "lib/json/json.h"

namespace broker = ::kestrova::broker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  broker::Policy policy{.allowed_models = {"gpt-5-codex", "m"}};
  (void)broker::ValidateCodexRequest("POST", "/v1/responses", body, policy);
  policy.chat_completions_only = true;
  policy.tool_prefix = "kilo_";
  (void)broker::ValidateCodexRequest("POST", "/v1/chat/completions", body, policy);

  static const std::map<std::string, std::string> aliases =
      broker::ClaudeAliases({{"claude-opus-4", "Opus"}, {"m", "P"}});
  if (auto out = broker::RewriteClaudeRequestModel("POST", "/v1/messages", body, aliases)) {
    if (!kestrova::lib::json::Check(*out)) __builtin_trap();
  }
  return 0;
}

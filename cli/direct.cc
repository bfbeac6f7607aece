// The direct gateway of the tool, mcp and smoke commands: a whole gateway in
// this process, its meta-tool handlers called as functions, its providers
// stopped on every way out. Also the command's sign-in manager and the
// printer of call results shared by those commands.
#include <fmt/format.h>

#include "cli/direct.h"
#include "cli/internal.h"
#include "cli/serve/tasks.h"
#include "internal/harness/harness.h"
#include "internal/toolrouter/client.h"
#include "lib/json/json.h"

namespace kestrova::cli {

using lib::base::Fail;

// Setup runs from configuration to sign-in manager to token source to gateway, and teardown runs
// the other way because each later piece calls back into earlier ones. The callbacks hold plain
// pointers to the token source and to the command's error stream, so the Command must outlive the
// DirectGateway. The token source built here asks the manager for access tokens through a function
// and writes its notices, each behind the caller's prefix, to that stream. The helpers further
// down are independent of the gateway object.
std::unique_ptr<auth::HarnessTokenSource> harnessTokenSourceFor(Command& cmd,
                                                                const config::Config& cfg,
                                                                auth::AuthManager& mgr,
                                                                std::string_view harness,
                                                                std::string_view log_prefix) {
  std::ostream* err = &cmd.ErrOrStderr();
  std::string prefix(log_prefix);
  return auth::NewHarnessTokenSource(
      cfg.Platform.APIURL, harness, false, mgr.AccessTokenFunc(), nullptr,
      [err, prefix](const std::string& notice) { *err << prefix << notice << "\n"; },
      harness::HarnessAttributionDegrades());
}

// err_ doubles as the mark of a finished bootstrap: it is null until Bootstrap has succeeded, so
// an object dropped on an earlier error skips the provider stop.
DirectGateway::~DirectGateway() {
  if (err_ != nullptr && result.Manager) serve::stopProviderManager(result.Manager, *err_);
  // The gateway first: its audit reporter waits for reports in flight, whose
  // token function reads the sign-in manager.
  result.Gateway.reset();
  result.Manager.reset();
  // The struct's own token_source and auth are destroyed after this body, in reverse order of
  // declaration, so the source goes before the manager it draws on.
  result.Auth.reset();
}

Result<std::unique_ptr<DirectGateway>> bootstrapGateway(Command& cmd) {
  ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
  auto direct = std::make_unique<DirectGateway>();
  direct->auth = commandAuthManager(cfg);
  direct->token_source = harnessTokenSourceFor(cmd, cfg, *direct->auth, "cli", "[tools] ");
  std::vector<gateway::BootstrapOption> options;
  if (direct->token_source) {
    // The pointer stays valid when the unique_ptr to the gateway is returned, since the source
    // itself does not move.
    auth::HarnessTokenSource* source = direct->token_source.get();
    options.push_back(gateway::WithHarnessTokenSource(
        [source](const Context& ctx) { return source->Token(ctx); }));
  }
  std::ostream* err = &cmd.ErrOrStderr();
  auto sink = [err](std::string_view line) { *err << line << "\n"; };
  ASSIGN_OR_RETURN(direct->result,
                   gateway::Bootstrap(direct->ctx, cfg, sink, std::nullopt, options), "bootstrap");
  direct->err_ = err;
  return direct;
}

namespace {

// The value as a generic decode and re-encode leaves it: members sorted,
// every number a double.
lib::json::Value ThroughDouble(lib::json::Value v) {
  // Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992.
  if (v.is_number()) return lib::json::Value(v.get<double>());
  if (v.is_object() || v.is_array()) {
    for (auto& item : v) item = ThroughDouble(std::move(item));
  }
  return v;
}

}  // namespace

Result<std::string> signedInOrgSlug(auth::AuthManager& mgr) {
  auto token = mgr.GetAccessTokenContext(Context::Background());
  if (!token) {
    // The original error is kept as a cause, so the added sign-in hint does not replace it.
    return Fail(lib::base::Error::WithCauses(
        fmt::format("get auth token: {} — run 'kestrova auth login'", token.error().Message()),
        {token.error()}));
  }
  ASSIGN_OR_RETURN(std::string org, toolrouter::OrgSlugFromJWT(*token),
                   "extract org slug from token");
  return org;
}

void printToolResult(Command& cmd, const mcp::CallToolResult& result) {
  std::ostream& out = cmd.OutOrStdout();
  for (const mcp::Content& c : result.content) {
    if (c.type == "text") {
      // Text that does not parse, or cannot be encoded again, falls through to the verbatim print
      // below.
      if (auto v = lib::json::Parse(c.text)) {
        if (auto text = lib::json::MarshalIndent(ThroughDouble(std::move(*v)))) {
          out << *text << "\n";
          continue;
        }
      }
      out << c.text << "\n";
      continue;
    }
    // Content of other types is printed as its JSON form; a failed encoding leaves an empty line.
    auto text = lib::json::MarshalIndent(lib::json::OrderedValue(mcp::ToJson(c)));
    out << (text ? *text : std::string()) << "\n";
  }
}

Result<lib::json::OrderedValue> decodeJSONObjectArg(const std::string& text,
                                                    std::string_view what) {
  auto v = lib::json::ParseOrdered(text);
  if (!v) return Fail(lib::base::Wrap(v.error(), std::string(what)));
  // A JSON null is refused like any other non-object, not read as an empty one. With what "args",
  // the text [1] gives "args: json: cannot unmarshal array into Go value of type
  // map[string]interface {}".
  if (!v->is_object()) {
    return Fail(
        fmt::format("{}: json: cannot unmarshal {} into Go value of type "
                    "map[string]interface {{}}",
                    what,
                    v->is_array()     ? "array"
                    : v->is_string()  ? "string"
                    : v->is_boolean() ? "bool"
                    : v->is_null()    ? "null"
                                      : "number"));
  }
  return std::move(*v);
}

}  // namespace kestrova::cli

// `tools refresh-cache`, `test-policy` and `test-cached-policy`: one tool's
// policy check without a gateway, each stage reported so that the reason for
// a denial or an unusable cached bundle is visible.
#include <fmt/format.h>

#include "cli/internal.h"
#include "internal/cache/runtime.h"
#include "internal/policy/bundle.h"
#include "internal/policy/client.h"
#include "internal/toolrouter/client.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"

namespace kestrova::cli {

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Quote;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

// What one policy request takes from the cached config. The map goes from server slug to
// registered ID and covers every server that has one, not just the slug being checked.
struct PolicyInputs {
  std::vector<std::string> tools;
  policy::RegisteredIDs ids;
};

// Loads the cached config before it looks up tool names, so an embedded provider such as docker
// also needs a loadable cached config here. The lookup then gets both the slug and the loaded
// bundle.
Result<PolicyInputs> scopedPolicyInputs(const config::Config& cfg, const std::string& slug) {
  auto bundle = cache::LoadConfig(cache::CachePath(cfg.Product, cfg.Environment));
  if (!bundle) {
    // Each load failure gets the sync hint, with the loader's own error kept as the cause, so a
    // damaged file can still be told from a missing one.
    return Fail(lib::base::Wrap(
        bundle.error(), fmt::format("no cached config for {}/{} — run 'kestrova sync' first",
                                    cfg.Product, cfg.Environment)));
  }
  PolicyInputs in;
  ASSIGN_OR_RETURN(in.tools, toolNamesForSlug(cfg, slug, *bundle));
  for (const auto& s : bundle->Servers) {
    // Servers without an ID are left out instead of being stored with an empty one. If a slug
    // occurs twice, the later non-empty ID wins.
    if (!s.ID.empty()) in.ids[s.Slug] = s.ID;
  }
  return in;
}

// The client and what its token function reads; the members outlive it.
struct PolicyClient {
  config::Config cfg;
  std::vector<std::string> tools;
  std::unique_ptr<auth::AuthManager> auth;
  // Null when no harness was named; the client's token function then comes from auth alone.
  std::unique_ptr<auth::HarnessTokenSource> harness;
  // Declared last on purpose of lifetime: members are destroyed in reverse order, so this
  // reference is dropped before the harness source and the auth manager that the token function
  // relies on. Keep it below them.
  std::shared_ptr<policy::Client> client;
};

// Gathers the local inputs first and looks up the signed-in organisation after them, so a missing
// cached config is reported before a missing sign-in. The result lives on the heap, which keeps
// the addresses of cfg, auth and harness unchanged when ownership passes to the caller.
Result<std::unique_ptr<PolicyClient>> bootstrapPolicyClient(Command& cmd, const std::string& slug,
                                                            const std::string& harness) {
  auto pc = std::make_unique<PolicyClient>();
  ASSIGN_OR_RETURN(pc->cfg, loadConfig());
  ASSIGN_OR_RETURN(PolicyInputs in, scopedPolicyInputs(pc->cfg, slug));
  pc->tools = std::move(in.tools);
  pc->auth = commandAuthManager(pc->cfg);
  ASSIGN_OR_RETURN(std::string org, signedInOrgSlug(*pc->auth));
  // The organisation slug is the first label of the host name, so the sign-in must be resolved
  // before the client can be built.
  std::string base = fmt::format("https://{}.{}/api/policy/v1", org, pc->cfg.Platform.MCPDomain);
  // The default is the user's own token; naming a harness replaces the whole function below.
  policy::TokenFunc fn = pc->auth->AccessTokenFunc();
  if (!harness.empty()) {
    pc->harness = harnessTokenSourceFor(cmd, pc->cfg, *pc->auth, harness, "[test-policy] ");
    // A missing source is an error rather than a fall back to the user's token. That token matches
    // only policies for any agent, so the verdict would answer a different question from the one
    // asked.
    if (!pc->harness) {
      return Fail(fmt::format("cannot attribute to harness {}: platform API URL is not configured",
                              Quote(harness)));
    }
    // The lambda captures the raw source pointer, not pc, which is a move-only owner and is about
    // to be returned. The pointer stays valid for as long as the PolicyClient keeps its harness
    // member.
    auth::HarnessTokenSource* source = pc->harness.get();
    fn = [source](const Context& ctx) { return source->Token(ctx); };
  }
  pc->client = policy::NewClient(std::move(base), std::move(fn));
  // The IDs are set before the client is handed out, so the first request already has them. After
  // this move nothing in the local inputs may be read again.
  pc->client->SetRegisteredIDs(std::move(in.ids));
  return pc;
}

// The refresh and both test commands get their store here, so a bundle saved by one is found by
// the others under the same product and environment.
policy::BundleStore commandBundleStore(const config::Config& cfg) {
  return policy::BundleStore(policy::BundleCacheDir(cfg.Product, cfg.Environment), cfg.Environment);
}

// A time the bundle does not carry is printed as the zero time, so the line is still present and
// has a value.
std::string UtcTime(const std::optional<lib::base::WallTime>& t) {
  return t ? lib::base::FormatRFC3339(*t) : std::string(lib::base::kZeroTimeRFC3339);
}

}  // namespace

// Prints only as much as the inspection could establish: a missing file ends after "exists", an
// undecodable one after its error, and a decoded one shows all fields whether trusted or not. It
// gives no verdict; callers print that from Trusted.
void printBundleInspection(Command& cmd, const policy::BundleInspection& in) {
  std::ostream& out = cmd.OutOrStdout();
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // Guards the optional error: when none was recorded the text "<nil>" is printed instead of
  // dereferencing an empty value.
  auto err = [&] { return in.VerifyErr ? in.VerifyErr->Message() : std::string("<nil>"); };
  out << fmt::format("  path:      {}\n", in.Path);
  out << fmt::format("  exists:    {}\n", flag(in.Exists));
  if (!in.Exists) return;
  out << fmt::format("  parseable: {}\n", flag(in.Parseable));
  // The fields below come from the decoded bundle, so they mean nothing when decoding failed.
  if (!in.Parseable) {
    out << fmt::format("  error:     {}\n", err());
    return;
  }
  out << fmt::format("  key_id:    {}\n", Quote(in.KeyID));
  out << fmt::format("  server:    {}\n", in.ServerSlug);
  out << fmt::format("  issued_at:  {}\n", UtcTime(in.IssuedAt));
  out << fmt::format("  expires_at: {}\n", UtcTime(in.ExpiresAt));
  // Counts map entries, not permissions: three entries of which one is false still print 3.
  out << fmt::format("  tools:     {}\n", in.AllowedTools.size());
  out << fmt::format("  trusted:   {}\n", flag(in.Trusted));
  if (!in.Trusted) out << fmt::format("  reason:    {}\n", err());
}

namespace {

// A tool that is not listed is denied just like one listed as false. Trust is not checked here, so
// callers must test Trusted before they rely on the answer.
bool AllowedIn(const policy::BundleInspection& in, const std::string& tool) {
  auto it = in.AllowedTools.find(tool);
  return it != in.AllowedTools.end() && it->second;
}

const char* Verdict(bool allowed) { return allowed ? "ALLOWED" : "DENIED"; }

// Fetches, then saves, with progress on the error stream and only the final line on standard
// output. The empty harness means that the bundle is fetched with the user's own token.
Status runRefreshCache(Command& cmd, const std::string& slug) {
  // Failures from here on concern local state or the network, not the command's form, so the usage
  // text would only hide them.
  cmd.silence_usage = true;
  ASSIGN_OR_RETURN(auto pc, bootstrapPolicyClient(cmd, slug, ""));
  cmd.ErrOrStderr() << fmt::format("Fetching signed bundle for {} ({} tools)...\n", Quote(slug),
                                   pc->tools.size());
  ASSIGN_OR_RETURN(policy::SignedPolicyBundle bundle,
                   pc->client->FetchBundle(Context::Background(), slug, pc->tools), "fetch bundle");
  policy::BundleStore store = commandBundleStore(pc->cfg);
  // Reached only with a fetched bundle; a failed fetch returns earlier and leaves any cached file
  // as it was.
  RETURN_IF_ERROR(store.Save(slug, bundle), "save bundle");
  cmd.OutOrStdout() << fmt::format("Cached signed bundle for {} at {}\n", Quote(slug),
                                   store.Path(slug));
  return Ok();
}

// The verdict is in the output, not the status: a denial, a failed live call and an unusable cache
// all return Ok. Errors are kept for bad attributes and a failed bootstrap, so a script has to
// read the printed lines.
Status runTestPolicy(Command& cmd, const Args& args, const std::string& harness) {
  cmd.silence_usage = true;
  const std::string& slug = args[0];
  const std::string& tool = args[1];
  std::map<std::string, std::string> attrs;
  if (args.size() > 2) {
    auto v = lib::json::Parse(args[2]);
    // False both for text that does not parse, such as nope, and for valid JSON of another kind,
    // such as [1].
    bool flat = v && v->is_object();
    if (flat) {
      for (const auto& [k, val] : v->items()) {
        // One non-string value rejects the whole argument. Attributes copied before it do no harm,
        // because the function returns before they are used. An empty object passes and acts like
        // no argument at all.
        if (!val.is_string()) {
          flat = false;
          break;
        }
        attrs[k] = val.get<std::string>();
      }
    }
    if (!flat) {
      // Three causes end here: a parse failure keeps the parser's error, [1] is reported as
      // "array", and {"a":1} as "object member", since there the object itself was acceptable.
      Error cause = v ? Error(fmt::format("json: cannot unmarshal {} into Go value of type "
                                          "map[string]string",
                                          v->is_object() ? "object member" : v->type_name()))
                      : v.error();
      return Fail(lib::base::Wrap(cause, "invalid JSON attrs (must be a flat string map)"));
    }
  }
  // Must stay below the attribute check, so that malformed JSON is reported without a sign-in or
  // cached config.
  ASSIGN_OR_RETURN(auto pc, bootstrapPolicyClient(cmd, slug, harness));
  std::ostream& out = cmd.OutOrStdout();
  out << fmt::format("LIVE check: {}/{} ({}/{}) ...\n", slug, tool, pc->cfg.Product,
                     pc->cfg.Environment);
  auto live = pc->client->IsToolAllowed(Context::Background(), slug, tool, attrs);
  // Tests whether the call gave an answer, not whether the tool is allowed. A live denial is an
  // answer, so it prints DENIED and never reaches the cache.
  if (live) {
    out << fmt::format("LIVE: {}\n", Verdict(*live));
    return Ok();
  }
  out << fmt::format("LIVE: FAILED — {}\n", live.error().Message());
  policy::BundleStore store = commandBundleStore(pc->cfg);
  out << fmt::format("Falling back to cache: {}\n", store.Path(slug));
  policy::BundleInspection in = store.Inspect(slug);
  printBundleInspection(cmd, in);
  // The order of the cases matters: trust is decided first, then attributes, and the tool's entry
  // is read only when both allow it. With a trusted bundle that lists the tool as true,
  // {"path":"x"} still gives DENIED, while {} gives ALLOWED.
  if (!in.Trusted) {
    out << fmt::format("CACHE: unusable — {}\n", Verdict(false));
  } else if (!attrs.empty()) {
    out << "CACHE: call carries resource attrs, which the bundle can't represent — real fallback "
           "would fail closed here regardless of cache contents\n";
    out << fmt::format("CACHE: {}\n", Verdict(false));
  } else {
    out << fmt::format("CACHE: {}\n", Verdict(AllowedIn(in, tool)));
  }
  return Ok();
}

// Needs only the config and the bundle file, and so skips the bootstrap with its sign-in and
// cached server list. A denial or a missing bundle still returns Ok.
Status runTestCachedPolicy(Command& cmd, const std::string& slug, const std::string& tool) {
  cmd.silence_usage = true;
  ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
  policy::BundleInspection in = commandBundleStore(cfg).Inspect(slug);
  printBundleInspection(cmd, in);
  // An untrusted bundle can still carry a tool map, so trust has to be settled before the lookup.
  if (in.Trusted) {
    cmd.OutOrStdout() << fmt::format("RESULT: {}\n", Verdict(AllowedIn(in, tool)));
  } else {
    cmd.OutOrStdout() << fmt::format("RESULT: {} (bundle not usable)\n", Verdict(false));
  }
  return Ok();
}

}  // namespace

// The exact argument count is what makes a[0] valid in the run function; change the two together.
std::unique_ptr<Command> newToolsRefreshCacheCmd() {
  return std::make_unique<Command>(CommandSpec{
      .use = "refresh-cache <slug>",
      .short_help = "Synchronously fetch and cache the signed policy bundle for a server",
      .long_help =
          "Fetch the signed policy-bundle fallback snapshot of a server into "
          "~/.kestrova/cache/<product>-<env>/policy-bundle-<slug>.bin and wait for completion. "
          "The folder follows the product and environment in effect (--product, --env), which is "
          "where the gateway reads it.\n\n"
          "Unlike the gateway's automatic background refresh, which only runs as a side effect "
          "of live gateway traffic and never delays a command's exit, this always makes a real "
          "network exchange with the policy service and reports success or failure directly: "
          "use it to confirm that the fallback is cached before testing a policy-service "
          "outage.\n\n"
          "Tool names are found automatically: from the program's built-in manifest for embedded "
          "providers (docker, kubernetes, shell, ...) and from "
          "~/.kestrova/cache/<product>-<env>/config.json for synced servers (run 'kestrova sync' "
          "first when that is empty or stale).",
      .example = "  kestrova tools refresh-cache docker",
      .args = lib::cmdline::ExactArgs(1),
      .run = [](Command& c, const Args& a) { return runRefreshCache(c, a[0]); }});
}

std::unique_ptr<Command> newToolsTestPolicyCmd() {
  // Shared between the flag, which writes it, and the run function, whose copy keeps the string
  // alive for as long as the command exists.
  auto harness = std::make_shared<std::string>();
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "test-policy <slug> <tool> [json-attrs]",
      .short_help = "Check policy for a tool: live first, falling back to the cached bundle",
      .long_help =
          "Exercise the policy check of one tool outside the gateway and its circuit breaker, "
          "reporting each stage:\n"
          "  1. LIVE: a single attempt against the policy service's check endpoint, with no "
          "retry; a failure reason (network error, HTTP status) is shown verbatim.\n"
          "  2. CACHE: only when LIVE failed; loads and verifies the cached bundle file as the "
          "real fallback would and names why it is not usable (missing, tampered, untrusted key, "
          "expired).\n\n"
          "Use 'kestrova tools test-cached-policy' to check the cache alone.\n\n"
          "With --harness claude, codex or cli the check runs as that agent would, with a "
          "harness-attributed token, so agent-scoped policies apply (cli is the organisation's "
          "agent for the command line, to which a direct 'kestrova tools call' is attributed). "
          "Without it the check runs on your own token, which matches only policies for any "
          "agent.",
      .example = "  kestrova tools test-policy docker list_containers\n"
                 "  kestrova tools test-policy --harness claude shell shell_exec\n"
                 "  kestrova tools test-policy --harness cli shell shell_exec",
      .args = lib::cmdline::RangeArgs(2, 3),
      .run = [harness](Command& c, const Args& a) { return runTestPolicy(c, a, *harness); }});
  // The flag stores into the string through a plain pointer. The run function dereferences it only
  // when called, so it sees the parsed value; the default "" selects the user's own token.
  cmd->Flags().StringVar(harness.get(), "harness", "",
                         "check as this agent would: \"claude\" or \"codex\" for a governed run, "
                         "or \"cli\" for a direct `kestrova tools call` (mints a "
                         "harness-attributed token so agent-scoped policies apply)");
  return cmd;
}

// Both positions are passed on unchecked, which the exact count of two permits.
std::unique_ptr<Command> newToolsTestCachedPolicyCmd() {
  return std::make_unique<Command>(CommandSpec{
      .use = "test-cached-policy <slug> <tool>",
      .short_help = "Check policy for a tool using only the cached bundle (no network calls)",
      .long_help =
          "Load and verify the product- and environment-scoped bundle file directly, with no "
          "live call even when the policy service is reachable. Reports the raw contents (key "
          "id, issued and expiry times, tool count) and, separately, whether the bundle is "
          "trusted (its signature verifies against a pinned public key): a well-formed, readable "
          "bundle can still be untrusted, for example when signed with a key id this program "
          "does not recognise, which the runtime fallback treats exactly like a denial although "
          "it is a different problem to fix.",
      .example = "  kestrova tools test-cached-policy docker list_containers",
      .args = lib::cmdline::ExactArgs(2),
      .run = [](Command& c, const Args& a) { return runTestCachedPolicy(c, a[0], a[1]); }});
}

}  // namespace kestrova::cli

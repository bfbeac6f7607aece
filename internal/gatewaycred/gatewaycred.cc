/*
 * Opens a session at the platform's LLM gateway, checks and cleans the answer, and hands out a
 * Credential whose key is renewed near expiry and whose session is deleted at the end. Acquire
 * posts the request, DecodeAnswer turns the reply into a SessionAnswer, and the Sanitize functions
 * filter its model names and warnings before they are stored. CurrentKey calls Acquire again to
 * obtain a successor and moves only the key, id, delete URL and expiry across, under the lock that
 * Release also takes. WithCredential ties the steps together in order: acquire, print the summary,
 * run the body, revoke. The remaining functions are pure text helpers that build URLs, error
 * messages and the launch summary lines.
 */
#include "internal/gatewaycred/gatewaycred.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/claudeusage/claudeusage.h"
#include "internal/launch/launch.h"
#include "internal/secrets/secrets.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::gatewaycred {
namespace {

using lib::base::Fail;
using lib::base::Ok;
using Json = lib::json::Value;

std::string TrimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The result is a view into the caller's storage, so it must be copied before that storage goes
// away.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr size_t kMaxRoutes = 256;

// Matches in any letter case, so "[1M]" counts too. The bare four characters also match;
// StripContextWindowSuffix excludes that case with its own length test.
bool HasContextSuffix(std::string_view s) {
  return s.size() >= 4 && Lower(s.substr(s.size() - 4)) == "[1m]";
}

const Clock& ClockOf(const AcquireOptions& o) {
  return o.clock ? *o.clock : lib::base::SystemClock();
}

// The answer of the creation request, members not listed ignored.
struct SessionAnswer {
  std::string id, credential, gateway_url;
  std::optional<WallTime> expires_at;
  // Optional so that an answer without this member can be told from an explicit false; Acquire
  // reads absence as true.
  std::optional<bool> requires_client_oauth;
  std::map<std::string, std::string> model_presentation;
  std::vector<std::string> allowed_models;
  bool model_discovery = false;
  std::vector<CodexRouteModel> codex_models;
  std::vector<std::string> warnings;
  std::string profile_slug;
  uint32_t profile_version = 0;
  std::map<std::string, std::string> profile_config;
  // Starts as an empty object so that an answer without capabilities still gives
  // runtimecaps::FromJSON a well-formed document.
  std::string capabilities_json = "{}";
};

// An absent or null member leaves `out` at its default. A member of the wrong type throws a Json
// exception, so callers must run inside a try block, as DecodeAnswer does.
template <typename T>
void Get(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it != obj.end() && !it->is_null()) out = it->get<T>();
}

// Members that are absent or null keep their defaults, and it is left to Acquire to decide which
// ones are required. Malformed JSON, a wrong member type or an unreadable expiry fails the whole
// decode.
Result<SessionAnswer> DecodeAnswer(std::string_view body) {
  SessionAnswer a;
  try {
    Json j = Json::parse(body);
    if (!j.is_object())
      return Fail("json: cannot unmarshal non-object into createGatewayKeyResponse");
    Get(j, "id", a.id);
    Get(j, "credential", a.credential);
    Get(j, "gateway_url", a.gateway_url);
    if (auto it = j.find("expires_at"); it != j.end() && !it->is_null()) {
      ASSIGN_OR_RETURN(WallTime t, lib::base::ParseRFC3339(it->get<std::string>()));
      a.expires_at = t;
    }
    if (auto it = j.find("requires_client_oauth"); it != j.end() && !it->is_null()) {
      a.requires_client_oauth = it->get<bool>();
    }
    Get(j, "model_presentation", a.model_presentation);
    Get(j, "allowed_models", a.allowed_models);
    Get(j, "model_discovery", a.model_discovery);
    if (auto routes = j.find("codex_models"); routes != j.end() && !routes->is_null()) {
      // get_ref throws when the value is not an array, which the catch below turns into a decode
      // error.
      for (const Json& r : routes->get_ref<const Json::array_t&>()) {
        CodexRouteModel route;
        Get(r, "alias", route.alias);
        Get(r, "upstream_model", route.upstream_model);
        Get(r, "context_window", route.context_window);
        a.codex_models.push_back(std::move(route));
      }
    }
    Get(j, "warnings", a.warnings);
    // A profile that is not an object is skipped without an error here; its config then stays
    // empty and Acquire rejects the session for that.
    if (auto p = j.find("profile"); p != j.end() && p->is_object()) {
      Get(*p, "slug", a.profile_slug);
      Get(*p, "version", a.profile_version);
      Get(*p, "config", a.profile_config);
      if (auto c = p->find("capabilities"); c != p->end() && !c->is_null()) {
        // Kept as JSON text, because runtimecaps does its own parsing and checking later in
        // Acquire.
        a.capabilities_json = c->dump();
      }
    }
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
  return a;
}

Result<lib::net::Response> Send(const Context& ctx, const lib::net::Client& http,
                                lib::net::Request req) {
  return http.Do(ctx, req);
}

// The cut happens before the body is parsed, so a JSON error longer than the limit no longer
// parses and is reported as raw text instead of by its message.
std::string BoundedBody(const std::string& body) {
  return body.substr(0, std::min(body.size(), kErrorBodyLimit));
}

}  // namespace

std::string TrustedGatewayURL(std::string_view api_url, std::string_view path) {
  std::string base = TrimRightSlashes(api_url);
  if (!path.empty() && path.starts_with("/") && !path.starts_with("//")) {
    return base + std::string(path);
  }
  return base + "/llm-gateway";
}

// Every unexpected shape, from invalid JSON to a message that is not a string, gives "", which the
// callers take as "no message" and not as a failure.
std::string GatewayErrorMessage(std::string_view body) {
  try {
    Json j = Json::parse(body);
    if (!j.is_object()) return "";
    auto e = j.find("error");
    if (e == j.end() || !e->is_object()) return "";
    auto m = e->find("message");
    if (m == e->end() || !m->is_string()) return "";
    // Trim returns a view into the temporary string from get, so the copy has to be made within
    // this same expression.
    return std::string(Trim(m->get<std::string>()));
  } catch (const Json::exception&) {
    return "";
  }
}

std::string GatewayHTTPError(int status, std::string_view body) {
  std::string msg = GatewayErrorMessage(body);
  if (!msg.empty()) return fmt::format("{} (HTTP {})", msg, status);
  return fmt::format("HTTP {}: {}", status, Trim(body));
}

std::optional<Error> NoDefaultProfileError(int status, std::string_view body,
                                           std::string_view client) {
  // Recognised by status and message prefix together; the prefix is compared with case, after the
  // message has been trimmed.
  if (status != 400 || !GatewayErrorMessage(body).starts_with("no default runtime profile")) {
    return std::nullopt;
  }
  std::string c = Lower(Trim(client));
  // Clients other than the four below are named in the message exactly as the caller passed them.
  std::string name(client);
  if (c == "codex" || c == "codex-desktop") name = "Codex";
  if (c == "claude" || c == "claude-desktop") name = "Claude";
  return Error(fmt::format(
      "Your Kestrova gateway is out of date: it still requires a default {} launch profile. Ask a "
      "Kestrova admin to upgrade it to a version that uses Client settings, or until then to set a "
      "default launch profile in LLM Management.",
      name));
}

// A blank is only remembered and is written when the next printable character arrives, which drops
// leading and trailing blanks and folds runs: "  a \n b " becomes "a b". Other control characters
// and non-ASCII bytes vanish without leaving a space, so "a\vb" becomes "ab".
std::string LaunchLineText(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_space = !out.empty();
      continue;
    }
    // Bytes above 0x7F fail one of the two tests whether char is signed (below '!') or unsigned
    // (above '~').
    if (c < '!' || c > '~') continue;
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  if (out.size() > 512) out.resize(512);
  return out;
}

std::vector<std::string> SanitizeLaunchWarnings(const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) {
    std::string line = LaunchLineText(w);
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> SanitizeAllowedModels(const std::vector<std::string>& models) {
  // The set does both the sorting and the removal of duplicates.
  std::set<std::string> kept;
  for (const auto& m : models) {
    std::string_view t = lib::base::TrimSpace(m);
    if (IsCleanModelID(t)) kept.emplace(t);
  }
  return {kept.begin(), kept.end()};
}

// At most one marker is removed: "m-1[1M]" gives "m-1" and "m-1[1m][1m]" gives "m-1[1m]". A lone
// "[1m]" is returned as it stands, since nothing would be left of it.
std::string StripContextWindowSuffix(std::string_view name) {
  std::string_view t = lib::base::TrimSpace(name);
  if (t.size() > 4 && HasContextSuffix(t)) {
    std::string_view base = t.substr(0, t.size() - 4);
    // "m [1m]" names no model m: the marker must follow the id directly.
    if (lib::base::TrimSpace(base) == base) return std::string(base);
  }
  return std::string(t);
}

bool IsCleanModelID(std::string_view id) {
  if (id.empty() || lib::base::TrimSpace(id) != id || StripContextWindowSuffix(id) != id) {
    return false;
  }
  return id.find_first_of(std::string_view(" \t\r\n[]")) == std::string_view::npos;
}

// The limit counts kept routes, so dropped ones use up no place. Of several routes with the same
// alias the first wins, even if a later one has a different upstream model.
std::vector<CodexRouteModel> SanitizeCodexRouteModels(const std::vector<CodexRouteModel>& routes) {
  std::vector<CodexRouteModel> out;
  std::set<std::string> seen;
  for (const CodexRouteModel& r : routes) {
    if (out.size() == kMaxRoutes) break;
    std::string alias(lib::base::TrimSpace(r.alias));
    // The form is tested first, so only clean aliases enter `seen`; insert then reports a repeated
    // alias through its second member.
    if (!IsCleanModelID(alias) || !seen.insert(alias).second) continue;
    out.push_back({.alias = std::move(alias),
                   .upstream_model = std::string(lib::base::TrimSpace(r.upstream_model)),
                   .context_window = r.context_window < 0 ? 0 : r.context_window});
  }
  return out;
}

std::map<std::string, std::string> SanitizeModelPresentation(
    const std::map<std::string, std::string>& config,
    const std::map<std::string, std::string>& presentation) {
  std::map<std::string, std::string> out;
  if (presentation.empty()) return out;
  // Ids are collected without their context marker, because presentation keys are plain ids: a
  // configured "up-a[1m]" makes "up-a" known, and PresentModelValue puts the marker back later.
  std::set<std::string> known;
  for (const auto& [k, v] : config) {
    if (std::string id = StripContextWindowSuffix(v); !id.empty()) known.insert(std::move(id));
  }
  // Presented names are unique and never a configured id, so the map also
  // reads backwards (presented -> upstream) without ambiguity.
  std::set<std::string> used;
  for (const auto& [upstream, presented] : presentation) {  // sorted by upstream name
    if (!known.contains(upstream)) continue;
    std::string p(lib::base::TrimSpace(presented));
    // With "up-a" and "up-b" configured, {"up-a": "X", "up-b": "X"} keeps only the first pair, and
    // {"up-a": "up-b"} is dropped because "up-b" would then stand for two models.
    if (!IsCleanModelID(p) || known.contains(p) || used.contains(p)) continue;
    used.insert(p);
    out[upstream] = p;
  }
  return out;
}

std::string GovernedSessionLine(std::string_view client, uint32_t version) {
  return fmt::format("kestrova: governed {} session using {} settings v{}", client,
                     launch::ClientSettingsLabel(client), version);
}

// The marker is taken off before cleaning and shown in words, so "m-1[1m]" becomes "m-1 (1M)". A
// name with no printable characters gives "", which GovernedModelsLine uses to leave the row out.
std::string LaunchModelName(std::string_view name) {
  std::string trimmed(lib::base::TrimSpace(name));
  std::string base = StripContextWindowSuffix(name);
  std::string shown = LaunchLineText(base);
  if (shown.empty()) return "";
  return base != trimmed ? shown + " (1M)" : shown;
}

std::string PresentModelValue(std::string_view value,
                              const std::map<std::string, std::string>& presentation) {
  if (presentation.empty()) return std::string(value);
  std::string_view trimmed = lib::base::TrimSpace(value);
  std::string id = StripContextWindowSuffix(value);
  auto it = presentation.find(id);
  if (it == presentation.end()) return std::string(value);
  // The marker as written, in its own letter case.
  return it->second + std::string(trimmed.substr(id.size()));
}

std::map<std::string, std::string> PresentClientConfig(
    const std::map<std::string, std::string>& config,
    const std::map<std::string, std::string>& presentation) {
  if (presentation.empty()) return config;
  std::map<std::string, std::string> out = config;
  for (auto& [k, v] : out) {
    // The advisor value keeps its upstream name here; GovernedModelsLine likewise works its
    // advisor row out from the unpresented config.
    if (k != "advisorModel") v = PresentModelValue(v, presentation);
  }
  return out;
}

std::string GovernedModelsLine(std::string_view client,
                               const std::map<std::string, std::string>& config,
                               const std::map<std::string, std::string>& presentation) {
  // The order of this table is the order of the entries in the printed line.
  static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"model", "Default"},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", "Opus"},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", "Sonnet"},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "Haiku"},
      {"ANTHROPIC_DEFAULT_FABLE_MODEL", "Fable"},
      {"advisorModel", "Advisor"},
  };
  // For clients labelled Codex only the "model" row is considered, and it shows the configured
  // value without a presented name.
  bool codex = launch::ClientSettingsLabel(client) == "Codex";
  std::map<std::string, std::string> shown =
      codex ? config : PresentClientConfig(config, presentation);
  std::vector<std::string> rows;
  for (const auto& [key, label] : kRows) {
    if (codex && key != "model") continue;
    std::string value;
    if (key == "advisorModel" && !codex) {
      value = launch::ClaudeAdvisorModel(&config);
    } else if (auto it = shown.find(std::string(key)); it != shown.end()) {
      value = it->second;
    }
    std::string display = LaunchModelName(value);
    if (!display.empty()) rows.push_back(fmt::format("{}: {}", label, display));
  }
  if (rows.empty()) return "";
  std::string line = "kestrova: models - ";
  for (size_t i = 0; i < rows.size(); ++i) line += (i ? " | " : "") + rows[i];
  return line;
}

std::vector<std::string> GovernedLaunchSummaryLines(const Credential& cred) {
  std::vector<std::string> lines;
  std::string models = GovernedModelsLine(cred.client_name, cred.config, cred.model_presentation);
  if (!models.empty()) lines.push_back(std::move(models));
  // The warnings were already reduced to single printable lines by SanitizeLaunchWarnings in
  // Acquire, so each gives exactly one output line.
  for (const auto& w : cred.warnings) lines.push_back("kestrova: warning: " + w);
  return lines;
}

void PrintGovernedLaunchSummary(const std::function<void(std::string_view)>& writer,
                                const Credential& cred) {
  if (!writer) return;
  for (const auto& line : GovernedLaunchSummaryLines(cred)) writer(line + "\n");
}

// Once the server has answered 200 or 201 a session may exist, so later failures must go through
// `invalid` and not return directly. CurrentKey also uses this function for renewals, with the
// options stored in the credential.
Result<std::unique_ptr<Credential>> Acquire(const Context& ctx, const AcquireOptions& o) {
  if (!o.http || !o.token)
    return Fail("create governed gateway session: no HTTP client or token source");
  ASSIGN_OR_RETURN(std::string access, o.token(ctx), "authenticate gateway session");
  std::string api = TrimRightSlashes(o.api_url);
  std::string create_url = api + "/llm-gateway/user/agent-sessions";

  Json body = Json::object();
  body["client"] = o.client;
  body["capability_schema_version"] = 1;
  try {
    // Values are JSON text, not plain strings, so a string has to carry its own quotes. A name
    // that is already in the body replaces the earlier value. Bad text fails here, before any
    // session has been requested.
    for (const auto& [k, v] : o.extra_json_fields) body[k] = Json::parse(v);
  } catch (const Json::exception& e) {
    return Fail(Error::Wrap(Error(e.what()), "encode gateway credential request"));
  }
  lib::net::Request req{
      .method = "POST",
      .url = create_url,
      .headers = {{"Authorization", "Bearer " + access}, {"Content-Type", "application/json"}},
      .body = body.dump()};
  ASSIGN_OR_RETURN(lib::net::Response res, Send(ctx, *o.http, req),
                   "create governed gateway session");
  if (res.status != 200 && res.status != 201) {
    std::string b = BoundedBody(res.body);
    if (auto e = NoDefaultProfileError(res.status, b, o.client)) return Fail(*e);
    return Fail("create governed gateway session: " + GatewayHTTPError(res.status, b));
  }

  Result<SessionAnswer> decoded = DecodeAnswer(res.body);
  // The delete URL, token source, client and ownership are filled in before any check of the
  // answer, because `invalid` calls Release on this half-built credential and Release needs them.
  auto cred = std::unique_ptr<Credential>(new Credential());
  SessionAnswer a = decoded ? *decoded : SessionAnswer{};
  cred->key_ = a.credential;
  cred->id_ = a.id;
  cred->delete_url_ = create_url + "/" + a.id;
  cred->token_ = o.token;
  cred->http_ = o.http;
  cred->owned_ = !a.id.empty();
  // The gateway URL in the answer is not used as given; TrustedGatewayURL accepts only a path from
  // it.
  cred->gateway_url = TrustedGatewayURL(api, a.gateway_url);
  cred->expires_at_ = a.expires_at;
  // Copies the options for later renewals. The HTTP client and clock inside are plain pointers, so
  // both must outlive the credential.
  cred->renew_ = o;
  cred->client_name = o.client;

  // A session that was created but fails the checks is revoked at once.
  auto invalid = [&](Error err) -> Result<std::unique_ptr<Credential>> {
    if (!cred->owned_) return Fail(std::move(err));
    // A background context, so that the session is still revoked when the caller's context has
    // been cancelled or has run out.
    lib::base::ScopedContext revoke(lib::base::WithTimeout(Context::Background(), kRevokeTimeout));
    Status st = cred->Release(revoke.ctx());
    if (!st) {
      return Fail(Error::Join(
          {std::move(err), Error::Wrap(st.error(), "revoke invalid governed gateway session")}));
    }
    return Fail(std::move(err));
  };
  if (!decoded) return invalid(Error::Wrap(decoded.error(), "decode governed gateway session"));
  if (a.id.empty() || a.credential.empty() || a.profile_config.empty()) {
    return invalid(
        Error("create governed gateway session: response omitted id, credential, or client "
              "configuration"));
  }
  Result<runtimecaps::RuntimeCapabilities> caps = runtimecaps::FromJSON(a.capabilities_json);
  // Each step runs only if the one before succeeded, so `caps` ends up holding either the
  // normalised, validated capabilities or the first error.
  if (caps) caps = runtimecaps::Normalize(*caps);
  if (caps) {
    if (Status st = runtimecaps::ValidateForClient(o.client, *caps); !st) caps = Fail(st.error());
  }
  if (!caps) return invalid(Error::Wrap(caps.error(), "create governed gateway session"));

  std::string slug(Trim(a.profile_slug));
  // Printed only after the last check that can fail, so a rejected session is not announced.
  // Renewals go through here too and print the line again.
  if (!slug.empty() && o.notice) o.notice(GovernedSessionLine(o.client, a.profile_version) + "\n");
  cred->config = a.profile_config;
  cred->model_presentation = SanitizeModelPresentation(a.profile_config, a.model_presentation);
  cred->allowed_models = SanitizeAllowedModels(a.allowed_models);
  cred->model_discovery = a.model_discovery;
  cred->codex_models = SanitizeCodexRouteModels(a.codex_models);
  cred->warnings = SanitizeLaunchWarnings(a.warnings);
  cred->capabilities = *caps;
  cred->resolved_profile_slug = slug;
  cred->resolved_profile_version = a.profile_version;
  // An answer that leaves this out is treated as requiring the client's own OAuth.
  cred->requires_client_oauth = a.requires_client_oauth.value_or(true);
  cred->usage_scope = claudeusage::Scope(o.product, o.environment, access);
  return cred;
}

// The lock is held across the whole renewal, network calls included. That is what makes concurrent
// callers share one new session, at the price that Key, ID and ExpiresAt wait as well. Acquire
// works on a separate Credential with its own lock, so calling it here cannot deadlock.
Result<std::string> Credential::CurrentKey(const Context& ctx) {
  std::lock_guard lock(mu_);
  const Clock& clock = renew_ ? ClockOf(*renew_) : lib::base::SystemClock();
  // For an expiry of 12:00:00 the key is returned as it is up to 11:54:59; from 11:55:00 on, the
  // sum is no longer less than the expiry and renewal starts.
  if (!expires_at_ || clock.Now() + kRenewBefore < *expires_at_) return key_;
  // A Fixed credential has no stored options, so it fails here once its expiry is near, even
  // though the key has not run out yet.
  if (!renew_ || renew_->client.empty()) {
    return Fail("governed gateway session is expiring and cannot be renewed");
  }
  AcquireOptions again = *renew_;
  ASSIGN_OR_RETURN(std::unique_ptr<Credential> fresh, Acquire(ctx, again),
                   "renew governed gateway session");
  // Saved before the swap below, since delete_url_ is about to point at the new session and the
  // old one still has to be revoked.
  std::string old_url = delete_url_;
  bool was_owned = owned_;
  // Only the members guarded by the lock are replaced. The config, models and capabilities stay
  // those of the first session, because other threads read them without locking.
  key_ = fresh->key_;
  id_ = fresh->id_;
  delete_url_ = fresh->delete_url_;
  expires_at_ = fresh->expires_at_;
  if (was_owned) {
    lib::base::ScopedContext revoke(lib::base::WithTimeout(Context::Background(), kRevokeTimeout));
    // The swap is already done at this point: a failed revocation makes this call return an error,
    // but the next call finds the new key in place.
    if (Status st = RevokeLocked(revoke.ctx(), old_url); !st) {
      return Fail(Error::Wrap(st.error(), "revoke replaced governed gateway session"));
    }
  }
  return key_;
}

Status Credential::Release(const Context& ctx) {
  // owned_ can be read without the lock because it is set only in Acquire, before the credential
  // is handed out. It stays true after a release, so a second call sends DELETE again and relies
  // on 404 counting as success.
  if (!owned_) return Ok();
  std::lock_guard lock(mu_);
  return RevokeLocked(ctx, delete_url_);
}

// The caller must hold mu_. The URL is a parameter because CurrentKey revokes the replaced session
// after delete_url_ has changed. It needs token_ and http_, which only Acquire sets; callers
// therefore check ownership first.
Status Credential::RevokeLocked(const Context& ctx, const std::string& delete_url) {
  // A token is asked for on each revocation, since the one used to open the session may have
  // expired in the meantime.
  ASSIGN_OR_RETURN(std::string access, token_(ctx), "refresh Kestrova access token");
  lib::net::Request req{
      .method = "DELETE", .url = delete_url, .headers = {{"Authorization", "Bearer " + access}}};
  ASSIGN_OR_RETURN(lib::net::Response res, http_->Do(ctx, req));
  if (res.status == 200 || res.status == 204 || res.status == 404) return Ok();
  return Fail(GatewayHTTPError(res.status, BoundedBody(res.body)));
}

std::string Credential::ProfileLabel() const {
  if (headless) return "headless (no settings resolved)";
  if (resolved_profile_slug.empty()) return capabilities.Preset;
  return fmt::format("v{} (preset {})", resolved_profile_version, capabilities.Preset);
}

std::string Credential::Key() const {
  std::lock_guard lock(mu_);
  return key_;
}
std::string Credential::ID() const {
  std::lock_guard lock(mu_);
  return id_;
}
std::optional<WallTime> Credential::ExpiresAt() const {
  std::lock_guard lock(mu_);
  return expires_at_;
}

// Without stored options and ownership, CurrentKey has nothing to renew and Release returns at
// once, so the missing token source and HTTP client are not touched.
std::unique_ptr<Credential> Credential::Fixed(std::string key, std::string gateway_url,
                                              std::optional<WallTime> expires_at) {
  auto c = std::unique_ptr<Credential>(new Credential());
  c->key_ = std::move(key);
  c->expires_at_ = expires_at;
  c->gateway_url = std::move(gateway_url);
  return c;
}

Result<std::unique_ptr<Credential>> AcquireHeadless(
    const Context& ctx, std::string_view api_url, std::string_view project,
    std::string_view secret_name, std::unique_ptr<secrets::SecretAccessor> reader) {
  secrets::RefreshingSecretAccessor cached(std::move(reader), std::chrono::minutes(10));
  Result<secrets::LLMGatewayConfig> sec =
      secrets::FetchLLMGatewayConfig(ctx, cached, project, secret_name);
  if (!sec) {
    return Fail(Error::Wrap(sec.error(),
                            fmt::format("read gateway secret {} from project {}",
                                        lib::base::Quote(secret_name), lib::base::Quote(project))));
  }
  // No expiry is set, so CurrentKey returns this key without looking further, and owned_ stays
  // false, so Release sends nothing.
  auto c = std::unique_ptr<Credential>(new Credential());
  c->key_ = sec->api_key;
  c->config = {{"model", sec->model}};
  c->capabilities = runtimecaps::LockedDown();
  // The empty path selects the default "/llm-gateway" below the API URL.
  c->gateway_url = TrustedGatewayURL(api_url, "");
  c->headless = true;
  return c;
}

Status WithCredential(const Context& ctx, const AcquireOptions& options,
                      const std::function<Status(Credential&)>& body) {
  ASSIGN_OR_RETURN(std::unique_ptr<Credential> cred, Acquire(ctx, options));
  PrintGovernedLaunchSummary(options.notice, *cred);
  // The result is held back, not returned, so that the revocation below runs after a failed body
  // too.
  Status result = body(*cred);
  // Created after the body has finished, so the revocation gets its full time however long the
  // body ran.
  lib::base::ScopedContext revoke(lib::base::WithTimeout(Context::Background(), kRevokeTimeout));
  // Release uses the current delete URL, so if the body caused a renewal it is the newest session
  // that is revoked here; CurrentKey dealt with the earlier ones.
  Status st = cred->Release(revoke.ctx());
  if (!st) {
    Error rev = Error::Wrap(st.error(), "revoke governed gateway credential");
    // A revocation failure alone makes the whole call fail, even when the body succeeded; when
    // both fail, the body's error comes first.
    if (!result) return Fail(Error::Join({result.error(), rev}));
    return Fail(rev);
  }
  return result;
}

}  // namespace kestrova::gatewaycred

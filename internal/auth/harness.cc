/*
 * Turns a subject into a mint request and the answer into a token, one of four verdict errors or a
 * plain error, and runs the state machine that decides which token a caller gets. Token first
 * takes over a newly reported client name, then tries the cached token, a standing verdict and the
 * back-off in that order, and asks the platform only when none of them settles the call. Verdicts
 * lead to the user's token for a time or for good, other failures to a growing delay. Methods
 * ending in Locked need mu_ held.
 */
#include "internal/auth/harness.h"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/auth/internal.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::auth {

namespace json = ::kestrova::lib::json;

const Error ErrHarnessNotSupported("harness is not supported");
const Error ErrHarnessNotPermitted("caller is not permitted to mint a harness token");
const Error ErrHarnessMintingUnsupported("platform does not support harness token minting");
const Error ErrNoRegisteredAgent("organization has no registered agent for this harness");
const Error ErrHarnessAttributionUnavailable("harness agent attribution unavailable");

namespace {

using internal::TrimSpace;
using lib::base::Fail;
using lib::base::Quote;

constexpr auto kVerdictTime = std::chrono::minutes(10);
constexpr auto kFreshMargin = std::chrono::seconds(180);

const lib::net::Client& DefaultMintClient() {
  static const lib::net::Client client(
      lib::net::ClientOptions{.timeout = std::chrono::seconds(30)});
  return client;
}

// "%w: %s" with the well-known error kept findable by Is.
Error Verdict(const Error& kind, std::string text) {
  return Error::WithCauses(std::move(text), {kind});
}

}  // namespace

bool HarnessSubject::Empty() const {
  return TrimSpace(Harness).empty() && TrimSpace(ClientName).empty();
}

std::string HarnessSubject::Label() const {
  std::string h = TrimSpace(Harness);
  return h.empty() ? TrimSpace(ClientName) : h;
}

// Harness wins when both are set. The check trims but the value goes out as stored, so the
// trimming is done beforehand in MakeHarnessSubject.
Result<std::string> HarnessSubject::Body() const {
  if (!TrimSpace(Harness).empty()) return json::Value{{"harness", Harness}}.dump();
  if (!TrimSpace(ClientName).empty()) return json::Value{{"client_name", ClientName}}.dump();
  return Fail("harness token request names neither a harness nor a client");
}

HarnessSubject MakeHarnessSubject(std::string_view harness, std::string_view client_name) {
  std::string h = TrimSpace(harness);
  if (!h.empty()) return {h, ""};
  return {"", TrimSpace(client_name)};
}

std::string HarnessMintURL(std::string_view api_url) {
  std::string base(api_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/identity/token/harness";
}

// Sorts the outcome for Token: 200 and 201 yield a token, 400, 403, 404, 405 and 409 yield errors
// that Is matches to a well-known kind, and the rest, a malformed success included, stay plain
// errors that Token treats as transient.
Result<HarnessToken> MintHarnessToken(const Context& ctx, std::string_view api_url,
                                      const HarnessSubject& subject, const lib::net::Client* client,
                                      std::string_view user_token, const Clock* clock) {
  const lib::net::Client& http = client ? *client : DefaultMintClient();
  ASSIGN_OR_RETURN(std::string body, subject.Body());
  auto res = http.Do(ctx, {.method = "POST",
                           .url = HarnessMintURL(api_url),
                           .headers = {{"Authorization", "Bearer " + std::string(user_token)},
                                       {"Content-Type", "application/json"}},
                           .body = body});
  if (!res) return Fail(Error::Wrap(res.error(), "mint harness token"));
  if (res->status == 200 || res->status == 201) {
    json::Value j = json::Value::parse(res->body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object())
      return Fail("decode harness token: invalid JSON object");
    HarnessToken t;
    int64_t expires_in = 0;
    try {
      // A missing or null key leaves the field empty; a value of another type makes get throw,
      // which the catch below turns into an error.
      auto text = [&](const char* key, std::string* out) {
        if (auto it = j.find(key); it != j.end() && !it->is_null()) *out = it->get<std::string>();
      };
      text("access_token", &t.AccessToken);
      text("harness", &t.Harness);
      text("agent_id", &t.AgentID);
      text("agent_name", &t.AgentName);
      text("azp", &t.AZP);
      if (auto it = j.find("token_type"); it != j.end() && !it->is_null() && !it->is_string()) {
        return Fail("decode harness token: token_type is not a string");
      }
      if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer())
          return Fail("decode harness token: expires_in is not an integer");
        expires_in = it->get<int64_t>();
      }
    } catch (const json::Value::exception& e) {
      return Fail(fmt::format("decode harness token: {}", e.what()));
    }
    if (TrimSpace(t.AccessToken).empty())
      return Fail("mint harness token: response omitted access_token");
    // A missing, null, zero or negative value leaves ExpiresAt at zero, which the source reads as
    // a token that does not expire. The clock is read after the answer arrives, so 900 means 900
    // seconds from then.
    if (expires_in > 0) {
      t.ExpiresAt =
          (clock ? *clock : lib::base::SystemClock()).Now() + std::chrono::seconds(expires_in);
    }
    return t;
  }
  std::string text =
      TrimSpace(std::string_view(res->body).substr(0, std::min<size_t>(res->body.size(), 2048)));
  switch (res->status) {
    case 400:
      return Fail(Verdict(ErrHarnessNotSupported, ErrHarnessNotSupported.Message() + ": " + text));
    case 403:
      return Fail(Verdict(ErrHarnessNotPermitted, ErrHarnessNotPermitted.Message() + ": " + text));
    case 404:
    case 405:
      return Fail(Verdict(
          ErrHarnessMintingUnsupported,
          fmt::format("{} (HTTP {})", ErrHarnessMintingUnsupported.Message(), res->status)));
    case 409:
      return Fail(Verdict(ErrNoRegisteredAgent, ErrNoRegisteredAgent.Message() + ": " + text));
    default: return Fail(fmt::format("mint harness token: HTTP {}: {}", res->status, text));
  }
}

// An empty logf becomes a no-op because calling an empty std::function throws, and the other
// methods log without a check. The client and clock are kept as plain pointers, so a caller that
// passes its own must keep them alive as long as the source.
HarnessTokenSource::HarnessTokenSource(std::string api_url, std::string harness, bool await_client,
                                       TokenFunc user, const lib::net::Client* client, LogFunc logf,
                                       bool degrade, const Clock* clock)
    : api_url_(std::move(api_url)),
      harness_(std::move(harness)),
      user_(std::move(user)),
      client_(client),
      logf_(logf ? std::move(logf) : LogFunc([](const std::string&) {})),
      degrade_(degrade),
      clock_(clock ? clock : &lib::base::SystemClock()),
      await_client_(await_client) {}

std::unique_ptr<HarnessTokenSource> NewHarnessTokenSource(
    std::string api_url, std::string_view harness, bool await_client, TokenFunc user,
    const lib::net::Client* client, LogFunc logf, bool degrade, const Clock* clock) {
  std::string h = TrimSpace(harness);
  if (!user || TrimSpace(api_url).empty() || (h.empty() && !await_client)) return nullptr;
  return std::make_unique<HarnessTokenSource>(std::move(api_url), std::move(h), await_client,
                                              std::move(user), client, std::move(logf), degrade,
                                              clock);
}

TokenFunc HarnessTokenFunc(HarnessTokenSource* source) {
  return [source](const Context& ctx) -> Result<std::string> {
    if (source == nullptr) return Fail("no harness token source configured");
    return source->Token(ctx);
  };
}

WallTime HarnessTokenSource::Now() const { return clock_->Now(); }

// Leaves the name in an atomic slot for the next Token call to pick up, so it need not wait for a
// mint request running under mu_. Blank names are ignored, and so is every name when the harness
// is fixed.
void HarnessTokenSource::SetClientName(std::string_view name) {
  std::string n = TrimSpace(name);
  if (n.empty() || !harness_.empty()) return;
  std::shared_ptr<const std::string> pending = pending_name_.load();
  if (pending && *pending == n) return;
  pending_name_.store(std::make_shared<const std::string>(std::move(n)));
}

// Moves the pending name into the guarded state and resets what was learned under the old one. The
// announced state is reset too, so that notices are given afresh for the new client.
void HarnessTokenSource::SyncClientNameLocked() {
  if (!harness_.empty()) return;
  std::shared_ptr<const std::string> pending = pending_name_.load();
  if (!pending || *pending == client_name_) return;
  // A new client: whatever was decided for the old one no longer holds.
  client_name_ = *pending;
  token_.clear();
  expires_at_ = WallTime{};
  state_ = AttributionState::kUnresolved;
  announced_state_ = AttributionState::kUnresolved;
  prior_verdict_.reset();
  unavailable_until_ = WallTime{};
  backoff_ = Duration{0};
  next_retry_ = WallTime{};
  last_mint_err_.reset();
}

std::optional<HarnessSubject> HarnessTokenSource::ResolveSubjectLocked() const {
  if (!harness_.empty()) return MakeHarnessSubject(harness_, "");
  if (await_client_ && !client_name_.empty()) return MakeHarnessSubject("", client_name_);
  return std::nullopt;
}

// A token with expires_in 900 is fresh up to 719 seconds after minting; at 720, now plus the
// margin equals the expiry and renewal is due. A zero expiry stays fresh for good.
bool HarnessTokenSource::FreshLocked(WallTime now) const {
  return !token_.empty() && (expires_at_ == WallTime{} || now + kFreshMargin < expires_at_);
}

// Weaker than FreshLocked: in its last three minutes a token is due for renewal but still alive,
// and Token reuses it if the renewal fails.
bool HarnessTokenSource::AliveLocked(WallTime now) const {
  return !token_.empty() && (expires_at_ == WallTime{} || now < expires_at_);
}

// Records a verdict and drops the cached token, even one not yet expired. A duration of zero
// stores a zero time, which Token reads as no re-check. The back-off is cleared so that it cannot
// hold up the first re-check.
void HarnessTokenSource::MarkUnavailableLocked(const Error& cause, Duration d) {
  state_ = AttributionState::kUnavailable;
  prior_verdict_ = cause;
  unavailable_until_ = d == Duration{0} ? WallTime{} : Now() + d;
  token_.clear();
  expires_at_ = WallTime{};
  backoff_ = Duration{0};
  next_retry_ = WallTime{};
  last_mint_err_.reset();
}

// Logs only on a change of state, so renewals and repeated verdicts stay silent.
void HarnessTokenSource::AnnounceLocked(AttributionState s, const std::string& notice) {
  if (announced_state_ == s) return;
  announced_state_ = s;
  logf_(notice);
}

// With degrade set, the call goes on with the user's token and logs a notice each time; without
// it, the error matches both ErrHarnessAttributionUnavailable and the cause through Is.
Result<std::string> HarnessTokenSource::UnattributedLocked(const Context& ctx,
                                                           const std::optional<Error>& cause) {
  std::string why = cause ? cause->Message() : "unknown cause";
  if (degrade_) {
    logf_(fmt::format(
        "kestrova: tool calls are NOT attributed to an agent, continuing on your own token because "
        "attribution is set to degrade ({})",
        why));
    return user_(ctx);
  }
  std::vector<Error> causes = {ErrHarnessAttributionUnavailable};
  if (cause) causes.push_back(*cause);
  return Fail(Error::WithCauses(ErrHarnessAttributionUnavailable.Message() + ": " + why,
                                std::move(causes)));
}

Result<std::string> HarnessTokenSource::Token(const Context& ctx) {
  std::lock_guard lock(mu_);
  SyncClientNameLocked();
  std::optional<HarnessSubject> subject = ResolveSubjectLocked();
  if (!subject) return user_(ctx);
  WallTime now = Now();
  if (FreshLocked(now)) return token_;

  // A zero until-time means the verdict has no end. Once a timed verdict lapses, the state reopens
  // but prior_verdict_ stays, which the failure path below relies on.
  if (state_ == AttributionState::kUnavailable) {
    if (unavailable_until_ == WallTime{} || now < unavailable_until_) return user_(ctx);
    state_ = AttributionState::kUnresolved;
    unavailable_until_ = WallTime{};
  }
  if (now < next_retry_) {
    if (AliveLocked(now)) return token_;
    return UnattributedLocked(ctx, last_mint_err_);
  }

  // Fails before a back-off is recorded, so the caller sees the user token's own error and the
  // next call tries again at once.
  ASSIGN_OR_RETURN(std::string user_token, user_(ctx));
  auto minted = MintHarnessToken(ctx, api_url_, *subject, client_, user_token, clock_);
  if (minted) {
    token_ = minted->AccessToken;
    expires_at_ = minted->ExpiresAt;
    state_ = AttributionState::kAttributed;
    prior_verdict_.reset();
    backoff_ = Duration{0};
    next_retry_ = WallTime{};
    last_mint_err_.reset();
    AnnounceLocked(
        AttributionState::kAttributed,
        fmt::format("kestrova: MCP tool calls attributed to agent {}", Quote(minted->AgentName)));
    return token_;
  }
  const Error& err = minted.error();
  if (err.Is(ErrNoRegisteredAgent) || err.Is(ErrHarnessMintingUnsupported) ||
      err.Is(ErrHarnessNotPermitted) || err.Is(ErrHarnessNotSupported)) {
    return OnVerdictLocked(ctx, *subject, err);
  }

  // Transient: transport, time-out, server error, bad answer.
  backoff_ = backoff_ == Duration{0} ? Duration(std::chrono::seconds(2))
                                     : std::min<Duration>(backoff_ * 2, std::chrono::seconds(30));
  // Waits run 2, 4, 8, 16 and then 30 seconds, as doubling 16 would pass the cap.
  next_retry_ = now + backoff_;
  last_mint_err_ = err;
  if (AliveLocked(now)) {
    logf_(fmt::format("kestrova: harness token renewal failed, reusing current token ({})",
                      err.Message()));
    return token_;
  }
  token_.clear();
  expires_at_ = WallTime{};
  // Set only when a timed verdict had lapsed and this was its re-check: a success or a new client
  // name clears it, and a lasting verdict never gets this far. The earlier verdict is renewed for
  // ten minutes, so callers get the user's token even with degrade off.
  if (prior_verdict_) {
    logf_(fmt::format(
        "kestrova: could not re-check harness attribution, continuing agent-less as before ({})",
        err.Message()));
    // Copied because MarkUnavailableLocked takes a reference and assigns it to prior_verdict_
    // itself.
    Error verdict = *prior_verdict_;
    MarkUnavailableLocked(verdict, kVerdictTime);
    return user_(ctx);
  }
  state_ = AttributionState::kUnresolved;
  return UnattributedLocked(ctx, err);
}

// Sorts verdicts by how long they hold: no agent (409) or no minting support (404, 405) for ten
// minutes, not permitted (403) and not supported (400) with no re-check unless a new client name
// arrives. The client notice is logged at each timed verdict, while the other notice passes
// through AnnounceLocked.
Result<std::string> HarnessTokenSource::OnVerdictLocked(const Context& ctx,
                                                        const HarnessSubject& subject,
                                                        const Error& err) {
  auto client_notice = [&] {
    if (!subject.ClientName.empty()) {
      logf_(
          fmt::format("kestrova: MCP client {} did not resolve to an agent in your organization — "
                      "tool calls will "
                      "not be attributed ({})",
                      Quote(subject.ClientName), err.Message()));
    }
  };
  const std::string unavailable = fmt::format(
      "kestrova: harness attribution unavailable — continuing without it ({})", err.Message());
  if (err.Is(ErrNoRegisteredAgent)) {
    client_notice();
    MarkUnavailableLocked(err, kVerdictTime);
    AnnounceLocked(
        AttributionState::kUnavailable,
        fmt::format(
            "kestrova: no {} agent registered for your organization — tool calls will not be "
            "attributed to an agent ({})",
            Quote(subject.Label()), err.Message()));
  } else if (err.Is(ErrHarnessMintingUnsupported)) {
    client_notice();
    MarkUnavailableLocked(err, kVerdictTime);
    AnnounceLocked(AttributionState::kUnavailable, unavailable);
  } else {
    MarkUnavailableLocked(err, Duration{0});
    AnnounceLocked(AttributionState::kUnavailable, unavailable);
  }
  return user_(ctx);
}

}  // namespace kestrova::auth

// Credential resolution: the installation's platform credentials, then
// GITHUB_TOKEN, then the `gh` sign-in; or a GitHub App.
#include <charconv>

#include "internal/agentguard/sandbox.h"
#include "internal/embedded/github/internal.h"
#include "lib/base/env.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::github {
namespace {

namespace proc = ::kestrova::lib::proc;

// How long the output streams of a `gh` that outlived its limit are awaited.
constexpr auto kGhDrainGrace = std::chrono::seconds(1);
// Applies to each stream separately. Output beyond it marks the run as truncated, and ghAuthToken
// then gives up rather than use a cut token.
constexpr size_t kGhOutputCap = 64 * 1024;

// Text of nothing but white space gives "". Otherwise both ends are inclusive, hence the + 1: in "
// ab\n" the first hit is 2 and the last 3, which keeps two characters.
std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// Missing credentials, a missing key and an empty value all look the same to the callers, which
// test only for "".
std::string valueOf(const std::optional<Credentials>& creds, const std::string& key) {
  if (!creds) return "";
  auto it = creds->find(key);
  return it == creds->end() ? "" : it->second;
}

// A signed 64-bit decimal of at least 1.
std::optional<int64_t> positive(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars skips no white space and accepts no "+", and the end check refuses trailing text
  // such as "12x". Overflow arrives as an error code, and "0" or "-5" fail the lower bound.
  if (ec != std::errc() || p != s.data() + s.size() || v < 1) return std::nullopt;
  return v;
}

// Problems do not leave as a failed result but are stored in AppErr. AppMode is set from the start
// and stays set, so a broken App setup is never replaced by a token from the environment or from
// gh.
ghConfig resolveAppConfig(const std::optional<Credentials>& creds, const std::string& app_id) {
  ghConfig c{.BaseURL = valueOf(creds, "base_url"), .AppMode = true};
  // Returns a copy of the configuration as filled so far, with the error added.
  auto fail = [&](std::string text) {
    c.AppErr = base::Error(std::move(text));
    return c;
  };
  auto id = positive(app_id);
  if (!id) return fail("app_id must be a positive integer");
  c.AppID = *id;
  const std::string key = valueOf(creds, "private_key");
  // Only the test for emptiness trims; the parser receives the key exactly as stored.
  if (trimSpace(key).empty()) return fail("private_key is required with app_id");
  auto parsed = parsePrivateKey(key);
  if (!parsed) {
    c.AppErr = parsed.error();
    return c;
  }
  c.AppKey = std::move(*parsed);
  const std::string installation = trimSpace(valueOf(creds, "installation_id"));
  const std::string org = trimSpace(valueOf(creds, "org"));
  // The installation id takes precedence over the organisation. A malformed id is an error even
  // when org is set, not a reason to fall back to it.
  if (!installation.empty()) {
    auto iid = positive(installation);
    if (!iid) return fail("installation_id must be a positive integer");
    c.InstallationID = *iid;
  } else if (!org.empty()) {
    // The organisation enters the lookup's path as one segment.
    if (org == "." || org == "..") return fail("org must not be '.' or '..'");
    c.Org = org;
  } else {
    return fail("GitHub App mode needs installation_id or org");
  }
  return c;
}

}  // namespace

// Every way to fail, from a missing program to a bad exit, gives "", so the caller simply ends up
// without a token.
std::string ghAuthToken(const Options& o, const std::string& hostname) {
  auto path = o.look_path ? o.look_path("gh") : proc::LookPath("gh");
  if (!path) return "";
  std::vector<std::string> args = {"gh", "auth", "token"};
  // Without it gh answers with the public service's token, whatever host
  // the provider talks to.
  if (!hostname.empty()) {
    args.push_back("--hostname");
    args.push_back(hostname);
  }
  // Starts from the background context, so only the time limit ends the run. The scope must
  // outlive proc::Run, which uses its context.
  base::ScopedContext limited(base::WithTimeout(base::Context::Background(), o.gh_time_limit));
  // With null input and a session of its own, gh has no terminal to prompt on and cannot wait for
  // an answer.
  auto cmd = agentguard::Confine(proc::Command{.path = *path,
                                               .args = std::move(args),
                                               .env = proc::Environ(),
                                               .std_in = proc::Stdio::Null(),
                                               .grouping = proc::Grouping::kNewSession},
                                 agentguard::Program::kGh);
  if (!cmd) return "";
  auto r = proc::Run(limited.ctx(), *cmd,
                     {.stdout_cap = kGhOutputCap,
                      .stderr_cap = kGhOutputCap,
                      .term_grace = std::chrono::milliseconds(100),
                      .drain_grace = kGhDrainGrace});
  // Output counts only from a run that ended by itself, succeeded and fitted the cap.
  if (!r || r->interrupted || !r->state.Success() || r->out.truncated) return "";
  return trimSpace(r->out.data);
}

// A non-blank app_id decides the mode before any token is looked at. After that each source is
// asked only if the previous one gave nothing, so gh is not started when a token is already known.
ghConfig resolveConfig(const std::optional<Credentials>& creds, const Options& o) {
  const std::string app_id = trimSpace(valueOf(creds, "app_id"));
  if (!app_id.empty()) return resolveAppConfig(creds, app_id);
  ghConfig c{.Token = valueOf(creds, "token"), .BaseURL = valueOf(creds, "base_url")};
  if (c.Token.empty()) {
    auto env = o.lookup_env ? o.lookup_env("GITHUB_TOKEN") : base::LookupEnv("GITHUB_TOKEN");
    // A variable that is set but empty counts as absent, and the search goes on to gh.
    c.Token = env.value_or("");
  }
  if (c.Token.empty()) {
    std::string host;
    if (!c.BaseURL.empty()) {
      if (auto u = gh::ParseURL(c.BaseURL)) host = u->Hostname();
    }
    c.Token = ghAuthToken(o, host);
  }
  return c;
}

}  // namespace kestrova::embedded::github

// What `serve` reads before it serves: its options, the client credentials,
// the first-class settings, the denied command patterns and the context a
// Kestrova-launched Claude Desktop hands its gateway.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/serve/serve.h"
#include "cli/serve/tasks.h"
#include "internal/appdirs/appdirs.h"
#include "internal/clustercreds/clustercreds.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::cli::serve {

namespace json = ::kestrova::lib::json;

using lib::base::Ok;

namespace {

constexpr std::string_view kClientIDVar = "KESTROVA_CLIENT_ID";
constexpr std::string_view kClientSecretVar = "KESTROVA_CLIENT_SECRET";
constexpr std::string_view kBlockedCommandsVar = "KESTROVA_BLOCKED_COMMANDS";
// The control socket answers in one line; a larger answer is refused.
constexpr size_t kMaxContextReply = 1 << 20;
constexpr int kContextTimeoutMs = 2000;
// One pattern list fits in an environment variable.
constexpr size_t kMaxBlockedCommandsText = 1 << 20;

std::string firstNonEmpty(std::string_view option, std::string_view var, const LookupFunc& lookup) {
  if (!option.empty()) return std::string(option);
  std::optional<std::string> v = lookup(var);
  return v.value_or("");
}

// Waits for `events` on `fd` until `deadline`.
lib::base::Status waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return lib::base::Fail("i/o timeout");
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return lib::base::Fail(std::strerror(errno));
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ServeOptions& ServeOpts() {
  static ServeOptions* o = new ServeOptions();
  return *o;
}

void registerM2MFlags(Command& cmd) {
  ServeOptions& o = ServeOpts();
  cmd.Flags().StringVar(&o.client_id, "client-id", "",
                        "OAuth client ID for m2m stdio auth (or KESTROVA_CLIENT_ID)");
  cmd.Flags().StringVar(
      &o.client_secret, "client-secret", "",
      "OAuth client secret for m2m stdio auth (or KESTROVA_CLIENT_SECRET, the safer "
      "road: a command line is visible to every local process until it is "
      "blanked)");
  cmd.Flags().BoolVar(&o.disable_policy_cache, "disable-policy-cache", false,
                      "never fall back to the cached policy bundle on a policy-service outage; "
                      "fail closed instead");
}

void registerFirstClassFlags(Command& cmd) {
  ServeOptions& o = ServeOpts();
  cmd.Flags().BoolVar(&o.first_class_tools, "first-class-tools", false,
                      "list local and Narvex-projected tools directly in tools/list next to the "
                      "meta-tools (overrides [gateway] first_class_tools)");
  cmd.Flags().IntVar(&o.first_class_budget, "first-class-budget", 128000,
                     "token budget for first-class tools, admitted whole provider by whole "
                     "provider (overrides [gateway] first_class_budget_tokens)");
}

void registerClusterCredsFlags(Command& cmd) {
  ServeOptions& o = ServeOpts();
  cmd.Flags().StringVar(&o.cluster_creds_project, "cluster-creds-project",
                        std::string(clustercreds::kDefaultProject),
                        "GCP project holding the cluster kubeconfig + SA-key secrets.");
  cmd.Flags().StringVar(&o.kubeconfig_secret, "kubeconfig-secret",
                        std::string(clustercreds::kDefaultKubeconfigSecret),
                        "GCP secret name for the multi-cluster kubeconfig.");
  cmd.Flags().StringVar(&o.cluster_sa_key_secret, "cluster-sa-key-secret",
                        std::string(clustercreds::kDefaultSAKeySecret),
                        "GCP secret name for the cluster-auth SA JSON key.");
}

void registerGCPSAKeyFlags(Command& cmd) {
  ServeOptions& o = ServeOpts();
  cmd.Flags().StringVar(&o.gcp_sa_key_secret, "gcp-sa-key-secret", "",
                        "GCP secret name holding a service-account JSON key; embedded Google "
                        "providers authenticate as it instead of ambient ADC. Fails closed if "
                        "the secret cannot be used.");
  cmd.Flags().StringVar(&o.gcp_sa_key_project, "gcp-sa-key-project", "",
                        "GCP project holding the --gcp-sa-key-secret secret (default: "
                        "--gcp-project).");
}

Result<M2MCreds> resolveM2MCreds(std::string_view id_option, std::string_view secret_option,
                                 std::string_view configured_id, const LookupFunc& lookup) {
  std::string id = firstNonEmpty(id_option, kClientIDVar, lookup);
  std::string secret = firstNonEmpty(secret_option, kClientSecretVar, lookup);
  if (id.empty() && secret.empty()) return M2MCreds{};
  if (id.empty()) id = std::string(configured_id);
  if (!id.empty() && !secret.empty()) {
    return M2MCreds{.client_id = std::move(id), .client_secret = std::move(secret), .on = true};
  }
  return lib::base::Fail(
      fmt::format("both client-id and client-secret are required for m2m mode (set "
                  "--client-id/--client-secret or {}/{})",
                  kClientIDVar, kClientSecretVar));
}

LookupFunc takeSignInVariables(const LookupFunc& lookup) {
  std::map<std::string, std::optional<std::string>, std::less<>> taken;
  for (std::string_view name : {kClientIDVar, kClientSecretVar}) {
    taken[std::string(name)] = lookup(name);
    // unsetenv drops the entry but leaves its bytes in the block that
    // /proc/<pid>/environ shows to every process of the user: blank them.
    if (char* value = ::getenv(std::string(name).c_str())) {
      std::fill(value, value + std::strlen(value), 'x');
    }
    ::unsetenv(std::string(name).c_str());
  }
  return [taken = std::move(taken), lookup](std::string_view name) -> std::optional<std::string> {
    if (auto it = taken.find(name); it != taken.end()) return it->second;
    return lookup(name);
  };
}

Result<FirstClassSettings> firstClassSettings(const Command& cmd, const config::Config& cfg) {
  const ServeOptions& o = ServeOpts();
  FirstClassSettings s{.enabled = cfg.Gateway.FirstClassToolsEnabled(),
                       .budget = cfg.Gateway.FirstClassBudget(128000)};
  if (cmd.Changed("first-class-tools")) s.enabled = o.first_class_tools;
  if (cmd.Changed("first-class-budget")) s.budget = o.first_class_budget;
  if (s.budget < 0) {
    return lib::base::Fail(fmt::format("first-class budget must be >= 0, got {}", s.budget));
  }
  return s;
}

Result<std::vector<std::string>> serveBlockedCommands(std::string_view text) {
  if (lib::base::TrimSpace(text).empty()) return std::vector<std::string>{};
  auto invalid = [](std::string_view why) {
    return lib::base::Fail(fmt::format("invalid {} (want a JSON array of command patterns): {}",
                                       kBlockedCommandsVar, why));
  };
  if (text.size() > kMaxBlockedCommandsText) return invalid("text exceeds 1048576 bytes");
  json::Value doc;
  try {
    doc = json::Value::parse(text);
  } catch (const json::Value::exception& e) {
    return invalid(e.what());
  }
  if (doc.is_null()) return std::vector<std::string>{};
  if (!doc.is_array()) return invalid("not an array");
  std::vector<std::string> out;
  for (const auto& v : doc) {
    if (!v.is_string()) return invalid("an element is not a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

bool isDesktopContextVariable(std::string_view name) {
  // The variables of the gateway's MCP server entry: the governed-run
  // marker, the desktop workspace and proxy, the harness, the runtime
  // settings and denied commands, the session, and the launch secrets the
  // entry sets empty.
  static const std::set<std::string_view, std::less<>> kNames = {
      "KESTROVA_GOVERNED_RUN",
      "KESTROVA_DESKTOP_WORKSPACE",
      "KESTROVA_MCP_PROXY_URL",
      "KESTROVA_HARNESS",
      "KESTROVA_RUNTIME_ENVIRONMENT_MODE",
      "KESTROVA_RUNTIME_CAPABILITIES",
      "KESTROVA_BLOCKED_COMMANDS",
      "KESTROVA_SESSION_DIR",
      "KESTROVA_SESSION_ID",
      "KESTROVA_RUN_GATEWAY_API_KEY",
      "ANTHROPIC_CUSTOM_HEADERS",
      "CLAUDE_CODE_OAUTH_TOKEN",
  };
  return kNames.contains(name);
}

FetchDesktopContextFunc& fetchClaudeDesktopContextFunc() {
  static FetchDesktopContextFunc* f =
      new FetchDesktopContextFunc([](std::string_view op) -> Result<DesktopContextReply> {
        ASSIGN_OR_RETURN(std::string path, appdirs::Runtime({"claude-desktop.sock"}));
        return fetchDesktopContextAt(path, op);
      });
  return *f;
}

Result<DesktopContextReply> fetchDesktopContextAt(const std::string& socket_path,
                                                  std::string_view op) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kContextTimeoutMs);
  auto notRunning = [](std::string_view why) {
    return lib::base::Fail(fmt::format("no Kestrova Claude Desktop session is running: {}", why));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) return notRunning("socket path too long");
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return notRunning(std::strerror(errno));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return notRunning(std::strerror(errno));
    if (auto st = waitFd(s.fd, POLLOUT, deadline); !st) return notRunning(st.error().Message());
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return notRunning(std::strerror(err));
  }
  const std::string request = json::Value{{"op", std::string(op)}}.dump() + "\n";
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (auto st = waitFd(s.fd, POLLOUT, deadline); !st) {
        return lib::base::Fail(
            fmt::format("ask the Kestrova Claude Desktop session: {}", st.error().Message()));
      }
      continue;
    }
    return lib::base::Fail(
        fmt::format("ask the Kestrova Claude Desktop session: {}", std::strerror(errno)));
  }
  std::string reply;
  for (;;) {
    if (reply.find('\n') != std::string::npos) break;
    if (reply.size() > kMaxContextReply) {
      return lib::base::Fail("malformed answer from the Kestrova Claude Desktop session");
    }
    if (auto st = waitFd(s.fd, POLLIN, deadline); !st) {
      return lib::base::Fail(fmt::format("read the Kestrova Claude Desktop session's answer: {}",
                                         st.error().Message()));
    }
    char buf[4096];
    ssize_t n = ::recv(s.fd, buf, sizeof(buf), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return lib::base::Fail(fmt::format("read the Kestrova Claude Desktop session's answer: {}",
                                         std::strerror(errno)));
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  if (size_t nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl);
  if (reply.size() > kMaxContextReply) {
    return lib::base::Fail("malformed answer from the Kestrova Claude Desktop session");
  }
  DesktopContextReply out;
  try {
    json::Value doc = json::Value::parse(reply);
    if (!doc.is_object()) throw json::Value::type_error::create(302, "not an object", nullptr);
    if (auto it = doc.find("token"); it != doc.end()) out.token = it->get<std::string>();
    if (auto it = doc.find("error"); it != doc.end()) out.error = it->get<std::string>();
    if (auto it = doc.find("env"); it != doc.end()) {
      for (auto& [k, v] : it->items()) out.env[k] = v.get<std::string>();
    }
  } catch (const json::Value::exception&) {
    return lib::base::Fail("malformed answer from the Kestrova Claude Desktop session");
  }
  if (!out.error.empty()) return lib::base::Fail("refused: " + out.error);
  if (op == "credential" && out.token.empty()) {
    return lib::base::Fail("the Kestrova Claude Desktop session returned no credential");
  }
  if (op == "mcp-context" && out.env.empty()) {
    return lib::base::Fail("the Kestrova Claude Desktop session returned no MCP context");
  }
  return out;
}

Status applyClaudeDesktopStaticContext(std::ostream& err, const LookupFunc& lookup) {
  if (lookup("KESTROVA_DESKTOP_STATIC_PROFILE").value_or("") != "1") return Ok();
  auto reply = fetchClaudeDesktopContextFunc()("mcp-context");
  if (!reply) {
    writeLine(err, fmt::format("[serve] Claude Desktop session context unavailable: {}; this "
                               "serve runs only inside a Kestrova-launched Claude Desktop",
                               reply.error().Message()));
    return lib::base::Fail(
        lib::base::Wrap(reply.error(), "claude Desktop session context unavailable"));
  }
  for (const auto& [name, value] : reply->env) {
    // The session answers for a desktop whose process tree we do not
    // control: only the gateway's own variables may come from it, never
    // PATH, LD_PRELOAD or anything else a child would inherit.
    if (!isDesktopContextVariable(name)) {
      writeLine(err, fmt::format("[serve] Claude Desktop session context: refusing {} (not a "
                                 "gateway variable)",
                                 lib::base::Quote(name)));
      continue;
    }
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      return lib::base::Fail(fmt::format("apply Claude Desktop session context: setenv {}: {}",
                                         name, std::strerror(errno)));
    }
  }
  return Ok();
}

}  // namespace kestrova::cli::serve

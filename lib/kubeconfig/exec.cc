// The exec credential plug-in protocol.
#include "lib/kubeconfig/exec.h"

#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/env.h"
#include "lib/json/json.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"

namespace kestrova::lib::kubeconfig {
namespace {

using base::Fail;

// The cluster as the plug-in's KUBERNETES_EXEC_INFO carries it, members in
// kubectl's order.
json::OrderedValue ClusterInfo(const ClientConfig& c) {
  // The server and the closing null config are written in every case. The other members are left
  // out at their empty or false value, so a host with only `insecure` set gives server,
  // insecure-skip-tls-verify and config.
  json::OrderedValue j = {{"server", c.host}};
  if (!c.tls_server_name.empty()) j["tls-server-name"] = c.tls_server_name;
  if (c.insecure) j["insecure-skip-tls-verify"] = true;
  if (!c.ca_pem.empty()) j["certificate-authority-data"] = base::Base64Encode(c.ca_pem);
  if (!c.proxy_url.empty()) j["proxy-url"] = c.proxy_url;
  if (c.disable_compression) j["disable-compression"] = true;
  j["config"] = nullptr;
  return j;
}

}  // namespace

std::vector<std::string> ExecEnvironment(const ExecConfig& exec, const ClientConfig& cluster) {
  std::vector<std::string> env = base::Environ();
  json::OrderedValue spec = json::OrderedValue::object();
  if (exec.provide_cluster_info) spec["cluster"] = ClusterInfo(cluster);
  spec["interactive"] = false;
  json::OrderedValue info = {
      {"kind", "ExecCredential"}, {"apiVersion", exec.api_version}, {"spec", spec}};
  // The plug-in's own variables go in first and KUBERNETES_EXEC_INFO last, so the generated value
  // wins over an entry of that name in exec.env.
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& v : exec.env) extra.emplace_back(v.name, v.value);
  // kubectl writes it with an encoder, so it ends with a line break.
  extra.emplace_back("KUBERNETES_EXEC_INFO", info.dump() + "\n");
  // A later entry of a name replaces an earlier one in place, so each name
  // appears once.
  for (const auto& [name, value] : extra) {
    std::string entry = name + "=" + value;
    bool replaced = false;
    for (auto& e : env) {
      // The "=" is part of the comparison: HOME matches "HOME=/root" but not "HOMEDIR=/x".
      if (e.compare(0, name.size() + 1, name + "=") == 0) {
        if (!replaced) {
          e = entry;
          replaced = true;
        } else {
          // A second inherited copy is blanked, not erased, because erasing here would invalidate
          // the loop's iterators. The std::erase after the loops drops the blanks.
          e.clear();
        }
      }
    }
    if (!replaced) env.push_back(entry);
  }
  std::erase(env, std::string());
  return env;
}

Result<ExecCredential> RunExecPlugin(const base::Context& parent, const ExecConfig& exec,
                                     const ClientConfig& cluster, std::chrono::nanoseconds timeout,
                                     const CommandWrap& wrap) {
  base::ScopedContext bounded(base::WithTimeout(parent, timeout));
  const base::Context& ctx = bounded.ctx();
  std::string path = exec.command;
  // A command with a slash is taken as a path without a search; a bare name is looked up, and the
  // install hint is added only when that lookup fails.
  if (path.find('/') == std::string::npos) {
    auto found = proc::LookPath(path);
    if (!found) {
      std::string text = fmt::format("exec: executable {} not found", exec.command);
      if (!exec.install_hint.empty()) text += "\n\n" + exec.install_hint;
      return Fail(text);
    }
    path = *found;
  }
  // argv[0] stays the name as configured, even when `path` holds the place it was found.
  std::vector<std::string> args = {exec.command};
  args.insert(args.end(), exec.args.begin(), exec.args.end());
  // The null input agrees with "interactive": false in KUBERNETES_EXEC_INFO.
  proc::Command cmd{.path = path,
                    .args = std::move(args),
                    .env = ExecEnvironment(exec, cluster),
                    .std_in = proc::Stdio::Null()};
  if (wrap) {
    ASSIGN_OR_RETURN(cmd, wrap(std::move(cmd)), "exec");
  }
  ASSIGN_OR_RETURN(proc::RunResult r,
                   proc::Run(ctx, cmd,
                             {.stdout_cap = kMaxExecOutputBytes,
                              .stderr_cap = 64 << 10,
                              .term_grace = std::chrono::seconds(1)}),
                   "exec");
  // Tested before the exit state, since a plug-in stopped at the deadline would otherwise be
  // reported by its exit code. Wrapping keeps the cause, so callers can still ask
  // Is(kDeadlineExceeded).
  if (r.interrupted) return Fail(Error::Wrap(*r.interrupted, "exec: " + exec.command));
  if (!r.state.Success())
    return Fail(fmt::format("exec: executable {} failed with exit code {}", exec.command,
                            r.state.ExitCode()));
  // Comes before parsing: JSON cut off at the cap would otherwise be reported as a decoding error,
  // hiding the real cause.
  if (r.out.truncated)
    return Fail(
        fmt::format("exec: output of {} exceeds {} bytes", exec.command, kMaxExecOutputBytes));
  auto v = json::Parse(r.out.data);
  // value() below throws on anything but an object, so arrays and scalars have to stop here.
  if (!v || !v->is_object())
    return Fail("decoding stdout: " + (v ? std::string("not an object") : v.error().Message()));
  std::string version = v->value("apiVersion", std::string());
  if (version != exec.api_version)
    return Fail(
        fmt::format("exec plugin is configured to use API version {}, plugin returned version {}",
                    exec.api_version, version));
  // A missing status defaults to null, so absent, null and non-object statuses share one error.
  auto status = v->value("status", json::Value());
  if (!status.is_object()) return Fail("exec plugin didn't return a status field");
  ExecCredential cred{
      .token = status.value("token", std::string()),
      .client_certificate_data = status.value("clientCertificateData", std::string()),
      .client_key_data = status.value("clientKeyData", std::string()),
      .expiration_timestamp = status.value("expirationTimestamp", std::string())};
  if (cred.token.empty() && cred.client_certificate_data.empty() && cred.client_key_data.empty())
    return Fail("exec plugin didn't return a token or cert/key pair");
  // Comparing the two empty() results is an exclusive or. A token does not excuse half a pair:
  // token "t" with a certificate and no key passes the check above and fails here.
  if (cred.client_certificate_data.empty() != cred.client_key_data.empty())
    return Fail("exec plugin returned only certificate or key, not both");
  return cred;
}

}  // namespace kestrova::lib::kubeconfig

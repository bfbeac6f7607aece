// The client settings of a context, checked as kubectl checks them, and the
// in-cluster settings of a pod.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/core.h>

#include "lib/base/env.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/kubeconfig/internal.h"
#include "lib/kubeconfig/kubeconfig.h"
#include "lib/platform/paths.h"

namespace kestrova::lib::kubeconfig {
namespace {

using base::Fail;

const Error kErrEmptyCluster = Error("cluster has no server defined");

constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

Result<std::string> ReadSmallFile(const std::string& path) {
  return internal::ReadRegularFile(path, kMaxReferencedFileBytes);
}

std::string GoList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

std::vector<Error> ValidateAuthInfo(const std::string& name, const AuthInfo& a) {
  std::vector<Error> errs;
  std::vector<std::string> methods;
  bool using_auth_path = false;
  if (!a.token.empty()) methods.push_back("token");
  if (!a.username.empty() || !a.password.empty()) methods.push_back("basicAuth");
  if (!a.client_certificate.empty() || !a.client_certificate_data.empty()) {
    if (!a.client_certificate.empty() && !a.client_certificate_data.empty())
      errs.emplace_back(fmt::format(
          "client-cert-data and client-cert are both specified for {}. client-cert-data will "
          "override.",
          name));
    if (!a.client_key.empty() && !a.client_key_data.empty())
      errs.emplace_back(fmt::format(
          "client-key-data and client-key are both specified for {}; client-key-data will "
          "override",
          name));
    if (a.client_key.empty() && a.client_key_data.empty())
      errs.emplace_back(fmt::format(
          "client-key-data or client-key must be specified for {} to use the clientCert "
          "authentication method.",
          name));
    if (!a.client_certificate.empty()) {
      if (auto r = ReadSmallFile(a.client_certificate); !r)
        errs.emplace_back(fmt::format("unable to read client-cert {} for {} due to {}",
                                      a.client_certificate, name, r.error().Message()));
    }
    if (!a.client_key.empty()) {
      if (auto r = ReadSmallFile(a.client_key); !r)
        errs.emplace_back(fmt::format("unable to read client-key {} for {} due to {}", a.client_key,
                                      name, r.error().Message()));
    }
  }
  if (a.exec) {
    if (a.auth_provider)
      errs.emplace_back(fmt::format(
          "authProvider cannot be provided in combination with an exec plugin for {}", name));
    if (a.exec->command.empty())
      errs.emplace_back(
          fmt::format("command must be specified for {} to use exec authentication plugin", name));
    if (a.exec->api_version.empty())
      errs.emplace_back(fmt::format(
          "apiVersion must be specified for {} to use exec authentication plugin", name));
    for (const auto& v : a.exec->env) {
      if (v.name.empty())
        errs.emplace_back(fmt::format(
            "env variable name must be specified for {} to use exec authentication plugin", name));
    }
    const std::string& m = a.exec->interactive_mode;
    if (!m.empty() && m != "Never" && m != "IfAvailable" && m != "Always")
      errs.emplace_back(fmt::format("invalid interactiveMode for {}: {}", name, base::Quote(m)));
  }
  if (methods.size() > 1 && !using_auth_path)
    errs.emplace_back(fmt::format(
        "more than one authentication method found for {}; found {}, only one is allowed", name,
        GoList(methods)));
  if ((!a.impersonate_uid.empty() || !a.impersonate_groups.empty() ||
       !a.impersonate_user_extra.empty()) &&
      a.impersonate.empty())
    errs.emplace_back(fmt::format(
        "requesting uid, groups or user-extra for {} without impersonating a user", name));
  return errs;
}

std::vector<Error> ValidateCluster(const std::string& name, const Cluster& c) {
  Cluster blank;
  blank.location_of_origin = c.location_of_origin;
  if (c == blank) return {kErrEmptyCluster};
  std::vector<Error> errs;
  if (c.server.empty()) {
    errs.emplace_back(name.empty() ? std::string("default cluster has no server defined")
                                   : "no server found for cluster " + base::Quote(name));
  }
  if (!c.certificate_authority.empty() && !c.certificate_authority_data.empty())
    errs.emplace_back(fmt::format(
        "certificate-authority-data and certificate-authority are both specified for {}. "
        "certificate-authority-data will override.",
        name));
  if (!c.certificate_authority.empty()) {
    if (auto r = ReadSmallFile(c.certificate_authority); !r)
      errs.emplace_back(fmt::format("unable to read certificate-authority {} for {} due to {}",
                                    c.certificate_authority, name, r.error().Message()));
  }
  return errs;
}

Error Invalid(const std::vector<Error>& errs) {
  if (errs.size() == 1)
    return Error::WithCauses("invalid configuration: " + errs[0].Message(), errs);
  std::string text = "invalid configuration: [";
  for (size_t i = 0; i < errs.size(); ++i) text += (i ? ", " : "") + errs[i].Message();
  return Error::WithCauses(text + "]", errs);
}

}  // namespace

namespace internal {

Result<std::string> ReadRegularFile(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    std::string text = fmt::format("open {}: {}", path, std::strerror(err));
    if (err == ENOENT) return Fail(Error::WithCauses(text, {kErrNotExist}));
    return Fail(text);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("read {}: not a regular file", path));
  }
  std::string data;
  char buf[65536];
  while (data.size() <= max) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > max) return Fail(fmt::format("read {}: file exceeds {} bytes", path, max));
  return data;
}

}  // namespace internal

const Error kErrEmptyConfig =
    Error("no configuration has been provided, try setting KUBERNETES_MASTER environment variable");
const Error kErrNotInCluster = Error(
    "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
    "KUBERNETES_SERVICE_PORT must be defined");

Result<ClientConfig> BuildClientConfig(const Config& config, const Overrides& overrides) {
  std::string context_name = overrides.context.empty() ? config.current_context : overrides.context;
  std::vector<Error> errs;
  Context ctx;
  if (!context_name.empty()) {
    if (auto it = config.contexts.find(context_name); it != config.contexts.end())
      ctx = it->second;
    else
      errs.emplace_back("context was not found for specified context: " + context_name);
  }
  AuthInfo user;
  if (auto it = config.users.find(ctx.user); it != config.users.end()) user = it->second;
  Cluster cluster;
  if (auto it = config.clusters.find(ctx.cluster); it != config.clusters.end())
    cluster = it->second;
  for (auto& e : ValidateAuthInfo(ctx.user, user)) errs.push_back(std::move(e));
  for (auto& e : ValidateCluster(ctx.cluster, cluster)) errs.push_back(std::move(e));
  if (errs.size() == 1 && errs[0].SameAs(kErrEmptyCluster)) return Fail(Invalid({kErrEmptyConfig}));
  if (!errs.empty()) return Fail(Invalid(errs));

  ClientConfig cc{.host = cluster.server,
                  .proxy_url = cluster.proxy_url,
                  .disable_compression = cluster.disable_compression,
                  .context = context_name,
                  .namespace_ = ctx.namespace_,
                  .cluster_name = ctx.cluster,
                  .user_name = ctx.user};
  cc.impersonate = {.user = user.impersonate,
                    .uid = user.impersonate_uid,
                    .groups = user.impersonate_groups,
                    .extra = user.impersonate_user_extra};
  bool tls = cc.host.starts_with("https://") || !cluster.certificate_authority.empty() ||
             !cluster.certificate_authority_data.empty() || cluster.insecure_skip_tls_verify ||
             !cluster.tls_server_name.empty() || !user.client_certificate.empty() ||
             !user.client_certificate_data.empty();
  // As kubectl: credentials go only to a server reached over TLS.
  if (!tls) return cc;
  cc.insecure = cluster.insecure_skip_tls_verify;
  cc.tls_server_name = cluster.tls_server_name;
  if (!cluster.certificate_authority_data.empty()) {
    cc.ca_pem = cluster.certificate_authority_data;
  } else if (!cluster.certificate_authority.empty()) {
    ASSIGN_OR_RETURN(cc.ca_pem, ReadSmallFile(cluster.certificate_authority));
  }
  cc.bearer_token = user.token;
  if (!user.token_file.empty()) {
    ASSIGN_OR_RETURN(cc.bearer_token, ReadSmallFile(user.token_file));
    cc.bearer_token_file = user.token_file;
  }
  if (!user.client_certificate.empty() || !user.client_certificate_data.empty()) {
    if (!user.client_certificate_data.empty()) {
      cc.cert_pem = user.client_certificate_data;
    } else {
      ASSIGN_OR_RETURN(cc.cert_pem, ReadSmallFile(user.client_certificate));
    }
    if (!user.client_key_data.empty()) {
      cc.key_pem = user.client_key_data;
    } else {
      ASSIGN_OR_RETURN(cc.key_pem, ReadSmallFile(user.client_key));
    }
  }
  cc.username = user.username;
  cc.password = user.password;
  cc.auth_provider = user.auth_provider;
  cc.exec = user.exec;
  return cc;
}

Result<ClientConfig> InClusterConfig() {
  std::string host = base::Getenv("KUBERNETES_SERVICE_HOST");
  std::string port = base::Getenv("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) return Fail(kErrNotInCluster);
  std::string dir = platform::SystemPath(kServiceAccountDir);
  ASSIGN_OR_RETURN(std::string token, ReadSmallFile(dir + "/token"));
  ClientConfig cc{
      .host =
          "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port,
      .bearer_token = token,
      .bearer_token_file = dir + "/token"};
  if (auto ca = ReadSmallFile(dir + "/ca.crt");
      ca && ca->find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    cc.ca_pem = *ca;
  } else {
    base::Logf("Expected to load root CA config from {}, but got err: {}", dir + "/ca.crt",
               ca ? std::string("data does not contain any valid RSA or ECDSA certificates")
                  : ca.error().Message());
  }
  return cc;
}

}  // namespace kestrova::lib::kubeconfig

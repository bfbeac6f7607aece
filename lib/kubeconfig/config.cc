// Loading rules, the merge, path resolution and kubectl's written form.
#include <unistd.h>

#include <cstring>
#include <set>

#include <fmt/core.h>

#include "lib/base/base64.h"
#include "lib/base/env.h"
#include "lib/json/json.h"
#include "lib/kubeconfig/kubeconfig.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"

namespace kestrova::lib::kubeconfig {
namespace {

using base::Fail;

std::string AbsDir(const std::string& file) {
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  if (dir[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof(buf)) != nullptr) dir = std::string(buf) + "/" + dir;
  }
  return proc::CleanPath(dir);
}

void Resolve(std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/') return;
  path = proc::CleanPath(base + "/" + path);
}

// A YAML scalar for `s`: plain when YAML reads it back as that string,
// else double-quoted with JSON's escapes (which YAML reads as written).
std::string Scalar(std::string_view s) {
  auto plain_safe = [](std::string_view t) {
    if (t.empty() || t.front() == ' ' || t.back() == ' ') return false;
    static const std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`+.~";
    if (kIndicators.find(t.front()) != std::string_view::npos) return false;
    if (std::isdigit(static_cast<unsigned char>(t.front()))) return false;
    for (char c : t) {
      bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
                std::string_view("-_./:@+=,()$^ ").find(c) != std::string_view::npos;
      if (!ok) return false;
    }
    if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos ||
        t.back() == ':')
      return false;
    static const char* kWords[] = {"y", "yes", "n", "no", "true", "false", "on", "off", "null"};
    std::string lower(t);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* w : kWords)
      if (lower == w) return false;
    return true;
  };
  if (plain_safe(s)) return std::string(s);
  return json::Quote(s, /*escape_html=*/false);
}

// YAML allows implicit keys of at most 1024 characters; longer ones are
// written in the explicit "? key" form.
constexpr size_t kMaxImplicitKey = 512;

std::string FlowList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i)
    out += (i ? ", " : "") + json::Quote(items[i], /*escape_html=*/false);
  return out + "]";
}

class Emitter {
 public:
  void Key(int indent, std::string_view key, std::string_view value) {
    Line(indent, std::string(key) + ": " + std::string(value));
  }
  void Str(int indent, std::string_view key, const std::string& v, bool omit_empty = true) {
    if (omit_empty && v.empty()) return;
    Key(indent, key, Scalar(v));
  }
  void Bool(int indent, std::string_view key, bool v, bool omit_false = true) {
    if (omit_false && !v) return;
    Key(indent, key, v ? "true" : "false");
  }
  void Data(int indent, std::string_view key, const std::string& v) {
    if (!v.empty()) Key(indent, key, base::Base64Encode(v));
  }
  void List(int indent, std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    Line(indent, std::string(key) + ":");
    for (const auto& i : items) Line(indent, "- " + Scalar(i));
  }
  void Line(int indent, const std::string& text) {
    out_.append(static_cast<size_t>(indent), ' ');
    out_ += text;
    out_ += '\n';
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

void WriteExec(Emitter& e, int in, const ExecConfig& x) {
  e.Line(in, "exec:");
  in += 2;
  e.Str(in, "apiVersion", x.api_version);
  e.List(in, "args", x.args);
  e.Str(in, "command", x.command);
  if (x.env.empty()) {
    e.Key(in, "env", "null");
  } else {
    e.Line(in, "env:");
    for (const auto& v : x.env) {
      e.Line(in, "- name: " + Scalar(v.name));
      e.Key(in + 2, "value", Scalar(v.value));
    }
  }
  e.Str(in, "installHint", x.install_hint);
  e.Str(in, "interactiveMode", x.interactive_mode);
  e.Bool(in, "provideClusterInfo", x.provide_cluster_info, /*omit_false=*/false);
}

}  // namespace

void ResolvePaths(Config& config) {
  for (auto& [_, c] : config.clusters) {
    if (c.location_of_origin.empty()) continue;
    Resolve(c.certificate_authority, AbsDir(c.location_of_origin));
  }
  for (auto& [_, u] : config.users) {
    if (u.location_of_origin.empty()) continue;
    std::string base = AbsDir(u.location_of_origin);
    Resolve(u.client_certificate, base);
    Resolve(u.client_key, base);
    Resolve(u.token_file, base);
    // A plug-in named by a path is found beside its file; a bare name on PATH.
    if (u.exec && u.exec->command.find('/') != std::string::npos) Resolve(u.exec->command, base);
  }
}

LoadingRules DefaultLoadingRules() {
  LoadingRules rules;
  std::string list = base::Getenv("KUBECONFIG");
  if (!list.empty()) {
    std::set<std::string> seen;
    size_t start = 0;
    while (start <= list.size()) {
      size_t colon = list.find(':', start);
      std::string part =
          list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!part.empty() && seen.insert(part).second) rules.precedence.push_back(part);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return rules;
  }
  if (auto home = platform::Home()) rules.precedence.push_back(*home + "/.kube/config");
  return rules;
}

Config Merge(const std::vector<Config>& configs) {
  Config out;
  for (const auto& c : configs) {
    for (const auto& [k, v] : c.clusters) out.clusters.emplace(k, v);
    for (const auto& [k, v] : c.users) out.users.emplace(k, v);
    for (const auto& [k, v] : c.contexts) out.contexts.emplace(k, v);
    if (out.current_context.empty()) out.current_context = c.current_context;
  }
  return out;
}

Result<Config> Load(const LoadingRules& rules) {
  if (!rules.explicit_path.empty()) {
    if (::access(rules.explicit_path.c_str(), F_OK) != 0)
      return Fail(fmt::format("stat {}: {}", rules.explicit_path, std::strerror(errno)));
    auto cfg = LoadFile(rules.explicit_path);
    if (!cfg)
      return Fail(Error::Wrap(
          cfg.error(), fmt::format("error loading config file \"{}\"", rules.explicit_path)));
    ResolvePaths(*cfg);
    return cfg;
  }
  std::vector<Config> loaded;
  std::vector<Error> errors;
  for (const auto& path : rules.precedence) {
    auto cfg = LoadFile(path);
    if (!cfg) {
      if (cfg.error().Is(kErrNotExist)) continue;
      errors.push_back(
          Error::Wrap(cfg.error(), fmt::format("error loading config file \"{}\"", path)));
      continue;
    }
    loaded.push_back(std::move(*cfg));
  }
  if (!errors.empty()) return Fail(errors.size() == 1 ? errors[0] : Error::Join(errors));
  Config merged = Merge(loaded);
  ResolvePaths(merged);
  return merged;
}

std::string Write(const Config& config) {
  Emitter e;
  e.Key(0, "apiVersion", "v1");
  if (config.clusters.empty()) {
    e.Key(0, "clusters", "null");
  } else {
    e.Line(0, "clusters:");
    for (const auto& [name, c] : config.clusters) {
      e.Line(0, "- cluster:");
      e.Str(4, "certificate-authority", c.certificate_authority);
      e.Data(4, "certificate-authority-data", c.certificate_authority_data);
      e.Bool(4, "disable-compression", c.disable_compression);
      e.Bool(4, "insecure-skip-tls-verify", c.insecure_skip_tls_verify);
      e.Str(4, "proxy-url", c.proxy_url);
      e.Str(4, "server", c.server, /*omit_empty=*/false);
      e.Str(4, "tls-server-name", c.tls_server_name);
      e.Key(2, "name", Scalar(name));
    }
  }
  if (config.contexts.empty()) {
    e.Key(0, "contexts", "null");
  } else {
    e.Line(0, "contexts:");
    for (const auto& [name, c] : config.contexts) {
      e.Line(0, "- context:");
      e.Str(4, "cluster", c.cluster, /*omit_empty=*/false);
      e.Str(4, "namespace", c.namespace_);
      e.Str(4, "user", c.user, /*omit_empty=*/false);
      e.Key(2, "name", Scalar(name));
    }
  }
  e.Key(0, "current-context", Scalar(config.current_context));
  e.Key(0, "kind", "Config");
  e.Key(0, "preferences", "{}");
  if (config.users.empty()) {
    e.Key(0, "users", "null");
  } else {
    e.Line(0, "users:");
    for (const auto& [name, u] : config.users) {
      e.Line(0, "- name: " + Scalar(name));
      bool any = !u.client_certificate.empty() || !u.client_certificate_data.empty() ||
                 !u.client_key.empty() || !u.client_key_data.empty() || !u.token.empty() ||
                 !u.token_file.empty() || !u.impersonate.empty() || !u.impersonate_uid.empty() ||
                 !u.impersonate_groups.empty() || !u.impersonate_user_extra.empty() ||
                 !u.username.empty() || !u.password.empty() || u.auth_provider || u.exec;
      if (!any) {
        e.Key(2, "user", "{}");
        continue;
      }
      e.Line(2, "user:");
      e.Str(4, "as", u.impersonate);
      e.List(4, "as-groups", u.impersonate_groups);
      e.Str(4, "as-uid", u.impersonate_uid);
      if (!u.impersonate_user_extra.empty()) {
        e.Line(4, "as-user-extra:");
        for (const auto& [k, vals] : u.impersonate_user_extra) {
          if (k.size() > kMaxImplicitKey) {
            e.Line(6, "? " + Scalar(k));
            e.Line(6, ": " + FlowList(vals));
          } else if (vals.empty()) {
            e.Key(6, Scalar(k), "[]");
          } else {
            e.List(6, Scalar(k), vals);
          }
        }
      }
      if (u.auth_provider) {
        e.Line(4, "auth-provider:");
        if (!u.auth_provider->config.empty()) {
          e.Line(6, "config:");
          for (const auto& [k, v] : u.auth_provider->config) {
            if (k.size() > kMaxImplicitKey) {
              e.Line(8, "? " + Scalar(k));
              e.Line(8, ": " + Scalar(v));
            } else {
              e.Key(8, Scalar(k), Scalar(v));
            }
          }
        }
        e.Key(6, "name", Scalar(u.auth_provider->name));
      }
      e.Str(4, "client-certificate", u.client_certificate);
      e.Data(4, "client-certificate-data", u.client_certificate_data);
      e.Str(4, "client-key", u.client_key);
      e.Data(4, "client-key-data", u.client_key_data);
      if (u.exec) WriteExec(e, 4, *u.exec);
      e.Str(4, "password", u.password);
      e.Str(4, "token", u.token);
      e.Str(4, "tokenFile", u.token_file);
      e.Str(4, "username", u.username);
    }
  }
  return e.Take();
}

}  // namespace kestrova::lib::kubeconfig

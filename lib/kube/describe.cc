#include "lib/kube/describe.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/kube/describe_internal.h"
#include "lib/kube/quantity.h"

namespace kestrova::lib::kube {
namespace {

constexpr size_t kMaxAnnotationLen = 140;

const json::Value& member(const json::Value& v, const char* key) {
  static const json::Value null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}
std::string text(const json::Value& v, const char* key) {
  const json::Value& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : "";
}
bool flag(const json::Value& v, const char* key) {
  const json::Value& m = member(v, key);
  return m.is_boolean() && m.get<bool>();
}
// A float out of int64's range reads as 0.
int64_t toInt(const json::Value& m) {
  if (m.is_number_integer()) return m.get<int64_t>();
  if (!m.is_number_float()) return 0;
  const double d = m.get<double>();
  return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
}
int64_t number(const json::Value& v, const char* key) { return toInt(member(v, key)); }
// An IntOrString as its String() writes it.
std::string intOrString(const json::Value& v) {
  if (v.is_number()) return std::to_string(toInt(v));
  return v.is_string() ? v.get<std::string>() : "";
}
std::map<std::string, std::string> textMap(const json::Value& v) {
  std::map<std::string, std::string> out;
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}
const json::Value& items(const json::Value& v, const char* key) {
  static const json::Value empty = json::Value::array();
  const json::Value& m = member(v, key);
  return m.is_array() ? m : empty;
}
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}
// Go's %v of a []string.
std::string goList(const json::Value& list) {
  std::vector<std::string> parts;
  for (const json::Value& e : list) parts.push_back(e.is_string() ? e.get<std::string>() : "");
  return "[" + join(parts, " ") + "]";
}
std::string goBool(bool b) { return b ? "true" : "false"; }

void containerPorts(const json::Value& c, PrefixWriter& w) {
  std::vector<std::string> ports, host;
  for (const json::Value& p : items(c, "ports")) {
    ports.push_back(fmt::format("{}/{}", number(p, "containerPort"), text(p, "protocol")));
    host.push_back(fmt::format("{}/{}", number(p, "hostPort"), text(p, "protocol")));
  }
  const std::string port = join(ports, ", "), host_port = join(host, ", ");
  if (port.find(',') != std::string::npos) {
    w.Write(2, "Ports:\t" + port + "\n");
  } else {
    w.Write(2, "Port:\t" + (port.empty() ? "<none>" : port) + "\n");
  }
  if (host_port.find(',') != std::string::npos) {
    w.Write(2, "Host Ports:\t" + host_port + "\n");
  } else {
    w.Write(2, "Host Port:\t" + (host_port.empty() ? "<none>" : host_port) + "\n");
  }
}

void lines(PrefixWriter& w, const char* title, const json::Value& list) {
  if (list.empty()) return;
  w.Write(2, std::string(title) + ":\n");
  for (const json::Value& e : list)
    for (const std::string& s : split(e.is_string() ? e.get<std::string>() : "", '\n')) w.Write(3, s + "\n");
}

void resources(const json::Value& r, PrefixWriter& w) {
  for (const char* kind : {"limits", "requests"}) {
    const json::Value& m = member(r, kind);
    if (!m.is_object() || m.empty()) continue;
    w.Write(2, std::string(kind == std::string_view("limits") ? "Limits" : "Requests") + ":\n");
    for (auto it = m.begin(); it != m.end(); ++it)
      w.Write(3, fmt::format("{}:\t{}\n", it.key(), CanonicalQuantity(it.value().is_string() ? it.value().get<std::string>()
                                                                                           : it.value().dump())));
  }
}

std::string probe(const json::Value& p) {
  const std::string attrs =
      fmt::format("delay={}s timeout={}s period={}s #success={} #failure={}", number(p, "initialDelaySeconds"),
                  number(p, "timeoutSeconds"), number(p, "periodSeconds"), number(p, "successThreshold"),
                  number(p, "failureThreshold"));
  if (const json::Value& e = member(p, "exec"); e.is_object()) return fmt::format("exec {} {}", goList(items(e, "command")), attrs);
  if (const json::Value& h = member(p, "httpGet"); h.is_object()) {
    std::string scheme = text(h, "scheme");
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const std::string port = intOrString(member(h, "port"));
    std::string host = text(h, "host");
    if (!port.empty()) host = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    std::string url = scheme.empty() ? "" : scheme + ":";
    if (!host.empty() || !scheme.empty()) url += "//" + host;
    url += text(h, "path");
    return fmt::format("http-get {} {}", url, attrs);
  }
  if (const json::Value& t = member(p, "tcpSocket"); t.is_object())
    return fmt::format("tcp-socket {}:{} {}", text(t, "host"), intOrString(member(t, "port")), attrs);
  if (const json::Value& g = member(p, "grpc"); g.is_object())
    return fmt::format("grpc <pod>:{} {} {}", number(g, "port"), text(g, "service"), attrs);
  return "unknown " + attrs;
}

void env(const json::Value& c, PrefixWriter& w) {
  const json::Value& list = items(c, "env");
  w.Write(2, std::string("Environment:") + (list.empty() ? "\t<none>" : "") + "\n");
  for (const json::Value& e : list) {
    const std::string name = text(e, "name");
    const json::Value& from = member(e, "valueFrom");
    if (!from.is_object()) {
      std::vector<std::string> parts = split(text(e, "value"), '\n');
      for (size_t i = 0; i < parts.size(); ++i) w.Write(3, i == 0 ? name + ":\t" + parts[i] + "\n" : "\t" + parts[i] + "\n");
      continue;
    }
    if (const json::Value& f = member(from, "fieldRef"); f.is_object()) {
      w.Write(3, fmt::format("{}:\t ({}:{})\n", name, text(f, "apiVersion"), text(f, "fieldPath")));
    } else if (const json::Value& r = member(from, "resourceFieldRef"); r.is_object()) {
      w.Write(3, fmt::format("{}:\t ({})\n", name, text(r, "resource")));
    } else if (const json::Value& s = member(from, "secretKeyRef"); s.is_object()) {
      w.Write(3, fmt::format("{}:\t<set to the key '{}' in secret '{}'>\tOptional: {}\n", name, text(s, "key"), text(s, "name"),
                             goBool(flag(s, "optional"))));
    } else if (const json::Value& m = member(from, "configMapKeyRef"); m.is_object()) {
      w.Write(3, fmt::format("{}:\t<set to the key '{}' of config map '{}'>\tOptional: {}\n", name, text(m, "key"), text(m, "name"),
                             goBool(flag(m, "optional"))));
    }
  }
}

void envFrom(const json::Value& c, PrefixWriter& w) {
  const json::Value& list = items(c, "envFrom");
  if (list.empty()) return;
  w.Write(2, "Environment Variables from:\n");
  for (const json::Value& e : list) {
    std::string from, name;
    bool optional = false;
    if (const json::Value& m = member(e, "configMapRef"); m.is_object()) {
      from = "ConfigMap", name = text(m, "name"), optional = flag(m, "optional");
    } else if (const json::Value& s = member(e, "secretRef"); s.is_object()) {
      from = "Secret", name = text(s, "name"), optional = flag(s, "optional");
    }
    const std::string prefix = text(e, "prefix");
    if (prefix.empty()) {
      w.Write(3, fmt::format("{}\t{}\tOptional: {}\n", name, from, goBool(optional)));
    } else {
      w.Write(3, fmt::format("{}\t{} with prefix '{}'\tOptional: {}\n", name, from, prefix, goBool(optional)));
    }
  }
}

void mounts(const json::Value& c, PrefixWriter& w) {
  std::vector<json::Value> list(items(c, "volumeMounts").begin(), items(c, "volumeMounts").end());
  w.Write(2, std::string("Mounts:") + (list.empty() ? "\t<none>" : "") + "\n");
  std::stable_sort(list.begin(), list.end(),
                   [](const json::Value& a, const json::Value& b) { return text(a, "mountPath") < text(b, "mountPath"); });
  for (const json::Value& m : list) {
    std::vector<std::string> flags = {flag(m, "readOnly") ? "ro" : "rw"};
    if (std::string sub = text(m, "subPath"); !sub.empty()) flags.push_back("path=" + base::Quote(sub));
    w.Write(3, fmt::format("{} from {} ({})\n", text(m, "mountPath"), text(m, "name"), join(flags, ",")));
  }
}

// A container's state as the kubelet reported it.
void containerState(const char* title, const json::Value& state, PrefixWriter& w) {
  if (const json::Value& r = member(state, "running"); r.is_object()) {
    w.Write(2, fmt::format("{}:\tRunning\n", title));
    w.Write(3, "Started:\t" + describe_internal::TimeText(text(r, "startedAt")) + "\n");
  } else if (const json::Value& wt = member(state, "waiting"); wt.is_object()) {
    w.Write(2, fmt::format("{}:\tWaiting\n", title));
    if (std::string reason = text(wt, "reason"); !reason.empty()) w.Write(3, "Reason:\t" + reason + "\n");
  } else if (const json::Value& t = member(state, "terminated"); t.is_object()) {
    w.Write(2, fmt::format("{}:\tTerminated\n", title));
    if (std::string reason = text(t, "reason"); !reason.empty()) w.Write(3, "Reason:\t" + reason + "\n");
    if (std::string message = text(t, "message"); !message.empty()) w.Write(3, "Message:\t" + message + "\n");
    w.Write(3, fmt::format("Exit Code:\t{}\n", number(t, "exitCode")));
    if (int64_t sig = number(t, "signal"); sig > 0) w.Write(3, fmt::format("Signal:\t{}\n", sig));
    w.Write(3, "Started:\t" + describe_internal::TimeText(text(t, "startedAt")) + "\n");
    w.Write(3, "Finished:\t" + describe_internal::TimeText(text(t, "finishedAt")) + "\n");
  } else {
    w.Write(2, fmt::format("{}:\tWaiting\n", title));
  }
}

}  // namespace

namespace describe_internal {

void Containers(std::string_view label, const json::Value& list, const json::Value& statuses, PrefixWriter& w,
                std::string_view space) {
  w.Write(0, fmt::format("{}{}:{}\n", space, label, list.empty() ? " <none>" : ""));
  for (const json::Value& c : list) {
    const json::Value* status = nullptr;
    if (statuses.is_array())
      for (const json::Value& s : statuses)
        if (text(s, "name") == text(c, "name")) status = &s;
    w.Write(1, std::string(space.empty() ? "" : " ") + text(c, "name") + ":\n");
    if (status) w.Write(2, "Container ID:\t" + text(*status, "containerID") + "\n");
    w.Write(2, "Image:\t" + text(c, "image") + "\n");
    if (status) w.Write(2, "Image ID:\t" + text(*status, "imageID") + "\n");
    containerPorts(c, w);
    if (std::string policy = text(c, "restartPolicy"); !policy.empty()) w.Write(2, "Restart Policy:\t" + policy + "\n");
    lines(w, "Command", items(c, "command"));
    lines(w, "Args", items(c, "args"));
    if (status) {
      containerState("State", member(*status, "state"), w);
      if (member(member(*status, "lastState"), "terminated").is_object())
        containerState("Last State", member(*status, "lastState"), w);
      w.Write(2, std::string("Ready:\t") + (flag(*status, "ready") ? "True" : "False") + "\n");
      w.Write(2, fmt::format("Restart Count:\t{}\n", number(*status, "restartCount")));
    }
    resources(member(c, "resources"), w);
    for (auto [key, title] : {std::pair{"livenessProbe", "Liveness"}, {"readinessProbe", "Readiness"}, {"startupProbe", "Startup"}})
      if (const json::Value& p = member(c, key); p.is_object()) w.Write(2, fmt::format("{}:\t{}\n", title, probe(p)));
    envFrom(c, w);
    env(c, w);
    mounts(c, w);
  }
}

void Volumes(const json::Value& list, PrefixWriter& w, std::string_view space) {
  if (list.empty()) {
    w.Write(0, std::string(space) + "Volumes:\t<none>\n");
    return;
  }
  w.Write(0, std::string(space) + "Volumes:\n");
  for (const json::Value& v : list) {
    w.Write(1, std::string(space.empty() ? "" : " ") + text(v, "name") + ":\n");
    if (const json::Value& e = member(v, "emptyDir"); e.is_object()) {
      std::string limit = text(e, "sizeLimit");
      limit = limit.empty() || CanonicalQuantity(limit) == "0" ? "<unset>" : CanonicalQuantity(limit);
      w.Write(2, fmt::format("Type:\tEmptyDir (a temporary directory that shares a pod's lifetime)\n    Medium:\t{}\n    SizeLimit:\t{}\n",
                             text(e, "medium"), limit));
    } else if (const json::Value& s = member(v, "secret"); s.is_object()) {
      w.Write(2, fmt::format("Type:\tSecret (a volume populated by a Secret)\n    SecretName:\t{}\n    Optional:\t{}\n",
                             text(s, "secretName"), goBool(flag(s, "optional"))));
    } else if (const json::Value& m = member(v, "configMap"); m.is_object()) {
      w.Write(2, fmt::format("Type:\tConfigMap (a volume populated by a ConfigMap)\n    Name:\t{}\n    Optional:\t{}\n", text(m, "name"),
                             goBool(flag(m, "optional"))));
    } else if (const json::Value& c = member(v, "persistentVolumeClaim"); c.is_object()) {
      w.Write(2, fmt::format("Type:\tPersistentVolumeClaim (a reference to a PersistentVolumeClaim in the same namespace)\n"
                             "    ClaimName:\t{}\n    ReadOnly:\t{}\n",
                             text(c, "claimName"), goBool(flag(c, "readOnly"))));
    } else if (const json::Value& h = member(v, "hostPath"); h.is_object()) {
      const json::Value& type = member(h, "type");
      w.Write(2, fmt::format("Type:\tHostPath (bare host directory volume)\n    Path:\t{}\n    HostPathType:\t{}\n", text(h, "path"),
                             type.is_string() ? type.get<std::string>() : "<none>"));
    } else if (const json::Value& pr = member(v, "projected"); pr.is_object()) {
      w.Write(2, "Type:\tProjected (a volume that contains injected data from multiple sources)\n");
      for (const json::Value& src : items(pr, "sources")) {
        const auto optional = [](const json::Value& o) {
          const json::Value& opt = member(o, "optional");
          return opt.is_boolean() ? goBool(opt.get<bool>()) : std::string("<nil>");
        };
        if (const json::Value& sec = member(src, "secret"); sec.is_object()) {
          w.Write(2, fmt::format("SecretName:\t{}\n    SecretOptionalName:\t{}\n", text(sec, "name"), optional(sec)));
        } else if (member(src, "downwardAPI").is_object()) {
          w.Write(2, "DownwardAPI:\ttrue\n");
        } else if (const json::Value& cm = member(src, "configMap"); cm.is_object()) {
          w.Write(2, fmt::format("ConfigMapName:\t{}\n    ConfigMapOptional:\t{}\n", text(cm, "name"), optional(cm)));
        } else if (const json::Value& tok = member(src, "serviceAccountToken"); tok.is_object()) {
          w.Write(2, fmt::format("TokenExpirationSeconds:\t{}\n", number(tok, "expirationSeconds")));
        }
      }
    } else {
      w.Write(1, "<unknown>\n");
    }
  }
}

void Tolerations(PrefixWriter& w, std::string_view title, const json::Value& list) {
  w.Write(0, std::string(title) + ":\t");
  if (list.empty()) {
    w.WriteLine("<none>");
    return;
  }
  std::vector<json::Value> sorted(list.begin(), list.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const json::Value& a, const json::Value& b) { return text(a, "key") < text(b, "key"); });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const json::Value& t = sorted[i];
    std::string line = i ? "\t" : "";
    const std::string key = text(t, "key"), value = text(t, "value"), effect = text(t, "effect");
    line += key;
    if (!value.empty()) line += "=" + value;
    if (!effect.empty()) line += ":" + effect;
    if (text(t, "operator") == "Exists" && value.empty()) line += (!key.empty() || !effect.empty()) ? " op=Exists" : "op=Exists";
    if (const json::Value& s = member(t, "tolerationSeconds"); s.is_number()) line += fmt::format(" for {}s", toInt(s));
    w.Write(0, line + "\n");
  }
}

}  // namespace describe_internal

namespace {

// ESC and CR would drive the reader's terminal.
std::string escapeTerminal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b') {
      out += "^[";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void PrefixWriter::Write(int level, std::string_view s) {
  std::string line;
  for (int i = 0; i < level; ++i) line += "  ";
  line += s;
  out_ += escapeTerminal(line);
}

void PrefixWriter::WriteLine(std::string_view s) { out_ += escapeTerminal(std::string(s) + "\n"); }

void PrintLabelsMultiline(PrefixWriter& w, std::string_view title, const std::map<std::string, std::string>& labels) {
  w.Write(0, std::string(title) + ":\t");
  if (labels.empty()) {
    w.WriteLine("<none>");
    return;
  }
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) w.Write(0, "\t");
    first = false;
    w.Write(0, k + "=" + v + "\n");
  }
}

void PrintAnnotationsMultiline(PrefixWriter& w, std::string_view title, const std::map<std::string, std::string>& annotations) {
  w.Write(0, std::string(title) + ":\t");
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [k, v] : annotations)
    if (k != "kubectl.kubernetes.io/last-applied-configuration") kept.emplace_back(k, v);
  if (kept.empty()) {
    w.WriteLine("<none>");
    return;
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) w.Write(0, "\t");
    std::string value = kept[i].second;
    if (value.ends_with('\n')) value.pop_back();
    const std::string& key = kept[i].first;
    if (value.size() + key.size() + 2 > kMaxAnnotationLen || value.find('\n') != std::string::npos) {
      w.Write(0, key + ":\n");
      for (std::string s : split(value, '\n')) {
        if (s.size() > kMaxAnnotationLen - 2) s = s.substr(0, kMaxAnnotationLen - 2) + "...";
        w.Write(0, "\t  " + s + "\n");
      }
    } else {
      w.Write(0, key + ": " + value + "\n");
    }
  }
}

void DescribePodTemplate(const json::Value& t, PrefixWriter& w) {
  w.Write(0, "Pod Template:\n");
  if (!t.is_object()) {
    w.Write(1, "<unset>");
    return;
  }
  const json::Value& meta = member(t, "metadata");
  const json::Value& spec = member(t, "spec");
  PrintLabelsMultiline(w, "  Labels", textMap(member(meta, "labels")));
  if (std::map<std::string, std::string> a = textMap(member(meta, "annotations")); !a.empty())
    PrintAnnotationsMultiline(w, "  Annotations", a);
  if (std::string sa = text(spec, "serviceAccountName"); !sa.empty()) w.Write(1, "Service Account:\t" + sa + "\n");
  if (!items(spec, "initContainers").empty())
    describe_internal::Containers("Init Containers", items(spec, "initContainers"), json::Value(), w, "  ");
  describe_internal::Containers("Containers", items(spec, "containers"), json::Value(), w, "  ");
  describe_internal::Volumes(items(spec, "volumes"), w, "  ");
  if (std::string pc = text(spec, "priorityClassName"); !pc.empty()) w.Write(1, "Priority Class Name:\t" + pc + "\n");
  PrintLabelsMultiline(w, "  Node-Selectors", textMap(member(spec, "nodeSelector")));
  describe_internal::Tolerations(w, "  Tolerations", items(spec, "tolerations"));
}

}  // namespace kestrova::lib::kube

/*
 * Prints a pod template, given as JSON, as the indented text with tabs between columns that
 * kubectl describe shows. DescribePodTemplate fixes the order of the sections and hands
 * containers, volumes and tolerations to the functions in describe_internal, which pick out fields
 * and choose the wording for each kind of source. All text goes into one PrefixWriter, which adds
 * the indentation and escapes terminal control characters. Its nesting level is shared state:
 * Volumes raises it around an ephemeral claim and puts it back to 0.
 */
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
namespace describe_internal {
namespace {

// Counted in bytes. It decides whether an annotation fits on one line and, less 2, where a longer
// line is cut.
constexpr size_t kMaxAnnotationLen = 140;

// The result has at least one element: an empty text gives one empty piece, and "a\n" gives "a"
// and an empty piece. Callers may use the first piece without a check, but a trailing separator
// costs them an extra empty line.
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
// A list of texts as "[a b c]": in brackets, separated by spaces.
std::string goList(const json::Value& list) {
  // An element that isn't a string becomes an empty text and keeps its place, so ["a", 1, "b"]
  // prints as "[a  b]".
  std::vector<std::string> parts;
  for (const json::Value& e : list) parts.push_back(e.is_string() ? e.get<std::string>() : "");
  return "[" + Join(parts, " ") + "]";
}

// Both lists get one entry for each port, so the nth host port belongs to the nth container port.
void containerPorts(const json::Value& c, PrefixWriter& w) {
  std::vector<std::string> ports, host;
  for (const json::Value& p : Items(c, "ports")) {
    ports.push_back(fmt::format("{}/{}", Number(p, "containerPort"), Text(p, "protocol")));
    host.push_back(fmt::format("{}/{}", Number(p, "hostPort"), Text(p, "protocol")));
  }
  const std::string port = Join(ports, ", "), host_port = Join(host, ", ");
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

// An empty list prints nothing, not even the title. An element with line breaks is split, because
// Write would indent only its first line.
void lines(PrefixWriter& w, const char* title, const json::Value& list) {
  if (list.empty()) return;
  w.Write(2, std::string(title) + ":\n");
  for (const json::Value& e : list)
    for (const std::string& s : split(e.is_string() ? e.get<std::string>() : "", '\n'))
      w.Write(3, s + "\n");
}

// Limits come before requests whatever their order in the JSON, and an absent or empty map gets no
// heading. A quantity may be a JSON number such as 2 as well as a string, so a number is first
// turned into its text.
void resources(const json::Value& r, PrefixWriter& w) {
  for (const char* kind : {"limits", "requests"}) {
    const json::Value& m = Member(r, kind);
    if (!m.is_object() || m.empty()) continue;
    // The string_view makes this compare characters; two const char pointers would be compared by
    // address.
    w.Write(2, std::string(kind == std::string_view("limits") ? "Limits" : "Requests") + ":\n");
    for (auto it = m.begin(); it != m.end(); ++it)
      w.Write(3,
              fmt::format("{}:\t{}\n", it.key(),
                          CanonicalQuantity(it.value().is_string() ? it.value().get<std::string>()
                                                                   : it.value().dump())));
  }
}

// The first handler found decides the form, in the order exec, httpGet, tcpSocket, grpc. The
// timing attributes are built first because every form ends with them, even "unknown".
std::string probe(const json::Value& p) {
  const std::string attrs = fmt::format(
      "delay={}s timeout={}s period={}s #success={} #failure={}", Number(p, "initialDelaySeconds"),
      Number(p, "timeoutSeconds"), Number(p, "periodSeconds"), Number(p, "successThreshold"),
      Number(p, "failureThreshold"));
  if (const json::Value& e = Member(p, "exec"); e.is_object())
    return fmt::format("exec {} {}", goList(Items(e, "command")), attrs);
  if (const json::Value& h = Member(p, "httpGet"); h.is_object()) {
    std::string scheme = Text(h, "scheme");
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    const std::string port = IntOrString(Member(h, "port"));
    std::string host = Text(h, "host");
    // The brackets keep the colons of an IPv6 host apart from the port: "::1" with 8080 becomes
    // "[::1]:8080". An empty host still gets its port, as ":8080".
    if (!port.empty())
      host = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    std::string url = scheme.empty() ? "" : scheme + ":";
    if (!host.empty() || !scheme.empty()) url += "//" + host;
    url += Text(h, "path");
    return fmt::format("http-get {} {}", url, attrs);
  }
  if (const json::Value& t = Member(p, "tcpSocket"); t.is_object())
    return fmt::format("tcp-socket {}:{} {}", Text(t, "host"), IntOrString(Member(t, "port")),
                       attrs);
  if (const json::Value& g = Member(p, "grpc"); g.is_object())
    return fmt::format("grpc <pod>:{} {} {}", Number(g, "port"), Text(g, "service"), attrs);
  return "unknown " + attrs;
}

// Prints literal values as they are, but for a reference only where the value comes from. A
// secret's content is therefore not looked up or shown here. A valueFrom of none of the four kinds
// prints no line.
void env(const json::Value& c, PrefixWriter& w) {
  const json::Value& list = Items(c, "env");
  w.Write(2, std::string("Environment:") + (list.empty() ? "\t<none>" : "") + "\n");
  for (const json::Value& e : list) {
    const std::string name = Text(e, "name");
    const json::Value& from = Member(e, "valueFrom");
    if (!from.is_object()) {
      // A value of several lines stays in the value column: X with "a\nb" gives "X:\ta" and then
      // "\tb" without the name.
      std::vector<std::string> parts = split(Text(e, "value"), '\n');
      for (size_t i = 0; i < parts.size(); ++i)
        w.Write(3, i == 0 ? name + ":\t" + parts[i] + "\n" : "\t" + parts[i] + "\n");
      continue;
    }
    if (const json::Value& f = Member(from, "fieldRef"); f.is_object()) {
      w.Write(3, fmt::format("{}:\t ({}:{})\n", name, Text(f, "apiVersion"), Text(f, "fieldPath")));
    } else if (const json::Value& r = Member(from, "resourceFieldRef"); r.is_object()) {
      w.Write(3, fmt::format("{}:\t ({})\n", name, Text(r, "resource")));
    } else if (const json::Value& s = Member(from, "secretKeyRef"); s.is_object()) {
      w.Write(3, fmt::format("{}:\t<set to the key '{}' in secret '{}'>\tOptional: {}\n", name,
                             Text(s, "key"), Text(s, "name"), GoBool(Flag(s, "optional"))));
    } else if (const json::Value& m = Member(from, "configMapKeyRef"); m.is_object()) {
      w.Write(3, fmt::format("{}:\t<set to the key '{}' of config map '{}'>\tOptional: {}\n", name,
                             Text(m, "key"), Text(m, "name"), GoBool(Flag(m, "optional"))));
    }
  }
}

// Unlike env, an empty list prints no heading. A source that is neither a config map nor a secret
// still gets a line, with its name and kind left empty.
void envFrom(const json::Value& c, PrefixWriter& w) {
  const json::Value& list = Items(c, "envFrom");
  if (list.empty()) return;
  w.Write(2, "Environment Variables from:\n");
  for (const json::Value& e : list) {
    std::string from, name;
    bool optional = false;
    if (const json::Value& m = Member(e, "configMapRef"); m.is_object()) {
      from = "ConfigMap", name = Text(m, "name"), optional = Flag(m, "optional");
    } else if (const json::Value& s = Member(e, "secretRef"); s.is_object()) {
      from = "Secret", name = Text(s, "name"), optional = Flag(s, "optional");
    }
    const std::string prefix = Text(e, "prefix");
    if (prefix.empty()) {
      w.Write(3, fmt::format("{}\t{}\tOptional: {}\n", name, from, GoBool(optional)));
    } else {
      w.Write(3, fmt::format("{}\t{} with prefix '{}'\tOptional: {}\n", name, from, prefix,
                             GoBool(optional)));
    }
  }
}

// Works on a copy, since the input is const and has to be sorted by path. The sort is stable, so
// mounts with equal paths keep their given order.
void mounts(const json::Value& c, PrefixWriter& w) {
  std::vector<json::Value> list(Items(c, "volumeMounts").begin(), Items(c, "volumeMounts").end());
  w.Write(2, std::string("Mounts:") + (list.empty() ? "\t<none>" : "") + "\n");
  std::stable_sort(list.begin(), list.end(), [](const json::Value& a, const json::Value& b) {
    return Text(a, "mountPath") < Text(b, "mountPath");
  });
  for (const json::Value& m : list) {
    // The access mode comes first and a subPath follows, quoted, as in (ro,path="conf").
    std::vector<std::string> flags = {Flag(m, "readOnly") ? "ro" : "rw"};
    if (std::string sub = Text(m, "subPath"); !sub.empty())
      flags.push_back("path=" + base::Quote(sub));
    w.Write(3, fmt::format("{} from {} ({})\n", Text(m, "mountPath"), Text(m, "name"),
                           Join(flags, ",")));
  }
}

// A container's state as the kubelet reported it.
void containerState(const char* title, const json::Value& state, PrefixWriter& w) {
  // The states are tried in the order running, waiting, terminated, and the first object found is
  // printed.
  if (const json::Value& r = Member(state, "running"); r.is_object()) {
    w.Write(2, fmt::format("{}:\tRunning\n", title));
    w.Write(3, "Started:\t" + describe_internal::TimeText(Text(r, "startedAt")) + "\n");
  } else if (const json::Value& wt = Member(state, "waiting"); wt.is_object()) {
    w.Write(2, fmt::format("{}:\tWaiting\n", title));
    if (std::string reason = Text(wt, "reason"); !reason.empty())
      w.Write(3, "Reason:\t" + reason + "\n");
  } else if (const json::Value& t = Member(state, "terminated"); t.is_object()) {
    w.Write(2, fmt::format("{}:\tTerminated\n", title));
    if (std::string reason = Text(t, "reason"); !reason.empty())
      w.Write(3, "Reason:\t" + reason + "\n");
    if (std::string message = Text(t, "message"); !message.empty())
      w.Write(3, "Message:\t" + message + "\n");
    w.Write(3, fmt::format("Exit Code:\t{}\n", Number(t, "exitCode")));
    // A signal is printed only when positive, while the exit code above is printed even when it is
    // 0.
    if (int64_t sig = Number(t, "signal"); sig > 0) w.Write(3, fmt::format("Signal:\t{}\n", sig));
    w.Write(3, "Started:\t" + describe_internal::TimeText(Text(t, "startedAt")) + "\n");
    w.Write(3, "Finished:\t" + describe_internal::TimeText(Text(t, "finishedAt")) + "\n");
  } else {
    // A state with none of the three members counts as waiting, without a reason line.
    w.Write(2, fmt::format("{}:\tWaiting\n", title));
  }
}

}  // namespace

// Prints each container in spec order, with its runtime fields taken from the entry of the same
// name in `statuses`. A template passes null there, and then the ID, state, ready and restart
// lines are left out. `space` shifts the section to the right: with two spaces the heading starts
// at column 2, the names at 3 and the fields at 4.
void Containers(std::string_view label, const json::Value& list, const json::Value& statuses,
                PrefixWriter& w, std::string_view space) {
  w.Write(0, fmt::format("{}{}:{}\n", space, label, list.empty() ? " <none>" : ""));
  for (const json::Value& c : list) {
    // Points into `statuses` and stays null when no entry has this name. With several entries of
    // the same name the last one is used.
    const json::Value* status = nullptr;
    if (statuses.is_array())
      for (const json::Value& s : statuses)
        if (Text(s, "name") == Text(c, "name")) status = &s;
    w.Write(1, std::string(space.empty() ? "" : " ") + Text(c, "name") + ":\n");
    if (status) w.Write(2, "Container ID:\t" + Text(*status, "containerID") + "\n");
    w.Write(2, "Image:\t" + Text(c, "image") + "\n");
    if (status) w.Write(2, "Image ID:\t" + Text(*status, "imageID") + "\n");
    containerPorts(c, w);
    if (std::string policy = Text(c, "restartPolicy"); !policy.empty())
      w.Write(2, "Restart Policy:\t" + policy + "\n");
    lines(w, "Command", Items(c, "command"));
    lines(w, "Args", Items(c, "args"));
    if (status) {
      containerState("State", Member(*status, "state"), w);
      // A last state is shown only when it is a terminated one; otherwise containerState would
      // print a misleading "Waiting" for a container that never restarted.
      if (Member(Member(*status, "lastState"), "terminated").is_object())
        containerState("Last State", Member(*status, "lastState"), w);
      w.Write(2, std::string("Ready:\t") + (Flag(*status, "ready") ? "True" : "False") + "\n");
      w.Write(2, fmt::format("Restart Count:\t{}\n", Number(*status, "restartCount")));
    }
    resources(Member(c, "resources"), w);
    for (auto [key, title] : {std::pair{"livenessProbe", "Liveness"},
                              {"readinessProbe", "Readiness"},
                              {"startupProbe", "Startup"}})
      if (const json::Value& p = Member(c, key); p.is_object())
        w.Write(2, fmt::format("{}:\t{}\n", title, probe(p)));
    envFrom(c, w);
    env(c, w);
    mounts(c, w);
  }
}

// The claim an ephemeral volume makes, as kubectl prints a claim that is
// not a whole object: no name, namespace, status or finalizers.
void claimTemplate(const json::Value& t, PrefixWriter& w) {
  // Everything here is written at level 0 or 1 and relies on the caller's nesting for its place.
  // The label and annotation printers write at level 0 and take no level of their own, so nesting
  // is the way to move them.
  const json::Value& spec = Member(t, "spec");
  w.Write(0, "StorageClass:\t" + Text(spec, "storageClassName") + "\n");
  w.Write(0, "Volume:\t" + Text(spec, "volumeName") + "\n");
  PrintLabelsMultiline(w, "Labels", TextMap(Member(Member(t, "metadata"), "labels")));
  PrintAnnotationsMultiline(w, "Annotations",
                            TextMap(Member(Member(t, "metadata"), "annotations")));
  // A template has no status: with a volume named, its capacity is the
  // zero quantity and its access modes none.
  const bool bound = !Text(spec, "volumeName").empty();
  w.Write(0, std::string("Capacity:\t") + (bound ? "0" : "") + "\n");
  w.Write(0, "Access Modes:\t\n");
  if (std::string mode = Text(spec, "volumeMode"); !mode.empty())
    w.Write(0, "VolumeMode:\t" + mode + "\n");
  if (const json::Value& ds = Member(spec, "dataSource"); ds.is_object()) {
    w.Write(0, "DataSource:\n");
    if (std::string g = Text(ds, "apiGroup"); !g.empty()) w.Write(1, "APIGroup:\t" + g + "\n");
    w.Write(1, "Kind:\t" + Text(ds, "kind") + "\n");
    w.Write(1, "Name:\t" + Text(ds, "name") + "\n");
  }
}

// The first source found in the chain below decides how a volume is printed. Write indents only
// the start of its text, so texts with several lines carry four literal spaces after each line
// break. That equals level 2 at nesting 0, and the literals must change together with the level.
void Volumes(const json::Value& list, PrefixWriter& w, std::string_view space) {
  if (list.empty()) {
    w.Write(0, std::string(space) + "Volumes:\t<none>\n");
    return;
  }
  w.Write(0, std::string(space) + "Volumes:\n");
  for (const json::Value& v : list) {
    w.Write(1, std::string(space.empty() ? "" : " ") + Text(v, "name") + ":\n");
    if (const json::Value& e = Member(v, "emptyDir"); e.is_object()) {
      // A limit whose canonical form is 0 is shown like a missing one.
      std::string limit = Text(e, "sizeLimit");
      limit =
          limit.empty() || CanonicalQuantity(limit) == "0" ? "<unset>" : CanonicalQuantity(limit);
      w.Write(2, fmt::format("Type:\tEmptyDir (a temporary directory that shares a pod's "
                             "lifetime)\n    Medium:\t{}\n    SizeLimit:\t{}\n",
                             Text(e, "medium"), limit));
    } else if (const json::Value& s = Member(v, "secret"); s.is_object()) {
      w.Write(2, fmt::format("Type:\tSecret (a volume populated by a Secret)\n    "
                             "SecretName:\t{}\n    Optional:\t{}\n",
                             Text(s, "secretName"), GoBool(Flag(s, "optional"))));
    } else if (const json::Value& m = Member(v, "configMap"); m.is_object()) {
      w.Write(2, fmt::format("Type:\tConfigMap (a volume populated by a ConfigMap)\n    "
                             "Name:\t{}\n    Optional:\t{}\n",
                             Text(m, "name"), GoBool(Flag(m, "optional"))));
    } else if (const json::Value& c = Member(v, "persistentVolumeClaim"); c.is_object()) {
      w.Write(2, fmt::format("Type:\tPersistentVolumeClaim (a reference to a PersistentVolumeClaim "
                             "in the same namespace)\n"
                             "    ClaimName:\t{}\n    ReadOnly:\t{}\n",
                             Text(c, "claimName"), GoBool(Flag(c, "readOnly"))));
    } else if (const json::Value& h = Member(v, "hostPath"); h.is_object()) {
      const json::Value& type = Member(h, "type");
      w.Write(2,
              fmt::format("Type:\tHostPath (bare host directory volume)\n    Path:\t{}\n    "
                          "HostPathType:\t{}\n",
                          Text(h, "path"), type.is_string() ? type.get<std::string>() : "<none>"));
    } else if (const json::Value& pr = Member(v, "projected"); pr.is_object()) {
      w.Write(2, "Type:\tProjected (a volume that contains injected data from multiple sources)\n");
      // All sources of one projected volume are listed one after the other at the same level,
      // without a heading for each. A source of another kind adds no line.
      for (const json::Value& src : Items(pr, "sources")) {
        // Keeps an absent `optional` apart from false by printing <nil>, where the plain secret
        // and configMap volumes above print true or false only.
        const auto optional = [](const json::Value& o) {
          const json::Value& opt = Member(o, "optional");
          return opt.is_boolean() ? GoBool(opt.get<bool>()) : std::string("<nil>");
        };
        if (const json::Value& sec = Member(src, "secret"); sec.is_object()) {
          w.Write(2, fmt::format("SecretName:\t{}\n    SecretOptionalName:\t{}\n",
                                 Text(sec, "name"), optional(sec)));
        } else if (Member(src, "downwardAPI").is_object()) {
          w.Write(2, "DownwardAPI:\ttrue\n");
        } else if (const json::Value& cm = Member(src, "configMap"); cm.is_object()) {
          w.Write(2, fmt::format("ConfigMapName:\t{}\n    ConfigMapOptional:\t{}\n",
                                 Text(cm, "name"), optional(cm)));
        } else if (const json::Value& tok = Member(src, "serviceAccountToken"); tok.is_object()) {
          w.Write(2,
                  fmt::format("TokenExpirationSeconds:\t{}\n", Number(tok, "expirationSeconds")));
        }
      }
    } else if (const json::Value& d = Member(v, "downwardAPI"); d.is_object()) {
      w.Write(2,
              "Type:\tDownwardAPI (a volume populated by information about the pod)\n    Items:\n");
      // The two checks are independent, and an item with neither reference prints nothing.
      for (const json::Value& item : Items(d, "items")) {
        if (const json::Value& f = Member(item, "fieldRef"); f.is_object())
          w.Write(3, Text(f, "fieldPath") + " -> " + Text(item, "path") + "\n");
        if (const json::Value& r = Member(item, "resourceFieldRef"); r.is_object())
          w.Write(3, Text(r, "resource") + " -> " + Text(item, "path") + "\n");
      }
    } else if (const json::Value& n = Member(v, "nfs"); n.is_object()) {
      w.Write(2, fmt::format("Type:\tNFS (an NFS mount that lasts the lifetime of a pod)\n    "
                             "Server:\t{}\n    Path:\t{}\n"
                             "    ReadOnly:\t{}\n",
                             Text(n, "server"), Text(n, "path"), GoBool(Flag(n, "readOnly"))));
    } else if (const json::Value& csi = Member(v, "csi"); csi.is_object()) {
      w.Write(2,
              fmt::format("Type:\tCSI (a Container Storage Interface (CSI) volume source)\n    "
                          "Driver:\t{}\n    FSType:\t{}\n"
                          "    ReadOnly:\t{}\n",
                          Text(csi, "driver"), Text(csi, "fsType"), GoBool(Flag(csi, "readOnly"))));
      // The map is ordered by key, so the attributes print in key order and not in JSON order.
      const std::map<std::string, std::string> attrs = TextMap(Member(csi, "volumeAttributes"));
      w.Write(2, "VolumeAttributes:\t");
      if (attrs.empty()) w.WriteLine("<none>");
      bool first = true;
      for (const auto& [k, val] : attrs) {
        // The first attribute continues the title's line, where level 2 puts four spaces after the
        // tab. The later ones begin a line of their own and bring a tab and four spaces with them,
        // so all keys line up in the second column.
        w.Write(first ? 2 : 4, (first ? "" : "\t    ") + k + "=" + val + "\n");
        first = false;
      }
    } else if (const json::Value& eph = Member(v, "ephemeral"); eph.is_object()) {
      w.Write(2,
              "Type:\tEphemeralVolume (an inline specification for a volume that gets created and "
              "deleted with the pod)\n");
      if (const json::Value& t = Member(eph, "volumeClaimTemplate"); t.is_object()) {
        // Moves the claim's level 0 to column 4, below the volume's name. Afterwards the nesting
        // is set to 0 and not to an earlier value, so Volumes has to be entered with nesting 0.
        w.SetNesting(2);
        claimTemplate(t, w);
        w.SetNesting(0);
      }
    } else {
      w.Write(1, "<unknown>\n");
    }
  }
}

// Prints one toleration on each line as key=value:effect, leaving out the parts that are empty,
// and sorted by key. Tolerations with the same key keep their order. The input is copied for the
// sort.
void Tolerations(PrefixWriter& w, std::string_view title, const json::Value& list) {
  w.Write(0, std::string(title) + ":\t");
  if (list.empty()) {
    w.WriteLine("<none>");
    return;
  }
  std::vector<json::Value> sorted(list.begin(), list.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const json::Value& a, const json::Value& b) {
    return Text(a, "key") < Text(b, "key");
  });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const json::Value& t = sorted[i];
    // The first entry follows the title on its line; the others need the tab to reach the same
    // column.
    std::string line = i ? "\t" : "";
    const std::string key = Text(t, "key"), value = Text(t, "value"), effect = Text(t, "effect");
    line += key;
    if (!value.empty()) line += "=" + value;
    if (!effect.empty()) line += ":" + effect;
    // A key k with effect NoSchedule and operator Exists gives "k:NoSchedule op=Exists". With
    // neither key nor effect the line is just "op=Exists", without the space in front.
    if (Text(t, "operator") == "Exists" && value.empty())
      line += (!key.empty() || !effect.empty()) ? " op=Exists" : "op=Exists";
    // Tested for presence and not for being above zero, so 0 seconds still prints " for 0s".
    if (const json::Value& s = Member(t, "tolerationSeconds"); s.is_number())
      line += fmt::format(" for {}s", Int(s));
    w.Write(0, line + "\n");
  }
}

}  // namespace describe_internal

namespace {

using describe_internal::Items;
using describe_internal::kMaxAnnotationLen;
using describe_internal::Member;
using describe_internal::split;
using describe_internal::Text;
using describe_internal::TextMap;

// ESC and CR would drive the reader's terminal.
std::string escapeTerminal(std::string_view s) {
  // Tabs and line breaks pass unchanged, because the layout is made of them; so does every other
  // character not handled below.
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

// Adds two spaces for each level of nesting plus `level`, once for each call and not once for each
// line. The escaping covers the whole text, so callers can pass cluster data as it is.
void PrefixWriter::Write(int level, std::string_view s) {
  std::string line;
  for (int i = 0; i < nest_ + level; ++i) line += "  ";
  line += s;
  out_ += escapeTerminal(line);
}

// Mostly ends a line that a Write has begun. With nesting set, the indentation is added again at
// that point, in the middle of the line.
void PrefixWriter::WriteLine(std::string_view s) { Write(0, std::string(s) + "\n"); }

// Prints one pair on each line in key order, the first next to the title: a=1 and b=2 give
// "Labels:\ta=1" and then "\tb=2".
void PrintLabelsMultiline(PrefixWriter& w, std::string_view title,
                          const std::map<std::string, std::string>& labels) {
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

void PrintAnnotationsMultiline(PrefixWriter& w, std::string_view title,
                               const std::map<std::string, std::string>& annotations) {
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
    // Removes one trailing line break, so a value of a single line isn't printed as a block just
    // because of it.
    if (value.ends_with('\n')) value.pop_back();
    const std::string& key = kept[i].first;
    // The 2 stands for the ": " between key and value. A key of 10 bytes with a value of 128 makes
    // exactly 140 and stays on one line; one byte more moves the value below the key.
    if (value.size() + key.size() + 2 > kMaxAnnotationLen ||
        value.find('\n') != std::string::npos) {
      w.Write(0, key + ":\n");
      for (std::string s : split(value, '\n')) {
        // The 2 here stands for the two spaces written before each piece. A piece of 138 bytes is
        // kept whole, and a longer one is cut to 138 with "..." added.
        if (s.size() > kMaxAnnotationLen - 2) s = s.substr(0, kMaxAnnotationLen - 2) + "...";
        w.Write(0, "\t  " + s + "\n");
      }
    } else {
      w.Write(0, key + ": " + value + "\n");
    }
  }
}

// Expects nesting 0 on entry, as Volumes does. Anything but an object, null included, is shown as
// unset.
void DescribePodTemplate(const json::Value& t, PrefixWriter& w) {
  w.Write(0, "Pod Template:\n");
  if (!t.is_object()) {
    w.Write(1, "<unset>");
    return;
  }
  const json::Value& meta = Member(t, "metadata");
  const json::Value& spec = Member(t, "spec");
  // The label, annotation and toleration printers write at level 0, so the two leading spaces in
  // the title do the work of level 1.
  PrintLabelsMultiline(w, "  Labels", TextMap(Member(meta, "labels")));
  if (std::map<std::string, std::string> a = TextMap(Member(meta, "annotations")); !a.empty())
    PrintAnnotationsMultiline(w, "  Annotations", a);
  if (std::string sa = Text(spec, "serviceAccountName"); !sa.empty())
    w.Write(1, "Service Account:\t" + sa + "\n");
  // Init containers get a section only when there are some; the Containers heading below is
  // printed even for an empty list. Both calls pass null as the statuses, since a template has
  // never run.
  if (!Items(spec, "initContainers").empty())
    describe_internal::Containers("Init Containers", Items(spec, "initContainers"), json::Value(),
                                  w, "  ");
  describe_internal::Containers("Containers", Items(spec, "containers"), json::Value(), w, "  ");
  describe_internal::Volumes(Items(spec, "volumes"), w, "  ");
  if (std::string pc = Text(spec, "priorityClassName"); !pc.empty())
    w.Write(1, "Priority Class Name:\t" + pc + "\n");
  PrintLabelsMultiline(w, "  Node-Selectors", TextMap(Member(spec, "nodeSelector")));
  describe_internal::Tolerations(w, "  Tolerations", Items(spec, "tolerations"));
}

}  // namespace kestrova::lib::kube

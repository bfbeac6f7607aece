// The describers of the built-in kinds. Each mirrors what kubectl reads for
// its view and the order and wording it prints, so the texts compare equal.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/tabwriter.h"
#include "lib/base/timefmt.h"
#include "lib/kube/describe.h"
#include "lib/kube/describe_internal.h"
#include "lib/kube/describer.h"
#include "lib/kube/errors.h"
#include "lib/kube/quantity.h"

namespace kestrova::lib::kube {
namespace {

using base::Fail;
using base::Result;
using describe_internal::Flag;
using describe_internal::GoBool;
using describe_internal::Int;
using describe_internal::IntOrString;
using describe_internal::Items;
using describe_internal::Join;
using describe_internal::Member;
using describe_internal::Number;
using describe_internal::Text;
using describe_internal::TextMap;

// What TimeText returns when its input cannot be parsed. It is the zero time of Go, year 1,
// already written out, and it stays at +0000 whatever the local zone is, because the offset step
// is never reached for it.
constexpr std::string_view kZeroTime = "Mon, 01 Jan 0001 00:00:00 +0000";

// Walks a path of nested keys one Member at a time. A step that is absent or not an object yields
// the shared null, and the steps after it then yield null as well, so no caller has to test the
// levels in between. The result points into v or at that static null, so v must stay alive and
// unchanged while it is used.
const json::Value& at(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* cur = &v;
  for (const char* k : path) cur = &Member(*cur, k);
  return *cur;
}
// The string itself, or an empty one for a value of any other type, so a caller cannot tell an
// empty string from a missing value here.
std::string str(const json::Value& v) { return v.is_string() ? v.get<std::string>() : ""; }
// Keeps one entry for each element of the array: an element that is no string becomes an empty
// text instead of being dropped, so the count and the positions hold. Anything but an array gives
// an empty list.
std::vector<std::string> texts(const json::Value& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const json::Value& e : list) out.push_back(str(e));
  return out;
}
// Capitalised, unlike GoBool, which writes the lower-case words. The two are not interchangeable,
// because the views differ in which spelling they print: boolPtr uses this one for a cron job's
// Suspend line, and a job's own Suspend line uses GoBool.
std::string title(bool b) { return b ? "True" : "False"; }
// A *bool as printBoolPtr writes it.
std::string boolPtr(const json::Value& v) {
  return v.is_boolean() ? title(v.get<bool>()) : "<unset>";
}
// A text field of the object's metadata, empty when it is absent. The uid and name comparisons
// further down read through this, so two absent fields compare equal.
std::string meta(const json::Value& o, const char* key) { return Text(Member(o, "metadata"), key); }

// "k=v,k2=v2" sorted, or "<none>".
std::string formatLabels(const json::Value& m) {
  // TextMap returns a std::map, so the pairs arrive in key order without a sort here. An empty
  // map, an absent one and a value of another type print alike as none.
  std::vector<std::string> parts;
  for (const auto& [k, v] : TextMap(m)) parts.push_back(k + "=" + v);
  return parts.empty() ? "<none>" : Join(parts, ",");
}

// A LabelSelector as labels.Selector's String writes it: requirements by key.
std::string selectorString(const json::Value& sel) {
  // Each requirement is held as its key and its finished text, because the order goes by key
  // alone. With matchLabels tier=web and an expression app In [b, a] the result is "app in
  // (a,b),tier=web". This text is not just for display: podStatus and describeDeployment send it
  // to the server as the label selector of a list, so a change of wording here changes which
  // objects come back.
  std::vector<std::pair<std::string, std::string>> reqs;
  for (const auto& [k, v] : TextMap(Member(sel, "matchLabels"))) reqs.emplace_back(k, k + "=" + v);
  for (const json::Value& e : Items(sel, "matchExpressions")) {
    const std::string key = Text(e, "key"), op = Text(e, "operator");
    std::vector<std::string> values = texts(Member(e, "values"));
    // Values are sorted within their parentheses, so two selectors that differ just in the order
    // of their values give the same text.
    std::sort(values.begin(), values.end());
    if (op == "In") {
      reqs.emplace_back(key, key + " in (" + Join(values, ",") + ")");
    } else if (op == "NotIn") {
      reqs.emplace_back(key, key + " notin (" + Join(values, ",") + ")");
    } else if (op == "Exists") {
      reqs.emplace_back(key, key);
    } else if (op == "DoesNotExist") {
      reqs.emplace_back(key, "!" + key);
    }
  }
  // The sort is stable and looks at the key alone, so requirements on the same key keep the order
  // they were added in: the matchLabels one first, then the expressions as the object lists them.
  std::stable_sort(reqs.begin(), reqs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> parts;
  for (auto& r : reqs) parts.push_back(r.second);
  return Join(parts, ",");
}
// An absent selector prints as nothing, an empty one as "<none>".
std::string formatSelector(const json::Value& sel) {
  // Three outcomes are kept apart: no selector object gives an empty text, a selector without
  // requirements gives the none marker, and the rest give the requirements. describeCronJob tests
  // for the missing object itself first, as its view has a word of its own for that case.
  if (!sel.is_object()) return "";
  std::string s = selectorString(sel);
  return s.empty() ? "<none>" : s;
}

// A pod's spread constraints, one a line in the order of their topology
// keys; nothing when it has none.
void topologySpread(PrefixWriter& w, const json::Value& list) {
  // The caller passes the result of Items, which is an array in every case, so empty() is a plain
  // length test. Returning before the first Write keeps the title out of the view as well.
  if (list.empty()) return;
  // Pointers are sorted rather than copies of the constraints. They point into list, which the
  // caller keeps alive for the whole call. The stable sort leaves constraints with an equal
  // topology key in the order of the pod spec.
  std::vector<const json::Value*> sorted;
  for (const json::Value& c : list) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(), [](const json::Value* a, const json::Value* b) {
    return Text(*a, "topologyKey") < Text(*b, "topologyKey");
  });
  // The title ends in a tab and no line feed, so the first constraint lands on the same line; the
  // later ones start with a tab of their own to fall into the same column.
  w.Write(0, "Topology Spread Constraints:\t");
  for (size_t i = 0; i < sorted.size(); ++i) {
    const json::Value& c = *sorted[i];
    std::string line = fmt::format("{}:{} when max skew {} is exceeded", Text(c, "topologyKey"),
                                   Text(c, "whenUnsatisfiable"), Number(c, "maxSkew"));
    // The selector part is left out altogether when the constraint has none. A selector object
    // that is present but empty still adds the words, followed by the none marker from
    // formatSelector.
    if (const json::Value& sel = Member(c, "labelSelector"); sel.is_object())
      line += " for selector " + formatSelector(sel);
    w.Write(0, (i ? "\t" : "") + line + "\n");
  }
}

// "name (ready/desired replicas created)" for each, or "<none>".
std::string replicaSetsText(const std::vector<const json::Value*>& list) {
  // The first number is what exists, from the status, and the second what is asked for, from the
  // spec: a set with 2 of 3 pods prints as "web-7c9 (2/3 replicas created)". A missing count reads
  // as 0.
  std::vector<std::string> parts;
  for (const json::Value* rs : list)
    parts.push_back(fmt::format("{} ({}/{} replicas created)", meta(*rs, "name"),
                                Number(Member(*rs, "status"), "replicas"),
                                Number(Member(*rs, "spec"), "replicas")));
  return parts.empty() ? "<none>" : Join(parts, ", ");
}

// The first owner reference whose controller flag is true; plain owners are passed over. The
// pointer leads into o, so it must not outlive the object, and it is null for an object that
// nothing controls. Callers compare the uid it carries, since a name can be taken again by a later
// object.
const json::Value* controllerOf(const json::Value& o) {
  for (const json::Value& r : Items(Member(o, "metadata"), "ownerReferences"))
    if (Flag(r, "controller")) return &r;
  return nullptr;
}
std::string controlledBy(const json::Value& o) {
  // Gives a text such as "ReplicaSet/web-7c9", or an empty one for an object without a controller.
  // Callers use the empty text as the sign to leave the whole line out.
  const json::Value* r = controllerOf(o);
  return r ? Text(*r, "kind") + "/" + Text(*r, "name") : "";
}

base::WallTime parseTime(std::string_view s, bool* ok) {
  // The flag is written on success and on failure, so ok must point at a real bool. On failure the
  // returned value is just a default time; callers that need to know the difference have to read
  // the flag.
  Result<base::WallTime> t = base::ParseRFC3339(s);
  *ok = t.has_value();
  return t ? *t : base::WallTime();
}

// "663d" since the time, "<unknown>" for none.
std::string since(std::string_view rfc3339) {
  bool ok = false;
  base::WallTime t = parseTime(rfc3339, &ok);
  if (!ok) return "<unknown>";
  // Measured against the clock at the moment of the call, so two rows of one view may be taken at
  // slightly different times. A time two seconds or more ahead of this machine's clock comes out
  // as the invalid marker of HumanDuration.
  return HumanDuration(std::chrono::system_clock::now() - t);
}

// Unlike PrintLabelsMultiline, this one puts an indent of the caller's choice before the title and
// before every further line. describeStatefulSet uses it for the labels and annotations inside a
// volume claim template. Annotations passed through here are printed like labels, one pair a line
// with nothing filtered.
void printLabelsIndented(PrefixWriter& w, std::string_view indent, std::string_view title,
                         const std::map<std::string, std::string>& labels) {
  w.Write(0, fmt::format("{}{}:\t", indent, title));
  if (labels.empty()) {
    // WriteLine supplies the line feed that closes the title line opened above; the pairs below
    // carry their own instead.
    w.WriteLine("<none>");
    return;
  }
  bool first = true;
  for (const auto& [k, v] : labels) {
    // The first pair continues the title line. The others begin with the indent and a tab, which
    // leaves the title column blank and lines the pairs up under each other.
    if (!first) w.Write(0, std::string(indent) + "\t");
    first = false;
    w.Write(0, k + "=" + v + "\n");
  }
}
// Kept apart from annotations because describeIngress prints the two at opposite ends of its view.
void labels(PrefixWriter& w, const json::Value& o) {
  PrintLabelsMultiline(w, "Labels", TextMap(at(o, {"metadata", "labels"})));
}
void annotations(PrefixWriter& w, const json::Value& o) {
  PrintAnnotationsMultiline(w, "Annotations", TextMap(at(o, {"metadata", "annotations"})));
}
void labelsAndAnnotations(PrefixWriter& w, const json::Value& o) {
  labels(w, o);
  annotations(w, o);
}
// Cluster-wide kinds do not call this, since it writes the Namespace line even when the object has
// no namespace.
void nameAndNamespace(PrefixWriter& w, const json::Value& o) {
  w.Write(0, "Name:\t" + meta(o, "name") + "\n");
  w.Write(0, "Namespace:\t" + meta(o, "namespace") + "\n");
}
// How most describers open, in kubectl's order; the others put their own
// lines between these.
void objectHeader(PrefixWriter& w, const json::Value& o) {
  nameAndNamespace(w, o);
  labelsAndAnnotations(w, o);
}

// --- Reading -------------------------------------------------------------

GroupVersionResource gvr(std::string group, std::string version, std::string resource) {
  // The arguments are taken by value and moved, so literals and temporaries can be passed without
  // a second copy. The core API group is the empty string, as in gvr("", "v1", "pods").
  return {
      .group = std::move(group), .version = std::move(version), .resource = std::move(resource)};
}

// The items of one list request.
Result<json::Value> listAll(const Client& c, const base::Context& ctx, const Target& t,
                            const ListOptions& opts) {
  // A failed request leaves the function here with its error. A reply that succeeds but carries no
  // items array counts as an empty list.
  ASSIGN_OR_RETURN(json::Value list, c.List(ctx, t, opts));
  // The items are copied out, as Items returns a reference into list, and list ends with this
  // function.
  return json::Value(Items(list, "items"));
}

// The events kubectl finds for an object: those whose involved object has
// its kind, name, namespace and uid.
Result<json::Value> searchEvents(const Client& c, const base::Context& ctx, const std::string& kind,
                                 const std::string& ns, const std::string& name,
                                 const std::string& uid) {
  // The terms are joined with commas, and the server requires all of them to hold. For pod web in
  // shop the selector reads
  // "involvedObject.uid=7f,involvedObject.name=web,involvedObject.namespace=shop,involvedObject.kind=Pod".
  // An empty uid or kind is left out, while the namespace term is sent even when empty: that is
  // how the events of a node, which has no namespace, are asked for.
  std::vector<std::string> terms;
  if (!uid.empty()) terms.push_back("involvedObject.uid=" + uid);
  terms.push_back("involvedObject.name=" + name);
  terms.push_back("involvedObject.namespace=" + ns);
  if (!kind.empty()) terms.push_back("involvedObject.kind=" + kind);
  return listAll(c, ctx, {.gvr = gvr("", "v1", "events"), .namespace_ = ns},
                 {.field_selector = Join(terms, ",")});
}

// Takes its own copy of the events, an array, and needs no order from the caller: describeNode
// hands over two searches joined end to end. It must be the last section of a view, because the
// mark it writes splits the text for the alignment.
void describeEvents(json::Value events, PrefixWriter& w) {
  if (events.empty()) {
    w.Write(0, "Events:\t<none>\n");
    return;
  }
  std::vector<json::Value> list(events.begin(), events.end());
  // Oldest first by lastTimestamp. Events whose lastTimestamp is absent or unreadable go before
  // all the dated ones and, as the sort is stable, keep their order among themselves. Testing b
  // before a makes two undated events compare equal, which a sort predicate must do.
  std::stable_sort(list.begin(), list.end(), [](const json::Value& a, const json::Value& b) {
    bool oka = false, okb = false;
    base::WallTime ta = parseTime(Text(a, "lastTimestamp"), &oka),
                   tb = parseTime(Text(b, "lastTimestamp"), &okb);
    if (!okb) return false;
    if (!oka) return true;
    return ta < tb;
  });
  w.Write(0, "\x01");  // the aligned block ends here, as kubectl flushes before the table
  w.Write(0, "Events:\n  Type\tReason\tAge\tFrom\tMessage\n");
  w.Write(1, "----\t------\t----\t----\t-------\n");
  for (const json::Value& e : list) {
    // The start of the event is eventTime when it is set and firstTimestamp otherwise. Which of
    // the two is empty depends on the API through which the reporter wrote the event.
    std::string first = since(Text(e, "eventTime"));
    if (Text(e, "eventTime").empty()) first = since(Text(e, "firstTimestamp"));
    std::string interval;
    // A repeated event shows its last occurrence, its count and its age, such as "2m (x5 over
    // 10m)". The series object takes precedence over the older count field, and a count of 1 or
    // none falls through to the plain age.
    if (const json::Value& s = Member(e, "series"); s.is_object()) {
      interval = fmt::format("{} (x{} over {})", since(Text(s, "lastObservedTime")),
                             Number(s, "count"), first);
    } else if (Number(e, "count") > 1) {
      interval = fmt::format("{} (x{} over {})", since(Text(e, "lastTimestamp")),
                             Number(e, "count"), first);
    } else {
      interval = first;
    }
    // The older source field comes first and the newer reportingComponent stands in when it is
    // empty, so an event written either way fills the From column.
    std::string source = Text(Member(e, "source"), "component");
    if (source.empty()) source = Text(e, "reportingComponent");
    std::string message = Text(e, "message");
    // The characters that Go's TrimSpace removes in ASCII text. Trimming matters for the layout: a
    // line feed left at the end of a message would put an empty line into the table. Blanks inside
    // the message stay.
    const auto blank = [](char ch) {
      return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
    };
    while (!message.empty() && blank(message.back())) message.pop_back();
    size_t lead = 0;
    while (lead < message.size() && blank(message[lead])) ++lead;
    w.Write(1, fmt::format("{}\t{}\t{}\t{}\t{}\n", Text(e, "type"), Text(e, "reason"), interval,
                           source, message.substr(lead)));
  }
}

// The text with each block aligned as kubectl's tab writer does; "\x01"
// marks where kubectl flushes.
std::string aligned(const PrefixWriter& w) {
  // The text is cut at each mark and every piece is aligned by itself, so the wide columns of the
  // event table do not push the fields above it apart. The marks are dropped on the way. Without
  // an Events table there is no mark, and the whole text is one block.
  std::string out;
  const std::string& all = w.Text();
  size_t start = 0;
  for (;;) {
    // From here on the name at means the position of the mark and hides the path reader of the
    // same name. When no mark is left, the piece runs to the end of the text and the loop returns
    // after it.
    size_t at = all.find('\x01', start);
    out += base::AlignColumns(std::string_view(all).substr(
                                  start, at == std::string::npos ? std::string::npos : at - start),
                              {.min_width = 0, .tab_width = 8, .padding = 2, .pad_char = ' '});
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// What one run of a describer works with: the client, the caller's context and the settings, all
// held by reference. DescriberFor builds one on the stack for each call, so nothing may keep a Ctx
// or hand it to something that runs after the describer returns. The usual path through a
// describer is get for the object, lists for what belongs to it, lines into a PrefixWriter, then
// events and aligned.
struct Ctx {
  const Client& c;
  const base::Context& ctx;
  const DescriberSettings& settings;

  // Pass an empty ns for a cluster-wide object, as describeNode and describeNamespace do.
  Result<json::Value> get(GroupVersionResource r, const std::string& ns,
                          const std::string& name) const {
    return c.Get(ctx, {.gvr = std::move(r), .namespace_ = ns, .name = name});
  }
  // With the default options this lists everything of the resource in the namespace. An empty ns
  // stands for all namespaces; describeNode relies on that to find the pods of a node.
  Result<json::Value> list(GroupVersionResource r, const std::string& ns,
                           ListOptions opts = {}) const {
    return listAll(c, ctx, {.gvr = std::move(r), .namespace_ = ns}, opts);
  }
  // The Events section of `o` (kind as kubectl's reference names it).
  void events(PrefixWriter& w, const json::Value& o, const std::string& kind) const {
    // Returning before the search saves the request, too, when the caller wants no events. The
    // section is then missing altogether, which differs from the none line printed for an object
    // without events.
    if (!settings.show_events) return;
    Result<json::Value> ev =
        searchEvents(c, ctx, kind, meta(o, "namespace"), meta(o, "name"), meta(o, "uid"));
    // A failed search does not fail the description: it prints as an object without events, and
    // the rest of the view is kept.
    describeEvents(ev ? *ev : json::Value::array(), w);
  }
};

// Tallies by pod phase, all starting at zero. Waiting counts the phase that the API calls Pending.
struct PodCounts {
  int running = 0, waiting = 0, succeeded = 0, failed = 0;
};
// The pods of a controller: matched by its selector and controlled by its uid.
Result<PodCounts> podStatus(const Ctx& x, const json::Value& owner, const json::Value& selector) {
  // The selector narrows the request on the server and the uid check below makes the final choice.
  // Without a selector object the label filter is empty and all pods of the namespace are fetched,
  // which costs more but gives the same kind of count, since the uid still decides.
  ASSIGN_OR_RETURN(
      json::Value pods,
      x.list(gvr("", "v1", "pods"), meta(owner, "namespace"),
             {.label_selector = selector.is_object() ? selectorString(selector) : ""}));
  PodCounts n;
  for (const json::Value& p : pods) {
    const json::Value* ref = controllerOf(p);
    // Two controllers can have overlapping selectors, so matching labels are not enough. A pod
    // without a controller, or with one of another uid, such as a deleted set of the same name, is
    // not counted.
    if (!ref || Text(*ref, "uid") != meta(owner, "uid")) continue;
    const std::string phase = Text(Member(p, "status"), "phase");
    // The phases exclude each other, so a pod adds to at most one counter. A phase outside these
    // four, such as Unknown, adds to none, and the sum can be smaller than the number of pods
    // owned.
    if (phase == "Running") ++n.running;
    if (phase == "Pending") ++n.waiting;
    if (phase == "Succeeded") ++n.succeeded;
    if (phase == "Failed") ++n.failed;
  }
  return n;
}
// Takes the whole Result rather than the counts, so the describers can go on after a failed pod
// list: the error text appears on this line and the remaining sections still print.
void podsStatusLine(PrefixWriter& w, const Result<PodCounts>& n) {
  w.Write(0, "Pods Status:\t");
  if (!n) {
    w.Write(0, "error in fetching pods: " + n.error().Message() + "\n");
  } else {
    w.Write(0, fmt::format("{} Running / {} Waiting / {} Succeeded / {} Failed\n", n->running,
                           n->waiting, n->succeeded, n->failed));
  }
}
void conditionsTable(PrefixWriter& w, const json::Value& o) {
  const json::Value& conds = Items(Member(o, "status"), "conditions");
  // No title without rows. The blank after the type in each row belongs to the cell and is part of
  // the text that is compared with kubectl's.
  if (conds.empty()) return;
  w.Write(0, "Conditions:\n  Type\tStatus\tReason\n");
  w.Write(1, "----\t------\t------\n");
  for (const json::Value& c : conds)
    w.Write(1, fmt::format("{} \t{}\t{}\n", Text(c, "type"), Text(c, "status"), Text(c, "reason")));
}

// --- Kinds -----------------------------------------------------------------

std::string qosOf(const json::Value& pod) {
  // The class recorded in the status wins. The computation below is for a pod whose status does
  // not carry one yet.
  std::string q = Text(Member(pod, "status"), "qosClass");
  if (!q.empty()) return q;
  bool any = false, guaranteed = true;
  const json::Value& spec = Member(pod, "spec");
  // Init containers count as much as the main ones: a single init container without limits is
  // enough to keep a pod from being Guaranteed.
  for (const char* list : {"initContainers", "containers"}) {
    for (const json::Value& c : Items(spec, list)) {
      const json::Value& req = at(c, {"resources", "requests"});
      const json::Value& lim = at(c, {"resources", "limits"});
      for (const char* r : {"cpu", "memory"}) {
        // A request or limit counts as set when it is a string that parses to something other than
        // zero. An unreadable quantity falls back to the default Quantity, which reads as not set.
        const bool has_req = Member(req, r).is_string() &&
                             !ParseQuantity(str(Member(req, r))).value_or(Quantity()).IsZero();
        const bool has_lim = Member(lim, r).is_string() &&
                             !ParseQuantity(str(Member(lim, r))).value_or(Quantity()).IsZero();
        any = any || has_req || has_lim;
        // Guaranteed needs a limit on both cpu and memory in every container, and a request that
        // is present must equal its limit. A limit with no request beside it is fine, because the
        // request then defaults to it. The values are compared in canonical form, not as they were
        // typed. A container with a cpu limit of 500m and nothing for memory makes the pod
        // Burstable.
        if (!has_lim || (has_req && CanonicalQuantity(str(Member(req, r))) !=
                                        CanonicalQuantity(str(Member(lim, r)))))
          guaranteed = false;
      }
    }
  }
  // This test has to come first: in a pod without containers nothing clears the guaranteed flag,
  // and it would be reported as Guaranteed.
  if (!any) return "BestEffort";
  return guaranteed ? "Guaranteed" : "Burstable";
}

// The pod view, from the pod object and its events alone. Optional fields are tested by type or
// for an empty text and leave no line when absent. The spec and status references point into pod,
// so pod must not be moved or reassigned while the view is being written.
Result<std::string> describePod(const Ctx& x, const std::string& ns, const std::string& name) {
  ASSIGN_OR_RETURN(json::Value pod, x.get(gvr("", "v1", "pods"), ns, name));
  const json::Value& spec = Member(pod, "spec");
  const json::Value& status = Member(pod, "status");
  PrefixWriter w;
  nameAndNamespace(w, pod);
  if (Member(spec, "priority").is_number())
    w.Write(0, fmt::format("Priority:\t{}\n", Number(spec, "priority")));
  if (std::string pc = Text(spec, "priorityClassName"); !pc.empty())
    w.Write(0, "Priority Class Name:\t" + pc + "\n");
  if (std::string rc = Text(spec, "runtimeClassName"); !rc.empty())
    w.Write(0, "Runtime Class Name:\t" + rc + "\n");
  if (std::string sa = Text(spec, "serviceAccountName"); !sa.empty())
    w.Write(0, "Service Account:\t" + sa + "\n");
  // The node name lives in the spec and its address in the status, so a pod that is scheduled but
  // not yet reported on prints the name, the slash and nothing after it.
  if (std::string node = Text(spec, "nodeName"); node.empty()) {
    w.Write(0, "Node:\t<none>\n");
  } else {
    w.Write(0, "Node:\t" + node + "/" + Text(status, "hostIP") + "\n");
  }
  if (Member(status, "startTime").is_string())
    w.Write(0, "Start Time:\t" + describe_internal::TimeText(Text(status, "startTime")) + "\n");
  labelsAndAnnotations(w, pod);
  const std::string phase = Text(status, "phase");
  // A deletion timestamp overrides the phase just while the pod can still be running. A pod that
  // already failed or succeeded keeps that word, even if something such as a finalizer holds the
  // object back.
  if (std::string del = meta(pod, "deletionTimestamp");
      !del.empty() && phase != "Failed" && phase != "Succeeded") {
    w.Write(0, "Status:\tTerminating (lasts " + since(del) + ")\n");
    w.Write(0, fmt::format("Termination Grace Period:\t{}s\n",
                           Number(Member(pod, "metadata"), "deletionGracePeriodSeconds")));
  } else {
    w.Write(0, "Status:\t" + phase + "\n");
  }
  if (std::string r = Text(status, "reason"); !r.empty()) w.Write(0, "Reason:\t" + r + "\n");
  if (std::string m = Text(status, "message"); !m.empty()) w.Write(0, "Message:\t" + m + "\n");
  // Binding the result of at in the if header is enough to cover absence at either level: a
  // missing securityContext and a missing seccompProfile both give null, and null is no object.
  if (const json::Value& sp = at(spec, {"securityContext", "seccompProfile"}); sp.is_object()) {
    w.Write(0, "SeccompProfile:\t" + Text(sp, "type") + "\n");
    if (Text(sp, "type") == "Localhost")
      w.Write(0, "LocalhostProfile:\t" + Text(sp, "localhostProfile") + "\n");
  }
  w.Write(0, "IP:\t" + Text(status, "podIP") + "\n");
  if (Items(status, "podIPs").empty()) {
    w.Write(0, "IPs:\t<none>\n");
  } else {
    w.Write(0, "IPs:\n");
    for (const json::Value& ip : Items(status, "podIPs"))
      w.Write(1, "IP:\t" + Text(ip, "ip") + "\n");
  }
  if (std::string by = controlledBy(pod); !by.empty()) w.Write(0, "Controlled By:\t" + by + "\n");
  if (std::string nn = Text(status, "nominatedNodeName"); !nn.empty())
    w.Write(0, "NominatedNodeName:\t" + nn + "\n");
  // Init and ephemeral containers have their section left out when there are none, while the
  // Containers section below is printed in any case. The matching status lists are passed along,
  // and may be null.
  if (!Items(spec, "initContainers").empty())
    describe_internal::Containers("Init Containers", Items(spec, "initContainers"),
                                  Member(status, "initContainerStatuses"), w, "");
  describe_internal::Containers("Containers", Items(spec, "containers"),
                                Member(status, "containerStatuses"), w, "");
  if (!Items(spec, "ephemeralContainers").empty())
    describe_internal::Containers("Ephemeral Containers", Items(spec, "ephemeralContainers"),
                                  Member(status, "ephemeralContainerStatuses"), w, "");
  if (!Items(spec, "readinessGates").empty()) {
    w.Write(0, "Readiness Gates:\n  Type\tStatus\n");
    for (const json::Value& g : Items(spec, "readinessGates")) {
      // A gate names a condition type, and its status is looked up among the pod's conditions. It
      // stays at none until something sets that condition. The loop has no break, so if a type is
      // listed twice the later entry is shown.
      std::string st = "<none>";
      for (const json::Value& c : Items(status, "conditions"))
        if (Text(c, "type") == Text(g, "conditionType")) st = Text(c, "status");
      w.Write(1, fmt::format("{} \t{} \n", Text(g, "conditionType"), st));
    }
  }
  if (!Items(status, "conditions").empty()) {
    w.Write(0, "Conditions:\n  Type\tStatus\n");
    for (const json::Value& c : Items(status, "conditions"))
      w.Write(1, fmt::format("{} \t{} \n", Text(c, "type"), Text(c, "status")));
  }
  describe_internal::Volumes(Items(spec, "volumes"), w, "");
  w.Write(0, "QoS Class:\t" + qosOf(pod) + "\n");
  PrintLabelsMultiline(w, "Node-Selectors", TextMap(Member(spec, "nodeSelector")));
  describe_internal::Tolerations(w, "Tolerations", Items(spec, "tolerations"));
  topologySpread(w, Items(spec, "topologySpreadConstraints"));
  x.events(w, pod, "Pod");
  return aligned(w);
}

// Templates compared as the controller does: without the hash label, and
// with absent, null and empty members counted as one.
json::Value canonical(const json::Value& v) {
  // Works from the inside out: a member is first reduced and then dropped if nothing is left, so a
  // nest of empty objects disappears as a whole. For example {"a": null, "b": {"c": []}, "d": 0}
  // becomes {"d": 0}. Zero, false and the empty string are values and stay.
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      json::Value c = canonical(it.value());
      if (c.is_null() || ((c.is_object() || c.is_array()) && c.empty())) continue;
      out[it.key()] = std::move(c);
    }
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    // Elements are reduced but not dropped, even when they end up empty, because the position and
    // number of containers, volumes and the like are part of what is compared.
    for (const json::Value& e : v) out.push_back(canonical(e));
    return out;
  }
  return v;
}
json::Value templateWithoutHash(json::Value t) {
  // The parameter is a copy, so the stored template is left alone. Each level is tested before it
  // is indexed: on a non-const JSON value the [] operator creates a missing key, and on a value
  // that is neither null nor an object it throws.
  if (t.is_object() && t.contains("metadata") && t["metadata"].is_object() &&
      t["metadata"].contains("labels") && t["metadata"]["labels"].is_object())
    t["metadata"]["labels"].erase("pod-template-hash");
  // The label has to go before this step. If the hash was the sole label, the labels object is now
  // empty, and canonical removes it just like one that was never there.
  return canonical(t);
}

// The deployment view. Besides the object and its events it lists ReplicaSets, and it tells the
// current one from the old ones by comparing templates, not by revision numbers.
Result<std::string> describeDeployment(const Ctx& x, const std::string& ns,
                                       const std::string& name) {
  ASSIGN_OR_RETURN(json::Value d, x.get(gvr("apps", "v1", "deployments"), ns, name));
  const json::Value& spec = Member(d, "spec");
  const json::Value& status = Member(d, "status");
  PrefixWriter w;
  nameAndNamespace(w, d);
  w.Write(
      0, "CreationTimestamp:\t" + describe_internal::TimeText(meta(d, "creationTimestamp")) + "\n");
  labelsAndAnnotations(w, d);
  w.Write(0, "Selector:\t" + selectorString(Member(spec, "selector")) + "\n");
  w.Write(0, fmt::format(
                 "Replicas:\t{} desired | {} updated | {} total | {} available | {} unavailable\n",
                 Number(spec, "replicas"), Number(status, "updatedReplicas"),
                 Number(status, "replicas"), Number(status, "availableReplicas"),
                 Number(status, "unavailableReplicas")));
  w.Write(0, "StrategyType:\t" + Text(Member(spec, "strategy"), "type") + "\n");
  w.Write(0, fmt::format("MinReadySeconds:\t{}\n", Number(spec, "minReadySeconds")));
  if (const json::Value& ru = at(spec, {"strategy", "rollingUpdate"}); ru.is_object())
    w.Write(0, fmt::format("RollingUpdateStrategy:\t{} max unavailable, {} max surge\n",
                           IntOrString(Member(ru, "maxUnavailable")),
                           IntOrString(Member(ru, "maxSurge"))));
  DescribePodTemplate(Member(spec, "template"), w);
  conditionsTable(w, d);
  // A failure of this list does not end the description: no owned sets are found then, and both
  // ReplicaSet lines are left out.
  Result<json::Value> sets = x.list(gvr("apps", "v1", "replicasets"), ns,
                                    {.label_selector = selectorString(Member(spec, "selector"))});
  // These pointers lead into the list held by sets, which therefore has to live until the last
  // line about them is written. The same uid check as in podStatus keeps out sets that match the
  // labels but belong to another controller.
  std::vector<const json::Value*> owned;
  if (sets) {
    for (const json::Value& rs : *sets) {
      const json::Value* ref = controllerOf(rs);
      if (ref && Text(*ref, "uid") == meta(d, "uid")) owned.push_back(&rs);
    }
  }
  // kubectl leaves both lines out when it finds no ReplicaSet of the
  // Deployment at all.
  if (!owned.empty()) {
    // Oldest first, with the name settling ties. The timestamps are compared as text, which puts
    // them in time order because the API server writes them all in one fixed-width UTC form. The
    // order decides which set is picked below when several match.
    std::stable_sort(owned.begin(), owned.end(), [](const json::Value* a, const json::Value* b) {
      const std::string ta = meta(*a, "creationTimestamp"), tb = meta(*b, "creationTimestamp");
      return ta != tb ? ta < tb : meta(*a, "name") < meta(*b, "name");
    });
    // Reduced once, outside the loop. The wanted template normally has no hash label while each
    // ReplicaSet's has one, so a direct comparison of the two would fail for every set.
    const json::Value want = templateWithoutHash(Member(spec, "template"));
    const json::Value* newest = nullptr;
    // The first match in creation order, hence the oldest set with this template. With no match
    // newest stays null, which is the state right after a template change and before the
    // controller has made the new set.
    for (const json::Value* rs : owned)
      if (templateWithoutHash(at(*rs, {"spec", "template"})) == want) {
        newest = rs;
        break;
      }
    std::vector<const json::Value*> old, fresh;
    for (const json::Value* rs : owned)
      if (rs != newest && Number(Member(*rs, "spec"), "replicas") != 0) old.push_back(rs);
    if (newest) fresh.push_back(newest);
    w.Write(0, "OldReplicaSets:\t" + replicaSetsText(old) + "\n");
    w.Write(0, "NewReplicaSet:\t" + replicaSetsText(fresh) + "\n");
  }
  x.events(w, d, "Deployment");
  return aligned(w);
}

Result<std::string> describeReplicaSet(const Ctx& x, const std::string& ns,
                                       const std::string& name) {
  ASSIGN_OR_RETURN(json::Value rs, x.get(gvr("apps", "v1", "replicasets"), ns, name));
  const json::Value& spec = Member(rs, "spec");
  // Counted before any output, but the error is kept in the Result and printed by podsStatusLine
  // instead of being returned. DaemonSets and StatefulSets follow the same pattern.
  Result<PodCounts> pods = podStatus(x, rs, Member(spec, "selector"));
  PrefixWriter w;
  nameAndNamespace(w, rs);
  w.Write(0, "Selector:\t" + formatSelector(Member(spec, "selector")) + "\n");
  labelsAndAnnotations(w, rs);
  if (std::string by = controlledBy(rs); !by.empty()) w.Write(0, "Controlled By:\t" + by + "\n");
  w.Write(0, fmt::format("Replicas:\t{} current / {} desired\n",
                         Number(Member(rs, "status"), "replicas"), Number(spec, "replicas")));
  podsStatusLine(w, pods);
  DescribePodTemplate(Member(spec, "template"), w);
  conditionsTable(w, rs);
  x.events(w, rs, "ReplicaSet");
  return aligned(w);
}

std::string accessModes(const json::Value& modes) {
  std::vector<std::string> out;
  // The outer loop runs over the known modes, which fixes the order and shows each mode once:
  // ["ReadWriteMany", "ReadWriteOnce", "ReadWriteMany"] gives "RWO,RWX". A mode that is not in
  // this table does not appear.
  for (auto [mode, abbr] : {std::pair{"ReadWriteOnce", "RWO"},
                            {"ReadOnlyMany", "ROX"},
                            {"ReadWriteMany", "RWX"},
                            {"ReadWriteOncePod", "RWOP"}})
    for (const std::string& m : texts(modes))
      if (m == mode) {
        out.push_back(abbr);
        break;
      }
  return Join(out, ",");
}
std::string claimClass(const json::Value& pvc) {
  // The old beta annotation goes before the spec field. It wins as soon as it is a string, even an
  // empty one, so a claim annotated with an empty class prints an empty class.
  const json::Value& beta =
      at(pvc, {"metadata", "annotations", "volume.beta.kubernetes.io/storage-class"});
  if (beta.is_string()) return beta.get<std::string>();
  return Text(Member(pvc, "spec"), "storageClassName");
}

// The StatefulSet view. Its own part is the list of volume claim templates, which are printed from
// the spec; the claims made from them are not looked up.
Result<std::string> describeStatefulSet(const Ctx& x, const std::string& ns,
                                        const std::string& name) {
  ASSIGN_OR_RETURN(json::Value s, x.get(gvr("apps", "v1", "statefulsets"), ns, name));
  const json::Value& spec = Member(s, "spec");
  Result<PodCounts> pods = podStatus(x, s, Member(spec, "selector"));
  PrefixWriter w;
  nameAndNamespace(w, s);
  w.Write(
      0, "CreationTimestamp:\t" + describe_internal::TimeText(meta(s, "creationTimestamp")) + "\n");
  w.Write(0, "Selector:\t" + formatSelector(Member(spec, "selector")) + "\n");
  labelsAndAnnotations(w, s);
  w.Write(0, fmt::format("Replicas:\t{} desired | {} total\n", Number(spec, "replicas"),
                         Number(Member(s, "status"), "replicas")));
  w.Write(0, "Update Strategy:\t" + Text(Member(spec, "updateStrategy"), "type") + "\n");
  if (const json::Value& ru = at(spec, {"updateStrategy", "rollingUpdate"}); ru.is_object()) {
    // The partition is a plain number, so its type is tested. The value below may be a count or a
    // percentage text, so there the test is just for presence and IntOrString handles both forms.
    if (Member(ru, "partition").is_number())
      w.Write(1, fmt::format("Partition:\t{}\n", Number(ru, "partition")));
    if (!Member(ru, "maxUnavailable").is_null())
      w.Write(1, "MaxUnavailable:\t" + IntOrString(Member(ru, "maxUnavailable")) + "\n");
  }
  podsStatusLine(w, pods);
  DescribePodTemplate(Member(spec, "template"), w);
  const json::Value& claims = Items(spec, "volumeClaimTemplates");
  if (claims.empty()) {
    w.Write(0, "Volume Claims:\t<none>\n");
  } else {
    w.Write(0, "Volume Claims:\n");
    for (const json::Value& pvc : claims) {
      w.Write(1, "Name:\t" + meta(pvc, "name") + "\n");
      w.Write(1, "StorageClass:\t" + claimClass(pvc) + "\n");
      printLabelsIndented(w, "  ", "Labels", TextMap(at(pvc, {"metadata", "labels"})));
      printLabelsIndented(w, "  ", "Annotations", TextMap(at(pvc, {"metadata", "annotations"})));
      // A template that asks for no storage has no string here and prints the default marker in
      // place of a size.
      const json::Value& storage = at(pvc, {"spec", "resources", "requests", "storage"});
      w.Write(1, "Capacity:\t" +
                     (storage.is_string() ? CanonicalQuantity(storage.get<std::string>())
                                          : std::string("<default>")) +
                     "\n");
      w.Write(1, "Access Modes:\t[" + Join(texts(at(pvc, {"spec", "accessModes"})), " ") + "]\n");
    }
  }
  x.events(w, s, "StatefulSet");
  return aligned(w);
}

// The DaemonSet view. The lines that count nodes have a blank after the colon and no tab, so they
// take no part in the column alignment around them.
Result<std::string> describeDaemonSet(const Ctx& x, const std::string& ns,
                                      const std::string& name) {
  ASSIGN_OR_RETURN(json::Value d, x.get(gvr("apps", "v1", "daemonsets"), ns, name));
  const json::Value& spec = Member(d, "spec");
  const json::Value& status = Member(d, "status");
  Result<PodCounts> pods = podStatus(x, d, Member(spec, "selector"));
  PrefixWriter w;
  w.Write(0, "Name:\t" + meta(d, "name") + "\n");
  w.Write(0, "Selector:\t" + selectorString(Member(spec, "selector")) + "\n");
  w.Write(0,
          "Node-Selector:\t" + formatLabels(at(spec, {"template", "spec", "nodeSelector"})) + "\n");
  labelsAndAnnotations(w, d);
  w.Write(0, fmt::format("Desired Number of Nodes Scheduled: {}\n",
                         Number(status, "desiredNumberScheduled")));
  w.Write(0, fmt::format("Current Number of Nodes Scheduled: {}\n",
                         Number(status, "currentNumberScheduled")));
  w.Write(0, fmt::format("Number of Nodes Scheduled with Up-to-date Pods: {}\n",
                         Number(status, "updatedNumberScheduled")));
  w.Write(0, fmt::format("Number of Nodes Scheduled with Available Pods: {}\n",
                         Number(status, "numberAvailable")));
  w.Write(0,
          fmt::format("Number of Nodes Misscheduled: {}\n", Number(status, "numberMisscheduled")));
  podsStatusLine(w, pods);
  DescribePodTemplate(Member(spec, "template"), w);
  x.events(w, d, "DaemonSet");
  return aligned(w);
}

// The job view. Spec fields are pointers in the API, so an absent one and a zero are different
// things: each is tested by type before it is printed. Completions is the one whose absence gets a
// line of its own.
Result<std::string> describeJob(const Ctx& x, const std::string& ns, const std::string& name) {
  ASSIGN_OR_RETURN(json::Value job, x.get(gvr("batch", "v1", "jobs"), ns, name));
  const json::Value& spec = Member(job, "spec");
  const json::Value& status = Member(job, "status");
  PrefixWriter w;
  nameAndNamespace(w, job);
  w.Write(0, "Selector:\t" + formatSelector(Member(spec, "selector")) + "\n");
  labelsAndAnnotations(w, job);
  if (std::string by = controlledBy(job); !by.empty()) w.Write(0, "Controlled By:\t" + by + "\n");
  if (Member(spec, "parallelism").is_number())
    w.Write(0, fmt::format("Parallelism:\t{}\n", Number(spec, "parallelism")));
  if (Member(spec, "completions").is_number()) {
    w.Write(0, fmt::format("Completions:\t{}\n", Number(spec, "completions")));
  } else {
    w.Write(0, "Completions:\t<unset>\n");
  }
  if (Member(spec, "completionMode").is_string())
    w.Write(0, "Completion Mode:\t" + Text(spec, "completionMode") + "\n");
  if (Member(spec, "suspend").is_boolean())
    w.Write(0, "Suspend:\t" + GoBool(Flag(spec, "suspend")) + "\n");
  if (Member(spec, "backoffLimit").is_number())
    w.Write(0, fmt::format("Backoff Limit:\t{}\n", Number(spec, "backoffLimit")));
  if (Member(spec, "ttlSecondsAfterFinished").is_number())
    w.Write(0, fmt::format("TTL Seconds After Finished:\t{}\n",
                           Number(spec, "ttlSecondsAfterFinished")));
  const std::string start = Text(status, "startTime"), done = Text(status, "completionTime");
  if (!start.empty()) w.Write(0, "Start Time:\t" + describe_internal::TimeText(start) + "\n");
  if (!done.empty()) w.Write(0, "Completed At:\t" + describe_internal::TimeText(done) + "\n");
  if (!start.empty() && !done.empty()) {
    bool a = false, b = false;
    base::WallTime t0 = parseTime(start, &a), t1 = parseTime(done, &b);
    w.Write(0, "Duration:\t" + HumanDuration(t1 - t0) + "\n");
  }
  if (Member(spec, "activeDeadlineSeconds").is_number())
    w.Write(0,
            fmt::format("Active Deadline Seconds:\t{}s\n", Number(spec, "activeDeadlineSeconds")));
  // Servers that do not report the ready count get the shorter line. Printing a 0 in that case
  // would claim that none of the active pods is ready.
  if (Member(status, "ready").is_number()) {
    w.Write(0, fmt::format("Pods Statuses:\t{} Active ({} Ready) / {} Succeeded / {} Failed\n",
                           Number(status, "active"), Number(status, "ready"),
                           Number(status, "succeeded"), Number(status, "failed")));
  } else {
    w.Write(0, fmt::format("Pods Statuses:\t{} Active / {} Succeeded / {} Failed\n",
                           Number(status, "active"), Number(status, "succeeded"),
                           Number(status, "failed")));
  }
  // The line belongs to indexed jobs alone, and shows the none marker until a first index is
  // complete.
  if (Text(spec, "completionMode") == "Indexed") {
    std::string ci = Text(status, "completedIndexes");
    w.Write(0, "Completed Indexes:\t" + (ci.empty() ? std::string("<none>") : ci) + "\n");
  }
  DescribePodTemplate(Member(spec, "template"), w);
  x.events(w, job, "Job");
  return aligned(w);
}

// The cron job view. It reads three levels: the schedule from the spec, the shape of the jobs from
// jobTemplate, and the last run and the running jobs from the status.
Result<std::string> describeCronJob(const Ctx& x, const std::string& ns, const std::string& name) {
  ASSIGN_OR_RETURN(json::Value cj, x.get(gvr("batch", "v1", "cronjobs"), ns, name));
  const json::Value& spec = Member(cj, "spec");
  const json::Value& status = Member(cj, "status");
  PrefixWriter w;
  objectHeader(w, cj);
  w.Write(0, "Schedule:\t" + Text(spec, "schedule") + "\n");
  w.Write(0, "Concurrency Policy:\t" + Text(spec, "concurrencyPolicy") + "\n");
  w.Write(0, "Suspend:\t" + boolPtr(Member(spec, "suspend")) + "\n");
  // Keeps an absent limit apart from a limit of 0, which is meaningful for the history fields. The
  // unit is added to numbers and not to the unset marker, so a deadline of 120 gives "120s".
  const auto numberOrUnset = [&](const json::Value& o, const char* key, std::string_view unit) {
    return Member(o, key).is_number() ? fmt::format("{}{}", Number(o, key), unit)
                                      : std::string("<unset>");
  };
  w.Write(0, "Successful Job History Limit:\t" +
                 numberOrUnset(spec, "successfulJobsHistoryLimit", "") + "\n");
  w.Write(0,
          "Failed Job History Limit:\t" + numberOrUnset(spec, "failedJobsHistoryLimit", "") + "\n");
  w.Write(0, "Starting Deadline Seconds:\t" + numberOrUnset(spec, "startingDeadlineSeconds", "s") +
                 "\n");
  // The spec of the jobs to be created, not that of the cron job. The fields from Selector to the
  // pod template come from here, and a missing jobTemplate leaves them all unset.
  const json::Value& jt = at(spec, {"jobTemplate", "spec"});
  const json::Value& sel = Member(jt, "selector");
  w.Write(0,
          "Selector:\t" + (sel.is_object() ? formatSelector(sel) : std::string("<unset>")) + "\n");
  w.Write(0, "Parallelism:\t" + numberOrUnset(jt, "parallelism", "") + "\n");
  w.Write(0, "Completions:\t" + numberOrUnset(jt, "completions", "") + "\n");
  if (Member(jt, "activeDeadlineSeconds").is_number())
    w.Write(0, fmt::format("Active Deadline Seconds:\t{}s\n", Number(jt, "activeDeadlineSeconds")));
  DescribePodTemplate(Member(jt, "template"), w);
  const std::string last = Text(status, "lastScheduleTime");
  w.Write(0, "Last Schedule Time:\t" +
                 (last.empty() ? std::string("<unset>") : describe_internal::TimeText(last)) +
                 "\n");
  std::vector<std::string> active;
  for (const json::Value& a : Items(status, "active")) active.push_back(Text(a, "name"));
  w.Write(0,
          "Active Jobs:\t" + (active.empty() ? std::string("<none>") : Join(active, ", ")) + "\n");
  x.events(w, cj, "CronJob");
  return aligned(w);
}

// The addresses of the endpoints that serve the named ports ("ip:port", at
// most three, then "+ N more...").
std::string formatEndpoints(const Result<json::Value>& ep, const std::set<std::string>* ports) {
  // An endpoints object that could not be read prints the same as one without addresses. The ports
  // argument selects by port name, and a null pointer takes every port. An unnamed port reads as
  // the empty name, which matches the empty name a caller puts into the set for an unnamed service
  // port.
  if (!ep) return "<none>";
  std::vector<std::string> list;
  int count = 0;
  for (const json::Value& ss : Items(*ep, "subsets")) {
    for (const json::Value& port : Items(ss, "ports")) {
      if (ports && !ports->contains(Text(port, "name"))) continue;
      for (const json::Value& addr : Items(ss, "addresses")) {
        // Counting goes on after the list is full, since the rest is needed for the closing note.
        // Each pair of port and address counts once, so an address that serves two selected ports
        // counts twice.
        ++count;
        if (list.size() < 3)
          list.push_back(fmt::format("{}:{}", Text(addr, "ip"), Number(port, "port")));
      }
    }
    // A subset without ports still lists its addresses, without a port number. The name filter
    // does not apply to these.
    if (Items(ss, "ports").empty())
      for (const json::Value& addr : Items(ss, "addresses")) {
        ++count;
        if (list.size() < 3) list.push_back(Text(addr, "ip"));
      }
  }
  if (list.empty()) return "<none>";
  std::string out = Join(list, ",");
  // With one port and five addresses the list holds 3, count is 5, and the text ends in " + 2
  // more...". With three or fewer nothing is added.
  if (count > static_cast<int>(list.size()))
    out += fmt::format(" + {} more...", count - static_cast<int>(list.size()));
  return out;
}

std::string loadBalancerText(const json::Value& lb) {
  std::vector<std::string> out;
  // Each ingress point gives one entry: its ip if there is one, else its hostname. A point with
  // neither is skipped, and no points at all give an empty text, by which describeService leaves
  // its line out.
  for (const json::Value& i : Items(lb, "ingress")) {
    if (std::string ip = Text(i, "ip"); !ip.empty())
      out.push_back(ip);
    else if (std::string h = Text(i, "hostname"); !h.empty())
      out.push_back(h);
  }
  return Join(out, ",");
}

// The service view. A failure to read the service ends it, whereas a failure to read the endpoints
// is kept in ep and shows up as none on the Endpoints lines.
Result<std::string> describeService(const Ctx& x, const std::string& ns, const std::string& name) {
  ASSIGN_OR_RETURN(json::Value svc, x.get(gvr("", "v1", "services"), ns, name));
  // The endpoints object has the name of its service. It is fetched once and searched again for
  // each port below.
  Result<json::Value> ep = x.get(gvr("", "v1", "endpoints"), ns, name);
  const json::Value& spec = Member(svc, "spec");
  PrefixWriter w;
  objectHeader(w, svc);
  w.Write(0, "Selector:\t" + formatLabels(Member(spec, "selector")) + "\n");
  w.Write(0, "Type:\t" + Text(spec, "type") + "\n");
  if (Member(spec, "ipFamilyPolicy").is_string())
    w.Write(0, "IP Family Policy:\t" + Text(spec, "ipFamilyPolicy") + "\n");
  std::vector<std::string> families = texts(Member(spec, "ipFamilies"));
  w.Write(0, "IP Families:\t" + (families.empty() ? std::string("<none>") : Join(families, ",")) +
                 "\n");
  w.Write(0, "IP:\t" + Text(spec, "clusterIP") + "\n");
  std::vector<std::string> ips = texts(Member(spec, "clusterIPs"));
  w.Write(0, "IPs:\t" + (ips.empty() ? std::string("<none>") : Join(ips, ",")) + "\n");
  if (std::vector<std::string> ext = texts(Member(spec, "externalIPs")); !ext.empty())
    w.Write(0, "External IPs:\t" + Join(ext, ",") + "\n");
  if (std::string lbip = Text(spec, "loadBalancerIP"); !lbip.empty())
    w.Write(0, "IP:\t" + lbip + "\n");
  if (Text(spec, "type") == "ExternalName")
    w.Write(0, "External Name:\t" + Text(spec, "externalName") + "\n");
  if (std::string lb = loadBalancerText(at(svc, {"status", "loadBalancer"})); !lb.empty())
    w.Write(0, "LoadBalancer Ingress:\t" + lb + "\n");
  for (const json::Value& port : Items(spec, "ports")) {
    std::string pname = Text(port, "name");
    // An unnamed port shows the unset marker here, but pname itself stays empty because it is
    // still needed for the lookup of the endpoints.
    w.Write(0, fmt::format("Port:\t{}\t{}/{}\n", pname.empty() ? "<unset>" : pname,
                           Number(port, "port"), Text(port, "protocol")));
    w.Write(0, fmt::format("TargetPort:\t{}/{}\n", IntOrString(Member(port, "targetPort")),
                           Text(port, "protocol")));
    // Zero is what an absent nodePort reads as, and the service types without one leave it out.
    if (Number(port, "nodePort") != 0)
      w.Write(0, fmt::format("NodePort:\t{}\t{}/{}\n", pname.empty() ? "<unset>" : pname,
                             Number(port, "nodePort"), Text(port, "protocol")));
    // Ports are matched by name rather than by number. The endpoints carry the target port, for
    // example 8080, where the service says 80, and the name is what the two have in common.
    const std::set<std::string> names = {pname};
    w.Write(0, "Endpoints:\t" + formatEndpoints(ep, &names) + "\n");
  }
  // A service may have no ports at all, a headless one for instance. The loop above then printed
  // no Endpoints line, so one line with all addresses is written here.
  if (Items(spec, "ports").empty())
    w.Write(0, "Endpoints:\t" + formatEndpoints(ep, nullptr) + "\n");
  w.Write(0, "Session Affinity:\t" + Text(spec, "sessionAffinity") + "\n");
  if (std::string etp = Text(spec, "externalTrafficPolicy"); !etp.empty())
    w.Write(0, "External Traffic Policy:\t" + etp + "\n");
  if (Number(spec, "healthCheckNodePort") != 0)
    w.Write(0, fmt::format("HealthCheck NodePort:\t{}\n", Number(spec, "healthCheckNodePort")));
  if (std::vector<std::string> r = texts(Member(spec, "loadBalancerSourceRanges")); !r.empty())
    w.Write(0, "LoadBalancer Source Ranges:\t" + Join(r, ",") + "\n");
  x.events(w, svc, "Service");
  return aligned(w);
}

// What each quota scope matches, in kubectl's words.
std::string quotaScopeHelp(std::string_view scope) {
  // A scope that is not listed gives an empty text, which tells namespaceQuotas to print no
  // explanation line. The texts are split across literals for width; together they are one line.
  if (scope == "Terminating")
    return "Matches all pods that have an active deadline. These pods have a limited lifespan on a "
           "node before being "
           "actively terminated by the system.";
  if (scope == "NotTerminating")
    return "Matches all pods that do not have an active deadline. These pods usually include long "
           "running pods whose "
           "container command is not expected to terminate.";
  if (scope == "BestEffort")
    return "Matches all pods that do not have resource requirements set. These pods have a best "
           "effort quality of "
           "service.";
  if (scope == "NotBestEffort")
    return "Matches all pods that have at least one resource requirement set. These pods have a "
           "burstable or "
           "guaranteed quality of service.";
  return "";
}

// The quotas of a namespace, by name, each with its scopes and its
// resources in name order; a resource nothing uses yet shows 0.
void namespaceQuotas(PrefixWriter& w, const json::Value& quotas) {
  // Called just when the list request succeeded, so this line means that there are no quotas, not
  // that they are unknown.
  if (quotas.empty()) {
    w.Write(0, "No resource quota.\n");
    return;
  }
  std::vector<const json::Value*> sorted;
  for (const json::Value& q : quotas) sorted.push_back(&q);
  std::stable_sort(sorted.begin(), sorted.end(), [](const json::Value* a, const json::Value* b) {
    return meta(*a, "name") < meta(*b, "name");
  });
  w.Write(0, "Resource Quotas\n");
  for (const json::Value* q : sorted) {
    w.Write(1, "Name:\t" + meta(*q, "name") + "\n");
    std::vector<std::string> scopes = texts(at(*q, {"spec", "scopes"}));
    if (!scopes.empty()) {
      std::sort(scopes.begin(), scopes.end());
      w.Write(1, "Scopes:\t" + Join(scopes, ", ") + "\n");
      for (const std::string& scope : scopes) {
        if (std::string help = quotaScopeHelp(scope); !help.empty()) w.Write(1, "* " + help + "\n");
      }
    }
    w.Write(1, "Resource\tUsed\tHard\n");
    w.Write(1, "--------\t---\t---\n");
    // The rows follow status.hard: a resource that appears just under used gets no row. With hard
    // pods=10 and no used entry the row is "pods", "0", "10". Both numbers come from the status,
    // so a quota the controller has not handled yet prints its header alone.
    for (const auto& [res, hard] : TextMap(at(*q, {"status", "hard"}))) {
      std::string used = str(Member(at(*q, {"status", "used"}), res.c_str()));
      w.Write(1, fmt::format("{}\t{}\t{}\n", res, used.empty() ? "0" : CanonicalQuantity(used),
                             CanonicalQuantity(hard)));
    }
  }
}

// The limit ranges of a namespace: a row per limit and resource, "-" where
// the limit sets no value. Resources in name order (kubectl's vary).
void namespaceLimits(PrefixWriter& w, const json::Value& limits) {
  if (limits.empty()) {
    w.Write(0, "No LimitRange resource.\n");
    return;
  }
  w.Write(0,
          "Resource Limits\n Type\tResource\tMin\tMax\tDefault Request\tDefault Limit\tMax "
          "Limit/Request Ratio\n");
  w.Write(0,
          " ----\t--------\t---\t---\t---------------\t-------------\t-----------------------\n");
  // The order of these keys is the order of the Min to Ratio headings above. Adding or moving one
  // means changing both header lines with it.
  static constexpr const char* kColumns[] = {"min", "max", "defaultRequest", "default",
                                             "maxLimitRequestRatio"};
  for (const json::Value& lr : limits) {
    for (const json::Value& item : Items(Member(lr, "spec"), "limits")) {
      // The union of the resources named in any of the five maps, so a limit that sets just a
      // default still gets a row. The set removes the repeats and orders the names.
      std::set<std::string> resources;
      for (const char* col : kColumns) {
        for (const auto& [res, v] : TextMap(Member(item, col))) resources.insert(res);
      }
      for (const std::string& res : resources) {
        // A container limit for cpu with a max of 1 and a default of 500m gives the cells
        // "Container", "cpu", "-", "1", "-", "500m", "-". The leading blank stands under the blank
        // of the headings.
        std::string row = " " + Text(item, "type") + "\t" + res;
        for (const char* col : kColumns) {
          std::string v = str(Member(Member(item, col), res.c_str()));
          row += "\t" + (v.empty() ? std::string("-") : CanonicalQuantity(v));
        }
        w.Write(0, row + "\n");
      }
    }
  }
}

// Namespaces are cluster-wide, so the namespace argument is ignored and the object is read with an
// empty one. Its name then serves as the namespace of the two lists.
Result<std::string> describeNamespace(const Ctx& x, const std::string&, const std::string& name) {
  ASSIGN_OR_RETURN(json::Value ns, x.get(gvr("", "v1", "namespaces"), "", name));
  // Kinds the cluster does not serve count as none, as kubectl counts them.
  Result<json::Value> quotas = x.list(gvr("", "v1", "resourcequotas"), name);
  // Any other failure, such as a refused permission, ends the description with that error; it is
  // not passed over the way a failed pod list is in other views.
  if (!quotas && ReasonOf(quotas.error()) != Reason::kNotFound) return Fail(quotas.error());
  Result<json::Value> limits = x.list(gvr("", "v1", "limitranges"), name);
  if (!limits && ReasonOf(limits.error()) != Reason::kNotFound) return Fail(limits.error());
  PrefixWriter w;
  w.Write(0, "Name:\t" + meta(ns, "name") + "\n");
  labelsAndAnnotations(w, ns);
  w.Write(0, "Status:\t" + Text(Member(ns, "status"), "phase") + "\n");
  // After a not-found reply the section and its blank line are left out altogether, which differs
  // from the line that an empty list prints.
  if (quotas) {
    w.Write(0, "\n");
    namespaceQuotas(w, *quotas);
  }
  if (limits) {
    w.Write(0, "\n");
    namespaceLimits(w, *limits);
  }
  return aligned(w);
}

Result<std::string> describeConfigMap(const Ctx& x, const std::string& ns,
                                      const std::string& name) {
  ASSIGN_OR_RETURN(json::Value cm, x.get(gvr("", "v1", "configmaps"), ns, name));
  PrefixWriter w;
  objectHeader(w, cm);
  w.Write(0, "\nData\n====\n");
  // Each value is written as it is under its key, in key order, with a line feed added, so a value
  // that ends in one leaves an empty line after it.
  for (const auto& [k, v] : TextMap(Member(cm, "data"))) {
    w.Write(0, k + ":\n----\n");
    w.Write(0, v + "\n");
  }
  w.Write(0, "\nBinaryData\n====\n");
  for (const auto& [k, v] : TextMap(Member(cm, "binaryData"))) {
    // The server sends the bytes in base64; kubectl counts the bytes.
    size_t pad = v.ends_with("==") ? 2 : v.ends_with('=') ? 1 : 0;
    w.Write(0, fmt::format("{}: {} bytes\n", k, v.size() / 4 * 3 - pad));
  }
  w.Write(0, "\n");
  x.events(w, cm, "ConfigMap");
  return aligned(w);
}

// The number of bytes that base64 text stands for, found without decoding it: three for every four
// characters, less the padding. "aGVsbG8=" has 8 characters and one "=", so 8 / 4 * 3 - 1 = 5.
size_t base64Size(const std::string& v) {
  size_t pad = v.ends_with("==") ? 2 : v.ends_with('=') ? 1 : 0;
  // The subtraction is unsigned, so the padding is capped at the size it is taken from. A
  // malformed value of just "=" gives 0 - 0 = 0 instead of wrapping round to a huge number.
  return v.size() / 4 * 3 - std::min(pad, v.size() / 4 * 3);
}

// The secret view writes the names, the type and the sizes of the values, not the values.
// Annotations go through the shared printer. There is no Events section, so no event request is
// made.
Result<std::string> describeSecret(const Ctx& x, const std::string& ns, const std::string& name) {
  ASSIGN_OR_RETURN(json::Value s, x.get(gvr("", "v1", "secrets"), ns, name));
  PrefixWriter w;
  objectHeader(w, s);
  w.Write(0, "\nType:\t" + Text(s, "type") + "\n");
  w.Write(0, "\nData\n====\n");
  // Sizes only: a service-account token is counted like any other value.
  for (const auto& [k, v] : TextMap(Member(s, "data")))
    w.Write(0, fmt::format("{}:\t{} bytes\n", k, base64Size(v)));
  return aligned(w);
}

Result<std::string> describeServiceAccount(const Ctx& x, const std::string& ns,
                                           const std::string& name) {
  ASSIGN_OR_RETURN(json::Value sa, x.get(gvr("", "v1", "serviceaccounts"), ns, name));
  std::vector<std::string> tokens;
  std::set<std::string> missing;
  // Secrets that cannot be read leave every reference shown as it is.
  if (Result<json::Value> secrets = x.list(gvr("", "v1", "secrets"), ns)) {
    std::set<std::string> existing;
    for (const json::Value& s : *secrets) {
      if (Text(s, "type") == "kubernetes.io/service-account-token") {
        // A token secret belongs to the account when both the name and the uid in its annotations
        // agree. The uid leaves out tokens made for an earlier account that had the same name.
        const json::Value& a = at(s, {"metadata", "annotations"});
        if (Text(a, "kubernetes.io/service-account.name") == meta(sa, "name") &&
            Text(a, "kubernetes.io/service-account.uid") == meta(sa, "uid"))
          tokens.push_back(meta(s, "name"));
      }
      // Secrets of every type go in here, since the references checked below may point at any kind
      // of secret.
      existing.insert(meta(s, "name"));
    }
    // Runs just after a successful list, so the not-found note appears when a secret is known to
    // be absent. If the list failed, missing stays empty and so does tokens.
    for (const char* key : {"secrets", "imagePullSecrets"})
      for (const json::Value& r : Items(sa, key))
        if (!existing.contains(Text(r, "name"))) missing.insert(Text(r, "name"));
  }
  PrefixWriter w;
  objectHeader(w, sa);
  const auto names = [&](const char* key) {
    std::vector<std::string> out;
    for (const json::Value& r : Items(sa, key)) out.push_back(Text(r, "name"));
    return out;
  };
  // The headers are padded to one width, as kubectl pads them.
  const std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
      {"Image pull secrets:", names("imagePullSecrets")},
      {"Mountable secrets: ", names("secrets")},
      {"Tokens:            ", tokens}};
  for (const auto& [header, list] : sections) {
    if (list.empty()) {
      w.Write(0, header + "\t<none>\n");
      continue;
    }
    // The header stands before the first name, and blanks of the same width before the others, so
    // the names of a section form one column.
    std::string prefix = header;
    for (const std::string& n : list) {
      w.Write(0, prefix + "\t" + n + (missing.contains(n) ? " (not found)" : "") + "\n");
      prefix = "                   ";
    }
  }
  x.events(w, sa, "ServiceAccount");
  return aligned(w);
}

// The claim view. It lists all pods of the namespace to find those that use the claim, and here a
// failed pod list ends the description, unlike in the controllers' views.
Result<std::string> describePVC(const Ctx& x, const std::string& ns, const std::string& name) {
  ASSIGN_OR_RETURN(json::Value pvc, x.get(gvr("", "v1", "persistentvolumeclaims"), ns, name));
  ASSIGN_OR_RETURN(json::Value pods, x.list(gvr("", "v1", "pods"), ns));
  const json::Value& spec = Member(pvc, "spec");
  const json::Value& status = Member(pvc, "status");
  PrefixWriter w;
  nameAndNamespace(w, pvc);
  w.Write(0, "StorageClass:\t" + claimClass(pvc) + "\n");
  if (std::string vac = Text(spec, "volumeAttributesClassName"); !vac.empty())
    w.Write(0, "Desired VolumeAttributesClass:\t" + vac + "\n");
  if (std::string cvac = Text(status, "currentVolumeAttributesClassName"); !cvac.empty())
    w.Write(0, "Current VolumeAttributesClass:\t" + cvac + "\n");
  w.Write(0, "Status:\t" + Text(status, "phase") + "\n");
  w.Write(0, "Volume:\t" + Text(spec, "volumeName") + "\n");
  labelsAndAnnotations(w, pvc);
  w.Write(0, "Finalizers:\t[" + Join(texts(at(pvc, {"metadata", "finalizers"})), " ") + "]\n");
  std::string capacity, modes;
  // Capacity and modes are filled in once the claim is bound to a volume; before that both lines
  // are printed with nothing after the title. A bound claim whose status has no capacity yet shows
  // 0.
  if (!Text(spec, "volumeName").empty()) {
    modes = accessModes(Member(status, "accessModes"));
    const json::Value& c = at(status, {"capacity", "storage"});
    capacity = c.is_string() ? CanonicalQuantity(c.get<std::string>()) : "0";
  }
  w.Write(0, "Capacity:\t" + capacity + "\n");
  w.Write(0, "Access Modes:\t" + modes + "\n");
  if (Member(spec, "volumeMode").is_string())
    w.Write(0, "VolumeMode:\t" + Text(spec, "volumeMode") + "\n");
  if (const json::Value& ds = Member(spec, "dataSource"); ds.is_object()) {
    w.Write(0, "DataSource:\n");
    if (Member(ds, "apiGroup").is_string()) w.Write(1, "APIGroup:\t" + Text(ds, "apiGroup") + "\n");
    w.Write(1, "Kind:\t" + Text(ds, "kind") + "\n");
    w.Write(1, "Name:\t" + Text(ds, "name") + "\n");
  }
  std::vector<std::string> users;
  // A pod uses the claim if a volume names it, or if a generic ephemeral volume produced it. The
  // claim of such a volume is called after the pod and the volume: pod db-0 with volume scratch
  // owns db-0-scratch. The break lists a pod once even if several of its volumes match.
  for (const json::Value& p : pods)
    for (const json::Value& v : Items(Member(p, "spec"), "volumes"))
      if (Text(Member(v, "persistentVolumeClaim"), "claimName") == name ||
          (Member(v, "ephemeral").is_object() && meta(p, "name") + "-" + Text(v, "name") == name)) {
        users.push_back(meta(p, "name"));
        break;
      }
  w.Write(0, "Used By:\t");
  if (users.empty()) {
    w.WriteLine("<none>");
  } else {
    // The first user goes on the title line, the others start with a tab to stand below it.
    for (size_t i = 0; i < users.size(); ++i) w.Write(0, (i ? "\t" : "") + users[i] + "\n");
  }
  if (const json::Value& conds = Items(status, "conditions"); !conds.empty()) {
    w.Write(0, "Conditions:\n");
    w.Write(1, "Type\tStatus\tLastProbeTime\tLastTransitionTime\tReason\tMessage\n");
    w.Write(1, "----\t------\t-----------------\t------------------\t------\t-------\n");
    for (const json::Value& c : conds)
      w.Write(1, fmt::format("{} \t{} \t{} \t{} \t{} \t{}\n", Text(c, "type"), Text(c, "status"),
                             describe_internal::TimeText(Text(c, "lastProbeTime")),
                             describe_internal::TimeText(Text(c, "lastTransitionTime")),
                             Text(c, "reason"), Text(c, "message")));
  }
  x.events(w, pvc, "PersistentVolumeClaim");
  return aligned(w);
}

std::string backendText(const Ctx& x, const std::string& ns, const json::Value& backend) {
  if (const json::Value& s = Member(backend, "service"); s.is_object()) {
    const json::Value& port = Member(s, "port");
    const std::string sb =
        Text(s, "name") + ":" +
        (Number(port, "number") != 0 ? std::to_string(Number(port, "number")) : Text(port, "name"));
    Result<json::Value> ep = x.get(gvr("", "v1", "endpoints"), ns, Text(s, "name"));
    if (!ep) return fmt::format("{} (<error: {}>)", sb, ep.error().Message());
    Result<json::Value> svc = x.get(gvr("", "v1", "services"), ns, Text(s, "name"));
    if (!svc) return fmt::format("{}(<error: {}>)", sb, svc.error().Message());
    // The ingress names a service port by number or by name, while the endpoints list the target
    // port under the service port's name. The service is read to get from one to the other: number
    // 80 finds the port called http, and http picks the addresses. An unnamed service port leaves
    // this empty, which matches the unnamed endpoint port.
    std::string port_name;
    for (const json::Value& sp : Items(Member(*svc, "spec"), "ports")) {
      if (Number(port, "number") != 0 && Number(port, "number") == Number(sp, "port")) {
        port_name = Text(sp, "name");
      } else if (!Text(port, "name").empty() && Text(port, "name") == Text(sp, "name")) {
        port_name = Text(sp, "name");
      }
    }
    const std::set<std::string> names = {port_name};
    return fmt::format("{} ({})", sb, formatEndpoints(ep, &names));
  }
  // The other kind of backend points at an object instead of a service. It is described from the
  // reference alone, without a request. A backend with neither member gives an empty text.
  if (const json::Value& r = Member(backend, "resource"); r.is_object()) {
    const std::string group = Member(r, "apiGroup").is_string() ? Text(r, "apiGroup") : "<none>";
    return fmt::format("APIGroup: {}, Kind: {}, Name: {}", group, Text(r, "kind"), Text(r, "name"));
  }
  return "";
}

// The ingress view. Labels come near the top and annotations after the rules, so the shared object
// header does not fit here.
Result<std::string> describeIngress(const Ctx& x, const std::string& ns, const std::string& name) {
  ASSIGN_OR_RETURN(json::Value ing, x.get(gvr("networking.k8s.io", "v1", "ingresses"), ns, name));
  const json::Value& spec = Member(ing, "spec");
  PrefixWriter w;
  w.Write(0, "Name:\t" + meta(ing, "name") + "\n");
  labels(w, ing);
  w.Write(0, "Namespace:\t" + meta(ing, "namespace") + "\n");
  w.Write(0, "Address:\t" + loadBalancerText(at(ing, {"status", "loadBalancer"})) + "\n");
  w.Write(0, "Ingress Class:\t" +
                 (Member(spec, "ingressClassName").is_string() ? Text(spec, "ingressClassName")
                                                               : "<none>") +
                 "\n");
  // Worked out once and used twice: on the Default backend line, and as the catch-all row when no
  // rule has paths. Building it may take requests, and they are not repeated.
  std::string def = "<default>";
  if (const json::Value& d = Member(spec, "defaultBackend"); d.is_object())
    def = backendText(x, meta(ing, "namespace"), d);
  w.Write(0, "Default backend:\t" + def + "\n");
  if (const json::Value& tls = Items(spec, "tls"); !tls.empty()) {
    w.Write(0, "TLS:\n");
    for (const json::Value& t : tls) {
      const std::string hosts = Join(texts(Member(t, "hosts")), ",");
      if (Text(t, "secretName").empty()) {
        w.Write(1, "SNI routes " + hosts + "\n");
      } else {
        w.Write(1, Text(t, "secretName") + " terminates " + hosts + "\n");
      }
    }
  }
  w.Write(0, "Rules:\n  Host\tPath\tBackends\n");
  w.Write(1, "----\t----\t--------\n");
  int count = 0;
  for (const json::Value& rule : Items(spec, "rules")) {
    // A rule without an http part has no paths to show and is not counted, so an ingress that has
    // just such rules still gets the catch-all row.
    if (!Member(rule, "http").is_object()) continue;
    ++count;
    std::string host = Text(rule, "host");
    // The host has a row of its own and its paths follow one level deeper. An empty host matches
    // every host and prints as a star.
    w.Write(1, (host.empty() ? "*" : host) + "\t\n");
    for (const json::Value& path : Items(Member(rule, "http"), "paths"))
      w.Write(2, fmt::format("\t{} \t{}\n", Text(path, "path"),
                             backendText(x, meta(ing, "namespace"), Member(path, "backend"))));
  }
  if (count == 0) w.Write(1, "*\t*\t" + def + "\n");
  annotations(w, ing);
  x.events(w, ing, "Ingress");
  return aligned(w);
}

// --- Node ------------------------------------------------------------------

std::optional<Quantity> quantity(const json::Value& v) {
  // Separates a value that is missing or unreadable from a real zero. addTo and maxInto skip the
  // former, so one bad entry does not spoil the totals of the others.
  if (!v.is_string()) return std::nullopt;
  Result<Quantity> q = ParseQuantity(v.get<std::string>());
  return q ? std::optional<Quantity>(*q) : std::nullopt;
}
using ResourceList = std::map<std::string, Quantity>;
void addTo(ResourceList& to, const json::Value& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) {
    std::optional<Quantity> q = quantity(it.value());
    if (!q) continue;
    // emplace reports whether the key was new. A new key already holds the amount, and adding it
    // again would double it, so the sum is made just for a key that was there before.
    auto [pos, fresh] = to.emplace(it.key(), *q);
    if (!fresh) pos->second = pos->second + *q;
  }
}
// Like addTo, but keeps the larger amount for each resource. A resource the target lacks is taken
// over as it is.
void maxInto(ResourceList& to, const json::Value& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) {
    std::optional<Quantity> q = quantity(it.value());
    if (!q) continue;
    auto [pos, fresh] = to.emplace(it.key(), *q);
    if (!fresh && *q > pos->second) pos->second = *q;
  }
}
// A pod's requests and limits: its containers' sums, at least the largest
// init container's, plus the pod overhead.
void podRequestsAndLimits(const json::Value& pod, ResourceList& req, ResourceList& lim) {
  const json::Value& spec = Member(pod, "spec");
  // The main containers run side by side, so they are summed first. Init containers run one after
  // another and just raise the total to the largest of them. Containers of 100m and 200m make
  // 300m, an init container of 500m lifts that to 500m, and an overhead of 50m ends at 550m.
  for (const json::Value& c : Items(spec, "containers")) {
    addTo(req, at(c, {"resources", "requests"}));
    addTo(lim, at(c, {"resources", "limits"}));
  }
  for (const json::Value& c : Items(spec, "initContainers")) {
    // An init container with this restart policy keeps running beside the main ones, so it is
    // added to the sum like them.
    if (Text(c, "restartPolicy") == "Always") {
      addTo(req, at(c, {"resources", "requests"}));
      addTo(lim, at(c, {"resources", "limits"}));
    } else {
      maxInto(req, at(c, {"resources", "requests"}));
      maxInto(lim, at(c, {"resources", "limits"}));
    }
  }
  // Comes last, after the maximum has been taken, because the overhead is spent on top of
  // whichever part of the pod is the larger.
  if (const json::Value& o = Member(spec, "overhead"); o.is_object()) {
    addTo(req, o);
    addTo(lim, o);
  }
}
Quantity get(const ResourceList& l, const std::string& k) {
  // A resource that is not listed counts as zero, which prints and adds up like any other amount.
  auto it = l.find(k);
  return it == l.end() ? Quantity() : it->second;
}
// Whole units, rounded up: 1500 thousandths give (1500 + 999) / 1000 = 2, and exactly 2000 give 2.
int64_t valueOf(const Quantity& q) { return (q.MilliValue() + 999) / 1000; }
// With milli set both sides are taken in thousandths, which cpu needs: in whole units 100m would
// already count as 1. The fraction is cut off, so 250m of 2 cpus is 12, not 12.5. An amount the
// node does not state gives 0 rather than a division by zero.
int64_t percent(const Quantity& q, const Quantity& of, bool milli) {
  const double d = milli ? static_cast<double>(of.MilliValue()) : static_cast<double>(valueOf(of));
  if (d == 0) return 0;
  const double n = milli ? static_cast<double>(q.MilliValue()) : static_cast<double>(valueOf(q));
  return static_cast<int64_t>(n / d * 100);
}

// The node view. The pod list, the lease and the events may each fail without ending it; just the
// node itself is required. The pods are fetched from all namespaces, with the finished ones
// filtered out by the server.
Result<std::string> describeNode(const Ctx& x, const std::string&, const std::string& name) {
  ASSIGN_OR_RETURN(json::Value node, x.get(gvr("", "v1", "nodes"), "", name));
  Result<json::Value> pods =
      x.list(gvr("", "v1", "pods"), "",
             {.field_selector =
                  "spec.nodeName=" + name + ",status.phase!=Succeeded,status.phase!=Failed"});
  const json::Value& spec = Member(node, "spec");
  const json::Value& status = Member(node, "status");
  PrefixWriter w;
  w.Write(0, "Name:\t" + meta(node, "name") + "\n");
  std::set<std::string> roles;
  for (const auto& [k, v] : TextMap(at(node, {"metadata", "labels"}))) {
    // 24 is the length of the prefix, so "node-role.kubernetes.io/worker" gives "worker", and the
    // size test skips a label that has no role after the slash. The older label below carries its
    // role in the value. The set joins equal roles and orders them.
    if (k.starts_with("node-role.kubernetes.io/") && k.size() > 24) roles.insert(k.substr(24));
    if (k == "kubernetes.io/role" && !v.empty()) roles.insert(v);
  }
  w.Write(0, "Roles:\t" +
                 (roles.empty() ? std::string("<none>") : Join({roles.begin(), roles.end()}, ",")) +
                 "\n");
  labelsAndAnnotations(w, node);
  w.Write(0, "CreationTimestamp:\t" + describe_internal::TimeText(meta(node, "creationTimestamp")) +
                 "\n");
  // A copy, because the node's own list is read through a const reference. Both iterators come
  // from the same object, since Items returns a reference and not a new list. The order is by
  // effect and then by key, so NoExecute stands before NoSchedule.
  std::vector<json::Value> taints(Items(spec, "taints").begin(), Items(spec, "taints").end());
  std::stable_sort(taints.begin(), taints.end(), [](const json::Value& a, const json::Value& b) {
    return Text(a, "effect") + "," + Text(a, "key") < Text(b, "effect") + "," + Text(b, "key");
  });
  w.Write(0, "Taints:\t");
  if (taints.empty()) w.WriteLine("<none>");
  for (size_t i = 0; i < taints.size(); ++i) {
    const json::Value& t = taints[i];
    std::string s = Text(t, "key");
    if (!Text(t, "value").empty()) s += "=" + Text(t, "value");
    s += ":" + Text(t, "effect");
    w.Write(0, (i ? "\t" : "") + s + "\n");
  }
  w.Write(0, "Unschedulable:\t" + GoBool(Flag(spec, "unschedulable")) + "\n");
  // Each node renews a lease that has its own name in this namespace. A cluster or a caller
  // without access to it gets the reason printed on the Lease line, and the view goes on.
  Result<json::Value> lease =
      x.get(gvr("coordination.k8s.io", "v1", "leases"), "kube-node-lease", name);
  if (lease) {
    const json::Value& ls = Member(*lease, "spec");
    w.Write(0, "Lease:\n");
    w.Write(
        1, "HolderIdentity:\t" +
               (Member(ls, "holderIdentity").is_string() ? Text(ls, "holderIdentity") : "<unset>") +
               "\n");
    const std::string acquire = Text(ls, "acquireTime"), renew = Text(ls, "renewTime");
    w.Write(1,
            "AcquireTime:\t" +
                (acquire.empty() ? std::string("<unset>") : describe_internal::TimeText(acquire)) +
                "\n");
    w.Write(1, "RenewTime:\t" +
                   (renew.empty() ? std::string("<unset>") : describe_internal::TimeText(renew)) +
                   "\n");
  } else {
    w.Write(0, "Lease:\tFailed to get lease: " + lease.error().Message() + "\n");
  }
  if (const json::Value& conds = Items(status, "conditions"); !conds.empty()) {
    w.Write(
        0, "Conditions:\n  Type\tStatus\tLastHeartbeatTime\tLastTransitionTime\tReason\tMessage\n");
    w.Write(1, "----\t------\t-----------------\t------------------\t------\t-------\n");
    for (const json::Value& c : conds)
      w.Write(1, fmt::format("{} \t{} \t{} \t{} \t{} \t{}\n", Text(c, "type"), Text(c, "status"),
                             describe_internal::TimeText(Text(c, "lastHeartbeatTime")),
                             describe_internal::TimeText(Text(c, "lastTransitionTime")),
                             Text(c, "reason"), Text(c, "message")));
  }
  w.Write(0, "Addresses:\n");
  for (const json::Value& a : Items(status, "addresses"))
    w.Write(1, Text(a, "type") + ":\t" + Text(a, "address") + "\n");
  // The same printing for two maps of the status. A map that has no entries loses its heading as
  // well.
  for (auto [key, heading] :
       {std::pair{"capacity", "Capacity:\n"}, {"allocatable", "Allocatable:\n"}}) {
    const std::map<std::string, std::string> list = TextMap(Member(status, key));
    if (list.empty()) continue;
    w.Write(0, heading);
    for (const auto& [res, v] : list) w.Write(0, "  " + res + ":\t" + CanonicalQuantity(v) + "\n");
  }
  const json::Value& info = Member(status, "nodeInfo");
  w.Write(0, "System Info:\n");
  for (auto [label, key] : {std::pair{"Machine ID", "machineID"},
                            {"System UUID", "systemUUID"},
                            {"Boot ID", "bootID"},
                            {"Kernel Version", "kernelVersion"},
                            {"OS Image", "osImage"},
                            {"Operating System", "operatingSystem"},
                            {"Architecture", "architecture"},
                            {"Container Runtime Version", "containerRuntimeVersion"},
                            {"Kubelet Version", "kubeletVersion"},
                            {"Kube-Proxy Version", "kubeProxyVersion"}})
    w.Write(0, fmt::format("  {}:\t{}\n", label, Text(info, key)));
  if (std::string cidr = Text(spec, "podCIDR"); !cidr.empty())
    w.Write(0, "PodCIDR:\t" + cidr + "\n");
  if (std::vector<std::string> cidrs = texts(Member(spec, "podCIDRs")); !cidrs.empty())
    w.Write(0, "PodCIDRs:\t" + Join(cidrs, ",") + "\n");
  if (std::string id = Text(spec, "providerID"); !id.empty())
    w.Write(0, "ProviderID:\t" + id + "\n");
  // If the pod list failed, both the pod table and the totals are missing from the view, since the
  // second is summed from the first.
  if (pods) {
    ResourceList alloc;
    // The percentages are taken of what pods may use. A node that does not report allocatable
    // amounts is measured by its full capacity instead.
    addTo(alloc, Member(status, TextMap(Member(status, "allocatable")).empty() ? "capacity"
                                                                               : "allocatable"));
    const Quantity cpu = get(alloc, "cpu"), mem = get(alloc, "memory"),
                   eph = get(alloc, "ephemeral-storage");
    w.Write(0, fmt::format("Non-terminated Pods:\t({} in total)\n", pods->size()));
    w.Write(1,
            "Namespace\tName\t\tCPU Requests\tCPU Limits\tMemory Requests\tMemory Limits\tAge\n");
    w.Write(1,
            "---------\t----\t\t------------\t----------\t---------------\t-------------\t---\n");
    // The totals of the node. Each pod is worked out in its own pair of lists first and then
    // added, as the maximum over init containers holds within one pod and not across pods.
    ResourceList reqs, lims;
    for (const json::Value& p : *pods) {
      ResourceList req, lim;
      podRequestsAndLimits(p, req, lim);
      for (const auto& [k, q] : req) {
        auto [pos, fresh] = reqs.emplace(k, q);
        if (!fresh) pos->second = pos->second + q;
      }
      for (const auto& [k, q] : lim) {
        auto [pos, fresh] = lims.emplace(k, q);
        if (!fresh) pos->second = pos->second + q;
      }
      const Quantity cr = get(req, "cpu"), cl = get(lim, "cpu"), mr = get(req, "memory"),
                     ml = get(lim, "memory");
      w.Write(1, fmt::format("{}\t{}\t\t{} ({}%)\t{} ({}%)\t{} ({}%)\t{} ({}%)\t{}\n",
                             meta(p, "namespace"), meta(p, "name"), cr.String(),
                             percent(cr, cpu, true), cl.String(), percent(cl, cpu, true),
                             mr.String(), percent(mr, mem, false), ml.String(),
                             percent(ml, mem, false), since(meta(p, "creationTimestamp"))));
    }
    w.Write(
        0,
        "Allocated resources:\n  (Total limits may be over 100 percent, i.e., overcommitted.)\n");
    w.Write(1, "Resource\tRequests\tLimits\n");
    w.Write(1, "--------\t--------\t------\n");
    // The third member picks the unit for percent: thousandths for cpu, whole units for the two
    // byte counts. These three rows are printed even when no pod asks for anything.
    for (auto [res, of, milli] : {std::tuple{"cpu", cpu, true},
                                  {"memory", mem, false},
                                  {"ephemeral-storage", eph, false}}) {
      const Quantity r = get(reqs, res), l = get(lims, res);
      w.Write(1, fmt::format("{}\t{} ({}%)\t{} ({}%)\n", res, r.String(), percent(r, of, milli),
                             l.String(), percent(l, of, milli)));
    }
    // The rows after the fixed three come from what the node offers, so a resource that pods
    // request but the node does not have gets no row. Names with a slash, such as example.com/gpu,
    // are extended resources, apart from those under the two reserved prefixes. The map keeps both
    // groups in name order.
    std::vector<std::string> huge, ext;
    for (const auto& [res, q] : alloc) {
      if (res.starts_with("hugepages-")) {
        huge.push_back(res);
      } else if (res.find('/') != std::string::npos && !res.starts_with("requests.") &&
                 !res.starts_with("kubernetes.io/")) {
        ext.push_back(res);
      }
    }
    for (const std::string& res : huge) {
      const Quantity r = get(reqs, res), l = get(lims, res), of = get(alloc, res);
      w.Write(1, fmt::format("{}\t{} ({}%)\t{} ({}%)\n", res, r.String(), percent(r, of, false),
                             l.String(), percent(l, of, false)));
    }
    // Extended resources are shown as plain amounts without percentages.
    for (const std::string& res : ext)
      w.Write(1,
              fmt::format("{}\t{}\t{}\n", res, get(reqs, res).String(), get(lims, res).String()));
  }
  if (x.settings.show_events) {
    // Controllers name a node by its uid, the kubelet by its name.
    Result<json::Value> by_uid = searchEvents(x.c, x.ctx, "Node", "", name, meta(node, "uid"));
    Result<json::Value> by_name = searchEvents(x.c, x.ctx, "Node", "", name, name);
    json::Value all = by_uid ? *by_uid : json::Value::array();
    if (by_name)
      for (const json::Value& e : *by_name) all.push_back(e);
    describeEvents(std::move(all), w);
  }
  return aligned(w);
}

using Render = Result<std::string> (*)(const Ctx&, const std::string&, const std::string&);

// Maps group and kind to the function that renders it; a new kind needs an entry here to be found
// by DescriberFor. Built on the first call, which the language makes safe across threads, and not
// changed later. It is not freed, so a describer looked up while the process shuts down still
// finds it intact.
const std::map<std::pair<std::string, std::string>, Render>& table() {
  static const auto* t = new std::map<std::pair<std::string, std::string>, Render>{
      {{"", "Pod"}, describePod},
      {{"apps", "Deployment"}, describeDeployment},
      {{"apps", "ReplicaSet"}, describeReplicaSet},
      {{"apps", "StatefulSet"}, describeStatefulSet},
      {{"apps", "DaemonSet"}, describeDaemonSet},
      {{"batch", "Job"}, describeJob},
      {{"batch", "CronJob"}, describeCronJob},
      {{"", "Service"}, describeService},
      {{"", "Node"}, describeNode},
      {{"", "Namespace"}, describeNamespace},
      {{"", "ConfigMap"}, describeConfigMap},
      {{"", "Secret"}, describeSecret},
      {{"", "ServiceAccount"}, describeServiceAccount},
      {{"", "PersistentVolumeClaim"}, describePVC},
      {{"networking.k8s.io", "Ingress"}, describeIngress},
  };
  return *t;
}

}  // namespace

namespace describe_internal {

std::string TimeText(std::string_view rfc3339) {
  Result<base::WallTime> t = base::ParseRFC3339(rfc3339);
  if (!t) return std::string(kZeroTime);
  // The offset is asked for at the time being printed and not for now, because a zone with
  // daylight saving has a different one in summer and winter.
  const int offset = base::TimeZone::Local().OffsetAt(*t);
  // The offset in seconds is added first and the sum is then split as if it were UTC. That gives
  // the local clock reading while the offset itself stays at hand for the end of the text.
  const std::time_t secs = std::chrono::system_clock::to_time_t(*t) + offset;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Fixed English names, indexed by the tm fields that count from 0, so the text does not change
  // with the locale of the process.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The sign is printed by itself, so the hours and minutes are taken from the absolute value: an
  // offset of -12600 seconds gives 3 and 210 % 60 = 30, printed as -0330.
  const int off = offset < 0 ? -offset : offset;
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

}  // namespace describe_internal

// Writes a duration with one or two units, coarser as it grows. The tests run from short to long,
// and each relies on the ones before it having returned, so their order matters. Fractions are cut
// off at every step and not rounded.
std::string HumanDuration(std::chrono::nanoseconds d) {
  using std::chrono::duration_cast;
  const int64_t seconds = duration_cast<std::chrono::seconds>(d).count();
  // A little clock skew between machines is forgiven: the cast cuts towards zero, so up to two
  // seconds in the future still prints as 0s. From two seconds on the value is marked as invalid.
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  // Seconds are used up to 119. From there to ten minutes the seconds are kept beside the minutes,
  // so 150 gives "2m30s" and 180 gives "3m".
  if (seconds < 60 * 2) return fmt::format("{}s", seconds);
  const int64_t minutes = seconds / 60;
  if (minutes < 10) {
    const int64_t s = seconds % 60;
    return s == 0 ? fmt::format("{}m", minutes) : fmt::format("{}m{}s", minutes, s);
  }
  // Plain minutes run on to 179: two hours and 59 minutes print as "179m", and one minute more as
  // "3h".
  if (minutes < 60 * 3) return fmt::format("{}m", minutes);
  const int64_t hours = minutes / 60;
  if (hours < 8) {
    const int64_t m = minutes % 60;
    return m == 0 ? fmt::format("{}h", hours) : fmt::format("{}h{}m", hours, m);
  }
  if (hours < 48) return fmt::format("{}h", hours);
  // Below eight days the hours are kept, so 50 hours give "2d2h" and 48 give "2d". From eight days
  // on just the days are shown, up to 729.
  if (hours < 24 * 8) {
    const int64_t h = hours % 24;
    return h == 0 ? fmt::format("{}d", hours / 24) : fmt::format("{}d{}h", hours / 24, h);
  }
  if (hours < 24 * 365 * 2) return fmt::format("{}d", hours / 24);
  // A year counts as 365 days, with no regard to leap years: 800 days are 2 years and 800 % 365 =
  // 70 days, hence "2y70d". From eight such years on the days are dropped.
  if (hours < 24 * 365 * 8) {
    const int64_t dy = hours / 24 % 365;
    return dy == 0 ? fmt::format("{}y", hours / 24 / 365)
                   : fmt::format("{}y{}d", hours / 24 / 365, dy);
  }
  return fmt::format("{}y", hours / 24 / 365);
}

// Looks the kind up by its exact group and name, where the core group is the empty string; no
// describer for the kind gives nullopt. No request is made here: that happens each time the
// returned function is called.
std::optional<Describer> DescriberFor(std::string_view group, std::string_view kind,
                                      const Client& client) {
  auto it = table().find({std::string(group), std::string(kind)});
  if (it == table().end()) return std::nullopt;
  const Render render = it->second;
  // The client is captured by reference, so it has to outlive the returned describer and every
  // copy of it. The render pointer is copied and leads to a plain function, which needs no such
  // care.
  return Describer([&client, render](const base::Context& ctx, const std::string& ns,
                                     const std::string& name,
                                     const DescriberSettings& settings) -> Result<std::string> {
    // Refers to the arguments of this one call, and ends with it. The renderers return finished
    // text, so nothing of it is needed afterwards.
    const Ctx x{.c = client, .ctx = ctx, .settings = settings};
    return render(x, ns, name);
  });
}

}  // namespace kestrova::lib::kube

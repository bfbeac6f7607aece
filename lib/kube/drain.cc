#include "lib/kube/drain.h"

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/duration.h"
#include "lib/base/quote.h"

namespace kestrova::lib::kube {
namespace {

using base::Fail;

const GroupVersionResource kPods{.version = "v1", .resource = "pods"};
const GroupVersionResource kDaemonSets{.group = "apps", .version = "v1", .resource = "daemonsets"};

constexpr std::string_view kDaemonSetFatal =
    "DaemonSet-managed Pods (use --ignore-daemonsets to ignore)";
constexpr std::string_view kDaemonSetWarning = "ignoring DaemonSet-managed Pods";
constexpr std::string_view kLocalStorageFatal =
    "Pods with local storage (use --delete-emptydir-data to override)";
constexpr std::string_view kLocalStorageWarning = "deleting Pods with local storage";
// kubectl's own text, whose "cannot delete" the error then repeats.
constexpr std::string_view kUnmanagedFatal =
    "cannot delete Pods that declare no controller (use --force to override)";
constexpr std::string_view kUnmanagedWarning = "deleting Pods that declare no controller";

const json::Value& at(const json::Value& v, const char* key) {
  static const json::Value null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}
std::string text(const json::Value& v, const char* key) {
  const json::Value& m = at(v, key);
  return m.is_string() ? m.get<std::string>() : "";
}

enum class Verdict { kOkay, kSkip, kWarning, kError };
struct Status_ {
  bool remove = true;
  Verdict verdict = Verdict::kOkay;
  std::string message;
};

const json::Value* controllerOf(const json::Value& pod) {
  for (const json::Value& ref : at(at(pod, "metadata"), "ownerReferences")) {
    const json::Value& c = at(ref, "controller");
    if (c.is_boolean() && c.get<bool>()) return &ref;
  }
  return nullptr;
}

bool finished(const json::Value& pod) {
  std::string phase = text(at(pod, "status"), "phase");
  return phase == "Succeeded" || phase == "Failed";
}

std::string podRef(const json::Value& pod) {
  return text(at(pod, "metadata"), "namespace") + "/" + text(at(pod, "metadata"), "name");
}

// The helper's filters in its order; the first that keeps a pod decides.
Status_ filterPod(const Context& ctx, const Client& client, const json::Value& pod,
                  const DrainOptions& o) {
  Status_ st;
  const json::Value* ctrl = controllerOf(pod);
  if (ctrl && text(*ctrl, "kind") == "DaemonSet" && !finished(pod)) {
    Result<json::Value> ds = client.Get(ctx, {.gvr = kDaemonSets,
                                              .namespace_ = text(at(pod, "metadata"), "namespace"),
                                              .name = text(*ctrl, "name")});
    if (!ds) {
      if (ds.error().Is(kErrNotFound) && o.force) {
        st = {true, Verdict::kWarning, ds.error().Message()};
      } else {
        return {false, Verdict::kError, ds.error().Message()};
      }
    } else if (!o.ignore_daemonsets) {
      return {false, Verdict::kError, std::string(kDaemonSetFatal)};
    } else {
      return {false, Verdict::kWarning, std::string(kDaemonSetWarning)};
    }
  }
  const json::Value& annotations = at(at(pod, "metadata"), "annotations");
  if (annotations.is_object() && annotations.contains("kubernetes.io/config.mirror"))
    return {false, Verdict::kSkip, ""};
  bool empty_dir = false;
  for (const json::Value& v : at(at(pod, "spec"), "volumes"))
    empty_dir |= at(v, "emptyDir").is_object();
  if (empty_dir && !finished(pod)) {
    if (!o.delete_emptydir_data) return {false, Verdict::kError, std::string(kLocalStorageFatal)};
    st = {true, Verdict::kWarning, std::string(kLocalStorageWarning)};
  }
  if (!finished(pod) && ctrl == nullptr) {
    if (!o.force) return {false, Verdict::kError, std::string(kUnmanagedFatal)};
    st = {true, Verdict::kWarning, std::string(kUnmanagedWarning)};
  }
  return st;
}

// Several errors as one text: one error alone, else "[a, b]".
std::string aggregate(const std::vector<std::string>& errs) {
  if (errs.size() == 1) return errs[0];
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) out += (i ? ", " : "") + errs[i];
  return out + "]";
}

Status evictAndWait(const Context& ctx, const Client& client, const json::Value& pod,
                    const DrainOptions& o, SyncBuffer& out) {
  const std::string ns = text(at(pod, "metadata"), "namespace");
  const std::string name = text(at(pod, "metadata"), "name");
  const std::string uid = text(at(pod, "metadata"), "uid");
  const std::string timeout_text = base::FormatDuration(o.timeout);
  json::Value del = json::Value::object();
  if (o.grace_period_seconds >= 0) del["gracePeriodSeconds"] = o.grace_period_seconds;
  if (o.dry_run) del["dryRun"] = {"All"};
  // A policy/v1 Eviction: the pod's name and namespace with a null
  // creationTimestamp, and the delete options.
  json::Value eviction = {
      {"kind", "Eviction"},
      {"apiVersion", "policy/v1"},
      {"metadata", {{"name", name}, {"namespace", ns}, {"creationTimestamp", nullptr}}},
      {"deleteOptions", del}};
  while (true) {
    out.Write(
        fmt::format("evicting pod {}/{}{}\n", ns, name, o.dry_run ? " (server dry run)" : ""));
    if (ctx.Done())
      return Fail(fmt::format("error when evicting pods/{} -n {}: global timeout reached: {}",
                              base::Quote(name), base::Quote(ns), timeout_text));
    Result<json::Value> r = client.Create(
        ctx, {.gvr = kPods, .namespace_ = ns, .name = name, .subresource = "eviction"}, eviction);
    if (r) break;
    if (r.error().Is(kErrNotFound)) return {};
    if (r.error().Is(kErrTooManyRequests)) {
      out.Write(fmt::format("error when evicting pods/{} -n {} (will retry after {}): {}\n",
                            base::Quote(name), base::Quote(ns), base::FormatDuration(o.retry_delay),
                            r.error().Message()));
      (void)ctx.Sleep(o.retry_delay);
      continue;
    }
    if (ctx.Done())
      return Fail(fmt::format("error when evicting pods/{} -n {}: global timeout reached: {}",
                              base::Quote(name), base::Quote(ns), timeout_text));
    return Fail(fmt::format("error when evicting pods/{} -n {}: {}", base::Quote(name),
                            base::Quote(ns), r.error().Message()));
  }
  if (o.dry_run) return {};
  // Gone means not found, or another pod of that name (another uid).
  while (true) {
    Result<json::Value> now = client.Get(ctx, {.gvr = kPods, .namespace_ = ns, .name = name});
    if (!now && now.error().Is(kErrNotFound)) return {};
    if (now && text(at(*now, "metadata"), "uid") != uid) return {};
    if (ctx.Done() || (!now && ctx.Done()))
      return Fail(fmt::format(
          "error when waiting for pod {} in namespace {} to terminate: global timeout reached: {}",
          base::Quote(name), base::Quote(ns), timeout_text));
    if (!now)
      return Fail(fmt::format("error when waiting for pod {} in namespace {} to terminate: {}",
                              base::Quote(name), base::Quote(ns), now.error().Message()));
    (void)ctx.Sleep(o.poll_interval);
  }
}

}  // namespace

void SyncBuffer::Write(std::string_view t) {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.append(t);
}

std::string SyncBuffer::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

Result<PodsForDeletion> GetPodsForDeletion(const Context& ctx, const Client& client,
                                           std::string_view node, const DrainOptions& o) {
  ASSIGN_OR_RETURN(
      json::Value list,
      client.List(ctx, {.gvr = kPods}, {.field_selector = "spec.nodeName=" + std::string(node)}));
  PodsForDeletion out;
  out.owned = std::make_shared<std::vector<json::Value>>();
  out.pods = out.owned.get();
  std::map<std::string, std::vector<std::string>> warnings, errors;
  for (const json::Value& pod : at(list, "items")) {
    Status_ st = filterPod(ctx, client, pod, o);
    if (st.remove) out.pods->push_back(pod);
    if (st.verdict == Verdict::kWarning) warnings[st.message].push_back(podRef(pod));
    if (st.verdict == Verdict::kError)
      errors[st.message.empty() ? "unexpected error" : st.message].push_back(podRef(pod));
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s;
  };
  for (const auto& [msg, pods] : warnings) {
    if (!out.warnings.empty()) out.warnings += "; ";
    out.warnings += msg + ": " + join(pods);
  }
  for (const auto& [msg, pods] : errors)
    out.errors.push_back("cannot delete " + msg + ": " + join(pods));
  return out;
}

Status RunNodeDrain(const Context& parent, const Client& client, std::string_view node,
                    const DrainOptions& o, SyncBuffer& out) {
  ASSIGN_OR_RETURN(PodsForDeletion list, GetPodsForDeletion(parent, client, node, o));
  if (!list.errors.empty()) return Fail(aggregate(list.errors));
  if (!list.warnings.empty()) out.Write("WARNING: " + list.warnings + "\n");
  if (list.pods->empty()) return {};
  std::optional<base::ScopedContext> scoped;
  if (o.timeout.count() > 0) scoped.emplace(base::WithTimeout(parent, o.timeout));
  const Context& ctx = scoped ? scoped->ctx() : parent;
  std::vector<std::string> errs(list.pods->size());
  std::vector<std::thread> tasks;
  tasks.reserve(list.pods->size());
  for (size_t i = 0; i < list.pods->size(); ++i) {
    tasks.emplace_back([&, i] {
      Status s = evictAndWait(ctx, client, (*list.pods)[i], o, out);
      if (!s) errs[i] = s.error().Message();
    });
  }
  for (std::thread& t : tasks) t.join();
  std::vector<std::string> failed;
  for (std::string& e : errs) {
    if (!e.empty()) failed.push_back(std::move(e));
  }
  if (!failed.empty()) return Fail(aggregate(failed));
  return {};
}

}  // namespace kestrova::lib::kube
